/*
 * Turns the command line into one options value, or into an error message, and translates the
 * chosen modes into the flags of the conversion modules. parse_options reads the options in the
 * order given, applies the suffixes of the target name once all are known, and last looks for
 * combinations that contradict each other. The small parsers before it each judge one value and
 * leave the wording of the error to parse_options. The flag functions and batch_mode work on the
 * finished options, so they rely on those checks having passed.
 */
#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include "host/hkconv_host.h"

namespace hkcli {

const char usage_text[] = "Usage: hkconv [-f FROM] [-t TO] [OPTION...] [FILE...]\n";

// A raw string keeps every space and line break as typed, so the columns here are the columns the
// user sees. The names, defaults and exit statuses in it are plain text: a change to long_options
// or to a parser has to be made here as well.
const char help_text[] =
    R"(Usage: hkconv [-f FROM] [-t TO] [OPTION...] [FILE...]
Convert text from UTF-8 to BIG5-HKSCS (HKSCS-2008), or back with
-f BIG5-HKSCS2008 -t UTF-8, streaming, with messages that say what could
not be converted and where.

With no FILE, or when FILE is -, read standard input. Several files are
converted one after the other. The converted text goes to standard output
unless -o is given.

Code sets:
  -f, --from-code=NAME   code set of the input (default UTF-8)
  -t, --to-code=NAME     code set of the output (default BIG5-HKSCS2008, or
                         UTF-8 when FROM is a BIG5-HKSCS name); names ignore
                         case, '-', '_', ':' and spaces; see -l for aliases;
                         //TRANSLIT and //IGNORE after NAME are the same as
                         --unmappable=translit and -c
  -l, --list             list the conversions found and the accepted names

Output:
  -o, --output=FILE      write to FILE (- for standard output); a file is
                         replaced only when the whole conversion succeeds,
                         keeping its mode; a device or FIFO is written
                         straight; FILE may not be an input file
      --check            write nothing; report how many characters convert,
                         each character without a BIG5-HKSCS form and each
                         invalid sequence, with counts and first line:column
  -v, --verbose          print a one-line summary on standard error
  -s, --silent           no warnings on standard error (errors still show)

Invalid input and characters without a form:
  -c                     omit both (same as --invalid=discard
                         --unmappable=discard); exit status 1 if anything
                         was omitted
      --invalid=MODE     invalid input: stop (default: report it and exit 1),
                         discard, replace (with ?), hex (as IL--XX per byte);
                         the byte that broke a sequence is read again, so
                         C3 41 is the invalid byte C3 and the letter A
      --unmappable=MODE  characters without a form: replace (default, ?,
                         with a warning and exit status 1), discard, hex (as
                         NI--XX per input byte), translit (a plain spelling,
                         e.g. EUR for the euro sign, when the
                         transliteration library is installed)
      --restore=KINDS    turn NI--XX and/or IL--XX escapes in the input back
                         into the bytes they stand for: NI, IL or NI,IL

Many files (each file keeps its messages together, in the order given):
      --in-place         replace each FILE by its conversion, only when the
                         whole conversion succeeded, keeping mode, owner and
                         group; a file that fails is left as it was
      --backup[=SUFFIX]  with --in-place: keep the original as FILE.orig, or
                         FILE with SUFFIX; a file of that name is never
                         replaced: the file is then left as it was (exit 1)
      --backup=CONTROL   as coreutils: numbered (t) keeps it as FILE.orig.~1~,
                         FILE.orig.~2~, ... (the next number); existing (nil)
                         numbered where numbered backups are, else simple;
                         simple (never) as FILE.orig; none (off) keeps none
  -r, --recursive        convert the files in the directories given; links
                         to directories are not followed, links to files
                         only when their target is inside a tree given
  -L                     with -r: follow links to directories and files
      --include=GLOB     with -r: only files whose name matches GLOB
      --exclude=GLOB     with -r: no file whose name matches GLOB
      --output-dir=DIR   write each converted file under DIR, in the same
                         place relative to the directory given (a FILE given
                         by name goes to DIR/NAME)
  -j, --jobs=N           convert N files at once (default: the processors
                         available); output and exit status are those of
                         -j 1; a single large input is cut at newlines and
                         its pieces converted at once
      --format=FORMAT    with --check: text (default) or json, one JSON
                         document with every file and the summary

Whole-string conversion:
      --string           convert each file with whole-string calls; only
                         --invalid=stop|replace apply; a NUL byte ends the
                         conversion (reported) unless --skip-nul is given
      --skip-nul         with --string: drop NUL bytes

Other:
      --module-dir=DIR   look for conversion modules in DIR instead of
                         ../lib/iconv beside the hkconv program
  -?, --help             show this help and exit
      --usage            show the usage line and exit
      --version          show the version and exit

Examples:
  hkconv notes.txt > notes.big5
  hkconv --check notes.txt
  hkconv -c -o notes.big5 notes.txt
  hkconv --unmappable=translit notes.txt > notes.big5
  hkconv --unmappable=hex --invalid=hex notes.txt > notes.big5
  hkconv -f big5-hkscs -r --in-place --backup --include='*.txt' archive/
  hkconv -r --check --format=json share/ > report.json

Exit status: 0 on success, 1 when something could not be converted: invalid
input that stopped the conversion, characters replaced with ? or omitted,
a character cut off at the end, an input that could not be read, or with
--check anything that would be lost; 2 on a usage, module or output error,
or when no input could be read. Hex escapes and transliterations lose
nothing and exit 0.
)";

namespace {

// The characters are taken as unsigned char because std::tolower is undefined for negative values
// other than EOF, which bytes from 80 on would be where char is signed. Views of different length
// are unequal.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// The words must match exactly, in lower case; anything else gives nullopt, which parse_options
// turns into its error message.
std::optional<invalid_mode> parse_invalid(std::string_view v) {
    if (v == "stop") return invalid_mode::stop;
    if (v == "discard") return invalid_mode::discard;
    if (v == "replace") return invalid_mode::replace;
    if (v == "hex") return invalid_mode::hex;
    return std::nullopt;
}

// As with parse_invalid, only the exact words count, and nullopt stands for an unknown one.
std::optional<unmappable_mode> parse_unmappable(std::string_view v) {
    if (v == "replace") return unmappable_mode::replace;
    if (v == "discard") return unmappable_mode::discard;
    if (v == "hex") return unmappable_mode::hex;
    if (v == "translit") return unmappable_mode::translit;
    return std::nullopt;
}

// Reads a comma-separated list of kinds, in any order and case. For "NI,IL" the first round finds
// the comma at 2, takes "NI" and drops three characters; the second finds no comma and takes "IL".
// An empty kind, as in "NI,", is refused.
bool parse_restore(std::string_view v, options& opts) {
    bool ni = false, il = false;
    while (true) {
        std::size_t comma = v.find(',');
        std::string_view kind = v.substr(0, comma);
        if (iequals(kind, "NI")) ni = true;
        else if (iequals(kind, "IL")) il = true;
        else return false;
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    // Both are set only when the whole list was good, and both together: a later --restore
    // replaces an earlier one, so NI and then IL leaves only IL.
    opts.restore_ni = ni;
    opts.restore_il = il;
    return true;
}

// As coreutils: a CONTROL word chooses how a backup is named, or that
// there is none; anything else is the suffix of a simple backup.
std::optional<backup_rule> parse_backup(std::string_view v) {
    // nullopt here is a valid answer and no error: stored in the options, it also cancels a
    // --backup given earlier.
    if (v == "none" || v == "off") return std::nullopt;
    if (v == "numbered" || v == "t") return backup_rule{".orig", backup_naming::numbered};
    if (v == "existing" || v == "nil") return backup_rule{".orig", backup_naming::existing};
    if (v == "simple" || v == "never") return backup_rule{};
    // The suffix is taken unchecked, even when empty or with a '/' in it; batch_conflicts refuses
    // those.
    return backup_rule{std::string(v), backup_naming::simple};
}

// The number must fill the whole value: "4x" stops at the x and is refused, as are a sign, a
// leading space and a number too large for unsigned. Zero is refused because batch_mode reads a
// jobs of 0 as no -j given. jobs is left alone on failure.
bool parse_jobs(std::string_view v, unsigned& jobs) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n == 0 || n > max_jobs) return false;
    jobs = n;
    return true;
}

// Codes for options without a short letter. They start at 256, above every value an unsigned char
// can have, so none can be taken for a letter in the switch of parse_options.
enum long_only : int {
    opt_invalid = 256,
    opt_unmappable,
    opt_restore,
    opt_string,
    opt_skip_nul,
    opt_check,
    opt_module_dir,
    opt_help,
    opt_usage,
    opt_version,
    opt_in_place,
    opt_backup,
    opt_include,
    opt_exclude,
    opt_output_dir,
    opt_format,
};

// With a null flag pointer getopt_long returns the last field of the entry, so --output and -o
// arrive at the same case. An optional_argument is taken only when joined by '=': in "--backup x",
// x is a file. The entry of zeros ends the table and must stay last.
const option long_options[] = {
    {"from-code", required_argument, nullptr, 'f'},
    {"to-code", required_argument, nullptr, 't'},
    {"output", required_argument, nullptr, 'o'},
    {"list", no_argument, nullptr, 'l'},
    {"verbose", no_argument, nullptr, 'v'},
    {"silent", no_argument, nullptr, 's'},
    {"invalid", required_argument, nullptr, opt_invalid},
    {"unmappable", required_argument, nullptr, opt_unmappable},
    {"restore", required_argument, nullptr, opt_restore},
    {"string", no_argument, nullptr, opt_string},
    {"skip-nul", no_argument, nullptr, opt_skip_nul},
    {"check", no_argument, nullptr, opt_check},
    {"module-dir", required_argument, nullptr, opt_module_dir},
    {"help", no_argument, nullptr, opt_help},
    {"usage", no_argument, nullptr, opt_usage},
    {"version", no_argument, nullptr, opt_version},
    {"in-place", no_argument, nullptr, opt_in_place},
    {"backup", optional_argument, nullptr, opt_backup},
    {"recursive", no_argument, nullptr, 'r'},
    {"include", required_argument, nullptr, opt_include},
    {"exclude", required_argument, nullptr, opt_exclude},
    {"output-dir", required_argument, nullptr, opt_output_dir},
    {"jobs", required_argument, nullptr, 'j'},
    {"format", required_argument, nullptr, opt_format},
    {nullptr, 0, nullptr, 0},
};

// The batch options that cannot mean what they say together.
std::string batch_conflicts(const options& o) {
    // A "-" among the files means standard input, which has no file to replace and no name to
    // write under a directory.
    const bool named_stdin = std::ranges::find(o.files, "-") != o.files.end();
    // The first conflict found is the one reported, so the order of these checks decides which
    // message a user with several mistakes sees.
    if (o.in_place) {
        if (o.output || o.output_dir) return "--in-place cannot be combined with -o or --output-dir";
        if (o.check) return "--check writes nothing; it cannot be combined with --in-place";
        if (o.files.empty() || named_stdin) return "--in-place needs files, not standard input";
    }
    if (o.backup) {
        if (!o.in_place) return "--backup needs --in-place";
        // The suffix is added to the file's name, so a '/' would point into another directory, and
        // an empty one would give the backup the name of the original.
        if (o.backup->suffix.empty() || o.backup->suffix.find('/') != std::string::npos)
            return "the backup suffix must be a non-empty name without '/'";
    }
    if (o.output_dir) {
        if (o.output) return "--output-dir cannot be combined with -o";
        if (o.check) return "--check writes nothing; it cannot be combined with --output-dir";
        if (o.files.empty() || named_stdin) return "--output-dir needs files, not standard input";
    }
    // The options that steer the walk through directories mean nothing without one, so they are
    // refused and not silently ignored.
    if (o.follow_dir_links && !o.recursive) return "-L needs -r";
    if ((!o.include.empty() || !o.exclude.empty()) && !o.recursive)
        return "--include and --exclude need -r";
    // Without this, -r alone would have no directory to walk; standard input is not taken in its
    // place.
    if (o.recursive && o.files.empty()) return "-r needs files or directories";
    if (o.json && !o.check) return "--format=json needs --check";
    // An empty string stands for no conflict, here and in conflicts().
    return {};
}

// The combinations that cannot mean what they say.
std::string conflicts(const options& o, bool c_given, bool invalid_given, bool unmappable_given,
                      bool restore_given) {
    // The values in o cannot tell a default from the same value typed by the user; the _given
    // arguments can, and the checks below use them where that difference matters.
    if (o.skip_nul && !o.string_mode) return "--skip-nul needs --string";
    if (o.string_mode) {
        // This comes before the look at o.invalid: -c sets it to discard, and the user would
        // otherwise read about an --invalid that was never typed.
        if (c_given) return "--string cannot be combined with -c";
        if (o.invalid != invalid_mode::stop && o.invalid != invalid_mode::replace)
            return "--string takes only --invalid=stop or --invalid=replace";
        // A //TRANSLIT on the target name is caught here too, since parse_options records it as an
        // --unmappable given.
        if (unmappable_given && o.unmappable != unmappable_mode::replace)
            return "--string takes only --unmappable=replace";
        if (restore_given) return "--string cannot be combined with --restore";
    }
    // The batch conflicts come before those of --check, so --check with --in-place is answered by
    // the message that names --in-place.
    if (std::string batch = batch_conflicts(o); !batch.empty()) return batch;
    if (o.check) {
        if (o.output) return "--check writes nothing; it cannot be combined with -o";
        if (o.string_mode) return "--check cannot be combined with --string";
        // Even a value equal to the default is refused with --check, which is why the _given flags
        // are tested and not the modes.
        if (c_given || invalid_given || unmappable_given || restore_given)
            return "--check reports every loss; it takes no -c, --invalid, --unmappable or "
                   "--restore";
    }
    return {};
}

// iconv's suffixes on the target name: //TRANSLIT, //IGNORE, in any order
// and case. What is left is the name.
struct target_suffixes {
    // ok turns false at the first suffix that is neither of the two known ones and stays so; the
    // caller must look at it before using the rest.
    std::string name;
    bool translit = false;
    bool ignore = false;
    bool ok = true;
};

// Each round drops the "//" and reads up to the next one. "BIG5//TRANSLIT//IGNORE" is cut at 4,
// leaving the name "BIG5"; then "TRANSLIT" is read up to the cut at 8, and "IGNORE" up to the end,
// where cut becomes npos and the loop ends. Without any "//" the whole text is the name.
target_suffixes split_suffixes(std::string_view to) {
    target_suffixes t;
    std::size_t cut = to.find("//");
    t.name = to.substr(0, cut);
    while (cut != std::string_view::npos) {
        to.remove_prefix(cut + 2);
        cut = to.find("//");
        std::string_view suffix = to.substr(0, cut);
        if (iequals(suffix, "TRANSLIT")) t.translit = true;
        else if (iequals(suffix, "IGNORE")) t.ignore = true;
        else if (!suffix.empty()) t.ok = false;
    }
    return t;
}

}  // namespace

// A bad value ends the parsing at once with error set, and the options are then only partly
// filled; the caller must test error first. An empty error means opts can be used.
parsed_options parse_options(int argc, char** argv) {
    parsed_options result;
    options& o = result.opts;
    bool c_given = false, invalid_given = false, unmappable_given = false, restore_given = false;
    // getopt's own messages are turned off, as the errors are worded here and returned to the
    // caller.
    opterr = 0;
    // optind is a global of getopt; setting it to 1 starts the scan at the first argument after
    // the program name.
    optind = 1;
    int ch;
    // The ':' at the start of the letters makes getopt_long return ':' for a missing value, apart
    // from the '?' of an unknown option. A ':' after a letter says that it takes a value.
    while ((ch = getopt_long(argc, argv, ":f:t:o:clvsrLj:", long_options, nullptr)) != -1) {
        // optarg is null for an option without a value, and a string_view must not be built from a
        // null pointer.
        std::string_view arg = optarg != nullptr ? optarg : "";
        switch (ch) {
            case 'f': o.from = arg; break;
            case 't': o.to = arg; break;
            case 'o':
                if (arg.empty()) {
                    result.error = "the output file name is empty";
                    return result;
                }
                o.output = arg;
                break;
            case 'c':
                // -c writes both modes at its place in the line, so the later option wins: "-c
                // --invalid=hex" ends with hex, "--invalid=hex -c" with discard. unmappable_given
                // stays as it was, so a //TRANSLIT still replaces the discard set here.
                c_given = true;
                o.invalid = invalid_mode::discard;
                o.unmappable = unmappable_mode::discard;
                break;
            case 'l': o.list = true; break;
            case 'v': o.verbose = true; break;
            case 's': o.silent = true; break;
            case opt_invalid:
                if (auto m = parse_invalid(arg)) {
                    o.invalid = *m;
                    invalid_given = true;
                } else {
                    result.error = "invalid --invalid value '" + std::string(arg) +
                                   "' (use stop, discard, replace or hex)";
                    return result;
                }
                break;
            case opt_unmappable:
                if (auto m = parse_unmappable(arg)) {
                    o.unmappable = *m;
                    unmappable_given = true;
                } else {
                    result.error = "invalid --unmappable value '" + std::string(arg) +
                                   "' (use replace, discard, hex or translit)";
                    return result;
                }
                break;
            case opt_restore:
                if (!parse_restore(arg, o)) {
                    result.error = "invalid --restore value '" + std::string(arg) +
                                   "' (use NI, IL or NI,IL)";
                    return result;
                }
                restore_given = true;
                break;
            case opt_string: o.string_mode = true; break;
            case opt_skip_nul: o.skip_nul = true; break;
            case opt_check: o.check = true; break;
            case opt_module_dir: o.module_dir = arg; break;
            case opt_help: o.help = true; break;
            case opt_usage: o.usage = true; break;
            case opt_version: o.version = true; break;
            case opt_in_place: o.in_place = true; break;
            // optarg itself is tested, since arg is empty in two cases: a bare --backup means
            // simple, while "--backup=" gives an empty suffix, which is refused later.
            case opt_backup: o.backup = parse_backup(optarg != nullptr ? arg : "simple"); break;
            case 'r': o.recursive = true; break;
            case 'L': o.follow_dir_links = true; break;
            // Each --include adds a pattern to those before it, unlike most options here, where
            // the last value replaces the earlier one.
            case opt_include: o.include.emplace_back(arg); break;
            case opt_exclude: o.exclude.emplace_back(arg); break;
            case opt_output_dir:
                if (arg.empty()) {
                    result.error = "the output directory name is empty";
                    return result;
                }
                o.output_dir = arg;
                break;
            case 'j':
                if (!parse_jobs(arg, o.jobs)) {
                    result.error = "invalid --jobs value '" + std::string(arg) +
                                   "' (use a number from 1 to " + std::to_string(max_jobs) + ")";
                    return result;
                }
                break;
            case opt_format:
                if (arg != "text" && arg != "json") {
                    result.error = "invalid --format value '" + std::string(arg) +
                                   "' (use text or json)";
                    return result;
                }
                // Assigned both ways, so a later --format=text takes back an earlier json.
                o.json = arg == "json";
                break;
            case ':':
                // A value can only be missing at the end of the line, so the argument just before
                // optind is the one to name.
                result.error = "option '" + std::string(argv[optind - 1]) + "' needs a value";
                return result;
            default:
                // getopt answers '?' for an unknown option and for -?, which
                // is help as in iconv.
                if (optopt == '?') {
                    // The scan goes on after -?, so a mistake in a later option is still reported
                    // in place of the help.
                    o.help = true;
                    break;
                }
                result.error = "unknown option '" + std::string(argv[optind - 1]) + "'";
                return result;
        }
    }
    // GNU getopt_long by default moves the operands behind the options, so "a.txt -v b.txt" leaves
    // both names from optind on, in their order.
    for (int i = optind; i < argc; ++i) o.files.emplace_back(argv[i]);
    // The suffixes wait until all options are read, so what they do does not depend on whether -t
    // stood before or after --unmappable.
    if (!o.to.empty()) {
        target_suffixes t = split_suffixes(o.to);
        if (!t.ok) {
            result.error = "unknown suffix in '" + o.to + "' (use //TRANSLIT, //IGNORE or both)";
            return result;
        }
        o.to = t.name;
        // An --unmappable typed by the user wins over the suffix. Setting unmappable_given also
        // keeps the //IGNORE below from changing the mode again.
        if (t.translit && !unmappable_given) {
            o.unmappable = unmappable_mode::translit;
            unmappable_given = true;
        }
        // With both suffixes, invalid input is discarded and characters without a form are
        // transliterated; //IGNORE alone discards both, unless --unmappable was given. Setting
        // c_given makes conflicts() refuse it wherever it refuses -c.
        if (t.ignore) {
            o.invalid = invalid_mode::discard;
            if (!t.translit && !unmappable_given) o.unmappable = unmappable_mode::discard;
            c_given = true;
        }
    }
    // A run that only prints information converts nothing, so contradicting options do not keep
    // the user from the help. This has to follow the suffixes, which change the modes and flags it
    // checks.
    if (!o.help && !o.version && !o.list && !o.usage)
        result.error = conflicts(o, c_given, invalid_given, unmappable_given, restore_given);
    return result;
}

// Any -j counts, even -j 1, because parse_jobs lets no 0 through.
bool batch_mode(const options& opts) {
    return opts.in_place || opts.output_dir || opts.recursive || opts.json || opts.jobs != 0;
}

// Gathers the flags for characters without a form and for restoring escapes. The mode for invalid
// input is not among them: invalid_flag gives that one separately, to be combined by the caller.
unsigned base_flags(const options& opts) {
    unsigned flags = 0;
    switch (opts.unmappable) {
        // Replacing needs no flag, so the default options give 0 here.
        case unmappable_mode::replace: break;
        case unmappable_mode::discard: flags |= hkhost::NON_ID_DISCARD; break;
        case unmappable_mode::hex: flags |= hkhost::NON_ID_REPLACE_HEX; break;
        case unmappable_mode::translit: flags |= hkhost::NON_ID_TRANSLIT; break;
    }
    // The two kinds are independent bits, so NI,IL sets both beside the mode chosen above.
    if (opts.restore_ni) flags |= hkhost::NON_ID_RESTORE_HEX;
    if (opts.restore_il) flags |= hkhost::ILLEGAL_RESTORE_HEX;
    return flags;
}

// stop is the absence of any flag, so its 0 can be combined with base_flags without changing them.
unsigned invalid_flag(invalid_mode mode) {
    switch (mode) {
        case invalid_mode::stop: return 0;
        case invalid_mode::discard: return hkhost::ILLEGAL_DISCARD;
        case invalid_mode::replace: return hkhost::ILLEGAL_REPLACE_CHAR;
        case invalid_mode::hex: return hkhost::ILLEGAL_REPLACE_HEX;
    }
    // Reached only by a value that is none of the named modes; it is treated like stop. As the
    // switch has no default, a compiler can warn when a new mode lacks its case.
    return 0;
}

}  // namespace hkcli
