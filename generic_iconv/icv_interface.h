// The interface of a conversion module as its host sees it: the behaviour
// bits, the control requests and the types of the entry points. The engine
// defines the entry points with these types and the host (host/) loads them
// by name; this header is all the two share, so it holds plain C types and
// nothing of the engine.
#pragma once

#include <cstddef>

// Behaviour bits of a conversion, the word given at opening and read and
// written by control requests. The first bit set in the order of the
// illegal-input and non-identical steps decides.
enum : unsigned {
    GEN_SKIP_NUL = 0x0001,
    GEN_ILLEGAL_REPLACE_CHAR = 0x0002,
    GEN_ILLEGAL_DISCARD = 0x0100,
    GEN_ILLEGAL_REPLACE_HEX = 0x0200,
    GEN_ILLEGAL_RESTORE_HEX = 0x0400,
    GEN_NON_ID_DISCARD = 0x0800,
    GEN_NON_ID_REPLACE_HEX = 0x1000,
    GEN_NON_ID_RESTORE_HEX = 0x2000,
    GEN_NON_ID_TRANSLIT = 0x4000,
    // A character without a target counterpart that no bit above handles
    // stops the call with EILSEQ instead of becoming the replacement
    // character: the convention of hosts whose callers decide themselves
    // (glibc's iconv).
    GEN_NON_ID_STOP = 0x8000,
};

// The bits that the whole-string call passes on; it drops the others.
inline constexpr unsigned GEN_STRING_FLAGS = GEN_SKIP_NUL | GEN_ILLEGAL_REPLACE_CHAR;

// The prefixes of the hex escapes that the REPLACE_HEX bits write and the
// RESTORE_HEX bits read back: the prefix, then the byte or the code point
// in hex digits.
#define ICV_ILLEGAL_ESCAPE_PREFIX "IL--"
#define ICV_NON_ID_ESCAPE_PREFIX "NI--"

// Control requests of _icv_iconvctl.
enum : int {
    ICVCTL_GET_FLAGS = 1,
    ICVCTL_GET_DISCARD = 2,
    ICVCTL_GET_TRANSLIT = 3,
    ICVCTL_SET_FLAGS = 4,
    ICVCTL_SET_DISCARD = 5,
    ICVCTL_SET_TRANSLIT = 6,
    ICVCTL_GET_RESERVED = 7,
};

// The entry points a module exports, as function types: the engine
// declares them with these, the host looks them up under the names below.
using icv_open_t = void*();
using icv_open_attr_t = void*(int flags, void* reserved);
using icv_iconv_t = std::size_t(void* handle, const char** inbuf, std::size_t* inbytesleft,
                                char** outbuf, std::size_t* outbytesleft);
using icv_close_t = void(void* handle);
using icv_iconvstr_t = std::size_t(const char* inarray, std::size_t* inlen, char* outarray,
                                   std::size_t* outlen, int flags);
using icv_iconvctl_t = int(void* handle, int request, void* arg);

inline constexpr char ICV_OPEN_NAME[] = "_icv_open";
inline constexpr char ICV_OPEN_ATTR_NAME[] = "_icv_open_attr";
inline constexpr char ICV_ICONV_NAME[] = "_icv_iconv";
inline constexpr char ICV_CLOSE_NAME[] = "_icv_close";
inline constexpr char ICV_ICONVSTR_NAME[] = "_icv_iconvstr";
inline constexpr char ICV_ICONVCTL_NAME[] = "_icv_iconvctl";
inline constexpr char ICV_LIB_VERSION_NAME[] = "_lib_version";
