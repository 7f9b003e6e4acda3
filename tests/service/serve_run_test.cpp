// `ondrel serve` running, without a broker: which files it takes as a user
// and as the service, and what it does when the reader of its events leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/rtl433.h"
#include "harness.h"

namespace ondrel_test {
namespace {

const char* kTwoCodes =
    "[kitchen]\n"
    "kind = \"pair\"\nprotocol = 1\nbits = 24\npulse_us = 369\non = 21\noff = 20\n"
    "\n[bell]\n"
    "kind = \"button\"\nprotocol = 1\nbits = 24\npulse_us = 368\ncode = 9524879\n";

std::string capture(const char* name) { return std::string(Programs::capturesDir()) + "/" + name; }

class ServeRunTest : public AirTest {
protected:
    static bool waitForErr(const Process& p, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (p.err().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

TEST_F(ServeRunTest, PrintedEventsStopWhenTheirReaderLeavesAndTheServiceGoesOn) {
    std::ofstream(path("codes.toml")) << kTwoCodes;
    ASSERT_EQ(mkfifo(path("events").c_str(), 0600), 0);
    // Open first, without waiting for the writer, so that the shell's
    // redirection finds a reader.
    const int reader = open(path("events").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // `ondrel serve --print-events | head -1`, with the pipe in the test's hand.
    Process& serve =
        start("/bin/sh",
              {"-c", "exec \"$0\" \"$@\" > \"$EVENTS\"", ONDREL_TOOL, "serve", "--config",
               "/dev/null", "--print-events", "--codes", path("codes.toml")},
              {"EVENTS=" + path("events")});
    waitForReceivers(1);
    playFile(capture("door_bell_01_gfile002.ook"));
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{reader, POLLIN, 0};
        poll(&p, 1, 100);
        char buf[4096];
        const ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0)
            line.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(line.find("\"value\":9524879"), std::string::npos) << line << serve.err();
    close(reader);

    playFile(capture("waveman_01_gfile001.ook"));
    EXPECT_TRUE(waitForErr(serve,
                           "--print-events: standard output failed (Broken pipe); no more "
                           "events are printed there"))
        << serve.err();
    // Said once, however many events follow.
    playFile(capture("waveman_01_gfile002.ook"));
    EXPECT_EQ(waitpid(serve.pid(), nullptr, WNOHANG), 0) << "the service ended";
    const Ending end = serve.stop(SIGTERM);
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end) << serve.err();
    const std::string err = serve.err();
    EXPECT_EQ(err.find("standard output failed"), err.rfind("standard output failed")) << err;
}

TEST_F(ServeRunTest, TheServiceReadsItsStateDirectoryAndAUserTheirOwnFiles) {
    const std::string state = path("state");
    const std::string config = path("config");
    ASSERT_EQ(mkdir(state.c_str(), 0750), 0);
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((config + "/ondrel").c_str(), 0700), 0);
    std::ofstream(state + "/codes.toml") << kTwoCodes;
    std::ofstream(config + "/ondrel/codes.toml")
        << "[lamp]\nkind = \"button\"\nprotocol = 1\nbits = 24\npulse_us = 350\ncode = 5\n";

    struct Case {
        const char* who;
        std::vector<std::string> env;
        std::string said;
    } const cases[] = {
        {"the service",
         {"STATE_DIRECTORY=" + state, "XDG_CONFIG_HOME=" + config},
         "codes: 2 learned in " + state + "/codes.toml"},
        {"a user",
         {"STATE_DIRECTORY=", "XDG_CONFIG_HOME=" + config},
         "codes: 1 learned in " + config + "/ondrel/codes.toml"},
        {"a user with nothing learned",
         {"STATE_DIRECTORY=", "XDG_CONFIG_HOME=" + path("none")},
         "codes: none learned yet (no " + path("none") + "/ondrel/codes.toml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        Process& serve =
            start(ONDREL_TOOL, {"serve", "--config", "/dev/null", "--print-events"}, c.env);
        EXPECT_TRUE(waitForErr(serve, c.said)) << serve.err();
        const Ending end = serve.stop(SIGTERM);
        EXPECT_TRUE(end.exited && end.status == 0) << describe(end) << serve.err();
    }

#if ONDREL_TEST_HAVE_WEB
    // The page's token: the user's own, in a private folder made for it.
    const std::string fresh = path("fresh");
    Process& serve = start(ONDREL_TOOL, {"serve", "--config", "/dev/null", "--http", "127.0.0.1:0"},
                           {"STATE_DIRECTORY=", "XDG_CONFIG_HOME=" + fresh});
    ASSERT_TRUE(waitForErr(serve, "web page at")) << serve.err();
    struct stat folder {};
    struct stat token {};
    ASSERT_EQ(stat((fresh + "/ondrel").c_str(), &folder), 0);
    ASSERT_EQ(stat((fresh + "/ondrel/http-token").c_str(), &token), 0) << serve.err();
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(token.st_mode & 0777, 0600u);
    serve.stop(SIGTERM);
#endif
}

// rtl_433's options come from serve.conf one argument a line, every line
// taken (here decoder 51 alone, which reads the self-learning family when the
// rows are not among the decoders); its events are printed like any other.
TEST_F(ServeRunTest, Rtl433sOptionsComeFromServeConfOneArgumentALine) {
    if (ondrel::app::findProgram("rtl_433").empty()) {
        GTEST_SKIP() << "rtl_433 not found on PATH (Debian package rtl-433; scripts/deps installs "
                        "it)";
    }
    std::ofstream(path("serve.conf")) << "print-events = true\ndecoders = class,rtl_433\n"
                                         "rtl433-option = -R\nrtl433-option = 51\n";
    Process& serve = start(
        ONDREL_TOOL, {"serve", "--config", path("serve.conf"), "--codes", path("codes.toml")});
    waitForReceivers(1);
    EXPECT_TRUE(waitForErr(serve, "decoders class,rtl_433")) << serve.err();
    const Outcome sent = runOnAir(
        ONDREL_TOOL, {"switch", "e", "12345678", "3", "on", "--codes", path("codes.toml")});
    ASSERT_EQ(sent.ending.status, 0) << sent.err;
    EXPECT_TRUE(
        serve.waitForOutput(R"("decoder":"rtl_433","model":"Proove-Security","id":12345678)"))
        << serve.out() << serve.err();
    const Ending end = serve.stop(SIGTERM);
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end) << serve.err();
}

}  // namespace
}  // namespace ondrel_test
