// Our stand-in for the host's iconv facility: finds the module for a pair of
// code-set names in a module directory, loads it with the dynamic loader and
// drives its entry points through an RAII conversion handle. Every call
// reports its outcome as a value; nothing here throws for a failed
// conversion.
//
// The host knows the modules only through their exported entry points, as
// the one header it shares with them (generic_iconv/icv_interface.h) gives
// them; it includes nothing else of the engine and never links it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "generic_iconv/icv_interface.h"

namespace hkhost {

// Behaviour bits of a conversion, the word given at opening and read and
// written by control requests. The first bit set in the order of the
// illegal-input and non-identical steps decides.
// The values are the modules' own (icv_interface.h).
enum behaviour : unsigned {
    SKIP_NUL = GEN_SKIP_NUL,
    ILLEGAL_REPLACE_CHAR = GEN_ILLEGAL_REPLACE_CHAR,
    ILLEGAL_DISCARD = GEN_ILLEGAL_DISCARD,
    ILLEGAL_REPLACE_HEX = GEN_ILLEGAL_REPLACE_HEX,
    ILLEGAL_RESTORE_HEX = GEN_ILLEGAL_RESTORE_HEX,
    NON_ID_DISCARD = GEN_NON_ID_DISCARD,
    NON_ID_REPLACE_HEX = GEN_NON_ID_REPLACE_HEX,
    NON_ID_RESTORE_HEX = GEN_NON_ID_RESTORE_HEX,
    NON_ID_TRANSLIT = GEN_NON_ID_TRANSLIT,
};

// The two bits that the whole-string call passes on; it drops the others.
inline constexpr unsigned STRING_FLAGS_MASK = GEN_STRING_FLAGS;

// Control requests of a conversion.
enum class control_request : int {
    get_flags = ICVCTL_GET_FLAGS,
    get_discard = ICVCTL_GET_DISCARD,
    get_translit = ICVCTL_GET_TRANSLIT,
    set_flags = ICVCTL_SET_FLAGS,
    set_discard = ICVCTL_SET_DISCARD,
    set_translit = ICVCTL_SET_TRANSLIT,
    get_reserved = ICVCTL_GET_RESERVED,
};

// ---------------------------------------------------------------------------
// Code-set names.

// What the host knows about a code set besides its names: how long the
// character that begins at a byte is, and which bytes of a broken sequence
// are its invalid part, so that a caller can count columns, step through
// text one character at a time and read again the byte that broke a
// sequence.
enum class codeset_family { utf8, big5 };

// The names of the code sets that the modules join, as module file names
// spell them; the one place they are written.
inline constexpr std::string_view UTF8_CODESET = "UTF-8";
inline constexpr std::string_view BIG5HKSCS2008_CODESET = "BIG5-HKSCS2008";

struct codeset {
    std::string_view name;  // the name used in module file names
    std::vector<std::string_view> aliases;
    codeset_family family;
};

// All code sets the host accepts, each with its aliases, in one table.
const std::vector<codeset>& codesets();

// The code set that a name or alias stands for, or null for a name the host
// does not know. Case and the characters '-', '_', ':' and space do not
// matter, so "big5hkscs2008", "BIG5_HKSCS" and "BIG5-HKSCS:2008" all name
// one code set.
const codeset* find_codeset(std::string_view name);

// Bytes of the sequence that begins at p (at least 1, at most n; n > 0), as
// a reader steps through text and as a module refuses it: a whole
// character, or the invalid part of a broken sequence, the lead byte and the
// continuation bytes that were valid so far. The byte that broke a sequence
// is not part of it and is to be read again as the start of a character, so
// that "C3 41" loses no "A" and "C3 0A" no line. A byte that cannot begin a
// character counts as one; a sequence refused although its shape is whole
// (an overlong form, a code without a mapping) is invalid whole.
std::size_t sequence_length(codeset_family family, const unsigned char* p, std::size_t n);

// The place, in the n bytes at p, of the first byte that broke a sequence:
// the byte after a lead and the continuation bytes that were valid so far
// (as sequence_length counts them), fewer than the lead's character needs.
// n when no byte there broke one.
std::size_t first_breaking_byte(codeset_family family, const unsigned char* p, std::size_t n);

// Whether a sequence (as sequence_length counts them) begins at a byte b
// whatever comes before it: b can be no later byte of one.
bool begins_sequence_after_anything(codeset_family family, unsigned char b);

// The end of the last byte in [0, n) after which no conversion between the
// host's code sets holds anything back: a byte below 0x40 that is no digit
// and no '-' (a newline, a space, most punctuation) ends every character,
// every composition and every hex escape. 0 when there is none.
std::size_t last_clean_cut(const unsigned char* p, std::size_t n);

// Bytes that a module from one code set to another writes only for a
// character that has no form in the target: U+FFFD in UTF-8 from Big5,
// whose codes never mean U+FFFD themselves. Empty where the replacement is
// an ordinary character of the source too (the "?" of Big5 from UTF-8).
std::string_view lost_character_mark(const codeset& from, const codeset& to);

// ---------------------------------------------------------------------------
// Outcomes.

enum class status {
    ok,
    output_full,         // E2BIG: make room and call again
    incomplete,          // EINVAL: the input ends inside a character
    invalid,             // EILSEQ: invalid input, or a character that cannot be converted
    bad_handle,          // EBADF
    not_supported,       // ENOTSUP: a control request the module does not offer
    out_of_memory,       // ENOMEM
    other,               // any other errno
};

// The outcome of a converting call, a reset or a whole-string call.
struct result {
    status code = status::ok;
    int error_number = 0;      // errno when the module failed, else 0
    std::size_t consumed = 0;  // input bytes consumed
    std::size_t written = 0;   // output bytes written
    std::size_t non_identical = 0;  // the module's count of this call: input
                                    // bytes of characters converted non-identically
    bool ok() const { return code == status::ok; }
};

struct control_result {
    status code = status::ok;
    int error_number = 0;
    int value = 0;  // what a get request stored
    bool ok() const { return code == status::ok; }
};

status status_from_errno(int error_number);
// The status of a call that failed: as status_from_errno, but a failure
// that left errno 0 is status::other, never ok.
status failure_status(int error_number);
std::string_view status_name(status code);

// Why a module could not be found, loaded or opened.
enum class load_status {
    unknown_codeset,
    no_module,
    load_failed,
    missing_entry_point,
    open_failed,
};

struct load_error {
    load_status code;
    std::string message;  // complete, for a person
    std::string detail;   // the name, path or symbol concerned
};

template <typename T>
using outcome = std::variant<T, load_error>;

// ---------------------------------------------------------------------------
// Modules and conversions.

struct entry_points;
class conversion;

// A loaded module. Copies share the library; it is unloaded when the last
// copy and the last conversion opened from it are gone.
class module {
public:
    // Loads the module file at an absolute path (a relative path is made
    // absolute against the working directory first).
    static outcome<module> load(const std::filesystem::path& file);

    const std::filesystem::path& path() const;
    std::optional<int> lib_version() const;

    // Opens a conversion with _icv_open, or with _icv_open_attr when
    // behaviour bits are given.
    outcome<conversion> open(std::optional<unsigned> flags = std::nullopt) const;

    // Converts a whole string in one call; only the bits of
    // STRING_FLAGS_MASK take effect.
    result convert_string(std::string_view in, std::span<char> out, int flags) const;

private:
    struct library;
    explicit module(std::shared_ptr<const library> lib) : lib_(std::move(lib)) {}
    std::shared_ptr<const library> lib_;
    friend class conversion;
};

// One open conversion; closed when destroyed.
class conversion {
public:
    conversion(conversion&& other) noexcept;
    conversion& operator=(conversion&& other) noexcept;
    conversion(const conversion&) = delete;
    conversion& operator=(const conversion&) = delete;
    ~conversion();

    // Converts as much of in as fits into out. An empty input converts
    // nothing (it is not a reset).
    result convert(std::string_view in, std::span<char> out);
    // Writes what the conversion still holds into out and returns it to its
    // initial state.
    result flush(std::span<char> out);
    // Returns the conversion to its initial state without writing; held
    // characters stay held.
    result reset();

    control_result control(control_request request, int value = 0);
    // The behaviour word, and setting it as a whole.
    control_result flags() { return control(control_request::get_flags); }
    control_result set_flags(unsigned flags) {
        return control(control_request::set_flags, static_cast<int>(flags));
    }

private:
    conversion(std::shared_ptr<const module::library> lib, void* handle)
        : lib_(std::move(lib)), handle_(handle) {}
    result call(const char** in, std::size_t* inleft, std::span<char> out);
    std::shared_ptr<const module::library> lib_;
    void* handle_;
    friend class module;
};

// ---------------------------------------------------------------------------
// Finding modules.

// ../lib/iconv beside the directory of the running executable, as an
// absolute path.
std::filesystem::path default_module_dir();

// The file name of the module that converts from one code set to another.
std::string module_file_name(const codeset& from, const codeset& to);

// Finds and loads the module for two code-set names in a directory.
outcome<module> find_module(const std::filesystem::path& dir, std::string_view from,
                            std::string_view to);

struct available_conversion {
    std::string from;  // as written in the file name
    std::string to;
    std::filesystem::path file;
};

// The modules ("FROM%TO.so") in a directory, sorted by name; empty when the
// directory cannot be read.
std::vector<available_conversion> list_conversions(const std::filesystem::path& dir);

}  // namespace hkhost
