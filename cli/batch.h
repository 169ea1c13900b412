// Batch conversion: the inputs of the walk, each converted to a destination
// of its own (in place or under an output directory), or all to one stream,
// or examined with --check; several at once with -j, with the outputs,
// messages and exit status of one at a time.
#pragma once

#include "cli/options.h"
#include "host/hkconv_host.h"

namespace hkcli {

// Runs the batch; the exit status of the run.
int run_batch(const hkhost::module& mod, const hkhost::codeset& from, const hkhost::codeset& to,
              const options& opts);

}  // namespace hkcli
