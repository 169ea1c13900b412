// Placing what a stretch lost from one more conversion of it, one that
// writes each character without a form as escapes of its bytes: read side
// by side with the input, the output tells which characters those are.
// One call for the stretch instead of a replay by halves.
//
// The reading is for UTF-8 into Big5, where it is unambiguous: an ASCII
// byte comes out as itself, every other character as a Big5 code (a lead
// byte from 81 on) or as its escapes, and a combining mark that a letter
// took in comes out as nothing. Wherever the output does not read so, the
// stretch is replayed by halves as before.
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/stream_job.h"
#include "encodings/UTF-8_bytes.h"

namespace hkcli::stream_detail {

namespace {

constexpr std::string_view escape_prefix = "NI--";
constexpr std::size_t escape_length = 6;

bool is_escape_of(std::string_view out, std::size_t at, unsigned char b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return out.size() - at >= escape_length && out.substr(at, 4) == escape_prefix &&
           out[at + 4] == digits[b >> 4] && out[at + 5] == digits[b & 0xF];
}

// U+0300 to U+036F.
bool is_combining_mark(const unsigned char* p, std::size_t len) {
    return len == 2 && (p[0] == 0xCC || (p[0] == 0xCD && p[1] <= 0xAF));
}

}  // namespace

std::optional<std::vector<std::size_t>> escaped_characters(const unsigned char* in, std::size_t n,
                                                           std::string_view out) {
    std::vector<std::size_t> lost;
    std::size_t i = 0, o = 0;
    bool after_code = false;  // the character before came out as a Big5 code
    while (i < n) {
        const unsigned char b = in[i];
        if (b < 0x80) {
            if (o == out.size() || static_cast<unsigned char>(out[o]) != b) return std::nullopt;
            ++o;
            ++i;
            after_code = false;
            continue;
        }
        const std::size_t len = utf8_bytes::sequence_length(b);
        if (len == 0 || len > n - i) return std::nullopt;
        const bool mark = after_code && is_combining_mark(in + i, len);
        if (is_escape_of(out, o, b)) {
            for (std::size_t k = 0; k < len; ++k, o += escape_length)
                if (!is_escape_of(out, o, in[i + k])) return std::nullopt;
            lost.push_back(i);
            after_code = false;
        } else if (o < out.size() && static_cast<unsigned char>(out[o]) >= 0x81) {
            // A mark after a code could have a code of its own or have
            // joined the letter before it: the output cannot tell.
            if (mark || out.size() - o < 2) return std::nullopt;
            o += 2;
            after_code = true;
        } else if (mark) {
            after_code = false;  // taken in by the letter before it
        } else {
            return std::nullopt;
        }
        i += len;
    }
    if (o != out.size()) return std::nullopt;
    return lost;
}

bool stream_job::losses_show_as_escapes(std::uint64_t at) const {
    return s_.from.family == hkhost::codeset_family::utf8 &&
           s_.to.family == hkhost::codeset_family::big5 && !s_.opts.restore_ni &&
           !s_.opts.restore_il && (checking_ || s_.opts.unmappable != unmappable_mode::translit) &&
           at != unclean_at_;
}

// Places what the n bytes at p lost, as the escaping conversion shows it;
// false where it does not show it plainly.
bool stream_job::place_by_escapes(const unsigned char* p, std::size_t n) {
    constexpr unsigned non_id_bits =
        hkhost::NON_ID_DISCARD | hkhost::NON_ID_REPLACE_HEX | hkhost::NON_ID_TRANSLIT;
    if (!open_into(escaper_, (flags_ & ~non_id_bits) | hkhost::NON_ID_REPLACE_HEX)) return false;
    const hkhost::result r = escaper_->convert(text(p, n), scratch_);
    if (!r.ok() || r.consumed != n) return false;
    // A letter held at the end comes out as itself, as it would before a
    // character it does not join.
    const hkhost::result held =
        escaper_->flush(std::span<char>(scratch_).subspan(r.written));
    if (!held.ok()) return false;
    const std::string_view out(scratch_.data(), r.written + held.written);
    const auto lost = escaped_characters(p, n, out);
    if (!lost) return false;
    std::size_t lost_bytes = 0;
    for (std::size_t x : *lost) lost_bytes += utf8_bytes::sequence_length(p[x]);
    if (lost_bytes != r.non_identical) return false;
    tracker track = track_;
    std::size_t at = 0;
    for (std::size_t x : *lost) {
        track.advance(p + at, x - at);
        at = x;
        const std::size_t len = utf8_bytes::sequence_length(p[x]);
        if (checking_) {
            report_.note_unmappable(text(p + x, len), track.where());
        } else {
            const fate f = asked_fate(s_.opts.unmappable);
            file_.add_unmappable(f, lost->size(), track.where());
            break;
        }
    }
    if (checking_) report_.note_converted(count_characters(s_.from.family, p, n) - lost->size());
    return true;
}

}  // namespace hkcli::stream_detail
