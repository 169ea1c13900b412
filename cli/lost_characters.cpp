// Reading a conversion into Big5 beside its UTF-8 input, to find the
// characters it wrote no code for: each written as escapes of its bytes, or
// as the "?" of replacing. The reading is unambiguous: an ASCII byte comes
// out as itself, every other character as a Big5 code (a lead byte from 81
// on, no byte of it a "?") or as what stands for a loss, and a combining
// mark that the letter before it took in comes out as nothing (the caller
// says which marks join which letters, as the module composes them).
// Wherever the output does not read so, the caller finds the losses another
// way. Between the places where something may be lost, or a mark may join,
// the output is counted off, not compared: only its lengths place the
// losses.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/counted_output.h"
#include "cli/stream_job.h"
#include "encodings/UTF-8_bytes.h"

namespace hkcli::stream_detail {

namespace {

// Moves i and o over the characters from in[i] on, a block at a time (the
// counting of counted_output.h), while what they come out as ends at or
// before limit; i goes on to the end of the last of them. True where i
// moved, with the start of the last character passed in last.
bool pass_counted_text(const unsigned char* in, std::size_t n, std::size_t limit,
                        const joined_pairs& pairs, std::size_t& i, std::size_t& o,
                        std::size_t& last) {
    const counted_span passed = counted_output().pass(in + i, n - i, limit - o, pairs);
    const std::size_t at = i + passed.read, written = o + passed.written;
    if (at == i) return false;
    i = at;
    o = written;
    while (i < n && utf8_bytes::is_continuation(in[i])) ++i;
    last = i - 1;
    while (utf8_bytes::is_continuation(in[last])) --last;
    return true;
}

// Walks the input and the output side by side: an ASCII character comes out
// as itself, a combining mark that joins the character before it (which came
// out as a code) as nothing, and one whose output begins with a lead byte as
// a two-byte code; any other is given to other(i, len, o), its place and
// length in the input and the place in the output, which moves o past what
// stands for it or says false. A letter held from before the input comes
// out first, one held at its end not at all. What stands for a lost
// character begins with the byte lost_start: up to the next such byte, the
// output is counted off the input.
template <typename Other>
bool read_beside(const held_letters& held, const unsigned char* in, std::size_t n,
                 std::string_view out, const joins_letter& joins, const joined_pairs& pairs,
                 char lost_start, Other other) {
    std::size_t i = 0, o = 0;
    bool after_code = false;  // the character before came out as a Big5 code
    std::string_view before;  // that character
    if (!held.before.empty()) {
        // Its code, or the code it makes with a mark that begins the input.
        if (out.size() < 2 || static_cast<unsigned char>(out[0]) < 0x81) return false;
        o = 2;
        after_code = true;
        before = held.before;
    }
    // The first lost_start in the output at or after o, or its end: before
    // it, no character is lost.
    std::size_t next_lost = 0;
    bool next_lost_known = false;
    while (i < n) {
        if (!next_lost_known || next_lost < o) {
            const void* at = std::memchr(out.data() + o, lost_start, out.size() - o);
            next_lost = at != nullptr ? static_cast<std::size_t>(static_cast<const char*>(at) - out.data())
                                      : out.size();
            next_lost_known = true;
        }
        // Counting pays where the stretch is more than a few characters.
        constexpr std::size_t worth_counting = 16;
        if (std::size_t last;
            next_lost - o >= worth_counting && pass_counted_text(in, n, next_lost, pairs, i, o, last)) {
            // A mark passed joined the letter before it.
            after_code = in[last] >= 0x80 && !begins_combining_mark(in + last, i - last);
            before = text(in + last, i - last);
        }
        if (i == n) break;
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
        if (len == 0 || len > n - i) return false;
        if (after_code && begins_combining_mark(in + i, len) &&
            joins(before, text(in + i, len))) {
            after_code = false;
            i += len;
            continue;
        }
        if (o == out.size()) {
            // The last letter, held past the input's end.
            if (held.at_end && i + len == n) break;
            return false;
        }
        if (static_cast<unsigned char>(out[o]) >= 0x81) {
            if (out.size() - o < 2) return false;
            o += 2;
            after_code = true;
            before = text(in + i, len);
        } else {
            if (!other(i, len, o)) return false;
            after_code = false;
        }
        i += len;
    }
    return o == out.size();
}

}  // namespace

bool escaped_characters(const held_letters& held, const unsigned char* in, std::size_t n,
                        std::string_view out, const joins_letter& joins,
                        std::vector<escaped_character>& lost, const joined_pairs& pairs) {
    lost.clear();
    return read_beside(held, in, n, out, joins, pairs, non_id_escape_prefix[0],
                       [&](std::size_t i, std::size_t len, std::size_t& o) {
        if (!is_escape_of(out, o, non_id_escape_prefix, in[i])) return false;
        lost.push_back({i, o, len});
        for (std::size_t k = 0; k < len; ++k, o += escape_length)
            if (!is_escape_of(out, o, non_id_escape_prefix, in[i + k])) return false;
        return true;
    });
}

bool marked_characters(const held_letters& held, const unsigned char* in, std::size_t n,
                       std::string_view out, const joins_letter& joins,
                       std::vector<escaped_character>& lost, const joined_pairs& pairs) {
    lost.clear();
    return read_beside(held, in, n, out, joins, pairs, lost_mark,
                       [&](std::size_t i, std::size_t len, std::size_t& o) {
        if (out[o] != lost_mark) return false;
        lost.push_back({i, o, len});
        ++o;
        return true;
    });
}

}  // namespace hkcli::stream_detail
