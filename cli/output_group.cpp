#include "cli/output_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace hkcli {

namespace {

// Whether fd's own file was written out without an error since it was
// opened: after a syncfs, whose status tells of the whole file system, this
// tells of the one file, and costs no further write to the disk.
bool written_out(int fd) {
    return sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

bool synced_alone(int fd, int& error_number) {
    if (fsync(fd) == 0 || errno == EINVAL) return true;
    error_number = errno;
    return false;
}

// Syncs the new texts that replace files: one syncfs for each file system
// they are on, where one sync of everything costs less than a sync of each
// file (each of which waits for the disk on its own). Where syncfs fails,
// which may be another program's write that failed, each file is synced on
// its own, so that only a file whose own text failed is left out. The
// error of each, 0 when synced.
std::vector<int> sync_new_texts(const std::vector<waiting_output>& outputs) {
    std::vector<int> errors(outputs.size(), 0);
    std::map<dev_t, std::vector<std::size_t>> by_file_system;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const output* out = outputs[i].out;
        if (out == nullptr || !out->replaces_original()) continue;
        std::optional<dev_t> device = out->new_text_device();
        if (struct stat st {}; !device) {
            if (fstat(out->new_text_fd(), &st) != 0) {
                errors[i] = errno;
                continue;
            }
            device = st.st_dev;
        }
        by_file_system[*device].push_back(i);
    }
    for (const auto& [device, members] : by_file_system) {
        const bool all_synced = syncfs(outputs[members.front()].out->new_text_fd()) == 0;
        for (std::size_t i : members) {
            const int fd = outputs[i].out->new_text_fd();
            if (all_synced && written_out(fd)) continue;
            synced_alone(fd, errors[i]);
        }
    }
    return errors;
}

// Syncs each directory, or all those on one file system with one syncfs,
// which costs what one directory's sync does; where it fails, each on its
// own, so that an error is told of the directory it belongs to.
void sync_directories(std::map<std::string, int>& errors) {
    std::map<dev_t, std::vector<std::pair<const std::string, int>*>> by_file_system;
    for (auto& entry : errors) {
        struct stat st {};
        if (stat(entry.first.c_str(), &st) != 0) {
            entry.second = errno;
            continue;
        }
        by_file_system[st.st_dev].push_back(&entry);
    }
    for (auto& [device, dirs] : by_file_system) {
        if (dirs.size() > 1) {
            const int fd = ::open(dirs.front()->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const bool synced = fd >= 0 && syncfs(fd) == 0;
            if (fd >= 0) close(fd);
            if (synced) continue;
        }
        for (auto* dir : dirs)
            if (!sync_directory(dir->first)) dir->second = errno;
    }
}

}  // namespace

void replaced_files::close_later(std::vector<int> fds) {
    closing_round& r = rounds_[next_round_];
    next_round_ = (next_round_ + 1) % std::size(rounds_);
    r.closing.clear();
    r.fds = std::move(fds);
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    for (unsigned t = 0; t < threads_ && t < r.fds.size(); ++t)
        r.closing.emplace_back([&r, next] {
            for (std::size_t i; (i = next->fetch_add(1)) < r.fds.size();) close(r.fds[i]);
        });
}

std::vector<commit_result> commit_together(const std::vector<waiting_output>& outputs,
                                           replaced_files& replaced) {
    std::vector<commit_result> results(outputs.size(), commit_result::committed);
    const std::vector<int> sync_errors = sync_new_texts(outputs);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        output* out = outputs[i].out;
        if (out == nullptr) continue;
        if (output::stop_requested() != 0) {
            results[i] = commit_result::stopped;
            continue;
        }
        capture_messages(outputs[i].messages);
        const bool committed = sync_errors[i] != 0 ? out->not_synced(sync_errors[i])
                                                   : out->commit_synced();
        capture_messages(nullptr);
        if (!committed) results[i] = commit_result::failed;
    }
    std::vector<int> held;
    for (const waiting_output& w : outputs)
        if (w.out != nullptr)
            if (const int fd = w.out->take_replaced_file(); fd >= 0) held.push_back(fd);
    replaced.close_later(std::move(held));
    // The directories of replaced files, synced once after all the renames
    // into them: 0 or the error.
    std::map<std::string, int> directories;
    for (std::size_t i = 0; i < outputs.size(); ++i)
        if (results[i] == commit_result::committed && outputs[i].out != nullptr &&
            outputs[i].out->replaces_original())
            directories.emplace(outputs[i].out->target_directory(), 0);
    sync_directories(directories);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        output* out = outputs[i].out;
        if (out == nullptr || results[i] != commit_result::committed || !out->replaces_original())
            continue;
        if (const int e = directories[out->target_directory()]; e != 0) {
            out->directory_not_synced(e);
            results[i] = commit_result::failed;
        }
    }
    return results;
}

}  // namespace hkcli
