// The value change dump writer and reader.
#include "pulses/vcd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using ondrel::ook::Package;
using ondrel::ook::Pulse;
using Event = ondrel::ook::LineParser::Event;

// A pipe holding text, read end returned: the reader sees a stream.
int streamOf(const std::string& text) {
    // Nothing reads while the text goes in, so one larger than the pipe's buffer would block the
    // write for ever; the longest here is some 5000 bytes.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Written by a thread of the kernel's buffer: texts here are small.
    EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With the write end closed the reader meets the end of input after the text; left open, its
    // last read would wait for more. The caller has to close the returned end.
    close(fds[1]);
    return fds[0];
}

struct Read {
    bool ok = false;
    std::vector<Package> packages;
    unsigned line = 0;
    std::string error;
};

// Gathers pulses until the reader ends a package, and stops at the end of input or the first
// error. A package still open at an error is dropped, as only PackageEnd stores one. gapUs is the
// quiet that splits packages: at 200000 a gap of 10850 stays inside, one of 250000 closes the
// package.
Read readVcd(const std::string& text, const std::string& signal = "", uint64_t gapUs = 200'000) {
    const int fd = streamOf(text);
    ondrel::vcd::Reader reader(fd, signal, gapUs);
    Read r;
    Package p;
    for (;;) {
        Pulse pulse{};
        const Event e = reader.next(&pulse);
        if (e == Event::Pulse) {
            p.push_back(pulse);
        } else if (e == Event::PackageEnd) {
            r.packages.push_back(p);
            p.clear();
        } else if (e == Event::End || e == Event::Error) {
            r.ok = e == Event::End;
            r.line = reader.line();
            r.error = reader.error();
            break;
        }
    }
    close(fd);
    return r;
}

// One Writer serves all the packages because time stamps run on from one to the next, and the
// reader refuses time going back. end() comes last: its stamp gives the final gap its length.
std::string written(const std::vector<Package>& packages) {
    std::string s = ondrel::vcd::formatHeader("rx", "a test");
    ondrel::vcd::Writer w;
    for (const auto& p : packages) {
        s += w.package(p);
    }
    return s + w.end();
}

TEST(Vcd, WhatIsWrittenReadsBackPackageForPackage) {
    // The first two packages must close with gaps above the reader's 200000 us, or they would read
    // back joined to the next. The third needs none, as the input ends there.
    const std::vector<Package> packages = {
        {{350, 1050}, {1050, 350}, {350, 10850}, {350, 300'000}},
        {{123, 4567}, {1, 1}, {9, 250'000}},
        {{2000, 5000}},  // the last gap survives through the end stamp
    };
    const Read r = readVcd(written(packages));
    ASSERT_TRUE(r.ok) << r.line << ": " << r.error;
    EXPECT_EQ(r.packages, packages);
}

TEST(Vcd, EmptyDurationsMergeAsOnTheAir) {
    // A gap of 0 joins two pulses; a pulse of 0 lengthens the gap before it.
    const Read r = readVcd(written({{{100, 0}, {200, 300}, {0, 400}, {50, 60}}}));
    ASSERT_TRUE(r.ok) << r.error;
    const std::vector<Package> expected = {{{300, 700}, {50, 60}}};
    EXPECT_EQ(r.packages, expected);
}

TEST(Vcd, ReadsOtherWritersDumps) {
    // As sigrok and logic analysers write them: another time unit, several
    // signals, vectors, comments, x before the first value.
    const std::string dump =
        "$date today $end\n"
        "$comment\n  Acquisition with 2/8 channels $end\n"
        "$timescale 10 ns $end\n"
        "$scope module top $end\n"
        "$var wire 8 # bus $end\n"
        "$var wire 1 ! D0 $end\n"
        "$var wire 1 \" D1 $end\n"
        "$upscope $end\n"
        "$enddefinitions $end\n"
        "#0 x! 1\" b00000000 #\n"
        "#100000 1! 0\"\n"
        "#135000 0!\n"
        "#140000 b1 # 1\"\n"
        "#240000 1!\n"
        "#245000 0! 0\"\n"
        "#300000\n";
    // At 10 ns a tick, D0 rises at #100000 (1000 us) and falls at #135000 (1350 us), a pulse of
    // 350. The closing #300000 changes no value but ends the last gap: 3000 - 2450 = 550 us. The
    // bus uses '#' as its identifier, which after a vector value must not be taken for a time
    // stamp.
    Read r = readVcd(dump);
    ASSERT_TRUE(r.ok) << r.line << ": " << r.error;
    std::vector<Package> expected = {{{350, 1050}, {50, 550}}};
    EXPECT_EQ(r.packages, expected);

    r = readVcd(dump, "top.D1");
    ASSERT_TRUE(r.ok) << r.error;
    // D1 is already high at #0, so its first pulse runs from 0 to 1000 us.
    expected = {{{1000, 400}, {1050, 550}}};
    EXPECT_EQ(r.packages, expected) << "a signal chosen by scope and name";
}

TEST(Vcd, RejectsWhatIsNotADumpWithTheLine) {
    struct Case {
        const char* what;
        std::string text;
        std::string signal;
        unsigned line;
        const char* error;
    };
    const std::string head = "$timescale 1us $end\n$var wire 1 ! rx $end\n$enddefinitions $end\n";
    const Case cases[] = {
        {"empty", "", "", 1, "no $enddefinitions"},
        {"pulse data", ";pulse data\n;ook 1 pulses\n", "", 1, "unexpected ';pulse'"},
        {"no such signal", head, "tx", 3, "no one-bit signal named 'tx' (the first is 'rx')"},
        {"no one-bit signal", "$var wire 4 ! bus $end\n$enddefinitions $end\n", "", 2,
         "no one-bit signal"},
        {"time going back", head + "#10\n1!\n#5\n", "", 6, "goes back in time"},
        {"bad time", head + "#1x\n", "", 4, "bad time stamp '#1x'"},
        {"timescale", "$timescale 3 us $end\n", "", 1, "unsupported timescale '3us'"},
        {"endless line", head + std::string(5000, '0'), "", 4, "line longer than 4096 bytes"},
        {"junk", head + "#1\n?!\n", "", 5, "unexpected '?!'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Read r = readVcd(c.text, c.signal);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.line, c.line);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
}

TEST(Vcd, SigrokReadsWhatIsWritten) {
    if (access("/usr/bin/sigrok-cli", X_OK) != 0) {
        GTEST_SKIP() << "sigrok-cli (Debian package sigrok-cli) is not installed";
    }
    char path[] = "/tmp/ondrel-vcd-test.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = written({{{350, 1050}, {1050, 350}}});
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // The samples at 1 MHz: 0 us is high (the first pulse), 2800 us in all.
    const std::string command = std::string("sigrok-cli -i ") + path +
                                " -I vcd --show 2>&1; sigrok-cli -i " + path +
                                " -I vcd -O bits:width=0 2>&1 | grep rx: | head -c 12";
    FILE* p = popen(command.c_str(), "r");  // NOLINT(cert-env33-c): the test's own command
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    pclose(p);
    unlink(path);
    EXPECT_NE(out.find("- rx: logic"), std::string::npos) << out;
    // 350 + 1050 + 1050 + 350 = 2800, so the last gap has to count although no value changes after
    // it.
    EXPECT_NE(out.find("Logic sample count: 2800"), std::string::npos) << out;
    EXPECT_NE(out.find("rx:11111111"), std::string::npos) << out;
}

}  // namespace
