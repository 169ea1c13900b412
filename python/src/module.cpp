// The _hkconv extension module: loads the two modules through the host
// library when imported, and offers the stateless encode and decode of a
// codec and the Encoder and Decoder types that the incremental and stream
// forms are built on (hkconv/__init__.py).
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <filesystem>
#include <tuple>

#include "python/src/hkconv_py.h"
#include "simd/text.h"

namespace hkpy {

namespace {

std::optional<hkhost::module> forward;
std::optional<hkhost::module> reverse;

// The modules lie at a fixed place relative to the extension's own file.
std::filesystem::path module_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&module_dir), &info) == 0 || info.dli_fname == nullptr)
        return HKCONV_PY_MODULE_DIR;
    return (std::filesystem::path(info.dli_fname).parent_path() / HKCONV_PY_MODULE_DIR)
        .lexically_normal();
}

bool load_modules() {
    const std::filesystem::path dir = module_dir();
    using hkhost::BIG5HKSCS2008_CODESET, hkhost::UTF8_CODESET;
    for (auto [slot, from, to] : {std::tuple{&forward, UTF8_CODESET, BIG5HKSCS2008_CODESET},
                                  std::tuple{&reverse, BIG5HKSCS2008_CODESET, UTF8_CODESET}}) {
        auto found = hkhost::find_module(dir, from, to);
        if (auto* error = std::get_if<hkhost::load_error>(&found)) {
            PyErr_Format(PyExc_ImportError, "hkconv: %s", error->message.c_str());
            return false;
        }
        slot->emplace(std::move(std::get<hkhost::module>(found)));
    }
    return true;
}

// A converter that a handler's Python code may reach again while it is in
// use (a handler that encodes, say): such a call gets a converter of its
// own instead of disturbing the one in use. Threads share it the same way:
// a call holds the interpreter lock from start to end, and another thread
// can run only while a handler's Python code runs, when it finds the
// converter busy as a nested call does.
template <typename Converter>
class shared_converter {
public:
    class lease {
    public:
        lease(shared_converter& owner, Converter* converter, std::unique_ptr<Converter> own)
            : owner_(owner), converter_(converter), own_(std::move(own)) {}
        lease(const lease&) = delete;
        lease& operator=(const lease&) = delete;
        ~lease() {
            if (!own_ && converter_ != nullptr) owner_.busy_ = false;
        }
        Converter* get() const { return converter_; }

    private:
        shared_converter& owner_;
        Converter* converter_;
        std::unique_ptr<Converter> own_;
    };

    lease take() {
        if (busy_) {
            auto own = Converter::create();
            Converter* raw = own.get();
            return lease(*this, raw, std::move(own));
        }
        if (!converter_) converter_ = Converter::create();
        if (!converter_) return lease(*this, nullptr, nullptr);
        busy_ = true;
        return lease(*this, converter_.get(), nullptr);
    }

private:
    std::unique_ptr<Converter> converter_;
    bool busy_ = false;
};

shared_converter<text_encoder> shared_encoder;
shared_converter<byte_decoder> shared_decoder;

const char* const encode_keywords[] = {"input", "errors", nullptr};
const char* const decode_keywords[] = {"input", "errors", "final", nullptr};
const char* const encoder_keywords[] = {"input", "errors", "final", nullptr};

// ---------------------------------------------------------------------------
// Arguments. The codecs machinery calls with positional arguments only, the
// errors name a str of ASCII (or None): such calls are read directly, and
// every other call goes to the general parser, which also words the errors.

// The errors argument of a direct call: false for anything the general
// parser is to see.
bool direct_errors(PyObject* given, const char** errors) {
    if (given == Py_None) {
        *errors = nullptr;
        return true;
    }
    if (!PyUnicode_CheckExact(given) || !PyUnicode_IS_ASCII(given)) return false;
    // The UTF-8 of an ASCII str is its own data, with no copy made.
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(given, &size);
    if (name == nullptr || std::strlen(name) != static_cast<std::size_t>(size)) {
        PyErr_Clear();
        return false;
    }
    *errors = name;
    return true;
}

// (input, errors=None, final=...): `final` is left as it is when not given.
// The input is read by the caller; here the rest.
bool direct_call(PyObject* args, PyObject* kwargs, Py_ssize_t max_args, const char** errors,
                 int* final) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if ((kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) || n < 1 || n > max_args) return false;
    if (n >= 2 && !direct_errors(PyTuple_GET_ITEM(args, 1), errors)) return false;
    if (n == 3) {
        const int truth = PyObject_IsTrue(PyTuple_GET_ITEM(args, 2));
        if (truth < 0) {
            PyErr_Clear();
            return false;
        }
        *final = truth;
    }
    return true;
}

// The (output, input consumed) pair of a codec function, which takes the
// output's reference.
PyObject* codec_result(py_ref output, Py_ssize_t consumed) {
    py_ref length{PyLong_FromSsize_t(consumed)};
    if (!length) return nullptr;
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) return nullptr;
    PyTuple_SET_ITEM(pair, 0, output.release());
    PyTuple_SET_ITEM(pair, 1, length.release());
    return pair;
}

// The bytes of the input: a bytes object's own, or a buffer's, released
// when it goes.
class buffer_view {
public:
    Py_buffer view{};
    buffer_view() = default;
    buffer_view(const buffer_view&) = delete;
    buffer_view& operator=(const buffer_view&) = delete;
    ~buffer_view() {
        if (view.obj != nullptr && !direct_) PyBuffer_Release(&view);
    }
    // A bytes object (codecs.decode, or the codec's decode called
    // directly) is read in place, sparing a short call the buffer
    // protocol's get and release; bytes.decode() hands the codec a
    // memoryview, which takes the protocol.
    bool take(PyObject* object) {
        if (PyBytes_CheckExact(object)) {
            view.obj = object;
            view.buf = PyBytes_AS_STRING(object);
            view.len = PyBytes_GET_SIZE(object);
            direct_ = true;
            return true;
        }
        // As "y*" reads it: a contiguous buffer.
        if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) == 0) return true;
        PyErr_Clear();
        return false;
    }
    PyObject* object() const { return view.obj; }
    std::string_view bytes() const {
        return {static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)};
    }

private:
    bool direct_ = false;
};

// Reads (input, errors=None, final=...) of a decoding call.
bool decode_arguments(PyObject* args, PyObject* kwargs, const char* format, buffer_view& input,
                      const char** errors, int* final) {
    if (direct_call(args, kwargs, 3, errors, final) && input.take(PyTuple_GET_ITEM(args, 0)))
        return true;
    *errors = nullptr;
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(decode_keywords),
                                       &input.view, errors, final) != 0;
}

// Reads (input, errors=None[, final=...]) of an encoding call.
bool encode_arguments(PyObject* args, PyObject* kwargs, const char* format,
                      const char* const* keywords, PyObject** text, const char** errors,
                      int* final) {
    const Py_ssize_t max_args = final != nullptr ? 3 : 2;
    if (PyTuple_GET_SIZE(args) >= 1 && PyUnicode_Check(PyTuple_GET_ITEM(args, 0)) &&
        direct_call(args, kwargs, max_args, errors, final)) {
        *text = PyTuple_GET_ITEM(args, 0);
        return true;
    }
    *errors = nullptr;
    return final != nullptr
               ? PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                             text, errors, final) != 0
               : PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                             text, errors) != 0;
}

// ---------------------------------------------------------------------------
// Stateless encode and decode: (output, input consumed), as a codec's are.

PyObject* encode(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* text = nullptr;
    const char* errors = nullptr;
    if (!encode_arguments(args, kwargs, "U|z:encode", encode_keywords, &text, &errors, nullptr))
        return nullptr;
    // Most calls of a program that encodes line by line need no converter.
    if (const std::optional<PyObject*> remembered = encode_from_memo(text, true)) {
        if (*remembered == nullptr) return nullptr;
        return codec_result(py_ref{*remembered}, PyUnicode_GET_LENGTH(text));
    }
    const error_mode mode(errors);
    // A shared converter is left in its initial state by each call.
    auto encoder = shared_encoder.take();
    if (encoder.get() == nullptr) return nullptr;
    py_ref bytes{encoder.get()->encode(text, mode, true)};
    if (!bytes) return nullptr;
    return codec_result(std::move(bytes), PyUnicode_GET_LENGTH(text));
}

PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
    buffer_view input;
    const char* errors = nullptr;
    int final = 1;
    if (!decode_arguments(args, kwargs, "y*|zp:decode", input, &errors, &final)) return nullptr;
    if (const std::optional<PyObject*> remembered = decode_from_memo(input.bytes())) {
        if (*remembered == nullptr) return nullptr;
        return codec_result(py_ref{*remembered}, static_cast<Py_ssize_t>(input.bytes().size()));
    }
    const error_mode mode(errors);
    auto decoder = shared_decoder.take();
    if (decoder.get() == nullptr) return nullptr;
    std::size_t consumed = 0;
    py_ref text{
        decoder.get()->decode(input.object(), input.bytes(), mode, final != 0, &consumed)};
    if (!text) return nullptr;
    return codec_result(std::move(text), static_cast<Py_ssize_t>(consumed));
}

// ---------------------------------------------------------------------------
// Encoder: an encoding that goes on over calls.

struct encoder_object {
    PyObject_HEAD
    text_encoder* encoder;
    bool busy;
};

// A call into an Encoder or Decoder that its own error handler makes while
// it converts is refused.
bool enter(bool* busy) {
    if (*busy) {
        PyErr_SetString(PyExc_RuntimeError, "hkconv: the converter is already converting");
        return false;
    }
    *busy = true;
    return true;
}

PyObject* encoder_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto encoder = text_encoder::create();
    if (!encoder) return nullptr;
    auto* self = reinterpret_cast<encoder_object*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->encoder = encoder.release();
    self->busy = false;
    return reinterpret_cast<PyObject*>(self);
}

void encoder_dealloc(PyObject* object) {
    auto* self = reinterpret_cast<encoder_object*>(object);
    delete self->encoder;
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

PyObject* encoder_encode(PyObject* object, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<encoder_object*>(object);
    PyObject* text = nullptr;
    const char* errors = nullptr;
    int final = 0;
    if (!encode_arguments(args, kwargs, "U|zp:encode", encoder_keywords, &text, &errors, &final))
        return nullptr;
    const error_mode mode(errors);
    if (!enter(&self->busy)) return nullptr;
    PyObject* bytes = self->encoder->encode(text, mode, final != 0);
    self->busy = false;
    return bytes;
}

PyObject* encoder_reset(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<encoder_object*>(object);
    if (!enter(&self->busy)) return nullptr;
    const bool cleared = self->encoder->clear();
    self->busy = false;
    if (!cleared) return nullptr;
    Py_RETURN_NONE;
}

// The encoder's state as Python's own codecs give it: an int whose bytes,
// lowest first, are the length of the held characters' UTF-8 and that UTF-8.
// Their setstate() takes at most 8 bytes of it.
constexpr Py_ssize_t MAX_STATE_TEXT = 8;

PyObject* encoder_getstate(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<encoder_object*>(object);
    const py_ref held{self->encoder->held()};
    if (!held) return nullptr;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(held.get(), &size);
    if (utf8 == nullptr) return nullptr;
    // A held sequence is a few characters; its length fits the first byte.
    std::array<char, 256> state;
    if (size >= static_cast<Py_ssize_t>(state.size())) {
        PyErr_SetString(PyExc_RuntimeError, "hkconv: too much held for a state");
        return nullptr;
    }
    state[0] = static_cast<char>(size);
    std::memcpy(&state[1], utf8, static_cast<std::size_t>(size));
    const py_ref bytes{PyBytes_FromStringAndSize(state.data(), size + 1)};
    if (!bytes) return nullptr;
    return PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", "Os",
                               bytes.get(), "little");
}

PyObject* encoder_setstate(PyObject* object, PyObject* state) {
    auto* self = reinterpret_cast<encoder_object*>(object);
    if (!PyLong_Check(state))
        return PyErr_Format(PyExc_TypeError, "setstate() argument must be int, not %.100s",
                            Py_TYPE(state)->tp_name);
    const py_ref bits{PyObject_CallMethod(state, "bit_length", nullptr)};
    if (!bits) return nullptr;
    const Py_ssize_t length = std::max<Py_ssize_t>(1, (PyLong_AsSsize_t(bits.get()) + 7) / 8);
    if (PyErr_Occurred()) return nullptr;
    const py_ref bytes{PyObject_CallMethod(state, "to_bytes", "ns", length, "little")};
    if (!bytes) return nullptr;
    const std::string_view data{PyBytes_AS_STRING(bytes.get()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))};
    const auto size = static_cast<unsigned char>(data[0]);
    if (size > MAX_STATE_TEXT) {
        PyErr_SetString(PyExc_UnicodeError, "pending buffer too large");
        return nullptr;
    }
    // Bytes above the int's highest are zero.
    std::string utf8(data.substr(1, size));
    utf8.resize(size, '\0');
    const py_ref held{PyUnicode_DecodeUTF8(utf8.data(), size, "strict")};
    if (!held) return nullptr;
    if (!enter(&self->busy)) return nullptr;
    const bool cleared = self->encoder->clear();
    if (cleared) self->encoder->hold(held.get());
    self->busy = false;
    if (!cleared) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef encoder_methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encoder_encode)),
     METH_VARARGS | METH_KEYWORDS,
     "encode(input, errors=None, final=False) -> bytes\n\n"
     "Encodes input; a letter that may join a combining mark in the next call is\n"
     "held until then, or written when final is true."},
    {"reset", encoder_reset, METH_NOARGS, "Returns to the initial state, dropping what is held."},
    {"getstate", encoder_getstate, METH_NOARGS,
     "The held characters as an int: their UTF-8 length and their UTF-8, lowest byte first."},
    {"setstate", encoder_setstate, METH_O, "Takes a state from getstate(); 0 is the initial one."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot encoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(encoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(encoder_dealloc)},
    {Py_tp_methods, encoder_methods},
    {Py_tp_doc, const_cast<char*>("An encoding of str to BIG5-HKSCS that goes on over calls.")},
    {0, nullptr},
};

PyType_Spec encoder_spec = {"hkconv._hkconv.Encoder", sizeof(encoder_object), 0,
                            Py_TPFLAGS_DEFAULT, encoder_slots};

// ---------------------------------------------------------------------------
// Decoder: a decoding that carries a character split between calls.

struct decoder_object {
    PyObject_HEAD
    byte_decoder* decoder;
    std::string* pending;  // the start of a character left by the last call
    unsigned long long flags;  // what setstate() gave besides, handed back by getstate()
    bool busy;
};

PyObject* decoder_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto decoder = byte_decoder::create();
    if (!decoder) return nullptr;
    auto* self = reinterpret_cast<decoder_object*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->decoder = decoder.release();
    self->pending = new std::string;
    self->flags = 0;
    self->busy = false;
    return reinterpret_cast<PyObject*>(self);
}

void decoder_dealloc(PyObject* object) {
    auto* self = reinterpret_cast<decoder_object*>(object);
    delete self->decoder;
    delete self->pending;
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

PyObject* decoder_decode(PyObject* object, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<decoder_object*>(object);
    buffer_view input;
    const char* errors = nullptr;
    int final = 0;
    if (!decode_arguments(args, kwargs, "y*|zp:decode", input, &errors, &final)) return nullptr;
    const error_mode mode(errors);
    if (!enter(&self->busy)) return nullptr;
    // The bytes left by the last call come first; errors are reported in
    // the bytes of the two together.
    PyObject* given = input.object();
    std::string joined;
    std::string_view data = input.bytes();
    if (!self->pending->empty()) {
        joined = *self->pending;
        joined += data;
        data = joined;
        given = nullptr;
    }
    std::size_t consumed = 0;
    PyObject* text = self->decoder->decode(given, data, mode, final != 0, &consumed);
    if (text != nullptr) *self->pending = data.substr(consumed);
    self->busy = false;
    return text;
}

PyObject* decoder_reset(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<decoder_object*>(object);
    if (!enter(&self->busy)) return nullptr;
    self->pending->clear();
    self->flags = 0;
    const bool cleared = self->decoder->clear();
    self->busy = false;
    if (!cleared) return nullptr;
    Py_RETURN_NONE;
}

PyObject* decoder_getstate(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<decoder_object*>(object);
    return Py_BuildValue("(y#K)", self->pending->data(),
                         static_cast<Py_ssize_t>(self->pending->size()), self->flags);
}

// The most bytes a decoder keeps: a BIG5-HKSCS character has one or two.
constexpr Py_ssize_t MAX_PENDING = 2;

PyObject* decoder_setstate(PyObject* object, PyObject* state) {
    auto* self = reinterpret_cast<decoder_object*>(object);
    if (!PyTuple_Check(state))
        return PyErr_Format(PyExc_TypeError, "setstate() argument must be tuple, not %.100s",
                            Py_TYPE(state)->tp_name);
    const char* bytes = nullptr;
    Py_ssize_t size = 0;
    PyObject* flags = nullptr;
    if (!PyArg_ParseTuple(state, "y#O!:setstate", &bytes, &size, &PyLong_Type, &flags))
        return nullptr;
    const unsigned long long flag_value = PyLong_AsUnsignedLongLong(flags);
    if (PyErr_Occurred()) return nullptr;
    if (size > MAX_PENDING) {
        PyErr_SetString(PyExc_UnicodeError, "pending buffer too large");
        return nullptr;
    }
    if (self->busy) return PyErr_Format(PyExc_RuntimeError, "hkconv: the converter is already converting");
    *self->pending = std::string(bytes, static_cast<std::size_t>(size));
    self->flags = flag_value;
    Py_RETURN_NONE;
}

PyMethodDef decoder_methods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decoder_decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode(input, errors=None, final=False) -> str\n\n"
     "Decodes input after the bytes left by the last call; a character cut off at\n"
     "the end is kept for the next call, or reported when final is true."},
    {"reset", decoder_reset, METH_NOARGS, "Returns to the initial state, dropping what is kept."},
    {"getstate", decoder_getstate, METH_NOARGS, "(bytes kept, flags given by setstate())"},
    {"setstate", decoder_setstate, METH_O, "Takes a state from getstate()."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot decoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(decoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decoder_dealloc)},
    {Py_tp_methods, decoder_methods},
    {Py_tp_doc, const_cast<char*>("A decoding of BIG5-HKSCS to str that goes on over calls.")},
    {0, nullptr},
};

PyType_Spec decoder_spec = {"hkconv._hkconv.Decoder", sizeof(decoder_object), 0,
                            Py_TPFLAGS_DEFAULT, decoder_slots};

// ---------------------------------------------------------------------------
// The str and UTF-8 transforms in use, for tests and the benchmark.

PyObject* text_path(PyObject*, PyObject*) { return PyUnicode_FromString(text_path_name(text_paths())); }

PyObject* text_path_names(PyObject*, PyObject*) {
    const auto paths = available_text_paths();
    PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(paths.size()));
    if (names == nullptr) return nullptr;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        PyObject* name = PyUnicode_FromString(text_path_name(*paths[i]));
        if (name == nullptr) {
            Py_DECREF(names);
            return nullptr;
        }
        PyTuple_SET_ITEM(names, static_cast<Py_ssize_t>(i), name);
    }
    return names;
}

PyObject* set_text_path(PyObject*, PyObject* name) {
    const char* chosen = PyUnicode_AsUTF8(name);
    if (chosen == nullptr) return nullptr;
    if (!use_text_path(chosen))
        return PyErr_Format(PyExc_ValueError, "hkconv: no text path %R on this processor", name);
    Py_RETURN_NONE;
}

PyObject* remember(PyObject*, PyObject* in_use) {
    const int truth = PyObject_IsTrue(in_use);
    if (truth < 0) return nullptr;
    use_memo(truth != 0);
    Py_RETURN_NONE;
}

PyMethodDef module_functions[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)),
     METH_VARARGS | METH_KEYWORDS, "encode(input, errors=None) -> (bytes, length consumed)"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode(input, errors=None, final=True) -> (str, length consumed)"},
    {"vector_path", text_path, METH_NOARGS,
     "The vector path in use: the instruction set whose str and UTF-8 transforms run, chosen "
     "by the rule the modules choose theirs by."},
    {"_text_path", text_path, METH_NOARGS,
     "The name of the str and UTF-8 transforms in use."},
    {"_text_paths", text_path_names, METH_NOARGS,
     "The names of the transforms this processor runs, the portable reference first."},
    {"_use_text_path", set_text_path, METH_O,
     "Makes the transforms of that name the ones in use (for tests and benchmarks)."},
    {"_remember", remember, METH_O,
     "Whether short calls are written from what the modules wrote for each character alone "
     "(for tests that compare them with the modules' own conversion)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "hkconv._hkconv",
                          "BIG5-HKSCS:2008 conversions through the hkconv modules.",
                          -1,
                          module_functions,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

const hkhost::module& forward_module() { return *forward; }
const hkhost::module& reverse_module() { return *reverse; }

}  // namespace hkpy

// The entry point the interpreter looks up when importing the extension.
PyMODINIT_FUNC PyInit__hkconv();

PyMODINIT_FUNC PyInit__hkconv() {
    using namespace hkpy;
    if (!forward && !load_modules()) return nullptr;
    text_paths();  // chosen once, by what the processor has
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    const py_ref encoder_type{PyType_FromSpec(&encoder_spec)};
    const py_ref decoder_type{PyType_FromSpec(&decoder_spec)};
    if (!encoder_type || !decoder_type ||
        PyModule_AddObjectRef(module, "Encoder", encoder_type.get()) < 0 ||
        PyModule_AddObjectRef(module, "Decoder", decoder_type.get()) < 0 ||
        PyModule_AddStringConstant(module, "module_dir", module_dir().c_str()) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
