// The one way vector code is chosen, for every job. A job (the module's
// Big5 work, the Python package's text work) has one table of operations
// per instruction set; its dispatcher holds those tables, best first and
// the portable one last, picks the best one the processor runs on first
// use and keeps it for the life of the process.
//
// The choice is a function of the processor alone, which does not change
// under a process: threads that make their first call at once compute the
// same table and store the same pointer, so an atomic pointer is all the
// keeping needs (no lock, and no guard from the C++ runtime, which the
// module does not link). Tests and benchmarks force a table by its name;
// nothing in the module forces one, and the module reads no setting.
//
// A table is a struct with at least `hksimd::isa path`.
#pragma once

#include <atomic>
#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

#include "simd/cpu_features.h"

namespace hksimd {

template <class Ops>
class dispatcher {
public:
    constexpr explicit dispatcher(std::span<const Ops* const> candidates)
        : candidates_(candidates) {}
    dispatcher(const dispatcher&) = delete;
    dispatcher& operator=(const dispatcher&) = delete;

    // The table in use: the one forced last, else the best the processor runs.
    const Ops& active() {
        const Ops* ops = chosen_.load(std::memory_order_acquire);
        if (ops == nullptr) {
            ops = best();
            chosen_.store(ops, std::memory_order_release);
        }
        return *ops;
    }
    std::string_view active_name() { return isa_name(active().path); }

    // The table of that instruction set, or null when the build or the
    // processor lacks it.
    const Ops* table_for(isa set) const {
        for (const Ops* ops : candidates_)
            if (ops->path == set) return processor_runs(set) ? ops : nullptr;
        return nullptr;
    }
    const Ops* table_named(std::string_view name) const {
        for (const Ops* ops : candidates_)
            if (isa_name(ops->path) == name) return table_for(ops->path);
        return nullptr;
    }
    // Makes the table of that name the one in use for the whole process;
    // false, and nothing changed, when it is not available.
    bool force(std::string_view name) {
        const Ops* ops = table_named(name);
        if (ops == nullptr) return false;
        chosen_.store(ops, std::memory_order_release);
        return true;
    }

    // Every table the build has, whether the processor runs it or not.
    std::span<const Ops* const> candidates() const { return candidates_; }

private:
    const Ops* best() const {
        isa sets[std::size(ALL_ISAS)];
        std::size_t n = 0;
        for (const Ops* ops : candidates_) sets[n++] = ops->path;
        const isa chosen = best_of(std::span<const isa>(sets, n));
        for (const Ops* ops : candidates_)
            if (ops->path == chosen) return ops;
        return candidates_.back();
    }

    std::span<const Ops* const> candidates_;
    std::atomic<const Ops*> chosen_{nullptr};
};

}  // namespace hksimd
