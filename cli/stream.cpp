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

#include "cli/stream_job.h"
#include "generic_iconv/hk_assert.h"

#include <string.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hkcli {

namespace stream_detail {

constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";
// The stand-in of a part whose escapes are widened in the output: a control
// character that text seldom holds, ASCII, which every conversion writes
// as itself.
constexpr unsigned char stand_in = 0x1A;

// Bit j set where p[j] is the stand-in, for the 64 bytes at p.
static std::uint64_t stand_ins_in_block(const unsigned char* p) {
    std::uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(stand_in));
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)));
        mask |= std::uint64_t{found} << (16 * i);
    }
#else
    for (unsigned j = 0; j < 64; ++j) mask |= std::uint64_t{p[j] == stand_in} << j;
#endif
    return mask;
}

// The output of write_widened being written: each stand-in in the order of
// the text read is that of the next part, or a character of its own.
struct widening {
    const spelling& form;
    std::span<const invalid_part> parts;
    std::deque<std::uint64_t>& own;
    unsigned char* out;
    std::size_t written = 0;
    std::size_t next_part = 0;

    void stand_in_at() {
        if (next_part < parts.size() && (own.empty() || parts[next_part].at < own.front())) {
            const invalid_part& part = parts[next_part++];
            written += form.write(part.bytes[0], true, out + written);
            for (std::size_t j = 1; j < part.length && !form.whole(); ++j)
                written += form.write(part.bytes[j], false, out + written);
            return;
        }
        HK_ASSERT(!own.empty());
        own.pop_front();
        out[written++] = stand_in;
    }
    // The 64 bytes at p, the stand-ins among them at the bits of mask.
    void block(const unsigned char* p, std::uint64_t mask) {
        std::size_t from = 0;
        for (; mask != 0; mask &= mask - 1) {
            const auto j = static_cast<std::size_t>(std::countr_zero(mask));
            copy(p + from, j - from);
            stand_in_at();
            from = j + 1;
        }
        copy(p + from, 64 - from);
    }
    // n bytes, n at most 64; 16 may be read and written.
    void copy(const unsigned char* p, std::size_t n) {
        if (n <= 16)
            std::memcpy(out + written, p, 16);
        else
            std::memcpy(out + written, p, n);
        written += n;
    }
};

stream_job::stream_job(const setup& s, input& in, bool checking)
    : s_(s),
      in_(in),
      checking_(checking),
      placing_losses_(checking || !s.opts.silent || s.opts.losses_shown_later || s.opts.verbose ||
                      (s.opts.unmappable != unmappable_mode::replace &&
                       s.opts.unmappable != unmappable_mode::discard)),
      flags_(checking ? 0u : base_flags(s.opts)),
      escaping_codes_(escapes_refused_codes(s, checking)),
      escaping_losses_(placing_losses_ && escapes_losses(s)),
      lost_mark_(hkhost::lost_character_mark(s.from, s.to)),
      target_name_(s.to.name),
      inbuf_(in_buffer_size),
      outbuf_(out_buffer_size),
      rules_{s.from.family, stand_in_for(s.to.family, s.opts.invalid, checking),
             s.opts.restore_ni || s.opts.restore_il},
      track_(s.from.family, in.start()) {
    track_.follow(&parts_);
    // Transliterated characters are found by their "?"s from the first.
    marking_losses_ = spells_marked_losses();
    // Only the start of a file may hold a byte-order mark; in a piece after
    // it those bytes are a character.
    at_start_ = in.start().offset == 0;
}

// Reads once more after what is left, moved to the front.
step stream_job::read_more() {
    // The parts taken out leave room between the compacted text and what is
    // not compacted yet: a buffer full of them has room only there.
    if (raw_ > scanned_) {
        std::memmove(inbuf_.data() + scanned_, inbuf_.data() + raw_, end_ - raw_);
        end_ -= raw_ - scanned_;
        raw_ = scanned_;
    }
    if (begin_ > 0) {
        std::memmove(inbuf_.data(), inbuf_.data() + begin_, available());
        end_ -= begin_;
        scanned_ -= begin_;
        raw_ -= begin_;
        begin_ = 0;
    }
    if (spelling_) return read_spelt();
    const std::optional<std::size_t> n = read_into(inbuf_.data() + end_, inbuf_.size() - end_);
    if (!n) return step::finish(exit_conversion, file_end::unreadable);
    if (*n == 0) eof_ = true;
    end_ += *n;
    return step::go_on();
}

// Reads into the room at p, again where a signal broke in; nullopt where
// the read failed, which is reported.
std::optional<std::size_t> stream_job::read_into(unsigned char* p, std::size_t room) {
    while (true) {
        const ssize_t n = in_.read(p, room);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        print_error("cannot read " + in_.name() + ": " + std::strerror(errno));
        return std::nullopt;
    }
}

// Spells what was read and not spelt yet after the text in the buffer,
// reading more first where that is nothing.
step stream_job::read_spelt() {
    while (true) {
        const std::uint64_t stream_at = track_.read() + available();
        if (!refused_codes_learnt_) learn_refused_codes_spelling();
        if (rules_.refused != nullptr && refused_free_from_ == UINT64_MAX) refused_free_from_ = stream_at;
        const std::uint64_t first_part = parts_.end();
        const spelt sp = spell(s_.from.family, *spelling_, rules_.refused, rawbuf_.data() + raw_begin_,
                               raw_end_ - raw_begin_, raw_eof_, inbuf_.data() + end_,
                               inbuf_.size() - end_, stream_at, parts_);
        if (widened_) note_own_stand_in_bytes(first_part, stream_at, rawbuf_.data() + raw_begin_, sp.read);
        raw_begin_ += sp.read;
        end_ += sp.written;
        eof_ = raw_eof_ && raw_begin_ == raw_end_;
        if (sp.written > 0 || eof_ || !has_room_to_read()) return step::go_on();
        if (raw_begin_ > 0) {
            std::memmove(rawbuf_.data(), rawbuf_.data() + raw_begin_, raw_end_ - raw_begin_);
            raw_end_ -= raw_begin_;
            raw_begin_ = 0;
        }
        const std::optional<std::size_t> n = read_into(rawbuf_.data() + raw_end_, rawbuf_.size() - raw_end_);
        if (!n) return step::finish(exit_conversion, file_end::unreadable);
        if (*n == 0) raw_eof_ = true;
        raw_end_ += *n;
    }
}

// Whether a read can add to the buffer: spelling takes room for the
// spelling of any part.
bool stream_job::has_room_to_read() const {
    const std::size_t room = inbuf_.size() - end_ + (raw_ - scanned_);
    return spelling_ ? room >= spelling_->room_for_any_part() : room > 0;
}

// Spelling, where the mode writes escapes: each part as its bytes'
// escapes, ASCII. Replacing Big5 with U+FFFD: each part as a Big5 code that
// the module turns into U+FFFD in its runs (it has no character), told from
// such codes in the text by the parts listed. Either only where the
// module's writer of invalid input writes for a byte that is invalid alone
// what the spelling turns into; where it does not, every part goes to it
// on its own.
bool stream_job::spells_invalid_parts() {
    if (checking_ || s_.opts.restore_ni || s_.opts.restore_il) return false;
    const bool replacing_big5 = s_.opts.invalid == invalid_mode::replace &&
                                s_.from.family == hkhost::codeset_family::big5 &&
                                s_.to.family == hkhost::codeset_family::utf8;
    if (s_.opts.invalid != invalid_mode::hex && !replacing_big5) return false;
    // Made once for every input.
    static const spelling as_escapes = spelling::escapes("IL--");
    static const spelling as_undecodable = spelling::whole_parts("\xA1\x5A");
    static const spelling as_stand_ins = spelling::whole_parts(text(&stand_in, 1));
    const spelling& candidate = replacing_big5 ? as_undecodable : as_escapes;
    constexpr unsigned char lone = 0xFF;
    if (!open_into(invalid_writer_, flags_ | invalid_flag(s_.opts.invalid))) return false;
    std::array<char, 64> written;
    const hkhost::result r = invalid_writer_->convert(text(&lone, 1), written);
    if (!r.ok() || r.consumed != 1) return false;
    std::array<unsigned char, spelling::word_room> spelt;
    const std::size_t spelt_length = candidate.write(lone, true, spelt.data());
    std::string_view expected = text(spelt.data(), spelt_length);
    std::array<char, 64> converted;
    if (replacing_big5) {
        std::optional<hkhost::conversion> main_alike;
        if (!open_into(main_alike, main_flags())) return false;
        const hkhost::result q = main_alike->convert(expected, converted);
        if (!q.ok() || q.consumed != expected.size() || q.non_identical != 0) return false;
        expected = std::string_view(converted.data(), q.written);
    }
    if (std::string_view(written.data(), r.written) != expected) return false;
    spelling_ = &candidate;
    // Replacing, the module's runs read the code as fast as a stand-in,
    // and widening would cost more than it saves.
    if (!replacing_big5 && widens_stand_ins()) {
        spelling_ = &as_stand_ins;
        widened_ = &as_escapes;
    }
    track_.stand_ins_are_characters(spelling_->whole());
    return true;
}

// Whether the stand-ins can be widened in the output: the main conversion
// writes the stand-in byte as itself, and so does every other conversion
// that writes what it read. Transliterating, the spellings of characters
// come from a library and might hold that byte.
bool stream_job::widens_stand_ins() {
    if (s_.opts.unmappable == unmappable_mode::translit) return false;
    std::optional<hkhost::conversion> main_alike;
    if (!open_into(main_alike, main_flags())) return false;
    std::array<char, 16> converted;
    const hkhost::result q = main_alike->convert(text(&stand_in, 1), converted);
    return q.ok() && q.consumed == 1 && q.written == 1 && static_cast<unsigned char>(converted[0]) == stand_in;
}

// Notes where the bytes of the stand-in's value among the n bytes at raw
// stand in the text read, where those bytes were spelt from stream_at on
// with the parts from first_part on.
void stream_job::note_own_stand_in_bytes(std::uint64_t first_part, std::uint64_t stream_at,
                                         const unsigned char* raw, std::size_t n) {
    std::uint64_t part = first_part;
    std::uint64_t shrunk = 0;  // by the parts before: each of length bytes read, 1 spelt
    for (const auto* p = static_cast<const unsigned char*>(std::memchr(raw, stand_in, n)); p != nullptr;
         p = static_cast<const unsigned char*>(std::memchr(p + 1, stand_in, n - static_cast<std::size_t>(p + 1 - raw)))) {
        const auto at = static_cast<std::uint64_t>(p - raw);
        for (; part < parts_.end() && parts_[part].at - stream_at + shrunk < at; ++part)
            shrunk += parts_[part].length - 1u;
        own_stand_in_bytes_.push_back(stream_at + at - shrunk);
    }
}

// Writes the output with each stand-in of a part widened into what the
// mode writes for the part. Random input has a part every few bytes: the
// stand-ins of 64 bytes are found at once, and the text between two is
// copied in one piece.
bool stream_job::write_widened() {
    // Bytes of output that fill the buffer at most once widened.
    const std::size_t chunk = widebuf_.size() / widened_->room_for_any_part();
    widening w{*widened_, parts_.from(widened_part_), own_stand_in_bytes_,
               reinterpret_cast<unsigned char*>(widebuf_.data())};
    const auto* const in = reinterpret_cast<const unsigned char*>(outbuf_.data());
    const std::size_t n = used_;
    bool ok = true;
    for (std::size_t k = 0; k < n && ok;) {
        const std::size_t chunk_end = std::min(n, k + chunk);
        w.written = 0;
        // A piece copied may read up to 16 bytes past its end, within the
        // buffer.
        while (chunk_end - k >= 64 && outbuf_.size() - k >= 64 + 16) {
            w.block(in + k, stand_ins_in_block(in + k));
            k += 64;
        }
        for (; k < chunk_end; ++k) {
            if (in[k] == stand_in)
                w.stand_in_at();
            else
                w.out[w.written++] = in[k];
        }
        ok = s_.out.write(widebuf_.data(), w.written);
        file_.bytes_out += w.written;
    }
    widened_part_ += w.next_part;
    used_ = 0;
    if (!ok) print_error(s_.out.error());
    return ok;
}

bool stream_job::write_out() {
    if (checking_ || used_ == 0) {
        used_ = 0;
        return true;
    }
    if (widened_) return write_widened();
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
    if (!open_into(conv_, main_flags())) return {exit_trouble, file_end::stopped};
    if (spells_invalid_parts()) {
        // Spelt text is longer than what was read, but for stand-ins.
        rawbuf_.resize(widened_ ? in_buffer_size / 2 : in_buffer_size / 4);
        if (widened_) widebuf_.resize(out_buffer_size);
    }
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
    // Stopping at invalid input, no part is taken out: the module stops at
    // the first one, so clean text is not read twice. Spelt text has none
    // left.
    if ((s_.opts.invalid == invalid_mode::stop && !checking_) || spelling_) {
        scanned_ = raw_ = end_;
        return;
    }
    const std::uint64_t stream_at = track_.read() + (scanned_ - begin_);
    if (rules_.refused != nullptr && refused_free_from_ == UINT64_MAX) refused_free_from_ = stream_at;
    const compaction c = compact(rules_, inbuf_.data(), scanned_, raw_, end_, eof_, stream_at, parts_);
    // The report places only the first part of each kind.
    if (checking_)
        for (; kinds_noted_ < parts_.end(); ++kinds_noted_)
            parts_[kinds_noted_].wants_place = kinds_.meet(parts_[kinds_noted_]);
    scanned_ = c.written;
    raw_ = c.read;
    kept_part_ = c.at_kept_part;
    track_.settle();
    note_passed_parts();
    if (checking_ && !refused_codes_learnt_) learn_refused_codes_checking();
}

// Counts the parts taken out that the main tracker has passed, placing the
// first (and, checking, every one) where it stood.
void stream_job::note_passed_parts() {
    const std::uint64_t passed = track_.next_part();
    // Once the first is placed, the parts are only counted.
    if (!checking_ && file_.invalid > 0 && noted_ < passed) {
        file_.invalid += passed - noted_;
        for (; noted_ < passed; ++noted_) {
            file_.bytes_in += parts_[noted_].length;
            file_.bytes_in -= parts_[noted_].stand_in;
        }
    }
    for (; noted_ < passed; ++noted_) {
        const invalid_part& part = parts_[noted_];
        file_.bytes_in += part.length;
        file_.bytes_in -= part.stand_in;
        if (checking_) {
            const std::string_view kind = text(part.bytes.data(), part.length);
            if (part.wants_place)
                report_.note_invalid(kind, *parts_.take_place(noted_));
            else
                report_.note_known_invalid(kind);
        } else if (file_.invalid > 0) {
            ++file_.invalid;
        } else if (const std::optional<position> place = parts_.take_place(noted_)) {
            file_.note_invalid(*place);
        } else {
            ++file_.invalid;
        }
    }
    // Counted parts come only after the first part was placed.
    file_.invalid += track_.counted_parts() - counted_noted_;
    file_.bytes_in += track_.counted_bytes() - counted_bytes_noted_;
    counted_noted_ = track_.counted_parts();
    counted_bytes_noted_ = track_.counted_bytes();
    parts_.forget_before(widened_ ? std::min(noted_, widened_part_) : noted_);
    parts_.forget_blocks_before(track_.next_block());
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
            if (begin_ > 0 || has_room_to_read()) return read_more();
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
        if (!choose_form_of_losses(next(), len)) return module_failed({hkhost::status::other, EIO});
        hkhost::result r = conv_->convert(text(next(), len), room());
        used_ += r.written;
        call_stopped_at_invalid_ = r.code == hkhost::status::invalid;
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
    note_passed_parts();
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

}  // namespace stream_detail

file_outcome stream_input(const setup& s, input& in, bool checking, counts& sum,
                          check_report* found) {
    stream_detail::stream_job job(s, in, checking);
    file_outcome outcome = job.run();
    sum.append(job.file());
    if (found != nullptr) *found = job.found();
    return outcome;
}

}  // namespace hkcli
