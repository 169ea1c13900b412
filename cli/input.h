// One input of the command: standard input, or a file opened for reading
// and closed when the input is done with.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "cli/positions.h"
#include "cli/progress.h"

namespace hkcli {

class input {
public:
    static input standard_input() { return input("(standard input)", 0, false); }
    // The file at path, or nullopt with the reason in error.
    static std::optional<input> open(const std::string& path, std::string& error) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        return input(path, fd, true);
    }

    // length bytes of a file open as whole, from the place start; read with
    // pread, so that pieces of one file are read at once.
    static input piece(const input& whole, std::uint64_t length, const position& start) {
        input in(whole.name_, whole.fd_, false);
        in.piece_ = true;
        in.left_ = length;
        in.start_ = start;
        return in;
    }

    input(input&& other) noexcept
        : name_(std::move(other.name_)), fd_(other.fd_), owned_(std::exchange(other.owned_, false)),
          piece_(other.piece_), left_(other.left_), start_(other.start_) {}
    input& operator=(input&&) = delete;
    input(const input&) = delete;
    input& operator=(const input&) = delete;
    ~input() {
        if (owned_) close(fd_);
    }

    int fd() const { return fd_; }
    // Reads as read(2) does, a piece no further than its end.
    ssize_t read(void* buf, std::size_t n) {
        const ssize_t got = piece_ ? pread(fd_, buf, std::min<std::uint64_t>(n, left_),
                                           static_cast<off_t>(start_.offset + read_))
                                   : ::read(fd_, buf, n);
        if (got > 0) {
            if (piece_) left_ -= static_cast<std::uint64_t>(got);
            read_ += static_cast<std::uint64_t>(got);
            progress::bytes_read(static_cast<std::size_t>(got));
        }
        return got;
    }
    // Where the input begins in the file: its start, or a piece's.
    const position& start() const { return start_; }
    const std::string& name() const { return name_; }  // as shown in messages

private:
    input(std::string name, int fd, bool owned) : name_(std::move(name)), fd_(fd), owned_(owned) {}
    std::string name_;
    int fd_;
    bool owned_;
    bool piece_ = false;
    std::uint64_t left_ = 0, read_ = 0;
    position start_;
};

}  // namespace hkcli
