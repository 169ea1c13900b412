#include "cli/convert.h"

#include <link.h>

#include <filesystem>

#include "cli/stream.h"
#include "cli/whole.h"

namespace hkcli {

namespace {

// The library a module loads: the build tree's modules load the build
// tree's, installed ones the installed one.
std::string translit_path_of(const hkhost::module& mod) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::equivalent(mod.path().parent_path(), HKCONV_BUILD_MODULE_DIR, ec))
        return HKCONV_BUILD_TRANSLIT_PATH;
    return HKCONV_TRANSLIT_PATH;
}

std::size_t loaded_objects() {
    std::size_t n = 0;
    dl_iterate_phdr([](dl_phdr_info*, std::size_t, void* count) {
        ++*static_cast<std::size_t*>(count);
        return 0;
    }, &n);
    return n;
}

// Whether a conversion with transliteration loads a library: the module
// loads it when it opens such a conversion and says nothing when it cannot,
// so the loader's list of objects is what tells.
bool transliteration_available(const hkhost::module& mod) {
    const std::size_t before = loaded_objects();
    auto opened = mod.open(hkhost::NON_ID_TRANSLIT);
    return std::holds_alternative<hkhost::conversion>(opened) && loaded_objects() > before;
}

}  // namespace

void warn_if_no_transliteration(const hkhost::module& mod, const options& opts) {
    if (opts.unmappable == unmappable_mode::translit && !opts.string_mode && !opts.check &&
        !opts.silent && !transliteration_available(mod))
        print_error("cannot load the transliteration library (" + translit_path_of(mod) +
                    "); characters without a form become \"?\" instead");
}

file_outcome converter::convert(input& in) {
    if (!translit_checked_) {
        translit_checked_ = true;
        warn_if_no_transliteration(setup_.mod, setup_.opts);
    }
    return setup_.opts.string_mode ? convert_whole(setup_, in, sum_)
                                   : stream_input(setup_, in, false, sum_);
}

file_outcome converter::check(input& in) { return stream_input(setup_, in, true, sum_); }

}  // namespace hkcli
