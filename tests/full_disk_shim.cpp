// Preloaded into hkconv by the write-back tests, a file system that fails:
// - the file named by HKTEST_FULL_PATH lies on a file system that reserves
//   no room and is full past HKTEST_FULL_AT bytes, so that rewriting it
//   fails half-way;
// - with HKTEST_SYNCFS_FAILS, syncfs fails as when another program's write
//   on the file system failed;
// - an open file whose name contains HKTEST_WRITE_FAILS could not be
//   written out: fsync and sync_file_range report it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_full_file(int fd) {
    const char* path = std::getenv("HKTEST_FULL_PATH");
    struct stat a, b;
    return path != nullptr && fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

off_t full_at() {
    const char* at = std::getenv("HKTEST_FULL_AT");
    return at != nullptr ? std::strtoll(at, nullptr, 10) : 0;
}

bool write_fails(int fd) {
    const char* part = std::getenv("HKTEST_WRITE_FAILS");
    if (part == nullptr) return false;
    char name[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
    if (n < 0) return false;
    name[n] = '\0';
    return std::strstr(name, part) != nullptr;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    if (is_full_file(fd) && at + static_cast<off_t>(n) > full_at()) {
        errno = ENOSPC;
        return -1;
    }
    using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);
    static const pwrite_fn next = real<pwrite_fn>("pwrite");
    return next(fd, buf, n, at);
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
    return pwrite(fd, buf, n, at);
}

__attribute__((visibility("default"))) int fallocate(int fd, int mode, off_t at, off_t len) {
    if (is_full_file(fd)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    using fallocate_fn = int (*)(int, int, off_t, off_t);
    static const fallocate_fn next = real<fallocate_fn>("fallocate");
    return next(fd, mode, at, len);
}

__attribute__((visibility("default"))) int fallocate64(int fd, int mode, off_t at, off_t len) {
    return fallocate(fd, mode, at, len);
}

__attribute__((visibility("default"))) int syncfs(int fd) {
    if (std::getenv("HKTEST_SYNCFS_FAILS") != nullptr) {
        errno = EIO;
        return -1;
    }
    using syncfs_fn = int (*)(int);
    static const syncfs_fn next = real<syncfs_fn>("syncfs");
    return next(fd);
}

__attribute__((visibility("default"))) int fsync(int fd) {
    if (write_fails(fd)) {
        errno = EIO;
        return -1;
    }
    using fsync_fn = int (*)(int);
    static const fsync_fn next = real<fsync_fn>("fsync");
    return next(fd);
}

__attribute__((visibility("default"))) int sync_file_range(int fd, off_t at, off_t n, unsigned flags) {
    if (write_fails(fd)) {
        errno = EIO;
        return -1;
    }
    using sync_file_range_fn = int (*)(int, off_t, off_t, unsigned);
    static const sync_file_range_fn next = real<sync_file_range_fn>("sync_file_range");
    return next(fd, at, n, flags);
}
}
