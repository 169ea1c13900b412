// Watching the command's files from a test, to find the moments that
// matter, and holding the process there with SIGSTOP.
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

namespace hktest {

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
