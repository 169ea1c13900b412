// Placing what a stretch lost from one more conversion of it, one that
// writes each character without a form as escapes of its bytes: read side
// by side with the input, the output tells which characters those are.
// One call for the stretch instead of a replay by halves.
//
// The reading is for UTF-8 into Big5 (lost_characters.cpp); wherever the
// output does not read plainly, the stretch is replayed by halves as before.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/stream_job.h"
#include "encodings/UTF-8_bytes.h"

namespace hkcli::stream_detail {

namespace {

// The "?"s in n bytes, which are few: found by memchr, which passes over
// the bytes between far faster than a loop that looks at each.
std::size_t count_marks(const void* p, std::size_t n) {
    const auto* at = static_cast<const unsigned char*>(p);
    const unsigned char* const end = at + n;
    std::size_t marks = 0;
    while (const void* mark = std::memchr(at, '?', static_cast<std::size_t>(end - at))) {
        ++marks;
        at = static_cast<const unsigned char*>(mark) + 1;
    }
    return marks;
}

// The value of the upper-case hex digit at k in out, or -1.
int escape_digit(std::string_view out, std::size_t k) {
    const char c = k < out.size() ? out[k] : 0;
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

std::size_t fate_index(fate f) { return static_cast<std::size_t>(f); }

// A character's UTF-8 bytes (one to four) read as a little-endian number.
std::uint32_t character_key(std::string_view character) {
    std::uint32_t key = 0;
    for (std::size_t k = character.size(); k > 0; --k)
        key = key << 8 | static_cast<unsigned char>(character[k - 1]);
    return key;
}

// The escapes of a character's bytes (a whole UTF-8 sequence, of six bytes
// at the most), written into room.
using escapes_room = std::array<char, utf8_bytes::MAX_LENGTH * escape_length>;
// Inlined: it is called twice for every loss.
[[gnu::always_inline]] inline std::string_view escapes_of(std::string_view character,
                                                          escapes_room& room) {
    std::size_t at = 0;
    for (const char b : character.substr(0, utf8_bytes::MAX_LENGTH)) {
        write_escape(room.data() + at, non_id_escape_prefix, static_cast<unsigned char>(b));
        at += escape_length;
    }
    return {room.data(), at};
}

}  // namespace

bool stream_job::escapes_losses(const setup& s) {
    return s.from.family == hkhost::codeset_family::utf8 &&
           s.to.family == hkhost::codeset_family::big5 && !s.opts.restore_ni &&
           !s.opts.restore_il;
}

// Transliterating, the main conversion writes the "?" of replacing for each
// character without a form, which its fast runs write without stopping
// (spellings stop them); read beside the input, the output tells which
// characters those are, and each "?" is written over with the character's
// own form, learnt once per character (a character that the library
// declines keeps its "?" and counts as replaced). Writing escapes, the
// same where the processor has AVX-512: the module's blocks stop at every
// escape, while its runs without them write escapes as fast as "?"s, and
// the reading is slower there.
bool stream_job::spells_marked_losses() const {
    if (!escaping_losses_ || checking_) return false;
    return s_.opts.unmappable == unmappable_mode::translit ||
           (s_.opts.unmappable == unmappable_mode::hex &&
            counted_output().path == hksimd::isa::avx512);
}

// Whether the mark joins the letter before it, learnt once per pair from a
// replacing conversion of the two alone: joined they come out as one code,
// apart as the letter's code and at least a "?" for the mark. Pairs of two
// bytes each that join are kept for the counting, which passes them.
bool stream_job::mark_joins(std::string_view letter, std::string_view mark) {
    if (letter.size() > sizeof(std::uint32_t) || mark.size() > sizeof(std::uint32_t)) return false;
    const std::uint64_t key = std::uint64_t{character_key(letter)} << 32 | character_key(mark);
    // Text with pairs has the same few again and again.
    for (const auto& [seen, joins] : recent_joinings_)
        if (seen == key) return joins;
    auto remember = [&](bool joins) {
        recent_joinings_[next_recent_joining_++ % recent_joinings_.size()] = {key, joins};
        return joins;
    };
    if (const auto known = joining_marks_.find(key); known != joining_marks_.end())
        return remember(known->second);
    if (!open_into(joiner_, replay_flags() & ~non_id_bits)) return false;
    std::array<char, 2 * sizeof(std::uint32_t)> pair;
    std::memcpy(pair.data(), letter.data(), letter.size());
    std::memcpy(pair.data() + letter.size(), mark.data(), mark.size());
    const std::size_t pair_length = letter.size() + mark.size();
    std::array<char, 64> written;
    const hkhost::result r = joiner_->convert(std::string_view(pair.data(), pair_length), written);
    if (!r.ok() || r.consumed != pair_length) return false;
    const hkhost::result held = joiner_->flush(std::span(written).subspan(r.written));
    if (!held.ok()) return false;
    // A letter without a code and a mark without one come out as two "?"s.
    const bool joins = r.written + held.written == 2 && static_cast<unsigned char>(written[0]) >= 0x81;
    joining_marks_.emplace(key, joins);
    if (joins && letter.size() == 2 && mark.size() == 2 && joined_pairs_.count < joined_pairs::most) {
        std::memcpy(joined_pairs_.bytes[joined_pairs_.count].data(), pair.data(), 4);
        ++joined_pairs_.count;
    }
    return remember(joins);
}

// Reads what the n bytes at p lost off the escapes the main call wrote for
// them from out_at on, places it, and writes in their place what the mode
// asks for. Where the output does not read plainly, it is written again by
// a conversion in the mode, and false says the losses are still to be found;
// nullopt when that conversion failed.
std::optional<bool> stream_job::take_escaped_losses(const unsigned char* p, std::size_t n, std::size_t out_at,
                                     std::optional<std::size_t> non_identical) {
    // Once the first loss is placed, the escapes' prefixes are enough.
    if (non_identical && first_loss_placed_) {
        if (const auto characters = drop_escapes_by_prefix(out_at, *non_identical)) {
            file_.add_unmappable(asked_fate(s_.opts.unmappable), *characters, track_.where());
            return true;
        }
    }
    const std::string_view out(outbuf_.data() + out_at, used_ - out_at);
    std::vector<escaped_character>& lost = escaped_;
    const std::optional<held_letters> held = held_around(n);
    bool read = held && escaped_characters(*held, p, n, out, joins_, lost, joined_pairs_);
    if (read && non_identical) {
        std::size_t lost_bytes = 0;
        for (const escaped_character& c : lost) lost_bytes += c.length;
        read = lost_bytes == *non_identical;
    }
    if (!read) {
        if (!write_again_in_mode(p, n, out_at)) return std::nullopt;
        return false;
    }
    note_escaped_losses(p, n, lost);
    if (!lost.empty() && !checking_ && s_.opts.unmappable != unmappable_mode::hex)
        drop_escapes(out_at, lost);
    return true;
}

void stream_job::note_escaped_losses(const unsigned char* p, std::size_t n,
                                     const std::vector<escaped_character>& lost) {
    tracker track = track_;
    track.leave_places();
    std::size_t at = 0;
    for (const escaped_character& c : lost) {
        // Only the first of each kind is placed: random text has a loss
        // every few dozen bytes, mostly of kinds met before.
        if (checking_ && report_.note_known_unmappable(text(p + c.in, c.length))) continue;
        track.advance(p + at, c.in - at);
        at = c.in;
        if (!checking_) {
            file_.add_unmappable(asked_fate(s_.opts.unmappable), lost.size(), track.where());
            first_loss_placed_ = true;
            return;
        }
        report_.note_unmappable(text(p + c.in, c.length), track.where());
    }
    report_.note_converted(count_characters(s_.from.family, p, n) - lost.size());
}

// The escapes in what the main call wrote from out_at on, found by their
// prefix alone, where all that is needed is their count (once the first
// loss is placed), and where they are exactly the escaped bytes the call
// counted (text that only looks like an escape would add to them).
void stream_job::escapes_by_prefix(std::size_t out_at, std::vector<escaped_character>& found) const {
    const std::string_view out(outbuf_.data() + out_at, used_ - out_at);
    found.clear();
    for (std::size_t at = out.find(non_id_escape_prefix); at != std::string_view::npos;
         at = out.find(non_id_escape_prefix, at)) {
        const int high = escape_digit(out, at + 4), low = escape_digit(out, at + 5);
        if (high < 0 || low < 0) {
            ++at;
            continue;
        }
        const auto byte = static_cast<unsigned char>(high * 16 + low);
        if (utf8_bytes::is_continuation(byte) && !found.empty() &&
            found.back().out + found.back().length * escape_length == at)
            ++found.back().length;
        else
            found.push_back({0, at, 1});
        at += escape_length;
    }
}

std::optional<std::size_t> stream_job::drop_escapes_by_prefix(std::size_t out_at,
                                                              std::size_t non_identical) {
    std::vector<escaped_character>& found = escaped_;
    escapes_by_prefix(out_at, found);
    std::size_t bytes = 0;
    for (const escaped_character& c : found) bytes += c.length;
    if (bytes != non_identical) return std::nullopt;
    if (s_.opts.unmappable != unmappable_mode::hex) drop_escapes(out_at, found);
    return found.size();
}

// Where each loss has the fate the mode asks for (replaced or omitted), the
// losses after the first need only be counted. The main conversion then
// writes the "?" of replacing for each, which the module's plain runs write
// without stopping (escapes stop them), and a call's losses are the "?"s it
// wrote beyond those it read: every character of the input comes out as
// itself (ASCII), as a Big5 code, whose bytes are never 3F, or as the "?"
// of a loss.
bool stream_job::marks_losses() const {
    return escaping_losses_ && !checking_ &&
           (s_.opts.unmappable == unmappable_mode::replace ||
            s_.opts.unmappable == unmappable_mode::discard);
}

// The main conversion holds nothing that the behaviour word changes (a
// held letter has a form), so it is switched where it stands.
bool stream_job::start_marking_losses() {
    marking_losses_ = true;
    return conv_->set_flags(main_flags()).ok();
}

// Before a call on the n bytes at p: omitting, the "?"s of losses must be
// told from those of the text to be dropped, so a call whose text holds a
// "?" writes escapes for its losses instead.
bool stream_job::choose_form_of_losses(const unsigned char* p, std::size_t n) {
    if (!marks_losses() || !first_loss_placed_ || s_.opts.unmappable != unmappable_mode::discard)
        return true;
    const bool marking = std::memchr(p, '?', n) == nullptr;
    if (marking == marking_losses_) return true;
    marking_losses_ = marking;
    return conv_->set_flags(main_flags()).ok();
}

// Counts the losses of the n bytes at p off the "?"s the main call wrote
// for them from out_at on, and drops those "?"s where the mode omits the
// characters (the text then holds none of its own). Where the count does
// not agree with the module's, false says the losses are still to be found
// (the output is as the mode writes it).
bool stream_job::take_marked_losses(const unsigned char* p, std::size_t n, std::size_t out_at,
                                    std::optional<std::size_t> non_identical) {
    const std::size_t marks_out = count_marks(outbuf_.data() + out_at, used_ - out_at);
    const std::size_t marks_in = count_marks(p, n);
    if (s_.opts.unmappable == unmappable_mode::discard && marks_out > 0) drop_marks(out_at);
    const std::size_t lost = marks_out - marks_in;
    // A character without a form is one to four bytes of UTF-8, each counted.
    const bool agrees = marks_out >= marks_in &&
                        (!non_identical || (lost <= *non_identical && *non_identical <= 4 * lost));
    if (agrees) file_.add_unmappable(asked_fate(s_.opts.unmappable), lost, track_.where());
    return agrees;
}

// Drops every "?" that the main call wrote from out_at on: each stands for
// a character that is omitted.
void stream_job::drop_marks(std::size_t out_at) {
    char* const base = outbuf_.data() + out_at;
    const std::size_t size = used_ - out_at;
    std::size_t w = 0;
    for (std::size_t o = 0; o < size;) {
        const void* mark = std::memchr(base + o, '?', size - o);
        const std::size_t end = mark != nullptr ? static_cast<std::size_t>(static_cast<const char*>(mark) - base) : size;
        std::memmove(base + w, base + o, end - o);
        w += end - o;
        o = end + 1;
    }
    used_ = out_at + w;
}

// Each character's escapes become the "?" of replacing, or nothing.
void stream_job::drop_escapes(std::size_t out_at, const std::vector<escaped_character>& lost) {
    const std::string_view form = s_.opts.unmappable == unmappable_mode::replace ? "?" : "";
    write_in_place_of_losses(out_at, lost, escape_length, [&](std::size_t) { return form; });
}

// Writes form_of(k) in place of what the main call wrote for lost[k] (per
// byte of the character bytes each: an escape of each, or one "?" for the
// whole), for each k, in what it wrote from out_at on. Written from the
// front, the text never overtakes what is still to be moved while no form
// is longer than what it stands in for; written from the back, while none
// is shorter; where some are longer and some shorter, the text is put
// together beside and copied back. False, with the output as it was, where
// it would not fit.
template <typename FormOf>
bool stream_job::write_in_place_of_losses(std::size_t out_at,
                                          const std::vector<escaped_character>& lost,
                                          std::size_t per_byte, FormOf form_of) {
    auto taken = [&](const escaped_character& c) { return per_byte > 0 ? c.length * per_byte : 1; };
    char* const base = outbuf_.data() + out_at;
    const std::size_t size = used_ - out_at;
    bool grows = false, shrinks = false;
    std::size_t grown = size;
    for (std::size_t k = 0; k < lost.size(); ++k) {
        const std::size_t form = std::string_view(form_of(k)).size();
        grows = grows || form > taken(lost[k]);
        shrinks = shrinks || form < taken(lost[k]);
        grown = grown + form - taken(lost[k]);
    }
    if (grows && !shrinks) {
        if (grown > outbuf_.size() - out_at) return false;
        std::size_t w = grown, o = size;
        for (std::size_t k = lost.size(); k > 0; --k) {
            const std::size_t after = lost[k - 1].out + taken(lost[k - 1]);
            const std::string_view form = form_of(k - 1);
            w -= o - after;
            std::memmove(base + w, base + after, o - after);
            w -= form.size();
            std::memcpy(base + w, form.data(), form.size());
            o = lost[k - 1].out;
        }
        used_ = out_at + grown;
        return true;
    }
    char* const to = grows ? scratch_.data() : base;
    const std::size_t room = grows ? std::min(scratch_.size(), outbuf_.size() - out_at) : size;
    std::size_t w = 0, o = 0;
    auto move_text = [&](std::size_t end) {
        if (end - o > room - w) return false;
        std::memmove(to + w, base + o, end - o);
        w += end - o;
        return true;
    };
    for (std::size_t k = 0; k < lost.size(); ++k) {
        const std::string_view form = form_of(k);
        if (!move_text(lost[k].out) || form.size() > room - w) return false;
        std::memcpy(to + w, form.data(), form.size());
        w += form.size();
        o = lost[k].out + taken(lost[k]);
    }
    if (!move_text(size)) return false;
    if (grows) std::memcpy(base, to, w);
    used_ = out_at + w;
    return true;
}

// Writing escapes, whether the command writes a character's escapes itself,
// as the module does: checked once, on the first character without a form
// met, against the module's own form of it.
bool stream_job::spells_escapes_itself(std::string_view character) {
    if (s_.opts.unmappable != unmappable_mode::hex) return false;
    if (!escapes_spelt_) {
        const lost_form* form = form_of_lost(character);
        if (form == nullptr) return false;
        escapes_room spelt;
        escapes_spelt_ = form->bytes == escapes_of(character, spelt) && form->f == fate::escaped;
    }
    return *escapes_spelt_;
}

// What the mode writes for the character without a form, converted alone
// beside what replacing writes for it; null where a conversion failed.
const stream_job::lost_form* stream_job::form_of_lost(std::string_view character) {
    if (character.empty() || character.size() > sizeof(std::uint32_t)) return nullptr;
    const std::uint32_t key = character_key(character);
    if (const auto known = lost_forms_.find(key); known != lost_forms_.end()) return &known->second;
    if (!open_into(transliterator_, replay_flags()) || !open_replacer()) return nullptr;
    const hkhost::result t = transliterator_->convert(character, scratch_);
    if (!t.ok() || t.consumed != character.size()) return nullptr;
    const hkhost::result q = replacer_->convert(character, replaced_);
    if (!q.ok() || q.consumed != character.size()) return nullptr;
    lost_form form;
    form.bytes.assign(scratch_.data(), t.written);
    if (form.bytes != std::string_view(replaced_.data(), q.written))
        form.f = asked_fate(s_.opts.unmappable);
    return &lost_forms_.emplace(key, std::move(form)).first->second;
}

// Transliterating: reads what the n bytes at p lost off the "?"s the main
// call wrote for them from out_at on, writes each character's form in
// their place and counts it by its fate. Where a "?" cannot be told from
// what follows a mark that may have joined the letter before it, the call
// is written again with escapes for its losses, which tell; where neither
// reads plainly, or a form could not be had, it is written again by a
// conversion in the mode, and false says the losses are still to be found;
// nullopt when that conversion failed.
std::optional<bool> stream_job::take_marked_spellings(const unsigned char* p, std::size_t n,
                                                      std::size_t out_at,
                                                      std::optional<std::size_t> non_identical) {
    std::vector<escaped_character>& lost = escaped_;
    const std::optional<held_letters> held = held_around(n);
    auto counted = [&] {
        std::size_t lost_bytes = 0;
        for (const escaped_character& c : lost) lost_bytes += c.length;
        return !non_identical || lost_bytes == *non_identical;
    };
    const std::string_view out(outbuf_.data() + out_at, used_ - out_at);
    bool read = held && marked_characters(*held, p, n, out, joins_, lost, joined_pairs_) && counted() &&
                spell_losses(p, out_at, lost, 0);
    if (!read && held && write_again_with_escapes(p, n, out_at)) {
        const std::string_view escaped(outbuf_.data() + out_at, used_ - out_at);
        read = escaped_characters(*held, p, n, escaped, joins_, lost, joined_pairs_) && counted() &&
               spell_losses(p, out_at, lost, escape_length);
    }
    if (!read) {
        if (!write_again_in_mode(p, n, out_at)) return std::nullopt;
        return false;
    }
    return true;
}

// Writes the form of each of the lost characters of the n bytes at p in
// place of what the main call wrote for it from out_at on (per_byte as in
// write_in_place_of_losses) and counts it by its fate, placing the first
// of each fate in the input; false, with nothing counted, where a form
// could not be had or would not fit.
bool stream_job::spell_losses(const unsigned char* p, std::size_t out_at,
                              const std::vector<escaped_character>& lost, std::size_t per_byte) {
    if (!lost.empty() && spells_escapes_itself(text(p + lost[0].in, lost[0].length))) {
        escapes_room spelt;
        if (per_byte == 0 && !write_in_place_of_losses(out_at, lost, per_byte, [&](std::size_t k) {
                return escapes_of(text(p + lost[k].in, lost[k].length), spelt);
            }))
            return false;
        // One fate for all: only the first is placed.
        tracker track = track_;
        if (file_.unmappable[fate_index(fate::escaped)] == 0) track.advance(p, lost[0].in);
        file_.add_unmappable(fate::escaped, lost.size(), track.where());
        first_loss_placed_ = true;
        return true;
    }
    forms_.clear();
    for (const escaped_character& c : lost) {
        const lost_form* form = form_of_lost(text(p + c.in, c.length));
        if (form == nullptr) return false;
        forms_.push_back({form->bytes, form->f});
    }
    if (!write_in_place_of_losses(out_at, lost, per_byte, [&](std::size_t k) { return forms_[k].bytes; }))
        return false;
    tracker track = track_;
    std::size_t at = 0;
    for (std::size_t k = 0; k < lost.size(); ++k) {
        const fate f = forms_[k].f;
        if (file_.unmappable[fate_index(f)] == 0) {
            track.advance(p + at, lost[k].in - at);
            at = lost[k].in;
        }
        file_.add_unmappable(f, 1, track.where());
    }
    if (!lost.empty()) first_loss_placed_ = true;
    return true;
}

// What the main call would have written for the n bytes at p had it written
// escapes for its losses, written from out_at on by a conversion that starts
// where it stood, and ends as it did.
bool stream_job::write_again_with_escapes(const unsigned char* p, std::size_t n,
                                          std::size_t out_at) {
    return open_into(escaper_, (replay_flags() & ~non_id_bits) | hkhost::NON_ID_REPLACE_HEX) &&
           write_again(*escaper_, p, n, out_at);
}

// What the main conversion holds at offset in the stream: at a cut where it
// may hold something, the letter before it that may still join a mark, if
// it holds it (a conversion brought there by the cut's characters says);
// empty where it holds nothing; nullopt where that could not be found.
std::optional<std::string_view> stream_job::held_at(std::uint64_t offset) {
    const std::string* prime = prime_at(offset);
    if (prime == nullptr || prime->empty()) return std::string_view{};
    if (!open_into(primer_, main_flags())) return std::nullopt;
    const hkhost::result r = primer_->convert(*prime, scratch_);
    if (!r.ok() || r.consumed != prime->size()) return std::nullopt;
    const hkhost::result held = primer_->flush(dropped_);
    if (!held.ok()) return std::nullopt;
    if (held.written == 0) return std::string_view{};
    std::size_t last = prime->size() - 1;
    while (last > 0 && utf8_bytes::is_continuation(static_cast<unsigned char>((*prime)[last]))) --last;
    return std::string_view(*prime).substr(last);
}

// What the main call on the n bytes from where the main tracker stands held
// from before them and past them (where it stopped at invalid input, it
// wrote out what it held).
std::optional<held_letters> stream_job::held_around(std::size_t n) {
    const std::optional<std::string_view> before = held_at(track_.read());
    if (!before) return std::nullopt;
    if (call_stopped_at_invalid_) return held_letters{*before, false};
    const std::optional<std::string_view> after = held_at(track_.read() + n);
    if (!after) return std::nullopt;
    return held_letters{*before, !after->empty()};
}

// What the main conversion would have written for the n bytes at p in the
// mode, written from out_at on in the same way.
bool stream_job::write_again_in_mode(const unsigned char* p, std::size_t n, std::size_t out_at) {
    return open_into(in_mode_, flags_) && write_again(*in_mode_, p, n, out_at);
}

// Writes the n bytes at p again from out_at on, on conv, brought first to
// where the main conversion stood; where the main call stopped at invalid
// input it wrote out what it held, and so does this one. False where the
// call did not read them all or the output would not fit.
bool stream_job::write_again(hkhost::conversion& conv, const unsigned char* p, std::size_t n,
                             std::size_t out_at) {
    if (const std::string* prime = prime_at(track_.read())) conv.convert(*prime, scratch_);
    const hkhost::result r = conv.convert(text(p, n), scratch_);
    if (r.consumed != n) return false;
    std::size_t written = r.written;
    if (call_stopped_at_invalid_) {
        const hkhost::result held = conv.flush(std::span(scratch_).subspan(written));
        if (!held.ok()) return false;
        written += held.written;
    }
    if (written > outbuf_.size() - out_at) return false;
    std::memcpy(outbuf_.data() + out_at, scratch_.data(), written);
    used_ = out_at + written;
    return true;
}

}  // namespace hkcli::stream_detail
