// The parts of the _hkconv extension: a codec between Python's str and
// BIG5-HKSCS bytes whose conversions are done by the two loaded modules,
// and the Python-side rules around them: error handlers called with exact
// positions, characters carried between calls, and the output built in
// place in a bytes object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/hkconv_host.h"

namespace hkpy {

// The codec's name in exceptions and in codecs.lookup().
inline constexpr const char* CODEC_NAME = "big5hkscs2008";

// An owned reference, released when it goes.
struct py_ref_release {
    void operator()(PyObject* object) const { Py_DECREF(object); }
};
using py_ref = std::unique_ptr<PyObject, py_ref_release>;

// The loaded modules: UTF-8 to BIG5-HKSCS and back. Set once at import.
const hkhost::module& forward_module();
const hkhost::module& reverse_module();

// Opens a conversion with behaviour bits, or sets a Python exception.
std::optional<hkhost::conversion> open_conversion(const hkhost::module& module, unsigned flags);

// Raises RuntimeError for a module's refusal: "what: status".
void set_conversion_error(const char* what, hkhost::status code);

// Whether a conversion holds nothing back once it has converted input whose
// last byte is this one (a newline, say), so that it need not be flushed.
bool ends_clean(unsigned char last);
inline bool ends_clean(std::string_view bytes) {
    return !bytes.empty() && ends_clean(static_cast<unsigned char>(bytes.back()));
}

inline bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }
// The UTF-8 form of one character that is not a surrogate; returns its length.
std::size_t put_utf8(Py_UCS4 c, char* out);

// Returns a conversion to its initial state, dropping what it holds;
// false with a Python exception set when the module refuses.
bool clear_conversion(hkhost::conversion& conv);
// The same after a failed call, keeping the exception that the call raised;
// false when the module refused.
bool clear_after_failure(hkhost::conversion& conv);

// Tells the system that a large block just allocated is about to be written
// in full, so that it may back it with huge pages.
void expect_full_write(void* data, std::size_t size);

// ---------------------------------------------------------------------------
// Output: a bytes object written in place, grown as needed and cut to its
// length at the end. Short output, as most calls of a program that converts
// line by line write, stays in a buffer of the writer's own and becomes a
// bytes object of its exact length at the end, sparing an allocation that
// would only be cut again.
class byte_writer {
public:
    byte_writer() = default;
    byte_writer(const byte_writer&) = delete;
    byte_writer& operator=(const byte_writer&) = delete;
    ~byte_writer() { Py_XDECREF(bytes_); }

    // Room for at least `extra` more bytes; false with MemoryError set.
    bool reserve(std::size_t extra);
    std::span<char> room() { return {buffer() + size_, capacity_ - size_}; }
    void commit(std::size_t n) { size_ += n; }
    bool append(std::string_view bytes);
    void truncate(std::size_t size) { size_ = size; }
    std::size_t size() const { return size_; }
    const char* data() const { return bytes_ != nullptr ? PyBytes_AS_STRING(bytes_) : own_; }
    // The bytes written (a new reference), or null with an exception set.
    PyObject* finish();

private:
    static constexpr std::size_t OWN_ROOM = 256;
    char* buffer() { return bytes_ != nullptr ? PyBytes_AS_STRING(bytes_) : own_; }
    PyObject* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = OWN_ROOM;
    char own_[OWN_ROOM];
};

// Converts all of in into out, growing out when the module reports it full.
// `non_identical` is the module's count of input bytes converted
// non-identically, or unknown when a call ended with the output full (such
// a call's count is lost). False with a Python exception set on any other
// failure.
struct whole_result {
    std::size_t non_identical = 0;
    bool count_known = true;
};
bool convert_all(hkhost::conversion& conv, std::string_view in, byte_writer& out,
                 whole_result* result);

// ---------------------------------------------------------------------------
// Error handlers.

// How an errors argument is served: the two handlers whose result the codec
// writes itself, and every other name through the registered handler.
enum class error_kind { replace, ignore, handler };

class error_mode {
public:
    // errors is "strict" when null. The handler is looked up at the first
    // error, as Python's own codecs do: an unknown name fails only then.
    explicit error_mode(const char* errors);
    error_kind kind() const { return kind_; }
    // The registered handler, or null with LookupError set.
    PyObject* handler() const;
    error_mode(const error_mode&) = delete;
    error_mode& operator=(const error_mode&) = delete;
    ~error_mode() { Py_XDECREF(handler_); }

private:
    error_kind kind_ = error_kind::handler;
    const char* name_;
    mutable PyObject* handler_ = nullptr;
};

// Calls a handler with the exception exc and checks what it returns: a
// replacement (str, or bytes when encoding) and the position to go on from,
// made absolute and checked to lie within 0..length. Returns the
// replacement (a new reference) or null with an exception set.
PyObject* call_handler(PyObject* handler, PyObject* exc, Py_ssize_t length, bool encoding,
                       Py_ssize_t* next);

// The most characters, and bytes, of a short call: a line's worth, which
// the short paths take in buffers on the stack.
inline constexpr Py_ssize_t SHORT_TEXT = 256;
inline constexpr std::size_t SHORT_INPUT = 512;

// ---------------------------------------------------------------------------
// Short calls written from what the modules wrote for each character alone,
// learnt from them as characters are met (memo.cpp).

// The bytes of a short text from nothing held (a letter at its end is
// written only when final), or nullopt where the module must convert it.
std::optional<PyObject*> encode_from_memo(PyObject* text, bool final);
// The str of short bytes from nothing held, or nullopt where the module
// must convert them.
std::optional<PyObject*> decode_from_memo(std::string_view data);
// Whether short calls are written from the memo (on unless a test compares
// them with the module's own conversion).
void use_memo(bool in_use);

// ---------------------------------------------------------------------------
// Encoding str to BIG5-HKSCS.

class text_encoder {
public:
    static std::unique_ptr<text_encoder> create();  // null with an exception set

    // Encodes text after what the last call held; with final, also writes
    // the characters held for a sequence that may go on in the next call,
    // else holds them. Returns bytes, or null with an exception set and the
    // encoder as it was before the call, as Python's own codecs leave it:
    // an exception reports the held characters and the text together.
    PyObject* encode(PyObject* text, const error_mode& errors, bool final);
    // Back to the initial state, dropping what is held.
    bool clear();
    // The characters held (a new reference to a str, empty when none), and
    // holding others in their place, as getstate() and setstate() need.
    PyObject* held() const;
    void hold(PyObject* text);

private:
    explicit text_encoder(hkhost::conversion main) : main_(std::move(main)) {}
    // Text of a few characters in one module call, on the stack; nullopt,
    // with main_ in its initial state, where it needs encode_text.
    std::optional<PyObject*> encode_short(PyObject* text, const error_mode& errors, bool final);
    PyObject* encode_text(PyObject* text, const error_mode& errors, bool final);
    bool set_main_flags(unsigned flags);
    bool flush_main(byte_writer& out);
    bool take_held(PyObject* text, py_ref* held, byte_writer& out);
    bool clear_main();
    bool ensure_probe();
    void remember(PyObject* text, Py_ssize_t from, Py_ssize_t to);
    Py_ssize_t find_non_identical(PyObject* text, Py_ssize_t from, Py_ssize_t to,
                                  byte_writer& out);
    Py_ssize_t handle_error(const error_mode& errors, PyObject* text, Py_ssize_t start,
                            Py_ssize_t end, const char* reason, byte_writer& out);
    // Writes a handler's replacement: 1 when written, 0 when it cannot be
    // encoded without loss, -1 with an exception set.
    int encode_replacement(PyObject* replacement, byte_writer& out);

    // The conversion that encodes the text, and a second one that finds
    // which characters of a stretch the first converted non-identically.
    hkhost::conversion main_;
    std::optional<hkhost::conversion> probe_;
    unsigned main_flags_ = 0;
    // The last characters given to main_ since its initial state: what it
    // may hold of a sequence begun, replayed to put the probe in its state.
    static constexpr std::size_t RECENT = 4;
    std::array<Py_UCS4, RECENT> recent_{};
    std::size_t recent_len_ = 0;
    // The end of the text of the last call that may begin a sequence, held
    // here rather than in main_, which is in its initial state between
    // calls; null when nothing is held.
    py_ref held_;
    // A stretch of the text as UTF-8, free again once main_ has converted it.
    std::unique_ptr<char[]> utf8_;
};

// ---------------------------------------------------------------------------
// Decoding BIG5-HKSCS to str.

class byte_decoder {
public:
    static std::unique_ptr<byte_decoder> create();  // null with an exception set

    // Decodes data (whose bytes object, when the caller has one, is `object`,
    // for exceptions). Without final, an incomplete character at the end is
    // left unconsumed. Returns str and the bytes consumed, or null with an
    // exception set.
    PyObject* decode(PyObject* object, std::string_view data, const error_mode& errors,
                     bool final, std::size_t* consumed);
    bool clear() { return holds_nothing_ = clear_conversion(conv_); }

private:
    explicit byte_decoder(hkhost::conversion conv) : conv_(std::move(conv)) {}
    // A few bytes in one module call, on the stack; nullopt, with conv_ in
    // its initial state, where they need decode_bytes.
    std::optional<PyObject*> decode_short(std::string_view data, bool final);
    PyObject* decode_bytes(PyObject* object, std::string_view data, const error_mode& errors,
                           bool final, std::size_t* consumed);
    hkhost::conversion conv_;
    // Whether conv_ is known to be in its initial state, as it is after a
    // flush or after input that ends clean; where it is, ASCII input needs
    // no call.
    bool holds_nothing_ = true;
};

}  // namespace hkpy
