// Driving one conversion module over files: streaming with fixed buffers,
// the whole-string call, and the --check report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/input.h"
#include "cli/options.h"
#include "cli/output.h"
#include "host/hkconv_host.h"

namespace hkcli {

enum exit_status : int { exit_ok = 0, exit_conversion = 1, exit_trouble = 2 };

// A place in the input: byte offset from 0, line and column from 1 (the
// column counts characters).
struct position {
    std::uint64_t offset = 0;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
};

struct totals {
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t unmappable = 0;       // characters without a form
    std::uint64_t unmappable_bytes = 0; // the module's count, in input bytes
    std::uint64_t invalid = 0;          // invalid sequences handled
};

// Outcome of one input: the exit status it asks for, and how it ended:
// converted to its end (perhaps with losses that the status tells), stopped
// short (the output is incomplete and the run ends), or not readable.
enum class file_end { converted, stopped, unreadable };

struct file_outcome {
    exit_status status = exit_ok;
    file_end end = file_end::converted;
};

class converter {
public:
    converter(const hkhost::module& mod, const hkhost::codeset& from, const hkhost::codeset& to,
              const options& opts, output& out);

    file_outcome convert(input& in);  // streaming, or the whole-string call with --string
    file_outcome check(input& in);

    const totals& sum() const { return sum_; }

private:
    file_outcome stream(input& in, bool checking);
    file_outcome whole(input& in);

    const hkhost::module& mod_;
    const hkhost::codeset& from_;
    const hkhost::codeset& to_;
    const options& opts_;
    output& out_;
    totals sum_;
};

void print_error(const std::string& message);
std::string describe(const position& pos, const std::string& name);

}  // namespace hkcli
