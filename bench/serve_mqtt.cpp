// Figures of `ondrel serve` with a real broker (a mosquitto of its own on a
// free loopback port):
//  - latency: from the edge that completes a code's first frame on the air to
//    the event's arrival at an MQTT subscriber, p50 and p99 over N presses;
//  - the service's RSS idle and after those presses, and its CPU while idle;
//  - the events per second that one engine and one broker carry with no loss,
//    and the engine's memory after 10,000 events. The air runs in real time,
//    so these are fed where decodes become events (service::Engine), in this
//    process, not through the air.
//
//   build/bin/bench_serve_mqtt [--presses N] [--idle-seconds S] [--short]
//
// Figures only, never a verdict.
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gpio/gpio.h"
#include "library/Ondrel.h"
#include "service/serve.h"

// Measures the service from outside, then its engine from inside, both against one private broker.
// run() starts mosquitto, subscribes, and only then starts the service as a child process, so that
// no event is published before someone listens. It reads the idle figures, sends presses over the
// simulated air one at a time, and times each against its arrival in the Subscriber. Once the
// service has ended, a service::Engine in this process is fed made-up decodes at rising rates
// until some fail to arrive. Arrival times are written by mosquitto's network thread and read
// under the Subscriber's mutex.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTxPin = 1;

// Ends the run: main() prints it.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Throws instead of exiting, so the one place that reports a failure and picks the exit status is
// the catch in main().
[[noreturn]] void die(const std::string& why) { throw Failure(why); }

// Accepts 1 to 1000000 with nothing after the digits. An empty text parses as 0 and a huge one
// saturates, so the range check rejects both.
int number(const char* text) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 1 || n > 1000000)
        die(std::string("not a count: ") + text);
    return static_cast<int>(n);
}

// Steady clock, so a step of the wall clock cannot distort a latency. Edges and arrivals are both
// stamped in this process, which makes their difference meaningful.
int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// Starts argv[0], which must be a path because posix_spawn does not search PATH. The child
// inherits this process's environment; its stdout is discarded and its stderr replaces the
// contents of `log`. The caller ends the child with stopProcess().
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // These pointers borrow from the caller's strings, which must outlive the posix_spawn call;
    // the list has to end with a null pointer.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the failure text is made from rc and not
    // from errno.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        die(std::string("cannot start ") + args[0] + ": " + ondrel::service::errnoText(rc));
    return pid;
}

// Asks the child to end and blocks until it has, which also reaps it. Its /proc entry is gone
// afterwards, so memory and CPU must be read before this call.
void stopProcess(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 here, which lets the kernel choose a free one at bind(); getsockname() then
    // reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        die("no free loopback port");
    }
    close(fd);
    return ntohs(a.sin_port);
}

// CPU time the process has used so far, user plus system, in clock ticks. Only the difference of
// two calls is of use.
long ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so counting starts after the last ')'. Skipping that and the space lands on
    // field 3, the state; fields 14 and 15 are the user and system time.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long total = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15)
            total += std::stol(field);
    }
    return total;
}

// Resident memory from the VmRSS line, whose figure is in kB; stol skips the padding and stops at
// the unit. Returns -1 when there is no such line.
long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// Counts the events of one topic, by value, with their arrival times.
class Subscriber {
public:
    // Returns only once the broker has acknowledged the subscription, so whatever is published
    // afterwards reaches this object. The callbacks are set before the connection is made, because
    // the network thread may run them at once.
    Subscriber(int port, std::string topic) : topic_(std::move(topic)) {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, this);
        // Subscribing from the connect callback means that a reconnection subscribes again; the
        // session is a clean one and the broker would not remember it.
        mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
            auto* s = static_cast<Subscriber*>(self);
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, s->topic_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            s->subscribed_ = true;
            s->changed_.notify_all();
        });
        mosquitto_message_callback_set(
            m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
                auto* s = static_cast<Subscriber*>(self);
                // Stamped before the lock is taken and the JSON parsed, so neither adds to the
                // latency.
                const int64_t at = nowUs();
                const std::string payload(static_cast<const char*>(msg->payload),
                                          static_cast<size_t>(msg->payloadlen));
                std::lock_guard<std::mutex> lock(s->mutex_);
                if (std::string(msg->topic) != s->topic_) {
                    s->other_.push_back(payload);
                } else {
                    // With exceptions off, a payload that is not JSON yields a discarded value,
                    // which is no object and leaves no arrival.
                    const auto j = nlohmann::json::parse(payload, nullptr, false);
                    if (j.is_object())
                        s->arrivals_.emplace(j.value("value", 0u), at);
                    ++s->count_;
                }
                s->changed_.notify_all();
            });
        mosquitto_connect(m_, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return subscribed_; }))
            die("cannot subscribe");
    }
    ~Subscriber() {
        // Disconnecting first lets the network thread finish, so the unforced stop can join it;
        // only then may the handle that its callbacks use be destroyed.
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    // The arrival (us, steady clock) of the event with this value.
    std::optional<int64_t> waitFor(uint32_t value, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return arrivals_.count(value) != 0; })) {
            return std::nullopt;
        }
        return arrivals_.at(value);
    }
    // Waits until `n` distinct values arrived, or nothing came for `quiet`.
    size_t waitForCount(size_t n, std::chrono::milliseconds quiet) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const size_t before = arrivals_.size();
            if (before >= n)
                return before;
            // The callback's thread adds arrivals while this one waits.
            // cppcheck-suppress knownConditionTrueFalse
            if (!changed_.wait_for(lock, quiet, [&] { return arrivals_.size() != before; }))
                return before;
        }
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.clear();
        count_ = 0;
    }

private:
    std::string topic_;
    mosquitto* m_ = nullptr;
    // Guards subscribed_, arrivals_, other_ and count_, which the network thread writes; each of
    // its changes is followed by a notify on changed_.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
    std::map<uint32_t, int64_t> arrivals_;
    std::vector<std::string> other_;
    size_t count_ = 0;
};

// Takes a copy, so the caller's order survives the sort. The index is p percent of the size,
// rounded down and capped at the last: with 5 samples p50 takes index 2 and p99 index 4. No
// samples give 0.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty())
        return 0;
    const size_t i =
        std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
    return v[i];
}

// Builds a decode as if a 24-bit protocol 1 code had been received; boardUs is the caller's
// made-up board time, while wallUs is the real time now.
ondrel::app::Received decodeOf(uint32_t value, uint32_t boardUs) {
    ondrel::app::Received r{};
    r.decode.value = value;
    r.decode.bitLength = 24;
    r.decode.delayUs = 350;
    r.decode.protocol = 1;
    r.decode.changeCount = 0;
    r.boardUs = boardUs;
    r.wallUs = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return r;
}

}  // namespace

namespace {

int run(int argc, char** argv) {
    int presses = 100;
    int idleSeconds = 10;
    size_t memoryEvents = 10000;
    double rateSeconds = 1.0;
    // Options apply in order, so `--short --presses 20` sends 20 presses and `--presses 20
    // --short` sends 5. An option that lacks its number falls through to the usage text.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--short") {
            presses = 5;
            idleSeconds = 1;
            memoryEvents = 1000;
            rateSeconds = 0.2;
        } else if (a == "--presses" && i + 1 < argc) {
            presses = number(argv[++i]);
        } else if (a == "--idle-seconds" && i + 1 < argc) {
            idleSeconds = number(argv[++i]);
        } else {
            std::printf("usage: bench_serve_mqtt [--presses N] [--idle-seconds S] [--short]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    // A write to a connection that the other side has closed then returns an error instead of
    // killing the run.
    signal(SIGPIPE, SIG_IGN);

    char dirTemplate[] = "/tmp/bench-serve-XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    const int port = freePort();
    {
        std::ofstream conf(dir + "/mosquitto.conf");
        conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
        // Started as root, mosquitto would switch to its own default user; naming the current one
        // keeps it on the account that owns this private directory.
        passwd entry{};
        passwd* me = nullptr;
        char buf[4096];
        if (getpwuid_r(geteuid(), &entry, buf, sizeof buf, &me) == 0 && me != nullptr) {
            conf << "user " << me->pw_name << "\n";
        }
    }
    const pid_t broker =
        spawn({ONDREL_MOSQUITTO_BROKER, "-c", dir + "/mosquitto.conf"}, dir + "/mosquitto.log");
    std::this_thread::sleep_for(300ms);

    // The process id keeps simultaneous runs on separate airs. The service is spawned later with
    // this environment, and so joins the same air as the transmitter here.
    const std::string air = "bench-serve-" + std::to_string(getpid());
    // Before any thread of ours: the board reads it at setup.
    setenv("ONDREL_SIM_AIR", air.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    if (wiringPiSetup() == -1)
        die("cannot set up the simulated board");
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);

    Subscriber events(port, "ondrel/bench/events");
    const pid_t serve = spawn({ONDREL_TOOL, "serve", "--config", "/dev/null", "--mqtt", url,
                               "--host", "bench", "--codes", dir + "/codes.toml"},
                              dir + "/serve.log");
    std::this_thread::sleep_for(1s);  // connected and listening

    // Idle.
    const long rssIdle = rssKiB(serve);
    const long before = ticks(serve);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    // Ticks over ticks per second over seconds, as a percentage: 5 ticks at 100 per second over 10
    // s are 0.50 %.
    const double cpuIdle = 100.0 * static_cast<double>(ticks(serve) - before) /
                           static_cast<double>(sysconf(_SC_CLK_TCK)) / idleSeconds;

    // Latency: a receiver decodes a frame when the third closing gap in a
    // row matches the one before, so of three frames the third is the
    // deciding one, completed by the edge that follows its closing gap.
    Ondrel tx;
    tx.enableTransmit(kTxPin);
    tx.setRepeatTransmit(3);
    std::vector<double> latencyMs;
    int missed = 0;
    for (int i = 0; i < presses; ++i) {
        // Each press has its own value, so waitFor() cannot be satisfied by an earlier press. Even
        // a million presses stay within 24 bits.
        const uint32_t value = 0x100000u + static_cast<uint32_t>(i);
        tx.send(value, 24);
        // Taken just before the rising edge that ends the last frame's closing gap, so the time
        // spent sending the three frames is not counted.
        const int64_t edge = nowUs();
        digitalWrite(kTxPin, 1);
        delayMicroseconds(350);
        digitalWrite(kTxPin, 0);
        const auto arrival = events.waitFor(value, 5s);
        if (arrival) {
            latencyMs.push_back(static_cast<double>(*arrival - edge) / 1000.0);
        } else {
            ++missed;
        }
        std::this_thread::sleep_for(100ms);
    }
    const long rssAfter = rssKiB(serve);
    stopProcess(serve);

    std::printf("ondrel serve with mosquitto on loopback, simulated air\n");
    std::printf(
        "  latency, deciding edge -> subscriber: p50 %.2f ms, p99 %.2f ms over %zu presses"
        " (%d missed)\n",
        percentile(latencyMs, 50), percentile(latencyMs, 99), latencyMs.size(), missed);
    std::printf("  RSS idle: %ld KiB; after %d presses: %ld KiB\n", rssIdle, presses, rssAfter);
    std::printf("  CPU idle: %.2f %% of a core over %d s\n", cpuIdle, idleSeconds);

    // Throughput and memory, fed where decodes become events.
    ondrel::service::ServeOptions o;
    o.board = false;
    o.codesPath = dir + "/codes.toml";
    std::string urlError;
    o.broker = ondrel::service::parseBrokerUrl(url, urlError);
    // A host of its own gives the engine a separate topic, so its events do not mix with those of
    // the service.
    o.topics.host = "bench2";
    o.presses.durations = false;
    ondrel::service::Engine engine(o);
    std::string error;
    Subscriber fed(port, "ondrel/bench2/events");
    if (!engine.start(error))
        die(error);
    // Feeding starts only after the engine has connected, so the figures do not include events
    // made before there was a broker to take them.
    while (engine.mqtt()->connections() == 0)
        std::this_thread::sleep_for(10ms);

    // Never reset between feeds: waitForCount() counts distinct values, so a reused one would look
    // like a loss.
    uint32_t next = 1;
    uint32_t boardUs = 0;
    // Each wait is for a time counted from the start, not from the last event, so one late wake-up
    // is caught up and the average rate holds. At 5000 per second, 10000 events take 2 s. A rate
    // of 0 means no pacing.
    auto feed = [&](size_t n, double rate) {
        const auto begin = Clock::now();
        for (size_t i = 0; i < n; ++i) {
            engine.onDecode(decodeOf(next++, boardUs += 1000));
            if (rate > 0) {
                std::this_thread::sleep_until(
                    begin + std::chrono::nanoseconds(
                                static_cast<int64_t>(1e9 * static_cast<double>(i + 1) / rate)));
            }
        }
    };
    const long engineBefore = rssKiB(getpid());
    feed(memoryEvents, 5000);
    fed.waitForCount(memoryEvents, 2s);
    // Read for the whole process, so it also includes the arrivals that `fed` has stored.
    const long engineAfter = rssKiB(getpid());
    std::printf("  engine in this process: RSS %ld KiB before, %ld KiB after %zu events\n",
                engineBefore, engineAfter, memoryEvents);

    double best = 0;
    // Doubles from 1000 to 256000 per second and stops at the first step with a loss; `best` keeps
    // the last rate at which everything arrived, or 0 if the first step already lost some.
    for (int r = 1000; r <= 256000; r *= 2) {
        const double rate = r;
        fed.clear();
        const uint64_t droppedBefore = engine.mqtt()->droppedEvents();
        const size_t n = static_cast<size_t>(rate * rateSeconds);
        const auto begin = Clock::now();
        feed(n, rate);
        const size_t got = fed.waitForCount(n, 2s);
        // After a loss this includes the 2 s of quiet that ended the wait, which lowers the
        // end-to-end rate printed for that step.
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const uint64_t dropped = engine.mqtt()->droppedEvents() - droppedBefore;
        std::printf("  fed %zu events at %.0f/s: %zu arrived (%llu dropped), %.0f/s end to end\n",
                    n, rate, got, static_cast<unsigned long long>(dropped),
                    static_cast<double>(got) / seconds);
        if (got < n)
            break;
        best = rate;
    }
    std::printf("  events per second with no loss (engine + broker + subscriber): %.0f\n", best);
    // The engine stops while its broker is still running, so it ends on a live connection.
    engine.stop();
    stopProcess(broker);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& e) {
        std::fprintf(stderr, "bench_serve_mqtt: %s\n", e.what());
        return 1;
    }
}
