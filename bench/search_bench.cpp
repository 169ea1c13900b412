// The table search alone, by path and window size: nanoseconds per key for
// the code points outside ASCII of a corpus, searched a window at a time in
// unicode_big5hk2008_tab, as the plain runs search them. Every path and
// window runs once per repetition, in an order that rotates, and the table
// gives medians; the ratio is to the portable path's window of 6 within
// the same repetition.
//
//   hkconv_search_bench [--corpus NAME,...] [--reps N]   (default hk-mappable,rand-mappable, 11)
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
#include "encodings/vector_paths.h"

using namespace hkconv;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "hkconv_search_bench: %s\n", message.c_str());
    std::exit(1);
}

// The code points at or above U+0080 of a UTF-8 text, in order (the
// corpora are valid UTF-8).
std::vector<uint32_t> code_points_outside_ascii(const std::string& text) {
    std::vector<uint32_t> keys;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (len > 1 && i + len <= text.size()) {
            uint32_t cp = b & (0x7F >> len);
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
            keys.push_back(cp);
        }
        i += len;
    }
    return keys;
}

struct trial {
    const vector_ops* ops;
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
        } else if (arg == "--reps" && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else {
            die("usage: hkconv_search_bench [--corpus NAME,...] [--reps N]");
        }
    }

    std::vector<trial> trials;
    for (const vector_path p : ALL_VECTOR_PATHS) {
        const vector_ops* ops = vector_ops_for(p);
        if (ops == nullptr || ops->find_rows == nullptr) continue;
        for (size_t window : {size_t{6}, size_t{8}, size_t{16}, size_t{24}, size_t{32}})
            trials.push_back({ops, window});
    }

    for (const std::string& name : corpora) {
        std::ifstream f(std::string(HKCONV_BENCH_CORPORA) + "/" + name, std::ios::binary);
        if (!f) die("cannot read corpus " + name + " (run bench/make_corpora)");
        const std::string text{std::istreambuf_iterator<char>(f), {}};
        const std::vector<uint32_t> keys = code_points_outside_ascii(text);
        std::vector<int> found(keys.size());

        std::vector<std::vector<double>> ns(trials.size()), ratio(trials.size());
        long check = 0;
        for (int rep = 0; rep < reps; ++rep) {
            std::vector<double> this_rep(trials.size());
            for (size_t k = 0; k < trials.size(); ++k) {
                const size_t t = (k + static_cast<size_t>(rep)) % trials.size();
                const auto t0 = std::chrono::steady_clock::now();
                check += search_all(trials[t], keys, found);
                const auto t1 = std::chrono::steady_clock::now();
                this_rep[t] = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                              static_cast<double>(keys.size());
            }
            for (size_t t = 0; t < trials.size(); ++t) {
                ns[t].push_back(this_rep[t]);
                ratio[t].push_back(this_rep[0] / this_rep[t]);
            }
        }
        std::printf("%s: %zu keys outside ASCII (check %ld)\n", name.c_str(), keys.size(), check);
        std::printf("  %-10s %6s %10s %12s\n", "path", "window", "ns/key", "vs portable/6");
        for (size_t t = 0; t < trials.size(); ++t)
            std::printf("  %-10s %6zu %10.2f %11.2fx\n", trials[t].ops->name, trials[t].window,
                        median(ns[t]), median(ratio[t]));
    }
    return 0;
}
