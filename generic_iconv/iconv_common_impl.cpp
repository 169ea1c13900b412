// The entry points common to every module built on the engine: conversion
// calls, closing, opening with a behaviour word, whole-string conversion and
// control requests.
#include "generic_iconv/generic_iconv.h"

#include <cstdlib>

extern "C" {

HKCONV_EXPORT extern const int _lib_version = 1;

size_t _icv_iconv(void* handle, const char** inbuf, size_t* inbytesleft, char** outbuf,
                  size_t* outbytesleft) {
    return _generic_iconv(static_cast<generic_iconv_state*>(handle), inbuf, inbytesleft, outbuf,
                          outbytesleft);
}

void _icv_close(void* handle) {
    if (handle == nullptr) {
        errno = EBADF;
        return;
    }
    auto* st = static_cast<generic_iconv_state*>(handle);
    // The engine's close works on the state, so it must run before the memory is freed.
    _generic_iconv_close(st);
    std::free(st);
}

void* _icv_open_attr(int flags, void* /*reserved*/) {
    void* handle = _icv_open();
    // Failure is marked by -1, not null, so the flags are stored only in a real state, replacing
    // any that opening set.
    if (handle != reinterpret_cast<void*>(-1))
        static_cast<generic_iconv_state*>(handle)->flags = static_cast<unsigned>(flags);
    return handle;
}

size_t _icv_iconvstr(const char* inarray, size_t* inlen, char* outarray, size_t* outlen,
                     int flags) {
    // Flags of 0x0103 open with 0x0003: the discard bit 0x0100 is dropped.
    void* handle = _icv_open_attr(flags & GEN_STRING_FLAGS, nullptr);
    if (handle == reinterpret_cast<void*>(-1)) return static_cast<size_t>(-1);
    auto* st = static_cast<generic_iconv_state*>(handle);
    st->via_iconvstr = 1;

    const char* in = inarray;
    char* out = outarray;
    size_t result = _icv_iconv(handle, &in, inlen, &out, outlen);
    // Taken before the next engine call, which may change it; an error such as E2BIG skips that
    // call and leaves the result as it is.
    const int status = st->_errno;
    if (status == 0) {
        // A null input asks for the closing reset output; if that fails, a successful conversion
        // becomes -1.
        if (_icv_iconv(handle, nullptr, inlen, &out, outlen) == static_cast<size_t>(-1))
            result = static_cast<size_t>(-1);
    } else if (status == EILSEQ || status == EINVAL) {
        // The reset is still attempted after bad or incomplete input, but its outcome is ignored
        // and errno reports the first error.
        _icv_iconv(handle, nullptr, inlen, &out, outlen);
        errno = status;
    }
    const int saved_errno = errno;
    _icv_close(handle);
    errno = saved_errno;
    return result;
}

int _icv_iconvctl(void* handle, int request, void* arg) {
    if (handle == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Tested before the request, so a null argument with an unknown request gives EINVAL, not
    // ENOTSUP.
    if (arg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (request < ICVCTL_GET_FLAGS || request > ICVCTL_GET_RESERVED) {
        errno = ENOTSUP;
        return -1;
    }
    auto* st = static_cast<generic_iconv_state*>(handle);
    int* value = static_cast<int*>(arg);
    constexpr unsigned discard_bits = GEN_ILLEGAL_DISCARD | GEN_NON_ID_DISCARD;
    switch (request) {
    case ICVCTL_GET_FLAGS:
        *value = static_cast<int>(st->flags);
        break;
    case ICVCTL_GET_DISCARD:
        *value = (st->flags & discard_bits) != 0;
        break;
    case ICVCTL_GET_TRANSLIT:
        *value = (st->flags & GEN_NON_ID_TRANSLIT) != 0;
        break;
    case ICVCTL_SET_FLAGS:
        st->flags = static_cast<unsigned>(*value);
        break;
    case ICVCTL_SET_DISCARD:
        // Both discard bits change together, though either alone reads back as 1: from 0x4100, a
        // nonzero value gives 0x4900 and zero gives 0x4000.
        st->flags = *value ? (st->flags | discard_bits) : (st->flags & ~discard_bits);
        break;
    case ICVCTL_SET_TRANSLIT:
        st->flags = *value ? (st->flags | GEN_NON_ID_TRANSLIT) : (st->flags & ~GEN_NON_ID_TRANSLIT);
        break;
    case ICVCTL_GET_RESERVED:
        *value = 0;
        break;
    }
    return 0;
}

}  // extern "C"
