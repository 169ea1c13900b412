// Where the converted text of one destination goes, chosen by what the
// destination is:
// - standard output ("-" or no -o), and anything that is not a regular file
//   (a device, a FIFO, a socket): written straight, as it comes;
// - a new file, or a regular file with one name in a writable directory:
//   written under a temporary name beside it, which replaces it only when
//   the whole conversion succeeded, with the old file's mode, owner and
//   group;
// - a regular file with several names (hard links), or one whose directory
//   cannot take a temporary file: converted into a temporary file (beside it
//   or in the temporary directory), then copied into the file itself, so
//   that every name sees the new text and the inode stays; only after the
//   whole conversion succeeded.
// A symbolic link is followed to its target, which is what gets replaced.
// Each destination is an object of its own, so that one run may write many.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace hkcli {

class output {
public:
    // The destination for a path, ready for writing; null with the reason
    // in error when it cannot be written. A file that does not exist yet is
    // made with new_mode less the umask.
    static std::unique_ptr<output> open(const std::string& path, std::string& error,
                                        mode_t new_mode = 0666);
    static std::unique_ptr<output> standard_output();
    // Text kept in memory, for a piece of a file written later in its place;
    // in a string given back by an earlier piece, whose room is kept.
    static std::unique_ptr<output> memory(std::string room = {});
    std::string take_text() { return std::move(text_); }

    output(const output&) = delete;
    output& operator=(const output&) = delete;
    ~output();

    bool write(const char* data, std::size_t size);
    // Makes the output final: the temporary file replaces the destination
    // or is copied into it.
    bool commit();
    // Drops what was written under a temporary name; the destination is
    // untouched (text written straight to a device stays written).
    void discard();

    const std::string& name() const { return display_name_; }
    // The regular file that commit() replaces or rewrites; empty for a
    // destination written straight.
    const std::string& target() const { return target_; }

    // A batch asks for this before its jobs start: then the first SIGINT or
    // SIGTERM makes every later write fail instead of ending the process,
    // and stop_requested() tells the signal.
    static void stop_at_signals();
    static int stop_requested();
    const std::string& error() const { return error_; }

private:
    enum class strategy { direct, replace, in_place, memory };
    output(strategy how, std::string display_name) : how_(how), display_name_(std::move(display_name)) {}
    static std::unique_ptr<output> open_regular(const std::string& path, const std::string& target,
                                                mode_t new_mode,
                                                std::string& error);
    bool copy_into_target();
    bool fail(const std::string& what, int error_number);

    strategy how_;
    int fd_ = -1;          // where write() goes
    bool owns_fd_ = true;  // not standard output
    std::string target_;   // the file replaced or written in place
    std::string temp_;     // the temporary file, while it exists
    int pending_slot_ = -1;  // where the signal handler finds temp_
    int target_fd_ = -1;   // in place: the destination, opened for writing
    std::string display_name_;
    std::string error_;
    std::string text_;  // memory
};

}  // namespace hkcli
