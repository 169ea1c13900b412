/*
 * Turns the tallies of conversions and checks into the text a user sees. Counts objects hold
 * numbers per fate with the place of the first loss, and report_losses and summary word them;
 * check_report groups findings by their byte sequence and prints them in the order they were first
 * met. Messages pass through say and print_error, which write to the standard streams unless the
 * thread has a capture set. Captured text is put out later by print_captured.
 */
#include "cli/report.h"

#include "generic_iconv/hk_assert.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace hkcli {

namespace {

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string characters(std::uint64_t n) { return plural(n, "character", "characters"); }
std::string sequences(std::uint64_t n) { return plural(n, "invalid sequence", "invalid sequences"); }

const char* verb(fate f) {
    switch (f) {
        case fate::replaced: return "replaced";
        case fate::omitted: return "omitted";
        case fate::escaped: return "escaped";
        case fate::transliterated: return "transliterated";
    }
    return "replaced";
}

const char* invalid_verb(invalid_mode mode) {
    switch (mode) {
        case invalid_mode::discard: return "omitted";
        case invalid_mode::hex: return "escaped";
        case invalid_mode::replace:
        case invalid_mode::stop: return "replaced";
    }
    return "replaced";
}

// The enumerator's value is the index into the arrays of counts, whose loops in add and append run
// over four entries; a further fate needs those widened too.
std::size_t index(fate f) { return static_cast<std::size_t>(f); }

// Decodes a UTF-8 character for the report; nullopt for anything else.
std::optional<std::uint32_t> decode_utf8(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    // The bytes must be exactly one whole character: an empty view, a cut sequence or trailing
    // bytes give nullopt.
    if (n == 0 || hkhost::sequence_length(hkhost::codeset_family::utf8, b, n) != n) return std::nullopt;
    if (n == 1) return b[0] < 0x80 ? std::optional<std::uint32_t>(b[0]) : std::nullopt;
    // The shift leaves the payload bits of the lead byte. For E2 82 AC, n is 3 and the mask 0x0F,
    // giving 2; the two continuation bytes then make 0x82 and 0x20AC.
    std::uint32_t cp = b[0] & (0x7Fu >> n);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (b[i] & 0x3F);
    return cp;
}

// Null means direct output. The sink is not owned, so it has to outlive the capture, until
// capture_messages sets another or null on the same thread.
thread_local captured_text* capture = nullptr;

// printf to standard output, or to the capture of this thread.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (capture == nullptr) {
        std::vprintf(format, args);
    } else {
        // Measuring the text uses up an argument list, so that is done on a copy and args stays
        // fresh for the real formatting.
        va_list again;
        va_copy(again, args);
        const int n = std::vsnprintf(nullptr, 0, format, again);
        va_end(again);
        if (n > 0) {
            const std::size_t at = capture->out.size();
            // vsnprintf also writes a terminating null, so there is room for one byte more, cut
            // off afterwards: a text of 5 grows the string by 6, then shrinks it to 5.
            capture->out.resize(at + static_cast<std::size_t>(n) + 1);
            std::vsnprintf(capture->out.data() + at, static_cast<std::size_t>(n) + 1, format, args);
            capture->out.resize(at + static_cast<std::size_t>(n));
        }
    }
    va_end(args);
}

}  // namespace

// "U+20AC '€'" for a UTF-8 source, the bytes otherwise.
std::string describe_char(std::string_view bytes, hkhost::codeset_family family) {
    auto cp = family == hkhost::codeset_family::utf8 ? decode_utf8(bytes) : std::nullopt;
    if (!cp) return "bytes " + hex_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         bytes.size());
    char b[16];
    std::snprintf(b, sizeof b, "U+%04" PRIX32, *cp);
    std::string s = b;
    bool control = *cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0);
    bool surrogate = *cp >= 0xD800 && *cp < 0xE000;
    // Control characters, surrogates and values past the Unicode range are given by number alone,
    // since printing them could disturb the terminal or make malformed output.
    if (control || surrogate || *cp > 0x10FFFF) return s;
    // A combining mark is shown on a dotted circle so that it does not join
    // the quote before it.
    bool combining = *cp >= 0x0300 && *cp < 0x0370;
    return s + " '" + (combining ? "\u25CC" : "") + std::string(bytes) + "'";
}

fate asked_fate(unmappable_mode mode) {
    switch (mode) {
        case unmappable_mode::replace: return fate::replaced;
        case unmappable_mode::discard: return fate::omitted;
        case unmappable_mode::hex: return fate::escaped;
        case unmappable_mode::translit: return fate::transliterated;
    }
    return fate::replaced;
}

// The prefix and the newline are added here, so a message is passed without either.
void print_error(const std::string& message) {
    if (capture != nullptr) {
        capture->err += "hkconv: " + message + "\n";
        return;
    }
    std::fprintf(stderr, "hkconv: %s\n", message.c_str());
}

void capture_messages(captured_text* sink) { capture = sink; }

void print_captured(const captured_text& text) {
    // A thread that is itself capturing takes the text into its own sink, so captures can be
    // nested.
    if (capture != nullptr) {
        capture->out += text.out;
        capture->err += text.err;
        return;
    }
    std::fputs(text.out.c_str(), stdout);
    // Standard output is flushed before the errors are written, so that the two keep their order
    // when both go to the same place.
    std::fflush(stdout);
    std::fputs(text.err.c_str(), stderr);
}

void counts::add_unmappable(fate f, std::uint64_t n, const position& pos) {
    if (n == 0) return;
    // The place is taken while the count is still zero, so it has to come before the addition. A
    // count above zero thus has a place, which report_losses relies on when it dereferences it.
    if (unmappable[index(f)] == 0) first_unmappable[index(f)] = pos;
    unmappable[index(f)] += n;
}

void counts::note_invalid(const position& pos) {
    if (invalid++ == 0) first_invalid = pos;
}

// Sums numbers only and leaves the first places alone. Where the result goes to report_losses,
// append is the one that carries the places along.
void counts::add(const counts& other) {
    bytes_in += other.bytes_in;
    bytes_out += other.bytes_out;
    for (std::size_t i = 0; i < 4; ++i) unmappable[i] += other.unmappable[i];
    invalid += other.invalid;
    byte_order_marks += other.byte_order_marks;
    replaced_bytes += other.replaced_bytes;
}

// Joins the counts of input that follows this one's. The places are settled before add, because
// afterwards a count of zero here could no longer be told: with 0 omitted here and 3 later, the
// later first place is taken. Places are copied unchanged, so they must already be relative to the
// whole input.
void counts::append(const counts& later) {
    for (std::size_t i = 0; i < 4; ++i)
        if (unmappable[i] == 0) first_unmappable[i] = later.first_unmappable[i];
    if (invalid == 0) first_invalid = later.first_invalid;
    add(later);
}

// The result tells whether characters were replaced or omitted or invalid sequences omitted, and
// does not depend on silent, which only holds back the messages. Escaped and transliterated
// characters do not count as losses, nor do invalid sequences in modes other than discard.
bool report_losses(const counts& c, const std::string& name, const std::string& target,
                   const options& opts) {
    const std::string without = " without a " + target + " form";
    const std::uint64_t replaced = c.unmappable[index(fate::replaced)];
    const std::uint64_t omitted = c.unmappable[index(fate::omitted)];
    const std::uint64_t invalid_omitted = opts.invalid == invalid_mode::discard ? c.invalid : 0;
    if (replaced > 0 && !opts.silent)
        print_error(name + ": replaced " + characters(replaced) + without + " (first at " +
                    at(*c.first_unmappable[index(fate::replaced)]) + ")");
    if ((omitted > 0 || invalid_omitted > 0) && !opts.silent) {
        std::string what;
        if (omitted > 0)
            what = characters(omitted) + without + " (first at " +
                   at(*c.first_unmappable[index(fate::omitted)]) + ")";
        if (invalid_omitted > 0)
            what += (what.empty() ? "" : " and ") + sequences(invalid_omitted) + " (first at " +
                    at(*c.first_invalid) + ")";
        print_error(name + ": omitted " + what);
    }
    return replaced > 0 || omitted > 0 || invalid_omitted > 0;
}

std::string summary(const counts& c, const options& opts) {
    std::string line = std::to_string(c.bytes_in) + " bytes in, " + std::to_string(c.bytes_out) +
                       " bytes out, ";
    if (opts.string_mode) return line + std::to_string(c.replaced_bytes) + " input bytes replaced";
    const fate asked = asked_fate(opts.unmappable);
    line += characters(c.unmappable[index(asked)]) + " " + verb(asked);
    // The fate asked for is named even at zero; the others appear only when some characters met
    // them instead.
    for (fate f : {fate::replaced, fate::omitted, fate::escaped, fate::transliterated})
        if (f != asked && c.unmappable[index(f)] > 0)
            line += ", " + characters(c.unmappable[index(f)]) + " " + verb(f);
    if (c.invalid > 0) line += ", " + sequences(c.invalid) + " " + invalid_verb(opts.invalid);
    if (c.byte_order_marks > 0)
        line += ", " + plural(c.byte_order_marks, "byte-order mark", "byte-order marks") +
                " dropped";
    return line;
}

// Finds or creates the entry for these bytes without counting an occurrence: a new one starts at 0
// and the caller adds to it. pos may be null only if the kind is already known, as the assertion
// demands.
check_report::finding& check_report::invalid_kind(std::string_view bytes, const position* pos) {
    constexpr std::uint64_t dirty = 1024;
    constexpr std::size_t single = 256;
    const auto find_or_add = [&]() -> finding& {
        auto it = invalid_.find(bytes);
        if (it == invalid_.end()) {
            HK_ASSERT(pos != nullptr);
            it = invalid_.emplace(std::string(bytes), finding{0, *pos, next_order_++}).first;
        }
        return it->second;
    };
    // Sequences of one or two bytes use the map until the 1024th such call, so that input with few
    // of them never allocates the table.
    if (bytes.empty() || bytes.size() > 2 || ++short_invalid_.notes < dirty) return find_or_add();
    std::vector<finding*>& slots = short_invalid_.slots;
    if (slots.empty()) slots.assign(single + 256 * 256, nullptr);
    const auto first = static_cast<unsigned char>(bytes[0]);
    // Single bytes take slots 0 to 255 and pairs follow: 81 40 goes to 256 + 129 * 256 + 64 =
    // 33344. Slots point at entries of invalid_, so those must not move or be erased while the
    // table is in use.
    const std::size_t slot =
        bytes.size() == 1 ? first : single + first * 256u + static_cast<unsigned char>(bytes[1]);
    if (slots[slot] == nullptr) slots[slot] = &find_or_add();
    return *slots[slot];
}

// Counts one more occurrence of a kind already recorded. For a new kind it returns false and
// changes nothing, so the caller still has to record it with its position.
bool check_report::note_known_unmappable(std::string_view bytes) {
    constexpr std::uint64_t dirty = 1024;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // Two bytes by their bytes; three by the bits a UTF-8 character of
    // three bytes has of its own, which tell them apart.
    const bool three = bytes.size() == 3 && (b[0] & 0xF0) == 0xE0 && (b[1] & 0xC0) == 0x80 && (b[2] & 0xC0) == 0x80;
    // Pairs fill the first 65536 slots and three-byte characters the next: C3 A9 goes to 50089,
    // and E2 82 AC to 65536 + 0x20AC = 73900. For other lengths the slot stays 0 and is not used,
    // as short_kind is false.
    std::size_t slot = 0;
    if (bytes.size() == 2)
        slot = b[0] * 256u + b[1];
    else if (three)
        slot = 65536 + ((b[0] & 0x0Fu) << 12 | (b[1] & 0x3Fu) << 6 | (b[2] & 0x3Fu));
    const bool short_kind = bytes.size() == 2 || three;
    std::vector<finding*>& slots = short_unmappable_.slots;
    if (short_kind && !slots.empty() && slots[slot] != nullptr) {
        ++slots[slot]->count;
        return true;
    }
    const auto it = unmappable_.find(bytes);
    if (it == unmappable_.end()) return false;
    ++it->second.count;
    // Only map lookups are counted here, since a filled slot returns earlier. From the 1024th on,
    // each short kind found in the map gets its slot and skips the map next time.
    if (short_kind && ++short_unmappable_.notes >= dirty) {
        if (slots.empty()) slots.assign(2 * 65536, nullptr);
        slots[slot] = &it->second;
    }
    return true;
}

void check_report::note(findings& where, std::string_view bytes, const position& pos) {
    auto it = where.find(bytes);
    // The position matters only for a new kind; a known one keeps its first place. The entry
    // starts at 0 because the increment below counts this occurrence too.
    if (it == where.end()) it = where.emplace(std::string(bytes), finding{0, pos, next_order_++}).first;
    ++it->second.count;
}

// The pointers lead into m and hold only while its entries do. Order numbers come from one counter
// shared by both kinds of findings, so they may have gaps within one map but still rise by first
// occurrence.
std::vector<const check_report::findings::value_type*> check_report::sorted(const findings& m) {
    std::vector<const findings::value_type*> v;
    v.reserve(m.size());
    for (const auto& e : m) v.push_back(&e);
    std::ranges::sort(v, {}, [](const auto* e) { return e->second.order; });
    return v;
}

// Copies the findings, so the result stays valid after the report changes or goes away.
std::vector<std::pair<std::string, check_report::finding>> check_report::in_order(const findings& m) {
    std::vector<std::pair<std::string, finding>> v;
    for (const auto* e : sorted(m)) v.emplace_back(*e);
    return v;
}

bool check_report::print(const std::string& name, const std::string& target,
                         hkhost::codeset_family source) const {
    std::uint64_t lost_unmappable = 0, lost_invalid = 0;
    for (const auto& [bytes, f] : unmappable_) lost_unmappable += f.count;
    for (const auto& [bytes, f] : invalid_) lost_invalid += f.count;
    // The heading is built from several calls and ended by a single newline, so nothing else
    // should be printed between them.
    say("%s: %s convert to %s", name.c_str(), characters(converted_).c_str(),
                target.c_str());
    if (lost_unmappable)
        say(", %s without a %s form", characters(lost_unmappable).c_str(), target.c_str());
    if (lost_invalid) say(", %s", sequences(lost_invalid).c_str());
    if (cut_off_) say(", an incomplete character at the end");
    say("\n");
    for (const auto* e : sorted(unmappable_)) {
        const auto& [bytes, f] = *e;
        say("  %s has no %s form: %s, first at %s\n", describe_char(bytes, source).c_str(),
                    target.c_str(), plural(f.count, "time", "times").c_str(), at(f.first).c_str());
    }
    for (const auto* e : sorted(invalid_)) {
        const auto& [bytes, f] = *e;
        say("  invalid bytes %s: %s, first at %s (byte %" PRIu64 ")\n",
                    hex_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())
                        .c_str(),
                    plural(f.count, "time", "times").c_str(), at(f.first).c_str(), f.first.offset);
    }
    if (cut_off_)
        say("  incomplete character at end of input: bytes %s at %s (byte %" PRIu64 ")\n",
                    hex_bytes(reinterpret_cast<const unsigned char*>(cut_off_->first.data()),
                              cut_off_->first.size())
                        .c_str(),
                    at(cut_off_->second).c_str(), cut_off_->second.offset);
    // An incomplete character at the end is not part of either sum, yet is enough by itself to
    // make the result true.
    return lost_unmappable + lost_invalid > 0 || cut_off_.has_value();
}

}  // namespace hkcli
