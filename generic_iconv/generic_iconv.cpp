// Placeholder: the engine is being written.
#include "generic_iconv/generic_iconv.h"
