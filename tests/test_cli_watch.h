// The command run by the write-back tests, and watching its files from a
// test to find the moments that matter, holding the process there with
// SIGSTOP.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_cli_process.h"

namespace hktest {

inline process_result run(std::vector<std::string> args, const process_options& opt = {}) {
    args.insert(args.begin(), HKCONV_CLI_PATH);
    return run_process(args, opt);
}

// 中文 and a newline: 5 bytes of Big5, 7 of UTF-8.
inline const std::string line_big5 = "\xA4\xA4\xA4\xE5\n";
inline const std::string line_utf8 = "\xE4\xB8\xAD\xE6\x96\x87\n";

inline std::string repeated(const std::string& line, std::size_t times) {
    std::string s;
    s.reserve(line.size() * times);
    for (std::size_t i = 0; i < times; ++i) s += line;
    return s;
}

// The names in dir that a write-back keeps only while it runs.
inline std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".hkconv-") != std::string::npos) found.push_back(name);
    }
    std::ranges::sort(found);
    return found;
}

// Polls until done() holds; false after about 20 s, so that a broken
// command fails the test instead of hanging it.
inline bool wait_for(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

// Holds the process where it is, and lets it go on. The wait leaves the
// process to be reaped by the one who started it, also when it has ended.
inline void hold(pid_t pid) {
    kill(pid, SIGSTOP);
    siginfo_t info {};
    waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
}
inline void release(pid_t pid) { kill(pid, SIGCONT); }

// Whether the process has ended (and waits to be reaped).
inline bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t paren = line.rfind(')');
    return paren == std::string::npos || line.substr(paren + 2, 1) == "Z";
}

inline std::string contents(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace hktest
