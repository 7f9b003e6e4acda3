// The .ook pulse file reader and writer.
#include "pulses/ook.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ondrel::ook::Package;
using ondrel::ook::parse;

// CRLF and LF endings, leading and trailing blanks, a tab, a comment inside an open package and a
// last line without a newline must all leave the pulses unchanged.
TEST(Ook, ReadsPackagesCommentsAndBlankLines) {
    const auto r = parse(
        ";pulse data\r\n"
        ";version 1\n"
        ";timescale 1us\n"
        ";created somewhere\n"
        "\n"
        ";ook 2 pulses\n"
        "350 1050\n"
        "  1050\t350  \n"
        ";freq1 433920000\n"
        ";end\n"
        ";ook 1 pulses\r\n"
        "0 4294967295\r\n"
        ";end");
    ASSERT_TRUE(r.ok) << "line " << r.line << ": " << r.error;
    // Both ends of the range are legal: a duration of 0, and 4294967295, the most 32 bits hold.
    // The malformed cases below refuse 4294967296.
    const std::vector<Package> expected = {{{350, 1050}, {1050, 350}}, {{0, 4294967295u}}};
    EXPECT_EQ(r.packages, expected);
}

TEST(Ook, WritesWhatItReads) {
    // The empty third package has to survive too: without its own opening and ';end' lines the
    // text would read back as two packages.
    const std::vector<Package> packages = {{{350, 1050}, {350, 10850}}, {{1, 2}}, {}};
    const std::string text = ondrel::ook::format(packages, "by a test");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(
        text.rfind(";pulse data\n;version 1\n;timescale 1us\n;created by a test\n;ook 2 pulses\n",
                   0),
        0u);
    const auto r = parse(text);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.packages, packages);
}

TEST(Ook, EmptyInputHasNoPackages) {
    const auto r = parse("");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.packages.empty());
}

struct Malformed {
    const char* what;
    std::string text;
    unsigned line;
    const char* error;  // a part of the message
};

TEST(Ook, RejectsMalformedInputWithTheLineAtFault) {
    // Two cases sit one past a limit: 4097 bytes against 4096, and 100001 pulses against 100000,
    // refused from the count alone. In the last case three unprintable bytes come back as question
    // marks; the literal is split because two of them before a quote would form a trigraph.
    const Malformed cases[] = {
        {"one duration", ";ook 1 pulses\n350\n;end\n", 2, "expected two durations"},
        {"three durations", ";ook 1 pulses\n350 1050 7\n;end\n", 2, "expected two durations"},
        {"not a number", ";ook 1 pulses\n350 abc\n;end\n", 2, "expected two durations, not 'abc'"},
        {"number with junk", ";ook 1 pulses\n350x 10\n;end\n", 2, "expected two durations"},
        {"negative", ";pulse data\n;ook 1 pulses\n-350 1050\n;end\n", 3,
         "negative duration '-350'"},
        {"too large", ";ook 1 pulses\n4294967296 1\n;end\n", 2, "out of range"},
        {"huge", ";ook 1 pulses\n1 99999999999999999999999999999\n;end\n", 2, "out of range"},
        {"sign only", ";ook 1 pulses\n- 1\n;end\n", 2, "expected two durations"},
        {"pulse outside a package", ";pulse data\n350 1050\n", 2, "outside a package"},
        {"missing ;end", ";pulse data\n\n;ook 1 pulses\n350 1050\n", 3, "no ';end'"},
        {"missing ;end before the next package", ";ook 1 pulses\n1 2\n;ook 1 pulses\n1 2\n;end\n",
         3, "which has no ';end'"},
        {";end alone", ";end\n", 1, "';end' without a package"},
        {"fewer pulses than said", ";ook 3 pulses\n1 2\n1 2\n;end\n", 4,
         "package has 2 pulses, its ';ook' line says 3"},
        {"more pulses than said", ";ook 1 pulses\n1 2\n1 2\n;end\n", 3, "more pulses than the 1"},
        {"bad count", ";ook many pulses\n", 1, "expected ';ook N pulses'"},
        {"negative count", ";ook -1 pulses\n", 1, "expected ';ook N pulses'"},
        {"version 2", ";pulse data\n;version 2\n", 2, "unsupported version '2'"},
        {"timescale", ";timescale 10us\n", 1, "unsupported timescale '10us'"},
        {"fsk", ";fsk 2 pulses\n", 1, "FSK"},
        {"a line beyond the bound", ";pulse data\n" + std::string(4097, '7') + "\n", 2,
         "line longer than 4096 bytes"},
        {"a package beyond the bound", ";ook 100001 pulses\n", 1,
         "a package of 100001 pulses is beyond the limit of 100000"},
        {"binary junk", ";ook 1 pulses\n\x01\xff\x7f 3\n;end\n", 2,
         "expected two durations, not '?"
         "?"
         "?'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = parse(c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.line, c.line);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        // Pulses read before the fault are not handed out: in the count cases '1 2' had already
        // parsed.
        EXPECT_TRUE(r.packages.empty());
        // The streaming reader says the same, whatever its chunks.
        std::istringstream stream(c.text);
        const auto streamed = parse(stream);
        EXPECT_FALSE(streamed.ok);
        EXPECT_EQ(streamed.line, c.line);
        EXPECT_EQ(streamed.error, r.error);
    }
}

TEST(Ook, ReadsEveryCapture) {
    const std::string dir = ONDREL_CAPTURES_DIR;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        GTEST_SKIP() << "no captures at " << dir << " (set ONDREL_SHARED_DIR)";
    }
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The size test keeps size() - 4 from wrapping round on short names such as '.' and '..'.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ook") == 0) {
            files.push_back(name);
        }
    }
    closedir(d);
    // A directory without captures fails the test; the loop below would otherwise pass having
    // checked nothing.
    ASSERT_FALSE(files.empty()) << "no .ook file in " << dir;
    for (const auto& name : files) {
        SCOPED_TRACE(name);
        std::ifstream in(dir + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        const auto r = parse(text.str());
        ASSERT_TRUE(r.ok) << "line " << r.line << ": " << r.error;
        EXPECT_FALSE(r.packages.empty());
        // As many pulses as the data lines of the file.
        size_t lines = 0;
        std::istringstream all(text.str());
        for (std::string l; std::getline(all, l);) {
            // Adds 1 for a line that is neither empty nor a comment, since a data line holds one
            // pulse with its gap.
            lines += !l.empty() && l[0] != ';';
        }
        size_t pulses = 0;
        for (const auto& p : r.packages) {
            pulses += p.size();
        }
        EXPECT_EQ(pulses, lines);
        // What it writes reads back the same.
        EXPECT_EQ(parse(ondrel::ook::format(r.packages, "")).packages, r.packages);
    }
}

}  // namespace
