// How exactly `ondrel replay` puts a pulse file on the simulated air: the
// file is played by the tool, on its absolute schedule with the backend's
// precise wait; a receiver in this process records every edge as micros() in
// its handler (the stamp of the write, so the player's own lateness shows),
// and each phase is compared with the file's.
//
//   build/bin/bench_replay_accuracy [FILE.ook...]   (default: protocol 1,
//                                                    code 613, ten frames)
//
// Prints, per file, the phase error (received minus file, us) at p50, p99
// and max, and the drift: the length of the whole replay minus the file's.
// Figures only, never a verdict: the machine's load decides them.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gpio/gpio.h"
#include "pulses/ook.h"

extern char** environ;

namespace {

constexpr int kRxPin = 7;
constexpr size_t kMaxEdges = 200000;
unsigned gStamps[kMaxEdges];
std::atomic<size_t> gEdges{0};

void onEdge() {
    const size_t n = gEdges.load(std::memory_order_relaxed);
    if (n < kMaxEdges) {
        gStamps[n] = micros();
    }
    gEdges.store(n + 1, std::memory_order_release);
}

// The file's phases as the air carries them: empty ones vanish, neighbours
// of one level merge, and the silence before the first pulse is none.
std::vector<unsigned> phasesOf(const std::vector<ondrel::ook::Package>& packages) {
    std::vector<unsigned> phases;
    bool high = false;
    for (const auto& package : packages) {
        for (const auto& p : package) {
            for (const auto& [level, us] :
                 {std::pair{true, p.pulseUs}, std::pair{false, p.gapUs}}) {
                if (us == 0) {
                    continue;
                }
                if (!phases.empty() && level == high) {
                    phases.back() += us;
                } else if (level || !phases.empty()) {
                    phases.push_back(us);
                    high = level;
                }
            }
        }
    }
    return phases;
}

std::string defaultFile() {
    ondrel::ook::Package p;
    for (int frame = 0; frame < 10; frame++) {
        for (int bit = 23; bit >= 0; bit--) {
            p.push_back(((613 >> bit) & 1) != 0 ? ondrel::ook::Pulse{1050, 350}
                                                : ondrel::ook::Pulse{350, 1050});
        }
        p.push_back({350, 10850});
    }
    std::string path = "/tmp/bench-replay-" + std::to_string(getpid()) + ".ook";
    std::ofstream(path) << ondrel::ook::format({p}, "bench_replay_accuracy");
    return path;
}

bool replay(const std::string& file) {
    std::vector<std::string> args = {ONDREL_TOOL, "replay", file};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, ONDREL_TOOL, nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void measure(const std::string& file) {
    std::ifstream in(file);
    const auto parsed = ondrel::ook::parse(in);
    if (!parsed.ok) {
        std::printf("%s: line %u: %s\n", file.c_str(), parsed.line, parsed.error.c_str());
        return;
    }
    const std::vector<unsigned> nominal = phasesOf(parsed.packages);
    gEdges.store(0);
    if (!replay(file)) {
        std::printf("%s: the replay failed\n", file.c_str());
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The last phase, a silence, ends with no edge unless it is a pulse.
    const size_t edges = std::min(gEdges.load(std::memory_order_acquire), kMaxEdges);
    if (edges < 2 || edges > nominal.size() + 1 || edges + 1 < nominal.size()) {
        std::printf("%s: %zu edges received for %zu phases: no figures\n", file.c_str(), edges,
                    nominal.size());
        return;
    }
    std::vector<long> err;
    long actual = 0;
    long wanted = 0;
    for (size_t i = 0; i + 1 < edges; i++) {
        const long d = static_cast<long>(static_cast<unsigned>(gStamps[i + 1] - gStamps[i]));
        err.push_back(d - static_cast<long>(nominal[i]));
        actual += d;
        wanted += nominal[i];
    }
    std::sort(err.begin(), err.end());
    const auto at = [&err](double q) {
        return err[static_cast<size_t>(q * static_cast<double>(err.size() - 1))];
    };
    const size_t slash = file.rfind('/');
    std::printf(
        "%-44s %6zu phases  error p50 %+4ld us  p99 %+5ld us  max %+6ld us  drift %+7.3f ms\n",
        file.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), err.size(), at(0.5),
        at(0.99), err.back(), static_cast<double>(actual - wanted) / 1000.0);
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string air = "bench-replay-" + std::to_string(getpid());
    setenv("ONDREL_SIM_AIR", air.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
    if (wiringPiSetup() == -1) {
        std::fprintf(stderr, "bench_replay_accuracy: the simulated air cannot be used\n");
        return 1;
    }
    wiringPiISR(kRxPin, 3, onEdge);
    std::vector<std::string> files(argv + 1, argv + argc);
    std::string made;
    if (files.empty()) {
        made = defaultFile();
        files.push_back(made);
    }
    std::printf("ondrel replay on air '%s'; a phase's error is received minus the file's\n",
                air.c_str());
    for (const auto& f : files) {
        measure(f);
    }
    if (!made.empty()) {
        unlink(made.c_str());
    }
    return 0;
}
