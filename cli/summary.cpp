/*
 * Adds up what checking found in the files of a batch and writes it to standard output, as text or
 * as one JSON document. As text, add_file prints the headline of a losing file at once and print
 * adds the totals; as JSON, add_file stores the file's finished object as a string, and nothing
 * comes out until print joins them. So print belongs after the last add_file and add_unreadable.
 * The JSON is built by joining strings, with file names passing through json_string, and the same
 * UTF-8 test there decides whether a name also needs its bytes in hex.
 */
#include "cli/summary.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "encodings/UTF-8_bytes.h"

namespace hkcli {

namespace {

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The length of the well-formed (Unicode) UTF-8 character at p, or 0.
std::size_t utf8_length(const unsigned char* p, std::size_t n) {
    // Reads p[0] before looking at n, so n must be at least 1; both callers loop only while bytes
    // remain.
    const std::size_t len = utf8_bytes::unicode_sequence_length(p[0]);
    if (len <= 1) return len;
    // The range of the second byte depends on the first: after E0 it starts at A0, which rules out
    // overlong forms, and after ED it ends at 9F, which rules out surrogates. Testing n first
    // keeps the reads inside the text: E2 82 with n = 2 needs three bytes and gives 0.
    const utf8_bytes::byte_range second = utf8_bytes::unicode_second_byte(p[0]);
    if (n < len || p[1] < second.low || p[1] > second.high) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (!utf8_bytes::is_continuation(p[i])) return 0;
    return len;
}

std::string position_json(const position& pos) {
    return "{\"line\": " + std::to_string(pos.line) + ", \"column\": " + std::to_string(pos.column) +
           ", \"offset\": " + std::to_string(pos.offset) + "}";
}

std::string hex_of(const std::string& bytes) {
    return hex_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

template <typename Items, typename Make>
std::string json_array(const Items& items, Make make) {
    std::string s = "[";
    // s holds more than "[" once an item has been added, so the comma goes before each item but
    // the first. This needs make to return non-empty text.
    for (const auto& item : items) s += (s.size() > 1 ? ", " : "") + make(item);
    return s + "]";
}

// A file name is bytes: one that is not UTF-8, whose JSON string shows
// U+FFFD where it is not, also has its bytes in hex beside it.
std::optional<std::string> bytes_of_name(const std::string& name) {
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    // len is set by the test and then used by the step, so the walk moves a whole character at a
    // time. One malformed place is enough to give the hex of the entire name; an empty name gives
    // none.
    for (std::size_t i = 0, len = 0; i < name.size(); i += len)
        if ((len = utf8_length(p + i, name.size() - i)) == 0) return hex_of(name);
    return std::nullopt;
}

std::string name_bytes_json(const std::string& name) {
    // Brings its own leading comma, so it can only follow another member of an object.
    const auto bytes = bytes_of_name(name);
    return bytes ? ", \"name_bytes\": " + json_string(*bytes) : "";
}

// "unreadable_name_bytes", beside "unreadable" and in its order, when a name
// there is not UTF-8: null for a name that is.
std::string unreadable_bytes_json(const std::vector<std::string>& names) {
    if (std::ranges::none_of(names, [](const std::string& n) { return bytes_of_name(n).has_value(); }))
        return {};
    // Each name has an entry, null included, so that the same index finds a name in both arrays.
    return ", \"unreadable_name_bytes\": " + json_array(names, [](const std::string& n) {
               const auto bytes = bytes_of_name(n);
               return bytes ? json_string(*bytes) : std::string("null");
           });
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string s = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = p[i];
        if (b == '"' || b == '\\') {
            s += '\\';
            s += static_cast<char>(b);
        } else if (b < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", b);
            s += esc;
        } else if (std::size_t len = utf8_length(p + i, text.size() - i); len > 1) {
            // Copies the character whole and skips the ++i below, which would otherwise step past
            // the byte after it.
            s.append(text.substr(i, len));
            i += len;
            continue;
        } else if (len == 0) {
            // Only one byte is passed over, so reading resumes at the very next one: E2 82 41
            // gives two U+FFFD and then "A".
            s += "\\uFFFD";
        } else {
            s += static_cast<char>(b);
        }
        ++i;
    }
    return s + "\"";
}

void tree_report::add_file(const std::string& name, std::uint64_t bytes, const check_report& found,
                           const std::string& headline) {
    const auto unmappable = found.unmappable();
    const auto invalid = found.invalid();
    const bool lost = !unmappable.empty() || !invalid.empty() || found.cut_off();
    ++files_;
    bytes_ += bytes;
    characters_ += found.converted();
    if (lost) ++losing_;
    for (const auto& [b, f] : unmappable) {
        // The size is taken before the insertion, so new characters are numbered 0, 1, 2 as they
        // are met. For a character already there try_emplace changes nothing: if one file has A
        // and B and the next has B and C, B keeps 1 and C gets 2.
        auto [it, fresh] = unmappable_.try_emplace(b, total{0, 0, unmappable_.size()});
        it->second.count += f.count;
        ++it->second.files;
    }
    for (const auto& [b, f] : invalid) invalid_ += f.count;
    if (!invalid.empty()) ++invalid_files_;
    if (found.cut_off()) ++cut_off_;
    // The object is made now because found is not kept after this call.
    if (json_) file_objects_.push_back(file_json(name, bytes, found, lost));
    else if (lost) std::printf("%s\n", headline.c_str());
}

void tree_report::add_unreadable(const std::string& name) { unreadable_.push_back(name); }

std::vector<std::pair<std::string, tree_report::total>> tree_report::unmappable_in_order() const {
    std::vector<std::pair<std::string, total>> v(unmappable_.begin(), unmappable_.end());
    // The map runs in byte order; this restores the order of first meeting. No two entries share
    // an order, so an unstable sort will do.
    std::ranges::sort(v, {}, [](const auto& e) { return e.second.order; });
    return v;
}

// {"character": "U+20AC", "bytes": "E2 82 AC"}, without the code point when
// the source is not UTF-8.
std::string tree_report::character_json(const std::string& bytes) const {
    // The code point is the description up to its first space, or all of it if there is none. The
    // result has no braces, since the callers add further members to the same object.
    const std::string described = describe_char(bytes, from_.family);
    std::string s = "\"character\": ";
    s += described.starts_with("U+") ? json_string(described.substr(0, described.find(' ')))
                                     : std::string("null");
    return s + ", \"bytes\": " + json_string(hex_of(bytes));
}

std::string tree_report::file_json(const std::string& name, std::uint64_t bytes,
                                   const check_report& found, bool lost) const {
    std::string s = "{\"name\": " + json_string(name) + name_bytes_json(name) +
                    ", \"bytes\": " + std::to_string(bytes) +
                    ", \"characters\": " + std::to_string(found.converted()) +
                    ", \"lost\": " + (lost ? "true" : "false");
    s += ", \"unmappable\": " + json_array(found.unmappable(), [&](const auto& e) {
             return std::string("{") + character_json(e.first) + ", \"count\": " + std::to_string(e.second.count) +
                    ", \"first\": " + position_json(e.second.first) + "}";
         });
    s += ", \"invalid\": " + json_array(found.invalid(), [](const auto& e) {
             return "{\"bytes\": " + json_string(hex_of(e.first)) +
                    ", \"count\": " + std::to_string(e.second.count) +
                    ", \"first\": " + position_json(e.second.first) + "}";
         });
    s += ", \"incomplete\": ";
    // Here "incomplete" is an object or null, as a file can end only once; in the summary of
    // print_json the same name holds a number of files.
    if (const auto& cut = found.cut_off())
        s += "{\"bytes\": " + json_string(hex_of(cut->first)) + ", \"at\": " +
             position_json(cut->second) + "}";
    else
        s += "null";
    return s + "}";
}

void tree_report::print(bool interrupted) const {
    if (json_) print_json(interrupted);
    else print_text(interrupted);
}

void tree_report::print_text(bool interrupted) const {
    // This line is printed even when all the counts are zero; each of those below appears only if
    // it has something to tell.
    std::printf("%s%s, %s, %s: %s would lose something\n", interrupted ? "Interrupted after " : "",
                plural(files_, "file", "files").c_str(), plural(bytes_, "byte", "bytes").c_str(),
                plural(characters_, "character", "characters").c_str(),
                plural(losing_, "file", "files").c_str());
    for (const auto& [bytes, t] : unmappable_in_order())
        std::printf("  %s has no %s form: %s, in %s\n", describe_char(bytes, from_.family).c_str(),
                    std::string(to_.name).c_str(), plural(t.count, "time", "times").c_str(),
                    plural(t.files, "file", "files").c_str());
    if (invalid_ > 0)
        std::printf("  %s, in %s\n", plural(invalid_, "invalid sequence", "invalid sequences").c_str(),
                    plural(invalid_files_, "file", "files").c_str());
    if (cut_off_ > 0)
        std::printf("  %s ending in an incomplete character\n",
                    plural(cut_off_, "file", "files").c_str());
    if (!unreadable_.empty())
        std::printf("  %s could not be read\n",
                    plural(unreadable_.size(), "file", "files").c_str());
}

void tree_report::print_json(bool interrupted) const {
    std::string s = "{\"from\": " + json_string(from_.name) + ", \"to\": " + json_string(to_.name);
    // These are finished JSON objects, so they go in as they are; json_string would turn them into
    // quoted strings.
    s += ", \"files\": " + json_array(file_objects_, [](const std::string& f) { return f; });
    s += ", \"unreadable\": " + json_array(unreadable_, [](const std::string& n) { return json_string(n); });
    s += unreadable_bytes_json(unreadable_);
    // Inside the summary "unmappable" counts over the whole batch, and "unreadable" is a number
    // where the member outside is the list of names.
    s += ", \"summary\": {\"files\": " + std::to_string(files_) +
         ", \"files_losing\": " + std::to_string(losing_) + ", \"bytes\": " + std::to_string(bytes_) +
         ", \"characters\": " + std::to_string(characters_);
    s += ", \"unmappable\": " + json_array(unmappable_in_order(), [&](const auto& e) {
             return std::string("{") + character_json(e.first) + ", \"count\": " + std::to_string(e.second.count) +
                    ", \"files\": " + std::to_string(e.second.files) + "}";
         });
    s += ", \"invalid_sequences\": " + std::to_string(invalid_) +
         ", \"incomplete\": " + std::to_string(cut_off_) +
         ", \"unreadable\": " + std::to_string(unreadable_.size()) +
         ", \"interrupted\": " + (interrupted ? "true" : "false") + "}}\n";
    // fputs stops at a NUL and reads no % as a format: names may hold a %, and json_string writes
    // control bytes as escapes.
    std::fputs(s.c_str(), stdout);
}

}  // namespace hkcli
