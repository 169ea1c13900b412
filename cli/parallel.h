// Work done on several threads, its results taken in order: the i-th result
// is handed over only when it and every one before it are done, so that what
// is printed of them is what one thread would have printed.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace hkcli {

// The processors this process may run on.
inline unsigned available_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Runs work(i) for i from 0 to count - 1 on up to `threads` threads, and
// take(i, result) on the calling thread in the order of i, calling idle()
// about every 100 ms while it waits. No new work starts once stop() is true;
// what was started is still taken. Returns how many results were taken.
template <typename Result>
std::size_t run_in_order(std::size_t count, unsigned threads,
                         const std::function<Result(std::size_t)>& work,
                         const std::function<void(std::size_t, Result&)>& take,
                         const std::function<bool()>& stop, const std::function<void()>& idle) {
    if (threads <= 1) {
        std::size_t i = 0;
        for (; i < count && !stop(); ++i) {
            Result r = work(i);
            take(i, r);
        }
        return i;
    }
    std::mutex m;
    std::condition_variable ready;
    std::vector<std::optional<Result>> done(count);
    std::size_t started = 0;
    auto worker = [&] {
        while (true) {
            std::size_t i;
            {
                std::lock_guard lock(m);
                if (started == count || stop()) return;
                i = started++;
            }
            Result r = work(i);
            {
                std::lock_guard lock(m);
                done[i] = std::move(r);
            }
            ready.notify_all();
        }
    };
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads && t < count; ++t) pool.emplace_back(worker);
    std::size_t taken = 0;
    while (taken < count) {
        std::optional<Result> r;
        {
            std::unique_lock lock(m);
            ready.wait_for(lock, std::chrono::milliseconds(100),
                           [&] { return done[taken].has_value(); });
            if (done[taken]) {
                r = std::move(done[taken]);
                done[taken].reset();
            } else if (taken == started && (started == count || stop())) {
                break;
            }
        }
        if (r) {
            take(taken, *r);
            ++taken;
        } else {
            idle();
        }
    }
    return taken;
}

}  // namespace hkcli
