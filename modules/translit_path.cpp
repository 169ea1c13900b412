// The transliteration library's path, fixed when a module is built.
#include "generic_iconv/generic_iconv.h"

namespace hkconv {
extern const char translit_library_path[] = HKCONV_TRANSLIT_PATH_VALUE;
}
