// Locating what a stretch lost. The main conversion says only whether a
// call lost something; where, and what it wrote instead, comes from reading
// the stretch again with conversions that start fresh at a clean cut: in
// halves until the parts that lost something are single characters
// (replay), with the behaviour that replaces (replacer) and, for invalid
// input, with the mode's writer of invalid bytes (invalid writer).
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/stream_job.h"

namespace hkcli::stream_detail {

// Counts, places and moves past what one call converted. The call's own
// count says whether anything lacked a form; when the call stopped it is not
// known, and the stretch is read again unless it is ASCII.
step stream_job::account(const unsigned char* p, std::size_t n,
                         std::optional<std::size_t> non_identical, std::size_t out_at) {
    if (n == 0) return step::go_on();
    refused_.clear();
    if (escaping_codes_ && !take_refused_codes(p, n, out_at, refused_))
        return module_failed({hkhost::status::other, EIO});
    const std::optional<position> first_refused = place_of_first(p, refused_);
    const std::span<const char> written(outbuf_.data() + out_at, used_ - out_at);
    const bool may_have_lost = non_identical ? *non_identical > 0 : !all_ascii(p, n);
    const bool lossy = may_have_lost || shows_undecodable(text(p, n), written);
    bool read_off = false;  // the losses were read off the output
    if (lossy && escaping_losses_) {
        const std::optional<bool> read =
            !marking_losses_       ? take_escaped_losses(p, n, out_at, non_identical)
            : spells_marked_losses() ? take_marked_spellings(p, n, out_at, non_identical)
                                     : std::optional(take_marked_losses(p, n, out_at, non_identical));
        if (!read) return module_failed({hkhost::status::other, EIO});
        read_off = *read;
    }
    bool replayed = false;
    if (lossy && !placing_losses_ && non_identical) {
        unplaced_loss_ = true;
    } else if (lossy && !read_off) {
        if (step s = replay(p, n, non_identical); s.finished) return s;
        replayed = true;
    } else if (checking_ && !read_off) {
        report_.note_converted(count_characters(s_.from.family, p, n));
    }
    if (first_loss_placed_ && !marking_losses_ && marks_losses() && !start_marking_losses())
        return module_failed({hkhost::status::other, EIO});
    adapt_piece(replayed);
    track_.advance(p, n);
    file_.bytes_in += n;
    note_passed_parts();
    if (first_refused) note_refused_codes(*first_refused, refused_.size());
    begin_ += n;
    if (checking_) used_ = out_at;
    return step::go_on();
}

// Where each character that lost something is looked at by replays, a call
// takes pieces small enough that most have nothing to look at: halved after
// a piece that was replayed, grown by a sixteenth after one that was not,
// and never so large that the first piece of a dense patch costs much to
// read again. Losses read off the output or not placed at all cost no
// replay and leave the pieces as large as they are.
void stream_job::adapt_piece(bool replayed) {
    constexpr std::size_t smallest = 64;
    piece_ = replayed ? std::max(smallest, piece_ / 2) : std::min(largest_piece, piece_ + piece_ / 16);
}

// A full buffer without a clean cut ends after its last whole character.
// The conversion may hold what precedes it (a letter that may join a mark,
// part of an escape, never more than a few characters), so the last
// characters before the cut are kept for a replay to start from.
// The characters are counted from a byte near the end that begins one
// whatever comes before it, far enough back for all that is kept (kept
// characters and the last, of at most four bytes each), or else from the
// start.
std::size_t stream_job::unclean_cut(const unsigned char* p, std::size_t n) {
    constexpr std::size_t kept = 8;
    constexpr std::size_t counted = 4 * (kept + 1);
    constexpr std::size_t sought = 64;
    std::size_t from = 0;
    for (std::size_t j = n > counted ? n - counted : 0; j > 0 && j + counted + sought > n; --j) {
        if (hkhost::begins_sequence_after_anything(s_.from.family, p[j])) {
            from = j;
            break;
        }
    }
    std::array<std::size_t, kept> starts{};
    std::size_t cut = from, whole = 0;
    for (std::size_t i = from, len = 0; i < n; i += len) {
        len = hkhost::sequence_length(s_.from.family, p + i, n - i);
        if (i + len < n) {
            starts[whole++ % kept] = i;
            cut = i + len;
        }
    }
    const std::size_t first = whole < kept ? from : starts[whole % kept];
    unclean_cuts_[0] = std::move(unclean_cuts_[1]);
    unclean_cuts_[1].at = track_.read() + cut;
    unclean_cuts_[1].prime.assign(reinterpret_cast<const char*>(p) + first, cut - first);
    return cut;
}

// A fresh replaying conversion for bytes from offset on.
bool stream_job::restart_replayer(std::uint64_t offset) {
    if (!open_into(replayer_, replay_flags())) return false;
    if (const std::string* prime = prime_at(offset)) replayer_->convert(*prime, scratch_);
    return true;
}

// Reads a stretch that lost something again on a conversion of its own. The
// main call's count stands for a fresh conversion only where that call held
// nothing from before the stretch.
step stream_job::replay(const unsigned char* p, std::size_t n,
                        std::optional<std::size_t> non_identical) {
    tracker track = track_;
    if (prime_at(track.read())) non_identical.reset();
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
             shows_undecodable(text(p, n), std::span<const char>(scratch_.data(), r.written));
    return o;
}

void stream_job::note_clean(const unsigned char* p, std::size_t n, tracker& track) {
    if (checking_) report_.note_converted(count_characters(s_.from.family, p, n));
    track.advance(p, n);
}

// Converts the characters of a part one per call on the replayer, which
// starts where the part does. A call may also write a letter held from the
// call before; so that a transliterated character is told from a replaced
// one, a replacing conversion beside it reads the same characters.
step stream_job::replay_characters(const unsigned char* p, std::size_t n, tracker& track) {
    const bool beside = !checking_ && s_.opts.unmappable == unmappable_mode::translit;
    if (beside && !restart_replacer(track.read())) return step::finish(exit_trouble, file_end::stopped);
    for (std::size_t x = 0; x < n;) {
        const std::size_t len = hkhost::sequence_length(s_.from.family, p + x, n - x);
        hkhost::result r = replayer_->convert(text(p + x, len), scratch_);
        if (!r.ok() || r.consumed != len) return module_failed(r);
        std::optional<std::string_view> replaced;
        if (beside) {
            hkhost::result q = replacer_->convert(text(p + x, len), replaced_);
            if (!q.ok() || q.consumed != len) return module_failed(q);
            replaced = std::string_view(replaced_.data(), q.written);
        }
        const bool lost = note_outcome(text(p + x, len), track.where(), r,
                                       std::span<const char>(scratch_.data(), r.written), replaced);
        if (checking_ && !lost) report_.note_converted(1);
        track.advance(p + x, len);
        x += len;
    }
    return step::go_on();
}

// A conversion that replaces what has no form, and otherwise converts as
// the replayer does.
bool stream_job::open_replacer() {
    return open_into(replacer_, replay_flags() & ~non_id_bits);
}

// The replacing conversion, brought to where the replayer stands at offset.
bool stream_job::restart_replacer(std::uint64_t offset) {
    if (!open_replacer()) return false;
    if (const std::string* prime = prime_at(offset)) replacer_->convert(*prime, scratch_);
    return true;
}

// Notes what became of one character, as the call that converted it shows:
// its count, and the target's mark of a character that could not be
// decoded; replaced, where known, is what a replacing conversion that read
// the same wrote in that call. True when the character had no form.
bool stream_job::note_outcome(std::string_view bytes, const position& pos,
                              const hkhost::result& r, std::span<const char> written,
                              std::optional<std::string_view> replaced) {
    const bool undecodable = shows_undecodable(bytes, written);
    if (r.non_identical == 0 && !undecodable) return false;
    if (checking_) {
        report_.note_unmappable(bytes, pos);
        return true;
    }
    fate f = undecodable ? fate::replaced : asked_fate(s_.opts.unmappable);
    if (f == fate::transliterated && !replaced && open_replacer()) {
        const hkhost::result q = replacer_->convert(bytes, replaced_);
        if (q.ok()) replaced = std::string_view(replaced_.data(), q.written);
    }
    // Transliterated unless it came out as replacing writes it.
    if (f == fate::transliterated && replaced &&
        std::string_view(written.data(), written.size()) == *replaced)
        f = fate::replaced;
    file_.note_unmappable(f, pos);
    first_loss_placed_ = true;
    return true;
}

// The invalid part of a broken sequence at p: reported, or handled as the
// mode says, and skipped; the byte that broke the sequence is read next.
step stream_job::handle_invalid(const unsigned char* p, std::size_t n) {
    const std::size_t k = hkhost::sequence_length(s_.from.family, p, n);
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

}  // namespace hkcli::stream_detail
