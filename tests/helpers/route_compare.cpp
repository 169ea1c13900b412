/*
 * Checks a conversion against a second run that should behave the same. One check opens two states
 * for a pair, one on the shared descriptors and one on copies of them, and makes every call on
 * both: the copies' state works on duplicated buffers, the other on the caller's, and the first
 * difference is kept. The other check runs a plan cut into calls and compares its outcome with
 * that of a default plan. Both drive their states through the plan runner, and both return an
 * empty string for agreement and a description otherwise.
 */
#include "helpers/route_compare.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-4.h"
#include "encodings/UTF-8.h"
#include "helpers/split_convert.h"
#include "modules/unicode_comp_hk.h"

namespace hktest {
namespace {

constexpr size_t failed = static_cast<size_t>(-1);

// Equal to the shared descriptor in content but not in address, which is what sets the second
// route apart. It is static because the state keeps the pointer after open_pair returns.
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

// The result is printed signed, so a failed call reads as -1 instead of the largest size_t.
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
    // errno means something only after a failure; a successful call may leave any value there, so
    // it is compared as 0.
    v.err = result == failed ? err : 0;
    v.status = st->_errno;
    v.count = st->num_non_identical;
    // The limits of 4 and 6 bound the copy even when a state holds a wrong length.
    v.comp_held.assign(st->comp_buf, st->comp_buf + std::min(st->comp_buf_len, 4u));
    v.hex_held.assign(st->hex_buf, st->hex_buf + std::min(st->hex_buf_len, 6u));
    return v;
}

// The bytes from begin to p, or npos when p lies outside [begin, begin + size].
size_t offset_in(const char* begin, size_t size, const char* p) {
    // Compared as integers, because ordering pointers into different objects is unspecified. The
    // end itself is inside: with size 10, begin + 10 gives 10 and begin + 11 gives npos.
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto b = reinterpret_cast<std::uintptr_t>(begin);
    return at >= b && at <= b + size ? at - b : std::string::npos;
}

// Both routes as one conversion for the plan runner: each call is made on
// the own route with the caller's buffers and on the descriptor route with
// exact copies of them, and the first difference is kept.
struct both_routes {
    generic_iconv_state* own;
    generic_iconv_state* generic;
    std::string difference;
    bool unplaced = false;  // the last call found the difference; the runner's view places it

    explicit both_routes(const route_plan& p)
        : own(open_pair(p.pair, false, static_cast<unsigned>(p.calls.flags))),
          generic(open_pair(p.pair, true, static_cast<unsigned>(p.calls.flags))) {
        // Set after opening, since open_pair leaves this field as the open call left it.
        own->via_iconvstr = generic->via_iconvstr = p.string_mode ? 1 : 0;
    }
    ~both_routes() {
        _icv_close(own);
        _icv_close(generic);
    }
    // The destructor closes both states, so a copy would close them twice.
    both_routes(const both_routes&) = delete;
    both_routes& operator=(const both_routes&) = delete;
};

// One call on one route, and what it returned and left.
route_view call_route(generic_iconv_state* st, const char** inbuf, size_t* inleft, char** outbuf,
                      size_t* outleft) {
    // A reset may pass a null inbuf or one that points to null; either way nothing counts as
    // consumed.
    const bool has_input = inbuf != nullptr && *inbuf != nullptr;
    const bool has_output = outbuf != nullptr && *outbuf != nullptr;
    // The starting pointers and counts are saved first, because the call moves the caller's
    // variables.
    const char* const in0 = has_input ? *inbuf : nullptr;
    char* const out0 = has_output ? *outbuf : nullptr;
    const size_t inleft0 = inleft != nullptr ? *inleft : 0;
    const size_t outleft0 = outleft != nullptr ? *outleft : 0;
    // Cleared so that a failure that sets no errno shows as 0 and not as an older error.
    errno = 0;
    const size_t r = _generic_iconv(st, inbuf, inleft, outbuf, outleft);
    route_view v = look(st, r, errno);
    const size_t consumed = has_input ? offset_in(in0, inleft0, *inbuf) : 0;
    const size_t written = has_output ? offset_in(out0, outleft0, *outbuf) : 0;
    // A pointer outside its buffer gives no usable length, so the view returns before any output
    // is read.
    if (consumed == std::string::npos || written == std::string::npos) {
        v.variables_agree = false;
        return v;
    }
    v.consumed = consumed;
    v.written.assign(has_output ? out0 : "", written);
    // What was used and what is left must add up to what was given: of 10 input bytes with 3
    // consumed, 7 must remain.
    v.variables_agree = (inleft == nullptr || consumed + *inleft == inleft0) &&
                        (outleft == nullptr || written + *outleft == outleft0);
    return v;
}

// The entry point the runner calls. The copies are made before the own route runs, since that call
// moves the caller's pointers, and the runner sees only the own route's result and variables.
size_t both_iconv(void* h, const char** inbuf, size_t* inleft, char** outbuf, size_t* outleft) {
    both_routes& b = *static_cast<both_routes*>(h);
    const bool has_input = inbuf != nullptr && *inbuf != nullptr;
    const bool has_output = outbuf != nullptr && *outbuf != nullptr;
    exact_block in(has_input ? std::string_view(*inbuf, *inleft) : std::string_view());
    exact_block out(has_output ? *outleft : 0);
    const char* copy_in = has_input ? in.data() : nullptr;
    char* copy_out = has_output ? out.data() : nullptr;
    size_t copy_inleft = inleft != nullptr ? *inleft : 0;
    size_t copy_outleft = outleft != nullptr ? *outleft : 0;
    // Each null argument stays null for the copies too, so both routes get the same form of call.
    const route_view generic =
        call_route(b.generic, inbuf != nullptr ? &copy_in : nullptr,
                   inleft != nullptr ? &copy_inleft : nullptr, outbuf != nullptr ? &copy_out : nullptr,
                   outleft != nullptr ? &copy_outleft : nullptr);
    const route_view own = call_route(b.own, inbuf, inleft, outbuf, outleft);
    // Saved because building the description below may change errno, which the runner should see
    // as the own route left it.
    const int err = errno;
    // Equality covers variables_agree as well, so testing it on the own view also catches the case
    // where both routes leave inconsistent variables.
    if (b.difference.empty() && !(own == generic && own.variables_agree)) {
        b.difference = "own route " + describe(own) + "; through the descriptors " + describe(generic);
        if (own == generic) b.difference += "; the caller's variables disagree with each other";
        b.unplaced = true;
    }
    errno = err;
    return own.result;
}

// The behaviour word, set on both routes as a caller sets it between calls.
int both_ctl(void* h, int request, void* arg) {
    both_routes& b = *static_cast<both_routes*>(h);
    int* value = static_cast<int*>(arg);
    if (request == ICVCTL_SET_FLAGS) {
        // Both states must change together, or later calls would differ because of the flags
        // alone.
        b.own->flags = b.generic->flags = static_cast<unsigned>(*value);
        return 0;
    }
    if (request == ICVCTL_GET_FLAGS) {
        *value = static_cast<int>(b.own->flags);
        return 0;
    }
    return -1;
}

std::string where(const call_view& v, size_t calls) {
    // The number counts the converting calls made before this one, so the first is call 0.
    if (v.what == call_view::reset) return "reset with room " + std::to_string(v.room);
    return "call " + std::to_string(calls) + " at offset " + std::to_string(v.offset) + " with " +
           std::to_string(v.given) + " bytes and room " + std::to_string(v.room);
}

}  // namespace

// Opens a state whose caller must close it with _icv_close. For big5hk_to_ucs4 through the
// descriptors, from_enc is the Big5 copy, to_enc the UCS-4 copy, and comp_decompose is 1.
generic_iconv_state* open_pair(module_pair pair, bool through_descriptors, unsigned flags) {
    const bool forward = pair == module_pair::utf8_to_big5hk || pair == module_pair::ucs4_to_big5hk;
    const bool ucs4 = pair == module_pair::ucs4_to_big5hk || pair == module_pair::big5hk_to_ucs4;
    // Zeroed memory, so fields not set here hold 0 when the open call sees them.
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
    call_plan calls = plan.calls;
    calls.flush_at_stop = true;  // what a stopped conversion holds is compared too
    const entry_points ep{nullptr, both_iconv, nullptr, both_ctl};
    size_t converting = 0;
    // The callback adds the place to a difference found by the call just made; clearing unplaced
    // keeps later calls from adding theirs.
    const outcome o = run_plan_on(ep, &routes, calls, plan.text, [&](const call_view& v) {
        if (routes.unplaced) {
            routes.difference = where(v, converting) + ": " + routes.difference;
            routes.unplaced = false;
        }
        if (v.what == call_view::convert) ++converting;
    });
    // A difference comes before the runner's status, as it names the call where the routes first
    // parted. A status not listed below, such as a conversion error both routes report alike,
    // counts as agreement.
    if (!routes.difference.empty()) return routes.difference;
    if (o.status == -1) return "the calls make no progress";
    if (o.status == -2) return "a call left the caller's variables outside the buffers";
    if (o.status == E2BIG) return "a reset never finds room";
    return {};
}

outcome run_on_pair(module_pair pair, const call_plan& plan, const std::string& text) {
    generic_iconv_state* st = open_pair(pair, false, static_cast<unsigned>(plan.flags));
    const entry_points ep{nullptr, [](void* h, const char** inbuf, size_t* inleft, char** outbuf,
                                      size_t* outleft) {
                              return _generic_iconv(static_cast<generic_iconv_state*>(h), inbuf,
                                                    inleft, outbuf, outleft);
                          },
                          nullptr};
    const outcome o = run_plan_on(ep, st, plan, text);
    _icv_close(st);
    return o;
}

std::string compare_with_one_call(module_pair pair, const call_plan& plan,
                                  const std::string& text) {
    // Only the flags carry over; every other setting keeps its default, which gives the reference
    // outcome.
    call_plan one;
    one.flags = plan.flags;
    const outcome want = run_on_pair(pair, one, text);
    const outcome got = run_on_pair(pair, plan, text);
    // A failed call returns -1 in place of its count, so the total may then fall short but never
    // exceed the reference: with 5 wanted and one failed call, 3 passes and 6 does not.
    const bool agrees =
        got.out == want.out && got.status == want.status && got.stopped_at == want.stopped_at &&
        (got.failed_calls == 0 ? got.count == want.count : got.count <= want.count);
    if (agrees) return {};
    size_t at = 0;
    while (at < got.out.size() && at < want.out.size() && got.out[at] == want.out[at]) ++at;
    // Starts up to 8 bytes before the mismatch to show some agreeing output: a mismatch at 20
    // shows bytes 12 to 35. As from never passes the end of either output, substr cannot throw.
    const size_t from = at < 8 ? 0 : at - 8;
    std::ostringstream os;
    os << "outputs part at " << at << ": in pieces ..." << hex(got.out.substr(from, 24))
       << ", count " << got.count << " status " << got.status << " at " << got.stopped_at
       << " failed calls " << got.failed_calls << "; in one call ..."
       << hex(want.out.substr(from, 24)) << ", count " << want.count << " status "
       << want.status << " at " << want.stopped_at;
    return os.str();
}

}  // namespace hktest
