#include "cli/whole.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "cli/buffer_sizes.h"

namespace hkcli {

namespace {

bool read_all(input& in, std::vector<char>& text) {
    std::array<char, copy_chunk_size> chunk;
    while (true) {
        ssize_t n = read(in.fd(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            print_error("cannot read " + in.name() + ": " + std::strerror(errno));
            return false;
        }
        if (n == 0) return true;
        text.insert(text.end(), chunk.begin(), chunk.begin() + n);
    }
}

// The call's result, the output grown until the result fits.
hkhost::result convert_growing(const setup& s, std::string_view text, int flags,
                               std::vector<char>& out) {
    out.resize(text.size() * 2 + 64);
    while (true) {
        hkhost::result r = s.mod.convert_string(text, out, flags);
        if (r.code != hkhost::status::output_full || out.size() > text.size() * 64 + 4096) return r;
        out.resize(out.size() * 2);
    }
}

// The whole-string call swallows the byte that broke a sequence along with
// the sequence, where streaming reads it again ("C3 41" is an invalid C3
// and an "A"). With replacement each call therefore ends just before such
// a byte: the cut-off sequence is then replaced at the call's end and the
// next call reads the byte again. Stopping needs no cut: the call stops at
// the sequence and swallows nothing.
std::size_t stretch_end(const setup& s, const unsigned char* bytes, std::size_t from,
                        std::size_t n) {
    if (s.opts.invalid != invalid_mode::replace) return n;
    return from + hkhost::first_breaking_byte(s.from.family, bytes + from, n - from);
}

// What the calls over all the stretches did, as one call would tell it.
struct whole_result {
    hkhost::result last;       // the last call's status and error
    std::size_t consumed = 0;  // input bytes read by all the calls
    std::size_t non_identical = 0;
    bool write_failed = false;
};

whole_result convert_stretches(const setup& s, std::string_view text, int flags, counts& sum) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    whole_result all;
    std::vector<char> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t end = stretch_end(s, bytes, from, text.size());
        const hkhost::result r = convert_growing(s, text.substr(from, end - from), flags, out);
        all.last = r;
        all.consumed += r.consumed;
        sum.bytes_in += r.consumed;
        if (!s.out.write(out.data(), r.written)) {
            all.write_failed = true;
            return all;
        }
        sum.bytes_out += r.written;
        if (r.code == hkhost::status::ok) all.non_identical += r.non_identical;
        // A call that stops short (a NUL, invalid input, an error) ends them all.
        if (r.code != hkhost::status::ok || r.consumed < end - from || end == text.size())
            return all;
        from = end;
    }
}

}  // namespace

file_outcome convert_whole(const setup& s, input& in, counts& sum) {
    std::vector<char> text;
    if (!read_all(in, text)) return {exit_conversion, file_end::unreadable};
    int flags = 0;
    if (s.opts.skip_nul) flags |= hkhost::SKIP_NUL;
    if (s.opts.invalid == invalid_mode::replace) flags |= hkhost::ILLEGAL_REPLACE_CHAR;

    const whole_result all = convert_stretches(s, std::string_view(text.data(), text.size()), flags, sum);
    if (all.write_failed) {
        print_error(s.out.error());
        return {exit_trouble, file_end::stopped};
    }
    const hkhost::result& r = all.last;

    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    tracker track(s.from.family);
    track.advance(bytes, all.consumed);
    const position here = track.where();
    const unsigned char* rest = bytes + all.consumed;
    const std::size_t left = text.size() - all.consumed;
    switch (r.code) {
        case hkhost::status::ok:
            if (left > 0) {
                print_error(describe(here, in.name()) + ": stopped at a NUL byte at byte " +
                            std::to_string(here.offset) + "; use --skip-nul to drop NUL bytes");
                return {exit_conversion, file_end::stopped};
            }
            sum.replaced_bytes += all.non_identical;
            // The call counts input bytes, not characters, and tells no
            // place; the warning says what it can.
            if (all.non_identical > 0) {
                if (!s.opts.silent)
                    print_error(in.name() + ": replaced characters without a " +
                                std::string(s.to.name) + " form (" +
                                std::to_string(all.non_identical) + " input bytes)");
                return {exit_conversion, file_end::converted};
            }
            return {};
        case hkhost::status::invalid: {
            const std::size_t k = hkhost::sequence_length(s.from.family, rest, left);
            print_error(describe(here, in.name()) + ": cannot convert: invalid bytes " +
                        hex_bytes(rest, k) + " at byte " + std::to_string(here.offset));
            return {exit_conversion, file_end::stopped};
        }
        case hkhost::status::incomplete:
            print_error(in.name() + ": incomplete character at end of input (bytes " +
                        hex_bytes(rest, left) + " at byte " + std::to_string(here.offset) + ")");
            return {exit_conversion, file_end::converted};
        default:
            print_error(in.name() + ": conversion failed: " + std::strerror(r.error_number));
            return {exit_trouble, file_end::stopped};
    }
}

}  // namespace hkcli
