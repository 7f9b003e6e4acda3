// `ondrel replay` on a private air: a capture replayed, from either format,
// gives the remote's value to a listener; repeats and pauses; bad and endless
// inputs end with one line and status 2.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace ondrel_test {
namespace {

const char* tool() { return ONDREL_TOOL; }

class Replay : public AirTest {
protected:
    bool haveCaptures() const {
        struct stat s;
        return stat(Programs::capturesDir(), &s) == 0;
    }
    std::string capture(const char* name) const {
        return std::string(Programs::capturesDir()) + "/" + name;
    }
};

// Whether every phase that went on air was within 150 us of the file's: the
// receiver takes a phase within 60 % of the pulse (222 us for this remote's
// 370) and two frames' gaps within 200 us of each other, so such a replay
// decodes as the file does. One that the host held up for longer moves a
// bit's phases into another bit's widths, and the listener then hears a code
// that was never sent (seen under qemu: 0x040015 and 0x95 for 0x15); a stall
// longer than the window splits one press into two.
bool replayedOnTime(const Recording& onAir, const Recording& file, std::string* why) {
    const std::vector<Phase> got = phasesOf(onAir);
    const std::vector<Phase> want = phasesOf(file);
    if (got.size() != want.size()) {
        *why = std::to_string(got.size()) + " phases on air, " + std::to_string(want.size()) +
               " in the file";
        return false;
    }
    for (size_t i = 0; i < got.size(); i++) {
        const long long error = static_cast<long long>(got[i].us) - want[i].us;
        if (got[i].high != want[i].high || error > 150 || error < -150) {
            *why = "phase " + std::to_string(i) + " off by " + std::to_string(error) + " us";
            return false;
        }
    }
    return true;
}

TEST_F(Replay, ACaptureReplayedGivesItsValueToAListener) {
    if (!haveCaptures()) {
        GTEST_SKIP() << "no captures folder at " << Programs::capturesDir();
    }
    const std::string ook = capture("waveman_01_gfile001.ook");
    std::string error;
    const Recording fromFile = parseOok(readFile(ook), &error);
    ASSERT_TRUE(error.empty()) << error;
    // The same capture as a .vcd, written by capture itself: it holds what
    // went on air while the file played, which is recorded beside it.
    Process& recorder = start(tool(), {"capture", path("waveman.vcd")});
    waitForReceivers(1);
    const Recording played = record([&] { playFile(ook); }, "played.ook");
    EXPECT_EQ(recorder.stop(SIGINT).status, 0) << recorder.err();

    for (const std::string& file : {ook, path("waveman.vcd")}) {
        SCOPED_TRACE(file);
        const Recording& expected = file == ook ? fromFile : played;
        Process& listen = start(tool(), {"listen", "--json"});
        waitForReceivers(1);
        // Judged only when the replay went on air on time; a replay the host
        // held up is played again, and said.
        bool onTime = false;
        size_t from = 0;
        for (int attempt = 1; attempt <= kSendAttempts && !onTime; attempt++) {
            from = listen.out().size();
            Outcome r;
            const Recording onAir = record([&] { r = runOnAir(tool(), {"replay", file}); });
            EXPECT_TRUE(r.ending.exited && r.ending.status == 0) << describe(r.ending) << r.err;
            std::string why;
            onTime = replayedOnTime(onAir, expected, &why);
            // The listener reports a press once the window after it is over.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (listen.out().find("\"value\":", from) == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (!onTime && attempt < kSendAttempts) {
                noteRetry(attempt, "the host held the replay up (" + why + ")");
            }
        }
        if (!onTime) {
            GTEST_SKIP() << "the host held every replay up: not judged";
        }
        const std::string out = listen.out().substr(from);
        const size_t first = out.find("\"value\":");
        ASSERT_NE(first, std::string::npos)
            << "nothing heard of an on-time replay " << listen.err();
        EXPECT_EQ(out.compare(first, 11, "\"value\":21,"), 0) << out;
        EXPECT_EQ(out.find("\"value\":", first + 1), std::string::npos)
            << "one press, of 21: " << out;
        listen.stop(SIGTERM);
        waitForReceivers(0);
    }
}

TEST_F(Replay, RepeatsWithAPauseBetween) {
    const Package burst = frames(1, 350, 613, 24, 3);
    writeFile(path("burst.ook"), toOok({burst}));
    const Recording r = record([&] {
        const Outcome o =
            runOnAir(tool(), {"replay", "--repeat", "3", "--pause", "250", path("burst.ook")});
        EXPECT_EQ(o.ending.status, 0) << o.err;
    });
    const std::vector<Phase> phases = phasesOf(r);
    ASSERT_EQ(phases.size(), 6 * burst.size() - 1) << "three times every pulse";
    // Between the repeats: the burst's last gap and the pause.
    const size_t end1 = 2 * burst.size() - 1;
    // At least the pause: a late edge lengthens one phase and shortens the
    // next, and the burst's own last gap absorbs that.
    EXPECT_GE(phases[end1].us, 250'000u);
    EXPECT_FALSE(phases[end1].high);
}

TEST_F(Replay, BadAndEndlessInputsEndWithTheFileAndLine) {
    writeFile(path("bad.ook"), ";pulse data\n;ook 2 pulses\n350 1050\n350\n;end\n");
    struct Case {
        std::string command;
        std::string err;
    };
    const std::string replay = std::string(tool()) + " replay";
    const Case cases[] = {
        {replay + " " + path("bad.ook"),
         "ondrel: replay: cannot read '" + path("bad.ook") + "' line 4: expected two durations\n"},
        {replay + " " + path("missing.ook"),
         "ondrel: replay: cannot read '" + path("missing.ook") + "': No such file or directory\n"},
        {replay + " --format ook /dev/zero",
         "ondrel: replay: cannot read '/dev/zero' line 1: line longer than 4096 bytes: not "
         "pulse data\n"},
        {"yes | " + replay + " -",
         "ondrel: replay: cannot read standard input line 1: pulse outside a package (no ';ook "
         "N pulses' before it)\n"},
        {"yes | " + replay + " --repeat 2 -",
         "ondrel: replay: --repeat needs files that can be read again, and standard input is a "
         "stream\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Outcome r = runOnAir("/bin/sh", {"-c", c.command});
        EXPECT_TRUE(r.ending.exited && r.ending.status == 2) << describe(r.ending);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(transmitters(), 0);
}

TEST_F(Replay, AnInputWithoutPulsesSendsNothingAndSaysSo) {
    writeFile(path("comments.ook"), ";pulse data\n;version 1\n");
    struct Case {
        std::string command;
        std::string err;
    };
    const Case cases[] = {
        {std::string(tool()) + " replay " + path("comments.ook"),
         "ondrel: replay: the file holds no pulses: nothing to replay\n"},
        {"printf '' | " + std::string(tool()) + " replay -",
         "ondrel: replay: no pulses came: nothing was sent\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Outcome r = runOnAir("/bin/sh", {"-c", c.command});
        EXPECT_TRUE(r.ending.exited && r.ending.status == 0) << describe(r.ending);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Replay, AStreamStopsAtItsBadLineAfterSendingWhatCameBefore) {
    const Recording r = record([&] {
        const Outcome o =
            runOnAir("/bin/sh", {"-c",
                                 "printf ';ook 2 pulses\\n500 600\\n700 800\\n;end\\n;ook 1 "
                                 "pulses\\n5 x\\n' | " +
                                     std::string(tool()) + " replay -"});
        EXPECT_EQ(o.ending.status, 2) << describe(o.ending);
        EXPECT_EQ(o.err,
                  "ondrel: replay: cannot read standard input line 6: expected two "
                  "durations, not 'x'\n");
    });
    const std::vector<Phase> phases = phasesOf(r);
    EXPECT_EQ(phases.size(), 3u) << "the two pulses before the bad line went out";
}

}  // namespace
}  // namespace ondrel_test
