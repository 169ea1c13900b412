// Every input of a target that links the engine meets every vector path
// that the processor has: the check runs once with each forced.
#pragma once

#include "encodings/vector_paths.h"

namespace hkfuzz {

template <class Check>
void on_each_vector_path(Check check) {
    for (const hkconv::vector_path path : hkconv::ALL_VECTOR_PATHS)
        if (hkconv::force_vector_path(path)) check();
}

}  // namespace hkfuzz
