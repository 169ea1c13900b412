// libFuzzer entry points shared by the targets that link the engine.
#include "fuzz/fuzz_engine.h"

#include "encodings/vector_paths.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hkfuzz::hold_transliteration_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const hkconv::vector_path path : hkconv::ALL_VECTOR_PATHS)
        if (hkconv::force_vector_path(path)) hkfuzz::check_input(data, size);
    return 0;
}
