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
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/stream_job.h"
#include "encodings/UTF-8_bytes.h"

namespace hkcli::stream_detail {

namespace {

constexpr std::string_view escape_prefix = "NI--";

}  // namespace

std::optional<std::vector<escaped_character>> escaped_characters(const unsigned char* in,
                                                                 std::size_t n, std::string_view out) {
    std::vector<escaped_character> lost;
    std::size_t i = 0, o = 0;
    bool after_code = false;  // the character before came out as a Big5 code
    while (i < n) {
        const unsigned char b = in[i];
        if (b < 0x80) {
            // ASCII comes out as itself: eight bytes at a time where it can.
            while (n - i >= 8 && out.size() - o >= 8) {
                std::uint64_t x, y;
                std::memcpy(&x, in + i, 8);
                std::memcpy(&y, out.data() + o, 8);
                if (((x | y) & 0x8080808080808080u) != 0 || x != y) break;
                i += 8;
                o += 8;
            }
            after_code = false;
            if (i == n) break;
            if (in[i] >= 0x80) continue;
            if (o == out.size() || out[o] != static_cast<char>(in[i])) return std::nullopt;
            ++o;
            ++i;
            continue;
        }
        const std::size_t len = utf8_bytes::sequence_length(b);
        if (len == 0 || len > n - i || o == out.size()) return std::nullopt;
        const bool mark = after_code && begins_combining_mark(in + i, len);
        if (static_cast<unsigned char>(out[o]) >= 0x81) {
            // A mark after a code could have a code of its own or have
            // joined the letter before it: the output cannot tell.
            if (mark || out.size() - o < 2) return std::nullopt;
            o += 2;
            after_code = true;
        } else if (is_escape_of(out, o, escape_prefix, b)) {
            lost.push_back({i, o, len});
            for (std::size_t k = 0; k < len; ++k, o += escape_length)
                if (!is_escape_of(out, o, escape_prefix, in[i + k])) return std::nullopt;
            after_code = false;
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

bool stream_job::escapes_losses(const setup& s, bool checking, bool placing) {
    return placing && s.from.family == hkhost::codeset_family::utf8 &&
           s.to.family == hkhost::codeset_family::big5 && !s.opts.restore_ni &&
           !s.opts.restore_il && (checking || s.opts.unmappable != unmappable_mode::translit);
}

// Reads what the n bytes at p lost off the escapes the main call wrote for
// them from out_at on, places it, and writes in their place what the mode
// asks for. Where the output does not read plainly, it is written again by
// a conversion in the mode, and false says the losses are still to be found;
// nullopt when that conversion failed.
std::optional<bool> stream_job::take_escaped_losses(const unsigned char* p, std::size_t n, std::size_t out_at,
                                     std::optional<std::size_t> non_identical) {
    const std::string_view out(outbuf_.data() + out_at, used_ - out_at);
    auto lost = track_.read() == unclean_at_ ? std::nullopt : escaped_characters(p, n, out);
    if (lost && non_identical) {
        std::size_t lost_bytes = 0;
        for (const escaped_character& c : *lost) lost_bytes += c.length;
        if (lost_bytes != *non_identical) lost.reset();
    }
    if (!lost) {
        if (!write_again_in_mode(p, n, out_at)) return std::nullopt;
        return false;
    }
    note_escaped_losses(p, n, *lost);
    if (!lost->empty() && !checking_ && s_.opts.unmappable != unmappable_mode::hex)
        drop_escapes(out_at, *lost);
    return true;
}

void stream_job::note_escaped_losses(const unsigned char* p, std::size_t n,
                                     const std::vector<escaped_character>& lost) {
    tracker track = track_;
    std::size_t at = 0;
    for (const escaped_character& c : lost) {
        track.advance(p + at, c.in - at);
        at = c.in;
        if (!checking_) {
            file_.add_unmappable(asked_fate(s_.opts.unmappable), lost.size(), track.where());
            return;
        }
        report_.note_unmappable(text(p + c.in, c.length), track.where());
    }
    report_.note_converted(count_characters(s_.from.family, p, n) - lost.size());
}

// Each character's escapes become the "?" of replacing, or nothing.
void stream_job::drop_escapes(std::size_t out_at, const std::vector<escaped_character>& lost) {
    const bool replacing = s_.opts.unmappable == unmappable_mode::replace;
    char* base = outbuf_.data() + out_at;
    const std::size_t size = used_ - out_at;
    std::size_t w = 0, o = 0;
    for (const escaped_character& c : lost) {
        std::memmove(base + w, base + o, c.out - o);
        w += c.out - o;
        o = c.out + c.length * escape_length;
        if (replacing) base[w++] = '?';
    }
    std::memmove(base + w, base + o, size - o);
    used_ = out_at + w + (size - o);
}

// What the main conversion would have written for the n bytes at p in the
// mode, by a conversion that starts where it stood.
bool stream_job::write_again_in_mode(const unsigned char* p, std::size_t n, std::size_t out_at) {
    if (!open_into(in_mode_, flags_)) return false;
    if (track_.read() == unclean_at_) in_mode_->convert(prime_, scratch_);
    const hkhost::result r = in_mode_->convert(text(p, n), scratch_);
    if (r.consumed != n || r.written > outbuf_.size() - out_at) return false;
    std::memcpy(outbuf_.data() + out_at, scratch_.data(), r.written);
    used_ = out_at + r.written;
    return true;
}

}  // namespace hkcli::stream_detail
