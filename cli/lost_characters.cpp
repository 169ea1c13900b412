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

namespace {

// Walks the input and the output side by side: an ASCII character comes out
// as itself and one whose output begins with a lead byte as a two-byte
// code; any other is given to other(i, len, mark, o), its place and length
// in the input, whether it is a combining mark after a code, and the place
// in the output, which moves o past what stands for it or says false.
template <typename Other>
bool read_beside(const unsigned char* in, std::size_t n, std::string_view out, Other other) {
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
        } else {
            if (!other(i, len, mark, o)) return false;
            after_code = false;
        }
        i += len;
    }
    return o == out.size();
}

}  // namespace

bool escaped_characters(const unsigned char* in, std::size_t n, std::string_view out,
                        std::vector<escaped_character>& lost) {
    lost.clear();
    return read_beside(in, n, out, [&](std::size_t i, std::size_t len, bool mark, std::size_t& o) {
        if (is_escape_of(out, o, non_id_escape_prefix, in[i])) {
            lost.push_back({i, o, len});
            for (std::size_t k = 0; k < len; ++k, o += escape_length)
                if (!is_escape_of(out, o, non_id_escape_prefix, in[i + k])) return false;
            return true;
        }
        return mark;  // taken in by the letter before it
    });
}

bool marked_characters(const unsigned char* in, std::size_t n, std::string_view out,
                       std::vector<escaped_character>& lost) {
    lost.clear();
    return read_beside(in, n, out, [&](std::size_t i, std::size_t len, bool mark, std::size_t& o) {
        // The "?" may stand for the mark, or for what follows a mark that
        // joined the letter before it.
        if (mark || out[o] != lost_mark) return false;
        lost.push_back({i, o, len});
        ++o;
        return true;
    });
}

}  // namespace hkcli::stream_detail
