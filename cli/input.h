// One input of the command: standard input, or a file opened for reading
// and closed when the input is done with.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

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

    input(input&& other) noexcept
        : name_(std::move(other.name_)), fd_(other.fd_), owned_(std::exchange(other.owned_, false)) {}
    input& operator=(input&&) = delete;
    input(const input&) = delete;
    input& operator=(const input&) = delete;
    ~input() {
        if (owned_) close(fd_);
    }

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }  // as shown in messages

private:
    input(std::string name, int fd, bool owned) : name_(std::move(name)), fd_(fd), owned_(owned) {}
    std::string name_;
    int fd_;
    bool owned_;
};

}  // namespace hkcli
