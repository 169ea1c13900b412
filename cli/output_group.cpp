#include "cli/output_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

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
        if (outputs[i].out == nullptr || !outputs[i].out->replaces_original()) continue;
        struct stat st {};
        if (fstat(outputs[i].out->new_text_fd(), &st) != 0) {
            errors[i] = errno;
            continue;
        }
        by_file_system[st.st_dev].push_back(i);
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

}  // namespace

std::vector<commit_result> commit_together(const std::vector<waiting_output>& outputs) {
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
    // The directories of replaced files, each synced once after all the
    // renames into it: 0 or the error.
    std::map<std::string, int> directories;
    for (std::size_t i = 0; i < outputs.size(); ++i)
        if (results[i] == commit_result::committed && outputs[i].out != nullptr &&
            outputs[i].out->replaces_original())
            directories.emplace(outputs[i].out->target_directory(), 0);
    for (auto& [dir, error] : directories)
        if (!sync_directory(dir)) error = errno;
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
