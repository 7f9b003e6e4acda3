// rtl_433 behind the packager, the real binary: every device capture gives
// the readings that rtl_433 prints for its file, clean and after noise; the
// class's frames are reported by the class alone; the child is restarted,
// stopped and never waited for.
#include "app/rtl433.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "air_input.h"
#include "app/devices.h"
#include "app/packager.h"
#include "library/Ondrel.h"

namespace ondrel::app {
namespace {

using nlohmann::ordered_json;
using testing::Timeline;

#define REQUIRE_RTL433()                                                                   \
    if (findProgram("rtl_433").empty()) {                                                  \
        GTEST_SKIP() << "rtl_433 not found on PATH (Debian package rtl-433; scripts/deps " \
                        "installs it)";                                                    \
    }

// What `rtl_433 -F json -M time:off -r FILE` prints, one object a line. Run
// from the file's folder: rtl_433 reads a sample rate out of a path.
std::vector<ordered_json> rtl433Reads(const std::string& dir, const std::string& name) {
    std::vector<ordered_json> out;
    for (const std::string& line :
         testing::outputLines(dir, {"rtl_433", "-F", "json", "-M", "time:off", "-r", name})) {
        out.push_back(ordered_json::parse(line));
    }
    return out;
}

// The distinct readings of a list, in order: what one event per burst gives.
std::vector<std::string> distinct(const std::vector<ordered_json>& readings) {
    std::vector<std::string> out;
    for (const ordered_json& r : readings) {
        const std::string s = steadyFields(r).dump();
        if (out.empty() || out.back() != s) {
            out.push_back(s);
        }
    }
    return out;
}

// The packager, the child and the press logic, as the receive stream wires
// them, driven from the test's own thread.
struct Chain {
    Rtl433 child;
    Packager packager;
    DevicePressTracker presses;
    std::vector<std::string> notices;
    std::vector<Event> events;
    std::vector<Rtl433Reading> readings;

    explicit Chain(Rtl433Options options = {}, const PressOptions& pressOptions = {})
        : child(std::move(options), [this](const std::string& s) { notices.push_back(s); }),
          packager({}, [this](Package&& p) { child.send(p); }),
          presses(pressOptions) {}

    void play(const Timeline& t) {
        for (const Edge& e : t.edges()) {
            packager.onEdge(e);
        }
        packager.onIdle(t.nowUs() + 1000000);
    }
    // Services the child until `done`, or 20 s.
    template <typename Done>
    bool serviceUntil(Done done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::vector<pollfd> fds;
            child.pollFds(fds);
            const int timeout = child.timeoutMs();
            poll(fds.data(), fds.size(), timeout < 0 || timeout > 50 ? 50 : timeout);
            const size_t before = readings.size();
            child.service(readings);
            for (size_t i = before; i < readings.size(); ++i) {
                presses.onReading(readings[i], events);
            }
        }
        return true;
    }
};

// Waits until every package's marker came back: the readings of all of them
// are in.
bool settle(Chain& c) {
    return c.serviceUntil([&] { return c.child.outstanding() == 0; });
}

std::vector<std::string> pressed(const std::vector<Event>& events) {
    std::vector<ordered_json> fields;
    for (const Event& e : events) {
        if (e.kind == EventKind::press) {
            fields.push_back(e.fields);
        }
    }
    return distinct(fields);
}

class DeviceCapture : public ::testing::TestWithParam<std::string> {};

TEST_P(DeviceCapture, GivesTheReadingsRtl433PrintsForItsFileCleanAndAmidNoise) {
    REQUIRE_RTL433();
    const std::string name = GetParam();
    const auto want = distinct(rtl433Reads(testing::devicesDir(), name));
    ASSERT_FALSE(want.empty());
    const auto file = testing::readCapture(testing::devicesDir() + "/" + name);

    Chain c;
    ASSERT_TRUE(c.child.start());
    Timeline t;
    t.pulses(file);
    c.play(t);
    ASSERT_TRUE(settle(c));
    EXPECT_EQ(pressed(c.events), want) << "clean";
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        c.presses.finish(c.events);
        c.events.clear();
        Timeline n(t.nowUs() + 5000000 * seed);
        n.noise(300000, seed);
        n.pulses(file);
        c.play(n);
        ASSERT_TRUE(settle(c));
        EXPECT_EQ(pressed(c.events), want) << "after noise";

        // And with the noise back right after it, as a receiver's gain
        // returns when the carrier ends.
        c.presses.finish(c.events);
        c.events.clear();
        auto shortEnd = file;
        shortEnd.back().back().gapUs = 300;
        Timeline a(n.nowUs() + 5000000);
        a.pulses(shortEnd);
        a.noise(1000000, seed);
        a.silence(100000);
        c.play(a);
        ASSERT_TRUE(settle(c));
        EXPECT_EQ(pressed(c.events), want) << "noise right after it";
    }
    EXPECT_EQ(c.child.stats().packagesDropped, 0u);
    EXPECT_EQ(c.child.stats().badLines, 0u);
    EXPECT_EQ(c.child.stats().restarts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rtl433, DeviceCapture, ::testing::ValuesIn(testing::deviceCaptures()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string s = info.param.substr(0, info.param.find('.'));
                             for (char& ch : s) {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return s.substr(0, 40);
                         });

// The spans of a timeline that the class decodes, each from the gap that
// opened the frame to the edge that decoded it, as the receive stream claims
// them.
std::vector<std::pair<uint32_t, uint32_t>> classSpans(const Timeline& t) {
    std::vector<uint32_t> durations;
    for (const Edge& e : t.edges()) {
        durations.push_back(e.durationUs);
    }
    struct Found {
        const Timeline* t;
        std::vector<std::pair<uint32_t, uint32_t>> spans;
    } found{&t, {}};
    Ondrel::decodeDurations(
        durations.data(), durations.size(), 60,
        [](const Ondrel::Decode& d, void* context) {
            auto* f = static_cast<Found*>(context);
            const uint32_t endUs = f->t->edges().at(d.endIndex).endUs;
            uint32_t frameUs = 0;
            for (uint32_t i = 0; i < d.changeCount && i < Ondrel::kMaxChanges; ++i) {
                frameUs += d.durations[i];
            }
            f->spans.emplace_back(endUs - frameUs, endUs);
        },
        &found);
    return found.spans;
}

// A remote of the class's own: rtl_433's decoders that read its frames are
// off by default; turned on, their readings still give way to the class's
// decodes of the same span.
TEST(Rtl433, FramesOfTheClassAreReportedOnceByTheClass) {
    REQUIRE_RTL433();
    const auto file = testing::readCapture(testing::capturesDir() + "/waveman_01_gfile002.ook");
    Timeline t;
    t.silence(100000);
    t.pulses(file);
    const auto spans = classSpans(t);
    ASSERT_FALSE(spans.empty()) << "the class decodes the capture";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool claim;
        bool readings;
    };
    const Case cases[] = {
        {"claimers off by default", {}, false, false},
        {"Waveman turned on", {"-R", "4"}, false, true},
        {"Waveman turned on, the class's spans claimed", {"-R", "4"}, true, false},
        {"Akhan turned on, the class's spans claimed", {"-R48"}, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Rtl433Options options;
        options.options = k.options;
        Chain c(options);
        ASSERT_TRUE(c.child.start());
        if (k.claim) {
            for (const auto& [startUs, endUs] : spans) {
                c.child.claim(startUs, endUs);
            }
        }
        c.play(t);
        ASSERT_TRUE(settle(c));
        EXPECT_EQ(!c.readings.empty(), k.readings);
        EXPECT_EQ(c.child.stats().claimed > 0, k.claim);
    }
}

// Killed, it is started again after the backoff and said so once; the
// packages go on being decoded.
TEST(Rtl433, RestartedAfterItDies) {
    REQUIRE_RTL433();
    Rtl433Options options;
    options.firstBackoffMs = 50;
    Chain c(options);
    ASSERT_TRUE(c.child.start());
    const pid_t first = c.child.pid();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(c.serviceUntil([&] { return c.child.stats().restarts == 1; }));
    EXPECT_EQ(c.child.state(), Rtl433State::restarting);
    ASSERT_EQ(c.notices.size(), 1u);
    EXPECT_NE(c.notices[0].find("killed by signal 9"), std::string::npos) << c.notices[0];
    ASSERT_TRUE(c.serviceUntil([&] { return c.child.state() == Rtl433State::running; }));
    EXPECT_NE(c.child.pid(), first);
    EXPECT_EQ(c.notices.size(), 1u);

    const auto file = testing::readCapture(testing::devicesDir() + "/lacrosse_01_gfile001.ook");
    Timeline t;
    t.pulses(file);
    c.play(t);
    ASSERT_TRUE(settle(c));
    EXPECT_EQ(pressed(c.events).size(), 1u);
}

// One that ends at once (an option it does not take) is tried again later
// each time, and each death is said with what it printed.
TEST(Rtl433, OneThatCannotRunIsToldWithWhatItSaid) {
    REQUIRE_RTL433();
    Rtl433Options options;
    options.options = {"-X", "n=broken"};
    options.firstBackoffMs = 20;
    Chain c(options);
    c.child.start();
    ASSERT_TRUE(c.serviceUntil([&] { return c.child.stats().restarts >= 2; }));
    ASSERT_GE(c.notices.size(), 2u);
    EXPECT_NE(c.notices[0].find("rtl_433 exited with status 1: Bad flex spec"), std::string::npos)
        << c.notices[0];
    EXPECT_NE(c.notices[0].find("starting it again in 20 ms"), std::string::npos) << c.notices[0];
    EXPECT_NE(c.notices[1].find("starting it again in 40 ms"), std::string::npos) << c.notices[1];
}

// A child that does not read (stopped) costs dropped packages, counted;
// handing them over never waits. Stopped itself, it is killed and reaped.
TEST(Rtl433, StalledChildCostsDroppedPackagesAndNeverBlocks) {
    REQUIRE_RTL433();
    Chain c;
    ASSERT_TRUE(c.child.start());
    const pid_t pid = c.child.pid();
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const auto file = testing::readCapture(testing::devicesDir() + "/nexus_01_gfile001.ook");
    Timeline t;
    for (int i = 0; i < 200; ++i) {
        t.pulses(file);  // 200 transmissions of 444 pulses, each in its own package
    }
    c.play(t);  // returns: the test's timeout guards a block
    EXPECT_EQ(c.packager.stats().packages, 200u);
    EXPECT_GT(c.child.stats().packagesDropped, 0u);
    EXPECT_EQ(c.child.stats().packagesSent + c.child.stats().packagesDropped, 200u);

    c.child.stop();
    EXPECT_EQ(c.child.state(), Rtl433State::stopped);
    EXPECT_EQ(c.child.pid(), -1);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1) << "reaped: no zombie left";
    EXPECT_EQ(kill(pid, 0), -1) << "gone: no orphan left";
}

// Lines on its output that are not JSON objects are counted and skipped.
TEST(Rtl433, LinesThatAreNotJsonAreCountedAndSkipped) {
    REQUIRE_RTL433();
    Rtl433Options options;
    options.options = {"-F", "kv"};  // a second output, of text, on the same stream
    Chain c(options);
    ASSERT_TRUE(c.child.start());
    const auto file = testing::readCapture(testing::devicesDir() + "/lacrosse_01_gfile001.ook");
    Timeline t;
    t.pulses(file);
    c.play(t);
    ASSERT_TRUE(settle(c));
    EXPECT_EQ(pressed(c.events).size(), 1u);
    EXPECT_GT(c.child.stats().badLines, 0u);
}

TEST(Rtl433, NotInstalled) {
    Rtl433Options options;
    options.program = "/nonexistent/rtl_433";
    Rtl433 child(options);
    EXPECT_FALSE(child.start());
    EXPECT_EQ(child.state(), Rtl433State::notInstalled);
    Package p;
    p.pulses = {ook::Pulse{500, 20000}};
    EXPECT_FALSE(child.send(p));
    EXPECT_EQ(child.stats().packagesDropped, 1u);
    EXPECT_STREQ(kRtl433NotFound,
                 "rtl_433 not found: only the remotes' protocols are decoded, no other devices "
                 "(apt-get install "
                 "rtl-433)");
    options.program = "no-such-rtl_433-anywhere";
    EXPECT_EQ(findProgram(options.program), "");
}

TEST(Rtl433, OptionsPassedOnAndTheOnesThatWouldTakeItsStreamsRefused) {
    EXPECT_EQ(checkRtl433Options({"-X", "n=x10,m=OOK_PPM,s=560,l=1680,g=3000,r=10000", "-R", "51",
                                  "-C", "si", "-M", "level"}),
              "");
    for (const char* bad : {"-F", "-Fcsv", "-r", "-w", "-W", "-T", "-E", "-n", "-S", "-d"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(checkRtl433Options({"-R", "51", bad}), "");
    }
    REQUIRE_RTL433();
    Rtl433Options options;
    options.options = {"-R", "4", "-X", "n=a b,m=OOK_PPM,s=560,l=1680,g=3000,r=10000"};
    Rtl433 child(options);
    ASSERT_TRUE(child.start());
    const std::vector<std::string>& argv = child.commandLine();
    const std::vector<std::string> tail(argv.begin() + 1, argv.end());
    // The user's options first, then the decoders that read the class's
    // frames but the one the user turned on, then the stream's own.
    const std::string mark =
        "n=ondrel-package,m=OOK_PWM,s=200,l=600,r=3000,t=100,bits=48,match={16}4f6e";
    const std::vector<std::string> want = {
        "-R", "4",    "-X", "n=a b,m=OOK_PPM,s=560,l=1680,g=3000,r=10000",
        "-R", "-1",   "-R", "-29",
        "-R", "-30",  "-R", "-46",
        "-R", "-48",  "-R", "-86",
        "-F", "json", "-M", "time:off",
        "-X", mark,   "-r", "OOK:-"};
    EXPECT_EQ(tail, want);
}

}  // namespace
}  // namespace ondrel::app
