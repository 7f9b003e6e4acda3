// The CPU that `ondrel listen` (with every decoder, its rtl_433 child counted
// apart, and with the class's decoder alone), `Tamblor-7` and a consumer of
// the class's edge tap take on the simulated air over the same stretch of
// time: on a quiet
// air, while a receiver module's noise (random short pulses, about 10,000
// edges per second) is on it, while a remote sends 613 (protocol 1, ten
// frames) about once a second, and while the same kind of noise, written to a
// pulse file, is played by `ondrel-air play`. All run side by side on a
// private air of their own, with their output thrown away; this program is
// the noise's and the remote's transmitter.
//
// The tap consumer is this program again (--tap-consumer): the class's
// receiver with app::DecodeSource and app::EdgeSource, one thread waiting for
// both on one app::Wake, as a front end's receive loop would, handing every
// edge to a sink that only notes how late it came. For it, each stretch also
// gives its wake-ups per second and the hand-over latency of the edges (from
// the edge's time to the moment the consumer has it), of all edges and of
// those that end a gap (a frame's sync low: the edge after which a frame is
// complete), p50 and p99.
//
//   build/bin/bench_ondrel_cpu [--seconds N]     (default 10; CI runs 1)
//
// CPU is the user and system ticks of each process (/proc/PID/stat) over the
// stretch, in percent of one core. Figures only, never a verdict.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/decodes.h"
#include "app/edgetap.h"
#include "app/wake.h"
#include "gpio/gpio.h"
#include "gpio/sim/air.h"
#include "library/Ondrel.h"

extern char** environ;

namespace {

constexpr int kNoisePin = 1;
constexpr int kRemotePin = 2;
constexpr double kNoiseEdgesPerSecond = 10000;

// --- the tap consumer (a process of its own) --------------------------------

std::atomic<ondrel::app::Wake*> gConsumerWake{nullptr};
volatile std::sig_atomic_t gReportAsked = 0;
volatile std::sig_atomic_t gStopAsked = 0;

void onConsumerSignal(int sig) {
    if (sig == SIGUSR1) {
        gReportAsked = 1;
    } else {
        gStopAsked = 1;
    }
    if (ondrel::app::Wake* w = gConsumerWake.load()) {
        w->raise();
    }
}

uint32_t percentile(std::vector<uint32_t>& v, unsigned p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * p / 100)];
}

// How late each edge reached the consumer: its time to the drain's.
struct LatencySink : ondrel::app::EdgeSink {
    uint32_t drainUs = 0;
    uint64_t edges = 0;
    std::vector<uint32_t> all;
    std::vector<uint32_t> gapEnds;
    void onEdge(const ondrel::app::Edge& e) override {
        edges++;
        const uint32_t late = drainUs - e.endUs;
        if (all.size() < 2000000) {
            all.push_back(late);
        }
        if (e.durationUs > Ondrel::nSeparationLimit) {
            gapEnds.push_back(late);
        }
    }
    void onIdle(uint32_t /*nowUs*/) override {}
};

// Each SIGUSR1 appends a line of what happened since the one before to the
// report file; SIGTERM ends it.
int tapConsumer(const char* reportPath) {
    if (wiringPiSetup() == -1) {
        return 1;
    }
    static ondrel::app::Wake wake;
    static ondrel::app::DecodeQueue decodes(1024, wake);
    static ondrel::app::EdgeQueue edges(8192, {}, wake);
    gConsumerWake.store(&wake);
    struct sigaction action {};
    action.sa_handler = onConsumerSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    static Ondrel receiver;
    ondrel::app::DecodeSource decodeSource(decodes);
    ondrel::app::EdgeSource edgeSource(edges);
    receiver.enableReceive(7);

    LatencySink sink;
    uint64_t wakeups = 0;
    uint64_t decoded = 0;
    uint64_t droppedBefore = 0;
    while (gStopAsked == 0) {
        wake.wait(edges.timeoutMs(micros()));
        wakeups++;
        ondrel::app::Received r;
        while (decodes.pop(r)) {
            decoded++;
        }
        sink.drainUs = micros();
        edges.drain(sink.drainUs, sink);
        if (gReportAsked != 0) {
            gReportAsked = 0;
            FILE* f = std::fopen(reportPath, "a");
            if (f == nullptr) {
                return 1;
            }
            std::fprintf(f, "%llu %llu %llu %llu %zu %u %u %u %u\n",
                         static_cast<unsigned long long>(wakeups),
                         static_cast<unsigned long long>(sink.edges),
                         static_cast<unsigned long long>(edges.dropped() - droppedBefore),
                         static_cast<unsigned long long>(decoded), sink.gapEnds.size(),
                         percentile(sink.all, 50), percentile(sink.all, 99),
                         percentile(sink.gapEnds, 50), percentile(sink.gapEnds, 99));
            std::fclose(f);
            droppedBefore = edges.dropped();
            wakeups = 0;
            decoded = 0;
            sink.edges = 0;
            sink.all.clear();
            sink.gapEnds.clear();
        }
    }
    return 0;
}

struct TapReport {
    double wakeupsPerSecond = 0;
    uint64_t edges = 0;
    uint64_t dropped = 0;
    uint64_t decodes = 0;
    uint64_t gapEnds = 0;
    unsigned p50 = 0, p99 = 0, gapP50 = 0, gapP99 = 0;
};

size_t lineCount(const std::string& path) {
    std::ifstream in(path);
    return static_cast<size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// Asks the consumer for its line and waits (generously) until it is there.
bool askReport(pid_t consumer, const std::string& path, TapReport* out, double seconds) {
    const size_t before = lineCount(path);
    kill(consumer, SIGUSR1);
    for (int i = 0; i < 1000 && lineCount(path) == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(path);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        last = line;
    }
    if (lineCount(path) == before || out == nullptr) {
        return lineCount(path) != before;
    }
    std::istringstream fields(last);
    uint64_t wakeups = 0;
    fields >> wakeups >> out->edges >> out->dropped >> out->decodes >> out->gapEnds >> out->p50 >>
        out->p99 >> out->gapP50 >> out->gapP99;
    out->wakeupsPerSecond = static_cast<double>(wakeups) / seconds;
    return true;
}

// The process, or -1 (said on standard error).
pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The noise's transmitter may be the thread that spawns, and a sending
    // thread runs pinned to one CPU at real-time priority: the two receivers
    // must not inherit that, or the busy-polling one starves the other.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSCHEDULER);
    posix_spawnattr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param ordinary{};
    posix_spawnattr_setschedparam(&attr, &ordinary);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "bench_ondrel_cpu: cannot start %s: %s\n", args[0],
                     std::generic_category().message(rc).c_str());
        return -1;
    }
    return pid;
}

// User and system ticks of a process so far.
long ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: fields count from after its ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

// Noise on the air until `stop`: edges at random intervals of 30 to 170 us
// (100 on average), each on its own deadline so that late wake-ups do not
// lower the rate. Returns the edges sent.
uint64_t noise(const std::atomic<bool>& stop) {
    std::mt19937 random(433);  // NOLINT(cert-msc51-cpp): the same noise in every run
    std::uniform_int_distribution<uint32_t> interval(30, 170);
    uint32_t next = micros();
    uint64_t edges = 0;
    int level = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        next += interval(random);
        const uint32_t now = micros();
        if (static_cast<int32_t>(next - now) > 0) {
            delayMicroseconds(next - now);
        }
        level ^= 1;
        digitalWrite(kNoisePin, level);
        ++edges;
    }
    digitalWrite(kNoisePin, 0);
    return edges;
}

// 613 in protocol 1, ten frames (448 ms), then 500 ms of quiet, until
// `stop`. Returns the transmissions sent.
uint64_t remote(const std::atomic<bool>& stop) {
    static Ondrel sender;
    sender.enableTransmit(kRemotePin);
    uint64_t sent = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        sender.send(613, 24);
        ++sent;
        delay(500);
    }
    return sent;
}

// The same noise as a pulse file of `seconds` (in packages of a second: a
// package holds at most 100,000 pulses): each line a pulse and a gap, both
// 30 to 170 us. Returns the edges it holds, or 0 when it cannot be written.
uint64_t writeNoiseFile(const std::string& path, long seconds) {
    std::mt19937 random(434);  // NOLINT(cert-msc51-cpp): the same noise in every run
    std::uniform_int_distribution<uint32_t> interval(30, 170);
    const int pulsesPerSecond = static_cast<int>(kNoiseEdgesPerSecond / 2);
    std::ofstream out(path);
    out << ";pulse data\n;version 1\n;timescale 1us\n";
    uint64_t edges = 0;
    for (long s = 0; s < seconds; ++s) {
        out << ";ook " << pulsesPerSecond << " pulses\n";
        for (int p = 0; p < pulsesPerSecond; ++p) {
            out << interval(random) << ' ' << interval(random) << '\n';
            edges += 2;
        }
        out << ";end\n";
    }
    out.close();
    return out ? edges : 0;
}

enum class Air { quiet, noise, remote, played };

// The child of `parent` that runs `name`, or -1.
pid_t childNamed(pid_t parent, const std::string& name) {
    if (DIR* d = opendir("/proc")) {
        while (const dirent* e = readdir(d)) {
            const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
            if (pid <= 0) {
                continue;
            }
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            const size_t open = text.find('(');
            const size_t close = text.rfind(')');
            if (open == std::string::npos || close == std::string::npos) {
                continue;
            }
            std::istringstream rest(text.substr(close + 2));
            std::string state;
            long ppid = 0;
            rest >> state >> ppid;
            if (ppid == parent && text.substr(open + 1, close - open - 1) == name) {
                closedir(d);
                return pid;
            }
        }
        closedir(d);
    }
    return -1;
}

struct Measured {
    double listenPercent = 0;
    double classOnlyPercent = 0;
    double rtl433Percent = 0;
    double tamblorPercent = 0;
    double tapPercent = 0;
    double edgesPerSecond = 0;
    TapReport tap;
};

struct Listeners {
    pid_t all = -1;        // every decoder
    pid_t rtl433 = -1;     // its child
    pid_t classOnly = -1;  // --decoders class
};

Measured measure(const Listeners& listen, pid_t tamblor, pid_t tap, const std::string& tapReport,
                 long seconds, Air air, const std::string& noiseFile = "") {
    std::atomic<bool> stop{false};
    uint64_t edges = 0;
    std::thread transmitter;
    pid_t player = -1;
    if (air == Air::noise) {
        transmitter = std::thread([&] { edges = noise(stop); });
    } else if (air == Air::remote) {
        transmitter = std::thread([&] { edges = remote(stop); });
    } else if (air == Air::played) {
        player = spawn({ONDREL_AIR_TOOL, "play", noiseFile});
    }
    if (transmitter.joinable() || player > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    askReport(tap, tapReport, nullptr, 1);
    const long l0 = ticks(listen.all);
    const long k0 = ticks(listen.classOnly);
    const long r0 = listen.rtl433 > 0 ? ticks(listen.rtl433) : 0;
    const long t0 = ticks(tamblor);
    const long c0 = ticks(tap);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long l1 = ticks(listen.all);
    const long k1 = ticks(listen.classOnly);
    const long r1 = listen.rtl433 > 0 ? ticks(listen.rtl433) : 0;
    const long t1 = ticks(tamblor);
    const long c1 = ticks(tap);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Measured m;
    askReport(tap, tapReport, &m.tap, elapsed);
    stop = true;
    if (transmitter.joinable()) {
        transmitter.join();  // `edges` is written when the thread ends
    }
    if (player > 0) {
        kill(player, SIGTERM);
        waitpid(player, nullptr, 0);
    }
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    m.listenPercent = 100.0 * static_cast<double>(l1 - l0) / hz / elapsed;
    m.classOnlyPercent = 100.0 * static_cast<double>(k1 - k0) / hz / elapsed;
    m.rtl433Percent = 100.0 * static_cast<double>(r1 - r0) / hz / elapsed;
    m.tamblorPercent = 100.0 * static_cast<double>(t1 - t0) / hz / elapsed;
    m.tapPercent = 100.0 * static_cast<double>(c1 - c0) / hz / elapsed;
    m.edgesPerSecond = air == Air::noise ? static_cast<double>(edges) / (elapsed + 0.3) : 0.0;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--tap-consumer") == 0) {
        return tapConsumer(argv[2]);
    }
    long seconds = 10;
    bool usage = argc != 1;
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) {
        char* end = nullptr;
        seconds = std::strtol(argv[2], &end, 10);
        usage = *end != '\0' || seconds < 1 || seconds > 3600;
    }
    if (usage) {
        std::fprintf(stderr, "usage: bench_ondrel_cpu [--seconds N]\n");
        return 2;
    }

    const std::string air = "bench-ondrel-cpu-" + std::to_string(getpid());
    setenv("ONDREL_SIM_AIR", air.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
    // No learned codes file of the user's: the listener reads none.
    setenv("XDG_CONFIG_HOME", "/nonexistent", 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
    if (wiringPiSetup() == -1) {
        std::fprintf(stderr, "bench_ondrel_cpu: cannot join the air '%s'\n", air.c_str());
        return 1;
    }
    const std::string tapReport = "/tmp/bench-ondrel-cpu-" + std::to_string(getpid()) + ".tap";
    std::remove(tapReport.c_str());
    // The receivers first: they are started before this thread ever sends,
    // so they keep its ordinary CPU affinity too.
    Listeners listen;
    listen.all = spawn({ONDREL_TOOL, "listen", "--json"});
    listen.classOnly = spawn({ONDREL_TOOL, "listen", "--json", "--decoders", "class"});
    const pid_t tamblor = spawn({ONDREL_TAMBLOR_7});
    const pid_t tap = spawn({"/proc/self/exe", "--tap-consumer", tapReport});
    const auto stopAll = [&](int sig) {
        for (const pid_t p : {listen.all, listen.classOnly, tamblor, tap}) {
            if (p > 0) {
                kill(p, sig);
                waitpid(p, nullptr, 0);
            }
        }
    };
    if (listen.all < 0 || listen.classOnly < 0 || tamblor < 0 || tap < 0) {
        stopAll(SIGKILL);
        return 1;
    }
    pinMode(kNoisePin, 1);
    digitalWrite(kNoisePin, 0);
    for (int i = 0; i < 500 && ondrel::air::census(air).receivers < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ondrel::air::census(air).receivers < 4) {
        std::fprintf(stderr, "bench_ondrel_cpu: the receivers did not join the air\n");
        stopAll(SIGKILL);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    listen.rtl433 = childNamed(listen.all, "rtl_433");

    const Measured quiet = measure(listen, tamblor, tap, tapReport, seconds, Air::quiet);
    const Measured noisy = measure(listen, tamblor, tap, tapReport, seconds, Air::noise);
    const Measured sends = measure(listen, tamblor, tap, tapReport, seconds, Air::remote);
    // A second more than the stretch: the player is stopped at its end.
    char dir[] = "/tmp/bench-ondrel-cpu-XXXXXX";
    const bool haveDir = mkdtemp(dir) != nullptr;
    const std::string noiseFile = std::string(dir) + "/noise.ook";
    const uint64_t fileEdges = haveDir ? writeNoiseFile(noiseFile, seconds + 1) : 0;
    const Measured played =
        fileEdges != 0 ? measure(listen, tamblor, tap, tapReport, seconds, Air::played, noiseFile)
                       : Measured{};

    stopAll(SIGTERM);
    ondrel::air::removeAir(air);
    std::remove(tapReport.c_str());
    if (haveDir) {
        unlink(noiseFile.c_str());
        rmdir(dir);
    }

    std::printf("CPU use over %ld s each, percent of one core (%ld ticks/s)\n", seconds,
                sysconf(_SC_CLK_TCK));
    std::printf("%-16s %8s %12s %12s %12s\n", "", "quiet", "noise", "remote", "played");
    const auto row = [](const char* name, double a, double b, double c, double d) {
        std::printf("%-16s %7.1f%% %11.1f%% %11.1f%% %11.1f%%\n", name, a, b, c, d);
    };
    row("ondrel listen", quiet.listenPercent, noisy.listenPercent, sends.listenPercent,
        played.listenPercent);
    if (listen.rtl433 > 0) {
        row("  its rtl_433", quiet.rtl433Percent, noisy.rtl433Percent, sends.rtl433Percent,
            played.rtl433Percent);
    } else {
        std::printf("  (rtl_433 not found: listen runs the class and the rows alone)\n");
    }
    row("listen, class", quiet.classOnlyPercent, noisy.classOnlyPercent, sends.classOnlyPercent,
        played.classOnlyPercent);
    row("Tamblor-7", quiet.tamblorPercent, noisy.tamblorPercent, sends.tamblorPercent,
        played.tamblorPercent);
    row("tap consumer", quiet.tapPercent, noisy.tapPercent, sends.tapPercent, played.tapPercent);
    std::printf(
        "noise: %.0f edges/s (aimed at %.0f); played: %.0f edges/s by ondrel-air play\n",
        noisy.edgesPerSecond, kNoiseEdgesPerSecond,
        fileEdges != 0 ? static_cast<double>(fileEdges) / static_cast<double>(seconds + 1) : 0.0);
    std::printf("\ntap consumer (class receiver, decode hook and edge tap, one wake-up)\n");
    std::printf("%-28s %8s %12s %12s\n", "", "quiet", "noise", "remote");
    const auto tapRow = [](const char* name, double a, double b, double c) {
        std::printf("%-28s %8.0f %12.0f %12.0f\n", name, a, b, c);
    };
    tapRow("wake-ups/s", quiet.tap.wakeupsPerSecond, noisy.tap.wakeupsPerSecond,
           sends.tap.wakeupsPerSecond);
    tapRow("edges handed over", static_cast<double>(quiet.tap.edges),
           static_cast<double>(noisy.tap.edges), static_cast<double>(sends.tap.edges));
    tapRow("edges dropped", static_cast<double>(quiet.tap.dropped),
           static_cast<double>(noisy.tap.dropped), static_cast<double>(sends.tap.dropped));
    tapRow("decodes", static_cast<double>(quiet.tap.decodes),
           static_cast<double>(noisy.tap.decodes), static_cast<double>(sends.tap.decodes));
    tapRow("hand-over us, p50", quiet.tap.p50, noisy.tap.p50, sends.tap.p50);
    tapRow("hand-over us, p99", quiet.tap.p99, noisy.tap.p99, sends.tap.p99);
    tapRow("gap-ending edges", static_cast<double>(quiet.tap.gapEnds),
           static_cast<double>(noisy.tap.gapEnds), static_cast<double>(sends.tap.gapEnds));
    tapRow("  their hand-over us, p50", quiet.tap.gapP50, noisy.tap.gapP50, sends.tap.gapP50);
    tapRow("  their hand-over us, p99", quiet.tap.gapP99, noisy.tap.gapP99, sends.tap.gapP99);
    return fileEdges != 0 ? 0 : 1;
}
