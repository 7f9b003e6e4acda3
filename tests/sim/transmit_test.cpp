// What the programs that transmit do when their pin cannot, or stops, driving
// its line, and when a signal stops them mid-send: on the simulated air,
// which this test watches as a receiver of its own. The service's sender is
// driven in this process; the tool and Vexmond run as programs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpio/gpio.h"
#include "gpio/sim/air.h"
#include "gpio/sim/medium.h"
#include "pulses/ook.h"
#include "service/serve.h"
#include "support.h"

namespace {

using ondrel::air::Edge;
using ondrel::air::Medium;
using ondrel::test::Child;
using ondrel::test::eventually;

// Rises of one 24-bit frame: 24 bits and the sync, one pulse each.
constexpr unsigned kRisesPerFrame = 25;

class Transmitting : public ::testing::Test {
protected:
    void SetUp() override {
        air_ = ondrel::test::privateAirName();
        std::string error;
        watcher_ = Medium::attach(air_, &error);
        ASSERT_TRUE(watcher_) << error;
        slot_ = watcher_->addReceiver(-1);
        cursor_ = watcher_->writeIndex();
    }
    void TearDown() override {
        watcher_.reset();
        Medium::remove(air_);
    }

    std::vector<std::string> env() const {
        return {"ONDREL_SIM_AIR=" + air_, "XDG_CONFIG_HOME=/nonexistent"};
    }

    // What the watcher has heard so far.
    struct Heard {
        unsigned rises = 0;
        int level = 0;
        uint64_t edges = 0;
        uint64_t lost = 0;
    };
    void listen() {
        Edge e{};
        while (watcher_->next(slot_, &cursor_, &e, &heard_.lost)) {
            heard_.edges++;
            heard_.rises += e.level == 1 ? 1 : 0;
            heard_.level = e.level;
        }
    }
    // Listens until done() holds, or the patience runs out; returns done().
    bool hearUntil(const std::function<bool(const Heard&)>& done) {
        return eventually([&] {
            listen();
            return done(heard_);
        });
    }

    // Claims every slot of the air but `free` of them, for the life of the
    // object returned.
    std::unique_ptr<Medium> fillAir(int free) {
        std::string error;
        auto filler = Medium::attach(air_, &error);
        EXPECT_TRUE(filler) << error;
        std::vector<int> slots;
        for (int s = filler->addReceiver(-1); s >= 0; s = filler->addReceiver(-1)) {
            slots.push_back(s);
        }
        for (int i = 0; i < free && !slots.empty(); i++) {
            filler->release(slots.back());
            slots.pop_back();
        }
        return filler;
    }

    std::string air_;
    std::unique_ptr<Medium> watcher_;
    int slot_ = -1;
    uint64_t cursor_ = 0;
    Heard heard_;
};

// Whether signal sig waits for delivery to process pid (/proc/PID/status).
bool pending(pid_t pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            if ((mask >> (sig - 1) & 1u) != 0) {
                return true;
            }
        }
    }
    return false;
}

std::string pulseFile(const std::string& air) {
    std::string path = "/tmp/" + air + ".ook";
    ondrel::ook::Package package;
    for (int i = 0; i < 10; i++) {
        package.push_back({350, 1050});
        package.push_back({1050, 350});
    }
    const std::string text = ondrel::ook::format({package}, "transmit_test");
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    return path;
}

// With the air full to one free slot, the tool joins the air but its pin gets
// no place to transmit from. Each command that transmits says so and fails;
// none claims a send, and nothing goes on air.
TEST_F(Transmitting, APinThatCannotTransmitFailsEveryCommandThatSends) {
    const std::string file = pulseFile(air_);
    const auto filler = fillAir(1);
    struct Case {
        const char* command;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"send", {"send", "21"}},
        {"send", {"send", "--tristate", "0F0F0F0F0F0F"}},
        {"switch", {"switch", "a", "11011", "00100", "on"}},
        {"replay", {"replay", file}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{ONDREL_TOOL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv[1] + " " + argv[2]);
        const auto r = ondrel::test::run(argv, env());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "") << "no send is claimed";
        EXPECT_NE(
            r.err.find(std::string("ondrel: ") + c.command + ": pin 1 cannot transmit: air '" +
                       air_ + "' is full (128 slots in use)\n"),
            std::string::npos)
            << r.err;
    }
    listen();
    EXPECT_EQ(heard_.edges, 0u);
    unlink(file.c_str());
}

// The air cut from under the sender (its file truncated): the send stops
// after the frame it was in, and says why and after how many frames.
TEST_F(Transmitting, APinThatStopsMidSendFailsTheSendAndSaysWhen) {
    Child sender({ONDREL_TOOL, "send", "21", "--repeat", "100"}, env());
    ASSERT_TRUE(hearUntil([](const Heard& h) { return h.rises > 0; }));
    ASSERT_EQ(truncate(ondrel::test::shmPath(air_).c_str(), 0), 0);
    const int st = sender.wait();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(sender.restOfOutput(), "");
    const std::string err = sender.errors();
    EXPECT_NE(err.find("ondrel: send: pin 1 stopped transmitting on air '" + air_ +
                       "': its place in the air's table is gone (the air was damaged or cut "
                       "off) (after "),
              std::string::npos)
        << err;
}

// SIGINT or SIGTERM while frames go out: the frame on air ends whole, the line
// low, and the tool exits with 128 + the signal, claiming no send.
TEST_F(Transmitting, ASignalEndsTheFrameOnAirAndLeavesTheLineLow) {
    struct Case {
        std::vector<std::string> args;
        int signal;
    };
    const Case cases[] = {
        {{"send", "21", "--repeat", "100"}, SIGTERM},
        {{"send", "21", "--repeat", "100"}, SIGINT},
        {{"switch", "c", "a", "1", "1", "on", "--repeat", "100"}, SIGTERM},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{ONDREL_TOOL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] +
                     (c.signal == SIGTERM ? " stopped by SIGTERM" : " stopped by SIGINT"));
        heard_ = Heard{};
        Child sender(argv, env());
        // Into its third frame, wherever in it.
        ASSERT_TRUE(hearUntil([](const Heard& h) { return h.rises > 2 * kRisesPerFrame + 3; }));
        kill(sender.pid(), c.signal);
        const int st = sender.wait();
        ASSERT_TRUE(WIFEXITED(st)) << "ended by the signal itself: " << st;
        EXPECT_EQ(WEXITSTATUS(st), 128 + c.signal);
        EXPECT_EQ(sender.restOfOutput(), "");
        EXPECT_EQ(sender.errors(), "");
        // Nobody has looked at the air since: a line left high would still
        // hold the carrier on.
        ASSERT_TRUE(hearUntil([](const Heard& h) { return h.level == 0; }));
        listen();
        EXPECT_EQ(heard_.lost, 0u);
        EXPECT_EQ(heard_.rises % kRisesPerFrame, 0u) << heard_.rises << " rises: a frame cut short";
    }
}

// Between sends (send - waiting for its next line) the signal ends the tool at
// once, by that signal, as without a handler; and a second signal during a
// send does not wait for the frame: the line goes low, the signal ends it.
// Pulses of 10 ms: the second signal comes while the carrier is on.
TEST_F(Transmitting, BetweenSendsOrASecondTimeTheSignalEndsTheToolAtOnceWithTheLineLow) {
    const std::string fifo = "/tmp/" + air_ + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Child sender({"/bin/sh", "-c", "exec \"$0\" send - < \"$1\"", ONDREL_TOOL, fifo}, env());
    const int lines = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(lines, 0);
    for (const bool sending : {false, true}) {
        SCOPED_TRACE(sending ? "a second signal in a send" : "between sends");
        if (!sending) {
            ASSERT_TRUE(eventually([&] { return ondrel::air::census(air_).transmitters == 1; }));
            kill(sender.pid(), SIGTERM);
            const int st = sender.wait();
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
            continue;
        }
        Child second({"/bin/sh", "-c", "exec \"$0\" send - < \"$1\"", ONDREL_TOOL, fifo}, env());
        const int more = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(more, 0);
        const std::string line = R"({"value":21,"pulse_us":10000,"repeat":10})"
                                 "\n";
        ASSERT_EQ(write(more, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ASSERT_TRUE(hearUntil([](const Heard& h) { return h.level == 1; }));
        // SIGTERM, then Ctrl-C. Two of one signal pending at once are one:
        // the second goes once the first was taken. (A runtime that defers
        // handlers, as ThreadSanitizer's does, may run them in the other
        // order: either may be the one that ends the tool.)
        kill(second.pid(), SIGTERM);
        ASSERT_TRUE(eventually([&] { return !pending(second.pid(), SIGTERM); }));
        kill(second.pid(), SIGINT);
        const int st = second.wait();
        EXPECT_TRUE(WIFSIGNALED(st) && (WTERMSIG(st) == SIGINT || WTERMSIG(st) == SIGTERM)) << st;
        // Nobody has looked at the air since: the fall is the tool's own.
        EXPECT_TRUE(hearUntil([](const Heard& h) { return h.level == 0; }));
        close(more);
    }
    close(lines);
    unlink(fifo.c_str());
}

// --- the service's sender, in this process -----------------------------------

void noEdges() {}

class ServiceSender : public Transmitting {
protected:
    void SetUp() override {
        Transmitting::SetUp();
        if (!ondrel::air::attachedAir().empty()) {
            GTEST_SKIP() << "needs a process of its own: run it alone, as CTest does";
        }
        setenv("ONDREL_SIM_AIR", air_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
        ASSERT_EQ(wiringPiSetup(), 0);
    }

    std::unique_ptr<ondrel::service::Engine> startEngine() {
        ondrel::service::ServeOptions o;
        o.codesPath = "/nonexistent/codes.toml";
        o.quiet = std::chrono::milliseconds(0);
        auto engine = std::make_unique<ondrel::service::Engine>(o);
        std::string error;
        EXPECT_TRUE(engine->start(error)) << error;
        return engine;
    }

    // Submits one command line and waits for its reply's error text.
    struct Awaited {
        std::mutex mutex;
        std::condition_variable done;
        bool replied = false;
        std::string error;
    };
    static void submit(ondrel::service::Engine& engine, const std::string& line,
                       const std::shared_ptr<Awaited>& awaited) {
        engine.submitCommand(line, [awaited](const ondrel::web::Reply& r) {
            std::lock_guard<std::mutex> lock(awaited->mutex);
            awaited->error = r.error;
            awaited->replied = true;
            awaited->done.notify_all();
        });
    }
    static bool wait(Awaited& a) {
        std::unique_lock<std::mutex> lock(a.mutex);
        return a.done.wait_for(lock, ondrel::test::kPatience, [&] { return a.replied; });
    }
};

// With no place on the air for its transmitter, a command sent over MQTT or
// from the page is answered with an error, never with "ok".
TEST_F(ServiceSender, APinThatCannotTransmitIsAnErrorReply) {
    // The receiver has its place; the transmitter finds none.
    ASSERT_EQ(wiringPiISR(7, 3, noEdges), 0);
    const auto filler = fillAir(0);
    const auto engine = startEngine();
    auto awaited = std::make_shared<Awaited>();
    submit(*engine, R"({"value":21,"id":1})", awaited);
    ASSERT_TRUE(wait(*awaited));
    EXPECT_EQ(awaited->error,
              "pin 1 cannot transmit: air '" + air_ + "' is full (128 slots in use)");
    listen();
    EXPECT_EQ(heard_.edges, 0u);
}

// The service stopped (SIGTERM) while it sends: the frame on air ends whole,
// the line is low, and the command is answered as not sent in full.
TEST_F(ServiceSender, AStopEndsTheFrameOnAirAndAnswersTheCommand) {
    auto engine = startEngine();
    auto awaited = std::make_shared<Awaited>();
    submit(*engine, R"({"value":21,"repeat":100})", awaited);
    ASSERT_TRUE(hearUntil([](const Heard& h) { return h.rises > 2 * kRisesPerFrame + 3; }));
    engine->stop();
    ASSERT_TRUE(wait(*awaited));
    EXPECT_EQ(awaited->error.rfind("the service stopped while it was being sent (after ", 0), 0u)
        << awaited->error;
    ASSERT_TRUE(hearUntil([](const Heard& h) { return h.level == 0; }));
    listen();
    EXPECT_EQ(heard_.rises % kRisesPerFrame, 0u) << heard_.rises << " rises: a frame cut short";
}

// --- a damaged air --------------------------------------------------------------

// Bytes over a live air's count of edges: ondrel listen says the air is
// damaged and ends with status 1, never printing the nonsense as lost
// edges; ondrel-air status shows no count of it.
TEST_F(Transmitting, ADamagedAirEndsListenAndShowsNoNumbers) {
    Child listener({ONDREL_TOOL, "listen", "--json"}, env());
    ASSERT_TRUE(eventually([&] { return ondrel::air::census(air_).receivers >= 2; }));
    watcher_->scribbleEdgeCountForTests(0x5deece66d1234567ull);
    const int st = listener.wait();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    const std::string err = listener.errors();
    EXPECT_NE(err.find("ondrel: listen: pin 7 no longer hears air '" + air_ +
                       "': the air is damaged (its count of edges, "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("lost"), std::string::npos) << err;

    const auto status = ondrel::test::run({ONDREL_AIR, "--air", air_, "status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, "");
    EXPECT_NE(status.err.find("air '" + air_ + "' is damaged ("), std::string::npos) << status.err;
}

}  // namespace
