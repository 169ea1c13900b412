// Where the converted text of one destination goes, chosen by what the
// destination is:
// - standard output ("-" or no -o), and anything that is not a regular file
//   (a device, a FIFO, a socket): written straight, as it comes;
// - a new file, or a regular file with one name in a writable directory:
//   written under a temporary name beside it (".NAME.hkconv-new-XXXXXX"),
//   synced when it replaces a file (commit(), or once for a group: see
//   output_group.h), and renamed over it only when the whole conversion
//   succeeded, with the old file's mode, owner and group; the name holds
//   the old text or the new, whole, at every moment;
// - a regular file with several names (hard links), one whose directory
//   cannot take a temporary file, or one whose owner the new file could not
//   get: converted into a temporary file (beside it or in the temporary
//   directory), then copied into the file itself, so that every name sees
//   the new text and the inode stays. Before the first old byte is
//   overwritten, a copy of the original ("NAME.hkconv-original-XXXXXX",
//   with its owner, mode and times) is written and synced beside it, or in
//   the temporary directory when the directory takes no new file; it is
//   removed once the new text is synced. Signals wait while the file is
//   rewritten, and a failure puts the original back.
// A symbolic link is followed to its target, which is what gets replaced.
// Each destination is an object of its own, so that one run may write many.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/backup.h"

namespace hkcli {

// How many outputs may wait for their commit at once (beside those of the
// jobs under way), each with its temporary file: a batch keeps its group
// and the results that wait to be taken within it.
constexpr std::size_t most_waiting_outputs = 1024;

// Whether two paths lead to one file (device and inode), so that another
// name of an input is caught too.
bool same_file(const std::string& a, const std::string& b);

// Makes a new name or a removed one in dir last through a power loss; false
// with errno set.
bool sync_directory(const std::string& dir);

class output {
public:
    // The destination for a path, ready for writing; null with the reason
    // in error when it cannot be written. A file that does not exist yet is
    // made with new_mode less the umask.
    static std::unique_ptr<output> open(const std::string& path, std::string& error,
                                        mode_t new_mode = 0666);
    // The same, refused when the path leads to one of the inputs.
    static std::unique_ptr<output> open_apart_from(const std::string& path,
                                                   const std::vector<std::string>& inputs,
                                                   std::string& error);
    static std::unique_ptr<output> standard_output();
    // Text kept in memory, for a piece of a file written later in its place;
    // in a string given back by an earlier piece, whose room is kept.
    static std::unique_ptr<output> memory(std::string room = {});
    std::string take_text() { return std::move(text_); }

    output(const output&) = delete;
    output& operator=(const output&) = delete;
    ~output();

    // The file as it was when it was opened for reading, which it must still
    // be (device, inode, size, modification and change times) when it is
    // replaced by its own conversion; by default, as it was when the output
    // was opened.
    void expect_unchanged(const struct stat& st) { expected_ = st; }
    // Keeps the original under a backup name when commit() replaces it.
    void keep_backup(const backup_rule& rule) { backup_ = rule; }

    bool write(const char* data, std::size_t size);
    // Makes the output final: the temporary file replaces the destination
    // or is copied into it. When it fails, error() says why and what the
    // destination holds.
    bool commit();

    // The same in steps, for many outputs made final together (see
    // output_group.h), which sync what must be synced once for them all:
    // Whether the temporary file must be synced before it is renamed, since
    // it replaces a file (a new file replaces nothing, and a file rewritten
    // in place is guarded by a copy of its original).
    bool replaces_original() const { return how_ == strategy::replace && expected_.has_value(); }
    // The temporary file of the new text, open until commit_synced(), and
    // the file system it is on.
    int new_text_fd() const { return fd_; }
    std::optional<dev_t> new_text_device() const { return new_text_device_; }
    // Says the new text could not be synced; the destination is untouched.
    bool not_synced(int error_number);
    // commit() once the new text is synced, but the directory of a
    // replaced file not yet (target_directory()).
    bool commit_synced();
    std::string target_directory() const;
    bool sync_target_directory();
    // Says the directory could not be synced (found by another output).
    bool directory_not_synced(int error_number);
    // After a commit: a descriptor that holds the file the new one replaced
    // (-1 if none), for the caller to close where the cost of freeing it
    // does not hold up others; otherwise the output closes it when it goes.
    int take_replaced_file();
    // Drops what was written under a temporary name; the destination is
    // untouched (text written straight to a device stays written).
    void discard();

    const std::string& name() const { return display_name_; }
    // The regular file that commit() replaces or rewrites; empty for a
    // destination written straight.
    const std::string& target() const { return target_; }
    const std::string& error() const { return error_; }
    // After a failed commit: the destination holds what it held, untouched.
    bool untouched() const { return untouched_; }
    // After a failed commit: nothing failed, the file was refused (it
    // changed meanwhile, or its backup name is taken).
    bool refused() const { return refused_; }

    // A batch asks for this before its jobs start: then the first SIGINT or
    // SIGTERM makes every later write fail instead of ending the process,
    // and stop_requested() tells the signal.
    static void stop_at_signals();
    static int stop_requested();
    // Ends the process as the signal does, the temporary files removed.
    [[noreturn]] static void end_with_signal(int sig);

private:
    enum class strategy { direct, replace, in_place, memory };
    output(strategy how, std::string display_name) : how_(how), display_name_(std::move(display_name)) {}
    // found: the target as it is now, null when there is none.
    static std::unique_ptr<output> open_regular(const std::string& path, const std::string& target,
                                                const struct stat* found, mode_t new_mode,
                                                std::string& error);
    bool take_owner_and_mode(const struct stat& st);
    bool unchanged();
    bool commit_replace();
    bool commit_in_place();
    bool save_original(const struct stat& st);
    bool rewrite_target(off_t new_size);
    bool put_original_back(const struct stat& st);
    void drop_saved(bool with_backup);
    bool fail(const std::string& what, int error_number);
    bool refuse(const std::string& why);

    strategy how_;
    int fd_ = -1;          // where write() goes
    bool owns_fd_ = true;  // not standard output
    std::string target_;   // the file replaced or written in place
    std::string temp_;     // the temporary file, while it exists
    int pending_slot_ = -1;  // where the signal handler finds temp_
    int target_fd_ = -1;   // in place: the destination, opened for reading and writing
    int replaced_fd_ = -1;  // the file a rename replaced, until it is let go
    std::optional<dev_t> new_text_device_;  // where known: of the temporary file
    std::optional<struct stat> expected_;  // the destination as it must be at commit
    std::optional<backup_rule> backup_;
    std::string saved_;        // in place: the copy of the original, while it exists
    int saved_fd_ = -1;
    int saved_slot_ = -1;
    std::string backup_made_;  // the backup name given this commit
    bool untouched_ = true;
    bool refused_ = false;
    std::string display_name_;
    std::string error_;
    std::string text_;  // memory
};

}  // namespace hkcli
