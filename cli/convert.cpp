#include "cli/convert.h"

#include <link.h>

#include "cli/stream.h"
#include "cli/whole.h"

#ifndef HKCONV_TRANSLIT_PATH
#define HKCONV_TRANSLIT_PATH "the transliteration library"
#endif

namespace hkcli {

namespace {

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
        print_error("cannot load the transliteration library (" HKCONV_TRANSLIT_PATH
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
