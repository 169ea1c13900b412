// Many destinations made final together, in their order, paying once for
// what makes them last through a power loss: the new texts that replace
// files are synced with one syncfs of each file system, then each file is
// checked and renamed, then each directory is synced once. Each file still
// holds its whole old text or its whole new text at every moment; only the
// syncs are shared.
#pragma once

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

// Commits each output as commit() would, one after the other: renames
// into one directory on several threads only wait for each other.
std::vector<commit_result> commit_together(const std::vector<waiting_output>& outputs);

}  // namespace hkcli
