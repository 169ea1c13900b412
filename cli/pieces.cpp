// Why a file may be cut after any newline byte and each piece converted by a
// conversion of its own that starts fresh: a newline (0x0A) is never part of
// a multi-byte character in either direction (UTF-8 continuation bytes are
// 0x80-0xBF, Big5-HKSCS trail bytes 0x40-0x7E and 0xA1-0xFE), never part of
// a composition (a letter followed by a combining mark), never part of a hex
// escape (NI-- or IL-- and hex digits), and never part of an invalid
// sequence (it breaks one and is read again). So no conversion holds
// anything after it, and the piece after it reads as it would in one run.
// What depends on the whole file is carried over: each piece starts at the
// file's own offset and line, its losses are counted and reported once for
// the file, and only the file's start may hold a byte-order mark.
#include "cli/pieces.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/stream.h"

namespace hkcli {

namespace {

constexpr std::uint64_t piece_size = 2u << 20;

struct piece {
    std::uint64_t length = 0;
    position start;
};

// Finds the pieces one after the other: each ends at the first newline at
// least piece_size bytes after its start, or at the end of the file. Only
// the bytes around each cut are read here; the lines of a piece are counted
// by the job that converts it.
class planner {
public:
    explicit planner(int fd) : fd_(fd), buf_(64u << 10) {}

    std::optional<std::pair<std::uint64_t, std::uint64_t>> next() {
        if (ended_) return std::nullopt;
        const std::uint64_t start = offset_;
        std::uint64_t at = offset_ + piece_size - 1;
        while (true) {
            const ssize_t n = pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(at));
            if (n <= 0) {
                // The end of the file (a read error is met again by the
                // piece's own reads, which report it).
                ended_ = true;
                at = std::max(at, start);
                break;
            }
            const auto size = static_cast<std::size_t>(n);
            if (const void* nl = std::memchr(buf_.data(), '\n', size)) {
                at += static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
                break;
            }
            at += size;
        }
        if (ended_) at = std::min(at, file_end());
        offset_ = at;
        if (at == start) return std::nullopt;
        return std::pair{start, at - start};
    }

private:
    std::uint64_t file_end() const {
        struct stat st;
        return fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : offset_;
    }

    int fd_;
    std::vector<char> buf_;
    std::uint64_t offset_ = 0;
    bool ended_ = false;
};

// The newline bytes in length bytes of fd from offset.
std::uint64_t count_newlines(int fd, std::uint64_t offset, std::uint64_t length) {
    std::vector<char> buf(64u << 10);
    std::uint64_t lines = 0;
    while (length > 0) {
        const ssize_t n = pread(fd, buf.data(), std::min<std::uint64_t>(buf.size(), length),
                                static_cast<off_t>(offset));
        if (n <= 0) break;
        lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return lines;
}

struct piece_result {
    captured_text text;
    file_outcome outcome;
    counts sum;
    std::string converted;
};

// One piece through a conversion of its own, its text kept in memory. Its
// losses are not reported by the piece but once for the file.
piece_result convert_piece(const setup& s, const options& quiet, const input& whole,
                           const piece& p, std::string room) {
    piece_result r;
    capture_messages(&r.text);
    input part = input::piece(whole, p.length, p.start);
    std::unique_ptr<output> out = output::memory(std::move(room));
    const setup ps{s.mod, s.from, s.to, quiet, *out};
    r.outcome = stream_input(ps, part, false, r.sum);
    r.converted = out->take_text();
    capture_messages(nullptr);
    return r;
}

class piece_run {
public:
    piece_run(const setup& s, input& in, unsigned threads)
        : s_(s), in_(in), quiet_(s.opts), plan_(in.fd()), threads_(threads),
          window_(2 * threads) {
        quiet_.silent = true;
        quiet_.losses_shown_later = !s.opts.silent;
    }

    file_outcome run(counts& sum);

private:
    void work();
    std::uint64_t publish_newlines(std::size_t i, std::uint64_t newlines);
    bool take(piece_result& r);

    const setup& s_;
    input& in_;
    options quiet_;
    planner plan_;
    const unsigned threads_;
    // Pieces started but not yet written: room for each job to go on while
    // the oldest piece is still being converted.
    const std::size_t window_;

    std::mutex m_;
    std::condition_variable changed_;
    std::map<std::size_t, piece_result> done_;
    std::vector<std::string> spare_;  // the room of pieces written
    std::map<std::size_t, std::uint64_t> newlines_;  // in each piece counted
    std::vector<std::uint64_t> first_lines_{1};      // of the pieces 0, 1, ... known
    std::size_t started_ = 0, written_ = 0;
    bool planned_all_ = false, halted_ = false;

    counts file_;
    exit_status worst_ = exit_ok;
    file_end end_ = file_end::converted;
};

// The line a piece starts at is known once the newlines of every piece
// before it are counted.
std::uint64_t piece_run::publish_newlines(std::size_t i, std::uint64_t newlines) {
    std::unique_lock lock(m_);
    newlines_[i] = newlines;
    while (first_lines_.size() <= newlines_.size() && newlines_.contains(first_lines_.size() - 1))
        first_lines_.push_back(first_lines_.back() + newlines_.at(first_lines_.size() - 1));
    changed_.notify_all();
    changed_.wait(lock, [&] { return first_lines_.size() > i; });
    return first_lines_[i];
}

void piece_run::work() {
    while (true) {
        std::optional<std::pair<std::uint64_t, std::uint64_t>> cut;
        std::size_t i;
        std::string room;
        {
            std::unique_lock lock(m_);
            changed_.wait(lock, [&] {
                return halted_ || planned_all_ || started_ < written_ + window_;
            });
            if (halted_ || planned_all_) return;
            cut = plan_.next();
            if (!cut) {
                planned_all_ = true;
                changed_.notify_all();
                return;
            }
            i = started_++;
            if (!spare_.empty()) {
                room = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        const auto [offset, length] = *cut;
        const std::uint64_t line = publish_newlines(i, count_newlines(in_.fd(), offset, length));
        piece_result r = convert_piece(s_, quiet_, in_, {length, {offset, line, 1}}, std::move(room));
        {
            std::lock_guard lock(m_);
            done_.emplace(i, std::move(r));
        }
        changed_.notify_all();
    }
}

// Writes a piece's text and prints its messages; false when nothing after
// it may be written.
bool piece_run::take(piece_result& r) {
    print_captured(r.text);
    file_.append(r.sum);
    worst_ = std::max(worst_, r.outcome.status);
    if (!r.converted.empty() && !s_.out.write(r.converted.data(), r.converted.size())) {
        print_error(s_.out.error());
        worst_ = exit_trouble;
        end_ = file_end::stopped;
        return false;
    }
    if (r.outcome.end != file_end::converted) {
        end_ = r.outcome.end;
        return false;
    }
    return true;
}

file_outcome piece_run::run(counts& sum) {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads_; ++t) pool.emplace_back([this] { work(); });
    while (true) {
        std::optional<piece_result> r;
        {
            std::unique_lock lock(m_);
            changed_.wait(lock, [&] {
                return done_.contains(written_) || (planned_all_ && written_ == started_);
            });
            if (!done_.contains(written_)) break;
            r = std::move(done_.at(written_));
            done_.erase(written_);
        }
        const bool go_on = take(*r);
        {
            std::lock_guard lock(m_);
            // The written text's room serves a later piece, which then
            // touches no new memory.
            spare_.push_back(std::move(r->converted));
            ++written_;
            if (!go_on) halted_ = true;
        }
        changed_.notify_all();
        if (!go_on) break;
    }
    pool.clear();
    // The pieces were converted without their warnings: they are the
    // file's, given once with its first places when it was converted to its
    // end.
    if (end_ == file_end::converted &&
        report_losses(file_, in_.name(), std::string(s_.to.name), s_.opts))
        worst_ = std::max(worst_, exit_conversion);
    sum.add(file_);
    return {worst_, end_};
}

}  // namespace

file_outcome convert_in_pieces(const setup& s, input& in, unsigned threads, counts& sum) {
    return piece_run(s, in, threads).run(sum);
}

}  // namespace hkcli
