/*
 * Runs nm on a module and gathers the names it prints into a set, and holds the set of names a
 * module should export in the same type, so that the two compare directly.
 */
#include "helpers/shared_object.h"
#include "modules/unicode_comp_hk.h"

#include <array>
#include <cstdio>
#include <memory>

namespace hktest {

std::set<std::string> exported_names(const std::string& path) {
    std::set<std::string> names;
    const std::string cmd = "nm -D --defined-only '" + path + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return names;
    std::array<char, 512> line{};
    while (fgets(line.data(), line.size(), p.get())) {
        std::string s(line.data());
        s.erase(s.find_last_not_of("\r\n") + 1);
        // The name is the last column, so "0000 T _icv_open" gives "_icv_open". A line without a
        // space is kept whole, since npos + 1 wraps to 0.
        const std::string name = s.substr(s.find_last_of(' ') + 1);
        if (name.rfind("GLIBC_", 0) != 0) names.insert(name);
    }
    return names;
}

const std::set<std::string>& module_interface() {
    static const std::set<std::string> names = {
        "_icv_open", "_icv_open_attr", "_icv_iconv", "_icv_close", "_icv_iconvstr",
        "_icv_iconvctl", "_generic_iconv_open", "_generic_iconv_close", "_generic_iconv",
        "__mbtowc_dense_big5hk", "__wctomb_dense_big5hk", "_lib_version", "utf8_desc",
        "big5hk2008_desc", "pinc_hkscs2008_tab", "hkscs2008_pinc_tab", "unicode_big5hk2008_tab",
        "big5hk2008_unicode_tab", "unicode_comp_hk_tab"};
    return names;
}

}  // namespace hktest
