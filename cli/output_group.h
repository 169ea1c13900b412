// Many destinations made final together, in their order, paying once for
// what makes them last through a power loss: the new texts that replace
// files are synced with one syncfs of each file system, then each file is
// checked and renamed, then each directory is synced once. Each file still
// holds its whole old text or its whole new text at every moment; only the
// syncs are shared.
#pragma once

#include <thread>
#include <vector>

#include "cli/output.h"
#include "cli/report.h"

namespace hkcli {

enum class commit_result {
    committed,
    failed,   // error() says why and what the destination holds
    stopped,  // the run was asked to stop first: the destination is untouched
};

struct waiting_output {
    output* out;             // null: nothing to commit
    captured_text* messages;  // where what its commit prints goes
};

// The files that renames replaced, closed on threads of their own: the last
// close frees a file, which costs far more than the rename, and many free
// at once where renames into one directory would only wait for each other.
class replaced_files {
public:
    explicit replaced_files(unsigned threads) : threads_(threads) {}
    replaced_files(const replaced_files&) = delete;
    replaced_files& operator=(const replaced_files&) = delete;
    // Closes fds in the background, once those given the time before last
    // are closed: one group's files are freed while the next is committed.
    void close_later(std::vector<int> fds);
    // Waits until every file given is closed.
    ~replaced_files() {
        for (auto& r : rounds_) r.closing.clear();
    }

private:
    struct closing_round {
        std::vector<int> fds;
        std::vector<std::jthread> closing;
    };
    unsigned threads_;
    closing_round rounds_[2];
    std::size_t next_round_ = 0;
};

// Commits each output as commit() would, one after the other, and gives
// the files they replaced to `replaced`.
std::vector<commit_result> commit_together(const std::vector<waiting_output>& outputs,
                                           replaced_files& replaced);

}  // namespace hkcli
