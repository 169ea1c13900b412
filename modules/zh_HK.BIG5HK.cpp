// Placeholder: the dense wide-character code arrives with the BIG5-HKSCS work.
#include "modules/zh_HK.BIG5HK.h"
