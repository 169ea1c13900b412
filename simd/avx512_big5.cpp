// The Big5 job with AVX-512.
//
// From UTF-8: the plain blocks of simd/avx512_utf8_blocks.h, with the
// direct table in the direct-lookup build and the table search in the
// default build (below).
//
// The other direction, in both builds: plain runs from BIG5-HKSCS to
// UTF-8, sixty-four bytes of Big5 a block, 64 bytes apart whatever they
// hold, and the portable run (scalar_big5.cpp, whose rules these are) for
// what is left. One block:
// - Which bytes begin a double-byte code: a byte from 0x80 up that is not
//   the second byte of the code before it. Within a stretch of such bytes
//   they pair off from its start, so a code begins at every other byte of
//   it; which ones follows from whether the stretch starts at an even or an
//   odd place, found for all stretches at once by one addition. The block
//   before says whether the first byte is a second byte.
// - The leads' codes looked up in the direct table, one gather per sixteen:
//   0 for a pair that is no character, and the four composed characters
//   are told by their entries. The first such code, or NUL in string mode,
//   ends the run there.
// - The characters in order, sixteen 32-bit lanes at a time, ASCII bytes
//   and the leads' entries expanded between them; each lane's UTF-8 bytes
//   (the entry's significant bytes, or the one ASCII byte) compressed
//   together and stored with one masked store.
#if defined(__x86_64__)

#include <algorithm>
#include <bit>

#if HKCONV_FAST_LOOKUP
#include "encodings/BIG5-HKSCS2008_fast_lookup.h"
#else
#include "encodings/BIG5-HKSCS2008_search.h"
#endif
#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_utf8_tab.h"
#include "simd/avx512.h"
#include "simd/avx512_ucs4_blocks.h"
#include "simd/avx512_utf8_blocks.h"
#include "simd/big5.h"

namespace hkconv {

namespace from_utf8 {
namespace {

#if HKCONV_FAST_LOOKUP
// The direct table: a gather per eight code points. A gather costs about
// as much for a lane it does not load as for one it does, and a block's
// last vector of leads is mostly half empty or less: eight lanes at a time,
// the upper eight only where they hold leads.
struct direct_lookup {
    static constexpr bool in_pairs = false;
    static constexpr bool threes = true;
    template <int V>
    HK_AVX512 void find(const __m512i* cp, const __mmask16* lanes, __m512i* codes) const {
        for (int h = 0; h < V; ++h) {
            const __mmask16 in_table =
                lanes[h] & _mm512_cmplt_epu32_mask(cp[h], words_of(FAST_LIMIT));
            const __m256i low = codes_of_eight(_mm512_castsi512_si256(cp[h]),
                                               static_cast<__mmask8>(in_table));
            __m256i high = _mm256_setzero_si256();
            if ((lanes[h] >> 8) != 0)
                high = codes_of_eight(_mm512_extracti64x4_epi64(cp[h], 1),
                                      static_cast<__mmask8>(in_table >> 8));
            codes[h] = _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
        }
    }

    // The code of one code point below FAST_LIMIT, by a load.
    HK_AVX512 static uint16_t code_of(uint32_t cp) { return fast_flat_codes[cp]; }

private:
    // Each lane reads its code and the next one's above it: the blocks
    // read only the low sixteen bits.
    HK_AVX512 static __m256i codes_of_eight(__m256i cp, __mmask8 in_table) {
        return _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), in_table, cp, fast_flat_codes,
                                            2);
    }
};

__attribute__((target(HK_AVX512_TARGET))) plain_block_done convert_plain_blocks_avx512(
    const unsigned char* in, size_t left, unsigned char* out, size_t room,
    const plain_block_limits& limits) {
    const direct_lookup lookup;
    blocks_progress p;
    run_blocks(lookup, p, in, left, out, room, SIZE_MAX, limits);
    return finish_blocks(lookup, p, in, left, out, room, limits);
}

__attribute__((target(HK_AVX512_TARGET))) plain_block_done convert_ucs4_blocks_avx512(
    const unsigned char* in, size_t left, unsigned char* out, size_t room,
    const plain_block_limits& limits) {
    const direct_lookup lookup;
    from_ucs4::blocks_progress p;
    from_ucs4::run_blocks(lookup, p, in, left / 4, out, room, SIZE_MAX, limits);
    return from_ucs4::finish_blocks(lookup, p, in, left / 4, out, room, limits);
}
#else
// The table search of the default build, the probes of find_rows_inline
// for up to thirty-two code points side by side, sixteen lanes a vector,
// but lifting only past the keys below the one searched (lane_search).
//
// The probes of the first levels are few (two at the first level after the
// lift, four at the next, ...): a run that goes on for a while loads the
// keys of the first HELD_LEVELS levels' probes from the table into
// registers once, and picks each lane's probe there by a permute instead
// of a gather from memory. The last levels gather, and the lanes whose row
// comes before one with the same key ask binsearch, whose first probe
// decides among equal rows.
constexpr unsigned TOTAL = static_cast<unsigned>(UNICODE_BIG5HK2008_ROWS);
constexpr unsigned TOP = std::bit_floor(TOTAL);
// Where a lane that the first probe lifts goes on: the rows past the
// largest power of two below the total.
constexpr unsigned LIFTED_END = TOTAL - TOP + 1;
constexpr unsigned HELD_LEVELS = 8;
static_assert(TOP >> HELD_LEVELS >= 2, "a table too small for the held levels");
// Held probes: the levels before the fourth (2, 4 and 8 probes) share the
// first vector; from the fourth on (16 probes) each level has whole vectors
// of its own, level L from vector 2^(L-3) on, in the order of the paths
// that lead there.
constexpr unsigned HELD_VECTORS = 1u << (HELD_LEVELS - 3);
constexpr unsigned held_place(unsigned level, unsigned path) {
    return level < 3 ? (2u << level) - 2 + path : 16 * (1u << (level - 3)) + path;
}

// The row probed at `level` on `path`: the lift the top bit, then the
// choice of each level before, the first one highest.
constexpr unsigned probe_row(unsigned level, unsigned path) {
    unsigned end = (path >> level) & 1u ? LIFTED_END : 0;
    for (unsigned b = 0; b < level; ++b)
        if ((path >> (level - 1 - b)) & 1u) end += TOP >> (b + 1);
    return end + (TOP >> (level + 1)) - 1;
}

struct held_rows {
    alignas(64) int rows[16 * HELD_VECTORS];
};
constexpr held_rows make_held_rows() {
    held_rows h{};
    for (unsigned level = 0; level < HELD_LEVELS; ++level)
        for (unsigned path = 0; path < (2u << level); ++path)
            h.rows[held_place(level, path)] = static_cast<int>(probe_row(level, path));
    return h;
}
constexpr held_rows HELD_ROWS = make_held_rows();

HK_AVX512 __m512i gather_keys(__m512i rows) {
    return _mm512_i32gather_epi32(rows, reinterpret_cast<const int*>(unicode_big5hk2008_tab),
                                  sizeof(code_pair));
}

// One vector of keys being searched. The lanes lift past the rows whose key
// is below theirs, so that `end` comes to the first row at or above the
// key: the row whose key is the last probe that did not lift, kept in
// `above`. Its value and the next row's key then come in one 64-bit load.
struct lane_search {
    __m512i key;
    __m512i end;    // past the rows found below the key so far
    __m512i above;  // the last key probed at or above the key, or one that no key equals
};

// The lift at one probe, and the probed key kept where it did not lift.
HK_AVX512 __mmask16 probe(lane_search& s, __m512i probed) {
    const __mmask16 lift = _mm512_cmplt_epu32_mask(probed, s.key);
    s.above = _mm512_mask_mov_epi32(probed, lift, s.above);
    return lift;
}

// The first probe, which lifts the lanes above the largest power of two.
HK_AVX512 __mmask16 first_probe(lane_search& s, __m512i key) {
    s.key = key;
    s.above = _mm512_xor_si512(key, words_of(~0u));
    const __mmask16 lift = probe(s, words_of(unicode_big5hk2008_tab[TOP - 1].key));
    s.end = _mm512_maskz_mov_epi32(lift, words_of(LIFTED_END));
    return lift;
}

// The levels from step `from` down, one gather each.
template <int V>
HK_AVX512 void gathered_levels(lane_search (&s)[V], unsigned from) {
#pragma GCC unroll 16
    for (unsigned step = from; step > 0; step /= 2) {
        for (int v = 0; v < V; ++v) {
            const __m512i probed = gather_keys(_mm512_add_epi32(s[v].end, words_of(step - 1)));
            const __mmask16 lift = probe(s[v], probed);
            s[v].end = _mm512_mask_add_epi32(s[v].end, lift, s[v].end, words_of(step));
        }
    }
}

// The codes: the value of the row at `end` where that row has the key, else
// 0. One 64-bit gather lane a key brings the row's value and the next row's
// key; where that key is the same, binsearch decides among the equal rows,
// as the first probe it makes does. The table's last row has no next row.
template <int V>
HK_AVX512 void codes_found(const lane_search (&s)[V], const __mmask16* lanes, __m512i* codes) {
    const auto* value_and_next =
        reinterpret_cast<const long long*>(&unicode_big5hk2008_tab[0].value);
    const __m512i even =
        _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i last_row = words_of(TOTAL - 1);
    for (int v = 0; v < V; ++v) {
        const __mmask16 hit = lanes[v] & _mm512_cmpeq_epi32_mask(s[v].above, s[v].key);
        const __mmask16 at_last = hit & _mm512_cmpeq_epi32_mask(s[v].end, last_row);
        const auto loaded = static_cast<__mmask16>(hit & ~at_last);
        const __m512i low = _mm512_mask_i32gather_epi64(
            _mm512_setzero_si512(), static_cast<__mmask8>(loaded),
            _mm512_castsi512_si256(s[v].end), value_and_next, sizeof(code_pair));
        const __m512i high = _mm512_mask_i32gather_epi64(
            _mm512_setzero_si512(), static_cast<__mmask8>(loaded >> 8),
            _mm512_extracti64x4_epi64(s[v].end, 1), value_and_next, sizeof(code_pair));
        codes[v] = _mm512_permutex2var_epi32(low, even, high);
        const __m512i next_keys =
            _mm512_permutex2var_epi32(low, _mm512_add_epi32(even, words_of(1)), high);
        const __mmask16 repeated = _mm512_mask_cmpeq_epi32_mask(loaded, next_keys, s[v].key);
        if ((repeated | at_last) != 0) {
            alignas(64) uint32_t keys[16];
            alignas(64) uint32_t found[16];
            _mm512_store_si512(keys, s[v].key);
            _mm512_store_si512(found, codes[v]);
            for (unsigned r = repeated; r != 0; r &= r - 1) {
                const int i = std::countr_zero(r);
                found[i] = unicode_big5hk2008_tab[binsearch(keys[i], unicode_big5hk2008_tab,
                                                            UNICODE_BIG5HK2008_ROWS)]
                               .value;
            }
            for (unsigned r = at_last; r != 0; r &= r - 1)
                found[std::countr_zero(r)] = unicode_big5hk2008_tab[TOTAL - 1].value;
            codes[v] = _mm512_load_si512(found);
        }
    }
}

// Every probe from memory: for runs too short to load the held levels.
struct gathered_search {
    static constexpr bool in_pairs = true;
    static constexpr bool threes = false;
    template <int V>
    HK_AVX512 void find(const __m512i* cp, const __mmask16* lanes, __m512i* codes) const {
        lane_search s[V];
        for (int v = 0; v < V; ++v) first_probe(s[v], cp[v]);
        gathered_levels<V>(s, TOP / 2);
        codes_found<V>(s, lanes, codes);
    }
};

// The first HELD_LEVELS levels from registers.
class held_search {
public:
    static constexpr bool in_pairs = true;
    static constexpr bool threes = false;
    HK_AVX512 held_search() {
        for (unsigned i = 0; i < HELD_VECTORS; ++i)
            keys_[i] = gather_keys(_mm512_load_si512(HELD_ROWS.rows + 16 * i));
    }

    template <int V>
    HK_AVX512 void find(const __m512i* cp, const __mmask16* lanes, __m512i* codes) const {
        lane_search s[V];
        __m512i path[V];
        __mmask16 lifted[V];
        for (int v = 0; v < V; ++v) {
            lifted[v] = first_probe(s[v], cp[v]);
            path[v] = _mm512_maskz_mov_epi32(lifted[v], words_of(1));
        }
#pragma GCC unroll 8
        for (unsigned level = 0; level < HELD_LEVELS; ++level) {
            for (int v = 0; v < V; ++v) {
                const __mmask16 lift = probe(s[v], held_probe(level, path[v]));
                const __m512i twice = _mm512_add_epi32(path[v], path[v]);
                path[v] = _mm512_mask_add_epi32(twice, lift, twice, words_of(1));
            }
        }
        // The path's choices, each worth its level's step, after the lift.
        for (int v = 0; v < V; ++v) {
            const __m512i chosen = _mm512_slli_epi32(
                _mm512_and_si512(path[v], words_of((1u << HELD_LEVELS) - 1)),
                std::countr_zero(TOP >> HELD_LEVELS));
            s[v].end = _mm512_mask_add_epi32(chosen, lifted[v], chosen, words_of(LIFTED_END));
        }
        gathered_levels<V>(s, TOP >> (HELD_LEVELS + 1));
        codes_found<V>(s, lanes, codes);
    }

private:
    // The key probed at `level` on each lane's path, from the held keys:
    // one permute within a vector, or among pairs of vectors whose higher
    // places then choose.
    HK_AVX512 __m512i held_probe(unsigned level, __m512i path) const {
        if (level < 3)
            return _mm512_permutexvar_epi32(_mm512_add_epi32(path, words_of(held_place(level, 0))),
                                            keys_[0]);
        const unsigned first = held_place(level, 0) / 16;
        if (level == 3) return _mm512_permutexvar_epi32(path, keys_[first]);
        __m512i picked = _mm512_permutex2var_epi32(keys_[first], path, keys_[first + 1]);
        for (unsigned k = 1; k < (1u << (level - 4)); ++k) {
            const __m512i pair = _mm512_permutex2var_epi32(keys_[first + 2 * k], path,
                                                           keys_[first + 2 * k + 1]);
            picked = _mm512_mask_mov_epi32(
                picked, _mm512_cmpge_epu32_mask(path, words_of(32 * k)), pair);
        }
        return picked;
    }

    __m512i keys_[HELD_VECTORS];
};

// Blocks that search: the first few with every probe from memory, so that
// a run that ends soon does not pay for the held keys.
constexpr size_t BLOCKS_BEFORE_HOLDING = 4;

__attribute__((target(HK_AVX512_TARGET))) plain_block_done convert_plain_blocks_avx512(
    const unsigned char* in, size_t left, unsigned char* out, size_t room,
    const plain_block_limits& limits) {
    const gathered_search gathered;
    blocks_progress p;
    run_blocks(gathered, p, in, left, out, room, BLOCKS_BEFORE_HOLDING, limits);
    if (whole_blocks_left(p, left, room)) {
        const held_search held;
        run_blocks(held, p, in, left, out, room, SIZE_MAX, limits);
    }
    return finish_blocks(gathered, p, in, left, out, room, limits);
}

__attribute__((target(HK_AVX512_TARGET))) plain_block_done convert_ucs4_blocks_avx512(
    const unsigned char* in, size_t left, unsigned char* out, size_t room,
    const plain_block_limits& limits) {
    const gathered_search gathered;
    from_ucs4::blocks_progress p;
    const size_t values = left / 4;
    from_ucs4::run_blocks(gathered, p, in, values, out, room, BLOCKS_BEFORE_HOLDING, limits);
    if (from_ucs4::whole_blocks_left(p, values, room)) {
        const held_search held;
        from_ucs4::run_blocks(held, p, in, values, out, room, SIZE_MAX, limits);
    }
    return from_ucs4::finish_blocks(gathered, p, in, values, out, room, limits);
}
#endif

}  // namespace
}  // namespace from_utf8

namespace to_utf8 {
namespace {

constexpr size_t BLOCK = 64;
// A code that begins at a block's last byte ends in the next one.
constexpr size_t LOOKAHEAD = 1;
// Bytes a block writes at most: four for each code, one begun at its last
// byte among them.
constexpr size_t BLOCK_OUT = 4 * (BLOCK / 2 + 1);

constexpr uint64_t EVEN_PLACES = 0x5555555555555555ull;


// The leads among the bytes from 0x80 up (`high`), given whether the first
// byte is the second byte of a code begun before (`carried`).
HK_AVX512 uint64_t leads_of(uint64_t high, bool carried) {
    const uint64_t starts = high & ~(high << 1);
    // Stretches whose first lead is at an odd place: those starting at one,
    // and one at the block's start that begins with a second byte.
    const uint64_t odd_starts = (starts & ~EVEN_PLACES) | (carried ? high & 1u : 0u);
    // Adding a stretch's first bit clears the whole stretch.
    const uint64_t odd_stretches = high & ~(high + odd_starts);
    return (high & ~odd_stretches & EVEN_PLACES) | (odd_stretches & ~EVEN_PLACES);
}

// The table entries of sixteen leads from the `half`-th sixteen of their
// places: each lead's byte and the one after it, from ahead past the block.
HK_AVX512 __m512i lead_entries(__m512i v, __m512i ahead, __m512i places, int half,
                               __mmask16 lanes) {
    const __m128i p = half == 0 ? _mm512_castsi512_si128(places)
                                : _mm512_extracti32x4_epi32(places, 1);
    // Each lane: the place, and the place plus one, in its two low bytes.
    const __m512i place = _mm512_cvtepu8_epi32(p);
    const __m512i next = _mm512_add_epi32(place, words_of(1));
    const __m512i pick = _mm512_or_si512(place, _mm512_slli_epi32(next, 8));
    const __m512i pair =
        _mm512_and_si512(_mm512_permutex2var_epi8(v, pick, ahead), words_of(0xFFFF));
    // lead * 256 + second byte, from the first lead that has a row.
    const __m512i lead = _mm512_and_si512(pair, words_of(0xFF));
    const __m512i code = _mm512_or_si512(_mm512_slli_epi32(lead, 8), _mm512_srli_epi32(pair, 8));
    const __m512i index = _mm512_sub_epi32(code, words_of(BIG5_UTF8_FIRST_LEAD * 256));
    const auto entries = static_cast<uint32_t>(big5hk2008_utf8_tab_entries);
    const __mmask16 in_table = lanes & _mm512_cmplt_epu32_mask(index, words_of(entries));
    return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in_table, index,
                                       big5hk2008_utf8_tab, 4);
}

// The entries with the composed characters whose sequences the rules give
// in their place.
HK_AVX512 __m512i with_sequences(__m512i entries, const big5_run_rules& rules) {
    for (unsigned i = 0; i < rules.composed_count; ++i)
        entries = _mm512_mask_mov_epi32(
            entries, _mm512_cmpeq_epi32_mask(entries, words_of(rules.composed[i])),
            words_of(rules.sequences[i]));
    return entries;
}

// Lanes whose entry no run may write: no character, or a composed one.
HK_AVX512 __mmask16 refused(__m512i entries, __mmask16 lanes) {
    const __mmask16 none = _mm512_cmpeq_epi32_mask(entries, _mm512_setzero_si512());
    const __mmask16 composed = _mm512_cmpeq_epi32_mask(
        _mm512_and_si512(entries, words_of(0xFEFF)), words_of(0x8CEF));
    return static_cast<__mmask16>((none | composed) & lanes);
}

// Writes sixteen characters' lanes: each lane's significant bytes, at least
// one (an ASCII NUL is a byte too). Returns the bytes written.
HK_AVX512 size_t write_lanes(__m512i chars, __mmask16 lanes, unsigned char* out) {
    const __m512i zeros = _mm512_srli_epi32(_mm512_lzcnt_epi32(chars), 3);  // 0-4 zero bytes
    const __m512i len = _mm512_max_epu32(_mm512_sub_epi32(words_of(4), zeros), words_of(1));
    const __m512i unused_bits = _mm512_sub_epi32(words_of(32), _mm512_slli_epi32(len, 3));
    const __m512i kept = _mm512_maskz_srlv_epi32(lanes, words_of(0xFFFFFFFF), unused_bits);
    const __mmask64 keep = _mm512_test_epi8_mask(kept, kept);
    const auto n = static_cast<size_t>(std::popcount(keep));
    _mm512_mask_storeu_epi8(out, below(n), _mm512_maskz_compress_epi8(keep, chars));
    return n;
}

struct block_done {
    size_t end;  // bytes read up to where the block ended, 64 when it took all
    size_t written;
    bool carried;  // the next block's first byte is the second byte of a code
};

HK_AVX512 block_done convert_block(const unsigned char* in, unsigned char* out, bool carried,
                                   const big5_run_rules& rules) {
    const bool stop_at_nul = rules.stop_at_nul;
    const __m512i v = _mm512_loadu_si512(in);
    const uint64_t high = _mm512_movepi8_mask(v);
    const uint64_t nul = stop_at_nul ? _mm512_cmpeq_epi8_mask(v, _mm512_setzero_si512()) : 0;
    if ((high | nul) == 0 && !carried) {
        _mm512_storeu_si512(out, v);
        return {BLOCK, BLOCK, false};
    }
    const __m512i ahead = _mm512_maskz_loadu_epi8(below(LOOKAHEAD), in + BLOCK);
    uint64_t leads = leads_of(high, carried);
    const uint64_t seconds = (leads << 1) | (carried ? 1u : 0u);
    uint64_t chars = (~high & ~seconds) | leads;
    block_done done{BLOCK, 0, (leads >> 63) != 0};

    const auto n = static_cast<unsigned>(std::popcount(leads));  // at most 32
    const __m512i lead_places = _mm512_maskz_compress_epi8(leads, byte_places());
    const __mmask16 first_lanes = static_cast<__mmask16>(below(n));
    const __m512i first =
        with_sequences(lead_entries(v, ahead, lead_places, 0, first_lanes), rules);
    __m512i second = _mm512_setzero_si512();
    uint32_t bad = refused(first, first_lanes);
    if (n > 16) {
        const auto lanes = static_cast<__mmask16>(below(n - 16));
        second = with_sequences(lead_entries(v, ahead, lead_places, 1, lanes), rules);
        bad |= uint32_t{refused(second, lanes)} << 16;
    }
    // The run ends at the first refused lead or NUL, whichever comes first.
    uint64_t stop = nul & ~seconds;
    if (bad != 0) stop |= _pdep_u64(uint64_t{1} << std::countr_zero(bad), leads);
    if (stop != 0) {
        done.end = static_cast<size_t>(std::countr_zero(stop));
        leads &= below(done.end);
        chars &= below(done.end);
        done.carried = false;
    }

    // The characters in order, sixteen lanes at a time: each an ASCII byte,
    // or for a code the next of the leads' entries.
    const __m512i char_places = _mm512_maskz_compress_epi8(chars, byte_places());
    const uint64_t code_chars = _pext_u64(leads, chars);
    const auto count = static_cast<unsigned>(std::popcount(chars));
    const __m512i lane_numbers =
        _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    unsigned codes_before = 0;
    for (unsigned group = 0; group * 16 < count; ++group) {
        const auto lanes = static_cast<__mmask16>(below(count - group * 16));
        const auto codes = static_cast<__mmask16>(code_chars >> (16 * group));
        const __m512i places = _mm512_permutexvar_epi8(
            _mm512_add_epi8(byte_places(), _mm512_set1_epi8(static_cast<char>(16 * group))),
            char_places);
        const __m512i ascii = _mm512_cvtepu8_epi32(
            _mm512_castsi512_si128(_mm512_permutexvar_epi8(places, v)));
        const __m512i entries = _mm512_permutex2var_epi32(
            first, _mm512_add_epi32(lane_numbers, words_of(codes_before)), second);
        done.written +=
            write_lanes(_mm512_mask_expand_epi32(ascii, codes, entries), lanes, out + done.written);
        codes_before += static_cast<unsigned>(std::popcount(static_cast<unsigned>(codes)));
    }
    return done;
}


__attribute__((target(HK_AVX512_TARGET))) void convert_big5hk2008_utf8_run_avx512(
    const unsigned char** in_pos, size_t* inbytesleft, unsigned char** out_pos,
    size_t* outbytesleft, const big5_run_rules& rules) {
    const unsigned char* in = *in_pos;
    size_t left = *inbytesleft;
    unsigned char* out = *out_pos;
    size_t room = *outbytesleft;
    bool carried = false;
    while (left >= BLOCK + LOOKAHEAD && room >= BLOCK_OUT) {
        const block_done b = convert_block(in, out, carried, rules);
        out += b.written;
        room -= b.written;
        if (b.end < BLOCK) {
            in += b.end;
            left -= b.end;
            carried = false;
            break;
        }
        in += BLOCK;
        left -= BLOCK;
        carried = b.carried;
    }
    // A code begun at the last block's end was written whole: its second
    // byte is read.
    if (carried) {
        ++in;
        --left;
    }
    *in_pos = in;
    *inbytesleft = left;
    *out_pos = out;
    *outbytesleft = room;
    convert_big5hk2008_utf8_run(in_pos, inbytesleft, out_pos, outbytesleft, rules);
}

}  // namespace
}  // namespace to_utf8

// Both builds convert plain blocks; the default build's searches outside
// them are AVX2's, and the direct-lookup build has no search in its plain
// runs.
extern const big5_ops avx512_big5_ops = {
    .path = hksimd::isa::avx512,
#if HKCONV_FAST_LOOKUP
    .search_window = PORTABLE_SEARCH_WINDOW,
    .find_rows = find_rows_portable,
    .ucs4_to_big5_codes = ucs4_to_big5_codes_portable,
#else
    .search_window = SEARCH_WINDOW_MAX,
    .find_rows = find_rows_avx2,
    .ucs4_to_big5_codes = ucs4_to_big5_codes_avx2,
#endif
    .convert_plain_blocks = from_utf8::convert_plain_blocks_avx512,
    .convert_ucs4_blocks = from_utf8::convert_ucs4_blocks_avx512,
    .convert_big5_utf8_run = to_utf8::convert_big5hk2008_utf8_run_avx512,
};

}  // namespace hkconv

#endif
