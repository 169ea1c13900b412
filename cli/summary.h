// What --check tells of a batch over trees: a line for each file that would
// lose something, then the totals (files, bytes, each character without a
// form with its count, invalid sequences); or all of it as one JSON document.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/report.h"
#include "host/hkconv_host.h"

namespace hkcli {

class tree_report {
public:
    tree_report(const hkhost::codeset& from, const hkhost::codeset& to, bool json)
        : from_(from), to_(to), json_(json) {}

    // One file examined; headline is the first line of its own report,
    // printed (as text) when the file would lose something.
    void add_file(const std::string& name, std::uint64_t bytes, const check_report& found,
                  const std::string& headline);
    void add_unreadable(const std::string& name);
    // The totals, or the whole JSON document, on standard output.
    void print(bool interrupted) const;

private:
    struct total {
        std::uint64_t count = 0;
        std::uint64_t files = 0;
        std::size_t order = 0;
    };
    std::string file_json(const std::string& name, std::uint64_t bytes, const check_report& found,
                          bool lost) const;
    std::string character_json(const std::string& bytes) const;
    void print_text(bool interrupted) const;
    void print_json(bool interrupted) const;
    std::vector<std::pair<std::string, total>> unmappable_in_order() const;

    const hkhost::codeset& from_;
    const hkhost::codeset& to_;
    bool json_;
    std::uint64_t files_ = 0, losing_ = 0, bytes_ = 0, characters_ = 0;
    std::uint64_t invalid_ = 0, invalid_files_ = 0, cut_off_ = 0;
    std::map<std::string, total> unmappable_;
    std::vector<std::string> unreadable_;
    std::vector<std::string> file_objects_;  // JSON, one a file
};

// A JSON string for text that may hold any bytes: bytes that are not UTF-8
// become U+FFFD.
std::string json_string(std::string_view text);

}  // namespace hkcli
