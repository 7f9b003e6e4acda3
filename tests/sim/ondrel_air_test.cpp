// ondrel-air as a black box: its help, its errors, and a play -> record round
// trip through the air.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gpio/sim/medium.h"
#include "pulses/ook.h"
#include "support.h"

namespace {

using ondrel::ook::Package;
using ondrel::test::run;

class OndrelAirTest : public ::testing::Test {
protected:
    void SetUp() override {
        air_ = ondrel::test::privateAirName();
        char tmpl[] = "/tmp/ondrel-air-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        ondrel::air::Medium::remove(air_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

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
        EXPECT_EQ(r.out.rfind("Usage: ondrel-air [--air NAME] COMMAND", 0), 0u) << r.out;
        for (const char* word : {"play FILE.ook", "record", "--seconds", "status", "--air NAME"}) {
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        }
    }
}

TEST_F(OndrelAirTest, UsageErrorsGoToStandardErrorWithStatus2) {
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

TEST_F(OndrelAirTest, StatusOfAnAirThatNobodyUses) {
    const auto r = air({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "air '" + air_ + "': not in use\n");
    EXPECT_EQ(r.err, "");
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
    uint64_t cursor = watcher->writeIndex();

    ondrel::test::Child player({ONDREL_AIR, "--air", air_, "play", file}, {});
    ondrel::air::Edge e{};
    uint64_t lost = 0;
    ASSERT_TRUE(ondrel::test::eventually([&] { return watcher->next(slot, &cursor, &e, &lost); }));
    EXPECT_EQ(e.level, 1);
    kill(player.pid(), SIGTERM);
    const int st = player.wait();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM);
    ASSERT_TRUE(ondrel::test::eventually([&] { return watcher->next(slot, &cursor, &e, &lost); }));
    EXPECT_EQ(e.level, 0) << "the carrier falls when the player stops";
    const auto status = air({"status"});
    EXPECT_NE(status.out.find("carrier off"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("transmitters: 0\n"), std::string::npos) << status.out;
}

// Protocol 1, code 613 as 24 bits, ten frames in one package: what the
// sender puts on air, and what rtl_433's decoder line of the captures'
// README recognises.
Package transmission613() {
    Package p;
    for (int frame = 0; frame < 10; frame++) {
        for (int bit = 23; bit >= 0; bit--) {
            p.push_back((613 >> bit) & 1 ? ondrel::ook::Pulse{1050, 350}
                                         : ondrel::ook::Pulse{350, 1050});
        }
        p.push_back({350, 10850});
    }
    return p;
}

TEST_F(OndrelAirTest, PlayThenRecordIsExactToTheMicrosecond) {
    Package first = transmission613();
    first.back().gapUs = 300'000;  // a silence that ends the burst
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
    EXPECT_EQ(recorded.packages[0], first);
    // The last gap is the silence seen until the recording stopped, which came
    // after the player had waited its scheduled gap out.
    ASSERT_EQ(recorded.packages[1].size(), second.size());
    for (size_t i = 0; i + 1 < second.size(); i++) {
        EXPECT_EQ(recorded.packages[1][i], second[i]) << "pulse " << i;
    }
    EXPECT_EQ(recorded.packages[1].back().pulseUs, second.back().pulseUs);
    EXPECT_GE(recorded.packages[1].back().gapUs, second.back().gapUs);

    if (access("/usr/bin/rtl_433", X_OK) != 0) {
        GTEST_SKIP()
            << "rtl_433 (Debian package rtl-433) is not installed: the recording was not decoded";
    }
    const std::string decoder =
        "n=P1,m=OOK_PWM,s=350,l=1050,t=63,g=5950,r=13562,bits=25,repeats>=2,invert,unique,"
        "get=@0:{24}:code";
    const auto decoded = run(
        {"/usr/bin/rtl_433", "-R", "0", "-F", "json", "-M", "time:off", "-X", decoder, "-r", out});
    EXPECT_NE(
        decoded.out.find("\"count\" : 10, \"num_rows\" : 10, \"len\" : 25, \"data\" : \"0002650\", "
                         "\"code\" : 613}"),
        std::string::npos)
        << decoded.out << decoded.err;
}

}  // namespace
