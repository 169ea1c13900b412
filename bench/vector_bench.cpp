// The vector paths measured against each other on the same binary, the
// engine linked statically so that each path can be forced:
// - the table search alone, by path and window size: nanoseconds per key
//   for the code points outside ASCII of a corpus, searched a window at a
//   time in unicode_big5hk2008_tab, as the plain runs search them; the
//   ratio is to the portable path's window of 6;
// - the whole conversion of the corpus by each path, in one call with ample
//   room: MB/s, and the ratio to the portable path.
// Every trial runs once per repetition, in an order that rotates, ratios
// are taken within a repetition and the tables give medians.
//
// - with --search-parts, instead: what the table search's parts cost on
//   this processor, over the same keys: a 512-bit gather of sixteen keys
//   from the table and of one, a scalar load of one key, and the whole
//   search with every probe a gather (four vectors side by side) and with
//   scalar probes (find_rows_inline, 16 and 6 keys side by side).
//
//   hkconv_vector_bench [--corpus NAME,...] [--reps N]   (default hk-mappable,rand-mappable, 11)
//   hkconv_vector_bench --search-parts [--corpus ...] [--reps N]
//   hkconv_vector_bench --active-path    the path this processor gets, and exit
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#if defined(__x86_64__)
// GCC 12's AVX-512 headers start many intrinsics from an undefined
// register, which its own uninitialised-use warning then reports.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_search.h"
#include "encodings/UTF-8_bytes.h"
#include "generic_iconv/generic_iconv.h"
#include "simd/big5.h"

using namespace hkconv;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "hkconv_vector_bench: %s\n", message.c_str());
    std::exit(1);
}

// The code points at or above U+0080 of a UTF-8 text, in order (the
// corpora are valid UTF-8).
std::vector<uint32_t> code_points_outside_ascii(const std::string& text) {
    std::vector<uint32_t> keys;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const size_t len = utf8_bytes::well_formed_length(b);
        if (len > 1 && i + len <= text.size()) {
            uint32_t cp = b & utf8_bytes::LEAD_VALUE_MASK[len];
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
            keys.push_back(cp);
        }
        i += len;
    }
    return keys;
}

struct trial {
    const big5_ops* ops;
    size_t window;
};

// Searches all keys once; the sum of the rows keeps the work from being
// dropped.
long search_all(const trial& t, const std::vector<uint32_t>& keys, std::vector<int>& found) {
    for (size_t start = 0; start < keys.size(); start += t.window) {
        const size_t n = std::min(t.window, keys.size() - start);
        t.ops->find_rows(found.data() + start, keys.data() + start, n, unicode_big5hk2008_tab,
                         UNICODE_BIG5HK2008_ROWS);
    }
    long sum = 0;
    for (int r : found) sum += r;
    return sum;
}

// Converts the whole text in one call; the output's size keeps the work
// from being dropped.
size_t convert_all(const std::string& text, std::string& out) {
    void* h = _icv_open();
    if (h == reinterpret_cast<void*>(-1)) die("cannot open a conversion");
    const char* in = text.data();
    size_t left = text.size();
    char* o = out.data();
    size_t room = out.size();
    if (_icv_iconv(h, &in, &left, &o, &room) == static_cast<size_t>(-1)) die("conversion failed");
    _icv_close(h);
    return out.size() - room;
}

// Runs each of count trials once per repetition, in rotating order, and
// gives each one's medians of its measure and of the ratio of the first
// trial's measure to its own (higher is better for times).
template <class Run>
void measure(size_t count, int reps, Run run, std::vector<double>& measured,
             std::vector<double>& ratio) {
    std::vector<std::vector<double>> all(count), ratios(count);
    for (int rep = 0; rep < reps; ++rep) {
        std::vector<double> this_rep(count);
        for (size_t k = 0; k < count; ++k) {
            const size_t t = (k + static_cast<size_t>(rep)) % count;
            const auto t0 = std::chrono::steady_clock::now();
            run(t);
            const auto t1 = std::chrono::steady_clock::now();
            this_rep[t] = std::chrono::duration<double, std::nano>(t1 - t0).count();
        }
        for (size_t t = 0; t < count; ++t) {
            all[t].push_back(this_rep[t]);
            ratios[t].push_back(this_rep[0] / this_rep[t]);
        }
    }
    measured.clear();
    ratio.clear();
    for (size_t t = 0; t < count; ++t) {
        std::sort(all[t].begin(), all[t].end());
        std::sort(ratios[t].begin(), ratios[t].end());
        measured.push_back(all[t][all[t].size() / 2]);
        ratio.push_back(ratios[t][ratios[t].size() / 2]);
    }
}

// The search's parts, each over all keys once; each returns a sum that
// keeps the work from being dropped. `rows` are the rows the keys find
// (the rows of the last probes), the gathers' and loads' addresses.
using part_fn = long (*)(const std::vector<uint32_t>& keys, const std::vector<int>& rows);

template <size_t N>
long scalar_search(const std::vector<uint32_t>& keys, const std::vector<int>&) {
    long sum = 0;
    uint32_t window[N];
    int found[N];
    for (size_t start = 0; start + N <= keys.size(); start += N) {
        std::copy_n(keys.begin() + static_cast<long>(start), N, window);
        find_rows_inline(window, found, unicode_big5hk2008_tab, UNICODE_BIG5HK2008_ROWS);
        for (int f : found) sum += f;
    }
    return sum;
}

long scalar_loads(const std::vector<uint32_t>&, const std::vector<int>& rows) {
    long sum = 0;
    for (int r : rows) sum += unicode_big5hk2008_tab[r < 0 ? 0 : r].key;
    return sum;
}

#if defined(__x86_64__)
#define PART_AVX512 __attribute__((target("avx512f")))
const int* const TABLE_KEYS = reinterpret_cast<const int*>(unicode_big5hk2008_tab);

PART_AVX512 long reduced(__m512i sums) {
    alignas(64) int lanes[16];
    _mm512_store_si512(lanes, sums);
    long sum = 0;
    for (int lane : lanes) sum += lane;
    return sum;
}

// One gather per sixteen rows, with the lanes `Lanes` on.
template <__mmask16 Lanes>
PART_AVX512 long gathers(const std::vector<uint32_t>&, const std::vector<int>& rows) {
    __m512i sums = _mm512_setzero_si512();
    for (size_t start = 0; start + 16 <= rows.size(); start += 16) {
        const __m512i at = _mm512_max_epi32(_mm512_loadu_si512(rows.data() + start),
                                            _mm512_setzero_si512());
        sums = _mm512_add_epi32(sums, _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), Lanes,
                                                                  at, TABLE_KEYS, 8));
    }
    return reduced(sums);
}

// Every probe of the search a gather, V vectors of sixteen keys side by side.
template <int V>
PART_AVX512 long gathered_search(const std::vector<uint32_t>& keys, const std::vector<int>&) {
    const auto total = static_cast<unsigned>(UNICODE_BIG5HK2008_ROWS);
    const unsigned top = std::bit_floor(total);
    __m512i sums = _mm512_setzero_si512();
    for (size_t start = 0; start + 16 * V <= keys.size(); start += 16 * V) {
        __m512i key[V];
        __m512i end[V];
        for (int v = 0; v < V; ++v) {
            key[v] = _mm512_loadu_si512(keys.data() + start + 16 * v);
            end[v] = _mm512_maskz_mov_epi32(
                _mm512_cmple_epu32_mask(_mm512_set1_epi32(static_cast<int>(
                                            unicode_big5hk2008_tab[top - 1].key)),
                                        key[v]),
                _mm512_set1_epi32(static_cast<int>(total - top + 1)));
        }
        for (unsigned step = top / 2; step > 0; step /= 2)
            for (int v = 0; v < V; ++v) {
                const __m512i probed = _mm512_i32gather_epi32(
                    _mm512_add_epi32(end[v], _mm512_set1_epi32(static_cast<int>(step - 1))),
                    TABLE_KEYS, 8);
                end[v] = _mm512_mask_add_epi32(end[v], _mm512_cmple_epu32_mask(probed, key[v]),
                                               end[v], _mm512_set1_epi32(static_cast<int>(step)));
            }
        for (int v = 0; v < V; ++v) sums = _mm512_add_epi32(sums, end[v]);
    }
    return reduced(sums);
}
#endif

struct part {
    const char* name;
    const char* unit;  // what one measure is of
    part_fn run;
    bool needs_avx512;
};

void print_search_parts(const std::vector<uint32_t>& keys, int reps) {
    std::vector<int> rows(keys.size());
    find_rows_portable(rows.data(), keys.data(), keys.size(), unicode_big5hk2008_tab,
                       UNICODE_BIG5HK2008_ROWS);
    const part all[] = {
#if defined(__x86_64__)
        {"512-bit gather, 16 lanes", "gather", gathers<0xFFFF>, true},
        {"512-bit gather, 1 lane", "gather", gathers<0x0001>, true},
#endif
        {"scalar load", "load", scalar_loads, false},
#if defined(__x86_64__)
        {"search, gathers x4", "key", gathered_search<4>, true},
#endif
        {"search, scalar x16", "key", scalar_search<16>, false},
        {"search, scalar x6", "key", scalar_search<6>, false},
    };
    std::vector<part> parts;
    for (const part& p : all)
        if (!p.needs_avx512 || hksimd::processor_runs(hksimd::isa::avx512)) parts.push_back(p);
    std::vector<double> ns, ratio;
    long check = 0;
    measure(parts.size(), reps, [&](size_t t) { check += parts[t].run(keys, rows); }, ns, ratio);
    std::printf("  search part                    ns  (check %ld)\n", check);
    for (size_t t = 0; t < parts.size(); ++t) {
        const double per = std::string_view(parts[t].unit) == "gather" ? 16.0 : 1.0;
        std::printf("  %-26s %8.2f  per %s\n", parts[t].name,
                    ns[t] * per / static_cast<double>(keys.size()), parts[t].unit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> corpora = {"hk-mappable", "rand-mappable"};
    int reps = 11;
    bool search_parts = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--corpus" && i + 1 < argc) {
            corpora.clear();
            std::stringstream list(argv[++i]);
            for (std::string name; std::getline(list, name, ',');) corpora.push_back(name);
        } else if (arg == "--active-path") {
            std::printf("%s\n", big5_paths.active_name().data());
            return 0;
        } else if (arg == "--search-parts") {
            search_parts = true;
        } else if (arg == "--reps" && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else {
            die("usage: hkconv_vector_bench [--search-parts] [--corpus NAME,...] [--reps N] | "
                "--active-path");
        }
    }

    std::vector<trial> trials;
    std::vector<const big5_ops*> paths;
    for (const hksimd::isa p : hksimd::ALL_ISAS) {
        const big5_ops* ops = big5_paths.table_for(p);
        if (ops == nullptr) continue;
        paths.push_back(ops);
        for (size_t window : {size_t{6}, size_t{8}, size_t{16}, size_t{24}, size_t{32}})
            trials.push_back({ops, window});
    }

    for (const std::string& name : corpora) {
        std::ifstream f(std::string(HKCONV_BENCH_CORPORA) + "/" + name, std::ios::binary);
        if (!f) die("cannot read corpus " + name + " (run bench/make_corpora)");
        const std::string text{std::istreambuf_iterator<char>(f), {}};
        const std::vector<uint32_t> keys = code_points_outside_ascii(text);
        std::vector<int> found(keys.size());
        if (search_parts) {
            std::printf("%s: %zu keys outside ASCII\n", name.c_str(), keys.size());
            print_search_parts(keys, reps);
            continue;
        }

        std::vector<double> ns, ratio;
        long check = 0;
        measure(trials.size(), reps, [&](size_t t) { check += search_all(trials[t], keys, found); },
                ns, ratio);
        std::printf("%s: %zu keys outside ASCII (check %ld)\n", name.c_str(), keys.size(), check);
        std::printf("  search     %6s %10s %14s\n", "window", "ns/key", "vs portable/6");
        for (size_t t = 0; t < trials.size(); ++t)
            std::printf("  %-10s %6zu %10.2f %13.2fx\n", hksimd::isa_name(trials[t].ops->path).data(), trials[t].window,
                        ns[t] / static_cast<double>(keys.size()), ratio[t]);

        std::string out(text.size() * 2 + 64, '\0');
        size_t written = 0;
        measure(paths.size(), reps,
                [&](size_t t) {
                    big5_paths.force(hksimd::isa_name(paths[t]->path));
                    written += convert_all(text, out);
                },
                ns, ratio);
        std::printf("  conversion %6s %10s %14s\n", "", "MB/s", "vs portable");
        for (size_t t = 0; t < paths.size(); ++t)
            std::printf("  %-10s %6s %10.0f %13.2fx\n", hksimd::isa_name(paths[t]->path).data(), "",
                        static_cast<double>(text.size()) * 1e3 / ns[t], ratio[t]);
    }
    return 0;
}
