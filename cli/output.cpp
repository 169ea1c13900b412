#include "cli/output.h"

#include "cli/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace hkcli {

namespace {

// The temporary files in progress, removed by the signal handler when the
// command is interrupted. Jobs on several threads claim and free the slots;
// the handler reads only the paths of slots marked ready.
enum slot_state : int { slot_free, slot_claimed, slot_ready };
constexpr std::size_t pending_slots = 2 * max_jobs + 8;
struct pending_slot {
    std::atomic<int> state{slot_free};
    char path[4096];
};
pending_slot pending[pending_slots];

// In a batch, the first SIGINT or SIGTERM only asks the run to stop: the
// files being converted are abandoned at their next write and the summary
// says what was done. A second one, or any other signal, ends the process
// at once, the temporary files removed.
std::atomic<bool> stop_gracefully{false};
std::atomic<int> stop_signal{0};

extern "C" void remove_pending_temps(int sig) {
    if (stop_gracefully.load() && stop_signal.load() == 0 && (sig == SIGINT || sig == SIGTERM)) {
        stop_signal.store(sig);
        return;
    }
    for (auto& slot : pending)
        if (slot.state.load() == slot_ready) unlink(slot.path);
    signal(sig, SIG_DFL);
    raise(sig);
}

void watch_signals() {
    static const bool watching = [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, remove_pending_temps);
        return true;
    }();
    (void)watching;
}

// The slot now holding path, or -1 when the path is too long or no slot is
// free (the file is then not removed at a signal).
int add_pending(const std::string& path) {
    if (path.size() >= sizeof pending[0].path) return -1;
    watch_signals();
    for (std::size_t i = 0; i < pending_slots; ++i) {
        int expected = slot_free;
        if (pending[i].state.compare_exchange_strong(expected, slot_claimed)) {
            std::memcpy(pending[i].path, path.c_str(), path.size() + 1);
            pending[i].state.store(slot_ready);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void remove_pending(int& slot) {
    if (slot >= 0) pending[slot].state.store(slot_free);
    slot = -1;
}

std::string errno_text(int e) { return std::strerror(e); }

// The file a path names once symbolic links are followed, also when the
// last link points at a file that does not exist yet.
bool follow_links(const std::string& path, std::string& target, int& error_number) {
    namespace fs = std::filesystem;
    fs::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = p.string();
            return true;
        }
        std::error_code ec;
        fs::path link = fs::read_symlink(p, ec);
        if (ec) {
            error_number = ec.value();
            return false;
        }
        p = link.is_absolute() ? link : p.parent_path() / link;
    }
    error_number = ELOOP;
    return false;
}

std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates a private temporary file for base in dir; -1 with errno set.
int make_temp(const std::string& dir, const std::string& base, std::string& made, int& slot) {
    std::string pattern = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".hkconv-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd >= 0) {
        made = buf.data();
        slot = add_pending(made);
    }
    return fd;
}

std::string temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The umask, read once: reading it means setting it, which threads must not
// do while others create files.
mode_t new_file_mode(mode_t mode) {
    static const mode_t mask = [] {
        const mode_t m = umask(0);
        umask(m);
        return m;
    }();
    return mode & ~mask;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::unique_ptr<output> output::standard_output() {
    std::unique_ptr<output> out(new output(strategy::direct, "standard output"));
    out->fd_ = 1;
    out->owns_fd_ = false;
    return out;
}

std::unique_ptr<output> output::memory(std::string room) {
    std::unique_ptr<output> out(new output(strategy::memory, "memory"));
    out->text_ = std::move(room);
    out->text_.clear();
    return out;
}

std::unique_ptr<output> output::open(const std::string& path, std::string& error,
                                     mode_t new_mode) {
    if (path == "-") return standard_output();
    std::string target;
    int e = 0;
    if (!follow_links(path, target, e)) {
        error = "cannot write " + path + ": " + errno_text(e);
        return nullptr;
    }
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = "cannot write " + path + ": " + errno_text(EISDIR);
        return nullptr;
    }
    if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device, FIFO or socket takes the text as it comes; a temporary
        // file renamed over it would put a regular file in its place.
        std::unique_ptr<output> out(new output(strategy::direct, path));
        out->fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (out->fd_ < 0) {
            error = "cannot write " + path + ": " + errno_text(errno);
            return nullptr;
        }
        return out;
    }
    return open_regular(path, target, new_mode, error);
}

std::unique_ptr<output> output::open_regular(const std::string& path, const std::string& target,
                                             mode_t new_mode,
                                             std::string& error) {
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    const bool linked = exists && st.st_nlink > 1;
    // A file the process may not write is not replaced behind its back
    // either, even where the directory would allow a rename.
    if (exists && access(target.c_str(), W_OK) != 0) {
        error = "cannot write " + path + ": " + errno_text(errno);
        return nullptr;
    }
    std::unique_ptr<output> out(new output(linked ? strategy::in_place : strategy::replace, path));
    out->target_ = target;
    if (exists && linked) {
        // Checked now, so that a file that cannot be written is reported
        // before anything is converted.
        out->target_fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (out->target_fd_ < 0) {
            error = "cannot write " + path + ": " + errno_text(errno);
            return nullptr;
        }
    }
    out->fd_ = make_temp(directory_of(target), base_of(target), out->temp_, out->pending_slot_);
    if (out->fd_ < 0 && exists && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        // The directory takes no new file, but the file itself may be
        // writable: convert elsewhere and copy into it in the end.
        out->how_ = strategy::in_place;
        if (out->target_fd_ < 0) out->target_fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (out->target_fd_ < 0) {
            error = "cannot write " + path + ": " + errno_text(errno);
            return nullptr;
        }
        out->fd_ = make_temp(temp_dir(), base_of(target), out->temp_, out->pending_slot_);
    }
    if (out->fd_ < 0) {
        error = "cannot " + std::string(exists ? "write " : "create ") + path + ": " +
                errno_text(errno);
        return nullptr;
    }
    if (out->how_ == strategy::replace) {
        if (exists) {
            // Owner and group as far as the process may set them; the mode
            // after them, since a change of owner clears set-id bits.
            if (fchown(out->fd_, st.st_uid, st.st_gid) != 0) (void)!fchown(out->fd_, -1, st.st_gid);
            fchmod(out->fd_, st.st_mode & 07777);
        } else {
            fchmod(out->fd_, new_file_mode(new_mode));
        }
    }
    return out;
}

output::~output() {
    discard();
    if (fd_ >= 0 && owns_fd_) close(fd_);
    if (target_fd_ >= 0) close(target_fd_);
}

bool output::fail(const std::string& what, int error_number) {
    error_ = what + ": " + errno_text(error_number);
    return false;
}

void output::stop_at_signals() {
    stop_gracefully.store(true);
    watch_signals();
}

int output::stop_requested() { return stop_signal.load(); }

bool output::write(const char* data, std::size_t size) {
    if (stop_signal.load() != 0) return fail("stopped " + display_name_, EINTR);
    if (how_ == strategy::memory) {
        text_.append(data, size);
        return true;
    }
    if (write_all(fd_, data, size)) return true;
    return fail("cannot write " + display_name_, errno);
}

// Copies the temporary file into the destination over its old text.
bool output::copy_into_target() {
    if (lseek(fd_, 0, SEEK_SET) != 0 || ftruncate(target_fd_, 0) != 0)
        return fail("cannot write " + display_name_, errno);
    std::vector<char> buf(64 * 1024);
    while (true) {
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot read back the converted text for " + display_name_, errno);
        if (n == 0) break;
        if (!write_all(target_fd_, buf.data(), static_cast<std::size_t>(n)))
            return fail("cannot write " + display_name_, errno);
    }
    int closed = close(target_fd_);
    target_fd_ = -1;
    if (closed != 0) return fail("cannot write " + display_name_, errno);
    return true;
}

bool output::commit() {
    if (how_ == strategy::direct) {
        if (!owns_fd_) return true;
        int closed = close(fd_);
        fd_ = -1;
        return closed == 0 || fail("cannot write " + display_name_, errno);
    }
    if (fsync(fd_) != 0 && errno != EINVAL) return fail("cannot write " + display_name_, errno);
    if (how_ == strategy::in_place) {
        if (!copy_into_target()) return false;
        discard();
        return true;
    }
    int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) return fail("cannot write " + display_name_, errno);
    if (rename(temp_.c_str(), target_.c_str()) != 0)
        return fail("cannot put the output in place as " + display_name_, errno);
    remove_pending(pending_slot_);
    temp_.clear();
    return true;
}

void output::discard() {
    if (temp_.empty()) return;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    unlink(temp_.c_str());
    remove_pending(pending_slot_);
    temp_.clear();
}

}  // namespace hkcli
