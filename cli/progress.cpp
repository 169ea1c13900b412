#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>

namespace hkcli {

namespace {

constexpr auto first_after = std::chrono::seconds(1);
constexpr auto redraw_every = std::chrono::milliseconds(250);

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

progress::progress(bool enabled, std::uint64_t files, std::uint64_t bytes)
    : enabled_(enabled && isatty(STDERR_FILENO) == 1), files_(files), bytes_(bytes) {}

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
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = megabytes(bytes_done_) / seconds;
    const std::uint64_t left = bytes_ > bytes_done_ ? bytes_ - bytes_done_ : 0;
    char eta[32] = "?";
    if (rate > 0) std::snprintf(eta, sizeof eta, "%.0f s", megabytes(left) / rate);
    std::fprintf(stderr, "\rhkconv: %llu of %llu files, %.1f of %.1f MB, %.1f MB/s, %s left\033[K",
                 static_cast<unsigned long long>(files_done_),
                 static_cast<unsigned long long>(files_), megabytes(bytes_done_),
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
