// The byte rules of Big5 (BIG5-HKSCS:2008 among them), for every part of
// the system that looks at Big5 bytes: the encoding, the dense
// wide-character code, the host, the command, the benchmarks. A byte below
// 0x80 is a character of its own; a double-byte code is a lead byte 81-FE
// and a trail byte from one of two ranges, 40-7E and A1-FE.
#pragma once

namespace big5_bytes {

inline constexpr unsigned FIRST_LEAD = 0x81;
inline constexpr unsigned LAST_LEAD = 0xFE;
inline constexpr unsigned FIRST_LOW_TRAIL = 0x40;
inline constexpr unsigned LAST_LOW_TRAIL = 0x7E;
inline constexpr unsigned FIRST_HIGH_TRAIL = 0xA1;
inline constexpr unsigned LAST_HIGH_TRAIL = 0xFE;
// Trail bytes in each range, and after each lead byte.
inline constexpr unsigned LOW_TRAILS = LAST_LOW_TRAIL - FIRST_LOW_TRAIL + 1;     // 63
inline constexpr unsigned HIGH_TRAILS = LAST_HIGH_TRAIL - FIRST_HIGH_TRAIL + 1;  // 94
inline constexpr unsigned TRAILS_PER_LEAD = LOW_TRAILS + HIGH_TRAILS;            // 157

constexpr bool is_lead(unsigned char b) { return b >= FIRST_LEAD && b <= LAST_LEAD; }
constexpr bool is_trail(unsigned char b) {
    return (b >= FIRST_LOW_TRAIL && b <= LAST_LOW_TRAIL) ||
           (b >= FIRST_HIGH_TRAIL && b <= LAST_HIGH_TRAIL);
}

// A trail byte's place among the 157 (it must be one), and back.
constexpr unsigned trail_index(unsigned char trail) {
    return trail <= LAST_LOW_TRAIL ? trail - FIRST_LOW_TRAIL
                                   : LOW_TRAILS + (trail - FIRST_HIGH_TRAIL);
}
constexpr unsigned char trail_at(unsigned index) {
    return static_cast<unsigned char>(index < LOW_TRAILS ? FIRST_LOW_TRAIL + index
                                                         : FIRST_HIGH_TRAIL + index - LOW_TRAILS);
}

}  // namespace big5_bytes
