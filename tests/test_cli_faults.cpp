// hkconv on the inputs of faults found in the command, each the smallest
// input that showed it, with the variants that failed the same way.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/buffer_sizes.h"
#include "test_cli_process.h"
#include "test_cli_tree.h"

namespace {

const std::string hkconv = HKCONV_CLI_PATH;

const std::vector<std::string> forward = {};
const std::vector<std::string> reverse = {"-f", "BIG5-HKSCS2008", "-t", "UTF-8"};

hktest::process_result run(std::vector<std::string> args, const std::string& in) {
    args.insert(args.begin(), hkconv);
    hktest::process_options opt;
    opt.stdin_data = in;
    return hktest::run_process(args, opt);
}

std::string repeated(const std::string& s, std::size_t times) {
    std::string out;
    out.reserve(s.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += s;
    return out;
}

// Invalid parts that the command takes out itself fill the whole first read
// and go on after it: the reading goes on to the real end of the input, the
// text after the parts comes out and every part is counted. A read into a
// buffer whose only room was the space left by the parts taken out read
// nothing and was taken for the end of the input.
TEST(TakenOutParts, FillingAWholeReadDoNotEndTheInput) {
    struct part_case {
        const char* name;
        const std::vector<std::string>& direction;
        std::string part;
        std::size_t parts_each;  // invalid sequences in each part, as the byte rules read it
        std::string before;      // text before the parts
    };
    const part_case cases[] = {
        {"forward FF", forward, "\xFF", 1, ""},
        {"forward stray continuation", forward, "\x80", 1, ""},
        {"forward overlong lead and its continuation", forward, "\xC0\x80", 2, ""},
        {"forward lead without its continuations", forward, "\xF0\x9F\x98", 1, ""},
        {"forward lead broken by a lead", forward, "\xC3", 1, ""},
        {"forward FF after a character", forward, "\xFF", 1, "\xE4\xB8\xAD"},
        {"reverse FF", reverse, "\xFF", 1, ""},
        {"reverse 80", reverse, "\x80", 1, ""},
        {"reverse lead broken by a lead", reverse, "\x81", 1, ""},
        {"reverse 80 after a code", reverse, "\x80", 1, "\xA4\xA4"},
    };
    const std::size_t parts_bytes = hkcli::in_buffer_size + hkcli::in_buffer_size / 2;
    for (const part_case& c : cases) {
        const std::size_t parts = parts_bytes / c.part.size();
        const std::string in = c.before + repeated(c.part, parts) + "\nabc";
        const std::string counted = std::to_string(parts * c.parts_each) + " invalid sequences";
        for (const std::vector<std::string>& mode :
             std::vector<std::vector<std::string>>{{"-c", "-v"}, {"--invalid=discard", "-v"}, {"--check"}}) {
            std::vector<std::string> args = c.direction;
            args.insert(args.end(), mode.begin(), mode.end());
            SCOPED_TRACE(std::string(c.name) + " " + mode[0]);
            const hktest::process_result r = run(args, in);
            EXPECT_EQ(r.exit_status, 1);
            if (mode[0] == "--check") {
                EXPECT_NE(r.out.find(", " + counted + "\n"), std::string::npos) << r.out;
                continue;
            }
            EXPECT_TRUE(r.out.ends_with("\nabc")) << r.out.size() << " bytes out";
            EXPECT_NE(r.err.find("omitted " + counted), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(std::to_string(in.size()) + " bytes in,"), std::string::npos) << r.err;
        }
    }
}

// A run killed while it rewrote a file over its own text (a file with
// other links) leaves the new text and the copy of the original beside it;
// the file may then hold part of the new text. What a later run says of
// the new text may not claim the file was not changed through it.
TEST(Leftovers, OfARewriteSayTheFileMayHoldPartOfTheNewText) {
    const std::string han = "\xE4\xB8\xAD\n";
    hktest::tree t({{"d/a.txt", "half"}, {"d/a.txt.hkconv-original-AbC123", han},
                    {"d/.a.txt.hkconv-new-XyZ789", "\xA4\xA4\n"},
                    {"d/b.txt", han}, {"d/.b.txt.hkconv-new-Qw3456", "\xA4"}});
    const std::string d = t / "d";
    const std::string rewritten = "hkconv: " + d + "/.a.txt.hkconv-new-XyZ789: an unfinished conversion of " +
                                  d + "/a.txt by an hkconv run that did not finish (or is still running); " +
                                  d + "/a.txt may have been rewritten from it in part (its text before is in " +
                                  d + "/a.txt.hkconv-original-AbC123); skipped\n";
    const std::string replaced = "hkconv: " + d + "/.b.txt.hkconv-new-Qw3456: an unfinished conversion of " +
                                 d + "/b.txt by an hkconv run that did not finish (or is still running); " +
                                 d + "/b.txt was not changed through it; skipped\n";
    // Met by the walk, and before a file named on the command line is written.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-r", "--check", d}, {"--in-place", d + "/a.txt", d + "/b.txt"}}) {
        std::vector<std::string> argv = args;
        argv.insert(argv.begin(), hkconv);
        const hktest::process_result r = hktest::run_process(argv);
        EXPECT_NE(r.err.find(rewritten), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(replaced), std::string::npos) << r.err;
    }
    EXPECT_EQ(t.get("d/a.txt"), "half");
    EXPECT_EQ(t.get("d/a.txt.hkconv-original-AbC123"), han);
}

}  // namespace
