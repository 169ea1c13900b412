// The files that writing a destination keeps beside it only while it runs:
// the new text being written, and a copy of the original while the file
// itself is rewritten. A run that is killed, or a machine that loses power,
// leaves them behind, so their names say what they hold and to which file
// they belong; a later run never converts one and says what it found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hkcli {

enum class leftover_kind {
    new_text,       // ".NAME.hkconv-new-XXXXXX": an unfinished conversion of NAME
    original_copy,  // "NAME.hkconv-original-XXXXXX": NAME's text before it was rewritten
};

struct leftover {
    leftover_kind kind;
    std::string original;  // the name (in the same directory) it belongs to
};

// A name for mkostemp: base's file of that kind, ending in "XXXXXX".
std::string leftover_pattern(const std::string& base, leftover_kind kind);

// What a directory entry of that name is, when it is one of those files
// (also the unfinished conversions of earlier versions, ".NAME.hkconv-XXXXXX").
std::optional<leftover> recognize_leftover(std::string_view name);

// Says once per run what the file at path is (the walk met it and skips it).
void report_leftover(const std::string& path, const leftover& found);

// Before a file in dir is written: says once per run what each leftover in
// dir is, and gives the path of a copy of base's original when an earlier
// run left one (the file may then be half rewritten).
std::optional<std::string> original_copy_left(const std::string& dir, const std::string& base);

}  // namespace hkcli
