/*
 * Keeps a backup of a file by hard-linking it under a second name, so no data is copied and a name
 * already taken is not overwritten. The directory is scanned for the highest existing number
 * first, which settles both the naming style and where numbering starts. The link call itself then
 * detects a taken name, so a backup made by another run after the scan is not lost.
 */
#include "cli/backup.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

namespace hkcli {

namespace {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened as
// a directory.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The highest N of the numbered backups "<stem>.~N~" in the directory of
// stem, 0 when there is none.
unsigned long highest_number(const std::string& stem) {
    const std::size_t slash = stem.rfind('/');
    const std::string prefix = (slash == std::string::npos ? stem : stem.substr(slash + 1)) + ".~";
    unsigned long highest = 0;
    // A directory that cannot be opened leaves d null: the loop is skipped and the result is 0.
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(directory_of(stem).c_str()), closedir);
    while (const dirent* e = d ? readdir(d.get()) : nullptr) {
        std::string_view name = e->d_name;
        if (!name.starts_with(prefix) || !name.ends_with('~')) continue;
        // For a name equal to the prefix the length wraps to npos, leaving an empty string that
        // from_chars rejects.
        name = name.substr(prefix.size(), name.size() - prefix.size() - 1);
        unsigned long n = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
        // The whole middle must be a number that fits: "12x" and overflowing values are skipped.
        if (ec == std::errc() && end == name.data() + name.size() && n > highest) highest = n;
    }
    return highest;
}

}  // namespace

// Returns the backup's name, or an empty string with error set; refused is true only when the
// single unnumbered name is taken.
std::string link_backup(const std::string& original, const std::string& target,
                        const backup_rule& rule, std::string& error, bool& refused) {
    refused = false;
    const std::string stem = target + rule.suffix;
    const unsigned long highest = highest_number(stem);
    const bool numbered = rule.naming == backup_naming::numbered ||
                          (rule.naming == backup_naming::existing && highest > 0);
    if (!numbered) {
        if (link(original.c_str(), stem.c_str()) == 0) return stem;
        if (errno == EEXIST) {
            refused = true;
            error = target + ": " + stem + " exists already and is not replaced by a backup "
                    "(--backup=numbered keeps numbered backups)";
        } else {
            error = "cannot keep a backup of " + target + " as " + stem + ": " + std::strerror(errno);
        }
        return {};
    }
    // Another run may take a number meanwhile: the next one is tried then.
    for (unsigned long n = highest + 1, tries = 0; tries < 100; ++n, ++tries) {
        // With 3 as the highest, this tries 4 to 103.
        const std::string name = stem + ".~" + std::to_string(n) + "~";
        if (link(original.c_str(), name.c_str()) == 0) return name;
        if (errno != EEXIST) {
            error = "cannot keep a backup of " + target + " as " + name + ": " + std::strerror(errno);
            return {};
        }
    }
    error = "cannot keep a backup of " + target + ": no free number for " + stem + ".~N~";
    return {};
}

}  // namespace hkcli
