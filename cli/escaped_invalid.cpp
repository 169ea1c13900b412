// Big5 codes that the module refuses whole (a lead and a trail byte with no
// character), read off the output instead of stopping at each. The main
// conversion writes each such code as two escapes; read side by side with
// the input, the output tells which codes they are, and loses them again
// where the mode drops invalid input.
//
// Where the mode drops them, once a few thousand are read off, the module
// shows which codes it refuses (learn_refused_codes), and from then on they are
// taken out of the input with the other invalid parts, so the module's runs
// convert clean text and only what was compacted before is read off.
//
// Read so only from Big5 into UTF-8 without escapes restored: an ASCII
// byte comes out as itself, every code as its escapes or as characters of
// its own, one unless a combining mark follows, where the code converted
// alone tells how many are its own.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/stream_job.h"
#include "encodings/BIG5-HKSCS2008_bytes.h"
#include "encodings/UTF-8_bytes.h"

namespace hkcli::stream_detail {

namespace {

constexpr std::string_view escape_prefix = "IL--";

// Learning the refused codes costs about what reading a few thousand off
// the output does; a small file never needs it.
constexpr std::uint64_t learn_after_parts = 4096;

// How often prefix stands in s; its first byte is rare in most text, so
// memchr passes over the rest.
std::size_t count_of(std::string_view s, std::string_view prefix) {
    std::size_t count = 0;
    for (std::size_t at = s.find(prefix); at != std::string_view::npos; at = s.find(prefix, at + prefix.size()))
        ++count;
    return count;
}

// How often prefix begins a character in the Big5 text s, where every
// byte from 0x80 up begins a code of two (the parts are taken out): the
// prefix's first letter may be a code's trail byte.
std::size_t count_at_characters(std::string_view s, std::string_view prefix) {
    std::size_t count = 0, c = 0;  // c: where a character begins
    for (std::size_t at = s.find(prefix); at != std::string_view::npos; at = s.find(prefix, at + 1)) {
        while (c < at) c += static_cast<unsigned char>(s[c]) < 0x80 ? 1 : 2;
        if (c == at) ++count;
    }
    return count;
}

}  // namespace

bool stream_job::escapes_refused_codes(const setup& s, bool checking) {
    return s.from.family == hkhost::codeset_family::big5 &&
           s.to.family == hkhost::codeset_family::utf8 && !checking && !s.opts.restore_ni &&
           !s.opts.restore_il &&
           (s.opts.invalid == invalid_mode::discard || s.opts.invalid == invalid_mode::hex);
}

// The bytes the code at p writes alone.
std::size_t stream_job::written_alone(const unsigned char* p) {
    if (!open_into(prober_, flags_ | hkhost::ILLEGAL_REPLACE_HEX)) return 0;
    std::array<char, 64> out;
    const hkhost::result r = prober_->convert(text(p, 2), out);
    return r.ok() && r.consumed == 2 ? r.written : 0;
}

// Every code of the right shape converted once, each alone on a line, a
// lead byte at a time: the lines that hold just the code's two escapes are
// the codes refused. Where the module's output cannot be read so, nothing
// is learnt and the codes are read off the output as before.
void stream_job::learn_refused_codes() {
    refused_codes_learnt_ = true;
    if (!open_into(prober_, flags_ | hkhost::ILLEGAL_REPLACE_HEX)) return;
    refused_codes found;
    std::string codes;
    std::array<char, big5_bytes::TRAILS_PER_LEAD * 32> written;
    for (unsigned lead = big5_bytes::FIRST_LEAD; lead <= big5_bytes::LAST_LEAD; ++lead) {
        codes.clear();
        for (unsigned trail = 0; trail <= 0xFF; ++trail) {
            if (!big5_bytes::is_trail(static_cast<unsigned char>(trail))) continue;
            codes += static_cast<char>(lead);
            codes += static_cast<char>(trail);
            codes += '\n';
        }
        const hkhost::result r = prober_->convert(codes, written);
        if (!r.ok() || r.consumed != codes.size()) return;
        const std::string_view out(written.data(), r.written);
        std::size_t at = 0;
        for (std::size_t i = 0; i < codes.size(); i += 3) {
            const std::size_t line_end = out.find('\n', at);
            if (line_end == std::string_view::npos) return;
            const auto trail = static_cast<unsigned char>(codes[i + 1]);
            if (line_end - at == 2 * escape_length &&
                is_escape_of(out, at, escape_prefix, static_cast<unsigned char>(lead)) &&
                is_escape_of(out, at + escape_length, escape_prefix, trail))
                found.add(lead * 256u + trail);
            at = line_end + 1;
        }
        if (at != out.size()) return;
    }
    refused_codes_ = found;
    rules_.refused = &refused_codes_;
}

// Checking, the module stops at each code it refuses: once the input shows
// itself dirty, they are learnt and taken out with the other parts.
void stream_job::learn_refused_codes_checking() {
    if (parts_.end() < learn_after_parts) return;
    if (s_.from.family == hkhost::codeset_family::big5 &&
        s_.to.family == hkhost::codeset_family::utf8 && !rules_.restoring)
        learn_refused_codes();
    refused_codes_learnt_ = true;
}

// Spelling, the refused codes read off the output are learnt once the
// input shows itself dirty, and spelt from then on with the other parts.
void stream_job::learn_refused_codes_spelling() {
    // Read off the output where they are escaped; else they stop the module.
    if (!escaping_codes_ && !spells_undecodable()) return;
    if ((escaping_codes_ ? refused_read_off_ : file_.invalid) < learn_after_parts) return;
    learn_refused_codes();
    refused_codes_learnt_ = true;
}

// The parts whose stand-ins the module turns into the lost mark in in, a
// stretch of the text read from where the main conversion stands on.
std::size_t stream_job::marked_stand_ins(std::string_view in) const {
    if (!spells_undecodable() || in.empty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    if (p < next() || p + in.size() > inbuf_.data() + scanned_) return 0;
    const std::uint64_t from = track_.read() + static_cast<std::uint64_t>(p - next());
    const std::uint64_t to = from + in.size();
    // The parts are in the order of the text, from the first not passed on.
    const auto first_at_or_after = [&](std::uint64_t at) {
        std::uint64_t lo = track_.next_part(), hi = parts_.end();
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (parts_[mid].at < at)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };
    return static_cast<std::size_t>(first_at_or_after(to) - first_at_or_after(from));
}

// Whether written shows a character that could not be decoded: the lost
// mark, more often than the module wrote it for the stand-ins of parts in
// in.
bool stream_job::shows_undecodable(std::string_view in, std::span<const char> written) const {
    if (!spells_undecodable()) return contains(written, lost_mark_);
    const std::size_t stand_ins = marked_stand_ins(in);
    std::size_t marks = 0;
    const std::string_view out(written.data(), written.size());
    for (std::size_t at = out.find(lost_mark_); at != std::string_view::npos && marks <= stand_ins;
         at = out.find(lost_mark_, at + lost_mark_.size()))
        ++marks;
    return marks > stand_ins;
}

bool stream_job::take_refused_codes(const unsigned char* p, std::size_t n, std::size_t out_at,
                                    std::vector<std::size_t>& codes) {
    // Taken out before the module read them.
    if (track_.read() >= refused_free_from_) return true;
    char* base = outbuf_.data() + out_at;
    const std::string_view out(base, used_ - out_at);
    // ASCII comes out as itself, and no other character writes an "I": a
    // refused code's escapes are the only ones the output has beyond the
    // text's own (spelt parts among them).
    if (count_of(out, escape_prefix) == count_at_characters(text(p, n), escape_prefix)) return true;
    const bool dropping = s_.opts.invalid == invalid_mode::discard;
    const bool learning = dropping && !refused_codes_learnt_;
    // w: the end of the output that stays; run: where the output read since
    // the last escape dropped begins.
    std::size_t i = 0, o = 0, w = 0, run = 0;
    const auto close_run = [&] {
        if (w != run) std::memmove(base + w, base + run, o - run);
        w += o - run;
    };
    while (i < n) {
        if (p[i] < 0x80) {
            pass_same_ascii(p, n, out, i, o);
            if (i == n || p[i] >= 0x80) continue;
            if (o == out.size() || out[o] != static_cast<char>(p[i])) return false;
            ++o;
            ++i;
            continue;
        }
        if (n - i < 2) return false;
        if (o < out.size() && out[o] == escape_prefix[0] &&
            is_escape_of(out, o, escape_prefix, p[i]) &&
            is_escape_of(out, o + escape_length, escape_prefix, p[i + 1])) {
            codes.push_back(i);
            if (dropping) {
                close_run();
                run = o + 2 * escape_length;
            }
            o += 2 * escape_length;
            i += 2;
            continue;
        }
        if (o == out.size()) return false;
        std::size_t len = utf8_bytes::sequence_length(static_cast<unsigned char>(out[o]));
        if (len == 0 || out.size() - o < len) return false;
        const auto* after = reinterpret_cast<const unsigned char*>(out.data()) + o + len;
        if (begins_combining_mark(after, out.size() - o - len)) len = written_alone(p + i);
        if (len == 0 || out.size() - o < len) return false;
        o += len;
        i += 2;
    }
    if (o != out.size()) return false;
    close_run();
    used_ = out_at + w;
    refused_read_off_ += codes.size();
    if (learning && refused_read_off_ >= learn_after_parts) learn_refused_codes();
    return true;
}

// Where the first of the codes of a stretch that starts where the main
// tracker stands lies.
std::optional<position> stream_job::place_of_first(const unsigned char* p,
                                                   const std::vector<std::size_t>& codes) const {
    if (codes.empty()) return std::nullopt;
    tracker track = track_;
    track.advance(p, codes.front());
    return track.where();
}

// Counts the refused codes of a stretch after the parts taken out of it,
// which may lie before the first code.
void stream_job::note_refused_codes(const position& first, std::size_t count) {
    if (!file_.first_invalid || first.offset < file_.first_invalid->offset) file_.first_invalid = first;
    file_.invalid += count;
}

}  // namespace hkcli::stream_detail
