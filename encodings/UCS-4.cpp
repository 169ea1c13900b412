// UCS-4 descriptor. read_char: 4 bytes and the value, EILSEQ (4) for a value
// from 0x80000000 up, EINVAL (0) for fewer than 4 bytes. output_char: the 4
// bytes or nothing (E2BIG). No private data, no wide-character forms: the
// values are already the width of one.
#include "encodings/UCS-4.h"

#include <array>

#include "encodings/UTF-8.h"

namespace hkconv {
namespace {

constexpr auto ucs4_non_id_prefix = std::to_array(GENERIC_NON_ID_UCS4_REPLACE_PREFIX);
constexpr auto ucs4_illegal_prefix = std::to_array(GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX);

}  // namespace
}  // namespace hkconv

extern "C" const encoding_desc ucs4_desc = {
    .non_id_chars = hkconv::NON_ID_CHAR,
    .non_id_chars_len = 4,
    .non_id_prefix = hkconv::ucs4_non_id_prefix.data(),
    .non_id_prefix_len = 16,
    .illegal_prefix = hkconv::ucs4_illegal_prefix.data(),
    .illegal_prefix_len = 16,
    .hex_to_int = hkconv::ascii_hex_to_int,
    .init_udata = nullptr,
    .mark_udata = nullptr,
    .rewind_udata = nullptr,
    .read_char = hkconv::read_ucs4_char,
    .read_wchar = nullptr,
    .output_char = hkconv::output_ucs4_char,
    .output_wchar = nullptr,
    .output_reset = nullptr,
    .inc_to_ucs4 = hkconv::dummy_inc_to_ucs4,
    .ucs4_to_inc = hkconv::dummy_ucs4_to_inc,
};
