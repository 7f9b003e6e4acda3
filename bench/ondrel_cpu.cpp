// The CPU that `ondrel listen` and `Tamblor-7` take on the simulated air over
// the same stretch of time: on a quiet air; while a receiver module's noise
// (random short pulses, about 10,000 edges per second) is on it, sent by this
// program through the board; and while the same kind of noise, written to a
// pulse file, is played by `ondrel-air play`. Both run side by side on a
// private air of their own, with their output thrown away.
//
//   build/bin/bench_ondrel_cpu [--seconds N]     (default 10; CI runs 1)
//
// CPU is the user and system ticks of each process (/proc/PID/stat) over the
// stretch, in percent of one core. Figures only, never a verdict.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

#include "gpio/gpio.h"
#include "gpio/sim/air.h"

extern char** environ;

namespace {

constexpr int kNoisePin = 1;
constexpr double kNoiseEdgesPerSecond = 10000;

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
    std::uniform_int_distribution<uint32_t> interval(30, 170);  // 100 us on average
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

enum class Noise { None, Sent, Played };

struct Measured {
    double listenPercent;
    double tamblorPercent;
    double edgesPerSecond;
};

Measured measure(pid_t listen, pid_t tamblor, long seconds, Noise kind,
                 const std::string& noiseFile = "") {
    std::atomic<bool> stop{false};
    uint64_t edges = 0;
    std::thread transmitter;
    pid_t player = -1;
    if (kind == Noise::Sent) {
        transmitter = std::thread([&] { edges = noise(stop); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else if (kind == Noise::Played) {
        player = spawn({ONDREL_AIR_TOOL, "play", noiseFile});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const long l0 = ticks(listen);
    const long t0 = ticks(tamblor);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long l1 = ticks(listen);
    const long t1 = ticks(tamblor);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    if (transmitter.joinable()) {
        transmitter.join();  // `edges` is written when the thread ends
    }
    if (player > 0) {
        kill(player, SIGTERM);
        waitpid(player, nullptr, 0);
    }
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {100.0 * static_cast<double>(l1 - l0) / hz / elapsed,
            100.0 * static_cast<double>(t1 - t0) / hz / elapsed,
            kind == Noise::Sent ? static_cast<double>(edges) / (elapsed + 0.3) : 0.0};
}

}  // namespace

int main(int argc, char** argv) {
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
    // The receivers first: they are started before this thread ever sends,
    // so they keep its ordinary CPU affinity too.
    const pid_t listen = spawn({ONDREL_TOOL, "listen", "--json"});
    const pid_t tamblor = spawn({ONDREL_TAMBLOR_7});
    if (listen < 0 || tamblor < 0) {
        return 1;
    }
    pinMode(kNoisePin, 1);
    digitalWrite(kNoisePin, 0);
    for (int i = 0; i < 500 && ondrel::air::census(air).receivers < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ondrel::air::census(air).receivers < 2) {
        std::fprintf(stderr, "bench_ondrel_cpu: the receivers did not join the air\n");
        kill(listen, SIGKILL);
        kill(tamblor, SIGKILL);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // A second more than the stretch: the player is stopped at its end.
    char dir[] = "/tmp/bench-ondrel-cpu-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::fprintf(stderr, "bench_ondrel_cpu: cannot make a folder in /tmp\n");
        return 1;
    }
    const std::string noiseFile = std::string(dir) + "/noise.ook";
    const uint64_t fileEdges = writeNoiseFile(noiseFile, seconds + 1);

    const Measured quiet = measure(listen, tamblor, seconds, Noise::None);
    const Measured noisy = measure(listen, tamblor, seconds, Noise::Sent);
    const Measured played = fileEdges != 0
                                ? measure(listen, tamblor, seconds, Noise::Played, noiseFile)
                                : Measured{0, 0, 0};

    kill(listen, SIGTERM);
    kill(tamblor, SIGTERM);
    waitpid(listen, nullptr, 0);
    waitpid(tamblor, nullptr, 0);
    ondrel::air::removeAir(air);
    unlink(noiseFile.c_str());
    rmdir(dir);

    std::printf("CPU use over %ld s each, percent of one core (%ld ticks/s)\n", seconds,
                sysconf(_SC_CLK_TCK));
    std::printf("%-16s %8s %12s %12s\n", "", "quiet", "noise", "played");
    std::printf("%-16s %7.1f%% %11.1f%% %11.1f%%\n", "ondrel listen", quiet.listenPercent,
                noisy.listenPercent, played.listenPercent);
    std::printf("%-16s %7.1f%% %11.1f%% %11.1f%%\n", "Tamblor-7", quiet.tamblorPercent,
                noisy.tamblorPercent, played.tamblorPercent);
    std::printf(
        "noise: %.0f edges/s (aimed at %.0f); played: %.0f edges/s by ondrel-air play\n",
        noisy.edgesPerSecond, kNoiseEdgesPerSecond,
        fileEdges != 0 ? static_cast<double>(fileEdges) / static_cast<double>(seconds + 1) : 0.0);
    return fileEdges != 0 ? 0 : 1;
}
