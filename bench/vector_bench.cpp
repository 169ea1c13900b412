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
//   hkconv_vector_bench [--corpus NAME,...] [--reps N]   (default hk-mappable,rand-mappable, 11)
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

#include "encodings/BIG5-HKSCS2008.h"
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> corpora = {"hk-mappable", "rand-mappable"};
    int reps = 11;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--corpus" && i + 1 < argc) {
            corpora.clear();
            std::stringstream list(argv[++i]);
            for (std::string name; std::getline(list, name, ',');) corpora.push_back(name);
        } else if (arg == "--active-path") {
            std::printf("%s\n", big5_paths.active_name().data());
            return 0;
        } else if (arg == "--reps" && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else {
            die("usage: hkconv_vector_bench [--corpus NAME,...] [--reps N] | --active-path");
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
