/*
 * Turns the command line's names into a list of conversions, in argument order. Each argument
 * enters through add_named; a directory recurses through walk_directory, add_entry and descend,
 * with links branching off to add_link, and accepted files end in add_file, which settles the
 * destination. One walker holds the state of the whole run: the chain of directories being walked
 * stops link loops, the resolved trees bound which links to files are followed, and two sets catch
 * a repeated file or destination. The list is moved out at the end, so a walker serves for one
 * walk.
 */
#include "cli/walk.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "cli/leftover.h"
#include "cli/report.h"

namespace hkcli {

namespace {

namespace fs = std::filesystem;

using file_id = std::pair<dev_t, ino_t>;

// An inode number is unique only within its device, so both are needed to recognize a file under
// another path.
file_id id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::string join(const std::string& dir, const std::string& name) {
    // At the top of a tree rel is empty, and this keeps it relative: "" and "a" give "a", then
    // "a/b" below it.
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string base_name(const std::string& path) {
    return fs::path(path).filename().string();
}

// The names in a directory but . and .., sorted; false with errno set when
// it cannot be read.
bool read_names(const std::string& dir, std::vector<std::string>& names) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return false;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared first.
    errno = 0;
    while (const dirent* e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    if (errno != 0) return false;
    // readdir promises no order. Sorting fixes which of two clashing files counts as the earlier
    // one.
    std::ranges::sort(names);
    return true;
}

class walker {
public:
    explicit walker(const options& opts) : opts_(opts) {
        struct stat st;
        // An output directory that does not exist yet leaves output_dir_ empty, which compares
        // unequal to every directory met.
        if (opts.output_dir && stat(opts.output_dir->c_str(), &st) == 0) output_dir_ = id_of(st);
    }

    job_list walk() {
        if (opts_.files.empty()) list_.jobs.push_back({"-", {}, 0});
        for (const std::string& arg : opts_.files) add_named(arg);
        return std::move(list_);
    }

private:
    void add_named(const std::string& arg);
    void walk_directory(const std::string& dir, const std::string& rel);
    void descend(const std::string& dir, const std::string& rel, const struct stat& st);
    void add_entry(const std::string& path, const std::string& rel, const std::string& name);
    void add_link(const std::string& path, const std::string& rel, const std::string& name);
    void add_file(const std::string& path, const std::string& rel, const struct stat& st);
    bool wanted(const std::string& name) const;
    bool inside_trees(const std::string& path) const;
    // A note obeys silent and leaves the outcome alone; trouble() prints regardless and marks the
    // list.
    void note(const std::string& message) const {
        if (!opts_.silent) print_error(message);
    }
    void trouble(const std::string& message) {
        print_error(message);
        list_.trouble = true;
    }

    const options& opts_;
    job_list list_;
    std::vector<fs::path> trees_;          // the directories named, resolved
    std::vector<file_id> chain_;           // the directories being walked, outermost first
    std::set<file_id> converted_in_place_;
    std::set<std::string> destinations_;
    std::optional<file_id> output_dir_;
};

void walker::add_named(const std::string& arg) {
    struct stat st;
    // These jobs bypass add_file, so they carry no destination and a size of 0. Since stat follows
    // links, a link named as an argument is taken as its target.
    if (arg == "-" || stat(arg.c_str(), &st) != 0) {
        // Opening it says what is wrong, in its place among the inputs.
        list_.jobs.push_back({arg, {}, 0});
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (auto found = recognize_leftover(base_name(arg))) return report_leftover(arg, *found);
        // A file named outright is not put to the include and exclude globs. Its rel is the bare
        // name, so its own directories are not repeated under the output directory.
        add_file(arg, base_name(arg), st);
        return;
    }
    if (!opts_.recursive) {
        trouble(arg + " is a directory; -r converts the files in it");
        return;
    }
    std::error_code ec;
    trees_.push_back(fs::canonical(arg, ec));
    // The chain starts afresh for each argument, with the root itself, which descend never pushes.
    chain_ = {id_of(st)};
    walk_directory(arg, "");
}

void walker::walk_directory(const std::string& dir, const std::string& rel) {
    std::vector<std::string> names;
    // An unreadable directory marks trouble and is passed over; the walk goes on with its
    // siblings.
    if (!read_names(dir, names)) {
        trouble("cannot read the directory " + dir + ": " + std::strerror(errno));
        return;
    }
    for (const std::string& name : names) add_entry(join(dir, name), join(rel, name), name);
}

void walker::descend(const std::string& dir, const std::string& rel, const struct stat& st) {
    // Pushed only for the time of the recursion, so the chain holds ancestors and not siblings: a
    // directory reached by two separate links is walked twice.
    chain_.push_back(id_of(st));
    walk_directory(dir, rel);
    chain_.pop_back();
}

void walker::add_entry(const std::string& path, const std::string& rel, const std::string& name) {
    // What an unfinished run left is never converted: a person decides.
    if (auto found = recognize_leftover(name)) return report_leftover(path, *found);
    struct stat st;
    // lstat, not stat, so that a link is seen as a link and goes through the checks of add_link.
    if (lstat(path.c_str(), &st) != 0) {
        trouble("cannot read " + path + ": " + std::strerror(errno));
        return;
    }
    if (S_ISLNK(st.st_mode)) return add_link(path, rel, name);
    if (S_ISDIR(st.st_mode)) {
        // The output directory, when it lies in a tree, holds no input.
        if (output_dir_ != id_of(st)) descend(path, rel, st);
        return;
    }
    // Tested after directories are dealt with, so the globs choose files and never keep the walk
    // out of a directory. Unwanted special files are passed over without a note.
    if (!wanted(name)) return;
    if (!S_ISREG(st.st_mode)) return note("skipped " + path + ": not a regular file");
    add_file(path, rel, st);
}

// A link to a directory is walked only with -L, and never into one that
// contains it; a link to a file is followed when its target lies in a tree
// named, or anywhere with -L, so that no link leads the command where it
// was not asked to go.
void walker::add_link(const std::string& path, const std::string& rel, const std::string& name) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (wanted(name)) note("skipped " + path + ": a symbolic link to nothing");
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (!opts_.follow_dir_links || output_dir_ == id_of(st)) return;
        // With a/b/up linking to a, the chain is a, a/b and the target is found in it; following
        // it would recurse through a/b/up/b/up and on.
        if (std::ranges::find(chain_, id_of(st)) != chain_.end())
            return note("skipped " + path + ": a link to a directory that contains it");
        return descend(path, rel, st);
    }
    if (!wanted(name)) return;
    if (!S_ISREG(st.st_mode)) return note("skipped " + path + ": not a regular file");
    if (!opts_.follow_dir_links && !inside_trees(path))
        return note("skipped " + path + ": a link to a file outside the directories given (-L "
                    "follows it)");
    add_file(path, rel, st);
}

void walker::add_file(const std::string& path, const std::string& rel, const struct stat& st) {
    const bool own_destination = opts_.in_place || opts_.output_dir;
    // Without a destination of its own, a pipe or device named as an argument is still listed.
    if (own_destination && !S_ISREG(st.st_mode))
        return note("skipped " + path + ": not a regular file");
    job j{path, {}, static_cast<std::uint64_t>(st.st_size)};
    if (opts_.in_place) {
        // Another name of a file already listed (a link, a hard link): the
        // file is converted once.
        if (!converted_in_place_.insert(id_of(st)).second) {
            if (opts_.verbose) print_error(path + ": converted once, under an earlier name");
            return;
        }
        j.destination = path;
    }
    if (opts_.output_dir) {
        // Arguments x/a.txt and y/a.txt both have the rel a.txt, so the second would overwrite the
        // first's output; it is refused and marks trouble.
        j.destination = join(*opts_.output_dir, rel);
        if (!destinations_.insert(j.destination).second)
            return trouble(path + ": " + j.destination + " is written from an earlier input");
    }
    list_.jobs.push_back(std::move(j));
}

bool walker::wanted(const std::string& name) const {
    auto matches = [&](const std::string& glob) { return fnmatch(glob.c_str(), name.c_str(), 0) == 0; };
    // An empty include list admits every name, and exclude has the last word: with include *.txt
    // and exclude a*, b.txt passes and a.txt does not.
    if (!opts_.include.empty() && std::ranges::none_of(opts_.include, matches)) return false;
    return std::ranges::none_of(opts_.exclude, matches);
}

bool walker::inside_trees(const std::string& path) const {
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    if (ec) return false;
    return std::ranges::any_of(trees_, [&](const fs::path& tree) {
        // Compared by path component, not by character: for the tree /data/in, /data/in/x is
        // inside, while /data/input/x differs at "input" and is outside.
        auto [t, p] = std::mismatch(tree.begin(), tree.end(), target.begin(), target.end());
        return t == tree.end();
    });
}

}  // namespace

job_list list_jobs(const options& opts) { return walker(opts).walk(); }

}  // namespace hkcli
