// The portable counting of output (counted_output.h), the reference, and
// the job's dispatcher.
#include "cli/counted_output.h"

namespace hkcli {

namespace {

// Blocks without a mark at once; a block with one byte by byte, a known
// pair at once.
counted_span pass_portable(const unsigned char* in, std::size_t n, std::size_t room,
                           const joined_pairs& pairs) {
    counted_span s;
    while (n - s.read >= COUNTED_BLOCK) {
        const std::optional<std::size_t> out = counted_output_of<COUNTED_BLOCK>(in + s.read);
        if (!out || *out > room - s.written) break;
        s.read += COUNTED_BLOCK;
        s.written += *out;
    }
    while (s.read < n) {
        const bool pair = pairs.begins_at(in + s.read, n - s.read);
        const std::optional<std::size_t> out = counted_output_of<1>(in + s.read);
        if (!out || *out > room - s.written) break;
        s.written += *out;
        // The letter's code stands for the pair; the mark's bytes are passed
        // one by one as nothing.
        s.read += pair ? 4 : 1;
    }
    return s;
}

}  // namespace

const counted_output_ops portable_counted_output = {
    .path = hksimd::isa::portable,
    .pass = pass_portable,
};

namespace {
constexpr const counted_output_ops* counted_output_candidates[] = {
#if defined(__x86_64__)
    &avx512_counted_output,
#endif
    &portable_counted_output,
};
}  // namespace

constinit hksimd::dispatcher<counted_output_ops> counted_output_dispatch{counted_output_candidates};

std::vector<const counted_output_ops*> available_counted_outputs() {
    std::vector<const counted_output_ops*> paths;
    for (const counted_output_ops* ops : counted_output_dispatch.candidates())
        if (counted_output_dispatch.table_for(ops->path) != nullptr) paths.insert(paths.begin(), ops);
    return paths;
}

}  // namespace hkcli
