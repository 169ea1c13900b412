// What the command tells about a conversion: the counts of each outcome, the
// warnings and the -v summary, and the --check report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/options.h"
#include "cli/positions.h"
#include "host/hkconv_host.h"

namespace hkcli {

void print_error(const std::string& message);

// What a job of a batch would print, kept so that each file's messages come
// out together and in the order of the files, whichever job ends first.
struct captured_text {
    std::string out;  // for standard output (the --check report)
    std::string err;  // for standard error
};
// Sends what this thread prints to sink until it is called with null.
void capture_messages(captured_text* sink);
// Prints what was captured elsewhere, as this thread prints.
void print_captured(const captured_text& text);

// "U+20AC '€'" for a UTF-8 source, the bytes otherwise.
std::string describe_char(std::string_view bytes, hkhost::codeset_family family);

// What became of a character without a form in the target code set.
enum class fate { replaced, omitted, escaped, transliterated };
// The fate that a mode asks for.
fate asked_fate(unmappable_mode mode);

// The outcomes of one input, or of a whole run, each counted as it
// happened.
struct counts {
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t unmappable[4] = {};  // characters, by fate
    std::uint64_t invalid = 0;         // invalid sequences handled by the mode
    std::uint64_t byte_order_marks = 0;
    std::uint64_t replaced_bytes = 0;  // --string: the module's count, in input bytes
    std::optional<position> first_unmappable[4];
    std::optional<position> first_invalid;

    void note_unmappable(fate f, const position& pos) { add_unmappable(f, 1, pos); }
    // n characters, the first of the input at pos if none was before.
    void add_unmappable(fate f, std::uint64_t n, const position& pos);
    void note_invalid(const position& pos);
    void add(const counts& other);
    // Adds the counts of a later part of the same input, whose first places
    // count where this part has none.
    void append(const counts& later);
};

// The warnings that end the conversion of one input: what was replaced or
// omitted, and where first. True when the exit status must say so.
bool report_losses(const counts& c, const std::string& name, const std::string& target,
                   const options& opts);

// The -v line.
std::string summary(const counts& c, const options& opts);

// What --check finds in one input.
class check_report {
public:
    void note_converted(std::uint64_t characters) { converted_ += characters; }
    void note_unmappable(std::string_view bytes, const position& pos) {
        note(unmappable_, bytes, pos);
    }
    // Counts a character of a kind already met, whose place is not needed;
    // false for a new kind, which note_unmappable must place.
    bool note_known_unmappable(std::string_view bytes);
    void note_invalid(std::string_view bytes, const position& pos) { ++invalid_kind(bytes, &pos).count; }
    // An invalid part of a kind already noted, whose place is not needed.
    void note_known_invalid(std::string_view bytes) { ++invalid_kind(bytes, nullptr).count; }
    void note_cut_off(std::string_view bytes, const position& pos) {
        cut_off_ = {std::string(bytes), pos};
    }
    // Prints the report on standard output; true when anything would be
    // lost.
    bool print(const std::string& name, const std::string& target,
               hkhost::codeset_family source) const;

    struct finding {
        std::uint64_t count = 0;
        position first;
        std::size_t order = 0;
    };
    // What was found, each kind in the order first met.
    std::uint64_t converted() const { return converted_; }
    std::vector<std::pair<std::string, finding>> unmappable() const { return in_order(unmappable_); }
    std::vector<std::pair<std::string, finding>> invalid() const { return in_order(invalid_); }
    const std::optional<std::pair<std::string, position>>& cut_off() const { return cut_off_; }

private:
    // Hashed: random input has thousands of kinds of invalid parts, and a
    // part every few bytes.
    struct bytes_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using findings = std::unordered_map<std::string, finding, bytes_hash, std::equal_to<>>;
    void note(findings& where, std::string_view bytes, const position& pos);
    // The finding of a kind of invalid part, made where it is new (first at
    // pos, which only a new kind needs).
    finding& invalid_kind(std::string_view bytes, const position* pos);
    static std::vector<std::pair<std::string, finding>> in_order(const findings& m);
    // The same by pointer, without a copy of each kind: random input has
    // hundreds of thousands.
    static std::vector<const findings::value_type*> sorted(const findings& m);

    std::uint64_t converted_ = 0;
    findings unmappable_;
    findings invalid_;
    // The kinds of invalid parts of one and two bytes, by their bytes, once
    // the input shows itself dirty: most parts of random input are such,
    // and each costs a hash and a search of invalid_ without. Pointers into
    // invalid_, so a copy starts without them.
    struct short_kinds {
        std::vector<finding*> slots;
        std::uint64_t notes = 0;
        short_kinds() = default;
        short_kinds(const short_kinds&) {}
        short_kinds& operator=(const short_kinds&) {
            slots.clear();
            notes = 0;
            return *this;
        }
        short_kinds(short_kinds&&) = default;
        short_kinds& operator=(short_kinds&&) = default;
    };
    short_kinds short_invalid_;
    // The kinds of characters without a form of two bytes and of three in
    // UTF-8, the same way: random text has one every few dozen bytes.
    short_kinds short_unmappable_;
    std::optional<std::pair<std::string, position>> cut_off_;
    std::size_t next_order_ = 0;
};

}  // namespace hkcli
