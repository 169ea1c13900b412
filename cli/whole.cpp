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

}  // namespace

file_outcome convert_whole(const setup& s, input& in, counts& sum) {
    std::vector<char> text;
    if (!read_all(in, text)) return {exit_conversion, file_end::unreadable};
    int flags = 0;
    if (s.opts.skip_nul) flags |= hkhost::SKIP_NUL;
    if (s.opts.invalid == invalid_mode::replace) flags |= hkhost::ILLEGAL_REPLACE_CHAR;

    std::vector<char> out;
    const hkhost::result r = convert_growing(s, std::string_view(text.data(), text.size()), flags, out);
    sum.bytes_in += r.consumed;
    if (!s.out.write(out.data(), r.written)) {
        print_error(s.out.error());
        return {exit_trouble, file_end::stopped};
    }
    sum.bytes_out += r.written;

    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    tracker track(s.from.family);
    track.advance(bytes, r.consumed);
    const position here = track.where();
    const unsigned char* rest = bytes + r.consumed;
    const std::size_t left = text.size() - r.consumed;
    switch (r.code) {
        case hkhost::status::ok:
            if (left > 0) {
                print_error(describe(here, in.name()) + ": stopped at a NUL byte at byte " +
                            std::to_string(here.offset) + "; use --skip-nul to drop NUL bytes");
                return {exit_conversion, file_end::stopped};
            }
            sum.replaced_bytes += r.non_identical;
            // The call counts input bytes, not characters, and tells no
            // place; the warning says what it can.
            if (r.non_identical > 0) {
                if (!s.opts.silent)
                    print_error(in.name() + ": replaced characters without a " +
                                std::string(s.to.name) + " form (" +
                                std::to_string(r.non_identical) + " input bytes)");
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
