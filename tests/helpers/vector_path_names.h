// Test names for the vector paths, for suites run once per path.
#pragma once

#include <gtest/gtest.h>

#include "encodings/vector_paths.h"

namespace hktest {

inline const char* vector_path_test_name(const testing::TestParamInfo<hkconv::vector_path>& path) {
    switch (path.param) {
    case hkconv::vector_path::portable: return "portable";
    case hkconv::vector_path::sse41: return "sse41";
    case hkconv::vector_path::avx2: return "avx2";
    case hkconv::vector_path::avx512: return "avx512";
    }
    return "unknown";
}

}  // namespace hktest
