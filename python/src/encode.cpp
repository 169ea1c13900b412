// Encoding str to BIG5-HKSCS through the UTF-8 to BIG5-HKSCS module.
//
// The text goes to the module as UTF-8 in stretches. With replace or
// ignore the module's own behaviour serves a character without a form ("?"
// or nothing); for every other handler the module drops such characters and
// counts their bytes, and a stretch with a count is given again, one
// character a call, to a second conversion put in the same state, which
// tells which character it was. Lone surrogates have no UTF-8 form and go
// to the handler without reaching the module.
#include <algorithm>
#include <array>
#include <cstring>

#include "python/src/hkconv_py.h"
#include "simd/text.h"

namespace hkpy {

std::size_t put_utf8(Py_UCS4 c, char* out) {
    auto* o = reinterpret_cast<unsigned char*>(out);
    if (c < 0x80) {
        o[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        o[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        o[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    o[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    o[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

namespace {

constexpr unsigned NON_ID_DISCARD = hkhost::NON_ID_DISCARD;

// Characters a stretch: at most MAX_STRETCH (its UTF-8 fits the encoder's
// buffer); after an error MIN_STRETCH, doubled with each clean stretch, so
// that text dense with errors is not converted twice at length.
constexpr Py_ssize_t MAX_STRETCH = 8192;
constexpr Py_ssize_t MIN_STRETCH = 16;


// Bytes that a conversion may write for what it held before a call.
constexpr std::size_t HELD_ROOM = 16;

// The UTF-8 form of text[from, to), stopping before the first surrogate,
// in out (room for 4 bytes a character); returns where it stopped.
Py_ssize_t text_to_utf8(PyObject* text, Py_ssize_t from, Py_ssize_t to, char* out,
                        std::size_t* bytes) {
    const void* data = PyUnicode_DATA(text);
    const auto n = static_cast<std::size_t>(to - from);
    auto* o = reinterpret_cast<unsigned char*>(out);
    const text_ops& ops = text_paths();
    utf8_stretch done{};
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            done = ops.ucs1_to_utf8(static_cast<const std::uint8_t*>(data) + from, n, o);
            break;
        case PyUnicode_2BYTE_KIND:
            done = ops.ucs2_to_utf8(static_cast<const std::uint16_t*>(data) + from, n, o);
            break;
        default:
            done = ops.ucs4_to_utf8(static_cast<const std::uint32_t*>(data) + from, n, o);
            break;
    }
    *bytes = done.written;
    return from + static_cast<Py_ssize_t>(done.read);
}

}  // namespace

std::unique_ptr<text_encoder> text_encoder::create() {
    auto main = open_conversion(forward_module(), 0);
    if (!main) return nullptr;
    std::unique_ptr<text_encoder> encoder(new text_encoder(std::move(*main)));
    encoder->utf8_.reset(new char[4 * MAX_STRETCH]);
    return encoder;
}

bool text_encoder::set_main_flags(unsigned flags) {
    if (flags == main_flags_) return true;
    if (!main_.set_flags(flags).ok()) {
        PyErr_SetString(PyExc_RuntimeError, "the conversion refused its behaviour bits");
        return false;
    }
    main_flags_ = flags;
    return true;
}

bool text_encoder::flush_main(byte_writer& out) {
    if (!out.reserve(HELD_ROOM)) return false;
    const hkhost::result r = main_.flush(out.room());
    out.commit(r.written);
    recent_len_ = 0;
    if (r.ok()) return true;
    set_conversion_error("cannot write what the conversion holds", r.code);
    return false;
}

bool text_encoder::clear_main() {
    recent_len_ = 0;
    return clear_conversion(main_);
}

bool text_encoder::clear() {
    held_.reset();
    return clear_main();
}

bool text_encoder::ensure_probe() {
    if (probe_) return true;
    probe_ = open_conversion(forward_module(), NON_ID_DISCARD);
    return probe_.has_value();
}

void text_encoder::remember(PyObject* text, Py_ssize_t from, Py_ssize_t to) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = std::max(from, to - static_cast<Py_ssize_t>(RECENT)); i < to; ++i) {
        if (recent_len_ == RECENT) {
            std::copy(recent_.begin() + 1, recent_.end(), recent_.begin());
            --recent_len_;
        }
        recent_[recent_len_++] = PyUnicode_READ(kind, data, i);
    }
}

Py_ssize_t text_encoder::find_non_identical(PyObject* text, Py_ssize_t from, Py_ssize_t to,
                                            byte_writer& out) {
    if (!ensure_probe() || !clear_conversion(*probe_)) return -1;
    // The characters main_ was given before `from` bring the probe into the
    // state main_ was in; what they write was written before.
    std::array<char, 4 * RECENT> replay;
    std::size_t replay_len = 0;
    for (std::size_t k = 0; k < recent_len_; ++k)
        replay_len += put_utf8(recent_[k], &replay[replay_len]);
    std::array<char, 2 * RECENT + HELD_ROOM> discarded;
    const hkhost::result replayed = probe_->convert({replay.data(), replay_len}, discarded);
    if (!replayed.ok()) {
        set_conversion_error("the conversion failed", replayed.code);
        return -1;
    }

    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    whole_result r;
    for (Py_ssize_t i = from; i < to; ++i) {
        char utf8[4];
        const std::size_t len = put_utf8(PyUnicode_READ(kind, data, i), utf8);
        if (!out.reserve(HELD_ROOM) || !convert_all(*probe_, {utf8, len}, out, &r)) return -1;
        if (r.non_identical != 0) return i;
    }
    return to;
}

int text_encoder::encode_replacement(PyObject* replacement, byte_writer& out) {
    if (PyBytes_Check(replacement))
        return out.append({PyBytes_AS_STRING(replacement),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(replacement))})
                   ? 1
                   : -1;
    // A replacement text is encoded on its own, and must encode without loss.
    if (!ensure_probe() || !clear_conversion(*probe_)) return -1;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(replacement);
    for (Py_ssize_t pos = 0; pos < n;) {
        std::size_t bytes = 0;
        const Py_ssize_t end =
            text_to_utf8(replacement, pos, std::min(n, pos + MAX_STRETCH), utf8_.get(), &bytes);
        if (end == pos) return 0;  // a surrogate
        whole_result r;
        if (!out.reserve(2 * static_cast<std::size_t>(end - pos) + HELD_ROOM) ||
            !convert_all(*probe_, {utf8_.get(), bytes}, out, &r))
            return -1;
        if (r.non_identical != 0) return 0;
        pos = end;
    }
    if (!out.reserve(HELD_ROOM)) return -1;
    const hkhost::result r = probe_->flush(out.room());
    out.commit(r.written);
    return r.ok() && r.non_identical == 0 ? 1 : 0;
}

Py_ssize_t text_encoder::handle_error(const error_mode& errors, PyObject* text, Py_ssize_t start,
                                      Py_ssize_t end, const char* reason, byte_writer& out) {
    switch (errors.kind()) {
        case error_kind::replace: return out.append("?") ? end : -1;
        case error_kind::ignore: return end;
        case error_kind::handler: break;
    }
    const py_ref exc{PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", CODEC_NAME, text,
                                           start, end, reason)};
    if (!exc) return -1;
    Py_ssize_t next = 0;
    const py_ref replacement{
        call_handler(errors.handler(), exc.get(), PyUnicode_GET_LENGTH(text), true, &next)};
    if (!replacement) return -1;
    const int done = encode_replacement(replacement.get(), out);
    if (done < 0) return -1;
    if (done == 0) {
        // As Python's own codecs do: a replacement that cannot be encoded
        // raises the error it was to mend.
        PyErr_SetObject(PyExc_UnicodeEncodeError, exc.get());
        return -1;
    }
    return next;
}

PyObject* text_encoder::encode(PyObject* text, const error_mode& errors, bool final) {
    // ASCII is written as itself and begins no sequence: such text, with
    // nothing held before it, is its own encoding, whatever the errors
    // and final (most short strings a program encodes are such).
    if (!held_ && PyUnicode_IS_ASCII(text))
        return PyBytes_FromStringAndSize(static_cast<const char*>(PyUnicode_DATA(text)),
                                         PyUnicode_GET_LENGTH(text));
    if (!held_) {
        std::optional<PyObject*> encoded = encode_from_memo(text, final);
        if (!encoded) encoded = encode_short(text, errors, final);
        if (encoded) return *encoded;
    }
    py_ref joined;
    if (held_) {
        joined.reset(PyUnicode_Concat(held_.get(), text));
        if (!joined) return nullptr;
        text = joined.get();
    }
    PyObject* encoded = encode_text(text, errors, final);
    if (encoded == nullptr) {
        recent_len_ = 0;
        clear_after_failure(main_);
    }
    return encoded;
}

PyObject* text_encoder::held() const {
    return held_ ? Py_NewRef(held_.get()) : PyUnicode_New(0, 0);
}

void text_encoder::hold(PyObject* text) {
    held_.reset(PyUnicode_GET_LENGTH(text) != 0 ? Py_NewRef(text) : nullptr);
}

bool text_encoder::take_held(PyObject* text, py_ref* held, byte_writer& out) {
    // main_ writes what it holds; the text's shortest end that, encoded on
    // its own, writes the same is what it held.
    const std::size_t before = out.size();
    if (!flush_main(out)) return false;
    if (out.size() == before) return true;
    const std::string_view flushed{out.data() + before, out.size() - before};
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t k = 1; k <= std::min<Py_ssize_t>(n, RECENT); ++k) {
        // A surrogate never reached main_.
        if (is_surrogate(PyUnicode_READ(kind, data, n - k))) break;
        std::array<char, 4 * RECENT> utf8;
        std::size_t utf8_len = 0;
        for (Py_ssize_t i = n - k; i < n; ++i)
            utf8_len += put_utf8(PyUnicode_READ(kind, data, i), &utf8[utf8_len]);
        if (!ensure_probe() || !clear_conversion(*probe_)) return false;
        byte_writer alone;
        whole_result r;
        if (!convert_all(*probe_, {utf8.data(), utf8_len}, alone, &r) ||
            !alone.reserve(HELD_ROOM))
            return false;
        const hkhost::result flushed_alone = probe_->flush(alone.room());
        alone.commit(flushed_alone.written);
        if (flushed_alone.ok() && std::string_view{alone.data(), alone.size()} == flushed) {
            held->reset(PyUnicode_Substring(text, n - k, n));
            if (!*held) return false;
            out.truncate(before);
            return true;
        }
    }
    PyErr_SetString(PyExc_RuntimeError, "hkconv: the conversion holds characters it was not given");
    return false;
}

std::optional<PyObject*> text_encoder::encode_short(PyObject* text, const error_mode& errors,
                                                    bool final) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0 || n > SHORT_TEXT) return std::nullopt;
    // What a last character that may begin a sequence holds, when the
    // text is not final, is for encode_text to find.
    const Py_UCS4 last = PyUnicode_READ_CHAR(text, n - 1);
    const bool clean = last < 0x80 && ends_clean(static_cast<unsigned char>(last));
    if (!clean && !final) return std::nullopt;
    std::array<char, 4 * SHORT_TEXT> utf8;
    std::size_t bytes = 0;
    if (text_to_utf8(text, 0, n, utf8.data(), &bytes) != n) return std::nullopt;  // a surrogate
    if (!set_main_flags(errors.kind() == error_kind::replace ? 0 : NON_ID_DISCARD)) return nullptr;
    // Every character comes out as at most two bytes.
    std::array<char, 2 * SHORT_TEXT + HELD_ROOM> out;
    hkhost::result r = main_.convert({utf8.data(), bytes}, out);
    if (r.ok() && !clean) {
        const hkhost::result flushed = main_.flush(std::span(out).subspan(r.written));
        r = {flushed.code, flushed.error_number, r.consumed, r.written + flushed.written,
             r.non_identical + flushed.non_identical};
    }
    // A character without a form goes to the handler by the general path.
    if (!r.ok() || (errors.kind() == error_kind::handler && r.non_identical != 0)) {
        if (!clear_main()) return nullptr;
        return std::nullopt;
    }
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(r.written));
}

PyObject* text_encoder::encode_text(PyObject* text, const error_mode& errors, bool final) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    byte_writer out;
    // Every character comes out as at most two bytes.
    if (!out.reserve(2 * static_cast<std::size_t>(n) + HELD_ROOM)) return nullptr;
    if (!set_main_flags(errors.kind() == error_kind::replace ? 0 : NON_ID_DISCARD)) return nullptr;
    const bool ascii = PyUnicode_IS_ASCII(text);
    Py_ssize_t pos = 0;
    Py_ssize_t stretch = MAX_STRETCH;
    while (pos < n) {
        if (!ascii && is_surrogate(PyUnicode_READ_CHAR(text, pos))) {
            if (!flush_main(out)) return nullptr;
            pos = handle_error(errors, text, pos, pos + 1, "surrogates not allowed", out);
            if (pos < 0) return nullptr;
            stretch = MIN_STRETCH;
            continue;
        }
        std::string_view utf8;
        Py_ssize_t end;
        if (ascii) {
            end = n;
            utf8 = {static_cast<const char*>(PyUnicode_DATA(text)) + pos,
                    static_cast<std::size_t>(n - pos)};
        } else {
            std::size_t bytes = 0;
            end = text_to_utf8(text, pos, std::min(n, pos + stretch), utf8_.get(), &bytes);
            utf8 = {utf8_.get(), bytes};
        }
        const std::size_t before = out.size();
        whole_result r;
        if (!out.reserve(2 * static_cast<std::size_t>(end - pos) + HELD_ROOM) ||
            !convert_all(main_, utf8, out, &r))
            return nullptr;
        if (errors.kind() != error_kind::handler || (r.non_identical == 0 && r.count_known)) {
            // Only a later stretch of this call replays them.
            if (end < n) remember(text, pos, end);
            pos = end;
            stretch = std::min(2 * stretch, MAX_STRETCH);
            continue;
        }
        out.truncate(before);
        const Py_ssize_t bad = find_non_identical(text, pos, end, out);
        if (bad < 0) return nullptr;
        // The probe now stands where main_ should: it takes main_'s place.
        std::swap(main_, *probe_);
        remember(text, pos, std::min(bad + 1, end));
        if (bad == end) {
            pos = end;
            continue;
        }
        const Py_ssize_t next =
            handle_error(errors, text, bad, bad + 1, "illegal multibyte sequence", out);
        if (next < 0) return nullptr;
        if (next != bad + 1 && !clear_main()) return nullptr;
        pos = next;
        stretch = MIN_STRETCH;
    }
    // After a last character that ends every sequence (most lines end
    // with one), main_ holds nothing: no call is needed to find out. Such a
    // character is ASCII, its UTF-8 the one byte of its value.
    py_ref still_held;
    const Py_UCS4 last = n > 0 ? PyUnicode_READ_CHAR(text, n - 1) : 0x80;
    const bool clean = last < 0x80 && ends_clean(static_cast<unsigned char>(last));
    if (clean)
        recent_len_ = 0;
    else if (final ? !flush_main(out) : !take_held(text, &still_held, out))
        return nullptr;
    PyObject* bytes = out.finish();
    if (bytes != nullptr) held_ = std::move(still_held);
    return bytes;
}

}  // namespace hkpy
