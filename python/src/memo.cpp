// What the modules make of single characters, remembered for short calls.
//
// A call of a few characters (a line) spends more on entering the module
// than on converting: the module's fixed cost alone is more than a whole
// short call of Python's own codec. So each character's result is asked of
// the module once, alone, by a conversion of the memo's own, and kept; a
// short text all of whose characters the module writes on their own, each
// as one code whatever surrounds it, is then written from what was kept.
// Anything else (a character without a form, a surrogate, a sequence that
// is not learnt, invalid bytes, a character cut off) goes to the module
// as before, so that errors and handlers are served only there.
//
// A letter that may begin a sequence is held by the module until the
// character after it tells; the pair of the two is asked of the module in
// turn and kept in a small table. Where they are apart (the letter's own
// code, then the next character afresh) the memo writes them; a sequence
// is the module's to write (its marks have no form of their own, so they
// are never remembered).
//
// A character the module cannot be asked about (its conversion fails to
// open) is left to the module for good: slower, never wrong.
//
// The results depend on nothing but the characters: the modules' behaviour
// bits change only what becomes of characters without a form and of
// invalid input, which are never kept. Every call holds the interpreter
// lock, and learning runs no Python code, so the memo is shared by every
// codec object and thread.
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "python/src/hkconv_py.h"

namespace hkpy {

namespace {

// A character's entry: 0 while not yet asked, else one of the kinds with
// the code its own (high byte first) in the low 16 bits.
constexpr std::uint32_t OWN_CODE = 1u << 16;  // written at once as one code
constexpr std::uint32_t LETTER = 1u << 17;    // held; written as this code when alone
constexpr std::uint32_t MODULE_ONLY = 1u << 18;
constexpr std::uint32_t CODE_BITS = 0xFFFF;

constexpr std::size_t PAGE = 256;
constexpr std::size_t PAGES = 0x110000 / PAGE;

// A pair of a letter and the character after it: 0 while not asked, else
// APART or MODULE_ONLY.
constexpr std::uint32_t APART = 1u << 16;
constexpr unsigned PAIR_SLOT_BITS = 10;
constexpr std::size_t PAIR_SLOTS = std::size_t{1} << PAIR_SLOT_BITS;

struct pair_entry {
    Py_UCS4 letter = 0;
    Py_UCS4 next = 0;
    std::uint32_t outcome = 0;
};

// A Big5 pair's entry: 0 while not asked, else the character it decodes to
// alone, or MODULE_ONLY.
constexpr std::uint32_t DECODES_TO = 1u << 24;
constexpr std::uint32_t CHARACTER_BITS = 0x1FFFFF;

struct memo_state {
    std::array<std::unique_ptr<std::uint32_t[]>, PAGES> encode_pages;
    std::array<pair_entry, PAIR_SLOTS> pairs{};
    std::unique_ptr<std::uint32_t[]> decoded;  // 65536 entries, by lead and trail byte
    std::optional<hkhost::conversion> forward;
    std::optional<hkhost::conversion> reverse;
};

memo_state memo;
bool memo_in_use = true;

// What the module writes for `in` converted from its initial state: at
// once, and when flushed after. False when it fails or counts a character
// converted non-identically; the conversion is left in its initial state.
struct asked {
    std::array<char, 16> bytes;
    std::size_t at_once = 0;
    std::size_t in_all = 0;
};
bool ask(std::optional<hkhost::conversion>& conv, const hkhost::module& module, unsigned flags,
         std::string_view in, asked* answer) {
    if (!conv) {
        auto opened = module.open(flags);
        if (std::holds_alternative<hkhost::load_error>(opened)) return false;
        conv.emplace(std::move(std::get<hkhost::conversion>(opened)));
    }
    const hkhost::result r = conv->convert(in, answer->bytes);
    const hkhost::result flushed = conv->flush(std::span(answer->bytes).subspan(r.written));
    // A conversion that may still hold something would tell the next
    // question wrongly: a new one answers it.
    if (!flushed.ok()) conv.reset();
    answer->at_once = r.written;
    answer->in_all = r.written + flushed.written;
    return r.ok() && flushed.ok() && r.consumed == in.size() && r.non_identical == 0 &&
           flushed.non_identical == 0;
}

std::uint32_t two_bytes(const char* p) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 8 |
           static_cast<unsigned char>(p[1]);
}

std::uint32_t learn_character(Py_UCS4 c) {
    if (is_surrogate(c)) return MODULE_ONLY;
    std::array<char, 4> utf8;
    asked answer;
    const std::string_view in{utf8.data(), put_utf8(c, utf8.data())};
    if (!ask(memo.forward, forward_module(), hkhost::NON_ID_DISCARD, in, &answer) ||
        answer.in_all != 2 || static_cast<unsigned char>(answer.bytes[0]) < 0x80)
        return MODULE_ONLY;
    const std::uint32_t code = two_bytes(answer.bytes.data());
    if (answer.at_once == 2) return OWN_CODE | code;
    return answer.at_once == 0 ? LETTER | code : MODULE_ONLY;
}

// The first time a character is met: 0 when memory for its page is short.
[[gnu::noinline]] std::uint32_t learn_entry(Py_UCS4 c) {
    auto& page = memo.encode_pages[c / PAGE];
    if (!page) {
        page.reset(new (std::nothrow) std::uint32_t[PAGE]());
        if (!page) return 0;
    }
    return page[c % PAGE] = learn_character(c);
}

// The entry of a character from U+0080 up.
inline std::uint32_t character_entry(Py_UCS4 c) {
    const std::uint32_t* page = memo.encode_pages[c / PAGE].get();
    const std::uint32_t entry = page != nullptr ? page[c % PAGE] : 0;
    return entry != 0 ? entry : learn_entry(c);
}

// The bytes a character writes alone, known to be ASCII or kept.
std::size_t put_own(Py_UCS4 c, std::uint32_t entry, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    out[0] = static_cast<char>((entry & CODE_BITS) >> 8);
    out[1] = static_cast<char>(entry & 0xFF);
    return 2;
}

[[gnu::noinline]] std::uint32_t learn_pair(Py_UCS4 letter, std::uint32_t letter_entry,
                                           Py_UCS4 next, std::uint32_t next_entry) {
    std::array<char, 8> utf8;
    std::size_t len = put_utf8(letter, utf8.data());
    len += put_utf8(next, utf8.data() + len);
    asked answer;
    if (!ask(memo.forward, forward_module(), hkhost::NON_ID_DISCARD, {utf8.data(), len}, &answer))
        return MODULE_ONLY;
    // Apart: the letter written once the next character came, then what
    // the next one writes alone.
    std::array<char, 4> own;
    std::size_t own_len = put_own(letter, letter_entry, own.data());
    own_len += put_own(next, next_entry, own.data() + own_len);
    const bool apart = answer.at_once >= 2 && answer.in_all == own_len &&
                       std::memcmp(answer.bytes.data(), own.data(), own_len) == 0;
    return apart ? APART : MODULE_ONLY;
}

inline std::uint32_t pair_outcome(Py_UCS4 letter, std::uint32_t letter_entry, Py_UCS4 next,
                                  std::uint32_t next_entry) {
    // Few letters begin sequences: the slot is mixed from both characters'
    // bits, so that the pairs of one text seldom share one.
    const std::uint32_t mixed = (letter * 0x9E3779B1u ^ next) * 0x85EBCA6Bu;
    pair_entry& slot = memo.pairs[mixed >> (32 - PAIR_SLOT_BITS)];
    if (slot.outcome == 0 || slot.letter != letter || slot.next != next)
        slot = {letter, next, learn_pair(letter, letter_entry, next, next_entry)};
    return slot.outcome;
}

// A character's entry for the memo's use: ASCII stands for
// itself (OWN_CODE with no code), 0 where the module must see it.
inline std::uint32_t usable_entry(Py_UCS4 c) {
    if (c < 0x80) return OWN_CODE;
    const std::uint32_t entry = character_entry(c);
    return (entry & (OWN_CODE | LETTER)) != 0 ? entry : 0;
}

std::uint32_t learn_decoded(std::uint32_t code) {
    const std::array<char, 2> big5{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    asked answer;
    if (!ask(memo.reverse, reverse_module(), 0, {big5.data(), big5.size()}, &answer) ||
        answer.at_once != answer.in_all || answer.in_all < 2)
        return MODULE_ONLY;
    // One character of UTF-8 exactly, as its lead byte gives its length.
    const auto* u = reinterpret_cast<const unsigned char*>(answer.bytes.data());
    std::size_t len = 0;
    Py_UCS4 c = 0;
    if (u[0] >= 0xC2 && u[0] < 0xE0) {
        len = 2;
        c = u[0] & 0x1Fu;
    } else if (u[0] >= 0xE0 && u[0] < 0xF0) {
        len = 3;
        c = u[0] & 0x0Fu;
    } else if (u[0] >= 0xF0 && u[0] < 0xF5) {
        len = 4;
        c = u[0] & 0x07u;
    }
    if (len == 0 || answer.in_all != len) return MODULE_ONLY;
    for (std::size_t k = 1; k < len; ++k) {
        if ((u[k] & 0xC0) != 0x80) return MODULE_ONLY;
        c = c << 6 | (u[k] & 0x3Fu);
    }
    if (is_surrogate(c) || c > 0x10FFFF || c == 0xFFFD) return MODULE_ONLY;
    return DECODES_TO | c;
}

[[gnu::noinline]] std::uint32_t learn_decoded_entry(std::uint32_t code) {
    if (!memo.decoded) {
        memo.decoded.reset(new (std::nothrow) std::uint32_t[0x10000]());
        if (!memo.decoded) return MODULE_ONLY;
    }
    return memo.decoded[code] = learn_decoded(code);
}

inline std::uint32_t decoded_entry(std::uint32_t code) {
    const std::uint32_t entry = memo.decoded ? memo.decoded[code] : 0;
    return entry != 0 ? entry : learn_decoded_entry(code);
}

template <typename Ch>
PyObject* text_of(const std::array<Py_UCS4, SHORT_INPUT>& chars, std::size_t n, Py_UCS4 widest) {
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(n), widest);
    if (text == nullptr) return nullptr;
    auto* data = static_cast<Ch*>(PyUnicode_DATA(text));
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<Ch>(chars[i]);
    return text;
}

}  // namespace

void use_memo(bool in_use) { memo_in_use = in_use; }

namespace {

template <typename Ch>
std::optional<PyObject*> encode_characters(const Ch* text, Py_ssize_t n, bool final) {
    std::array<char, 2 * SHORT_TEXT> out;
    std::size_t written = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = text[i];
        const std::uint32_t entry = usable_entry(c);
        if (entry == 0) return std::nullopt;
        // A letter is written alone where what follows it is no part of
        // a sequence; one at the end waits for the next call, unless this
        // one is the last.
        if ((entry & LETTER) != 0) {
            if (i + 1 == n) {
                if (!final) return std::nullopt;
            } else {
                const Py_UCS4 next = text[i + 1];
                const std::uint32_t next_entry = usable_entry(next);
                if (next_entry == 0 || pair_outcome(c, entry, next, next_entry) != APART)
                    return std::nullopt;
            }
        }
        written += put_own(c, entry, &out[written]);
    }
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(written));
}

}  // namespace

std::optional<PyObject*> encode_from_memo(PyObject* text, bool final) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (!memo_in_use || n == 0 || n > SHORT_TEXT) return std::nullopt;
    const void* data = PyUnicode_DATA(text);
    // ASCII is written as itself and begins no sequence.
    if (PyUnicode_IS_ASCII(text))
        return PyBytes_FromStringAndSize(static_cast<const char*>(data), n);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return encode_characters(static_cast<const Py_UCS1*>(data), n, final);
        case PyUnicode_2BYTE_KIND:
            return encode_characters(static_cast<const Py_UCS2*>(data), n, final);
        default: return encode_characters(static_cast<const Py_UCS4*>(data), n, final);
    }
}

std::optional<PyObject*> decode_from_memo(std::string_view data) {
    if (!memo_in_use || data.empty() || data.size() > SHORT_INPUT) return std::nullopt;
    std::array<Py_UCS4, SHORT_INPUT> chars;
    std::size_t n = 0;
    Py_UCS4 widest = 0x7F;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    for (std::size_t i = 0; i < data.size();) {
        if (in[i] < 0x80) {
            chars[n++] = in[i++];
            continue;
        }
        // A lead byte at the end is cut off, or invalid: the module's to say.
        if (i + 1 == data.size()) return std::nullopt;
        const std::uint32_t code = static_cast<std::uint32_t>(in[i]) << 8 | in[i + 1];
        const std::uint32_t entry = decoded_entry(code);
        if ((entry & DECODES_TO) == 0) return std::nullopt;
        const Py_UCS4 c = entry & CHARACTER_BITS;
        widest = std::max(widest, c);
        chars[n++] = c;
        i += 2;
    }
    if (widest < 0x100) return text_of<Py_UCS1>(chars, n, widest);
    if (widest < 0x10000) return text_of<Py_UCS2>(chars, n, widest);
    return text_of<Py_UCS4>(chars, n, widest);
}

}  // namespace hkpy
