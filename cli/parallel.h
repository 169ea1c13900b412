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
// about every 100 ms while it waits. Work runs at most `ahead` results
// beyond the last one taken, so that results that hold resources (an open
// temporary file) stay few however slow take() is. No new work starts once
// stop() is true; what was started is still taken. Returns how many results
// were taken.
template <typename Result>
std::size_t run_in_order(std::size_t count, unsigned threads, std::size_t ahead,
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
    ahead = std::max<std::size_t>(ahead, threads);
    std::mutex m;
    std::condition_variable ready, room;
    std::vector<std::optional<Result>> done(count);
    std::size_t started = 0;
    std::size_t taken = 0;  // by the calling thread; read by the workers under m
    unsigned held = 0;      // workers waiting for room
    auto worker = [&] {
        while (true) {
            std::size_t i;
            {
                std::unique_lock lock(m);
                // stop() may turn true unannounced: looked at again now and then.
                while (started != count && !stop() && started >= taken + ahead) {
                    ++held;
                    room.wait_for(lock, std::chrono::milliseconds(100));
                    --held;
                }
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
            bool wake;
            {
                std::lock_guard lock(m);
                ++taken;
                wake = held > 0;
            }
            if (wake) room.notify_all();
        } else {
            idle();
        }
    }
    return taken;
}

}  // namespace hkcli
