// Decoding BIG5-HKSCS to str through the BIG5-HKSCS to UTF-8 module.
//
// The module writes UTF-8 and stops at invalid input, so each error is met
// at its exact byte; the handler's replacement joins the UTF-8, and the
// whole becomes one str at the end. Replacements may hold lone surrogates
// (surrogateescape): they are kept in the UTF-8 in their three-byte form,
// which the final decoding with "surrogatepass" turns back into the same
// code points; the module's own output never has that form.
#include "python/src/hkconv_py.h"

namespace hkpy {

namespace {

// Bytes of the invalid part of a broken BIG5-HKSCS sequence, Python's way:
// a sequence is a lead byte and one more, and the byte after the lead is
// read again whenever the two are not a character, so the invalid part is
// always the first byte alone. (The host's invalid_sequence_length counts
// a well-formed pair without a mapping as invalid whole; Python's own
// big5hkscs reads its second byte again, which loses no ASCII byte after
// a stray lead byte.)
constexpr Py_ssize_t INVALID_PART = 1;

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";  // U+FFFD

// The str of the UTF-8 built, surrogates included.
PyObject* text_of(const byte_writer& out) {
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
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
    PyObject* text = decode_bytes(object, data, errors, final, consumed);
    if (text == nullptr) clear_after_failure(conv_);
    return text;
}

PyObject* byte_decoder::decode_bytes(PyObject* object, std::string_view data,
                                     const error_mode& errors, bool final, std::size_t* consumed) {
    exception_object exc_object(object, data);
    const auto length = static_cast<Py_ssize_t>(data.size());
    byte_writer out;
    if (!out.reserve(16)) return nullptr;  // room for what a final flush writes
    Py_ssize_t pos = 0;
    while (pos < length) {
        // A byte becomes at most one, a pair at most four bytes of UTF-8.
        if (!out.reserve(2 * static_cast<std::size_t>(length - pos) + 16)) return nullptr;
        const hkhost::result r = conv_.convert(data.substr(static_cast<std::size_t>(pos)), out.room());
        out.commit(r.written);
        pos += static_cast<Py_ssize_t>(r.consumed);
        Py_ssize_t next = pos;
        switch (r.code) {
            case hkhost::status::ok:
            case hkhost::status::output_full: continue;
            case hkhost::status::incomplete:
                if (!final) {
                    *consumed = static_cast<std::size_t>(pos);
                    return text_of(out);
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
    if (final) {
        const hkhost::result r = conv_.flush(out.room());
        out.commit(r.written);
        if (!r.ok()) {
            set_conversion_error("cannot write what the conversion holds", r.code);
            return nullptr;
        }
    }
    *consumed = data.size();
    return text_of(out);
}

}  // namespace hkpy
