#include "cli/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace hkcli {

namespace {

namespace fs = std::filesystem;

// A name beside backup that nothing has yet.
std::string fresh_name(const std::string& backup) {
    static std::atomic<unsigned> counter{0};
    const fs::path p = backup;
    std::string name = ".";
    name += p.filename().string();
    name += ".hkconv-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    return (p.parent_path() / name).string();
}

}  // namespace

bool keep_backup(const output& out, const std::string& suffix, std::string& error) {
    const std::string& target = out.target();
    struct stat st;
    if (target.empty() || stat(target.c_str(), &st) != 0) return true;
    const std::string backup = target + suffix;
    const std::string temp = fresh_name(backup);
    // A file with one name is replaced by a new one, so a second name for
    // the old one is its backup; a file with several names is written in
    // place, so its backup must be a copy.
    bool made = st.st_nlink == 1 && link(target.c_str(), temp.c_str()) == 0;
    if (!made) {
        std::error_code ec;
        made = fs::copy_file(target, temp, ec);
        if (!made) {
            error = "cannot keep a backup of " + target + " as " + backup + ": " + ec.message();
            fs::remove(temp, ec);
            return false;
        }
    }
    if (std::rename(temp.c_str(), backup.c_str()) != 0) {
        error = "cannot keep a backup of " + target + " as " + backup + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace hkcli
