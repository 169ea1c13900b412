// The name under which --backup keeps a file's original text: the file's
// name with a suffix, or with ".~N~" after that for the next N (as
// coreutils' numbered backups). A backup never takes the place of a file
// that exists.
#pragma once

#include <string>

namespace hkcli {

// How backups are named, by coreutils' CONTROL words: simple (never), the
// suffix; numbered (t), ".~N~" after it; existing (nil), numbered where a
// numbered backup of the file exists already, else simple.
enum class backup_naming { simple, numbered, existing };

struct backup_rule {
    std::string suffix = ".orig";
    backup_naming naming = backup_naming::simple;
};

// Gives the file at original (the target itself, or a copy of it that has
// its owner, mode and times) the backup name of target, as a second name,
// so that what it holds is the original byte for byte. The name given, or
// empty with the reason in error; a refusal because the name is taken says
// so in refused.
std::string link_backup(const std::string& original, const std::string& target,
                        const backup_rule& rule, std::string& error, bool& refused);

}  // namespace hkcli
