// Driving one conversion module over the inputs of a run: streaming with
// bounded buffers, the whole-string calls, and the --check report.
#pragma once

#include <string>

#include "cli/input.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/report.h"
#include "host/hkconv_host.h"

namespace hkcli {

enum exit_status : int { exit_ok = 0, exit_conversion = 1, exit_trouble = 2 };

// Outcome of one input: the exit status it asks for, and how it ended:
// converted to its end (perhaps with losses that the status tells), stopped
// short (the output is incomplete and the run ends), or not readable.
enum class file_end { converted, stopped, unreadable };

struct file_outcome {
    exit_status status = exit_ok;
    file_end end = file_end::converted;
};

// What every input of a run is converted with.
struct setup {
    const hkhost::module& mod;
    const hkhost::codeset& from;
    const hkhost::codeset& to;
    const options& opts;
    output& out;
};

// Says on standard error when transliteration is asked for and the library
// cannot be loaded (not with -s).
void warn_if_no_transliteration(const hkhost::module& mod, const options& opts);

class converter {
public:
    converter(const hkhost::module& mod, const hkhost::codeset& from, const hkhost::codeset& to,
              const options& opts, output& out)
        : setup_{mod, from, to, opts, out} {}

    file_outcome convert(input& in);  // streaming, or the whole-string calls with --string
    file_outcome check(input& in);

    const counts& sum() const { return sum_; }
    // For a batch, which warns once for all its converters.
    void skip_translit_check() { translit_checked_ = true; }

private:
    setup setup_;
    counts sum_;
    bool translit_checked_ = false;
};

}  // namespace hkcli
