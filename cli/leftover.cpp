#include "cli/leftover.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/report.h"

namespace hkcli {

namespace {

constexpr std::string_view new_text_mark = ".hkconv-new-";
constexpr std::string_view original_mark = ".hkconv-original-";
constexpr std::string_view old_new_text_mark = ".hkconv-";  // earlier versions
constexpr std::size_t random_part = 6;                      // mkostemp's XXXXXX

// The name without its mark and random part, when it ends in them.
std::optional<std::string_view> before_mark(std::string_view name, std::string_view mark) {
    if (name.size() <= mark.size() + random_part) return std::nullopt;
    const std::string_view tail = name.substr(name.size() - random_part);
    if (!std::ranges::all_of(tail, [](unsigned char c) { return std::isalnum(c) != 0; }))
        return std::nullopt;
    const std::string_view head = name.substr(0, name.size() - random_part);
    if (!head.ends_with(mark)) return std::nullopt;
    return head.substr(0, head.size() - mark.size());
}

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() || dir == "." ? name : dir.back() == '/' ? dir + name : dir + "/" + name;
}

// copy: the copy of the original's text beside it, where there is one.
std::string describe(const std::string& path, const std::string& dir, const leftover& found,
                     const std::optional<std::string>& copy) {
    const std::string original = join(dir, found.original);
    if (found.kind == leftover_kind::original_copy)
        return path + ": the text " + original +
               " had before an hkconv run that did not finish rewrote it; if " + original +
               " is not whole, put this copy back in its place; skipped";
    const std::string start = path + ": an unfinished conversion of " + original +
                              " by an hkconv run that did not finish (or is still running); ";
    // A file rewritten over its own text may hold part of the new text.
    if (copy)
        return start + original + " may have been rewritten from it in part (its text before is in " +
               *copy + "); skipped";
    return start + original + " was not changed through it; skipped";
}

// The names in dir, sorted; empty when it cannot be read.
std::vector<std::string> names_in(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    std::vector<std::string> names;
    while (const dirent* e = d ? readdir(d.get()) : nullptr) names.emplace_back(e->d_name);
    std::ranges::sort(names);
    return names;
}

// The copies of originals among names in dir, by the name they belong to.
std::multimap<std::string, std::string> original_copies(const std::string& dir,
                                                        const std::vector<std::string>& names) {
    std::multimap<std::string, std::string> copies;
    for (const std::string& name : names)
        if (auto found = recognize_leftover(name); found && found->kind == leftover_kind::original_copy)
            copies.emplace(found->original, join(dir, name));
    return copies;
}

std::optional<std::string> copy_of(const std::multimap<std::string, std::string>& copies,
                                   const std::string& base) {
    auto at = copies.find(base);
    if (at == copies.end()) return std::nullopt;
    return at->second;
}

std::string directory_part(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What the run has found and said, shared by the walk and every job.
struct registry {
    std::mutex lock;
    std::set<std::string> reported;  // paths
    // For each directory scanned (by device and inode): the original copies
    // in it, by the name they belong to.
    std::map<std::pair<dev_t, ino_t>, std::multimap<std::string, std::string>> scanned;
};

registry& run_registry() {
    static registry r;
    return r;
}

void say_once(registry& r, const std::string& path, const std::string& dir, const leftover& found,
              const std::multimap<std::string, std::string>& copies) {
    if (r.reported.insert(path).second)
        print_error(describe(path, dir, found, copy_of(copies, found.original)));
}

}  // namespace

std::string leftover_pattern(const std::string& base, leftover_kind kind) {
    if (kind == leftover_kind::original_copy) return base + std::string(original_mark) + "XXXXXX";
    return "." + base + std::string(new_text_mark) + "XXXXXX";
}

std::optional<leftover> recognize_leftover(std::string_view name) {
    if (auto base = before_mark(name, original_mark); base && !base->empty())
        return leftover{leftover_kind::original_copy, std::string(*base)};
    if (!name.starts_with('.')) return std::nullopt;
    for (std::string_view mark : {new_text_mark, old_new_text_mark})
        if (auto base = before_mark(name.substr(1), mark); base && !base->empty())
            return leftover{leftover_kind::new_text, std::string(*base)};
    return std::nullopt;
}

void report_leftover(const std::string& path, const leftover& found) {
    registry& r = run_registry();
    std::lock_guard hold(r.lock);
    const std::string dir = directory_part(path);
    say_once(r, path, dir, found, original_copies(dir, names_in(dir)));
}

std::optional<std::string> original_copy_left(const std::string& dir, const std::string& base) {
    registry& r = run_registry();
    // Held while the directory is read: every job writing into it asks
    // first, so no temporary file of this run is there to be mistaken for
    // a leftover.
    std::lock_guard hold(r.lock);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return std::nullopt;
    auto [at, fresh] = r.scanned.try_emplace({st.st_dev, st.st_ino});
    if (fresh) {
        const std::vector<std::string> names = names_in(dir);
        at->second = original_copies(dir, names);
        for (const std::string& name : names)
            if (auto found = recognize_leftover(name))
                say_once(r, join(dir, name), dir, *found, at->second);
    }
    return copy_of(at->second, base);
}

}  // namespace hkcli
