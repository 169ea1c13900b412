// Dummy modules for the host's errors. Built twice: without _icv_iconvctl,
// a module that lacks an entry point; with DUMMY_WITH_ICONVCTL, a complete
// one whose every open fails with ENOMEM.
#include <cerrno>
#include <cstddef>

#define DUMMY_API extern "C" __attribute__((visibility("default")))

DUMMY_API void* _icv_open();
DUMMY_API void* _icv_open_attr(int flags, void* reserved);
DUMMY_API size_t _icv_iconv(void* handle, const char** inbuf, size_t* inbytesleft, char** outbuf,
                            size_t* outbytesleft);
DUMMY_API void _icv_close(void* handle);
DUMMY_API size_t _icv_iconvstr(const char* in, size_t* inlen, char* out, size_t* outlen, int flags);

void* _icv_open() {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
}
void* _icv_open_attr(int, void*) { return _icv_open(); }
size_t _icv_iconv(void*, const char**, size_t*, char**, size_t*) {
    errno = EBADF;
    return static_cast<size_t>(-1);
}
void _icv_close(void*) {}
size_t _icv_iconvstr(const char*, size_t*, char*, size_t*, int) {
    errno = ENOMEM;
    return static_cast<size_t>(-1);
}

#ifdef DUMMY_WITH_ICONVCTL
DUMMY_API int _icv_iconvctl(void* handle, int request, void* arg);
int _icv_iconvctl(void*, int, void*) {
    errno = EBADF;
    return -1;
}
#endif
