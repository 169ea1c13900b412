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

// The "?"s in n bytes, which are few: found by memchr, which passes over
// the bytes between far faster than a loop that looks at each.
std::size_t count_marks(const void* p, std::size_t n) {
    const auto* at = static_cast<const unsigned char*>(p);
    const unsigned char* const end = at + n;
    std::size_t marks = 0;
    while (const void* mark = std::memchr(at, '?', static_cast<std::size_t>(end - at))) {
        ++marks;
        at = static_cast<const unsigned char*>(mark) + 1;
    }
    return marks;
}

}  // namespace

bool escaped_characters(const unsigned char* in, std::size_t n, std::string_view out,
                        std::vector<escaped_character>& lost) {
    lost.clear();
    std::size_t i = 0, o = 0;
    bool after_code = false;  // the character before came out as a Big5 code
    while (i < n) {
        const unsigned char b = in[i];
        if (b < 0x80) {
            pass_same_ascii(in, n, out, i, o);
            after_code = false;
            if (i == n) break;
            if (in[i] >= 0x80) continue;
            if (o == out.size() || out[o] != static_cast<char>(in[i])) return false;
            ++o;
            ++i;
            continue;
        }
        const std::size_t len = utf8_bytes::sequence_length(b);
        if (len == 0 || len > n - i || o == out.size()) return false;
        const bool mark = after_code && begins_combining_mark(in + i, len);
        if (static_cast<unsigned char>(out[o]) >= 0x81) {
            // A mark after a code could have a code of its own or have
            // joined the letter before it: the output cannot tell.
            if (mark || out.size() - o < 2) return false;
            o += 2;
            after_code = true;
        } else if (is_escape_of(out, o, escape_prefix, b)) {
            lost.push_back({i, o, len});
            for (std::size_t k = 0; k < len; ++k, o += escape_length)
                if (!is_escape_of(out, o, escape_prefix, in[i + k])) return false;
            after_code = false;
        } else if (mark) {
            after_code = false;  // taken in by the letter before it
        } else {
            return false;
        }
        i += len;
    }
    return o == out.size();
}

bool stream_job::escapes_losses(const setup& s, bool checking) {
    return s.from.family == hkhost::codeset_family::utf8 &&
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
    // Once the first loss is placed, the escapes' prefixes are enough.
    if (non_identical && first_loss_placed_) {
        if (const auto characters = drop_escapes_by_prefix(out_at, *non_identical)) {
            file_.add_unmappable(asked_fate(s_.opts.unmappable), *characters, track_.where());
            return true;
        }
    }
    std::vector<escaped_character>& lost = escaped_;
    bool read = track_.read() != unclean_at_ && escaped_characters(p, n, out, lost);
    if (read && non_identical) {
        std::size_t lost_bytes = 0;
        for (const escaped_character& c : lost) lost_bytes += c.length;
        read = lost_bytes == *non_identical;
    }
    if (!read) {
        if (!write_again_in_mode(p, n, out_at)) return std::nullopt;
        return false;
    }
    note_escaped_losses(p, n, lost);
    if (!lost.empty() && !checking_ && s_.opts.unmappable != unmappable_mode::hex)
        drop_escapes(out_at, lost);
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
            first_loss_placed_ = true;
            return;
        }
        report_.note_unmappable(text(p + c.in, c.length), track.where());
    }
    report_.note_converted(count_characters(s_.from.family, p, n) - lost.size());
}

// The escapes in what the main call wrote from out_at on, found by their
// prefix alone, where all that is needed is their count (once the first
// loss is placed), and where they are exactly the escaped bytes the call
// counted (text that only looks like an escape would add to them).
void stream_job::escapes_by_prefix(std::size_t out_at, std::vector<escaped_character>& found) const {
    const std::string_view out(outbuf_.data() + out_at, used_ - out_at);
    found.clear();
    for (std::size_t at = out.find(escape_prefix); at != std::string_view::npos;
         at = out.find(escape_prefix, at)) {
        // The value of an upper-case hex digit, or -1.
        const auto digit = [&](std::size_t k) {
            const char c = k < out.size() ? out[k] : 0;
            return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        const int high = digit(at + 4), low = digit(at + 5);
        if (high < 0 || low < 0) {
            ++at;
            continue;
        }
        const auto byte = static_cast<unsigned char>(high * 16 + low);
        if (utf8_bytes::is_continuation(byte) && !found.empty() &&
            found.back().out + found.back().length * escape_length == at)
            ++found.back().length;
        else
            found.push_back({0, at, 1});
        at += escape_length;
    }
}

std::optional<std::size_t> stream_job::drop_escapes_by_prefix(std::size_t out_at,
                                                              std::size_t non_identical) {
    std::vector<escaped_character>& found = escaped_;
    escapes_by_prefix(out_at, found);
    std::size_t bytes = 0;
    for (const escaped_character& c : found) bytes += c.length;
    if (bytes != non_identical) return std::nullopt;
    if (s_.opts.unmappable != unmappable_mode::hex) drop_escapes(out_at, found);
    return found.size();
}

// Where each loss has the fate the mode asks for (replaced or omitted), the
// losses after the first need only be counted. The main conversion then
// writes the "?" of replacing for each, which the module's plain runs write
// without stopping (escapes stop them), and a call's losses are the "?"s it
// wrote beyond those it read: every character of the input comes out as
// itself (ASCII), as a Big5 code, whose bytes are never 3F, or as the "?"
// of a loss.
bool stream_job::marks_losses() const {
    return escaping_losses_ && !checking_ &&
           (s_.opts.unmappable == unmappable_mode::replace ||
            s_.opts.unmappable == unmappable_mode::discard);
}

// The main conversion holds nothing that the behaviour word changes (a
// held letter has a form), so it is switched where it stands.
bool stream_job::start_marking_losses() {
    marking_losses_ = true;
    return conv_->set_flags(main_flags()).ok();
}

// Before a call on the n bytes at p: omitting, the "?"s of losses must be
// told from those of the text to be dropped, so a call whose text holds a
// "?" writes escapes for its losses instead.
bool stream_job::choose_form_of_losses(const unsigned char* p, std::size_t n) {
    if (!marks_losses() || !first_loss_placed_ || s_.opts.unmappable != unmappable_mode::discard)
        return true;
    const bool marking = std::memchr(p, '?', n) == nullptr;
    if (marking == marking_losses_) return true;
    marking_losses_ = marking;
    return conv_->set_flags(main_flags()).ok();
}

// Counts the losses of the n bytes at p off the "?"s the main call wrote
// for them from out_at on, and drops those "?"s where the mode omits the
// characters (the text then holds none of its own). Where the count does
// not agree with the module's, false says the losses are still to be found
// (the output is as the mode writes it).
bool stream_job::take_marked_losses(const unsigned char* p, std::size_t n, std::size_t out_at,
                                    std::optional<std::size_t> non_identical) {
    const std::size_t marks_out = count_marks(outbuf_.data() + out_at, used_ - out_at);
    const std::size_t marks_in = count_marks(p, n);
    if (s_.opts.unmappable == unmappable_mode::discard && marks_out > 0) drop_marks(out_at);
    const std::size_t lost = marks_out - marks_in;
    // A character without a form is one to four bytes of UTF-8, each counted.
    const bool agrees = marks_out >= marks_in &&
                        (!non_identical || (lost <= *non_identical && *non_identical <= 4 * lost));
    if (agrees) file_.add_unmappable(asked_fate(s_.opts.unmappable), lost, track_.where());
    return agrees;
}

// Drops every "?" that the main call wrote from out_at on: each stands for
// a character that is omitted.
void stream_job::drop_marks(std::size_t out_at) {
    char* const base = outbuf_.data() + out_at;
    const std::size_t size = used_ - out_at;
    std::size_t w = 0;
    for (std::size_t o = 0; o < size;) {
        const void* mark = std::memchr(base + o, '?', size - o);
        const std::size_t end = mark != nullptr ? static_cast<std::size_t>(static_cast<const char*>(mark) - base) : size;
        std::memmove(base + w, base + o, end - o);
        w += end - o;
        o = end + 1;
    }
    used_ = out_at + w;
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
// mode, by a conversion that starts where it stood; where the main call
// stopped at invalid input it wrote out what it held, and so does this one.
bool stream_job::write_again_in_mode(const unsigned char* p, std::size_t n, std::size_t out_at) {
    if (!open_into(in_mode_, flags_)) return false;
    if (track_.read() == unclean_at_) in_mode_->convert(prime_, scratch_);
    const hkhost::result r = in_mode_->convert(text(p, n), scratch_);
    if (r.consumed != n) return false;
    std::size_t written = r.written;
    if (call_stopped_at_invalid_) {
        const hkhost::result held = in_mode_->flush(std::span(scratch_).subspan(written));
        if (!held.ok()) return false;
        written += held.written;
    }
    if (written > outbuf_.size() - out_at) return false;
    std::memcpy(outbuf_.data() + out_at, scratch_.data(), written);
    used_ = out_at + written;
    return true;
}

}  // namespace hkcli::stream_detail
