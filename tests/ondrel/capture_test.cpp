// `ondrel capture` on a private air: what it writes is what was played, in
// both formats, a pipe gets each burst when it ends, and a target it cannot
// write is an error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "pulses/vcd.h"

namespace ondrel_test {
namespace {

const char* tool() { return ONDREL_TOOL; }

// Joins the packages into one list, so that two recordings are compared pulse by pulse even if
// they are cut into packages at different places.
std::vector<Pulse> flat(const Recording& r) {
    std::vector<Pulse> out;
    for (const Package& p : r) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Reads a .vcd back into packages through the project's own reader. A file that cannot be opened
// fails the test and gives an empty recording; a parse error fails it too and gives the packages
// completed before the error.
Recording readVcd(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "r");
    EXPECT_NE(f, nullptr) << file;
    if (f == nullptr) {
        return {};
    }
    // The reader works on the descriptor that belongs to f, so f has to stay open until the loop
    // has ended.
    ondrel::vcd::Reader reader(fileno(f), "", 200'000);
    Recording r;
    Package p;
    for (;;) {
        Pulse pulse{};
        const auto e = reader.next(&pulse);
        // Pulses gather in p and are handed over at PackageEnd. Pulses with no PackageEnd after
        // them are not returned. Events other than the four named here are passed over.
        if (e == ondrel::ook::LineParser::Event::Pulse) {
            p.push_back(pulse);
        } else if (e == ondrel::ook::LineParser::Event::PackageEnd) {
            r.push_back(p);
            p.clear();
        } else if (e == ondrel::ook::LineParser::Event::End ||
                   e == ondrel::ook::LineParser::Event::Error) {
            EXPECT_EQ(e, ondrel::ook::LineParser::Event::End)
                << file << " line " << reader.line() << ": " << reader.error();
            break;
        }
    }
    std::fclose(f);
    return r;
}

class Capture : public AirTest {};

TEST_F(Capture, WritesThePlayedPulsesInBothFormatsAndRtl433DecodesThem) {
    struct stat s;
    if (stat(Programs::capturesDir(), &s) != 0) {
        GTEST_SKIP() << "no captures folder at " << Programs::capturesDir();
    }
    const std::string played = std::string(Programs::capturesDir()) + "/waveman_01_gfile001.ook";
    std::string error;
    const Recording original = parseOok(readFile(played), &error);
    ASSERT_TRUE(error.empty()) << error;

    Process& ook = start(tool(), {"capture", path("out.ook")});
    Process& vcd = start(tool(), {"capture", path("out.vcd")});
    // Both captures must be on the air before the file is played, or the first pulses could be
    // missing from one of them.
    waitForReceivers(2);
    playFile(played);
    for (Process* p : {&ook, &vcd}) {
        // SIGINT is a normal way to end a capture: it exits with status 0, and the target file is
        // read only after that.
        const Ending e = p->stop(SIGINT);
        EXPECT_TRUE(e.exited && e.status == 0) << describe(e) << p->err();
        EXPECT_EQ(p->out(), "");
    }

    const Recording captured = parseOok(readFile(path("out.ook")), &error);
    ASSERT_TRUE(error.empty()) << error;
    const std::vector<Pulse> want = flat(original);
    const std::vector<Pulse> got = flat(captured);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("pulse " + std::to_string(i));
        // Durations may be off by 1 us against the file that was played. The two captures are held
        // to exact equality with each other further down.
        EXPECT_NEAR(got[i].pulseUs, want[i].pulseUs, 1);
        if (i + 1 < want.size()) {  // the last gap is the silence until the end
            EXPECT_NEAR(got[i].gapUs, want[i].gapUs, 1);
        }
    }
    // The .vcd holds what the .ook holds, up to the last gap: each capture
    // stopped at a moment of its own.
    std::vector<Pulse> fromVcd = flat(readVcd(path("out.vcd")));
    ASSERT_EQ(fromVcd.size(), got.size());
    // The last gap is the one value that may differ, so it is copied over before the exact
    // comparison. back() needs a pulse to be there: the sizes were asserted equal, and the
    // recording is not empty.
    fromVcd.back().gapUs = got.back().gapUs;
    EXPECT_TRUE(fromVcd == got);

    // The comparisons above have run by now. Without rtl_433 only the decoding by a second,
    // independent program is left out, though the test as a whole is then shown as skipped.
    if (access("/usr/bin/rtl_433", X_OK) != 0) {
        GTEST_SKIP() << "rtl_433 (Debian package rtl-433) is not installed";
    }
    // The short and long pulses are 350 us and 3 * 350 = 1050 us. A row has 25 bits because the
    // short pulse of the sync counts as one more after the 24 data bits. rtl_433 reads a short
    // pulse as 1, the other way round from this code, hence invert. The getter takes the first 24
    // bits as the code.
    const std::string decoder =
        "n=P1,m=OOK_PWM,s=350,l=1050,t=63,g=5950,r=13562,bits=25,repeats>=2,invert,unique,"
        "get=@0:{24}:code";
    const Outcome decoded =
        runRtl433("/usr/bin/rtl_433", {"-R", "0", "-F", "json", "-M", "time:off", "-X", decoder},
                  path("out.ook"));
    // The closing brace belongs to the match: without it a code that merely begins with 21, such
    // as 210, would pass as well. listen_test.cpp expects the same value from this recording.
    EXPECT_NE(decoded.out.find("\"code\" : 21}"), std::string::npos) << decoded.out << decoded.err;
}

TEST_F(Capture, IntoAPipeEachBurstComesOutOnceTheLineIsQuiet) {
    Process& capture = start(tool(), {"capture", "--gap", "30", "-"});
    waitForReceivers(1);
    // The burst ends in a minute's silence of the player: the package must
    // come out while the player still waits.
    writeFile(path("burst.ook"), toOok({{{350, 1050}, {1050, 350}, {350, 60'000'000}}}));
    // The player runs as a process of its own, so that it is still inside its 60 s gap while the
    // output of the capture is looked at.
    Process& player = start(Programs::air(), {"play", path("burst.ook")});
    // The awaited text stops after the last pulse width, because the gap behind it depends on when
    // the capture wrote the package.
    EXPECT_TRUE(capture.waitForOutput(";ook 3 pulses\n350 1050\n1050 350\n350 "))
        << capture.out() << capture.err();
    EXPECT_TRUE(capture.waitForOutput(";end\n")) << capture.out();
    // A player cut short by SIGTERM ends with 128 + 15 = 143. That status proves it was still
    // waiting, so the package was written during the silence and not because the player had ended.
    const Ending played = player.stop(SIGTERM);
    EXPECT_TRUE(played.exited && played.status == 128 + SIGTERM)
        << "the player had ended before the package came: " << describe(played);
    const Ending e = capture.stop(SIGTERM);
    EXPECT_TRUE(e.exited && e.status == 0) << describe(e) << capture.err();
    std::string error;
    const Recording r = parseOok(capture.out(), &error);
    EXPECT_TRUE(error.empty()) << error;
    ASSERT_EQ(r.size(), 1u);
    // --gap 30 is 30 ms, so at least 30'000 us of quiet had passed when the package was closed.
    // The player's own 60'000'000 us cannot appear here, as that gap had not ended.
    EXPECT_GT(r[0].back().gapUs, 30'000u) << "the last gap is the quiet seen when it was written";
}

// Status 1 is for a target that fails when it is opened or written, status 2 for arguments that
// are wrong in themselves.
TEST_F(Capture, ATargetItCannotWriteOrNameIsAnError) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{path("no/such/dir.ook")},
         1,
         "ondrel: capture: cannot write '" + path("no/such/dir.ook") +
             "': No such file or directory\n"},
        {{"--format", "ook", "/dev/full"},
         1,
         "ondrel: capture: cannot write '/dev/full': No space left on device\n"},
        {{path("x.txt")},
         2,
         "ondrel: capture: cannot tell the format of '" + path("x.txt") +
             "' from its name (.ook or .vcd): give --format ook or vcd\n"},
        {{"--format", "wav", path("x.ook")},
         2,
         "ondrel: capture: --format takes ook or vcd (got 'wav')\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        // The limit of 0.1 s ends a run that gets as far as capturing. /dev/full needs this: it
        // can be opened, and only writing to it fails.
        std::vector<std::string> args = {"capture", "--seconds", "0.1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = runOnAir(tool(), args);
        EXPECT_TRUE(r.ending.exited) << describe(r.ending);
        EXPECT_EQ(r.ending.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // /dev/full stays a device.
    struct stat st {};
    ASSERT_EQ(stat("/dev/full", &st), 0);
    // A capture that removed its target after an error, or put a new file in its place, would
    // leave something other than a character device here.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
}  // namespace ondrel_test
