// Drives a gpio-sim input line from user space by writing its sysfs `pull`
// attribute on an absolute schedule, as a radio receiver module would.
//
//   cdev-vm-drive PULLFILE frames CODE BITS REPEATS PULSE_US
//       protocol 1 frames: BITS of CODE (highest first), then sync; REPEATS times
//   cdev-vm-drive PULLFILE square EDGES HALF_PERIOD_US
//       EDGES level changes, one every HALF_PERIOD_US
//
// The line starts low. Prints the number of edges written. With a trailing
// `--times FILE`, writes for each edge the low 32 bits of CLOCK_MONOTONIC in
// microseconds just before and just after the write that made it: the kernel
// stamps the edge between the two, however late the host ran either.
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "args.h"

namespace {

uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void sleepUntil(uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000u);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: cdev-vm-drive PULLFILE frames CODE BITS REPEATS PULSE_US\n"
                 "       cdev-vm-drive PULLFILE square EDGES HALF_PERIOD_US\n"
                 "       (either may end with --times FILE)\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    const char* timesFile = nullptr;
    if (argc >= 5 && std::strcmp(argv[argc - 2], "--times") == 0) {
        timesFile = argv[argc - 1];
        argc -= 2;
    }
    if (argc < 3) {
        return usage();
    }
    // (level, duration in us) for every phase.
    std::vector<std::pair<int, uint64_t>> phases;
    const std::string mode = argv[2];
    if (mode == "frames" && argc == 7) {
        long long codeArg = 0, bitsArg = 0, repeats = 0, pulseArg = 0;
        if (!numberArg(argv[3], codeArg) || !numberArg(argv[4], bitsArg) ||
            !numberArg(argv[5], repeats) || !numberArg(argv[6], pulseArg)) {
            return usage();
        }
        const auto code = static_cast<uint32_t>(codeArg);
        const auto bits = static_cast<int>(bitsArg);
        const auto pulse = static_cast<uint64_t>(pulseArg);
        for (long long r = 0; r < repeats; r++) {
            for (int b = bits - 1; b >= 0; b--) {
                const bool one = ((code >> b) & 1u) != 0;
                phases.emplace_back(1, pulse * (one ? 3 : 1));
                phases.emplace_back(0, pulse * (one ? 1 : 3));
            }
            phases.emplace_back(1, pulse);
            phases.emplace_back(0, pulse * 31);
        }
    } else if (mode == "square" && argc == 5) {
        long long edges = 0, halfArg = 0;
        if (!numberArg(argv[3], edges) || !numberArg(argv[4], halfArg)) {
            return usage();
        }
        const auto half = static_cast<uint64_t>(halfArg);
        for (long long i = 0; i < edges; i++) {
            phases.emplace_back(i % 2 == 0 ? 1 : 0, half);
        }
    } else {
        return usage();
    }

    const int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cdev-vm-drive: cannot open %s: %s\n", argv[1],
                     errnoText(errno).c_str());
        return 1;
    }
    auto set = [&](int level) {
        const char* text = level != 0 ? "pull-up" : "pull-down";
        if (pwrite(fd, text, std::strlen(text), 0) < 0) {
            std::fprintf(stderr, "cdev-vm-drive: cannot write %s: %s\n", argv[1],
                         errnoText(errno).c_str());
            return false;
        }
        return true;
    };
    // Above the programs under test (whose main loops may spin), as a radio
    // module would be: its edges come on time whatever they do.
    sched_param param{};
    param.sched_priority = 90;
    sched_setscheduler(0, SCHED_FIFO, &param);
    if (!set(0)) {
        return 1;
    }
    // (before, after) of each edge's write, in nanoseconds
    std::vector<std::pair<uint64_t, uint64_t>> writes;
    writes.reserve(phases.size() + 1);
    auto edge = [&](int to) {
        const uint64_t before = nowNs();
        if (!set(to)) {
            return false;
        }
        writes.emplace_back(before, nowNs());
        return true;
    };
    uint64_t at = nowNs() + 1'000'000u;
    int level = 0;
    for (const auto& [phaseLevel, us] : phases) {
        sleepUntil(at);
        if (phaseLevel != level) {
            if (!edge(phaseLevel)) {
                return 1;
            }
            level = phaseLevel;
        }
        at += us * 1000u;
    }
    sleepUntil(at);
    if (level != 0 ? !edge(0) : !set(0)) {
        return 1;
    }
    const auto edges = static_cast<long long>(writes.size());
    if (timesFile != nullptr) {
        FILE* f = std::fopen(timesFile, "w");
        if (f == nullptr) {
            std::fprintf(stderr, "cdev-vm-drive: cannot write %s: %s\n", timesFile,
                         errnoText(errno).c_str());
            return 1;
        }
        for (const auto& [before, after] : writes) {
            std::fprintf(f, "%u %u\n", static_cast<unsigned>(before / 1000u),
                         static_cast<unsigned>(after / 1000u));
        }
        if (std::fclose(f) != 0) {
            return 1;
        }
    }
    std::printf("%lld\n", edges);
    return 0;
}
