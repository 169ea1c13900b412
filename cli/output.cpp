#include "cli/output.h"

#include "cli/leftover.h"
#include "cli/output_signals.h"
#include "cli/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace hkcli {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// The file a path names once symbolic links are followed, also when the
// last link points at a file that does not exist yet; found gets what that
// file is, when it exists (what lstat says of a name that is no link).
bool follow_links(const std::string& path, std::string& target, std::optional<struct stat>& found,
                  int& error_number) {
    namespace fs = std::filesystem;
    fs::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        const bool exists = lstat(p.c_str(), &st) == 0;
        if (!exists || !S_ISLNK(st.st_mode)) {
            target = p.string();
            if (exists) found = st;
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

// Replaces the trailing "XXXXXX" of a name with random letters and digits.
void fill_random_part(std::string& name) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uint64_t bits = random();
    for (std::size_t i = name.size() - 6; i < name.size(); ++i, bits >>= 6)
        name[i] = letters[(bits & 63) % (sizeof letters - 1)];
}

// Creates a new file of that kind for base in dir, as mkostemp does but
// with the mode given (less the umask), listed for the signal handler in
// slot; -1 with errno set. Signals wait meanwhile, so that none ends the
// process between the two.
int make_temp(const std::string& dir, const std::string& base, leftover_kind kind,
              std::string& made, int& slot, mode_t mode = 0600) {
    std::string name = dir + (dir.back() == '/' ? "" : "/") + leftover_pattern(base, kind);
    for (int tries = 0; tries < 100; ++tries) {
        fill_random_part(name);
        hold_signals();
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        const int e = errno;
        if (fd >= 0) {
            made = name;
            slot = add_pending(made);
        }
        release_signals();
        errno = e;
        if (fd >= 0 || e != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The mode a file that is to replace one with st is made with: st's own
// where anyone may do with the file what its group may, so that the new
// file's group, which may not be st's until it is given, lets nobody do
// more with it; otherwise private until it has its owner and mode.
mode_t temp_mode_for(const struct stat& st) {
    const mode_t group = (st.st_mode >> 3) & 7, others = st.st_mode & 7;
    return group == others ? (st.st_mode & 0777) : 0600;
}

bool directory_refuses_files(int error_number) {
    return error_number == EACCES || error_number == EPERM || error_number == EROFS;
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

// Copies the first size bytes of from over the start of to; false with
// errno set, and read_failed telling which side failed.
bool copy_bytes(int from, int to, off_t size, bool& read_failed) {
    std::vector<char> buf(1 << 20);
    read_failed = false;
    for (off_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(buf.size())));
        const ssize_t n = pread(from, buf.data(), want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // shorter than it was a moment ago
            read_failed = true;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = pwrite(to, buf.data() + done, static_cast<std::size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            done += w;
        }
        at += n;
    }
    return true;
}

bool same_times(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           same_times(a.st_mtim, b.st_mtim) && same_times(a.st_ctim, b.st_ctim);
}

// Gives the file open as fd the owner, group, mode and times of st, as
// cp -p does; what cannot be kept is said, naming the file as shown. A
// copy that only lives while its file is rewritten may stay with the owner
// and group of the user who runs the command, who could read the file
// anyway; a backup may not without a word.
void keep_attributes(int fd, const struct stat& st, const std::string& shown, bool kept) {
    struct stat now {};
    if (fstat(fd, &now) == 0 && (now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
        fchown(fd, st.st_uid, st.st_gid) != 0 && kept)
        print_error("cannot give " + shown + " the owner and group of its original: " +
                    errno_text(errno));
    // After the owner, since a change of owner clears set-id bits.
    if (fchmod(fd, st.st_mode & 07777) != 0)
        print_error("cannot give " + shown + " the mode of its original: " + errno_text(errno));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(fd, times) != 0)
        print_error("cannot give " + shown + " the times of its original: " + errno_text(errno));
}

}  // namespace

bool sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0 || errno == EINVAL;
    const int e = errno;
    close(fd);
    errno = e;
    return synced;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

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

std::unique_ptr<output> output::open_apart_from(const std::string& path,
                                                const std::vector<std::string>& inputs,
                                                std::string& error) {
    for (const std::string& in : inputs)
        if (in != "-" && (in == path || same_file(in, path))) {
            error = "the output file " + path + " is also an input file";
            return nullptr;
        }
    return open(path, error);
}

std::unique_ptr<output> output::open(const std::string& path, std::string& error,
                                     mode_t new_mode) {
    if (path == "-") return standard_output();
    std::string target;
    std::optional<struct stat> found;
    int e = 0;
    if (!follow_links(path, target, found, e)) {
        error = "cannot write " + path + ": " + errno_text(e);
        return nullptr;
    }
    const bool exists = found.has_value();
    if (exists && S_ISDIR(found->st_mode)) {
        error = "cannot write " + path + ": " + errno_text(EISDIR);
        return nullptr;
    }
    if (exists && !S_ISREG(found->st_mode)) {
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
    return open_regular(path, target, exists ? &*found : nullptr, new_mode, error);
}

std::unique_ptr<output> output::open_regular(const std::string& path, const std::string& target,
                                             const struct stat* found, mode_t new_mode,
                                             std::string& error) {
    const bool exists = found != nullptr;
    struct stat st {};
    if (exists) st = *found;
    // A file the process may not write is not replaced behind its back
    // either, even where the directory would allow a rename.
    if (exists && access(target.c_str(), W_OK) != 0) {
        error = "cannot write " + path + ": " + errno_text(errno);
        return nullptr;
    }
    const std::string dir = directory_of(target), base = base_of(target);
    // A copy of the original beside it means an earlier run was stopped
    // while it rewrote the file, which may not be whole: a person decides.
    if (auto copy = original_copy_left(dir, base); copy && exists) {
        error = path + ": an hkconv run that did not finish left " + *copy +
                ", the text it had before; left alone until that copy is put back or removed";
        return nullptr;
    }
    const bool linked = exists && st.st_nlink > 1;
    std::unique_ptr<output> out(new output(linked ? strategy::in_place : strategy::replace, path));
    out->target_ = target;
    if (exists) out->expected_ = st;
    // Opened now, so that a file that cannot be written is reported before
    // anything is converted.
    auto open_target = [&] {
        if (out->target_fd_ < 0) out->target_fd_ = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
        if (out->target_fd_ < 0) error = "cannot write " + path + ": " + errno_text(errno);
        return out->target_fd_ >= 0;
    };
    if (linked && !open_target()) return nullptr;
    out->fd_ = make_temp(dir, base, leftover_kind::new_text, out->temp_, out->pending_slot_,
                         exists && !linked ? temp_mode_for(st) : 0600);
    if (out->fd_ < 0 && exists && directory_refuses_files(errno)) {
        // The directory takes no new file, but the file itself may be
        // writable: convert elsewhere and copy into it in the end.
        out->how_ = strategy::in_place;
        if (!open_target()) return nullptr;
        out->fd_ = make_temp(temp_dir(), base, leftover_kind::new_text, out->temp_,
                             out->pending_slot_);
    }
    if (out->fd_ < 0) {
        error = "cannot " + std::string(exists ? "write " : "create ") + path + ": " +
                errno_text(errno);
        return nullptr;
    }
    if (out->how_ != strategy::replace) return out;
    if (!exists) {
        if (fchmod(out->fd_, new_file_mode(new_mode)) != 0) {
            error = "cannot create " + path + ": " + errno_text(errno);
            return nullptr;
        }
    } else if (!out->take_owner_and_mode(st)) {
        // A new file that cannot have the old one's owner would give the
        // file away: its text is written into the file itself instead.
        out->how_ = strategy::in_place;
        if (!open_target()) return nullptr;
    }
    return out;
}

bool output::take_owner_and_mode(const struct stat& st) {
    struct stat now {};
    if (fstat(fd_, &now) != 0) return false;
    new_text_device_ = now.st_dev;
    const bool other_owner = now.st_uid != st.st_uid || now.st_gid != st.st_gid;
    if (other_owner && fchown(fd_, st.st_uid, st.st_gid) != 0) return false;
    // After the owner, since a change of owner clears set-id bits.
    return (!other_owner && (now.st_mode & 07777) == (st.st_mode & 07777)) ||
           fchmod(fd_, st.st_mode & 07777) == 0;
}

output::~output() {
    discard();
    drop_saved(false);
    if (fd_ >= 0 && owns_fd_) close(fd_);
    if (target_fd_ >= 0) close(target_fd_);
    if (replaced_fd_ >= 0) close(replaced_fd_);
}

int output::take_replaced_file() {
    const int fd = replaced_fd_;
    replaced_fd_ = -1;
    return fd;
}

bool output::fail(const std::string& what, int error_number) {
    error_ = what + ": " + errno_text(error_number);
    return false;
}

bool output::refuse(const std::string& why) {
    error_ = why;
    refused_ = true;
    return false;
}

bool output::write(const char* data, std::size_t size) {
    if (stop_requested() != 0) return fail("stopped " + display_name_, EINTR);
    if (how_ == strategy::memory) {
        text_.append(data, size);
        return true;
    }
    if (write_all(fd_, data, size)) return true;
    return fail("cannot write " + display_name_, errno);
}

// Whether the destination is still what it was (or still absent), so that
// nobody's change made meanwhile is overwritten.
bool output::unchanged() {
    struct stat now;
    const bool exists = stat(target_.c_str(), &now) == 0;
    if (!expected_ && !exists) return true;
    if (!expected_) return refuse(display_name_ + " was created while it was converted; not replaced");
    if (!exists || !same_state(now, *expected_)) {
        untouched_ = false;  // by this run, but not as it was
        return refuse(display_name_ + " changed while it was converted; left as it is now");
    }
    return true;
}

bool output::commit() {
    if (how_ == strategy::replace && fsync(fd_) != 0 && errno != EINVAL)
        return fail("cannot write " + display_name_, errno);
    if (!commit_synced()) return false;
    return how_ != strategy::replace || sync_target_directory();
}

bool output::commit_synced() {
    switch (how_) {
    case strategy::direct: {
        if (!owns_fd_) return true;
        int closed = close(fd_);
        fd_ = -1;
        return closed == 0 || fail("cannot write " + display_name_, errno);
    }
    case strategy::in_place: return commit_in_place();
    case strategy::replace: return commit_replace();
    case strategy::memory: break;
    }
    return true;
}

bool output::sync_target_directory() {
    return sync_directory(directory_of(target_)) || directory_not_synced(errno);
}

bool output::directory_not_synced(int error_number) {
    return fail("the new text is in " + display_name_ + ", but its directory cannot be synced",
                error_number);
}

bool output::not_synced(int error_number) { return fail("cannot write " + display_name_, error_number); }

std::string output::target_directory() const { return directory_of(target_); }

bool output::commit_replace() {
    int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) return fail("cannot write " + display_name_, errno);
    if (!unchanged()) return false;
    if (backup_) {
        // A second name for the old file, which the rename leaves as it is.
        bool refused = false;
        backup_made_ = link_backup(target_, target_, *backup_, error_, refused);
        if (backup_made_.empty()) {
            refused_ = refused;
            return false;
        }
    }
    const bool created = !expected_;
    // The file replaced, held until the output goes (or its holder is
    // taken): its last name goes with the rename, and freeing it, which
    // costs more than the rename, then happens where it is closed.
    if (!created && replaced_fd_ < 0) replaced_fd_ = ::open(target_.c_str(), O_PATH | O_CLOEXEC);
    int renamed = created ? renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(),
                                      RENAME_NOREPLACE)
                          : rename(temp_.c_str(), target_.c_str());
    if (renamed != 0 && created && (errno == EINVAL || errno == ENOSYS))
        renamed = rename(temp_.c_str(), target_.c_str());
    if (renamed != 0) {
        const int e = errno;
        if (!backup_made_.empty()) unlink(backup_made_.c_str());
        if (e == EEXIST) return refuse(display_name_ + " was created while it was converted; not replaced");
        return fail("cannot put the output in place as " + display_name_, e);
    }
    remove_pending(pending_slot_);
    temp_.clear();
    untouched_ = false;
    return true;
}

// Copies the temporary file into the destination over its old text, a
// synced copy of the original beside it until the new text is synced.
bool output::commit_in_place() {
    struct stat st {};
    if (!unchanged()) return false;
    if (fstat(target_fd_, &st) != 0) return fail("cannot write " + display_name_, errno);
    if (!same_state(st, *expected_)) {
        untouched_ = false;
        return refuse(display_name_ + " changed while it was converted; left as it is now");
    }
    struct stat converted {};
    if (fstat(fd_, &converted) != 0) return fail("cannot read back the converted text for " + display_name_, errno);
    if (!save_original(st)) {
        drop_saved(true);
        return false;
    }
    if (backup_) {
        // The copy, which has the original's owner, mode and times, becomes
        // the backup under a second name.
        bool refused = false;
        backup_made_ = link_backup(saved_, target_, *backup_, error_, refused);
        if (backup_made_.empty()) {
            refused_ = refused;
            drop_saved(true);
            return false;
        }
        if (!sync_directory(directory_of(target_))) {
            fail("cannot keep a backup of " + display_name_, errno);
            drop_saved(true);
            return false;
        }
    }
    // Room for the whole new text first, so that a full disk stops it here,
    // before anything of the old text is overwritten. Where the file system
    // cannot reserve room, the copy is what protects the file.
    if (converted.st_size > st.st_size &&
        fallocate(target_fd_, FALLOC_FL_KEEP_SIZE, 0, converted.st_size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
        fail("cannot write " + display_name_, errno);
        drop_saved(true);
        return false;
    }
    hold_signals();
    untouched_ = false;
    if (!rewrite_target(converted.st_size)) {
        if (put_original_back(st)) {
            error_ += "; its original text was put back";
            drop_saved(true);
        } else {
            error_ += "; " + display_name_ + " is not whole: its original text is in " + saved_;
            close(saved_fd_);
            saved_fd_ = -1;
            remove_pending(saved_slot_);
            saved_.clear();
        }
        release_signals();
        return false;
    }
    drop_saved(false);
    const bool synced = sync_directory(directory_of(target_));
    release_signals();
    if (!synced) return fail("the new text is in " + display_name_ + ", but its directory cannot be synced", errno);
    int closed = close(target_fd_);
    target_fd_ = -1;
    discard();
    return closed == 0 || fail("cannot write " + display_name_, errno);
}

// Writes the synced copy of the original that protects the file while it
// is rewritten: beside it, or in the temporary directory when the directory
// takes no new file.
bool output::save_original(const struct stat& st) {
    saved_fd_ = make_temp(directory_of(target_), base_of(target_), leftover_kind::original_copy,
                          saved_, saved_slot_);
    if (saved_fd_ < 0 && directory_refuses_files(errno))
        saved_fd_ = make_temp(temp_dir(), base_of(target_), leftover_kind::original_copy, saved_,
                              saved_slot_);
    if (saved_fd_ < 0)
        return fail("cannot keep a copy of " + display_name_ + " while it is rewritten", errno);
    bool read_failed = false;
    if (!copy_bytes(target_fd_, saved_fd_, st.st_size, read_failed))
        return fail(read_failed ? "cannot read " + display_name_
                                : "cannot keep a copy of " + display_name_ + " while it is rewritten",
                    errno);
    keep_attributes(saved_fd_, st, saved_, backup_.has_value());
    if (fsync(saved_fd_) != 0 && errno != EINVAL)
        return fail("cannot keep a copy of " + display_name_ + " while it is rewritten", errno);
    if (!sync_directory(directory_of(saved_)))
        return fail("cannot keep a copy of " + display_name_ + " while it is rewritten", errno);
    // The copy is of the text that was checked, or of nothing.
    struct stat after {};
    if (fstat(target_fd_, &after) != 0 || !same_state(after, st)) {
        untouched_ = false;
        return refuse(display_name_ + " changed while it was converted; left as it is now");
    }
    return true;
}

bool output::rewrite_target(off_t new_size) {
    bool read_failed = false;
    if (!copy_bytes(fd_, target_fd_, new_size, read_failed))
        return fail(read_failed ? "cannot read back the converted text for " + display_name_
                                : "cannot write " + display_name_,
                    errno);
    if (ftruncate(target_fd_, new_size) != 0 || (fsync(target_fd_) != 0 && errno != EINVAL))
        return fail("cannot write " + display_name_, errno);
    return true;
}

bool output::put_original_back(const struct stat& st) {
    bool read_failed = false;
    return copy_bytes(saved_fd_, target_fd_, st.st_size, read_failed) &&
           ftruncate(target_fd_, st.st_size) == 0 && (fsync(target_fd_) == 0 || errno == EINVAL);
}

void output::drop_saved(bool with_backup) {
    if (saved_fd_ >= 0) close(saved_fd_);
    saved_fd_ = -1;
    if (!saved_.empty()) unlink(saved_.c_str());
    remove_pending(saved_slot_);
    saved_.clear();
    if (with_backup && !backup_made_.empty()) unlink(backup_made_.c_str());
    if (with_backup) backup_made_.clear();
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
