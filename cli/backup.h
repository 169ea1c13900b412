// The copy of a file's old text that --backup keeps beside it.
#pragma once

#include <string>

#include "cli/output.h"

namespace hkcli {

// Saves the file that out is about to replace as its name with suffix,
// replacing an older backup only once the new one is complete. False with
// the reason in error when it cannot.
bool keep_backup(const output& out, const std::string& suffix, std::string& error);

}  // namespace hkcli
