// Placeholder: arrives with the BIG5-HKSCS work.
#include "encodings/BIG5-HKSCS2008.h"
