// The portable scan, the reference of every other path, and the job's
// dispatcher.
#include "cli/utf8_scan.h"

namespace hkcli {

namespace utf8_scan_detail {
namespace {

// Inlined into the scan; the table points at it for spelling.
[[gnu::always_inline]] inline byte_classes classes_of(const unsigned char* p) {
    byte_classes c{};
    for (unsigned j = 0; j < UTF8_SCAN_BLOCK; ++j) {
        const std::uint64_t bit = std::uint64_t{1} << j;
        const unsigned char b = p[j];
        const std::size_t len = utf8_bytes::sequence_length(b);
        if (b < 0x80) c.ascii |= bit;
        if (utf8_bytes::is_continuation(b)) c.continuation |= bit;
        // A lead of length n sets lead[0] to lead[n - 2]: E2, of length 3, sets lead[0] and
        // lead[1]. layout_of relies on this nesting to check one follower at a time.
        for (std::size_t k = 0; k < SPANS; ++k)
            if (len >= k + 2) c.lead[k] |= bit;
        // For j = 63 this reads p[64], so a mark whose CC ends the block is found here and not
        // among the marks ahead.
        if (b == 0xCC && (p[j + 1] == 0x84 || p[j + 1] == 0x8C)) c.joining_mark |= bit;
        if (len >= 3 && p[j + 1] < utf8_bytes::lowest_second_byte(b)) c.overlong |= bit;
    }
    for (unsigned j = 0; j < UTF8_SCAN_AHEAD; ++j) {
        const unsigned char* q = p + UTF8_SCAN_BLOCK + j;
        if (utf8_bytes::is_continuation(q[0])) c.continuation_ahead |= std::uint64_t{1} << j;
        // The last byte ahead is left out, since its second byte would lie past the bytes the scan
        // may read.
        if (j + 1 < UTF8_SCAN_AHEAD && q[0] == 0xCC && (q[1] == 0x84 || q[1] == 0x8C))
            c.joining_mark_ahead |= std::uint64_t{1} << j;
    }
    return c;
}

utf8_scanned compact_blocks_portable(unsigned char* buf, std::size_t from, std::size_t to,
                                     std::size_t end, std::uint64_t at,
                                     const utf8_scan_rules& rules, invalid_parts& parts) {
    std::size_t i = from, o = to;
    carry in;
    while (end - i >= UTF8_SCAN_BLOCK + UTF8_SCAN_AHEAD) {
        const byte_classes c = classes_of(buf + i);
        const block_layout l = layout_of(c, in);
        const std::optional<std::uint64_t> out = take_block(c, l, in, buf + i, at + (o - to), rules, parts);
        // Nothing of this block is written yet, and `in` still holds the carry of the block
        // before, which finish_carry settles below.
        if (!out) break;
        const std::uint64_t out_mask = *out;
        for (unsigned j = 0; j < UTF8_SCAN_BLOCK; ++j) {
            if (((out_mask >> j) & 1u) == 0) continue;
            // At most one byte comes out for each byte read, so o never passes i + j and packing
            // in place overwrites nothing unread. C3 41 comes out as "?A" with question marks, and
            // as "A" where parts leave nothing.
            buf[o++] = ((l.starts >> j) & 1u) != 0 ? '?' : buf[i + j];
        }
        i += UTF8_SCAN_BLOCK;
        in = l.out;
    }
    finish_carry(buf, i, o, in);
    return {i, o};
}

}  // namespace
}  // namespace utf8_scan_detail

const utf8_scan_ops portable_utf8_scan = {
    .path = hksimd::isa::portable,
    .compact_blocks = utf8_scan_detail::compact_blocks_portable,
    .classes = utf8_scan_detail::classes_of,
};

namespace {
constexpr const utf8_scan_ops* utf8_scan_candidates[] = {
#if defined(__x86_64__)
    &avx512_utf8_scan,
#endif
    &portable_utf8_scan,
};
}  // namespace

constinit hksimd::dispatcher<utf8_scan_ops> utf8_scan_dispatch{utf8_scan_candidates};

std::vector<const utf8_scan_ops*> available_utf8_scans() {
    std::vector<const utf8_scan_ops*> paths;
    // Inserting at the front reverses the candidates, whose last is the portable table, so that
    // one comes out first.
    for (const utf8_scan_ops* ops : utf8_scan_dispatch.candidates())
        if (utf8_scan_dispatch.table_for(ops->path) != nullptr) paths.insert(paths.begin(), ops);
    return paths;
}

}  // namespace hkcli
