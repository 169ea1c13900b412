// Placeholder: the common entry points are being written.
#include "generic_iconv/generic_iconv.h"
