// ondrel-air as a black box: its help, its errors, and a play -> record round
// trip through the air.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gpio/sim/medium.h"
#include "pulses/ook.h"
#include "support.h"

namespace {

using ondrel::ook::Package;
using ondrel::test::run;

// Runs the ondrel-air binary as a child process and judges it by exit status, output, the files it
// writes and the state of the air it joins. Each test gets an air name and a temporary folder of
// its own, both removed afterwards, so a test must let its own players and recorders end with its
// body. Commands that finish by themselves go through air() or run(), while players and recorders
// that must overlap with something else are held as Child objects. Tests that record a
// transmission wait until status lists the recorder before they play, and stop it with a signal
// before they read its file.
class OndrelAirTest : public ::testing::Test {
protected:
    void SetUp() override {
        air_ = ondrel::test::privateAirName();
        char tmpl[] = "/tmp/ondrel-air-test.XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs this writable array and not a
        // string literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The air's file lives under /dev/shm, outside dir_, so deleting the folder alone would
        // leave it behind.
        ondrel::air::Medium::remove(air_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path goes to a child process. A failed write is not reported here.
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // Puts the program and the private air in front, so {"status"} becomes ONDREL_AIR --air NAME
    // status. It returns only when the command has ended.
    ondrel::test::Run air(std::vector<std::string> args) {
        args.insert(args.begin(), {ONDREL_AIR, "--air", air_});
        return run(args);
    }

    std::string air_;
    std::string dir_;
};

TEST_F(OndrelAirTest, HelpExplainsEveryCommand) {
    for (const char* flag : {"--help", "-h"}) {
        const auto r = run({ONDREL_AIR, flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        // The same idiom serves for the other prefix checks.
        EXPECT_EQ(r.out.rfind("Usage: ondrel-air [--air NAME] COMMAND", 0), 0u) << r.out;
        for (const char* word : {"play FILE.ook", "record", "--seconds", "status", "--air NAME"}) {
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        }
    }
}

TEST_F(OndrelAirTest, UsageErrorsGoToStandardErrorWithStatus2) {
    // Each entry is what follows the program name. They go through run() and not air(), because
    // some of them test a missing or malformed --air and the first has no arguments at all.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--bogus", "status"},
        {"play"},
        {"record"},
        {"record", "a.ook", "b.ook"},
        {"record", "--seconds", "0", "a.ook"},
        {"record", "--seconds", "soon", "a.ook"},
        {"record", "--seconds"},
        {"record", "--gap", "0", "a.ook"},
        {"record", "--gap=-5", "a.ook"},
        {"record", "--frames", "a.ook"},
        {"status", "extra"},
        {"--air"},
        {"--air", "no/slash", "status"},
        {"--air", "", "status"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {ONDREL_AIR};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string shown;
        // The quotes keep an empty argument visible in the trace: the last case shows as '--air'
        // '' 'status'.
        for (const auto& a : args)
            shown += " '" + a + "'";
        SCOPED_TRACE(shown);
        const auto r = run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("ondrel-air: ", 0), 0u) << r.err;
    }
}

TEST_F(OndrelAirTest, AFileThatCannotBeReadIsNamedWithItsLine) {
    const std::string good = write("good.ook", ";ook 1 pulses\n350 1050\n;end\n");
    const std::string bad = write("bad.ook", ";pulse data\n;ook 2 pulses\n350 1050\n350\n;end\n");
    const std::string missing = dir_ + "/missing.ook";
    struct Case {
        std::vector<std::string> files;
        std::string err;
    };
    // The readable file comes before the bad one on purpose: a player that sent each file as soon
    // as it had read it would already have created the air by the time it failed.
    const Case cases[] = {
        {{missing}, "ondrel-air: cannot read '" + missing + "': No such file or directory\n"},
        {{good, bad}, "ondrel-air: cannot read '" + bad + "' line 4: expected two durations\n"},
        {{dir_}, "ondrel-air: cannot read '" + dir_ + "': Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = {"play"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        const auto r = air(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(ondrel::test::shmExists(air_)) << "nothing is sent before every file is read";
    }
}

TEST_F(OndrelAirTest, StatusNamesWhoHoldsTheCarrierAndListsTheUsersAirs) {
    auto r = air({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("air '" + air_ + "': not in use\nairs of user ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("an air joins the processes of one user"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("  " + air_ + "\n"), std::string::npos) << "unused, so not listed";
    EXPECT_EQ(r.err, "");

    // A transmitter that holds the carrier on jams the air: status names it.
    const std::string file = write("long.ook", ondrel::ook::format({{{10'000'000, 1000}}}, ""));
    // The ten-second pulse keeps the carrier up while status is polled. Nothing waits for this
    // player: the Child destructor kills and reaps it when the test body ends, before TearDown
    // removes the air.
    ondrel::test::Child player({ONDREL_AIR, "--air", air_, "play", file}, {});
    const std::string pid = std::to_string(player.pid());
    const std::string held = "carrier on, held by pid " + pid + " (ondrel-air) pin -";
    // The lambda assigns to the outer r, so the checks after the loop look at the same output that
    // satisfied the condition.
    ASSERT_TRUE(ondrel::test::eventually([&] {
        r = air({"status"});
        return r.out.find(held) != std::string::npos;
    })) << r.out;
    EXPECT_NE(r.out.find("\n  pid " + pid + "  pin -  high  ondrel-air\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n  " + air_ + "\n"), std::string::npos)
        << "in the user's airs: " << r.out;
}

TEST_F(OndrelAirTest, RecordingSilenceForSomeSecondsGivesAnEmptyValidFile) {
    const std::string out = dir_ + "/silence.ook";
    const auto r = air({"record", "--seconds", "0.2", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::ifstream in(out);
    ASSERT_TRUE(in);
    const auto parsed = ondrel::ook::parse(in);
    EXPECT_TRUE(parsed.ok);
    EXPECT_TRUE(parsed.packages.empty());

    const auto toStdout = air({"record", "--seconds", "0.1", "-"});
    EXPECT_EQ(toStdout.status, 0);
    EXPECT_EQ(toStdout.out.rfind(";pulse data\n;version 1\n;timescale 1us\n", 0), 0u);

    // A destination that cannot be written gives status 1, whereas bad usage and unreadable input
    // give 2.
    const auto unwritable = air({"record", "--seconds", "0.1", dir_ + "/no/such/dir.ook"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.err.rfind("ondrel-air: cannot write '", 0), 0u) << unwritable.err;
}

TEST_F(OndrelAirTest, APlayStoppedBySignalDropsTheCarrierAndLeavesTheAir) {
    // One pulse of ten seconds: the signal comes while the carrier is on.
    const std::string file = write("long.ook", ondrel::ook::format({{{10'000'000, 1000}}}, ""));
    std::string error;
    auto watcher = ondrel::air::Medium::attach(air_, &error);
    ASSERT_TRUE(watcher) << error;
    const int slot = watcher->addReceiver(-1);
    // Taken before the player starts, so that the first edge next() delivers is the player's
    // rising one.
    uint64_t cursor = watcher->writeIndex();

    ondrel::test::Child player({ONDREL_AIR, "--air", air_, "play", file}, {});
    ondrel::air::Edge e{};
    uint64_t lost = 0;
    ASSERT_TRUE(ondrel::test::eventually([&] { return watcher->next(slot, &cursor, &e, &lost); }));
    EXPECT_EQ(e.level, 1);
    kill(player.pid(), SIGTERM);
    const int st = player.wait();
    // The player must exit by itself with 128 + 15 = 143, not be killed by the signal. run() folds
    // both outcomes into the same number, so the raw wait status is examined here.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM);
    // The earlier successful next() moved the cursor past the rising edge, so this one waits for
    // the edge after it.
    ASSERT_TRUE(ondrel::test::eventually([&] { return watcher->next(slot, &cursor, &e, &lost); }));
    EXPECT_EQ(e.level, 0) << "the carrier falls when the player stops";
    const auto status = air({"status"});
    EXPECT_NE(status.out.find("carrier off"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("transmitters: 0\n"), std::string::npos) << status.out;
}

TEST_F(OndrelAirTest, RecordWritesIntoDevicesAndFifosAndFollowsSymlinks) {
    // A device node stays what it is.
    auto r = air({"record", "--seconds", "0.05", "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    // Writing a temporary file and renaming it over the destination would replace the node with a
    // regular file, given the rights to do so. The type is therefore checked after the recording.
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null is no longer a device";
    // /dev/full takes nothing: a failure, not success.
    r = air({"record", "--seconds", "0.05", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A FIFO feeds its reader.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader must be open first: opening a FIFO for writing blocks until there is one, and
    // run() would then wait on a stuck recorder. O_NONBLOCK lets this open return although no
    // writer exists yet.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    r = air({"record", "--seconds", "0.05", fifo});
    EXPECT_EQ(r.status, 0) << r.err;
    // Zeroed and read one byte short, so the buffer is a terminated string whatever length
    // arrives.
    char buf[256] = {};
    EXPECT_GT(read(reader, buf, sizeof buf - 1), 0);
    close(reader);
    EXPECT_EQ(std::string(buf).rfind(";pulse data\n", 0), 0u) << buf;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A symlink is followed; the file it names keeps its mode.
    const std::string target = write("target.ook", "old");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    const std::string link = dir_ + "/link.ook";
    // The link's target is relative, so it resolves against the folder of the link, not the
    // working directory of the recorder.
    ASSERT_EQ(symlink("target.ook", link.c_str()), 0);
    r = air({"record", "--seconds", "0.05", link});
    EXPECT_EQ(r.status, 0) << r.err;
    // lstat examines the link itself; the stat below examines the file behind it.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the symlink was replaced";
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::ifstream in(target);
    EXPECT_TRUE(ondrel::ook::parse(in).ok);

    // A new file gets 0666 less the umask.
    const mode_t mask = umask(0027);
    const std::string fresh = dir_ + "/fresh.ook";
    // The child inherits the mask set above: 0666 & ~0027 = 0640.
    r = air({"record", "--seconds", "0.05", fresh});
    // Restored before any assertion can leave the test early, since the mask belongs to the whole
    // test process.
    umask(mask);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The four entries are the FIFO, target.ook, link.ook and fresh.ook.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator{}),
              4)
        << "a temporary file was left behind";
}

TEST_F(OndrelAirTest, AnEndlessInputIsAnErrorWithItsLineNotAnAbort) {
    struct Case {
        std::string command;
        std::string err;
    };
    // Pasted into shell commands unquoted, which works for the air because privateAirName() leaves
    // only letters, digits, '-', '_' and '.'.
    const std::string play = std::string(ONDREL_AIR) + " --air " + air_ + " play";
    const Case cases[] = {
        {play + " /dev/zero",
         "ondrel-air: cannot read '/dev/zero' line 1: line longer than 4096 bytes"},
        {"yes | " + play + " -", "ondrel-air: cannot read standard input line 1: pulse outside"},
        {"(echo ';ook 4294967295 pulses'; yes '1 1') | " + play + " -",
         "ondrel-air: cannot read standard input line 1: a package of 4294967295 pulses is "
         "beyond the limit of 100000"},
        {"(echo ';ook 100000 pulses'; yes '0 0') | " + play + " -",
         "ondrel-air: cannot read standard input line 100002: more pulses than the 100000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A pipeline's status is that of its last command, so the shell hands on the player's
        // status and not that of yes.
        const auto r = run({"/bin/sh", "-c", c.command});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
}

TEST_F(OndrelAirTest, EmptyFilesPlayNothingAndSaySo) {
    const std::string empty = write("empty.ook", "");
    const std::string comments = write("comments.ook", ";pulse data\n;version 1\n\n");
    const auto r = air({"play", empty, comments});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ondrel-air: '" + empty + "' holds no pulses: nothing to play\nondrel-air: '" +
                         comments + "' holds no pulses: nothing to play\n");
    // With no pulses to send, the player does not even create the air.
    EXPECT_FALSE(ondrel::test::shmExists(air_));
    const auto piped = run(
        {"/bin/sh", "-c", "printf '' | " + std::string(ONDREL_AIR) + " --air " + air_ + " play -"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "ondrel-air: standard input holds no pulses: nothing to play\n");
}

TEST_F(OndrelAirTest, AStreamedInputStopsAtABadLineAfterSendingWhatCameBefore) {
    const std::string out = dir_ + "/out.ook";
    ondrel::test::Child recorder({ONDREL_AIR, "--air", air_, "record", out}, {});
    // Playing before the recorder is listed could lose the first edges, as it would not yet be on
    // the air.
    const std::string listed = "pid " + std::to_string(recorder.pid()) + "  pin -  lost 0";
    ASSERT_TRUE(ondrel::test::eventually(
        [&] { return air({"status"}).out.find(listed) != std::string::npos; }));
    const auto r = run({"/bin/sh", "-c",
                        "printf ';ook 2 pulses\\n500 600\\n700 300000\\n;end\\n;ook 1 "
                        "pulses\\n5 x\\n' | " +
                            std::string(ONDREL_AIR) + " --air " + air_ + " play -"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "ondrel-air: cannot read standard input line 6: expected two durations, "
              "not 'x'\n");
    // Without --seconds the recording runs until a signal; SIGINT is its normal end, with status 0
    // and the file written.
    kill(recorder.pid(), SIGINT);
    ASSERT_EQ(recorder.wait(), 0) << recorder.errors();
    std::ifstream in(out);
    const auto recorded = ondrel::ook::parse(in);
    ASSERT_TRUE(recorded.ok) << recorded.error;
    ASSERT_EQ(recorded.packages.size(), 1u);
    ASSERT_EQ(recorded.packages[0].size(), 2u);
    EXPECT_EQ(recorded.packages[0][0], (ondrel::ook::Pulse{500, 600}));
    // The last gap is left out because it depends on when the recorder was stopped.
    EXPECT_EQ(recorded.packages[0][1].pulseUs, 700u);
}

TEST_F(OndrelAirTest, RecordingToAPipeWritesEachBurstOnceTheAirIsQuiet) {
    ondrel::test::Child recorder({ONDREL_AIR, "--air", air_, "record", "--gap", "30", "-"}, {});
    const std::string listed = "pid " + std::to_string(recorder.pid()) + "  pin -  lost 0";
    ASSERT_TRUE(ondrel::test::eventually(
        [&] { return air({"status"}).out.find(listed) != std::string::npos; }));
    // The burst ends in a minute's silence of the player: the package must
    // come out while the player still waits, not once the next burst or the
    // end comes.
    const std::string file = write(
        "burst.ook", ondrel::ook::format({{{350, 1050}, {1050, 350}, {350, 60'000'000}}}, ""));
    ondrel::test::Child player({ONDREL_AIR, "--air", air_, "play", file}, {});
    std::string line;
    std::vector<std::string> lines;
    // readLine gives up after 30 seconds, well inside the 60-second silence, so a package held
    // back until the player ends fails the test.
    while (recorder.readLine(&line) && line != ";end") {
        lines.push_back(line);
    }
    EXPECT_EQ(line, ";end");
    // Status 143 shows that the player was still waiting out its gap when the package arrived.
    kill(player.pid(), SIGTERM);
    const int played = player.wait();
    EXPECT_TRUE(WIFEXITED(played) && WEXITSTATUS(played) == 128 + SIGTERM)
        << "the player had ended before the package came";
    kill(recorder.pid(), SIGINT);
    EXPECT_EQ(recorder.wait(), 0);
    // ";end" itself is not stored, so the last four lines are the package header and its three
    // pulses.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], ";ook 3 pulses");
    EXPECT_EQ(lines[lines.size() - 3], "350 1050");
    EXPECT_EQ(lines[lines.size() - 2], "1050 350");
    // The last gap is the quiet seen when it was written: at least the gap.
    char* end = nullptr;
    // The first call leaves end just after the pulse, where the second starts on the gap; a
    // terminator after that shows the line held two numbers only.
    const unsigned long pulse = std::strtoul(lines.back().c_str(), &end, 10);
    const unsigned long gap = std::strtoul(end, &end, 10);
    EXPECT_EQ(*end, '\0') << lines.back();
    EXPECT_EQ(pulse, 350u);
    EXPECT_GT(gap, 30'000u);
}

// Protocol 1, code 613 as 24 bits, ten frames in one package: what the
// sender puts on air, and what rtl_433's decoder line of the captures'
// README recognises.
Package transmission613() {
    Package p;
    for (int frame = 0; frame < 10; frame++) {
        // Highest bit first. A one is 1050 on and 350 off, a zero the reverse, so each bit lasts
        // 1400 us.
        for (int bit = 23; bit >= 0; bit--) {
            p.push_back((613 >> bit) & 1 ? ondrel::ook::Pulse{1050, 350}
                                         : ondrel::ook::Pulse{350, 1050});
        }
        // The closing pulse makes 25 per frame, 250 in all; its gap is 31 times 350 us.
        p.push_back({350, 10850});
    }
    return p;
}

TEST_F(OndrelAirTest, PlayThenRecordIsExactToTheMicrosecond) {
    Package first = transmission613();
    first.back().gapUs = 300'000;  // a silence that ends the burst
    // Uneven values down to 1 us, so that any rounding on the way would show.
    const Package second = {{123, 4567}, {1, 1}, {9, 77}, {2000, 5000}};
    const std::string in1 = write("in1.ook", ondrel::ook::format({first}, "by a test"));
    const std::string in2 = write("in2.ook", ondrel::ook::format({second}, "by a test"));
    const std::string out = dir_ + "/out.ook";

    ondrel::test::Child recorder({ONDREL_AIR, "--air", air_, "record", out}, {});
    const std::string listed = "pid " + std::to_string(recorder.pid()) + "  pin -  lost 0";
    ASSERT_TRUE(ondrel::test::eventually(
        [&] { return air({"status"}).out.find(listed) != std::string::npos; }));

    const auto played = air({"play", in1, in2});
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_EQ(played.out, "");
    kill(recorder.pid(), SIGINT);
    const int st = recorder.wait();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0) << recorder.errors();
    EXPECT_EQ(recorder.restOfOutput(), "") << "nothing on stdout when recording to a file";

    std::ifstream in(out);
    ASSERT_TRUE(in) << out;
    const auto recorded = ondrel::ook::parse(in);
    ASSERT_TRUE(recorded.ok) << recorded.line << ": " << recorded.error;
    ASSERT_EQ(recorded.packages.size(), 2u);
    // Even the last gap is exact here, because the first edge of the second package ends it.
    EXPECT_EQ(recorded.packages[0], first);
    // The last gap is the silence seen until the recording stopped, which came
    // after the player had waited its scheduled gap out.
    ASSERT_EQ(recorded.packages[1].size(), second.size());
    for (size_t i = 0; i + 1 < second.size(); i++) {
        EXPECT_EQ(recorded.packages[1][i], second[i]) << "pulse " << i;
    }
    EXPECT_EQ(recorded.packages[1].back().pulseUs, second.back().pulseUs);
    EXPECT_GE(recorded.packages[1].back().gapUs, second.back().gapUs);

    // Reached only after the exact comparison, so a skip concerns the decoding alone.
    if (access("/usr/bin/rtl_433", X_OK) != 0) {
        GTEST_SKIP()
            << "rtl_433 (Debian package rtl-433) is not installed: the recording was not decoded";
    }
    // The gap limit of 5950 lies between a bit's longest gap, 1050, and the 10850 after each
    // frame, so every frame becomes a row of its own.
    const std::string decoder =
        "n=P1,m=OOK_PWM,s=350,l=1050,t=63,g=5950,r=13562,bits=25,repeats>=2,invert,unique,"
        "get=@0:{24}:code";
    // From the file's own folder: rtl_433 reads a sample rate out of any part
    // of its input's path that looks like one, such as a temporary folder's
    // random "4K4".
    const auto decoded =
        run({"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir_, "/usr/bin/rtl_433",
             "-R", "0", "-F", "json", "-M", "time:off", "-X", decoder, "-r", "./out.ook"});
    // 613 is 0x265, so the 24 bits read 000265; the closing pulse counts as a 25th bit, a zero,
    // padded to the final digit 0.
    EXPECT_NE(
        decoded.out.find("\"count\" : 10, \"num_rows\" : 10, \"len\" : 25, \"data\" : \"0002650\", "
                         "\"code\" : 613}"),
        std::string::npos)
        << decoded.out << decoded.err;
}

}  // namespace
