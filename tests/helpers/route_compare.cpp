#include "helpers/route_compare.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-4.h"
#include "encodings/UTF-8.h"
#include "helpers/split_convert.h"
#include "modules/unicode_comp_hk.h"

namespace hktest {
namespace {

constexpr size_t failed = static_cast<size_t>(-1);

const encoding_desc* copy_of_utf8() {
    static const encoding_desc copy = utf8_desc;
    return &copy;
}

const encoding_desc* copy_of_ucs4() {
    static const encoding_desc copy = ucs4_desc;
    return &copy;
}

const encoding_desc* copy_of_big5hk() {
    static const encoding_desc copy = big5hk2008_desc;
    return &copy;
}

// What one call returned and left behind.
struct route_view {
    size_t result = 0;
    int err = 0;
    int status = 0;
    unsigned count = 0;
    size_t consumed = 0;
    std::string written;
    std::vector<uint32_t> comp_held;
    std::vector<uint32_t> hex_held;
    bool variables_agree = true;  // the caller's pointers and counts agree with each other

    bool operator==(const route_view&) const = default;
};

std::string describe(const route_view& v) {
    std::string s = "result " + std::to_string(static_cast<long long>(v.result)) + " errno " +
                    std::to_string(v.err) + " status " + std::to_string(v.status) + " count " +
                    std::to_string(v.count) + " consumed " + std::to_string(v.consumed) +
                    " written [" + hex(v.written) + "] held " +
                    std::to_string(v.comp_held.size()) + "+" + std::to_string(v.hex_held.size());
    return s;
}

route_view look(const generic_iconv_state* st, size_t result, int err) {
    route_view v;
    v.result = result;
    v.err = result == failed ? err : 0;
    v.status = st->_errno;
    v.count = st->num_non_identical;
    v.comp_held.assign(st->comp_buf, st->comp_buf + std::min(st->comp_buf_len, 4u));
    v.hex_held.assign(st->hex_buf, st->hex_buf + std::min(st->hex_buf_len, 6u));
    return v;
}

// One converting call over text[start, avail), the input and the output in
// heap blocks of exactly their size.
route_view convert_call(generic_iconv_state* st, const std::string& text, size_t start,
                       size_t avail, size_t room) {
    const size_t n = avail - start;
    std::unique_ptr<char[]> in(new char[n]);
    std::memcpy(in.get(), text.data() + start, n);
    std::unique_ptr<char[]> out(new char[room]);
    const char* inp = in.get();
    size_t inleft = n;
    char* outp = out.get();
    size_t outleft = room;
    errno = 0;
    const size_t r = _generic_iconv(st, &inp, &inleft, &outp, &outleft);
    route_view v = look(st, r, errno);
    v.consumed = static_cast<size_t>(inp - in.get());
    v.written.assign(out.get(), static_cast<size_t>(outp - out.get()));
    v.variables_agree = v.consumed + inleft == n && v.written.size() + outleft == room;
    return v;
}

route_view reset_call(generic_iconv_state* st, size_t room) {
    std::unique_ptr<char[]> out(new char[room]);
    char* outp = out.get();
    size_t outleft = room;
    errno = 0;
    const size_t r = _generic_iconv(st, nullptr, nullptr, &outp, &outleft);
    route_view v = look(st, r, errno);
    v.written.assign(out.get(), static_cast<size_t>(outp - out.get()));
    v.variables_agree = v.written.size() + outleft == room;
    return v;
}

struct both_routes {
    generic_iconv_state* own;
    generic_iconv_state* generic;
    std::string where;

    explicit both_routes(const route_plan& p)
        : own(open_pair(p.pair, false, p.flags)), generic(open_pair(p.pair, true, p.flags)) {
        own->via_iconvstr = generic->via_iconvstr = p.string_mode ? 1 : 0;
    }
    ~both_routes() {
        _icv_close(own);
        _icv_close(generic);
    }
    both_routes(const both_routes&) = delete;
    both_routes& operator=(const both_routes&) = delete;

    // Makes the call on both states: true with its view when they agree and
    // the caller's variables are consistent, else false with `where` saying
    // what differs.
    template <class Call>
    bool agree(const std::string& what, Call call, route_view* view) {
        const route_view a = call(own);
        const route_view b = call(generic);
        if (a == b && a.variables_agree) {
            *view = a;
            return true;
        }
        where = what + ": own route " + describe(a) + "; through the descriptors " + describe(b);
        if (a == b) where += "; the caller's variables disagree with each other";
        return false;
    }

    // Resets with an output buffer of the room, growing it while the held
    // characters do not fit.
    bool reset(size_t room) {
        for (int tries = 0; tries < 64; ++tries, ++room) {
            route_view v;
            if (!agree("reset with room " + std::to_string(room),
                       [&](generic_iconv_state* st) { return reset_call(st, room); }, &v))
                return false;
            if (v.result != failed) return true;
        }
        where = "a reset never finds room";
        return false;
    }
};

}  // namespace

generic_iconv_state* open_pair(module_pair pair, bool through_descriptors, unsigned flags) {
    const bool forward = pair == module_pair::utf8_to_big5hk || pair == module_pair::ucs4_to_big5hk;
    const bool ucs4 = pair == module_pair::ucs4_to_big5hk || pair == module_pair::big5hk_to_ucs4;
    auto* st = static_cast<generic_iconv_state*>(std::calloc(1, sizeof(generic_iconv_state)));
    if (st == nullptr) std::abort();
    const encoding_desc* unicode = ucs4 ? (through_descriptors ? copy_of_ucs4() : &ucs4_desc)
                                        : (through_descriptors ? copy_of_utf8() : &utf8_desc);
    const encoding_desc* big5 = through_descriptors ? copy_of_big5hk() : &big5hk2008_desc;
    st->from_enc = forward ? unicode : big5;
    st->to_enc = forward ? big5 : unicode;
    if (_generic_iconv_open(st) == 0) std::abort();
    st->comp_decompose = forward ? 0 : 1;
    st->comp_tab = unicode_comp_hk_tab;
    st->comp_tab_len = 4;
    st->flags = flags;
    return st;
}

std::string compare_routes(const route_plan& plan) {
    both_routes routes(plan);
    const std::string& text = plan.text;
    const std::vector<route_step> steps =
        plan.steps.empty() ? std::vector<route_step>{{SIZE_MAX, SIZE_MAX, false, -1}} : plan.steps;
    size_t start = 0;
    size_t avail = 0;
    size_t next = 0;
    size_t min_room = 0;  // grows while a call can write nothing at all
    int last_error = 0;
    for (size_t calls = 0; calls < 64 * text.size() + 4096; ++calls) {
        const route_step& s = steps[next++ % steps.size()];
        if (start == avail || last_error == EINVAL) {
            if (avail < text.size())
                avail += std::min(std::max<size_t>(s.piece, 1), text.size() - avail);
            else if (start == avail || last_error == EINVAL)
                break;
        }
        const size_t room = std::max(s.room == SIZE_MAX ? ample_room(avail - start) : s.room,
                                     min_room);
        route_view v;
        const std::string what = "call " + std::to_string(calls) + " at offset " +
                                 std::to_string(start) + " with " + std::to_string(avail - start) +
                                 " bytes and room " + std::to_string(room);
        if (!routes.agree(what,
                          [&](generic_iconv_state* st) {
                              return convert_call(st, text, start, avail, room);
                          },
                          &v))
            return routes.where;
        start += v.consumed;
        if (v.result != failed) {
            if (start != avail) break;  // stopped at a NUL in string mode
            last_error = 0;
            min_room = 0;
        } else {
            last_error = v.err;
            if (v.err != E2BIG && v.err != EINVAL) break;
            if (v.err == E2BIG) min_room = v.consumed > 0 || !v.written.empty() ? 0 : room + 1;
        }
        if (s.reset_after && !routes.reset(s.room == SIZE_MAX ? ample_room(0) : s.room))
            return routes.where;
        if (s.set_flags >= 0)
            routes.own->flags = routes.generic->flags = static_cast<unsigned>(s.set_flags);
    }
    if (!routes.reset(ample_room(0))) return routes.where;
    return {};
}

}  // namespace hktest
