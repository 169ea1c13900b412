// Suites run once per vector path: the test names, and why a path that the
// build or the processor lacks is skipped.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "simd/dispatch.h"

namespace hktest {

inline std::string isa_test_name(const testing::TestParamInfo<hksimd::isa>& info) {
    return std::string(hksimd::isa_name(info.param));
}

// Why the job has no table of that instruction set here: the build has
// none, or the processor does not run it; empty when it has one.
template <class Ops>
std::string why_path_missing(const hksimd::dispatcher<Ops>& paths, hksimd::isa set) {
    const std::string name(hksimd::isa_name(set));
    bool built = false;
    for (const Ops* ops : paths.candidates()) built |= ops->path == set;
    if (!built) return "this build has no " + name + " table for the job";
    if (!hksimd::processor_runs(set)) return "this processor does not run " + name;
    return {};
}

}  // namespace hktest
