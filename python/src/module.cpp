// The _hkconv extension module: loads the two modules through the host
// library when imported, and offers the stateless encode and decode of a
// codec and the Encoder and Decoder types that the incremental and stream
// forms are built on (hkconv/__init__.py).
#include <dlfcn.h>

#include <filesystem>
#include <tuple>

#include "python/src/hkconv_py.h"
#include "python/src/text_paths.h"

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
    for (auto [slot, from, to] : {std::tuple{&forward, "UTF-8", "BIG5-HKSCS2008"},
                                  std::tuple{&reverse, "BIG5-HKSCS2008", "UTF-8"}}) {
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
// own instead of disturbing the one in use.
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

// ---------------------------------------------------------------------------
// Stateless encode and decode: (output, input consumed), as a codec's are.

const char* const encode_keywords[] = {"input", "errors", nullptr};
const char* const decode_keywords[] = {"input", "errors", "final", nullptr};

PyObject* encode(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* text = nullptr;
    const char* errors = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|z:encode", const_cast<char**>(encode_keywords),
                                     &text, &errors))
        return nullptr;
    const error_mode mode(errors);
    // A shared converter is left in its initial state by each call.
    auto encoder = shared_encoder.take();
    if (encoder.get() == nullptr) return nullptr;
    const py_ref bytes{encoder.get()->encode(text, mode, true)};
    if (!bytes) return nullptr;
    return Py_BuildValue("On", bytes.get(), PyUnicode_GET_LENGTH(text));
}

// The bytes of a buffer, released when it goes.
class buffer_view {
public:
    Py_buffer view{};
    buffer_view() = default;
    buffer_view(const buffer_view&) = delete;
    buffer_view& operator=(const buffer_view&) = delete;
    ~buffer_view() {
        if (view.obj != nullptr) PyBuffer_Release(&view);
    }
    std::string_view bytes() const {
        return {static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)};
    }
};

PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
    buffer_view input;
    const char* errors = nullptr;
    int final = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|zp:decode", const_cast<char**>(decode_keywords),
                                     &input.view, &errors, &final))
        return nullptr;
    const error_mode mode(errors);
    auto decoder = shared_decoder.take();
    if (decoder.get() == nullptr) return nullptr;
    std::size_t consumed = 0;
    const py_ref text{
        decoder.get()->decode(input.view.obj, input.bytes(), mode, final != 0, &consumed)};
    if (!text) return nullptr;
    return Py_BuildValue("On", text.get(), static_cast<Py_ssize_t>(consumed));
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

const char* const encoder_keywords[] = {"input", "errors", "final", nullptr};

PyObject* encoder_encode(PyObject* object, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<encoder_object*>(object);
    PyObject* text = nullptr;
    const char* errors = nullptr;
    int final = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|zp:encode",
                                     const_cast<char**>(encoder_keywords), &text, &errors, &final))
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

PyMethodDef encoder_methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encoder_encode)),
     METH_VARARGS | METH_KEYWORDS,
     "encode(input, errors=None, final=False) -> bytes\n\n"
     "Encodes input; a letter that may join a combining mark in the next call is\n"
     "held until then, or written when final is true."},
    {"reset", encoder_reset, METH_NOARGS, "Returns to the initial state, dropping what is held."},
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
    bool busy;
};

PyObject* decoder_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto decoder = byte_decoder::create();
    if (!decoder) return nullptr;
    auto* self = reinterpret_cast<decoder_object*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->decoder = decoder.release();
    self->pending = new std::string;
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
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|zp:decode", const_cast<char**>(decode_keywords),
                                     &input.view, &errors, &final))
        return nullptr;
    const error_mode mode(errors);
    if (!enter(&self->busy)) return nullptr;
    // The bytes left by the last call come first; errors are reported in
    // the bytes of the two together.
    PyObject* given = input.view.obj;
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
    const bool cleared = self->decoder->clear();
    self->busy = false;
    if (!cleared) return nullptr;
    Py_RETURN_NONE;
}

PyObject* decoder_getstate(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<decoder_object*>(object);
    return Py_BuildValue("(y#i)", self->pending->data(),
                         static_cast<Py_ssize_t>(self->pending->size()), 0);
}

PyObject* decoder_setstate(PyObject* object, PyObject* state) {
    auto* self = reinterpret_cast<decoder_object*>(object);
    const char* bytes = nullptr;
    Py_ssize_t size = 0;
    int flag = 0;
    if (!PyArg_ParseTuple(state, "y#i:setstate", &bytes, &size, &flag)) return nullptr;
    if (self->busy) return PyErr_Format(PyExc_RuntimeError, "hkconv: the converter is already converting");
    self->pending->assign(bytes, static_cast<std::size_t>(size));
    Py_RETURN_NONE;
}

PyMethodDef decoder_methods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decoder_decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode(input, errors=None, final=False) -> str\n\n"
     "Decodes input after the bytes left by the last call; a character cut off at\n"
     "the end is kept for the next call, or reported when final is true."},
    {"reset", decoder_reset, METH_NOARGS, "Returns to the initial state, dropping what is kept."},
    {"getstate", decoder_getstate, METH_NOARGS, "(bytes kept, 0)"},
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

PyObject* text_path(PyObject*, PyObject*) { return PyUnicode_FromString(text_paths().name); }

PyObject* text_path_names(PyObject*, PyObject*) {
    const auto paths = available_text_paths();
    PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(paths.size()));
    if (names == nullptr) return nullptr;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        PyObject* name = PyUnicode_FromString(paths[i]->name);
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

PyMethodDef module_functions[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)),
     METH_VARARGS | METH_KEYWORDS, "encode(input, errors=None) -> (bytes, length consumed)"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode(input, errors=None, final=True) -> (str, length consumed)"},
    {"_text_path", text_path, METH_NOARGS,
     "The name of the str and UTF-8 transforms in use."},
    {"_text_paths", text_path_names, METH_NOARGS,
     "The names of the transforms this processor runs, the portable reference first."},
    {"_use_text_path", set_text_path, METH_O,
     "Makes the transforms of that name the ones in use (for tests and benchmarks)."},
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
