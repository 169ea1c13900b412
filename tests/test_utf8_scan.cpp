// The scan that takes invalid parts out of UTF-8 (cli/invalid_parts.h) on
// every path the processor runs, against a plain reading of the byte rules
// one character or part at a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cli/invalid_parts.h"
#include "cli/positions.h"
#include "cli/utf8_scan.h"
#include "encodings/UTF-8_bytes.h"

namespace {

// Result of one compaction in a form that both readings can fill. Each part's place refers to the
// compacted text, while read counts input bytes; at_kept_part says that reading stopped in front
// of a part instead of running to the end.
struct compacted {
    std::string text;
    std::vector<hkcli::invalid_part> parts;
    std::size_t read = 0;
    bool at_kept_part = false;
};

// Compares just the first length bytes of the array, so whatever lies beyond a short part does not
// matter.
bool operator==(const hkcli::invalid_part& a, const hkcli::invalid_part& b) {
    return a.at == b.at && a.length == b.length && a.stand_in == b.stand_in &&
           std::equal(a.bytes.begin(), a.bytes.begin() + a.length, b.bytes.begin());
}

// Matches CC 84 and CC 8C, which are U+0304 and U+030C, and no other mark. A lone CC at the end of
// the string gives false, since its second byte is not there to decide.
bool begins_joining_mark(const std::string& s, std::size_t i) {
    return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xCC &&
           (static_cast<unsigned char>(s[i + 1]) == 0x84 || static_cast<unsigned char>(s[i + 1]) == 0x8C);
}

// The whole input at once: a character is a lead and as many continuation
// bytes as it asks for; an invalid part is a byte that begins none, or a
// lead and the continuation bytes before the byte that broke it.
compacted reference(const std::string& in, bool question_marks) {
    compacted r;
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        const std::size_t len = utf8_bytes::sequence_length(b);
        // k counts the lead and the continuation bytes found, and starts at 1 so that even a byte
        // that begins nothing moves the loop forward. For E4 B8 41 the length is 3 and k stops at
        // 2: the part is E4 B8, and 41 is read afresh as the next character.
        std::size_t k = 1;
        while (len > 0 && k < len && i + k < in.size() &&
               utf8_bytes::is_continuation(static_cast<unsigned char>(in[i + k])))
            ++k;
        // Requiring k == len first guarantees that the second byte exists. For E0 9F BF the second
        // byte is below A0, the lowest allowed after E0, so all three bytes become one part.
        const bool overlong = len >= 3 && k == len &&
                              static_cast<unsigned char>(in[i + 1]) < utf8_bytes::lowest_second_byte(b);
        // A sequence that the end of input cuts short stays in the text and is not listed as a
        // part. That holds for E0 80 at the end too, because the overlong test applies only to
        // complete sequences.
        if (len > 0 && !overlong && (k == len || i + k == in.size())) {  // whole, or cut off at the end
            r.text.append(in, i, k);
            i += k;
            continue;
        }
        // Dropping the part would put the mark directly behind whatever precedes the part. The
        // reading therefore stops before recording it, leaving i on the part's first byte. With
        // question marks the "?" stands between them, so there is no reason to stop.
        if (!question_marks && begins_joining_mark(in, i + k)) {
            r.at_kept_part = true;
            break;
        }
        hkcli::invalid_part part;
        part.at = r.text.size();
        part.length = static_cast<std::uint8_t>(k);
        // Counts the output bytes that stand for the part: one for a "?", none when it is dropped.
        part.stand_in = question_marks ? 1 : 0;
        std::copy(in.begin() + static_cast<std::ptrdiff_t>(i),
                  in.begin() + static_cast<std::ptrdiff_t>(i + k), part.bytes.begin());
        r.parts.push_back(part);
        if (question_marks) r.text += '?';
        i += k;
    }
    r.read = i;
    return r;
}

// The command's way: reads of `step` bytes, each compacted after what the
// last one left, the buffer starting `gap` bytes before the text.
compacted by_command(const std::string& in, bool question_marks, std::size_t step, std::size_t gap) {
    const hkcli::compaction_rules rules{hkhost::codeset_family::utf8,
                                        question_marks ? hkcli::stand_in::question_mark
                                                       : hkcli::stand_in::nothing,
                                        false};
    // Compaction happens within this one buffer: text is written from index 0 while input is read
    // from gap onwards. Writing cannot overtake reading, as a part of at least one byte becomes at
    // most one "?".
    std::vector<unsigned char> buf(gap + in.size());
    std::copy(in.begin(), in.end(), buf.begin() + static_cast<std::ptrdiff_t>(gap));
    hkcli::invalid_parts parts;
    // The indexes keep the order to <= from <= end: compacted text lies below to, and bytes
    // available but not yet consumed lie between from and end.
    std::size_t to = 0, from = gap, end = gap;
    compacted r;
    while (true) {
        // The step must not be 0, or end would never reach the end of the buffer and the loop
        // would not finish.
        end = std::min(end + step, buf.size());
        const bool at_end = end == buf.size();
        // at_end decides what happens to an incomplete sequence at the end of the available bytes:
        // it either waits for the next read or is final and stays as text. The text begins at
        // index 0, so to is both the place in the buffer and the place in the text.
        const hkcli::compaction c = hkcli::compact(rules, buf.data(), to, from, end, at_end, to, parts);
        to = c.written;
        // c.read and c.written are indexes into the buffer, not counts, which is why they replace
        // the old values. Bytes from c.read to end are offered again with the next read, so a
        // three-byte character survives reads of one byte.
        from = c.read;
        if (c.at_kept_part) {
            r.at_kept_part = true;
            break;
        }
        if (at_end) break;
    }
    r.text.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(to));
    for (std::uint64_t i = 0; i < parts.end(); ++i) r.parts.push_back(parts[i]);
    // Taking off the gap turns the buffer index into a count of input bytes, comparable with the
    // reference.
    r.read = from - gap;
    return r;
}

// Random bytes, and pieces that put parts at every place in a block: broken
// sequences of every length, stray continuation bytes, overlong leads, the
// marks a letter takes, long runs of ASCII between them.
std::string dirty_utf8(std::mt19937& rng, std::size_t n) {
    static const std::vector<std::string> pieces = {
        "A", "\n", "\xC3\xAA", "\xCC\x84", "\xCC\x8C", "\xCC\x81", "\xCC", "\xE4\xB8\x80", "\xE4\xB8",
        "\xE4", "\xF0\xA0\x80\x80", "\xF0\xA0\x80", "\xF0\xA0", "\xF8\x88\x80\x80\x80",
        "\xF8\x88\x80\x80", "\xFC\x84\x80\x80\x80\x80", "\xFC\x84\x80\x80\x80", "\x80", "\xBF",
        "\xC0", "\xC1\x80", "\xFE", "\xFF", "\xC2\x80", "\xE0\x9F\xBF", "\xE0\xA0\x80",
        "\xF0\x8F\xBF\xBF", "\xF0\x90\x80\x80", "\xF8\x87\xBF\xBF\xBF", "\xFC\x83\xBF\xBF\xBF\xBF",
        "\xFC\x84\x80\x80\x80\x80", "0123456789abcdefghijklmnopqrstuvwxyz"};
    std::string s;
    // One kind is drawn for the whole string: raw random bytes, only the pieces above, or mostly
    // valid text with a piece about once in sixteen draws.
    const unsigned kind = rng() % 3;
    // The last piece is added whole, so the result can be longer than n. Callers must use the size
    // of the string, not n.
    while (s.size() < n) {
        if (kind == 0)
            s += static_cast<char>(rng());
        else if (kind == 1)
            s += pieces[rng() % pieces.size()];
        else  // mostly valid text with a part now and then
            s += rng() % 16 == 0 ? pieces[rng() % pieces.size()] : std::string("text \xE4\xB8\x80 ");
    }
    return s;
}

// A fatal check here leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop as well. The counts are compared before the parts are indexed.
void expect_same(const compacted& got, const compacted& want) {
    ASSERT_EQ(got.at_kept_part, want.at_kept_part);
    ASSERT_EQ(got.read, want.read);
    ASSERT_EQ(got.text, want.text);
    ASSERT_EQ(got.parts.size(), want.parts.size());
    for (std::size_t i = 0; i < want.parts.size(); ++i)
        ASSERT_TRUE(got.parts[i] == want.parts[i]) << "part " << i;
}

class Utf8Scan : public ::testing::TestWithParam<const hkcli::utf8_scan_ops*> {
protected:
    // The dispatch is shared by the whole process. Asserting that force succeeded prevents a test
    // from passing on some other path than the one it is named for.
    void SetUp() override { ASSERT_TRUE(hkcli::utf8_scan_dispatch.force(hksimd::isa_name(GetParam()->path))); }
    // Puts a fixed path back, so the one forced for this test does not carry over into tests that
    // run later.
    void TearDown() override { hkcli::utf8_scan_dispatch.force("portable"); }
};

TEST_P(Utf8Scan, TakesOutWhatThePlainReadingTakesOut) {
    // The seed is fixed and mt19937 is fully specified by the standard, so each path meets the
    // same inputs and a failure can be repeated.
    std::mt19937 rng(30);
    for (std::size_t n : {1u, 63u, 64u, 71u, 72u, 73u, 130u, 1000u, 20000u}) {
        for (int round = 0; round < 30; ++round) {
            const std::string in = dirty_utf8(rng, n);
            for (const bool question_marks : {false, true}) {
                const compacted want = reference(in, question_marks);
                // The pairs cover one read of everything, the same with the text shifted by five
                // bytes, reads of 64 and 77 bytes, and single bytes. Generated strings are not
                // empty, so in.size() is a valid step.
                for (const auto& [step, gap] : {std::pair<std::size_t, std::size_t>{in.size(), 0},
                                                {in.size(), 5}, {64, 0}, {77, 3}, {1, 0}}) {
                    SCOPED_TRACE(std::to_string(in.size()) + " bytes, round " + std::to_string(round) +
                                 (question_marks ? ", replaced" : ", dropped") + ", reads of " +
                                 std::to_string(step));
                    ASSERT_NO_FATAL_FAILURE(expect_same(by_command(in, question_marks, step, gap), want));
                }
            }
        }
    }
}

// Each place a part may have in a block, its bytes running into the next
// block or ahead past the bytes read with it.
TEST_P(Utf8Scan, PartsAtEveryPlaceOfABlock) {
    const std::vector<std::string> parts = {"\x80", "\xC0", "\xFF", "\xE4\xB8", "\xF0\xA0\x80",
                                            "\xFC\x84\x80\x80\x80", "\xF8\x88", "\xE0\x80\x80",
                                            "\xFC\x83\xBF\xBF\xBF\xBF", "\xF0\x8F\xBF\xBF"};
    for (const std::string& part : parts) {
        // 140 starting places cover more than two spans of 64 bytes, and the 150 letters added
        // behind keep the part well away from the end of input.
        for (std::size_t at = 0; at < 140; ++at) {
            // What follows can change the outcome. 80 completes E4 B8 into a valid character, so
            // no part remains; CC 84 makes the dropping mode stop in front of the part, while CC
            // 80 is a mark that does not.
            for (const std::string after : {"B", "\xE4\xB8\x80", "\x80", "\xCC\x84", "\xCC\x80"}) {
                const std::string in = std::string(at, 'a') + part + after + std::string(150, 'z');
                for (const bool question_marks : {false, true}) {
                    SCOPED_TRACE("part at " + std::to_string(at));
                    const compacted want = reference(in, question_marks);
                    ASSERT_NO_FATAL_FAILURE(expect_same(by_command(in, question_marks, in.size(), 0), want));
                }
            }
        }
    }
}

// Parts counted in blocks move a tracker over the compacted text exactly as
// the same parts listed one by one do, wherever the text is cut.
TEST_P(Utf8Scan, CountedPartsMoveATrackerAsListedOnes) {
    std::mt19937 rng(2026);
    for (int round = 0; round < 60; ++round) {
        std::string in = dirty_utf8(rng, 3000);
        // Gives the trackers lines to count. A newline may land inside a character and break it,
        // which merely adds another part; the first byte is always replaced.
        for (std::size_t i = 0; i < in.size(); i += 1 + rng() % 200) in[i] = '\n';
        for (const bool question_marks : {false, true}) {
            const hkcli::compaction_rules rules{hkhost::codeset_family::utf8,
                                                question_marks ? hkcli::stand_in::question_mark
                                                               : hkcli::stand_in::nothing,
                                                false};
            std::size_t read = 0;
            // Works on a fresh copy because compact overwrites its buffer, and leaves the number
            // of input bytes consumed in read for the check after the loop.
            auto compacted_with = [&](hkcli::invalid_parts& parts) {
                std::vector<unsigned char> buf(in.begin(), in.end());
                const hkcli::compaction c =
                    hkcli::compact(rules, buf.data(), 0, 0, buf.size(), true, 0, parts);
                buf.resize(c.written);
                read = c.read;
                return buf;
            };
            hkcli::invalid_parts listed, counted;
            // Has to be set before compacting, since it determines whether parts are recorded in
            // blocks. The check that blocks_end() is above 0 makes sure this way was really taken;
            // otherwise two lists would be compared with each other.
            counted.places_wanted = false;
            const std::vector<unsigned char> text = compacted_with(listed);
            ASSERT_EQ(compacted_with(counted), text);
            listed.places_wanted = false;  // passed as counted ones are
            ASSERT_EQ(listed.blocks_end(), 0u);
            ASSERT_GT(counted.blocks_end(), 0u);
            hkcli::tracker by_list(hkhost::codeset_family::utf8), by_blocks(hkhost::codeset_family::utf8);
            by_list.follow(&listed);
            by_blocks.follow(&counted);
            by_list.settle();
            by_blocks.settle();
            for (std::size_t at = 0; at < text.size();) {
                // A third of the steps are 0 to 3 bytes and the others up to 299, so cuts fall
                // both inside and across blocks. A step of 0 is allowed and must leave both
                // trackers where they were.
                const std::size_t n = std::min<std::size_t>(text.size() - at, rng() % 3 == 0 ? rng() % 4 : rng() % 300);
                by_list.advance(text.data() + at, n);
                by_blocks.advance(text.data() + at, n);
                at += n;
                SCOPED_TRACE("round " + std::to_string(round) + ", at " + std::to_string(at));
                ASSERT_EQ(by_blocks.where().offset, by_list.where().offset);
                ASSERT_EQ(by_blocks.where().line, by_list.where().line);
                ASSERT_EQ(by_blocks.where().column, by_list.where().column);
                ASSERT_EQ(by_blocks.counted_parts(), by_list.next_part());
            }
            // The tracker's offset is in the original input, so after all the compacted text it
            // must equal the bytes consumed, with the removed ones included. When a part was kept,
            // that is less than the whole input.
            EXPECT_EQ(by_blocks.where().offset, read);
            EXPECT_EQ(by_list.next_part(), listed.end());
        }
    }
}

// Spelt where parts are escaped: the text of the plain reading with the
// escapes of each part's bytes in its place, read and spelt a little at a
// time into a buffer of little room, as the command reads; a tracker that
// passes the spelt text in steps that end inside escapes places every part
// and ends where one passing the same parts with a "?" each does.
TEST_P(Utf8Scan, SpellsWhatThePlainReadingTakesOut) {
    const hkcli::spelling escapes = hkcli::spelling::escapes("IL--");
    std::mt19937 rng(3106);
    for (std::size_t n : {1u, 63u, 72u, 200u, 5000u}) {
        for (int round = 0; round < 20; ++round) {
            std::string in = dirty_utf8(rng, n);
            for (std::size_t i = 0; i < in.size(); i += 1 + rng() % 100) in[i] = '\n';
            // With question marks the reference does not stop at a joining mark, so it covers the
            // whole input and has one "?" at the place of each part.
            const compacted marked = reference(in, true);
            std::string want = marked.text;
            // Runs from the last part to the first, because each replacement lengthens the text
            // and would shift the places of parts behind it. A part E4 B8 turns its "?" into
            // "IL--E4IL--B8".
            for (auto part = marked.parts.rbegin(); part != marked.parts.rend(); ++part) {
                std::string spelt;
                for (std::size_t k = 0; k < part->length; ++k) {
                    char hex[3];
                    std::snprintf(hex, sizeof hex, "%02X", part->bytes[k]);
                    spelt += std::string("IL--") + hex;
                }
                want.replace(part->at, 1, spelt);
            }
            for (const std::size_t step : {std::size_t{7}, std::size_t{100}, in.size()}) {
                SCOPED_TRACE(std::to_string(in.size()) + " bytes, round " + std::to_string(round) +
                             ", reads of " + std::to_string(step));
                hkcli::invalid_parts parts;
                std::vector<unsigned char> out;
                std::size_t read = 0, available = 0;
                const auto* p = reinterpret_cast<const unsigned char*>(in.data());
                while (read < in.size()) {
                    available = std::min(in.size(), available + step);
                    // The room is never less than the largest part needs, so a part can always be
                    // spelt and the loop moves on. The random extra makes the buffer end at
                    // different points of the text.
                    const std::size_t room = escapes.room_for_any_part() + rng() % 500;
                    const std::size_t at = out.size();
                    out.resize(at + room);
                    const hkcli::spelt sp = hkcli::spell(hkhost::codeset_family::utf8, escapes, nullptr,
                                                         p + read, available - read,
                                                         available == in.size(), out.data() + at, room,
                                                         at, parts);
                    // Trims the unused room, so that the next call's at is again the exact length
                    // of the text spelt so far.
                    out.resize(at + sp.written);
                    read += sp.read;
                }
                ASSERT_EQ(std::string(out.begin(), out.end()), want);
                ASSERT_EQ(parts.end(), marked.parts.size());
                for (std::size_t i = 0; i < marked.parts.size(); ++i) {
                    ASSERT_EQ(parts[i].length, marked.parts[i].length) << "part " << i;
                    // Each byte is spelt as four prefix characters and two hex digits, so a part
                    // of three bytes stands as 18 characters.
                    ASSERT_EQ(parts[i].stand_in, 6 * marked.parts[i].length) << "part " << i;
                }
                for (const bool places : {true, false}) {
                    hkcli::invalid_parts listed;
                    for (const hkcli::invalid_part& part : marked.parts) listed.add() = part;
                    listed.places_wanted = parts.places_wanted = places;
                    hkcli::tracker spelt(hkhost::codeset_family::utf8), by_marks(hkhost::codeset_family::utf8);
                    spelt.follow(&parts);
                    by_marks.follow(&listed);
                    for (std::size_t at = 0; at < out.size();) {
                        const std::size_t k = std::min<std::size_t>(out.size() - at, rng() % 9);
                        spelt.advance(out.data() + at, k);
                        at += k;
                    }
                    by_marks.advance(reinterpret_cast<const unsigned char*>(marked.text.data()),
                                     marked.text.size());
                    // Spelling makes the output longer than the input, yet the offset must still
                    // count the original bytes.
                    ASSERT_EQ(spelt.where().offset, in.size());
                    ASSERT_EQ(spelt.where().line, by_marks.where().line);
                    ASSERT_EQ(spelt.where().column, by_marks.where().column);
                    ASSERT_EQ(spelt.next_part(), parts.end());
                    if (!places) continue;
                    for (std::uint64_t i = 0; i < parts.end(); ++i) {
                        // The same part has different places in the two texts, but must map to one
                        // input offset and column. Both results are checked for presence before
                        // they are dereferenced.
                        const auto a = parts.take_place(i), b = listed.take_place(i);
                        ASSERT_TRUE(a && b) << "part " << i;
                        ASSERT_EQ(a->offset, b->offset) << "part " << i;
                        ASSERT_EQ(a->column, b->column) << "part " << i;
                    }
                }
            }
        }
    }
}

// The parameters are the scans available where the tests run, so the number of instances depends
// on the machine. Each is named after its path, and gtest requires such names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, Utf8Scan, ::testing::ValuesIn(hkcli::available_utf8_scans()),
                         [](const auto& param_info) { return std::string(hksimd::isa_name(param_info.param->path)); });

}  // namespace
