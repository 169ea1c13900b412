// The portable counting of output (counted_output.h), the reference, and
// the job's dispatcher.
#include "cli/counted_output.h"

namespace hkcli {

namespace {

counted_span pass_portable(const unsigned char* in, std::size_t n, std::size_t room) {
    counted_span s;
    while (n - s.read >= COUNTED_BLOCK) {
        const std::optional<std::size_t> out = counted_output_of<COUNTED_BLOCK>(in + s.read);
        if (!out || *out > room - s.written) break;
        s.read += COUNTED_BLOCK;
        s.written += *out;
    }
    for (; s.read < n; ++s.read) {
        const std::optional<std::size_t> out = counted_output_of<1>(in + s.read);
        if (!out || *out > room - s.written) break;
        s.written += *out;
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
