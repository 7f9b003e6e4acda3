// The engine of `ondrel serve` in this process, on a private simulated air:
// what it does with its own sends, its heartbeats and the watchdog, and input
// from outside that reaches it without a broker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/rtl433.h"
#include "fake_manager.h"
#include "gpio/gpio.h"
#include "gpio/sim/air.h"
#include "service/serve.h"

namespace ondrel::service {
namespace {

using Clock = std::chrono::steady_clock;

// Generous: a loaded machine running a sanitizer build.
constexpr std::chrono::milliseconds kWait{30000};

TEST(EchoWindow, ADecodeIsOursByWhenItWasHeardNotWhenItIsHandled) {
    EchoWindow echo;
    EXPECT_FALSE(echo.ours(5000)) << "nothing sent yet";
    echo.begin(1000);
    EXPECT_FALSE(echo.ours(999)) << "heard before the send began";
    EXPECT_TRUE(echo.ours(1000));
    EXPECT_TRUE(echo.ours(400000)) << "heard while it went out";
    echo.end(450000);
    // Handled now, long after: still judged by the time it was heard.
    EXPECT_FALSE(echo.ours(999));
    EXPECT_TRUE(echo.ours(3000));
    EXPECT_TRUE(echo.ours(450000 + EchoWindow::kMarginUs));
    EXPECT_FALSE(echo.ours(450000 + EchoWindow::kMarginUs + 1));

    // Across the wrap of the board's 32-bit clock.
    echo.begin(0xFFFFFF00u);
    EXPECT_TRUE(echo.ours(0xFFFFFFF0u));
    EXPECT_TRUE(echo.ours(0x50u));
    EXPECT_FALSE(echo.ours(0xFFFFFE00u));
    echo.end(0x100u);
    EXPECT_TRUE(echo.ours(0x50u));
    EXPECT_TRUE(echo.ours(0x100u + EchoWindow::kMarginUs));
    EXPECT_FALSE(echo.ours(0x100u + EchoWindow::kMarginUs + 1));
    EXPECT_FALSE(echo.ours(0xFFFFFE00u));
}

// Outside input that reaches the engine without a broker: the routing that
// the MQTT client calls, and the page's commands. Nothing may throw out of
// it, whatever the bytes.
TEST(EngineInput, AnyBytesAreRefusedWithTheirBadBytesQuoted) {
    ServeOptions o;
    o.board = false;
    o.discovery = true;
    o.codesPath = "/nonexistent/codes.toml";
    o.topics.host = "h1";
    Engine engine(o);
    std::string error;
    ASSERT_TRUE(engine.start(error)) << error;

    const std::pair<std::string, std::string> messages[] = {
        {"ondrel/h1/send", "\xff"},
        {"ondrel/h1/send", "{\"value\": 21, \"id\": \"\xc3\x28\"}"},
        {"ondrel/h1/send", std::string("{\"value\":\0}", 11)},
        {"ondrel/h1/learn", "{\"name\": \"\xed\xa0\x80\"}"},
        {"ondrel/h1/learn", "[]"},
        {"ondrel/h1/kitchen/set", "\xf5"},
        {"ondrel/h1/\xff/set", "ON"},
        {"ondrel/h1/presence", "{\"client_id\": 7, \"answer\": \"x\"}"},
        {"ondrel/h1/presence", "{\"client_id\": \"other\", \"pid\": 1.5}"},
        {"homeassistant/status", "\xff"},
        {"homeassistant/switch/ondrel_h1/x/config", "\xff"},
        {"", ""},
    };
    for (const auto& [topic, payload] : messages)
        engine.route(topic, payload, true);

    struct Case {
        std::string line;
        std::string error;
    } const commands[] = {
        {"\xff", "the payload is not valid UTF-8 (\\xff)"},
        {"{\"name\": \"a\xc0\x80\"}",
         "the payload is not valid UTF-8 ({\"name\": \"a\\xc0\\x80\"})"},
        {R"({"value": 21})", "this service has no transmitter"},
    };
    for (const Case& c : commands) {
        SCOPED_TRACE(c.error);
        std::promise<web::Reply> replied;
        engine.submitCommand(c.line, [&](const web::Reply& r) { replied.set_value(r); });
        auto answer = replied.get_future();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "answered at once";
        EXPECT_EQ(answer.get().error, c.error);
    }
    engine.stop();
}

// A loopback port that nothing listens on (taken and given back).
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    close(fd);
    EXPECT_TRUE(bound);
    return ntohs(a.sin_port);
}

// The service on an air of this test's own, run() on a thread of its own as
// the tool's main thread runs it (SIGINT to that thread stops it), and a
// manager that listens.
class EngineOnAir : public ::testing::Test {
protected:
    void SetUp() override {
        air_ = "t" + std::to_string(getpid()) + "-engine";
        ondrel_test::setEnv("ONDREL_SIM_AIR", air_.c_str());
        ASSERT_EQ(wiringPiSetup(), 0);
        // What the tool does first: the signals wait for run(), in every
        // thread started from here.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        manager_ = std::make_unique<ondrel_test::FakeManager>(true);
        // Pings every 150 ms.
        ondrel_test::setEnv("WATCHDOG_USEC", "300000");
        ondrel_test::setEnv("WATCHDOG_PID", nullptr);
    }
    void TearDown() override {
        if (runner_.joinable()) {
            pthread_kill(runner_.native_handle(), SIGINT);
            runner_.join();
        }
        engine_.reset();
        manager_.reset();
        ondrel_test::setEnv("WATCHDOG_USEC", nullptr);
        ondrel::air::removeAir(air_);
        if (!tokenFile_.empty())
            unlink(tokenFile_.c_str());
    }

    // The web page on a free loopback port, when the build has it.
    void addPage(ServeOptions& o) {
        if (!web::available())
            return;
        tokenFile_ = ::testing::TempDir() + "ondrel-engine-token-" + std::to_string(getpid());
        unlink(tokenFile_.c_str());
        port_ = closedPort();
        o.http = web::Options{};
        o.http->listen = "127.0.0.1:" + std::to_string(port_);
        o.http->tokenFile = tokenFile_;
    }

    Engine& start(ServeOptions o) {
        o.codesPath = "/nonexistent/codes.toml";
        o.topics.host = "h1";
        o.beatGrace = std::chrono::milliseconds(200);
        engine_ = std::make_unique<Engine>(o);
        std::string error;
        EXPECT_TRUE(engine_->start(error)) << error;
        runner_ = std::thread([this] {
            std::string error;
            status_ = engine_->run(error);
        });
        return *engine_;
    }

    // Waits for a datagram that holds text; false after the timeout.
    bool waitForDatagram(const std::string& text, std::chrono::milliseconds timeout = kWait) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const auto d = manager_->receiveWithin(std::chrono::milliseconds(100));
            if (d && d->find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    std::string air_;
    std::string tokenFile_;
    int port_ = 0;
    std::unique_ptr<ondrel_test::FakeManager> manager_;
    std::unique_ptr<Engine> engine_;
    std::thread runner_;
    int status_ = -1;
};

TEST_F(EngineOnAir, AWedgedThreadStopsTheWatchdogsPingsUntilItMovesAgain) {
    ServeOptions o;
    const bool mqtt = mqttAvailable();
    if (mqtt) {
        std::string error;
        o.broker = parseBrokerUrl("mqtt://127.0.0.1:" + std::to_string(closedPort()), error);
    }
    addPage(o);
    Engine& engine = start(o);
    ASSERT_TRUE(waitForDatagram("WATCHDOG=1")) << "no ping while every thread is well";

    struct Thread {
        int id;
        const char* name;
    };
    std::vector<Thread> threads = {{0, "receiver"}, {1, "sender"}};
    if (mqtt)
        threads.push_back({2, "MQTT"});
    if (o.http)
        threads.insert(threads.end(), {{3, "web server"}, {4, "web worker"}, {5, "web clock"}});
    for (const Thread& t : threads) {
        SCOPED_TRACE(t.name);
        engine.wedgeForTest(t.id, true);
        const auto deadline = Clock::now() + kWait;
        std::vector<std::string> stalled;
        while (stalled.empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stalled = engine.stalledThreads(Clock::now());
        }
        ASSERT_EQ(stalled.size(), 1u);
        EXPECT_EQ(stalled[0].rfind(t.name, 0), 0u) << stalled[0];
        // What the main loop may have sent before it saw the thread late,
        // then a second of silence: seven pings, were it still feeding.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        while (manager_->receiveWithin(std::chrono::milliseconds(0))) {
        }
        EXPECT_FALSE(waitForDatagram("WATCHDOG=1", std::chrono::seconds(1)))
            << "pinged while " << t.name << " hung";
        engine.wedgeForTest(t.id, false);
        EXPECT_TRUE(waitForDatagram("WATCHDOG=1")) << "no ping once " << t.name << " moved";
    }
    pthread_kill(runner_.native_handle(), SIGINT);
    runner_.join();
    EXPECT_EQ(status_, 0);
}

// A TCP connection to the page, with what it has sent so far.
int connectTo(int port, const std::string& sent) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
    if (!sent.empty()) {
        EXPECT_EQ(send(fd, sent.data(), sent.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(sent.size()));
    }
    return fd;
}

// What a client can do to the page (hold connections open and silent, send
// half a request, keep an event stream open and never read it) holds up no
// thread of the server: the watchdog goes on being fed.
TEST_F(EngineOnAir, ClientsThatHoldThePageOpenDoNotStopThePings) {
    if (!web::available())
        GTEST_SKIP() << "a build without the web page";
    ServeOptions o;
    addPage(o);
    Engine& engine = start(o);
    ASSERT_TRUE(waitForDatagram("WATCHDOG=1"));
    std::string token;
    std::getline(std::ifstream(tokenFile_), token);
    ASSERT_FALSE(token.empty());

    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    std::vector<int> clients;
    clients.reserve(23);
    for (int i = 0; i < 20; ++i)
        clients.push_back(connectTo(port_, ""));
    clients.push_back(connectTo(port_, "GET / HTTP/1.1\r\n" + host));
    clients.push_back(connectTo(port_, "POST /api/send HTTP/1.1\r\n" + host +
                                           "Authorization: Bearer " + token +
                                           "\r\nContent-Length: 100\r\n\r\n{\"val"));
    clients.push_back(connectTo(port_, "GET /api/events HTTP/1.1\r\n" + host +
                                           "Authorization: Bearer " + token + "\r\n\r\n"));

    // Three times the longest promise of the server's threads.
    const auto until = Clock::now() + std::chrono::seconds(4);
    std::vector<std::string> stalled;
    while (stalled.empty() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stalled = engine.stalledThreads(Clock::now());
    }
    EXPECT_TRUE(stalled.empty()) << stalled.front();
    while (manager_->receiveWithin(std::chrono::milliseconds(0))) {
    }
    EXPECT_TRUE(waitForDatagram("WATCHDOG=1")) << "no ping while clients held the page";
    for (const int fd : clients)
        close(fd);
}

TEST_F(EngineOnAir, SystemdsStatusLineSaysWhyTheBrokerCannotBeReached) {
    if (!mqttAvailable())
        GTEST_SKIP() << "a build without MQTT";
    ServeOptions o;
    std::string error;
    const int port = closedPort();
    o.broker = parseBrokerUrl("mqtt://127.0.0.1:" + std::to_string(port), error);
    start(o);
    EXPECT_TRUE(waitForDatagram("STATUS=MQTT: not connected to mqtt://127.0.0.1:" +
                                std::to_string(port) + " (last attempt: Connection refused)"));
}

// The status (systemd's line, the page's panel) says which decoders run and
// how rtl_433 does: running, or not installed, which is no failure.
TEST_F(EngineOnAir, TheStatusSaysHowRtl433Runs) {
    const bool installed = !app::findProgram("rtl_433").empty();
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    struct Case {
        const char* path;
        std::string state;
        std::string line;
        std::string decoders;
    } const cases[] = {
        {"/nonexistent", "not installed", "not installed (apt-get install rtl-433)", "class,rows"},
        {path.c_str(), installed ? "running" : "not installed",
         installed ? "running: 0 packages, 0 readings, 0 dropped, 0 restarts"
                   : "not installed (apt-get install rtl-433)",
         installed ? "class,rows,rtl_433" : "class,rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ondrel_test::setEnv("PATH", c.path);
        const ServeOptions defaults;
        Engine& engine = start(defaults);
        ondrel_test::setEnv("PATH", path.c_str());
        const web::Status s = engine.status();
        EXPECT_EQ(s.rtl433State, c.state);
        EXPECT_EQ(s.rtl433, c.line);
        EXPECT_EQ(s.decoders, c.decoders);
        EXPECT_TRUE(waitForDatagram("STATUS=no MQTT; rtl_433: " + c.state));
        pthread_kill(runner_.native_handle(), SIGINT);
        runner_.join();
        engine_.reset();
    }
}

}  // namespace
}  // namespace ondrel::service
