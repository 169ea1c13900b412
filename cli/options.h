// The command line of hkconv.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/hkconv_host.h"
#include "cli/backup.h"

namespace hkcli {

// Most files converted at once; each job holds a few megabytes.
constexpr unsigned max_jobs = 64;

enum class invalid_mode { stop, discard, replace, hex };
enum class unmappable_mode { replace, discard, hex, translit };

struct options {
    std::string from{hkhost::UTF8_CODESET};
    std::string to;  // empty: BIG5-HKSCS2008, or UTF-8 from a Big5 code set
    std::optional<std::string> output;
    std::optional<std::string> module_dir;
    invalid_mode invalid = invalid_mode::stop;
    unmappable_mode unmappable = unmappable_mode::replace;
    bool restore_ni = false;
    bool restore_il = false;
    bool string_mode = false;
    bool skip_nul = false;
    bool check = false;
    bool verbose = false;
    bool silent = false;  // no warnings on standard error
    // Pieces of one file are converted silently; their losses are shown
    // once for the whole file when this is set.
    bool losses_shown_later = false;
    bool list = false;
    bool help = false;
    bool usage = false;
    bool version = false;
    // Batch conversion: files replaced in place (with an optional backup),
    // directories walked, a mirror tree, parallel jobs, a JSON report.
    bool in_place = false;
    std::optional<backup_rule> backup;
    bool recursive = false;
    bool follow_dir_links = false;  // -L
    std::vector<std::string> include, exclude;
    std::optional<std::string> output_dir;
    unsigned jobs = 0;  // 0: as many as processors available to the process
    bool json = false;  // --format=json
    std::vector<std::string> files;  // empty: standard input
};

// Converting files one by one to the same stream, as iconv does, or the
// batch: each file to a destination of its own, walked trees, jobs (-j 1
// too, so that it prints what -j N does), the tree report of --check.
bool batch_mode(const options& opts);

struct parsed_options {
    options opts;
    std::string error;  // empty when the command line is usable
};

parsed_options parse_options(int argc, char** argv);

// Behaviour bits for the unmappable and restore options; the bit for
// invalid input is applied separately, where invalid input is met.
unsigned base_flags(const options& opts);
unsigned invalid_flag(invalid_mode mode);

extern const char help_text[];
extern const char usage_text[];

}  // namespace hkcli
