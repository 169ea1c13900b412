// What encoding and decoding share: the output buffer, whole conversions
// through the host, and error handlers.
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "python/src/hkconv_py.h"

namespace hkpy {

std::optional<hkhost::conversion> open_conversion(const hkhost::module& module, unsigned flags) {
    auto opened = module.open(flags);
    if (auto* error = std::get_if<hkhost::load_error>(&opened)) {
        PyErr_SetString(PyExc_OSError, error->message.c_str());
        return std::nullopt;
    }
    return std::move(std::get<hkhost::conversion>(opened));
}

void set_conversion_error(const char* what, hkhost::status code) {
    PyErr_Format(PyExc_RuntimeError, "%s: %s", what, std::string(hkhost::status_name(code)).c_str());
}

bool ends_clean(unsigned char last) {
    // The host's rule, asked once for each byte: a small call would
    // otherwise spend more on asking than on converting.
    static const std::array<bool, 256> clean = [] {
        std::array<bool, 256> bytes{};
        for (unsigned b = 0; b < bytes.size(); ++b) {
            const auto byte = static_cast<unsigned char>(b);
            bytes[b] = hkhost::last_clean_cut(&byte, 1) == 1;
        }
        return bytes;
    }();
    return clean[last];
}

bool clear_conversion(hkhost::conversion& conv) {
    // What a conversion holds is the start of one character or sequence:
    // a few bytes, written here and dropped.
    std::array<char, 64> scratch;
    const hkhost::result r = conv.flush(scratch);
    if (r.ok()) return true;
    set_conversion_error("cannot reset the conversion", r.code);
    return false;
}

bool clear_after_failure(hkhost::conversion& conv) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    const bool cleared = clear_conversion(conv);
    if (!cleared) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return cleared;
}

// A str built from a large text is written in full right after it is made;
// with the system's usual 4 KiB pages, the faults of its first touch cost
// as much as the writing. Whole huge pages inside it are asked for
// instead; the advice changes no content, and is ignored where the system
// has none.
void expect_full_write(void* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
    if (size < 4 * HUGE_PAGE) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (start + size) & ~(HUGE_PAGE - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    static_cast<void>(data);
    static_cast<void>(size);
#endif
}

bool byte_writer::reserve(std::size_t extra) {
    if (capacity_ - size_ >= extra) return true;
    std::size_t wanted = std::max(size_ + extra, capacity_ + capacity_ / 2);
    if (wanted > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return false;
    }
    if (bytes_ == nullptr) {
        bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(wanted));
        if (bytes_ == nullptr) return false;
        std::memcpy(PyBytes_AS_STRING(bytes_), own_, size_);
    } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(wanted)) != 0) {
        return false;  // _PyBytes_Resize has released the object
    }
    // A large output is mostly written, as a large str is.
    expect_full_write(PyBytes_AS_STRING(bytes_) + size_, wanted - size_);
    capacity_ = wanted;
    return true;
}

bool byte_writer::append(std::string_view bytes) {
    if (!reserve(bytes.size())) return false;
    if (!bytes.empty()) std::memcpy(buffer() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
}

PyObject* byte_writer::finish() {
    if (bytes_ == nullptr) {
        PyObject* done = PyBytes_FromStringAndSize(own_, static_cast<Py_ssize_t>(size_));
        size_ = 0;
        return done;
    }
    if (size_ != capacity_ && _PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(size_)) != 0)
        return nullptr;
    PyObject* done = bytes_;
    bytes_ = nullptr;
    size_ = 0;
    capacity_ = OWN_ROOM;
    return done;
}

bool convert_all(hkhost::conversion& conv, std::string_view in, byte_writer& out,
                 whole_result* result) {
    *result = {};
    while (true) {
        const hkhost::result r = conv.convert(in, out.room());
        out.commit(r.written);
        in.remove_prefix(r.consumed);
        if (r.ok()) {
            result->non_identical += r.non_identical;
            return true;
        }
        if (r.code != hkhost::status::output_full) {
            set_conversion_error("the conversion failed", r.code);
            return false;
        }
        result->count_known = false;
        if (!out.reserve(2 * in.size() + 16)) return false;
    }
}

error_mode::error_mode(const char* errors) : name_(errors != nullptr ? errors : "strict") {
    const std::string_view name = name_;
    if (name == "replace") kind_ = error_kind::replace;
    if (name == "ignore") kind_ = error_kind::ignore;
}

PyObject* error_mode::handler() const {
    if (handler_ == nullptr) handler_ = PyCodec_LookupError(name_);
    return handler_;
}

PyObject* call_handler(PyObject* handler, PyObject* exc, Py_ssize_t length, bool encoding,
                       Py_ssize_t* next) {
    if (handler == nullptr) return nullptr;
    const py_ref answer{PyObject_CallOneArg(handler, exc)};
    if (!answer) return nullptr;
    PyObject* const tuple = answer.get();
    const bool shaped = PyTuple_Check(tuple) && PyTuple_GET_SIZE(tuple) == 2 &&
                        (PyUnicode_Check(PyTuple_GET_ITEM(tuple, 0)) ||
                         (encoding && PyBytes_Check(PyTuple_GET_ITEM(tuple, 0)))) &&
                        PyLong_Check(PyTuple_GET_ITEM(tuple, 1));
    if (!shaped) {
        PyErr_SetString(PyExc_TypeError,
                        encoding ? "encoding error handler must return (str/bytes, int) tuple"
                                 : "decoding error handler must return (str, int) tuple");
        return nullptr;
    }
    PyObject* const given = PyTuple_GET_ITEM(tuple, 1);
    Py_ssize_t position = PyLong_AsSsize_t(given);
    // A position beyond what Py_ssize_t holds is out of bounds like any other.
    const bool too_far = position == -1 && PyErr_Occurred();
    if (too_far) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
        PyErr_Clear();
    }
    if (position < 0) position += length;
    if (too_far || position < 0 || position > length) {
        PyErr_Format(PyExc_IndexError, "position %S from error handler out of bounds", given);
        return nullptr;
    }
    *next = position;
    return Py_NewRef(PyTuple_GET_ITEM(tuple, 0));
}

}  // namespace hkpy
