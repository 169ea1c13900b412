// The stream job of one input (stream.h): the loop (stream.cpp) and the
// locating of what a stretch lost (losses.cpp) share this state. Private
// to those two units.
#pragma once

#include <string.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/buffer_sizes.h"
#include "cli/convert.h"
#include "cli/counted_output.h"
#include "cli/invalid_parts.h"

namespace hkcli::stream_detail {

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

inline std::string_view text(const unsigned char* p, std::size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}

// Bytes below 0x80 are ASCII characters in every code set the host knows,
// and every module converts them as themselves: nothing in them can lack a
// form.
inline bool all_ascii(const unsigned char* p, std::size_t n) {
    unsigned char any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= p[i];
    return any < 0x80;
}

// The mark's first byte is rare in most output (EF for U+FFFD): memchr
// passes over it many times faster than memmem's search for the whole.
inline bool contains(std::span<const char> out, std::string_view mark) {
    if (mark.empty()) return false;
    const char* p = out.data();
    const char* const end = p + out.size();
    while (static_cast<std::size_t>(end - p) >= mark.size()) {
        const std::size_t starts = static_cast<std::size_t>(end - p) - mark.size() + 1;
        p = static_cast<const char*>(std::memchr(p, mark[0], starts));
        if (p == nullptr) return false;
        if (std::memcmp(p, mark.data(), mark.size()) == 0) return true;
        ++p;
    }
    return false;
}

// Whether out holds at at the escape of the byte b that begins with prefix
// ("NI--" or "IL--"), then its two hex digits.
inline constexpr char escape_digits[] = "0123456789ABCDEF";
inline bool is_escape_of(std::string_view out, std::size_t at, std::string_view prefix,
                         unsigned char b) {
    return out.size() >= at + prefix.size() + 2 && out.substr(at, prefix.size()) == prefix &&
           out[at + prefix.size()] == escape_digits[b >> 4] &&
           out[at + prefix.size() + 1] == escape_digits[b & 0xF];
}
// Writes the escape of the byte b that begins with prefix at out.
inline void write_escape(char* out, std::string_view prefix, unsigned char b) {
    std::memcpy(out, prefix.data(), prefix.size());
    out[prefix.size()] = escape_digits[b >> 4];
    out[prefix.size() + 1] = escape_digits[b & 0xF];
}
inline constexpr std::size_t escape_length = 6;
// The prefix of the escapes of a character without a form, and what
// replacing writes for one: never a byte of a Big5 code.
inline constexpr std::string_view non_id_escape_prefix = "NI--";
inline constexpr char lost_mark = '?';
// The behaviour bits that say what becomes of a character without a form;
// with none, it is replaced.
inline constexpr unsigned non_id_bits =
    hkhost::NON_ID_DISCARD | hkhost::NON_ID_REPLACE_HEX | hkhost::NON_ID_TRANSLIT;

// Moves i over in[0, n) and o over out together while both hold the same
// ASCII bytes, eight at a time: ASCII comes out as itself.
inline void pass_same_ascii(const unsigned char* in, std::size_t n, std::string_view out,
                            std::size_t& i, std::size_t& o) {
    while (n - i >= 8 && out.size() - o >= 8) {
        std::uint64_t x, y;
        std::memcpy(&x, in + i, 8);
        std::memcpy(&y, out.data() + o, 8);
        if (((x | y) & 0x8080808080808080u) != 0 || x != y) return;
        i += 8;
        o += 8;
    }
}

// Whether the UTF-8 bytes at p (n of them) begin a combining mark, U+0300 to
// U+036F, which may join the letter before it.
inline bool begins_combining_mark(const unsigned char* p, std::size_t n) {
    return n >= 2 && (p[0] == 0xCC || (p[0] == 0xCD && p[1] <= 0xAF));
}

// The end of the first byte at or after from, and before n, after which
// nothing is held; 0 when there is none. A clean byte lies in [from, m)
// exactly when the last clean cut before m is past from, so the least such
// m is found by halving.
inline std::size_t first_clean_cut(const unsigned char* p, std::size_t from, std::size_t n) {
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
inline std::size_t halving_cut(const unsigned char* p, std::size_t n) {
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

// A character written as escapes of its bytes.
struct escaped_character {
    std::size_t in;      // where it begins in the input
    std::size_t out;     // where its escapes begin in the output
    std::size_t length;  // its bytes, each an escape
};
// Whether the combining mark (its UTF-8 bytes) joins the character before
// it (which has a Big5 code) into one code, as the conversion composes them.
using joins_letter = std::function<bool(std::string_view letter, std::string_view mark)>;
// The characters of the UTF-8 text in[0, n) that a conversion into Big5
// wrote as escapes in out, into lost; false where out does not read plainly
// as the conversion of in (lost_characters.cpp), which held what held says.
struct held_letters {
    std::string_view before;  // held from before in, written first in out
    bool at_end = false;      // in's last character, held past its end
};
// pairs are the letters and marks already known to join.
bool escaped_characters(const held_letters& held, const unsigned char* in, std::size_t n,
                        std::string_view out, const joins_letter& joins,
                        std::vector<escaped_character>& lost, const joined_pairs& pairs = {});
// The same where the conversion wrote the "?" of replacing for each of them
// (out is then that "?").
bool marked_characters(const held_letters& held, const unsigned char* in, std::size_t n,
                       std::string_view out, const joins_letter& joins,
                       std::vector<escaped_character>& lost, const joined_pairs& pairs = {});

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
    step read_spelt();
    std::optional<std::size_t> read_into(unsigned char* p, std::size_t room);
    bool has_room_to_read() const;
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
    void adapt_piece(bool replayed);
    std::size_t unclean_cut(const unsigned char* p, std::size_t n);
    bool restart_replayer(std::uint64_t offset);
    step replay_characters(const unsigned char* p, std::size_t n, tracker& track);
    bool open_replacer();
    bool restart_replacer(std::uint64_t offset);
    bool note_outcome(std::string_view bytes, const position& pos,
                      const hkhost::result& r, std::span<const char> written,
                      std::optional<std::string_view> replaced = std::nullopt);
    static bool escapes_refused_codes(const setup& s, bool checking);
    bool spells_invalid_parts();
    std::size_t written_alone(const unsigned char* p);
    bool take_refused_codes(const unsigned char* p, std::size_t n, std::size_t out_at,
                            std::vector<std::size_t>& codes);
    std::optional<position> place_of_first(const unsigned char* p,
                                           const std::vector<std::size_t>& codes) const;
    void note_refused_codes(const position& first, std::size_t count);
    void learn_refused_codes();
    void learn_refused_codes_checking();
    void learn_refused_codes_spelling();
    bool shows_undecodable(std::string_view in, std::span<const char> written) const;
    std::size_t marked_stand_ins(std::string_view in) const;
    static bool escapes_losses(const setup& s);
    std::optional<bool> take_escaped_losses(const unsigned char* p, std::size_t n,
                                            std::size_t out_at,
                                            std::optional<std::size_t> non_identical);
    void note_escaped_losses(const unsigned char* p, std::size_t n,
                             const std::vector<escaped_character>& lost);
    void drop_escapes(std::size_t out_at, const std::vector<escaped_character>& lost);
    template <typename FormOf>
    bool write_in_place_of_losses(std::size_t out_at, const std::vector<escaped_character>& lost,
                                  std::size_t per_byte, FormOf form_of);
    // What the mode writes for a character without a form, and its fate.
    struct lost_form {
        fate f = fate::replaced;
        std::string bytes;
    };
    const lost_form* form_of_lost(std::string_view character);
    bool mark_joins(std::string_view letter, std::string_view mark);
    bool spells_escapes_itself(std::string_view character);
    std::optional<std::string_view> held_at(std::uint64_t offset);
    std::optional<held_letters> held_around(std::size_t n);
    bool spells_marked_losses() const;
    std::optional<bool> take_marked_spellings(const unsigned char* p, std::size_t n,
                                              std::size_t out_at,
                                              std::optional<std::size_t> non_identical);
    bool spell_losses(const unsigned char* p, std::size_t out_at,
                      const std::vector<escaped_character>& lost, std::size_t per_byte);
    bool write_again_with_escapes(const unsigned char* p, std::size_t n, std::size_t out_at);
    void escapes_by_prefix(std::size_t out_at, std::vector<escaped_character>& found) const;
    std::optional<std::size_t> drop_escapes_by_prefix(std::size_t out_at, std::size_t non_identical);
    bool marks_losses() const;
    bool start_marking_losses();
    bool choose_form_of_losses(const unsigned char* p, std::size_t n);
    bool take_marked_losses(const unsigned char* p, std::size_t n, std::size_t out_at,
                            std::optional<std::size_t> non_identical);
    void drop_marks(std::size_t out_at);
    bool write_again_in_mode(const unsigned char* p, std::size_t n, std::size_t out_at);
    bool write_again(hkhost::conversion& conv, const unsigned char* p, std::size_t n,
                     std::size_t out_at);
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
    // Whether the main conversion writes Big5 codes it refuses as escapes,
    // read off its output (escaped_invalid.cpp), rather than stopping.
    const bool escaping_codes_;
    // Whether the main conversion writes characters without a form as
    // escapes, read off its output (escaped_losses.cpp) and then written as
    // the mode asks, rather than found by replays. Not where nothing is
    // placed: there the module writes what the mode asks for itself, and
    // only whether a call lost something counts.
    const bool escaping_losses_;
    std::vector<std::size_t> refused_;  // the codes of the last call
    bool first_loss_placed_ = false;    // not checking
    // Whether the main conversion now writes the "?" of replacing for each
    // character without a form, the losses of a call counted from the "?"s
    // it wrote (escaped_losses.cpp): once the first loss is placed, where
    // each has the fate that the mode asks for; from the start where each
    // "?" is written over with the form the mode asks for.
    bool marking_losses_ = false;
    std::vector<escaped_character> escaped_;  // of the last call, kept for its room (or its "?"s)
    // Spelling the marked losses, the form of each character without one
    // met so far, by its UTF-8 bytes read as a little-endian number
    // (character_key): converted alone,
    // a character comes out the same wherever it stands.
    std::unordered_map<std::uint32_t, lost_form> lost_forms_;
    // The forms of the last call's losses, kept for their room.
    struct spelt_loss {
        std::string_view bytes;
        fate f;
    };
    std::vector<spelt_loss> forms_;
    std::optional<bool> escapes_spelt_;  // spells_escapes_itself, once known
    // Whether a mark joins a letter before it, by the two characters' keys
    // (as above, the letter's in the high half), learnt as met.
    std::unordered_map<std::uint64_t, bool> joining_marks_;
    // The last few of them, looked at first (no key is 0).
    std::array<std::pair<std::uint64_t, bool>, 4> recent_joinings_{};
    std::size_t next_recent_joining_ = 0;
    joined_pairs joined_pairs_;  // those of two bytes each, for the counting
    const joins_letter joins_ = [this](std::string_view letter, std::string_view mark) {
        return mark_joins(letter, mark);
    };
    // Of the main conversion and the replays that stand for it.
    unsigned main_flags() const {
        unsigned flags = flags_;
        if (escaping_codes_) flags |= hkhost::ILLEGAL_REPLACE_HEX;
        if (marking_losses_) flags &= ~non_id_bits;
        else if (escaping_losses_) flags = (flags & ~non_id_bits) | hkhost::NON_ID_REPLACE_HEX;
        return flags;
    }
    // Of the replays, which must write what the mode writes: spelling marked
    // losses, the main conversion writes the "?" of replacing only to find
    // them.
    unsigned replay_flags() const {
        if (!spells_marked_losses()) return main_flags();
        return escaping_codes_ ? flags_ | hkhost::ILLEGAL_REPLACE_HEX : flags_;
    }
    const std::string_view lost_mark_;
    const std::string target_name_;

    std::optional<hkhost::conversion> conv_;           // the conversion of the input
    std::optional<hkhost::conversion> replayer_;       // reads stretches again, one by one
    std::optional<hkhost::conversion> replacer_;       // what replacing would have written
    std::optional<hkhost::conversion> invalid_writer_; // the mode's form of invalid input
    std::optional<hkhost::conversion> in_mode_;        // writes a stretch again as the mode asks
    std::optional<hkhost::conversion> prober_;         // converts one code alone
    std::optional<hkhost::conversion> transliterator_; // one character without a form alone
    std::optional<hkhost::conversion> escaper_;        // writes a stretch again with escapes
    std::optional<hkhost::conversion> joiner_;         // a letter and a mark alone
    std::optional<hkhost::conversion> primer_;         // what a prime leaves held

    // Where invalid parts are written as escapes, the input is spelt as it
    // is read (invalid_parts.h): read into rawbuf_, from raw_begin_ to
    // raw_end_ what is not spelt yet.
    const spelling* spelling_ = nullptr;
    // Where the mode writes escapes, each part is spelt as one stand-in byte
    // instead, which the module writes as itself, and the stand-ins are
    // widened into their escapes in the output (the module would otherwise
    // read six bytes for each byte of a part). The bytes of that value in the
    // text read, in order, each a part's or the character's own.
    const spelling* widened_ = nullptr;  // the escapes the stand-ins are widened into
    // The parts are kept until their stand-ins are widened, from
    // widened_part_ on; bytes of the stand-in's value in the text read that
    // are characters of their own are rare, noted by their places in the
    // text read.
    std::uint64_t widened_part_ = 0;
    std::deque<std::uint64_t> own_stand_in_bytes_;
    buffer<char> widebuf_;
    void note_own_stand_in_bytes(std::uint64_t first_part, std::uint64_t stream_at,
                                 const unsigned char* raw, std::size_t n);
    bool write_widened();
    bool widens_stand_ins();
    // Whether each part is spelt as a code that the module writes as U+FFFD.
    bool spells_undecodable() const { return spelling_ != nullptr && spelling_->whole() && widened_ == nullptr; }
    buffer<unsigned char> rawbuf_;
    std::size_t raw_begin_ = 0, raw_end_ = 0;
    bool raw_eof_ = false;
    buffer<unsigned char> inbuf_;
    buffer<char> outbuf_;
    buffer<char> scratch_;
    // The input buffer: consumed before begin_; from there to scanned_ the
    // compacted text that the conversion reads; from raw_ to end_ what was
    // read and is not compacted yet (the bytes between are left over).
    std::size_t begin_ = 0, scanned_ = 0, raw_ = 0, end_ = 0, used_ = 0;
    bool kept_part_ = false;  // raw_ stands at an invalid part that stays
    invalid_parts parts_;
    compaction_rules rules_;
    // The codes the module refuses, learnt once the input shows itself
    // dirty where the mode drops them, and taken out with the other invalid parts from
    // then on; the compacted text from refused_free_from_ on has none.
    refused_codes refused_codes_;
    bool refused_codes_learnt_ = false;
    std::uint64_t refused_read_off_ = 0;
    std::uint64_t refused_free_from_ = UINT64_MAX;
    std::uint64_t noted_ = 0;  // the first part taken out not yet counted
    // Checking: the kinds of the parts taken out, met up to kinds_noted_.
    kinds_met kinds_;
    std::uint64_t kinds_noted_ = 0;
    std::uint64_t counted_noted_ = 0, counted_bytes_noted_ = 0;  // of the counted parts
    bool eof_ = false;
    bool at_start_ = true;

    tracker track_;
    counts file_;
    check_report report_;
    bool cut_off_ = false;  // the input ended inside a character
    std::size_t piece_ = largest_piece;  // most input bytes of one call
    // A cut at which the conversion may hold something, and the characters
    // before it that bring a replaying conversion to the same state there.
    struct unclean_cut_point {
        std::uint64_t at = UINT64_MAX;
        std::string prime;
    };
    // The last two such cuts: a stretch that begins at one may end at the
    // next, found before the stretch is converted, and its replays still
    // start from the first.
    std::array<unclean_cut_point, 2> unclean_cuts_;
    const std::string* prime_at(std::uint64_t offset) const {
        for (const unclean_cut_point& c : unclean_cuts_)
            if (c.at == offset) return &c.prime;
        return nullptr;
    }
    // The main call stopped at invalid input, so it wrote out what it held:
    // a letter that waited for a mark.
    bool call_stopped_at_invalid_ = false;
    std::array<char, 256> replaced_;
    std::array<char, 256> dropped_;  // what a conversion held when it starts again
};

}  // namespace hkcli::stream_detail
