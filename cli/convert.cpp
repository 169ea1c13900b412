#include "cli/convert.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <vector>

namespace hkcli {

namespace {

constexpr std::size_t in_buffer_size = 64 * 1024;
// No character of any code set the host knows is longer.
constexpr std::size_t max_char_bytes = 16;
// The stretch that the examination of a region converts with one call
// before it looks at the characters of the stretch one at a time.
constexpr std::size_t examine_piece = 32;

std::string hex_bytes(const unsigned char* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", p[i]);
        s += b;
    }
    return s;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---------------------------------------------------------------------------
// UTF-8 input as the module reads it.

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the sequence that a byte begins; 0 for a byte that cannot
// begin one (a continuation byte, the overlong leads C0 and C1, FE, FF).
std::size_t utf8_sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b < 0xC2) return 0;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF8) return 4;
    if (b < 0xFC) return 5;
    if (b < 0xFE) return 6;
    return 0;
}

// Counts the bytes that a test holds for, in blocks with a one-byte count
// each, which the compiler turns into vector compares.
template <typename Test>
std::size_t count_bytes(const unsigned char* p, std::size_t n, Test test) {
    constexpr std::size_t block = 128;
    std::size_t count = 0, i = 0;
    for (; n - i >= block; i += block) {
        unsigned char in_block = 0;
        for (std::size_t j = 0; j < block; ++j) in_block += test(p[i + j]) ? 1 : 0;
        count += in_block;
    }
    for (; i < n; ++i) count += test(p[i]) ? 1 : 0;
    return count;
}

// In valid UTF-8 every byte but a continuation byte begins a character.
std::size_t count_characters(const unsigned char* p, std::size_t n) {
    return count_bytes(p, n, [](unsigned char b) { return !is_continuation(b); });
}

std::size_t count_byte(const unsigned char* p, std::size_t n, unsigned char byte) {
    return count_bytes(p, n, [byte](unsigned char b) { return b == byte; });
}

// Whether a conversion may still hold a character when its input ends
// right after it, waiting for what follows: a letter that may join a
// following combining mark (Ê and ê), or, while escapes are restored, a
// character that may begin or continue an escape.
bool may_be_held(const unsigned char* p, std::size_t len, bool restoring) {
    if (len == 2) return p[0] == 0xC3 && (p[1] == 0x8A || p[1] == 0xAA);
    if (len != 1 || !restoring) return false;
    unsigned char c = p[0];
    return c == 'N' || c == 'I' || c == 'L' || c == '-' || (c >= '0' && c <= '9') ||
           (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Whether bytes [0, len) are one whole character after which a conversion
// holds nothing.
bool is_clean_end(const unsigned char* p, std::size_t len, bool restoring) {
    if (len == 0 || utf8_sequence_length(p[0]) != len) return false;
    for (std::size_t k = 1; k < len; ++k)
        if (!is_continuation(p[k])) return false;
    return !may_be_held(p, len, restoring);
}

// The end of the last whole character in [0, n) after which a conversion
// holds nothing, or 0 when there is none; characters that begin below
// `floor` are not looked at. Such an end is a boundary of the module's own
// reading, whatever the bytes before it: a byte that begins a character
// either begins the module's next read or ends an invalid sequence, and the
// continuation bytes after it are then invalid one by one. So one call up
// to there converts exactly what a longer call would, and leaves the
// conversion as it was when opened (behaviour bits aside).
std::size_t clean_end(const unsigned char* p, std::size_t n, std::size_t floor, bool restoring) {
    for (std::size_t i = n; i > floor;) {
        --i;
        if (is_continuation(p[i])) continue;
        std::size_t len = utf8_sequence_length(p[i]);
        if (len == 0 || len > n - i) continue;
        if (is_clean_end(p + i, len, restoring)) return i + len;
    }
    return 0;
}

// Follows line and column over the input consumed so far.
class tracker {
public:
    explicit tracker(hkhost::codeset_family family, position start = {})
        : family_(family), pos_(start) {}
    // Over any bytes, a character at a time as the host measures them.
    void advance(const unsigned char* p, std::size_t n) {
        pos_.offset += n;
        while (n > 0) {
            std::size_t len = hkhost::char_length(family_, p, n);
            if (len == 1 && *p == '\n') {
                ++pos_.line;
                pos_.column = 1;
            } else {
                ++pos_.column;
            }
            p += len;
            n -= len;
        }
    }
    // Over valid UTF-8, the same in a few passes that need no branches.
    void advance_valid_utf8(const unsigned char* p, std::size_t n) {
        pos_.offset += n;
        const auto* newline = static_cast<const unsigned char*>(memrchr(p, '\n', n));
        if (newline == nullptr) {
            pos_.column += count_characters(p, n);
            return;
        }
        const unsigned char* rest = newline + 1;
        pos_.line += count_byte(p, static_cast<std::size_t>(rest - p), '\n');
        pos_.column = 1 + count_characters(rest, static_cast<std::size_t>(p + n - rest));
    }
    const position& where() const { return pos_; }

private:
    hkhost::codeset_family family_;
    position pos_;
};

// Decodes a UTF-8 character for the report; nullopt for anything else.
std::optional<std::uint32_t> decode_utf8(const std::string& bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    auto u = [&](std::size_t i) { return b[i]; };
    std::size_t n = bytes.size();
    if (n == 0) return std::nullopt;
    std::size_t want = hkhost::char_length(hkhost::codeset_family::utf8, b, SIZE_MAX);
    if (want != n) return std::nullopt;
    if (n == 1) return u(0) < 0x80 ? std::optional<std::uint32_t>(u(0)) : std::nullopt;
    std::uint32_t cp = u(0) & (0x7Fu >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((u(i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (u(i) & 0x3F);
    }
    return cp;
}

// "U+20AC '€'" for a UTF-8 source, the bytes otherwise.
std::string describe_char(const std::string& bytes, hkhost::codeset_family family) {
    auto cp = family == hkhost::codeset_family::utf8 ? decode_utf8(bytes) : std::nullopt;
    if (!cp) return "bytes " + hex_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         bytes.size());
    char b[16];
    std::snprintf(b, sizeof b, "U+%04" PRIX32, *cp);
    std::string s = b;
    bool control = *cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0);
    bool surrogate = *cp >= 0xD800 && *cp < 0xE000;
    if (control || surrogate || *cp > 0x10FFFF) return s;
    // A combining mark is shown on a dotted circle so that it does not join
    // the quote before it.
    bool combining = *cp >= 0x0300 && *cp < 0x0370;
    return s + " '" + (combining ? "\u25CC" : "") + bytes + "'";
}

// What --check found for one distinct character or sequence.
struct finding {
    std::uint64_t count = 0;
    position first;
    std::size_t order = 0;
};

struct check_report {
    std::uint64_t converted = 0;
    std::map<std::string, finding> unmappable;
    std::map<std::string, finding> invalid;
    std::optional<std::pair<std::string, position>> cut_off;

    void note(std::map<std::string, finding>& where, std::string bytes, const position& pos) {
        finding& f = where[std::move(bytes)];
        if (f.count++ == 0) {
            f.first = pos;
            f.order = next_order++;
        }
    }
    std::size_t next_order = 0;
};

std::vector<std::pair<std::string, finding>> in_order(const std::map<std::string, finding>& m) {
    std::vector<std::pair<std::string, finding>> v(m.begin(), m.end());
    std::ranges::sort(v, {}, [](const auto& e) { return e.second.order; });
    return v;
}

std::string at(const position& pos) {
    return std::to_string(pos.line) + ":" + std::to_string(pos.column);
}

// Reads the input into a buffer that keeps a carried tail at its start.
class reader {
public:
    explicit reader(input& in) : in_(in) {}
    // Moves what is left to the front and reads more; false on a read error.
    bool refill(std::size_t& begin, std::size_t& end, char* buf, std::size_t size) {
        if (begin > 0) {
            std::memmove(buf, buf + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        while (end < size) {
            ssize_t n = read(in_.fd, buf + end, size - end);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = "cannot read " + in_.name + ": " + std::strerror(errno);
                return false;
            }
            if (n == 0) {
                eof = true;
                break;
            }
            end += static_cast<std::size_t>(n);
            break;
        }
        return true;
    }
    bool eof = false;
    std::string error;

private:
    input& in_;
};

// The length of the invalid sequence at the start of bytes, as the module
// sees it: the shortest prefix that a discarding conversion consumes.
std::size_t invalid_length(hkhost::conversion& probe, std::string_view bytes) {
    std::array<char, 64> scratch;
    for (std::size_t k = 1; k <= bytes.size(); ++k) {
        probe.flush(scratch);
        hkhost::result r = probe.convert(bytes.substr(0, k), scratch);
        if (r.consumed > 0) return r.consumed;
    }
    return bytes.size();
}


// How the characters without a form are counted in a stretch converted by
// one call, whose result gives only their input bytes. A Big5 byte 0x3F is
// always the character '?' (trail bytes start at 0x40), so the '?' that
// a replacing conversion writes beyond those of the input are the
// replaced characters.
enum class counting {
    replacements,          // the conversion replaces: count its '?'
    dropped_replacements,  // discarding: convert replacing, count the '?' and take them out
    replacing_probe,       // escapes or transliterations: count the '?' of a replacing probe
    per_character,         // examine character by character
};

// Whether the text may hold an escape that is restored as the byte '?'
// (0x3F), which would be counted as a replacement.
bool may_restore_a_mark(const unsigned char* p, std::size_t n) {
    std::string_view text(reinterpret_cast<const char*>(p), n);
    return text.find("--3F") != std::string_view::npos || text.find("--3f") != std::string_view::npos;
}

// One input through one conversion: whole stretches per call where the
// input allows, a character per call where a place, a count or an invalid
// sequence needs it.
class stream_job {
public:
    stream_job(const hkhost::module& mod, const hkhost::codeset& from, const hkhost::codeset& to,
               const options& opts, output& out, input& in, bool checking);
    file_outcome run();
    const totals& file() const { return file_; }

private:
    struct examined {
        std::uint64_t converted = 0;  // characters with a form
        std::uint64_t found = 0;      // characters without one
        std::optional<position> first;
        bool ok = true;
    };

    const unsigned char* next_bytes() const {
        return reinterpret_cast<const unsigned char*>(inbuf_.data() + begin_);
    }
    static std::string_view text(const unsigned char* p, std::size_t n) {
        return {reinterpret_cast<const char*>(p), n};
    }
    std::span<char> room() { return {outbuf_.data() + used_, outbuf_.size() - used_}; }
    bool flush();
    template <typename Call>
    hkhost::result call_with_room(Call call);
    bool drain();
    void use_flags(unsigned flags);
    bool open_probe(std::optional<hkhost::conversion>& probe, unsigned flags);
    std::optional<file_outcome> refill();
    std::optional<file_outcome> failed_call(const hkhost::result& r);
    void consumed_slowly(const unsigned char* p, std::size_t n);

    std::optional<file_outcome> fast_step(bool& handled);
    std::optional<file_outcome> account(const unsigned char* p, std::size_t n, std::size_t out_at,
                                        std::size_t count);
    examined examine(const unsigned char* p, std::size_t n, const position& start, bool first_only);
    void drop_replacements(std::size_t out_at);
    std::optional<file_outcome> slow_step();
    file_outcome finish_check();
    file_outcome finish_convert();

    const hkhost::module& mod_;
    const hkhost::codeset& from_;
    const hkhost::codeset& to_;
    const options& opts_;
    output& out_;
    input& in_;
    const bool checking_;

    const unsigned base_;        // the behaviour bits asked for
    const unsigned on_invalid_;  // the bit for invalid input, set around each sequence
    const bool restoring_;
    const bool fast_ok_;         // whole stretches are possible for this source
    const counting counting_;
    const unsigned fast_flags_;  // the bits of whole-stretch calls
    const std::size_t expansion_;  // most output bytes per input byte of such a call
    unsigned flags_now_;

    std::optional<hkhost::conversion> conv_;
    std::optional<hkhost::conversion> length_probe_;  // discards invalid input: its length
    std::optional<hkhost::conversion> examiner_;      // replaces: counts and places
    std::vector<char> examiner_out_;

    std::vector<char> inbuf_;
    std::vector<char> outbuf_;
    std::size_t begin_ = 0, end_ = 0, used_ = 0;
    reader rd_;
    tracker track_;
    check_report report_;
    totals file_;
    std::optional<position> first_unmappable_, first_invalid_;

    bool clean_ = true;                      // the conversion holds nothing
    std::optional<std::uint64_t> stop_at_;  // a whole-stretch call stopped at this offset
    std::uint64_t searched_to_ = 0;          // no clean end before this offset
    std::size_t extra_ = 0;                  // bytes beyond the expected length, after EINVAL
};

counting counting_for(const options& opts, const hkhost::codeset& to) {
    if (to.family != hkhost::codeset_family::big5) return counting::per_character;
    switch (opts.unmappable) {
        case unmappable_mode::replace: return counting::replacements;
        case unmappable_mode::discard: return counting::dropped_replacements;
        case unmappable_mode::hex:
        case unmappable_mode::translit: return counting::replacing_probe;
    }
    return counting::per_character;
}

constexpr unsigned restore_bits = hkhost::NON_ID_RESTORE_HEX | hkhost::ILLEGAL_RESTORE_HEX;

// A character without a form becomes at most 11 characters of two bytes
// when transliterated, six bytes per input byte as escapes, otherwise at
// most two bytes as any character does.
std::size_t expansion_for(unsigned flags) {
    if (flags & hkhost::NON_ID_TRANSLIT) return 11;
    if (flags & hkhost::NON_ID_REPLACE_HEX) return 6;
    return 2;
}

stream_job::stream_job(const hkhost::module& mod, const hkhost::codeset& from,
                       const hkhost::codeset& to, const options& opts, output& out, input& in,
                       bool checking)
    : mod_(mod),
      from_(from),
      to_(to),
      opts_(opts),
      out_(out),
      in_(in),
      checking_(checking),
      base_(checking ? 0u : base_flags(opts)),
      on_invalid_(checking ? hkhost::ILLEGAL_DISCARD : invalid_flag(opts.invalid)),
      restoring_((base_ & restore_bits) != 0),
      fast_ok_(from.family == hkhost::codeset_family::utf8),
      counting_(counting_for(opts, to)),
      fast_flags_(!checking && counting_ == counting::dropped_replacements
                      ? base_ & ~unsigned{hkhost::NON_ID_DISCARD}
                      : base_),
      expansion_(expansion_for(fast_flags_)),
      flags_now_(base_),
      inbuf_(in_buffer_size),
      outbuf_(expansion_ * in_buffer_size + 256),
      rd_(in),
      track_(from.family) {}

bool stream_job::flush() {
    if (checking_) {
        used_ = 0;
        return true;
    }
    bool ok = out_.write(outbuf_.data(), used_);
    file_.bytes_out += used_;
    used_ = 0;
    if (!ok) print_error(out_.error());
    return ok;
}

// Runs one call, making room in the output when it is full. A call that
// made no progress for want of room is repeated after the buffer is written
// out; one that made some returns, and the caller goes on.
template <typename Call>
hkhost::result stream_job::call_with_room(Call call) {
    while (true) {
        hkhost::result r = call();
        used_ += r.written;
        if (r.code != hkhost::status::output_full || r.consumed > 0 || r.written > 0 || used_ == 0)
            return r;
        if (!flush()) return hkhost::result{hkhost::status::other, EIO, 0, 0, 0};
    }
}

// Writes what the module still holds; then what is buffered.
bool stream_job::drain() {
    while (true) {
        hkhost::result r = call_with_room([&] { return conv_->flush(room()); });
        if (r.code != hkhost::status::output_full || used_ == 0) break;
        if (!flush()) return false;
    }
    return flush();
}

void stream_job::use_flags(unsigned flags) {
    if (flags == flags_now_) return;
    conv_->set_flags(flags);
    flags_now_ = flags;
}

bool stream_job::open_probe(std::optional<hkhost::conversion>& probe, unsigned flags) {
    if (probe) return true;
    auto opened = mod_.open(flags);
    if (auto* e = std::get_if<hkhost::load_error>(&opened)) {
        print_error(e->message);
        return false;
    }
    probe.emplace(std::move(std::get<hkhost::conversion>(opened)));
    return true;
}

std::optional<file_outcome> stream_job::refill() {
    if (rd_.refill(begin_, end_, inbuf_.data(), inbuf_.size())) return std::nullopt;
    print_error(rd_.error);
    return file_outcome{exit_trouble, false};
}

std::optional<file_outcome> stream_job::failed_call(const hkhost::result& r) {
    if (r.error_number != EIO)
        print_error(in_.name + ": conversion failed: " +
                    std::strerror(r.error_number != 0 ? r.error_number : EIO));
    return file_outcome{exit_trouble, false};
}

// Converts the clean stretch at the start of the input with one call, up to
// the last clean end in the buffer. Leaves `handled` false when there is no
// such stretch and the next character must go the per-character way.
std::optional<file_outcome> stream_job::fast_step(bool& handled) {
    handled = false;
    const unsigned char* p = next_bytes();
    const std::size_t avail = end_ - begin_;
    const std::uint64_t at = file_.bytes_in;
    std::size_t limit = avail;
    if (stop_at_) {
        if (*stop_at_ <= at) return std::nullopt;
        limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, *stop_at_ - at));
    }
    // A character that begins 6 bytes or more before the end of an earlier
    // search was seen whole by it.
    std::size_t floor = 0;
    if (searched_to_ > at + 6)
        floor = static_cast<std::size_t>(std::min<std::uint64_t>(searched_to_ - at - 6, limit));
    std::size_t n = clean_end(p, limit, floor, restoring_);
    if (n == 0) {
        searched_to_ = std::max<std::uint64_t>(searched_to_, at + limit);
        // Rather than go a character at a time, wait for more input while
        // the buffer has room for it.
        if (!stop_at_ && !rd_.eof && (begin_ > 0 || end_ < inbuf_.size())) {
            handled = true;
            return refill();
        }
        return std::nullopt;
    }
    use_flags(fast_flags_);
    if (room().size() < expansion_ * n && !flush()) return file_outcome{exit_trouble, false};
    const std::size_t out_at = used_;
    hkhost::result r = conv_->convert(text(p, n), room());
    used_ += r.written;
    handled = true;
    if (!r.ok() || r.consumed != n) {
        // Invalid input (or, against expectation, no room): the character
        // where the call stopped goes the per-character way. The conversion
        // holds nothing there, as at the start of the stretch, so what this
        // call wrote is taken back and the stretch before that character is
        // converted again, with a result that counts.
        used_ = out_at;
        stop_at_ = at + r.consumed;
        return std::nullopt;
    }
    return account(p, n, out_at, r.non_identical);
}

// Counts, places and reports what one whole-stretch call converted, and
// moves past it.
std::optional<file_outcome> stream_job::account(const unsigned char* p, std::size_t n,
                                                std::size_t out_at, std::size_t count) {
    const position start = track_.where();
    if (checking_) {
        used_ = 0;
        if (count == 0) {
            report_.converted += count_characters(p, n);
        } else {
            examined e = examine(p, n, start, false);
            if (!e.ok) return failed_call({});
            report_.converted += e.converted;
        }
    } else if (count > 0) {
        std::uint64_t found = 0;
        bool known = false;
        const bool by_marks = counting_ != counting::per_character &&
                              !(restoring_ && may_restore_a_mark(p, n));
        const std::size_t marks_in = by_marks ? count_byte(p, n, '?') : 0;
        auto from_marks = [&](const char* out, std::size_t size) {
            std::size_t marks = count_byte(reinterpret_cast<const unsigned char*>(out), size, '?');
            // Each replaced character has at least one input byte.
            known = marks > marks_in && marks - marks_in <= count;
            found = marks - marks_in;
        };
        switch (by_marks ? counting_ : counting::per_character) {
            case counting::replacements:
            case counting::dropped_replacements:
                from_marks(outbuf_.data() + out_at, used_ - out_at);
                break;
            case counting::replacing_probe: {
                if (!open_probe(examiner_, base_ & restore_bits))
                    return file_outcome{exit_trouble, false};
                examiner_out_.resize(2 * in_buffer_size + 256);
                examiner_->flush(examiner_out_);
                hkhost::result r = examiner_->convert(text(p, n), examiner_out_);
                if (r.ok() && r.consumed == n) from_marks(examiner_out_.data(), r.written);
                break;
            }
            case counting::per_character: break;
        }
        std::optional<position> first;
        if (!known) {
            examined e = examine(p, n, start, false);
            if (!e.ok) return failed_call({});
            found = e.found;
            first = e.first;
        }
        if (counting_ == counting::dropped_replacements) {
            if (known && marks_in == 0) {
                drop_replacements(out_at);
            } else {
                // Some '?' were the input's own: convert the stretch again
                // discarding. The conversion holds nothing at its start and
                // its end alike.
                used_ = out_at;
                use_flags(base_);
                hkhost::result r = conv_->convert(text(p, n), room());
                used_ += r.written;
                if (!r.ok() || r.consumed != n) return failed_call(r);
            }
        }
        file_.unmappable += found;
        file_.unmappable_bytes += count;
        if (!first_unmappable_ && found > 0) {
            if (!first) {
                examined e = examine(p, n, start, true);
                if (!e.ok) return failed_call({});
                first = e.first;
            }
            first_unmappable_ = first;
        }
    }
    track_.advance_valid_utf8(p, n);
    begin_ += n;
    file_.bytes_in += n;
    return std::nullopt;
}

// Converts a stretch that begins and ends clean a second time, on a
// conversion of its own: a short piece per call, and the characters of a
// piece that has characters without a form one per call, so that each of
// them is seen with its bytes and its place. A report notes each one.
stream_job::examined stream_job::examine(const unsigned char* p, std::size_t n,
                                         const position& start, bool first_only) {
    examined e;
    if (!open_probe(examiner_, base_ & restore_bits)) {
        e.ok = false;
        return e;
    }
    hkhost::conversion& probe = *examiner_;
    std::array<char, 256> scratch;
    probe.flush(scratch);
    tracker track(from_.family, start);
    std::size_t x = 0;
    auto one_character = [&]() {
        std::size_t len = hkhost::char_length(from_.family, p + x, n - x);
        hkhost::result r = probe.convert(text(p + x, len), scratch);
        if (!r.ok() || r.consumed != len) return false;
        if (r.non_identical > 0) {
            ++e.found;
            if (!e.first) e.first = track.where();
            if (checking_)
                report_.note(report_.unmappable, std::string(text(p + x, len)), track.where());
        } else {
            ++e.converted;
        }
        track.advance(p + x, len);
        x += len;
        return true;
    };
    bool clean = true;
    while (x < n && !(first_only && e.first)) {
        std::size_t piece = clean ? clean_end(p + x, std::min(examine_piece, n - x), 0, restoring_) : 0;
        if (piece > 0) {
            hkhost::result r = probe.convert(text(p + x, piece), scratch);
            if (r.ok() && r.consumed == piece && r.non_identical == 0) {
                e.converted += count_characters(p + x, piece);
                track.advance_valid_utf8(p + x, piece);
                x += piece;
                continue;
            }
            // The probe holds nothing where it stopped, as at the start of
            // the piece: go through the piece again a character at a time.
            const std::size_t piece_end = x + piece;
            while (x < piece_end && !(first_only && e.first))
                if (!one_character()) {
                    e.ok = false;
                    return e;
                }
            continue;
        }
        const std::size_t from = x;
        if (!one_character()) {
            e.ok = false;
            return e;
        }
        clean = is_clean_end(p + from, x - from, restoring_);
    }
    return e;
}

// Takes the replacement characters out of what the last call wrote, as
// discarding would have left them out.
void stream_job::drop_replacements(std::size_t out_at) {
    char* const stop = outbuf_.data() + used_;
    char* w = outbuf_.data() + out_at;
    for (char* r = w; r < stop;) {
        auto* mark = static_cast<char*>(std::memchr(r, '?', static_cast<std::size_t>(stop - r)));
        char* run_end = mark != nullptr ? mark : stop;
        if (w != r) std::memmove(w, r, static_cast<std::size_t>(run_end - r));
        w += run_end - r;
        r = mark != nullptr ? mark + 1 : stop;
    }
    used_ = static_cast<std::size_t>(w - outbuf_.data());
}

void stream_job::consumed_slowly(const unsigned char* p, std::size_t n) {
    track_.advance(p, n);
    begin_ += n;
    file_.bytes_in += n;
    extra_ = 0;
    clean_ = fast_ok_ && is_clean_end(p, n, restoring_);
    if (stop_at_ && file_.bytes_in > *stop_at_) stop_at_.reset();
}

// Converts the next character with a call of its own, so that a character
// without a form or an invalid sequence is seen with its place. The module
// carries composition and escape matching across the calls; a character cut
// by the end of the buffer is carried to the next read.
std::optional<file_outcome> stream_job::slow_step() {
    const unsigned char* p = next_bytes();
    std::size_t avail = end_ - begin_;
    std::size_t want = hkhost::char_length(from_.family, p, SIZE_MAX) + extra_;
    if (want > avail && !rd_.eof) return refill();
    std::string_view window = text(p, std::min(want, avail));
    const position here = track_.where();
    use_flags(base_);
    hkhost::result r = call_with_room([&] { return conv_->convert(window, room()); });
    if (checking_) used_ = 0;
    if (r.consumed > 0) consumed_slowly(p, r.consumed);
    switch (r.code) {
        case hkhost::status::ok:
            if (r.non_identical > 0) {
                ++file_.unmappable;
                file_.unmappable_bytes += r.non_identical;
                if (!first_unmappable_) first_unmappable_ = here;
                if (checking_)
                    report_.note(report_.unmappable, std::string(window.substr(0, r.consumed)), here);
            } else if (checking_) {
                ++report_.converted;
            }
            return std::nullopt;
        case hkhost::status::incomplete:
            if (r.consumed > 0) return std::nullopt;
            if (window.size() >= max_char_bytes) {
                print_error(in_.name + ": the module reads no character from the bytes " +
                            hex_bytes(p, window.size()));
                return file_outcome{exit_trouble, false};
            }
            if (window.size() < avail || !rd_.eof) {
                ++extra_;
                return std::nullopt;
            }
            {
                std::string bytes = hex_bytes(p, avail);
                if (checking_) {
                    report_.cut_off = {bytes, here};
                    begin_ = end_;
                    return std::nullopt;
                }
                drain();
                print_error(in_.name + ": incomplete character at end of input (bytes " + bytes +
                            " at byte " + std::to_string(here.offset) + ")");
                return file_outcome{exit_conversion, false};
            }
        case hkhost::status::invalid: {
            if (r.consumed > 0) return std::nullopt;
            if (!open_probe(length_probe_, hkhost::ILLEGAL_DISCARD))
                return file_outcome{exit_trouble, false};
            std::size_t len = invalid_length(*length_probe_, window);
            std::string bytes(window.substr(0, len));
            if (on_invalid_ == 0) {
                drain();
                print_error(describe(here, in_.name) + ": cannot convert: invalid bytes " +
                            hex_bytes(p, len) + " at byte " + std::to_string(here.offset));
                return file_outcome{exit_conversion, false};
            }
            if (checking_) report_.note(report_.invalid, bytes, here);
            if (!first_invalid_) first_invalid_ = here;
            ++file_.invalid;
            // Let the module handle this one sequence its own way.
            use_flags(base_ | on_invalid_);
            std::string_view seq = window.substr(0, len);
            hkhost::result h = call_with_room([&] { return conv_->convert(seq, room()); });
            use_flags(base_);
            if (checking_) used_ = 0;
            if (h.consumed == 0) {
                print_error(in_.name + ": the module did not take the invalid bytes " +
                            hex_bytes(p, len));
                return file_outcome{exit_trouble, false};
            }
            consumed_slowly(p, h.consumed);
            return std::nullopt;
        }
        case hkhost::status::output_full:
            if (r.consumed > 0 || r.written > 0) return std::nullopt;
            print_error(in_.name + ": the converted form of one character does not fit " +
                        std::to_string(outbuf_.size()) + " bytes");
            return file_outcome{exit_trouble, false};
        default:
            return failed_call(r);
    }
}

file_outcome stream_job::run() {
    auto opened = mod_.open(base_);
    if (auto* e = std::get_if<hkhost::load_error>(&opened)) {
        print_error(e->message);
        return {exit_trouble, false};
    }
    conv_.emplace(std::move(std::get<hkhost::conversion>(opened)));
    while (true) {
        if (begin_ == end_) {
            if (rd_.eof) break;
            if (auto o = refill()) return *o;
            continue;
        }
        if (clean_ && fast_ok_) {
            bool handled = false;
            if (auto o = fast_step(handled)) return *o;
            if (handled) continue;
        }
        if (auto o = slow_step()) return *o;
    }
    if (!drain()) return {exit_trouble, false};
    return checking_ ? finish_check() : finish_convert();
}

file_outcome stream_job::finish_check() {
    std::uint64_t lost_unmappable = 0, lost_invalid = 0;
    for (const auto& [bytes, f] : report_.unmappable) lost_unmappable += f.count;
    for (const auto& [bytes, f] : report_.invalid) lost_invalid += f.count;
    bool lost = lost_unmappable + lost_invalid > 0 || report_.cut_off;
    const std::string to_name(to_.name);
    std::printf("%s: %s convert to %s", in_.name.c_str(),
                plural(report_.converted, "character", "characters").c_str(), to_name.c_str());
    if (lost_unmappable)
        std::printf(", %s without a %s form",
                    plural(lost_unmappable, "character", "characters").c_str(), to_name.c_str());
    if (lost_invalid)
        std::printf(", %s", plural(lost_invalid, "invalid sequence", "invalid sequences").c_str());
    if (report_.cut_off) std::printf(", an incomplete character at the end");
    std::printf("\n");
    for (const auto& [bytes, f] : in_order(report_.unmappable))
        std::printf("  %s has no %s form: %s, first at %s\n",
                    describe_char(bytes, from_.family).c_str(), to_name.c_str(),
                    plural(f.count, "time", "times").c_str(), at(f.first).c_str());
    for (const auto& [bytes, f] : in_order(report_.invalid))
        std::printf("  invalid bytes %s: %s, first at %s (byte %" PRIu64 ")\n",
                    hex_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).c_str(),
                    plural(f.count, "time", "times").c_str(), at(f.first).c_str(), f.first.offset);
    if (report_.cut_off)
        std::printf("  incomplete character at end of input: bytes %s at %s (byte %" PRIu64 ")\n",
                    report_.cut_off->first.c_str(), at(report_.cut_off->second).c_str(),
                    report_.cut_off->second.offset);
    std::fflush(stdout);
    return {lost ? exit_conversion : exit_ok, true};
}

// What a discarding mode left out makes the status 1, as with iconv -c.
file_outcome stream_job::finish_convert() {
    bool omitted_invalid = opts_.invalid == invalid_mode::discard && file_.invalid > 0;
    bool omitted_unmappable = opts_.unmappable == unmappable_mode::discard && file_.unmappable > 0;
    if (!omitted_invalid && !omitted_unmappable) return {exit_ok, true};
    std::string what;
    if (omitted_unmappable)
        what = plural(file_.unmappable, "character", "characters") + " without a " +
               std::string(to_.name) + " form (first at " + at(first_unmappable_.value_or(position{})) +
               ")";
    if (omitted_invalid)
        what += (what.empty() ? "" : " and ") +
                plural(file_.invalid, "invalid sequence", "invalid sequences") + " (first at " +
                at(first_invalid_.value_or(position{})) + ")";
    print_error(in_.name + ": omitted " + what);
    return {exit_conversion, true};
}

}  // namespace

void print_error(const std::string& message) {
    std::fprintf(stderr, "hkconv: %s\n", message.c_str());
}

std::string describe(const position& pos, const std::string& name) {
    return name + ":" + at(pos);
}

converter::converter(const hkhost::module& mod, const hkhost::codeset& from,
                     const hkhost::codeset& to, const options& opts, output& out)
    : mod_(mod), from_(from), to_(to), opts_(opts), out_(out) {}

file_outcome converter::convert(input& in) {
    return opts_.string_mode ? whole(in) : stream(in, false);
}

file_outcome converter::check(input& in) { return stream(in, true); }

// Converts one input with bounded buffers: whole stretches per call, and a
// character per call only where something needs its place.
file_outcome converter::stream(input& in, bool checking) {
    stream_job job(mod_, from_, to_, opts_, out_, in, checking);
    file_outcome outcome = job.run();
    const totals& file = job.file();
    sum_.bytes_in += file.bytes_in;
    sum_.unmappable += file.unmappable;
    sum_.unmappable_bytes += file.unmappable_bytes;
    sum_.invalid += file.invalid;
    sum_.bytes_out += file.bytes_out;
    return outcome;
}

// Converts a whole file with one whole-string call: the file is read into
// memory, and the output buffer grows until the result fits.
file_outcome converter::whole(input& in) {
    std::vector<char> text;
    std::array<char, 64 * 1024> chunk;
    while (true) {
        ssize_t n = read(in.fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            print_error("cannot read " + in.name + ": " + std::strerror(errno));
            return {exit_trouble, false};
        }
        if (n == 0) break;
        text.insert(text.end(), chunk.begin(), chunk.begin() + n);
    }
    int flags = 0;
    if (opts_.skip_nul) flags |= hkhost::SKIP_NUL;
    if (opts_.invalid == invalid_mode::replace) flags |= hkhost::ILLEGAL_REPLACE_CHAR;

    std::vector<char> out(text.size() * 2 + 64);
    hkhost::result r;
    while (true) {
        r = mod_.convert_string(std::string_view(text.data(), text.size()), out, flags);
        if (r.code != hkhost::status::output_full || out.size() > text.size() * 64 + 4096) break;
        out.resize(out.size() * 2);
    }
    sum_.bytes_in += r.consumed;
    sum_.unmappable_bytes += r.non_identical;
    if (!out_.write(out.data(), r.written)) {
        print_error(out_.error());
        return {exit_trouble, false};
    }
    sum_.bytes_out += r.written;

    tracker track(from_.family);
    track.advance(reinterpret_cast<const unsigned char*>(text.data()), r.consumed);
    const position here = track.where();
    const auto* rest = reinterpret_cast<const unsigned char*>(text.data()) + r.consumed;
    std::size_t left = text.size() - r.consumed;
    switch (r.code) {
        case hkhost::status::ok:
            if (left > 0) {
                print_error(describe(here, in.name) + ": stopped at a NUL byte at byte " +
                            std::to_string(here.offset) + "; use --skip-nul to drop NUL bytes");
                return {exit_conversion, false};
            }
            return {exit_ok, true};
        case hkhost::status::invalid: {
            auto opened = mod_.open(hkhost::ILLEGAL_DISCARD);
            std::size_t len = 1;
            if (auto* probe = std::get_if<hkhost::conversion>(&opened))
                len = invalid_length(*probe, std::string_view(reinterpret_cast<const char*>(rest),
                                                                   std::min<std::size_t>(left, 8)));
            print_error(describe(here, in.name) + ": cannot convert: invalid bytes " +
                        hex_bytes(rest, len) + " at byte " + std::to_string(here.offset));
            return {exit_conversion, false};
        }
        case hkhost::status::incomplete:
            print_error(in.name + ": incomplete character at end of input (bytes " +
                        hex_bytes(rest, left) + " at byte " + std::to_string(here.offset) + ")");
            return {exit_conversion, false};
        default:
            print_error(in.name + ": conversion failed: " + std::strerror(r.error_number));
            return {exit_trouble, false};
    }
}

}  // namespace hkcli
