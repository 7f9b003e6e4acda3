// `ondrel replay` on a private air: a capture replayed, from either format,
// gives the remote's value to a listener; repeats and pauses; bad and endless
// inputs end with one line and status 2.
#include <sys/stat.h>

#include <string>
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

TEST_F(Replay, ACaptureReplayedGivesItsValueToAListener) {
    if (!haveCaptures()) {
        GTEST_SKIP() << "no captures folder at " << Programs::capturesDir();
    }
    // The same capture as a .vcd, written by capture itself.
    Process& recorder = start(tool(), {"capture", path("waveman.vcd")});
    waitForReceivers(1);
    playFile(capture("waveman_01_gfile001.ook"));
    EXPECT_EQ(recorder.stop(SIGINT).status, 0) << recorder.err();

    for (const std::string& file : {capture("waveman_01_gfile001.ook"), path("waveman.vcd")}) {
        SCOPED_TRACE(file);
        Process& listen = start(tool(), {"listen", "--json"});
        waitForReceivers(1);
        // The replay writes in real time: a host that stalls it spoils some
        // frames, so it may play again; any other value fails at once.
        bool heard = false;
        for (int attempt = 1; attempt <= kSendAttempts && !heard; attempt++) {
            const Outcome r = runOnAir(tool(), {"replay", file});
            EXPECT_TRUE(r.ending.exited && r.ending.status == 0) << describe(r.ending) << r.err;
            heard = listen.waitForOutput("\"value\":", std::chrono::seconds(15));
            if (!heard && attempt < kSendAttempts) {
                noteRetry(attempt, "listen heard nothing of the replay");
            }
        }
        EXPECT_TRUE(heard) << listen.err();
        // Every press is of 21. A stall longer than the window in the middle
        // of a replay makes its later frames a press of their own, so the
        // presses are not counted here (listen's own tests count them, in
        // frames played without a stall).
        const std::string out = listen.out();
        EXPECT_NE(out.find("\"value\":21,"), std::string::npos) << out;
        for (size_t at = out.find("\"value\":"); at != std::string::npos;
             at = out.find("\"value\":", at + 1)) {
            EXPECT_EQ(out.compare(at, 11, "\"value\":21,"), 0) << "only presses of 21: " << out;
        }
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
