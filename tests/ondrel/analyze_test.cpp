// `ondrel analyze` as a command: the table it prints for a capture, from a
// file, from standard input and live from `ondrel capture -` through an
// interrupt; its JSON; and what it says, with which status, when no row
// describes the capture or the command line is wrong.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace ondrel_test {
namespace {

const char* tool() { return ONDREL_TOOL; }

const char* const kX10Table =
    "[protocols.x10]\n"
    "pulse_us = 558\n"
    "sync = [16, 8]\n"
    "zero = [1, 1]\n"
    "one = [1, 3]\n"
    "sync_first = true\n"
    "bits = 32\n"
    "trailer = [1, 72]\n"
    "repeat = 6\n"
    "inverted = false\n";

class Analyze : public AirTest {
protected:
    void SetUp() override {
        AirTest::SetUp();
        struct stat s;
        if (stat(Programs::capturesDir(), &s) != 0) {
            GTEST_SKIP() << "no captures folder at " << Programs::capturesDir();
        }
    }
    static std::string capture(const std::string& name) {
        return std::string(Programs::capturesDir()) + "/" + name;
    }
};

TEST_F(Analyze, PrintsTheTableForAFileAndForStandardInput) {
    const std::string x10 = capture("x10_01_record-x10-b1-on-001.ook");
    Outcome r = runOnAir(tool(), {"analyze", "--name", "x10", x10});
    EXPECT_EQ(r.ending.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("# ondrel analyze: " + x10 + "\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("#   1888420095 (0x708F00FF), 32 bits: 6 frames, 1 press\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("#   rtl_433 -R 0 -X 'n=x10,m=OOK_PPM,"), std::string::npos) << r.out;
    ASSERT_GE(r.out.size(), std::string(kX10Table).size());
    EXPECT_EQ(r.out.substr(r.out.size() - std::string(kX10Table).size()), kX10Table);

    // Named after the file by default; "remote" from standard input.
    r = runOnAir(tool(), {"analyze", x10});
    EXPECT_NE(r.out.find("\n[protocols.x10_01_record-x10-b1-on-001]\n"), std::string::npos);
    r = runOnAir("/bin/sh", {"-c", std::string(tool()) + " analyze - < " + x10});
    EXPECT_EQ(r.ending.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("# ondrel analyze: standard input\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n[protocols.remote]\n"), std::string::npos);

    r = runOnAir(tool(), {"analyze", "--json", "--name", "x10", x10});
    EXPECT_EQ(r.ending.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    EXPECT_EQ(j["protocol"]["name"], "x10");
    EXPECT_EQ(j["toml"], kX10Table);
    EXPECT_EQ(j["codes"][0]["value"], 0x708F00FF);
    EXPECT_EQ(j["codes"][0]["frames"], 6);
    EXPECT_FALSE(j.contains("error"));
}

// What no row describes ends with status 1 and its reason, after what was
// found; a wrong command line with status 2.
TEST_F(Analyze, SaysWhyWhenNoRowFitsAndRefusesBadArguments) {
    const std::string gate = capture("cardin_01_S466-TX2_01.ook");
    Outcome r = runOnAir(tool(), {"analyze", gate});
    EXPECT_EQ(r.ending.status, 1);
    EXPECT_EQ(r.err, "ondrel: analyze: no protocol row for '" + gate +
                         "': the frames use four pulse-and-gap pairs for their bits; a row has "
                         "two, zero and one, so no row of this form describes them\n");
    EXPECT_NE(r.out.find("# Frames: 24 repeated, of 25 pulses each"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("#   bit      1413/1368 us     2/2     x168\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("[protocols."), std::string::npos);

    r = runOnAir(tool(), {"analyze", "--json", gate});
    EXPECT_EQ(r.ending.status, 1);
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["frames"], 24);
    EXPECT_FALSE(j.contains("protocol"));
    EXPECT_EQ(j["error"].get<std::string>().rfind("the frames use four", 0), 0u);

    writeFile(path("bad.ook"), ";ook 1 pulses\n1 2 3\n;end\n");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } bad[] = {
        {{"--name", "9lives", gate},
         "ondrel: analyze: --name must be a letter, then letters, digits, '-' and '_', and not "
         "selflearning (got '9lives')\n"},
        {{path("bad.ook")},
         "ondrel: analyze: cannot read '" + path("bad.ook") + "' line 2: expected two durations\n"},
        {{path("none.ook")},
         "ondrel: analyze: cannot read '" + path("none.ook") + "': No such file or directory\n"},
        {{}, "ondrel: analyze: FILE is required\n"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = {"analyze"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = runOnAir(tool(), args);
        EXPECT_EQ(r.ending.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// Whether the process pid catches SIGINT, from its status in /proc.
bool catchesInterrupt(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
        }
    }
    return false;
}

// The ondrel processes of a process group.
std::vector<pid_t> toolsOfGroup(pid_t group) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
        const auto pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (pid <= 0 || !std::getline(stat, line) || line.find("(ondrel) ") == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state;
        pid_t parent = 0;
        pid_t pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (pgrp == group) {
            pids.push_back(pid);
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return pids;
}

// Live: `ondrel capture - | ondrel analyze -` while a remote's frames are on
// air, then an interrupt of the whole pipeline as Ctrl-C sends it. analyze
// reads on to the end of what came and proposes the row. (tee shows when the
// capture has written the burst.)
TEST_F(Analyze, ReadsALiveCaptureThroughAnInterrupt) {
    const std::string burst = path("burst.ook");
    const std::string script =
        "trap : INT; \"$0\" capture - | tee \"$1\" | \"$0\" analyze --name x10 -; echo status $?";
    Process& pipeline = start("/usr/bin/setsid", {"/bin/sh", "-c", script, tool(), burst});
    // Whatever happens, the whole group ends with the test: stopping the
    // shell alone would leave the pipeline running.
    struct GroupStop {
        pid_t group;
        ~GroupStop() { kill(-group, SIGTERM); }
    } groupStop{pipeline.pid()};
    waitForReceivers(1);
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    // Ready once analyze catches SIGINT; capture only blocks it. (An
    // emulator that catches every signal itself shows both as catching it
    // from the start, and tells nothing.)
    const auto catching = [&] {
        const std::vector<pid_t> tools = toolsOfGroup(pipeline.pid());
        return std::make_pair(tools.size(),
                              std::count_if(tools.begin(), tools.end(), catchesInterrupt));
    };
    auto seen = catching();
    while (!(seen.first == 2 && seen.second != 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        seen = catching();
    }
    if (seen.first == 2 && seen.second == 2) {
        GTEST_SKIP()
            << "both ondrel processes catch SIGINT (an emulator's own handlers): no way to "
               "see when analyze is ready for it";
    }
    ASSERT_EQ(seen, std::make_pair(size_t{2}, std::ptrdiff_t{1})) << "analyze never caught SIGINT";

    playFile(capture("x10_01_record-x10-b1-on-001.ook"));
    while (readFile(burst).find(";end\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(readFile(burst).find(";end\n"), std::string::npos) << pipeline.err();
    ASSERT_EQ(kill(-pipeline.pid(), SIGINT), 0);
    const auto ending = pipeline.waitExit();
    ASSERT_TRUE(ending.has_value());
    const std::string out = pipeline.out();
    // (A frame that a busy host spoiled in the sending is not read: the
    // count is not judged.)
    EXPECT_NE(out.find("#   1888420095 (0x708F00FF), 32 bits: "), std::string::npos)
        << out << pipeline.err();
    EXPECT_NE(out.find("\n[protocols.x10]\npulse_us = "), std::string::npos) << out;
    EXPECT_NE(out.find("\nstatus 0\n"), std::string::npos) << out << pipeline.err();
}

}  // namespace
}  // namespace ondrel_test
