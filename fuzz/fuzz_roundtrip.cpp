// Round-trip target: reads arbitrary bytes as BIG5-HKSCS through the reverse
// module, discarding what is not a character, writes the text back with the
// forward conversion and reads that once more.
//
// Input: the bytes converted, as they stand.
//
// Checks, against a reading of the bytes done here from the table alone:
// - the reading discards exactly the invalid sequences and the codes without
//   a row, and stops only at a lead byte cut off by the end;
// - every character read has a Big5 form: writing the text back succeeds
//   with no non-identical character, and gives the characters kept, each as
//   the code that the forward conversion chooses for its code point;
// - reading that Big5 text again gives the same UTF-8 text.
//
// The forward conversion is opened here with the settings of its module
// unit, since the two modules' units cannot be linked into one program.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UTF-8.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_engine.h"
#include "modules/unicode_comp_hk.h"
#include "tests/helpers/split_convert.h"

namespace {

using hkfuzz::failed;
using hkfuzz::hex;

void* open_forward() {
    auto* st = static_cast<generic_iconv_state*>(std::calloc(1, sizeof(generic_iconv_state)));
    FUZZ_CHECK(st != nullptr, "no memory for the forward state");
    st->from_enc = &utf8_desc;
    st->to_enc = &big5hk2008_desc;
    FUZZ_CHECK(_generic_iconv_open(st) == 1, "forward open failed");
    st->comp_tab = unicode_comp_hk_tab;
    st->comp_tab_len = 4;
    return st;
}

struct converted {
    std::string out;
    size_t result;
    size_t left;  // input bytes not consumed
    int err;      // errno after the converting call
};

// One call with ample room, then a reset with room (also after the call
// stopped), made by the tests' plan runner.
converted convert(void* h, const std::string& in) {
    hktest::call_plan plan;
    plan.flush_at_stop = true;
    const hktest::outcome o =
        hktest::run_plan_on(hktest::static_engine(), h, plan, in, [&](const hktest::call_view& v) {
            FUZZ_CHECK(v.variables_agree, "the caller's variables: [" + hex(in) + "]");
            FUZZ_CHECK(v.what != hktest::call_view::reset || v.result == 0,
                       "flush failed: [" + hex(in) + "]");
        });
    if (o.status == 0) return {o.out, o.count, 0, 0};
    FUZZ_CHECK(o.status == EILSEQ || o.status == EINVAL,
               "the run ended with status " + std::to_string(o.status) + ": [" + hex(in) + "]");
    return {o.out, failed, in.size() - o.stopped_at, o.status};
}

bool is_trail(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// The code the forward conversion writes for the code point of a Big5 code.
uint32_t written_back(uint32_t code) {
    const int row = hkconv::binsearch(code, big5hk2008_unicode_tab, hkconv::big5hk2008_unicode_tab_rows);
    const uint32_t cp = big5hk2008_unicode_tab[row].value;
    return unicode_big5hk2008_tab[hkconv::binsearch(cp, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS)]
        .value;
}

// What the reading keeps of the bytes, as Big5 written back, and the bytes
// it leaves at the end (a lead byte cut off).
converted expected_big5(const std::string& in) {
    converted e{"", 0, 0, 0};
    size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            e.out += static_cast<char>(b);
            ++i;
        } else if (b == 0x80 || b == 0xFF) {
            ++i;
        } else if (i + 1 == in.size()) {
            e.left = 1;
            break;
        } else {
            const auto t = static_cast<unsigned char>(in[i + 1]);
            const uint32_t code = static_cast<uint32_t>(b) << 8 | t;
            if (is_trail(t) &&
                hkconv::binsearch(code, big5hk2008_unicode_tab, hkconv::big5hk2008_unicode_tab_rows) >= 0) {
                const uint32_t back = written_back(code);
                e.out += static_cast<char>(back >> 8);
                e.out += static_cast<char>(back & 0xFF);
            }
            i += 2;
        }
    }
    return e;
}

}  // namespace

void hkfuzz::check_input(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    void* reverse = _icv_open_attr(GEN_ILLEGAL_DISCARD, nullptr);
    void* forward = open_forward();
    FUZZ_CHECK(reverse != reinterpret_cast<void*>(-1), "reverse open failed");

    const converted read = convert(reverse, in);
    const converted expected = expected_big5(in);
    FUZZ_CHECK(read.left == expected.left, "stopped elsewhere: [" + hex(in) + "]");
    if (expected.left == 0) {
        FUZZ_CHECK(read.result == 0, "reading failed: [" + hex(in) + "]");
    } else {
        FUZZ_CHECK(read.result == failed && read.err == EINVAL, "cut-off lead byte: [" + hex(in) + "]");
    }

    const converted written = convert(forward, read.out);
    FUZZ_CHECK(written.result == 0 && written.left == 0,
               "writing back failed or replaced: [" + hex(read.out) + "] from [" + hex(in) + "]");
    FUZZ_CHECK(written.out == expected.out,
               "written back [" + hex(written.out) + "], expected [" + hex(expected.out) + "] from [" +
                   hex(in) + "]");

    const converted again = convert(reverse, written.out);
    FUZZ_CHECK(again.result == 0 && again.out == read.out,
               "read again [" + hex(again.out) + "], first [" + hex(read.out) + "] from [" + hex(in) + "]");

    _icv_close(forward);
    _icv_close(reverse);
}
