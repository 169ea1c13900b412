// Loading modules and driving their entry points.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "host/hkconv_host.h"

namespace hkhost {

namespace {

// The entry points as a module exports them.
using open_fn = icv_open_t*;
using open_attr_fn = icv_open_attr_t*;
using iconv_fn = icv_iconv_t*;
using close_fn = icv_close_t*;
using iconvstr_fn = icv_iconvstr_t*;
using iconvctl_fn = icv_iconvctl_t*;

// The open entry points report failure with this all-ones pointer, not with null, as the glibc
// iconv_open does. It is const rather than constexpr because reinterpret_cast is not allowed in a
// constant expression.
void* const failed_open = reinterpret_cast<void*>(-1);
constexpr std::size_t failed_call = static_cast<std::size_t>(-1);

}  // namespace

// Owns the dlopen handle. The function pointers and lib_version point into the loaded module, so
// they are good only while this object lives. Modules and conversions therefore hold it through a
// shared_ptr, and copying is deleted because a second owner would dlclose the same handle again.
struct module::library {
    std::filesystem::path path;
    void* handle = nullptr;
    open_fn open = nullptr;
    open_attr_fn open_attr = nullptr;
    iconv_fn iconv = nullptr;
    close_fn close = nullptr;
    iconvstr_fn iconvstr = nullptr;
    iconvctl_fn iconvctl = nullptr;
    // Stays null when the module does not export a version; unlike the entry points above, that is
    // no load error.
    const int* lib_version = nullptr;

    library() = default;
    library(const library&) = delete;
    library& operator=(const library&) = delete;
    ~library() {
        // The handle is null when dlopen failed. When an entry point is missing, it is set, and
        // this unloads the module as load returns its error.
        if (handle != nullptr) dlclose(handle);
    }
};

status status_from_errno(int error_number) {
    switch (error_number) {
        case 0: return status::ok;
        case E2BIG: return status::output_full;
        case EINVAL: return status::incomplete;
        case EILSEQ: return status::invalid;
        case EBADF: return status::bad_handle;
        case ENOTSUP: return status::not_supported;
        case ENOMEM: return status::out_of_memory;
        default: return status::other;
    }
}

status failure_status(int error_number) {
    status code = status_from_errno(error_number);
    return code == status::ok ? status::other : code;
}

std::string_view status_name(status code) {
    switch (code) {
        case status::ok: return "ok";
        case status::output_full: return "output full";
        case status::incomplete: return "incomplete character";
        case status::invalid: return "invalid input";
        case status::bad_handle: return "bad handle";
        case status::not_supported: return "not supported";
        case status::out_of_memory: return "out of memory";
        case status::other: return "error";
    }
    // Reached only by a value outside the enumerators. With no default case above, compiler switch
    // warnings can still point out an enumerator that was not handled.
    return "error";
}

namespace {

// Looks up one exported symbol and stores it with the type of the field it fills. On failure *fn
// keeps its old value, and a symbol whose address is null counts as missing.
template <typename Fn>
bool resolve(void* handle, const char* name, Fn* fn) {
    void* sym = dlsym(handle, name);
    if (sym == nullptr) return false;
    *fn = reinterpret_cast<Fn>(sym);
    return true;
}

// Where failures of one call leave the counts: a failed call reports errno,
// and the pointers still tell how far it got.
result make_result(std::size_t ret, int error_number, std::size_t consumed,
                   std::size_t written) {
    result r;
    r.consumed = consumed;
    r.written = written;
    // The return value is a count only on success, so a failed call leaves non_identical at 0
    // while consumed and written still hold the partial progress.
    if (ret == failed_call) {
        r.error_number = error_number;
        r.code = failure_status(error_number);
    } else {
        r.non_identical = ret;
    }
    return r;
}

}  // namespace

outcome<module> module::load(const std::filesystem::path& file) {
    std::error_code ec;
    // dlopen searches the library directories for a name without a slash; an absolute path makes
    // it open exactly this file.
    std::filesystem::path abs = std::filesystem::absolute(file, ec);
    if (ec) abs = file;
    abs = abs.lexically_normal();
    if (!std::filesystem::exists(abs, ec))
        return load_error{load_status::no_module, "no module " + abs.string(), abs.string()};

    auto lib = std::make_shared<library>();
    lib->path = abs;
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a conversion.
    // RTLD_LOCAL keeps the exported names, which are the same in each module, from binding across
    // modules.
    lib->handle = dlopen(abs.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib->handle == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept; it may
        // be null.
        const char* why = dlerror();
        return load_error{load_status::load_failed,
                          "cannot load module " + abs.string() + ": " + (why ? why : "unknown error"),
                          abs.string()};
    }
    struct wanted {
        const char* name;
        bool ok;
    };
    // All six lookups run while the array is initialised; the loop below then reports the first
    // missing name in this order.
    const wanted symbols[] = {
        {ICV_OPEN_NAME, resolve(lib->handle, ICV_OPEN_NAME, &lib->open)},
        {ICV_OPEN_ATTR_NAME, resolve(lib->handle, ICV_OPEN_ATTR_NAME, &lib->open_attr)},
        {ICV_ICONV_NAME, resolve(lib->handle, ICV_ICONV_NAME, &lib->iconv)},
        {ICV_CLOSE_NAME, resolve(lib->handle, ICV_CLOSE_NAME, &lib->close)},
        {ICV_ICONVSTR_NAME, resolve(lib->handle, ICV_ICONVSTR_NAME, &lib->iconvstr)},
        {ICV_ICONVCTL_NAME, resolve(lib->handle, ICV_ICONVCTL_NAME, &lib->iconvctl)},
    };
    for (const wanted& w : symbols)
        if (!w.ok)
            return load_error{load_status::missing_entry_point,
                              "module " + abs.string() + " has no entry point " + w.name, w.name};
    lib->lib_version = static_cast<const int*>(dlsym(lib->handle, ICV_LIB_VERSION_NAME));
    return module(std::move(lib));
}

const std::filesystem::path& module::path() const { return lib_->path; }

std::optional<int> module::lib_version() const {
    if (lib_->lib_version == nullptr) return std::nullopt;
    return *lib_->lib_version;
}

outcome<conversion> module::open(std::optional<unsigned> flags) const {
    errno = 0;
    // The test is whether flags were given, not their value: a given 0 still goes through
    // open_attr.
    void* handle = flags ? lib_->open_attr(static_cast<int>(*flags), nullptr) : lib_->open();
    if (handle == failed_open || handle == nullptr) {
        // Saved before the message is built, since the allocations there may change errno.
        int e = errno;
        return load_error{load_status::open_failed,
                          "cannot open a conversion with " + lib_->path.string() + ": " +
                              (e != 0 ? std::strerror(e) : "unknown error"),
                          lib_->path.string()};
    }
    // The conversion takes its own share of the library, so it may outlive the module object that
    // opened it.
    return conversion(lib_, handle);
}

result module::convert_string(std::string_view in, std::span<char> out, int flags) const {
    static const char empty = 0;
    std::size_t inlen = in.size();
    std::size_t outlen = out.size();
    errno = 0;
    // The module lowers inlen and outlen to what is left, so the differences below are the bytes
    // used: 10 bytes in with 4 left means 6 consumed. A default string_view has null data, hence
    // the stand-by byte with length 0.
    std::size_t ret = lib_->iconvstr(in.data() != nullptr ? in.data() : &empty, &inlen,
                                     out.data(), &outlen, flags);
    return make_result(ret, errno, in.size() - inlen, out.size() - outlen);
}

conversion::conversion(conversion&& other) noexcept
    : lib_(std::move(other.lib_)), handle_(other.handle_) {
    // Keeps the moved-from object from closing the handle too. Its lib_ is now null as well, so it
    // may only be destroyed or assigned to.
    other.handle_ = nullptr;
}

conversion& conversion::operator=(conversion&& other) noexcept {
    if (this != &other) {
        // Must come before lib_ is replaced: the old handle needs the old library's close, and
        // dropping the last share would unload that code.
        if (handle_ != nullptr) lib_->close(handle_);
        lib_ = std::move(other.lib_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

conversion::~conversion() {
    // The destructor body runs before lib_ is released, so the close function is still loaded
    // here.
    if (handle_ != nullptr) lib_->close(handle_);
}

// Shared by convert and flush. The module advances local copies of the pointers and counts, and
// progress is derived from what remains; a null in, as flush passes it, selects the module's
// flush.
result conversion::call(const char** in, std::size_t* inleft, std::span<char> out) {
    char* outp = out.data();
    std::size_t outleft = out.size();
    std::size_t before = inleft != nullptr ? *inleft : 0;
    errno = 0;
    std::size_t ret = lib_->iconv(handle_, in, inleft, outp != nullptr ? &outp : nullptr, &outleft);
    int e = errno;
    return make_result(ret, e, inleft != nullptr ? before - *inleft : 0, out.size() - outleft);
}

result conversion::convert(std::string_view in, std::span<char> out) {
    // A null input pointer would make the call a reset.
    static const char empty = 0;
    const char* p = in.data() != nullptr ? in.data() : &empty;
    std::size_t left = in.size();
    return call(&p, &left, out);
}

result conversion::flush(std::span<char> out) {
    static char none = 0;
    // With no room at all the module still needs an output pointer to tell a
    // flush from a plain reset.
    std::span<char> target = out.data() != nullptr ? out : std::span<char>(&none, 0);
    std::size_t unused = 0;
    return call(nullptr, &unused, target);
}

result conversion::reset() {
    std::size_t unused = 0;
    errno = 0;
    // Goes to the entry point directly because both output arguments must be null here, whereas
    // call always passes an output count.
    std::size_t ret = lib_->iconv(handle_, nullptr, &unused, nullptr, nullptr);
    return make_result(ret, errno, 0, 0);
}

control_result conversion::control(control_request request, int value) {
    int arg = value;
    errno = 0;
    // arg works both ways: it carries the value for a set request and receives the answer of a
    // get. Failure is an int -1 here, and value then stays 0.
    int ret = lib_->iconvctl(handle_, static_cast<int>(request), &arg);
    control_result r;
    if (ret == -1) {
        r.error_number = errno;
        r.code = failure_status(r.error_number);
        return r;
    }
    r.value = arg;
    return r;
}

// ---------------------------------------------------------------------------

std::filesystem::path default_module_dir() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The file name appended here is only a placeholder that parent_path strips again, so the
    // fallback starts from the working directory.
    if (ec || exe.empty()) exe = std::filesystem::current_path(ec) / "hkconv";
    // For an executable /opt/x/bin/hkconv this gives /opt/x/lib/iconv.
    return (exe.parent_path() / ".." / "lib" / "iconv").lexically_normal();
}

std::string module_file_name(const codeset& from, const codeset& to) {
    // Uses the table's name, not the caller's spelling, so each alias leads to the same file, such
    // as BIG5-HKSCS2008%UTF-8.so.
    return std::string(from.name) + "%" + std::string(to.name) + ".so";
}

outcome<module> find_module(const std::filesystem::path& dir, std::string_view from,
                            std::string_view to) {
    // Checks from before to; past this loop neither find_codeset result can be null, which the
    // dereferences below rely on.
    for (std::string_view name : {from, to})
        if (find_codeset(name) == nullptr)
            return load_error{load_status::unknown_codeset,
                              "unknown code set '" + std::string(name) + "'", std::string(name)};
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(dir, ec);
    if (ec) abs = dir;
    std::filesystem::path file =
        abs.lexically_normal() / module_file_name(*find_codeset(from), *find_codeset(to));
    // Tested ahead of load, which would name only the path, so that the message can give both code
    // sets and the directory.
    if (!std::filesystem::exists(file, ec))
        return load_error{load_status::no_module,
                          "no conversion from " + std::string(find_codeset(from)->name) + " to " +
                              std::string(find_codeset(to)->name) + " (looked in " +
                              abs.lexically_normal().string() + ")",
                          file.string()};
    return module::load(file);
}

std::vector<available_conversion> list_conversions(const std::filesystem::path& dir) {
    std::vector<available_conversion> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return found;
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        // The length test comes first: it keeps size() - 3 from wrapping for short names and also
        // drops a file called just ".so".
        if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
        std::string stem = name.substr(0, name.size() - 3);
        std::size_t sep = stem.find('%');
        // Accepts exactly one '%' with text on both sides: "A%B" passes, while "%B", "A%" and
        // "A%B%C" are skipped. The names are not looked up in the code-set table, so a listed pair
        // may be one that find_module refuses.
        if (sep == std::string::npos || sep == 0 || sep + 1 == stem.size() ||
            stem.find('%', sep + 1) != std::string::npos)
            continue;
        found.push_back({stem.substr(0, sep), stem.substr(sep + 1), entry.path()});
    }
    // Directory iteration has no specified order; sorting makes the list repeatable.
    std::ranges::sort(found, [](const available_conversion& a, const available_conversion& b) {
        return a.file.filename() < b.file.filename();
    });
    return found;
}

}  // namespace hkhost
