// The streaming core. Whole stretches of input go through the module in one
// call each; per-character work happens only where a call cannot tell what
// happened: a call that stopped (its count is not returned), a stretch with
// characters whose outcome must be counted and placed, and the invalid part
// of a broken sequence, which the command handles itself so that the byte
// that broke the sequence is read again.
//
// A stretch ends after a byte after which no conversion holds anything
// (hkhost::last_clean_cut), so a second conversion that starts fresh at the
// stretch reads it exactly as the main one did; that is how the characters
// of a stretch are seen one by one when they must be.
#include "cli/stream.h"

#include "cli/invalid_parts.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hkcli {

namespace {

constexpr std::size_t in_buffer_size = 128 * 1024;
// Room for the output of a full input buffer under any behaviour; a call
// that still finds the output full is handled, only more slowly.
constexpr std::size_t out_buffer_size = 16 * in_buffer_size;

// The most input bytes of one call where nothing was lost recently.
constexpr std::size_t largest_piece = 4096;

// A buffer whose bytes are not zeroed when it is made: an input of a few
// bytes then touches a few pages of its megabytes, which counts when a batch
// converts thousands of small files.
template <typename T>
struct unzeroed_allocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = unzeroed_allocator<U>;
    };
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
};
template <typename T>
using buffer = std::vector<T, unzeroed_allocator<T>>;

constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";

std::string_view text(const unsigned char* p, std::size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}

// Bytes below 0x80 are ASCII characters in every code set the host knows,
// and every module converts them as themselves: nothing in them can lack a
// form.
bool all_ascii(const unsigned char* p, std::size_t n) {
    unsigned char any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= p[i];
    return any < 0x80;
}

bool contains(std::span<const char> out, std::string_view mark) {
    return !mark.empty() &&
           memmem(out.data(), out.size(), mark.data(), mark.size()) != nullptr;
}

// The end of the first byte at or after from, and before n, after which
// nothing is held; 0 when there is none. A clean byte lies in [from, m)
// exactly when the last clean cut before m is past from, so the least such
// m is found by halving.
std::size_t first_clean_cut(const unsigned char* p, std::size_t from, std::size_t n) {
    if (hkhost::last_clean_cut(p, n) <= from) return 0;
    std::size_t lo = from, hi = n;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (hkhost::last_clean_cut(p, mid) > from ? hi : lo) = mid;
    }
    return hi;
}

// A cut inside the n bytes at p after which nothing is held, or 0 when
// there is none: the last at or before the middle, or else the first after
// it, so that every part is at most half as long two halvings on.
std::size_t halving_cut(const unsigned char* p, std::size_t n) {
    if (n < 2) return 0;
    const std::size_t middle = (n + 1) / 2;
    if (std::size_t cut = hkhost::last_clean_cut(p, middle); cut > 0) return cut;
    return first_clean_cut(p, middle, n - 1);
}

// What one step of the loop leaves: go on, or the outcome of the input.
struct step {
    bool finished = false;
    file_outcome outcome;
    static step go_on() { return {}; }
    static step finish(exit_status status, file_end end) { return {true, {status, end}}; }
};

class stream_job {
public:
    stream_job(const setup& s, input& in, bool checking);
    file_outcome run();
    const counts& file() const { return file_; }
    const check_report& found() const { return report_; }

private:
    // Input and output buffers.
    const unsigned char* next() const { return inbuf_.data() + begin_; }
    std::size_t available() const { return end_ - begin_; }
    std::span<char> room() { return {outbuf_.data() + used_, outbuf_.size() - used_}; }
    step read_more();
    bool write_out();

    // Conversions.
    bool open_into(std::optional<hkhost::conversion>& conv, unsigned flags);
    step module_failed(const hkhost::result& r);

    // The loop.
    step skip_byte_order_mark();
    void compact_read();
    step break_at_kept_part();
    void note_passed_parts();
    step convert_available();
    step convert_stretch(std::size_t stretch_end);
    step account(const unsigned char* p, std::size_t n, std::optional<std::size_t> non_identical,
                 std::size_t out_at);
    step replay(const unsigned char* p, std::size_t n, std::optional<std::size_t> non_identical);
    struct part_outcome {
        bool lost = false;
        std::optional<std::size_t> count;
    };
    step find_losses(const unsigned char* p, std::size_t n, std::optional<std::size_t> count,
                     tracker& track);
    std::optional<part_outcome> replay_part(const unsigned char* p, std::size_t n,
                                            const tracker& track);
    void note_clean(const unsigned char* p, std::size_t n, tracker& track);
    void adapt_piece(bool lossy);
    std::size_t unclean_cut(const unsigned char* p, std::size_t n);
    bool restart_replayer(std::uint64_t offset);
    step replay_characters(const unsigned char* p, std::size_t n, tracker& track);
    bool note_outcome(std::string_view bytes, const position& pos,
                      const hkhost::result& r, std::span<const char> written);
    step handle_invalid(const unsigned char* p, std::size_t n);
    step write_invalid_part(const unsigned char* p, std::size_t k, std::size_t n);
    void cut_off(const unsigned char* p, std::size_t n);
    step finish();

    const setup& s_;
    input& in_;
    const bool checking_;
    // Whether the characters that lost something are counted and placed:
    // not when nothing shows them and each has the same fate, whose only
    // trace is the exit status.
    const bool placing_losses_;
    bool unplaced_loss_ = false;
    const unsigned flags_;  // of the main conversion: no bit for invalid input
    const std::string_view lost_mark_;
    const std::string target_name_;

    std::optional<hkhost::conversion> conv_;           // the conversion of the input
    std::optional<hkhost::conversion> replayer_;       // reads stretches again, one by one
    std::optional<hkhost::conversion> replacer_;       // what replacing would have written
    std::optional<hkhost::conversion> invalid_writer_; // the mode's form of invalid input

    buffer<unsigned char> inbuf_;
    buffer<char> outbuf_;
    buffer<char> scratch_;
    // The input buffer: consumed before begin_; from there to scanned_ the
    // compacted text that the conversion reads; from raw_ to end_ what was
    // read and is not compacted yet (the bytes between are left over).
    std::size_t begin_ = 0, scanned_ = 0, raw_ = 0, end_ = 0, used_ = 0;
    bool kept_part_ = false;  // raw_ stands at an invalid part that stays
    invalid_parts parts_;
    const compaction_rules rules_;
    std::uint64_t noted_ = 0;  // the first part taken out not yet counted
    bool eof_ = false;
    bool at_start_ = true;

    tracker track_;
    counts file_;
    check_report report_;
    bool cut_off_ = false;  // the input ended inside a character
    std::size_t piece_ = largest_piece;  // most input bytes of one call
    // Where a stretch began after a cut at which the conversion may hold
    // something, and the characters before the cut that bring a replaying
    // conversion to the same state there.
    std::uint64_t unclean_at_ = UINT64_MAX;
    std::string prime_;
    std::array<char, 256> replaced_;
    std::array<char, 256> dropped_;  // what a conversion held when it starts again
};

stream_job::stream_job(const setup& s, input& in, bool checking)
    : s_(s),
      in_(in),
      checking_(checking),
      placing_losses_(checking || !s.opts.silent || s.opts.losses_shown_later || s.opts.verbose ||
                      (s.opts.unmappable != unmappable_mode::replace &&
                       s.opts.unmappable != unmappable_mode::discard)),
      flags_(checking ? 0u : base_flags(s.opts)),
      lost_mark_(hkhost::lost_character_mark(s.from, s.to)),
      target_name_(s.to.name),
      inbuf_(in_buffer_size),
      outbuf_(out_buffer_size),
      rules_{s.from.family, stand_in_for(s.to.family, s.opts.invalid, checking),
             s.opts.restore_ni || s.opts.restore_il},
      track_(s.from.family, in.start()) {
    track_.follow(&parts_);
    // Only the start of a file may hold a byte-order mark; in a piece after
    // it those bytes are a character.
    at_start_ = in.start().offset == 0;
}

// Reads once more after what is left, moved to the front.
step stream_job::read_more() {
    if (begin_ > 0) {
        std::memmove(inbuf_.data(), inbuf_.data() + begin_, available());
        end_ -= begin_;
        scanned_ -= begin_;
        raw_ -= begin_;
        begin_ = 0;
    }
    while (true) {
        ssize_t n = in_.read(inbuf_.data() + end_, inbuf_.size() - end_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            print_error("cannot read " + in_.name() + ": " + std::strerror(errno));
            return step::finish(exit_conversion, file_end::unreadable);
        }
        if (n == 0) eof_ = true;
        end_ += static_cast<std::size_t>(n);
        return step::go_on();
    }
}

bool stream_job::write_out() {
    if (checking_ || used_ == 0) {
        used_ = 0;
        return true;
    }
    bool ok = s_.out.write(outbuf_.data(), used_);
    file_.bytes_out += used_;
    used_ = 0;
    if (!ok) print_error(s_.out.error());
    return ok;
}

bool stream_job::open_into(std::optional<hkhost::conversion>& conv, unsigned flags) {
    if (conv) {
        // Back to the initial state: a replay starts where nothing is held.
        conv->flush(dropped_);
        return true;
    }
    auto opened = s_.mod.open(flags);
    if (auto* e = std::get_if<hkhost::load_error>(&opened)) {
        print_error(e->message);
        return false;
    }
    conv.emplace(std::move(std::get<hkhost::conversion>(opened)));
    return true;
}

step stream_job::module_failed(const hkhost::result& r) {
    print_error(in_.name() + ": conversion failed: " +
                std::strerror(r.error_number != 0 ? r.error_number : EIO));
    return step::finish(exit_trouble, file_end::stopped);
}

file_outcome stream_job::run() {
    scratch_.resize(out_buffer_size);
    if (!open_into(conv_, flags_)) return {exit_trouble, file_end::stopped};
    while (!(eof_ && available() == 0)) {
        step s = at_start_ ? skip_byte_order_mark() : convert_available();
        if (s.finished) {
            write_out();
            return s.outcome;
        }
    }
    return finish().outcome;
}

// A UTF-8 byte-order mark at the very start says only that the text is
// UTF-8; it is dropped rather than converted to a "?".
step stream_job::skip_byte_order_mark() {
    if (s_.from.family != hkhost::codeset_family::utf8) {
        at_start_ = false;
        return step::go_on();
    }
    if (available() < utf8_byte_order_mark.size() && !eof_) return read_more();
    at_start_ = false;
    if (text(next(), available()).starts_with(utf8_byte_order_mark)) {
        begin_ += utf8_byte_order_mark.size();
        scanned_ = raw_ = begin_;
        track_.skip(utf8_byte_order_mark.size());
        file_.bytes_in += utf8_byte_order_mark.size();
        ++file_.byte_order_marks;
    }
    return step::go_on();
}

// Compacts what was read since the last time: the invalid parts that can
// be are taken out, and counted as the main tracker passes them.
void stream_job::compact_read() {
    const compaction c = compact(rules_, inbuf_.data(), scanned_, raw_, end_, eof_,
                                 track_.read() + (scanned_ - begin_), parts_);
    scanned_ = c.written;
    raw_ = c.read;
    kept_part_ = c.at_kept_part;
    track_.settle();
    note_passed_parts();
}

// Counts the parts taken out that the main tracker has passed, placing the
// first (and, checking, every one) where it stood.
void stream_job::note_passed_parts() {
    for (; noted_ < track_.next_part(); ++noted_) {
        const invalid_part& part = parts_[noted_];
        file_.bytes_in += part.length - part.stand_in;
        const std::string_view bytes = text(part.bytes.data(), part.length);
        if (checking_)
            report_.note_invalid(bytes, *part.place);
        else if (part.place)
            file_.note_invalid(*part.place);
        else
            ++file_.invalid;
    }
    parts_.forget_before(noted_);
    parts_.places_wanted = checking_ || file_.invalid == 0;
}

// An invalid part that stays ends the text the conversion read before it:
// what the conversion holds comes out first, as when a read fails on the
// part, and the part is handled on its own.
step stream_job::break_at_kept_part() {
    kept_part_ = false;
    begin_ = scanned_ = raw_;
    if (room().size() < 1024 && !write_out()) return step::finish(exit_trouble, file_end::stopped);
    const std::size_t out_at = used_;
    hkhost::result r = conv_->flush(room());
    if (!r.ok()) return module_failed(r);
    used_ += r.written;
    if (checking_) used_ = out_at;
    step s = handle_invalid(next(), end_ - begin_);
    scanned_ = raw_ = begin_;
    return s;
}

// Converts the compacted text up to its last clean cut, or reads more
// first while there is none and the buffer has room; all of it where an
// invalid part that stays or the end of the input follows.
step stream_job::convert_available() {
    if (begin_ == scanned_ && !kept_part_) begin_ = scanned_ = raw_;
    if (!kept_part_ && raw_ < end_) compact_read();
    if (begin_ == scanned_) {
        if (kept_part_) return break_at_kept_part();
        if (eof_) {
            begin_ = scanned_ = raw_ = end_;
            return step::go_on();
        }
        return read_more();
    }
    const unsigned char* p = next();
    std::size_t n = scanned_ - begin_;
    if (!kept_part_ && !(eof_ && raw_ == end_)) {
        n = hkhost::last_clean_cut(p, n);
        if (n == 0) {
            if (begin_ > 0 || end_ < inbuf_.size()) return read_more();
            n = unclean_cut(p, scanned_ - begin_);
            if (n == 0) return read_more();
        }
    }
    step s = convert_stretch(begin_ + n);
    if (s.finished) return s;
    if (!write_out()) return step::finish(exit_trouble, file_end::stopped);
    if (!eof_ && available() < inbuf_.size() / 2) return read_more();
    return step::go_on();
}

// One call for the whole stretch, and another after each place where a call
// stopped.
step stream_job::convert_stretch(std::size_t stretch_end) {
    while (begin_ < stretch_end) {
        const std::size_t out_at = used_;
        std::size_t len = stretch_end - begin_;
        if (len > piece_)
            if (std::size_t cut = hkhost::last_clean_cut(next(), piece_); cut > 0) len = cut;
        hkhost::result r = conv_->convert(text(next(), len), room());
        used_ += r.written;
        const auto count = r.ok() ? std::optional(r.non_identical) : std::nullopt;
        if (step s = account(next(), r.consumed, count, out_at); s.finished) return s;
        switch (r.code) {
            case hkhost::status::ok: break;
            case hkhost::status::invalid:
                if (step s = handle_invalid(next(), stretch_end - begin_); s.finished) return s;
                break;
            case hkhost::status::output_full:
                if (r.consumed == 0 && r.written == 0 && out_at == 0) {
                    print_error(in_.name() + ": the converted form of one character does not fit " +
                                std::to_string(outbuf_.size()) + " bytes");
                    return step::finish(exit_trouble, file_end::stopped);
                }
                if (!write_out()) return step::finish(exit_trouble, file_end::stopped);
                break;
            case hkhost::status::incomplete:
                if (eof_) {
                    cut_off(next(), stretch_end - begin_);
                    break;
                }
                // The module reads the bytes before the cut with some after
                // it (a lead byte whose next byte broke it): go on with what
                // the buffer holds, and read more when that ends inside a
                // character too.
                if (stretch_end < scanned_) {
                    stretch_end = scanned_;
                    break;
                }
                return step::go_on();
            default: return module_failed(r);
        }
    }
    return step::go_on();
}

// Counts, places and moves past what one call converted. The call's own
// count says whether anything lacked a form; when the call stopped it is not
// known, and the stretch is read again unless it is ASCII.
step stream_job::account(const unsigned char* p, std::size_t n,
                         std::optional<std::size_t> non_identical, std::size_t out_at) {
    if (n == 0) return step::go_on();
    const std::span<const char> written(outbuf_.data() + out_at, used_ - out_at);
    const bool may_have_lost = non_identical ? *non_identical > 0 : !all_ascii(p, n);
    const bool lossy = may_have_lost || contains(written, lost_mark_);
    if (lossy && !placing_losses_ && non_identical) {
        unplaced_loss_ = true;
    } else if (lossy) {
        if (step s = replay(p, n, non_identical); s.finished) return s;
    } else if (checking_) {
        report_.note_converted(count_characters(s_.from.family, p, n));
    }
    adapt_piece(lossy);
    track_.advance(p, n);
    file_.bytes_in += n;
    note_passed_parts();
    begin_ += n;
    if (checking_) used_ = out_at;
    return step::go_on();
}

// Where each character that lost something is looked at, a call takes
// pieces small enough that most have nothing to look at: halved after a
// piece that lost something, grown by a sixteenth after one that did not,
// and never so large that the first piece of a dense patch costs much to
// read again.
void stream_job::adapt_piece(bool lossy) {
    constexpr std::size_t smallest = 64;
    piece_ = lossy ? std::max(smallest, piece_ / 2) : std::min(largest_piece, piece_ + piece_ / 16);
}

// A full buffer without a clean cut ends after its last whole character.
// The conversion may hold what precedes it (a letter that may join a mark,
// part of an escape, never more than a few characters), so the last
// characters before the cut are kept for a replay to start from.
std::size_t stream_job::unclean_cut(const unsigned char* p, std::size_t n) {
    constexpr std::size_t kept = 8;
    std::array<std::size_t, kept> starts{};
    std::size_t cut = 0, whole = 0;
    for (std::size_t i = 0, len = 0; i < n; i += len) {
        len = hkhost::char_length(s_.from.family, p + i, n - i);
        if (i + len < n) {
            starts[whole++ % kept] = i;
            cut = i + len;
        }
    }
    const std::size_t first = whole < kept ? 0 : starts[whole % kept];
    prime_.assign(reinterpret_cast<const char*>(p) + first, cut - first);
    unclean_at_ = track_.read() + cut;
    return cut;
}

// A fresh replaying conversion for bytes from offset on.
bool stream_job::restart_replayer(std::uint64_t offset) {
    if (!open_into(replayer_, flags_)) return false;
    if (offset == unclean_at_) replayer_->convert(prime_, scratch_);
    return true;
}

// Reads a stretch that lost something again on a conversion of its own. The
// main call's count stands for a fresh conversion only where that call held
// nothing from before the stretch.
step stream_job::replay(const unsigned char* p, std::size_t n,
                        std::optional<std::size_t> non_identical) {
    tracker track = track_;
    if (track.read() == unclean_at_) non_identical.reset();
    return find_losses(p, n, non_identical, track);
}

// Finds the characters that lost something in a part that may have, whose
// count (for a fresh conversion) is given where known: the part is halved at
// a clean cut, each half that lost something is halved again, and the
// characters of a part without a clean cut are read one per call. The first
// half is converted; the second is not where the count of the whole and of
// the first half tell what it holds.
step stream_job::find_losses(const unsigned char* p, std::size_t n,
                             std::optional<std::size_t> count, tracker& track) {
    const std::size_t cut = halving_cut(p, n);
    if (cut == 0) {
        if (!restart_replayer(track.read()))
            return step::finish(exit_trouble, file_end::stopped);
        return replay_characters(p, n, track);
    }
    auto first = replay_part(p, cut, track);
    if (!first) return step::finish(exit_trouble, file_end::stopped);
    std::optional<std::size_t> rest = count;
    bool rest_lost = true;
    if (first->lost) {
        if (step s = find_losses(p, cut, first->count, track); s.finished) return s;
        if (count && first->count && lost_mark_.empty() && *first->count <= *count) {
            rest = *count - *first->count;
            rest_lost = *rest > 0;
        } else {
            auto second = replay_part(p + cut, n - cut, track);
            if (!second) return step::finish(exit_trouble, file_end::stopped);
            rest = second->count;
            rest_lost = second->lost;
        }
    } else {
        note_clean(p, cut, track);
    }
    if (rest_lost) return find_losses(p + cut, n - cut, rest, track);
    note_clean(p + cut, n - cut, track);
    return step::go_on();
}

// Converts a part that starts where track stands on a fresh replaying
// conversion: whether it lost something, and its count where the call
// returned one.
std::optional<stream_job::part_outcome> stream_job::replay_part(const unsigned char* p,
                                                                std::size_t n,
                                                                const tracker& track) {
    if (!restart_replayer(track.read())) return std::nullopt;
    hkhost::result r = replayer_->convert(text(p, n), scratch_);
    part_outcome o;
    if (r.ok()) o.count = r.non_identical;
    o.lost = !r.ok() || r.non_identical > 0 ||
             contains(std::span<const char>(scratch_.data(), r.written), lost_mark_);
    return o;
}

void stream_job::note_clean(const unsigned char* p, std::size_t n, tracker& track) {
    if (checking_) report_.note_converted(count_characters(s_.from.family, p, n));
    track.advance(p, n);
}

step stream_job::replay_characters(const unsigned char* p, std::size_t n, tracker& track) {
    for (std::size_t x = 0; x < n;) {
        const std::size_t len = hkhost::char_length(s_.from.family, p + x, n - x);
        hkhost::result r = replayer_->convert(text(p + x, len), scratch_);
        if (!r.ok() || r.consumed != len) return module_failed(r);
        const bool lost = note_outcome(text(p + x, len), track.where(), r,
                                       std::span<const char>(scratch_.data(), r.written));
        if (checking_ && !lost) report_.note_converted(1);
        track.advance(p + x, len);
        x += len;
    }
    return step::go_on();
}

// Notes what became of one character, as the call that converted it shows:
// its count, and the target's mark of a character that could not be
// decoded. True when the character had no form.
bool stream_job::note_outcome(std::string_view bytes, const position& pos,
                              const hkhost::result& r, std::span<const char> written) {
    const bool undecodable = contains(written, lost_mark_);
    if (r.non_identical == 0 && !undecodable) return false;
    if (checking_) {
        report_.note_unmappable(bytes, pos);
        return true;
    }
    fate f = undecodable ? fate::replaced : asked_fate(s_.opts.unmappable);
    if (f == fate::transliterated &&
        open_into(replacer_, flags_ & ~unsigned{hkhost::NON_ID_TRANSLIT})) {
        // Transliterated unless it came out as replacing writes it.
        hkhost::result q = replacer_->convert(bytes, replaced_);
        if (q.ok() && std::string_view(written.data(), written.size()) ==
                          std::string_view(replaced_.data(), q.written))
            f = fate::replaced;
    }
    file_.note_unmappable(f, pos);
    return true;
}

// The invalid part of a broken sequence at p: reported, or handled as the
// mode says, and skipped; the byte that broke the sequence is read next.
step stream_job::handle_invalid(const unsigned char* p, std::size_t n) {
    const std::size_t k = hkhost::invalid_sequence_length(s_.from.family, p, n);
    note_passed_parts();
    const position here = track_.where();
    if (checking_) {
        report_.note_invalid(text(p, k), here);
    } else if (s_.opts.invalid == invalid_mode::stop) {
        write_out();
        print_error(describe(here, in_.name()) + ": cannot convert: invalid bytes " +
                    hex_bytes(p, k) + " at byte " + std::to_string(here.offset));
        return step::finish(exit_conversion, file_end::stopped);
    } else {
        file_.note_invalid(here);
        if (s_.opts.invalid != invalid_mode::discard)
            if (step s = write_invalid_part(p, k, n); s.finished) return s;
    }
    track_.advance_invalid(k);
    file_.bytes_in += k;
    note_passed_parts();
    begin_ += k;
    return step::go_on();
}

// Has the module write its form of the k invalid bytes at p: alone when
// they make its invalid sequence, or else with the byte that broke it, whose
// share of the output is then taken off (a replacement stands for the whole
// sequence; escapes are one per byte, all of one length).
step stream_job::write_invalid_part(const unsigned char* p, std::size_t k, std::size_t n) {
    if (!open_into(invalid_writer_, flags_ | invalid_flag(s_.opts.invalid)))
        return step::finish(exit_trouble, file_end::stopped);
    if (room().size() < 1024 && !write_out()) return step::finish(exit_trouble, file_end::stopped);
    hkhost::result r = invalid_writer_->convert(text(p, k), room());
    if (r.code == hkhost::status::incomplete && k < n) {
        r = invalid_writer_->convert(text(p, k + 1), room());
        if (r.ok() && r.consumed == k + 1 && s_.opts.invalid == invalid_mode::hex)
            r.written = r.written / (k + 1) * k;
    }
    if (!r.ok()) return module_failed(r);
    used_ += r.written;
    return step::go_on();
}

// A character cut off by the end of the input: reported, and the input
// still counts as converted, so that later inputs go on.
void stream_job::cut_off(const unsigned char* p, std::size_t n) {
    const position here = track_.where();
    if (checking_) {
        report_.note_cut_off(text(p, n), here);
    } else {
        print_error(in_.name() + ": incomplete character at end of input (bytes " + hex_bytes(p, n) +
                    " at byte " + std::to_string(here.offset) + ")");
    }
    track_.advance_invalid(n);
    file_.bytes_in += n;
    begin_ += n;
    cut_off_ = true;
}

// Writes what the conversion still holds, then the report or the warnings.
step stream_job::finish() {
    note_passed_parts();
    const std::size_t out_at = used_;
    hkhost::result r = conv_->flush(room());
    if (!r.ok()) return module_failed(r);
    used_ += r.written;
    if (r.non_identical > 0 && !checking_)
        note_outcome({}, track_.where(), r, std::span<const char>(outbuf_.data() + out_at, r.written));
    if (!write_out()) return step::finish(exit_trouble, file_end::stopped);
    bool lost = false;
    if (checking_) {
        lost = report_.print(in_.name(), target_name_, s_.from.family);
        std::fflush(stdout);
    } else {
        lost = report_losses(file_, in_.name(), target_name_, s_.opts) || unplaced_loss_;
    }
    return step::finish(lost || cut_off_ ? exit_conversion : exit_ok, file_end::converted);
}

}  // namespace

file_outcome stream_input(const setup& s, input& in, bool checking, counts& sum,
                          check_report* found) {
    stream_job job(s, in, checking);
    file_outcome outcome = job.run();
    sum.append(job.file());
    if (found != nullptr) *found = job.found();
    return outcome;
}

}  // namespace hkcli
