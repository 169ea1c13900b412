#include "cli/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace hkcli {

namespace {

// The temporary file of the output in progress, removed by the signal
// handler when the command is interrupted.
char pending_temp[4096];

extern "C" void remove_pending_temp(int sig) {
    if (pending_temp[0] != '\0') unlink(pending_temp);
    signal(sig, SIG_DFL);
    raise(sig);
}

void watch_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, remove_pending_temp);
}

void set_pending(const std::string& path) {
    if (path.size() < sizeof pending_temp) {
        std::memcpy(pending_temp, path.c_str(), path.size() + 1);
        watch_signals();
    }
}

void clear_pending() { pending_temp[0] = '\0'; }

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

output::~output() { discard(); }

bool output::open_file(const std::string& path) {
    path_ = path;
    display_name_ = path;
    std::string dir = ".";
    std::string base = path;
    if (std::size_t slash = path.rfind('/'); slash != std::string::npos) {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
    std::string pattern = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".hkconv-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) {
        error_ = "cannot create a file beside " + path + ": " + errno_text(errno);
        return false;
    }
    temp_path_ = buf.data();
    set_pending(temp_path_);
    // mkstemp creates the file private; give it the mode a new file gets.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    fd_ = fd;
    return true;
}

bool output::write(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = "cannot write " + display_name_ + ": " + errno_text(errno);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool output::commit() {
    if (temp_path_.empty()) return true;
    if (fsync(fd_) != 0 && errno != EINVAL) {
        error_ = "cannot write " + display_name_ + ": " + errno_text(errno);
        return false;
    }
    if (close(fd_) != 0) {
        fd_ = -1;
        error_ = "cannot write " + display_name_ + ": " + errno_text(errno);
        return false;
    }
    fd_ = -1;
    if (rename(temp_path_.c_str(), path_.c_str()) != 0) {
        error_ = "cannot rename the output into place as " + path_ + ": " + errno_text(errno);
        return false;
    }
    temp_path_.clear();
    clear_pending();
    return true;
}

void output::discard() {
    if (temp_path_.empty()) return;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    unlink(temp_path_.c_str());
    temp_path_.clear();
    clear_pending();
}

}  // namespace hkcli
