// One self-updating line on standard error while a long batch runs: files
// done of the total, bytes, speed and time left. Only on a terminal, and
// only once the work has taken more than a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace hkcli {

class progress {
public:
    // Shown only when enabled and standard error is a terminal.
    progress(bool enabled, std::uint64_t files, std::uint64_t bytes);
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;
    ~progress();

    void file_done(std::uint64_t bytes);
    // Redraws the line when it is due, called by the inputs as they are
    // read on the thread that made the line: one large file converted on
    // that thread moves it too.
    static void bytes_read(std::size_t n);
    // Redraws the line when it is due.
    void tick();
    // Takes the line away, so that other text starts at the left margin.
    void clear();

private:
    using clock = std::chrono::steady_clock;
    bool enabled_;
    bool shown_ = false;
    std::uint64_t files_, bytes_;
    std::uint64_t files_done_ = 0, bytes_done_ = 0;
    std::uint64_t read_before_;  // by the inputs of earlier lines
    std::thread::id owner_ = std::this_thread::get_id();
    clock::time_point start_ = clock::now();
    clock::time_point drawn_{};
};

}  // namespace hkcli
