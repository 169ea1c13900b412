// libFuzzer entry points shared by the targets that link the engine.
#include "fuzz/fuzz_engine.h"

#include "fuzz/fuzz_common.h"
#include "simd/big5.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hkfuzz::hold_transliteration_library();
    return 0;
}

// Every input through every vector path that the build and the processor have.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const hksimd::isa path : hksimd::ALL_ISAS)
        if (hkconv::big5_paths.force(hksimd::isa_name(path))) hkfuzz::check_input(data, size);
    return 0;
}
