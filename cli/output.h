// Where the converted text goes: standard output, or a file that is written
// under a temporary name beside it and renamed into place only when the
// whole conversion succeeded.
#pragma once

#include <cstddef>
#include <string>

namespace hkcli {

class output {
public:
    output() = default;  // standard output
    output(const output&) = delete;
    output& operator=(const output&) = delete;
    ~output();

    // Creates the temporary file for path; on failure returns false and sets
    // the error text.
    bool open_file(const std::string& path);

    bool write(const char* data, std::size_t size);
    // Makes the output final: renames the temporary file into place.
    bool commit();
    // Drops the temporary file; the file named by the user is untouched.
    void discard();

    const std::string& name() const { return display_name_; }
    const std::string& error() const { return error_; }

private:
    int fd_ = 1;
    std::string path_;
    std::string temp_path_;
    std::string display_name_ = "standard output";
    std::string error_;
};

}  // namespace hkcli
