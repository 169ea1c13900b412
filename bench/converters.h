// The converters the benchmark compares, each driving one converter over a
// stream of chunks: our modules through the host library, glibc's iconv(3),
// ICU, the flat-array limits of both directions, and memcpy.
#pragma once

#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bench/bench_common.h"
#include "encodings/BIG5-HKSCS2008.h"
#include "host/hkconv_host.h"

namespace hkbench {

// chunk, finish() for what it still holds.

class converter {
public:
    explicit converter(std::string name) : name_(std::move(name)) {}
    virtual ~converter() = default;
    const std::string& name() const { return name_; }
    virtual void begin() {}
    // Converts the whole chunk; returns the bytes written to out.
    virtual std::size_t convert(std::span<const char> in, char* out, std::size_t room) = 0;
    virtual std::size_t finish(char* /*out*/, std::size_t /*room*/) { return 0; }

private:
    std::string name_;
};

// Our module, through the host library as a program that uses it would.
class module_converter : public converter {
public:
    module_converter(std::string name, const hkhost::module& m) : converter(std::move(name)) {
        auto opened = m.open();
        if (auto* err = std::get_if<hkhost::load_error>(&opened)) die(err->message);
        conv_.emplace(std::move(std::get<hkhost::conversion>(opened)));
    }
    void begin() override {
        if (!conv_->reset().ok()) die(name() + ": reset failed");
    }
    std::size_t convert(std::span<const char> in, char* out, std::size_t room) override {
        const hkhost::result r =
            conv_->convert(std::string_view(in.data(), in.size()), std::span<char>(out, room));
        if (!r.ok() || r.consumed != in.size())
            die(name() + ": conversion failed: " + std::string(hkhost::status_name(r.code)));
        return r.written;
    }
    std::size_t finish(char* out, std::size_t room) override {
        const hkhost::result r = conv_->flush(std::span<char>(out, room));
        if (!r.ok()) die(name() + ": flush failed");
        return r.written;
    }

private:
    std::optional<hkhost::conversion> conv_;
};

// glibc's iconv(3). It skips what it cannot convert, as "iconv -c" does
// (its strict mode re-reads the whole chunk at every such character, which
// would measure nothing useful); on the "-mappable" corpora nothing is
// skipped and it converts as strictly as our module.
class glibc_converter : public converter {
public:
    // UTF-8 to BIG5-HKSCS, or with `reverse` BIG5-HKSCS to UTF-8.
    explicit glibc_converter(bool reverse = false)
        : glibc_converter("glibc", reverse ? "UTF-8//IGNORE" : "BIG5-HKSCS//IGNORE",
                          reverse ? "BIG5-HKSCS" : "UTF-8", !reverse) {}
    // Any conversion glibc's iconv(3) opens, such as one through our module
    // for it; from UTF-8 (`from_utf8`) or from BIG5-HKSCS.
    glibc_converter(std::string name, const char* to, const char* from, bool from_utf8)
        : converter(std::move(name)), char_length_(from_utf8 ? utf8_length : big5_length) {
        cd_ = iconv_open(to, from);
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            die(this->name() + ": iconv_open(\"" + to + "\", \"" + from + "\") failed");
    }
    ~glibc_converter() override { iconv_close(cd_); }
    void begin() override {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        skipped_ = false;
    }
    std::size_t convert(std::span<const char> in, char* out, std::size_t room) override {
        char* ip = const_cast<char*>(in.data());
        std::size_t left = in.size();
        char* op = out;
        std::size_t oleft = room;
        while (left > 0) {
            const std::size_t before = left;
            if (iconv(cd_, &ip, &left, &op, &oleft) != static_cast<std::size_t>(-1)) break;
            if (errno != EILSEQ) die(name() + ": conversion failed");
            skipped_ = true;
            if (left == before) {  // stopped at the character: step over it
                const std::size_t skip =
                    char_length_(reinterpret_cast<const unsigned char*>(ip), left);
                ip += skip;
                left -= skip;
            }
        }
        return room - oleft;
    }
    std::size_t finish(char* out, std::size_t room) override {
        char* op = out;
        std::size_t oleft = room;
        iconv(cd_, nullptr, nullptr, &op, &oleft);
        return room - oleft;
    }
    // Whether the pass since begin() skipped a character.
    bool skipped() const { return skipped_; }

private:
    iconv_t cd_;
    std::size_t (*char_length_)(const unsigned char*, std::size_t);
    bool skipped_ = false;
};

// ICU: UTF-8 to ibm-1375_P100-2008, or with `reverse` ibm-1375_P100-2008 to
// UTF-8, through a UTF-16 pivot kept across chunks.
class icu_converter : public converter {
public:
    explicit icu_converter(bool reverse = false) : converter("ICU") {
        UErrorCode err = U_ZERO_ERROR;
        from_ = ucnv_open(reverse ? BIG5HK : "UTF-8", &err);
        to_ = ucnv_open(reverse ? "UTF-8" : BIG5HK, &err);
        if (!reverse) ucnv_setFromUCallBack(to_, write_question_mark, nullptr, nullptr, nullptr, &err);
        if (U_FAILURE(err)) die(std::string("ICU: ") + u_errorName(err));
    }
    ~icu_converter() override {
        ucnv_close(from_);
        ucnv_close(to_);
    }
    void begin() override {
        ucnv_resetToUnicode(from_);
        ucnv_resetFromUnicode(to_);
        pivot_source_ = pivot_target_ = pivot_;
        first_ = true;
    }
    std::size_t convert(std::span<const char> in, char* out, std::size_t room) override {
        return run(in.data(), in.data() + in.size(), out, room, false);
    }
    std::size_t finish(char* out, std::size_t room) override {
        static const char none = 0;
        return run(&none, &none, out, room, true);
    }

private:
    // A character without a counterpart becomes "?"; ICU's own substitute for
    // this code set is a two-byte code.
    static void write_question_mark(const void*, UConverterFromUnicodeArgs* args, const UChar*,
                                    int32_t, UChar32, UConverterCallbackReason reason,
                                    UErrorCode* err) {
        if (reason > UCNV_IRREGULAR) return;
        *err = U_ZERO_ERROR;
        ucnv_cbFromUWriteBytes(args, "?", 1, 0, err);
    }
    std::size_t run(const char* src, const char* src_end, char* out, std::size_t room, bool flush) {
        UErrorCode err = U_ZERO_ERROR;
        char* target = out;
        ucnv_convertEx(to_, from_, &target, out + room, &src, src_end, pivot_, &pivot_source_,
                       &pivot_target_, pivot_ + PIVOT, first_, flush, &err);
        first_ = false;
        if (U_FAILURE(err)) die(std::string("ICU: ") + u_errorName(err));
        return static_cast<std::size_t>(target - out);
    }
    static constexpr int PIVOT = 1024;
    static constexpr const char* BIG5HK = "ibm-1375_P100-2008";
    UConverter* from_ = nullptr;
    UConverter* to_ = nullptr;
    UChar pivot_[PIVOT];
    UChar* pivot_source_ = pivot_;
    UChar* pivot_target_ = pivot_;
    bool first_ = true;
};

// The practical limit: decode UTF-8, look the code point up in a flat array,
// write. The array is built from the module's own table, equal code points
// resolved as the module's search resolves them. It does not compose.
class flat_converter : public converter {
public:
    explicit flat_converter(const code_pair* table) : converter("flat"), codes_(LIMIT, 0) {
        for (int i = 0; i < UNICODE_BIG5HK2008_ROWS; ++i) {
            const uint32_t key = table[i].key;
            if (key >= LIMIT) die("flat: table row beyond the flat array");
            if (i > 0 && table[i - 1].key > key) die("flat: table not sorted");
            codes_[key] = static_cast<uint16_t>(table[first_probe(key, table)].value);
        }
    }
    std::size_t convert(std::span<const char> in, char* out, std::size_t /*room*/) override {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        const auto* end = p + in.size();
        auto* o = reinterpret_cast<unsigned char*>(out);
        const uint16_t* codes = codes_.data();
        while (p < end) {
            const unsigned b = *p;
            if (b < 0x80) {
                *o++ = static_cast<unsigned char>(b);
                ++p;
                continue;
            }
            uint32_t cp = 0;
            // The host's length covers the bytes that fit the lead byte's
            // shape; a whole character of two to four bytes has all of them.
            std::size_t len = utf8_length(p, static_cast<std::size_t>(end - p));
            bool ok = false;
            if (len == 2 && (b & 0xE0u) == 0xC0u) {
                cp = ((b & 0x1Fu) << 6) | (p[1] & 0x3Fu);
                ok = true;
            } else if (len == 3 && (b & 0xF0u) == 0xE0u) {
                cp = ((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
                ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
            } else if (len == 4 && (b & 0xF8u) == 0xF0u) {
                cp = ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                     (p[3] & 0x3Fu);
                ok = cp >= 0x10000 && cp <= 0x10FFFF;
            }
            if (!ok) {
                *o++ = '?';
                ++p;
                continue;
            }
            const uint16_t code = cp < LIMIT ? codes[cp] : 0;
            if (code != 0) {
                o[0] = static_cast<unsigned char>(code >> 8);
                o[1] = static_cast<unsigned char>(code);
                o += 2;
            } else {
                *o++ = '?';
            }
            p += len;
        }
        return static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out));
    }

private:
    static constexpr uint32_t LIMIT = 0x30000;
    // The module's search: signed bounds, midpoint rounding down, first
    // probed row among equal keys.
    static int first_probe(uint32_t key, const code_pair* table) {
        int lo = 0;
        int hi = UNICODE_BIG5HK2008_ROWS - 1;
        while (lo <= hi) {
            const int mid = lo + (hi - lo) / 2;
            if (key < table[mid].key) hi = mid - 1;
            else if (key > table[mid].key) lo = mid + 1;
            else return mid;
        }
        die("flat: key not found");
    }
    std::vector<uint16_t> codes_;
};

// The practical limit the other way: each double-byte code looked up in a
// flat array of code points indexed by the code, built from the reverse
// module's own sorted table, and written as UTF-8. It does not decompose
// the four composed characters.
class flat_reverse_converter : public converter {
public:
    flat_reverse_converter(const code_pair* table, int rows)
        : converter("flat"), code_points_(0x10000, 0) {
        for (int i = 0; i < rows; ++i) {
            if (table[i].key > 0xFFFF) die("flat: reverse table row beyond the flat array");
            if (i > 0 && table[i - 1].key >= table[i].key) die("flat: reverse table not sorted");
            code_points_[table[i].key] = table[i].value;
        }
    }
    std::size_t convert(std::span<const char> in, char* out, std::size_t /*room*/) override {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        const auto* end = p + in.size();
        auto* o = reinterpret_cast<unsigned char*>(out);
        const uint32_t* code_points = code_points_.data();
        while (p < end) {
            if (*p < 0x80) {
                *o++ = *p++;
                continue;
            }
            const uint32_t cp = end - p >= 2 ? code_points[p[0] << 8 | p[1]] : 0;
            if (cp == 0) {
                *o++ = '?';
                ++p;
                continue;
            }
            o += put_utf8(o, cp);
            p += 2;
        }
        return static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out));
    }

private:
    std::vector<uint32_t> code_points_;
};

class memcpy_converter : public converter {
public:
    memcpy_converter() : converter("memcpy") {}
    std::size_t convert(std::span<const char> in, char* out, std::size_t /*room*/) override {
        std::memcpy(out, in.data(), in.size());
        return in.size();
    }
};

}  // namespace hkbench
