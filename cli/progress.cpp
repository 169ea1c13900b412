/*
 * Keeps one status line on standard error up to date from a process-wide count of bytes read. The
 * constructor publishes the object in shown_line, bytes_read adds to the count from whichever
 * thread calls it, and file_done adds whole files. Both lead to tick, which decides by the clock
 * whether to draw, and clear erases what was drawn.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace hkcli {

namespace {

constexpr auto first_after = std::chrono::seconds(1);
constexpr auto redraw_every = std::chrono::milliseconds(250);

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Bytes read by all inputs, and the line being shown, if any.
std::atomic<std::uint64_t> read_total{0};
std::atomic<progress*> shown_line{nullptr};

}  // namespace

progress::progress(bool enabled, std::uint64_t files, std::uint64_t bytes)
    : enabled_(enabled && isatty(STDERR_FILENO) == 1), files_(files), bytes_(bytes),
      read_before_(read_total.load()) {
    if (enabled_) shown_line.store(this);
}

progress::~progress() {
    progress* self = this;
    // Withdraws the pointer only if it still names this object; a line made later may have put
    // itself there and must stay registered.
    shown_line.compare_exchange_strong(self, nullptr);
    clear();
}

void progress::bytes_read(std::size_t n) {
    read_total.fetch_add(n, std::memory_order_relaxed);
    progress* line = shown_line.load();
    // The members tick changes are not atomic, so only the thread that made the line may redraw
    // it.
    if (line != nullptr && line->owner_ == std::this_thread::get_id()) line->tick();
}

void progress::file_done(std::uint64_t bytes) {
    ++files_done_;
    bytes_done_ += bytes;
    tick();
}

void progress::tick() {
    if (!enabled_) return;
    const auto now = clock::now();
    if (now - start_ < first_after || now - drawn_ < redraw_every) return;
    drawn_ = now;
    // Within the files being converted, as far as they were read.
    const std::uint64_t read = read_total.load(std::memory_order_relaxed) - read_before_;
    // The cap keeps bytes_ - done from wrapping below zero: with 10 bytes expected and 12 read,
    // done is 10 and left is 0.
    const std::uint64_t done = std::min(bytes_, std::max(bytes_done_, read));
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = megabytes(done) / seconds;
    const std::uint64_t left = bytes_ - done;
    char eta[32] = "?";
    if (rate > 0) std::snprintf(eta, sizeof eta, "%.0f s", megabytes(left) / rate);
    std::fprintf(stderr, "\rhkconv: %llu of %llu files, %.1f of %.1f MB, %.1f MB/s, %s left\033[K",
                 static_cast<unsigned long long>(files_done_),
                 static_cast<unsigned long long>(files_), megabytes(done),
                 megabytes(bytes_), rate, eta);
    std::fflush(stderr);
    shown_ = true;
}

void progress::clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace hkcli
