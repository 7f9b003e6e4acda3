// Drives a gpio-sim input line from user space by writing its sysfs `pull`
// attribute on an absolute schedule, as a radio receiver module would.
//
//   cdev-vm-drive PULLFILE frames CODE BITS REPEATS PULSE_US
//       protocol 1 frames: BITS of CODE (highest first), then sync; REPEATS times
//   cdev-vm-drive PULLFILE square EDGES HALF_PERIOD_US
//       EDGES level changes, one every HALF_PERIOD_US
//
// The line starts low. Prints the number of edges written.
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
                 "       cdev-vm-drive PULLFILE square EDGES HALF_PERIOD_US\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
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
    uint64_t at = nowNs() + 1'000'000u;
    int level = 0;
    long long edges = 0;
    for (const auto& [phaseLevel, us] : phases) {
        sleepUntil(at);
        if (phaseLevel != level) {
            if (!set(phaseLevel)) {
                return 1;
            }
            level = phaseLevel;
            edges++;
        }
        at += us * 1000u;
    }
    sleepUntil(at);
    if (!set(0)) {
        return 1;
    }
    if (level != 0) {
        edges++;
    }
    std::printf("%lld\n", edges);
    return 0;
}
