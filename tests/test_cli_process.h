// Runs a program as a child process with given standard input, collecting
// its output, exit status and peak memory.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace hktest {

struct process_result {
    int exit_status = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
    long max_rss_kb = 0;
};

struct process_options {
    std::string stdin_data;
    std::string stdin_file;    // read standard input from this file instead
    std::string stdout_file;   // send standard output here instead of collecting it
    bool trickle = false;      // feed standard input one byte per read
    // Called once with the child's pid while its input is still open.
    std::function<void(pid_t)> while_running;
};

inline process_result run_process(const std::vector<std::string>& argv,
                                  const process_options& opt = {}) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        if (!opt.stdin_file.empty()) {
            int fd = open(opt.stdin_file.c_str(), O_RDONLY);
            dup2(fd, 0);
        } else {
            dup2(in[0], 0);
        }
        if (!opt.stdout_file.empty()) {
            int fd = open(opt.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
        } else {
            dup2(out[1], 1);
        }
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    // Writes take what fits, so that a child blocked on its output is read
    // from rather than waited for.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);

    process_result r;
    std::size_t sent = 0;
    const std::string& data = opt.stdin_data;
    bool in_open = true;
    if (opt.while_running) opt.while_running(pid);
    if (!opt.stdin_file.empty() || data.empty()) {
        close(in[1]);
        in_open = false;
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open || in_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_open) fds[n++] = {in[1], POLLOUT, 0};
        if (poll(fds, n, 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in[1]) {
                if (opt.trickle) {
                    // Wait until the child has read the byte before, so that
                    // every read sees exactly one.
                    int queued = 0;
                    if (ioctl(in[1], FIONREAD, &queued) == 0 && queued > 0) {
                        usleep(20);
                        continue;
                    }
                }
                std::size_t chunk = opt.trickle ? 1 : data.size() - sent;
                ssize_t w = write(in[1], data.data() + sent, chunk);
                if (w > 0) sent += static_cast<std::size_t>(w);
                if ((w < 0 && errno != EAGAIN) || sent == data.size()) {
                    close(in[1]);
                    in_open = false;
                }
                continue;
            }
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == out[0] ? r.out : r.err;
            if (got > 0) {
                sink.append(buf, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                (fds[i].fd == out[0] ? out_open : err_open) = false;
            }
        }
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

// One run of the command: its arguments and standard input, and the output,
// exit status and messages it must give.
struct cli_case {
    const char* name;
    std::vector<std::string> args;
    std::string in;
    std::string out;
    int status;
    std::string err;
};

inline void PrintTo(const cli_case& c, std::ostream* os) { *os << c.name; }

inline void expect_outcome(const cli_case& c, const process_result& r) {
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err);
}

// Runs args twice on the same text: as a whole file on standard input, and
// through a pipe that gives it one byte a read. The two runs must agree on
// the output, the status and the messages, whatever the reads; the whole
// run's result is returned for further checks. `label` names the case.
inline process_result expect_whole_as_trickled(const std::vector<std::string>& args,
                                               const std::string& file, const std::string& text,
                                               const std::string& label) {
    process_options whole;
    whole.stdin_file = file;
    process_result expected = run_process(args, whole);
    process_options trickle;
    trickle.stdin_data = text;
    trickle.trickle = true;
    const process_result got = run_process(args, trickle);
    EXPECT_TRUE(got.out == expected.out) << "differs with " << label;
    EXPECT_EQ(got.exit_status, expected.exit_status) << label;
    EXPECT_EQ(got.err, expected.err) << label;
    return expected;
}

}  // namespace hktest
