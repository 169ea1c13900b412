// Reading a conversion into Big5 beside its UTF-8 input, to find the
// characters it wrote no code for: each written as escapes of its bytes, or
// as the "?" of replacing. The reading is unambiguous: an ASCII byte comes
// out as itself, every other character as a Big5 code (a lead byte from 81
// on, no byte of it a "?") or as what stands for a loss, and a combining
// mark that a letter took in comes out as nothing. Wherever the output does
// not read so, the caller finds the losses another way.
#include <cstdint>
#include <string_view>
#include <vector>

#include "cli/stream_job.h"
#include "encodings/UTF-8_bytes.h"

namespace hkcli::stream_detail {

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
        } else if (is_escape_of(out, o, non_id_escape_prefix, b)) {
            lost.push_back({i, o, len});
            for (std::size_t k = 0; k < len; ++k, o += escape_length)
                if (!is_escape_of(out, o, non_id_escape_prefix, in[i + k])) return false;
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

bool marked_characters(const unsigned char* in, std::size_t n, std::string_view out,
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
        // A mark after a code could have joined the letter before it, and
        // what follows be the next character's: the output cannot tell.
        if (after_code && begins_combining_mark(in + i, len)) return false;
        if (static_cast<unsigned char>(out[o]) >= 0x81) {
            if (out.size() - o < 2) return false;
            o += 2;
            after_code = true;
        } else if (out[o] == lost_mark) {
            lost.push_back({i, o, len});
            ++o;
            after_code = false;
        } else {
            return false;
        }
        i += len;
    }
    return o == out.size();
}

}  // namespace hkcli::stream_detail
