// Decoding BIG5-HKSCS to str through the BIG5-HKSCS to UTF-8 module.
//
// The module writes UTF-8 and stops at invalid input, so each error is met
// at its exact byte; the handler's replacement joins the UTF-8, and the
// whole becomes one str at the end. Replacements may hold lone surrogates
// (surrogateescape): they are kept in the UTF-8 in their three-byte form,
// which the str is built from as any other character; the module's own
// output never has that form.
//
// The str is made at its final size and width: the module is given the
// input in pieces, and the UTF-8 of each is counted while it is still in
// the cache, so that one more pass over the whole UTF-8 builds the str.
#include <array>
#include <cstring>

#include "python/src/hkconv_py.h"
#include "simd/text.h"

namespace hkpy {

namespace {

// Bytes of the invalid part of a broken BIG5-HKSCS sequence, Python's way:
// a sequence is a lead byte and one more, and the byte after the lead is
// read again whenever the two are not a character, so the invalid part is
// always the first byte alone. (The host's sequence_length counts
// a well-formed pair without a mapping as invalid whole; Python's own
// big5hkscs reads its second byte again, which loses no ASCII byte after
// a stray lead byte.)
constexpr Py_ssize_t INVALID_PART = 1;

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";  // U+FFFD

// Input bytes a module call is given: their UTF-8, at most twice as long,
// stays in the cache until it is counted.
constexpr std::size_t PIECE = 32 * 1024;


// Bytes that a conversion may write for what it holds at the end.
constexpr std::size_t HELD_ROOM = 16;

// The UTF-8 being built and the census of what of it has been counted.
struct utf8_text {
    byte_writer out;
    utf8_census census;
    std::size_t counted = 0;

    void count_new() {
        const auto* bytes = reinterpret_cast<const unsigned char*>(out.data());
        text_paths().count_utf8(bytes + counted, out.size() - counted, census);
        counted = out.size();
    }
    PyObject* finish();
};

// The str of well-formed UTF-8 (surrogates included) whose census is taken.
PyObject* text_of_utf8(const unsigned char* in, std::size_t n, const utf8_census& census) {
    const auto chars = static_cast<Py_ssize_t>(census.chars);
    PyObject* text = PyUnicode_New(chars, census.widest);
    if (text == nullptr) return nullptr;
    void* data = PyUnicode_DATA(text);
    expect_full_write(data, census.chars * static_cast<std::size_t>(PyUnicode_KIND(text)));
    const text_ops& ops = text_paths();
    if (PyUnicode_IS_ASCII(text)) {
        if (n != 0) std::memcpy(data, in, n);
    } else if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
        ops.utf8_to_ucs1(in, n, static_cast<std::uint8_t*>(data), census.chars);
    } else if (PyUnicode_KIND(text) == PyUnicode_2BYTE_KIND) {
        ops.utf8_to_ucs2(in, n, static_cast<std::uint16_t*>(data), census.chars);
    } else {
        ops.utf8_to_ucs4(in, n, static_cast<std::uint32_t*>(data), census.chars);
    }
    return text;
}

PyObject* utf8_text::finish() {
    count_new();
    return text_of_utf8(reinterpret_cast<const unsigned char*>(out.data()), out.size(), census);
}

// Whether every byte is ASCII, eight at a time.
bool is_ascii(std::string_view data) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data.data() + i, 8);
        seen |= word;
    }
    for (; i < data.size(); ++i) seen |= static_cast<unsigned char>(data[i]);
    return (seen & HIGH_BITS) == 0;
}

// The str of ASCII bytes.
PyObject* ascii_text(std::string_view data) {
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(data.size()), 0x7F);
    if (text != nullptr && !data.empty()) std::memcpy(PyUnicode_DATA(text), data.data(), data.size());
    return text;
}

// Appends a handler's replacement text to the UTF-8 being built.
bool append_text(PyObject* text, byte_writer& out) {
    const py_ref utf8{PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass")};
    if (!utf8) return false;
    return out.append({PyBytes_AS_STRING(utf8.get()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.get()))});
}

// The input as a bytes object, for an exception: the caller's own object
// when it is bytes, else a copy, made once.
class exception_object {
public:
    exception_object(PyObject* given, std::string_view data) : given_(given), data_(data) {}
    PyObject* get() {
        if (given_ != nullptr && PyBytes_CheckExact(given_)) return given_;
        if (!copy_)
            copy_.reset(PyBytes_FromStringAndSize(data_.data(), static_cast<Py_ssize_t>(data_.size())));
        return copy_.get();
    }

private:
    PyObject* given_;
    std::string_view data_;
    py_ref copy_;
};

// Serves one error at data[start, end); returns where decoding goes on, or
// -1 with an exception set.
Py_ssize_t handle_error(const error_mode& errors, exception_object& object, Py_ssize_t length,
                        Py_ssize_t start, Py_ssize_t end, const char* reason, byte_writer& out) {
    switch (errors.kind()) {
        case error_kind::replace: return out.append(REPLACEMENT_CHARACTER) ? end : -1;
        case error_kind::ignore: return end;
        case error_kind::handler: break;
    }
    PyObject* bytes = object.get();
    if (bytes == nullptr) return -1;
    const py_ref exc{PyObject_CallFunction(PyExc_UnicodeDecodeError, "sOnns", CODEC_NAME, bytes,
                                           start, end, reason)};
    if (!exc) return -1;
    Py_ssize_t next = 0;
    const py_ref replacement{call_handler(errors.handler(), exc.get(), length, false, &next)};
    if (!replacement || !append_text(replacement.get(), out)) return -1;
    return next;
}

}  // namespace

std::unique_ptr<byte_decoder> byte_decoder::create() {
    auto conv = open_conversion(reverse_module(), 0);
    if (!conv) return nullptr;
    return std::unique_ptr<byte_decoder>(new byte_decoder(std::move(*conv)));
}

PyObject* byte_decoder::decode(PyObject* object, std::string_view data, const error_mode& errors,
                               bool final, std::size_t* consumed) {
    // ASCII is read as itself, and a byte of it ends every character: with
    // nothing held before it, such input is its own text, whatever the
    // errors and final (most short input that a program decodes is such).
    // Longer input goes to the module, whose runs take ASCII as fast, so
    // that text with little else is not read twice.
    if (holds_nothing_ && data.size() <= PIECE && is_ascii(data)) {
        *consumed = data.size();
        return ascii_text(data);
    }
    if (holds_nothing_) {
        std::optional<PyObject*> text = decode_from_memo(data);
        if (!text) text = decode_short(data, final);
        if (text) {
            *consumed = data.size();
            return *text;
        }
    }
    PyObject* text = decode_bytes(object, data, errors, final, consumed);
    if (text == nullptr) holds_nothing_ = clear_after_failure(conv_);
    return text;
}

std::optional<PyObject*> byte_decoder::decode_short(std::string_view data, bool final) {
    if (data.size() > SHORT_INPUT) return std::nullopt;
    // A byte becomes at most one, a pair at most four bytes of UTF-8.
    std::array<char, 2 * SHORT_INPUT + HELD_ROOM> utf8;
    hkhost::result r = conv_.convert(data, utf8);
    const bool clean = ends_clean(data);
    if (r.ok() && final && !clean) {
        const hkhost::result flushed = conv_.flush(std::span(utf8).subspan(r.written));
        r = {flushed.code, flushed.error_number, r.consumed, r.written + flushed.written, 0};
    }
    // Invalid input and a character cut off go to decode_bytes, which
    // serves them.
    if (!r.ok()) {
        if (!clear()) return nullptr;
        return std::nullopt;
    }
    holds_nothing_ = final || clean;
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    utf8_census census;
    text_paths().count_utf8(bytes, r.written, census);
    return text_of_utf8(bytes, r.written, census);
}

PyObject* byte_decoder::decode_bytes(PyObject* object, std::string_view data,
                                     const error_mode& errors, bool final, std::size_t* consumed) {
    exception_object exc_object(object, data);
    const auto length = static_cast<Py_ssize_t>(data.size());
    utf8_text text;
    byte_writer& out = text.out;
    if (!out.reserve(HELD_ROOM)) return nullptr;  // room for what a final flush writes
    Py_ssize_t pos = 0;
    holds_nothing_ = false;
    while (pos < length) {
        // A byte becomes at most one, a pair at most four bytes of UTF-8.
        if (!out.reserve(2 * static_cast<std::size_t>(length - pos) + HELD_ROOM)) return nullptr;
        const std::string_view piece = data.substr(static_cast<std::size_t>(pos), PIECE);
        const bool last_piece = pos + static_cast<Py_ssize_t>(piece.size()) == length;
        const hkhost::result r = conv_.convert(piece, out.room());
        out.commit(r.written);
        text.count_new();
        pos += static_cast<Py_ssize_t>(r.consumed);
        Py_ssize_t next = pos;
        switch (r.code) {
            case hkhost::status::ok:
            case hkhost::status::output_full: continue;
            case hkhost::status::incomplete:
                // A character cut by the end of a piece is whole in the next.
                if (!last_piece) continue;
                if (!final) {
                    *consumed = static_cast<std::size_t>(pos);
                    return text.finish();
                }
                next = handle_error(errors, exc_object, length, pos, length,
                                    "incomplete multibyte sequence", out);
                break;
            case hkhost::status::invalid:
                next = handle_error(errors, exc_object, length, pos, pos + INVALID_PART,
                                    "illegal multibyte sequence", out);
                break;
            default:
                set_conversion_error("the conversion failed", r.code);
                return nullptr;
        }
        if (next < 0) return nullptr;
        pos = next;
    }
    if (final && !ends_clean(data)) {
        const hkhost::result r = conv_.flush(out.room());
        out.commit(r.written);
        if (!r.ok()) {
            set_conversion_error("cannot write what the conversion holds", r.code);
            return nullptr;
        }
    }
    holds_nothing_ = final || ends_clean(data);
    *consumed = data.size();
    return text.finish();
}

}  // namespace hkpy
