// The libFuzzer entry points of the targets that link the engine
// (fuzz_engine.cpp): the stand-in transliteration library is held loaded
// for the whole run, and every input is checked once with each vector path
// that the processor has forced. Each such target defines check_input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hkfuzz {

// Checks one input; reports a finding through FUZZ_CHECK.
void check_input(const uint8_t* data, size_t size);

}  // namespace hkfuzz
