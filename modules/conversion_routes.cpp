// The one place that chooses how a conversion runs: the pairs of the
// modules' own encodings (UTF-8 or UCS-4 with BIG5-HKSCS) have the loop with
// their own policy, which inlines the encodings' operations and converts
// plain runs at once; every other pair, and these with wide characters on
// either side, runs the same loop through the descriptors.
#include "generic_iconv/conversion_loop.h"
#include "modules/UCS-4_BIG5-HKSCS2008_ops.h"
#include "modules/UTF-8_BIG5-HKSCS2008_ops.h"

namespace hkconv {
namespace {

struct conversion_route_entry {
    const encoding_desc* from;
    const encoding_desc* to;
    convert_fn convert;
};

constexpr conversion_route_entry specialised_routes[] = {
    {&utf8_desc, &big5hk2008_desc, convert_chars<utf8_to_big5hk2008_ops>},
    {&big5hk2008_desc, &utf8_desc, convert_chars<big5hk2008_to_utf8_ops>},
    {&ucs4_desc, &big5hk2008_desc, convert_chars<ucs4_to_big5hk2008_ops>},
    {&big5hk2008_desc, &ucs4_desc, convert_chars<big5hk2008_to_ucs4_ops>},
};

}  // namespace

convert_fn conversion_route(const generic_iconv_state* st) {
    if (!st->from_wchar && !st->to_wchar)
        for (const conversion_route_entry& r : specialised_routes)
            if (st->from_enc == r.from && st->to_enc == r.to) return r.convert;
    return convert_chars<descriptor_ops>;
}

}  // namespace hkconv
