// A directory of files for a test of the command, made from a table of
// relative paths and contents below the build tree, removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace hktest {

namespace fs = std::filesystem;

// Why a test cannot run the command as the unprivileged user 65534 here,
// or "" when it can: that needs root, setpriv, and a build tree that other
// users may enter (a checkout inside a private directory is not one).
inline std::string cannot_run_as_nobody() {
    if (geteuid() != 0) return "needs root to run the command as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) return "needs setpriv to run as another user";
    for (fs::path p = fs::absolute(HKCONV_BINARY_DIR); ; p = p.parent_path()) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return "other users may not enter " + p.string() + ", above the build tree";
        if (p == p.parent_path()) return "";
    }
}

// Named after the test, so that tests run at once in other processes
// never share one.
class tree {
public:
    explicit tree(const std::map<std::string, std::string>& files = {}) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        std::ranges::replace(name, '/', '_');
        root_ = fs::path(HKCONV_BINARY_DIR) / "test-cli-batch" / name;
        fs::remove_all(root_);
        fs::create_directories(root_);
        for (const auto& [path, text] : files) put(path, text);
    }
    ~tree() { fs::remove_all(root_); }
    tree(const tree&) = delete;
    tree& operator=(const tree&) = delete;

    std::string operator/(const std::string& rel) const { return (root_ / rel).string(); }
    void put(const std::string& rel, const std::string& text) const {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << text;
    }
    std::string get(const std::string& rel) const {
        std::ifstream f(root_ / rel, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    // Every path below the root, relative, sorted; directories end in '/'.
    std::vector<std::string> listing(const std::string& below = "") const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(root_ / below)) {
            std::string rel = fs::relative(e.path(), root_ / below).string();
            names.push_back(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
        }
        std::ranges::sort(names);
        return names;
    }
    // The contents of every regular file below, by relative path.
    std::map<std::string, std::string> contents(const std::string& below) const {
        std::map<std::string, std::string> m;
        for (const auto& e : fs::recursive_directory_iterator(root_ / below))
            if (e.is_regular_file() && !e.is_symlink())
                m[fs::relative(e.path(), root_ / below).string()] = get(below + "/" +
                    fs::relative(e.path(), root_ / below).string());
        return m;
    }

private:
    fs::path root_;
};

}  // namespace hktest
