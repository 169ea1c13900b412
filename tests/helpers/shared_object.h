// What a built module exports, read from its dynamic symbol table.
#pragma once

#include <set>
#include <string>

namespace hktest {

// The names a module defines in its dynamic symbol table (nm -D), without
// the version definitions the linker adds.
std::set<std::string> exported_names(const std::string& path);

// The external interface every module exports, and nothing else.
const std::set<std::string>& module_interface();

}  // namespace hktest
