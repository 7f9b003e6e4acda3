// Receives edges through the cdev backend and checks its promises: one call
// per edge, never two at once, lost edges counted, and nothing lost when the
// pin is registered again and again.
//
//   cdev-vm-probe PIN EDGES [--hold-ms MS] [--reregister] [--period-us US]
//                 [--calls FILE] [--policy fifo|other]
//   cdev-vm-probe PIN 0 --refused [--starved]
//   cdev-vm-probe PIN 0 --exit-high | --killed-high
//
// EDGES is how many level changes the driver makes. --hold-ms holds the first
// call that long (the kernel's buffer overflows meanwhile): edges must then be
// lost and counted. --reregister registers the pin again, alternating between
// two handlers, as fast as it can while edges come. --period-us reports the
// spacing of micros() between successive calls against that period: a figure
// of the host, not judged here. --calls writes micros() of every call, one a
// line, for a comparison with the driver's write times: inside the handler it
// must be the kernel's time of the edge. --policy checks the handler thread's
// scheduling: real-time, or normal.
// Prints "ready" once registered, then the figures; status 0 when all hold.
// --refused expects the registration to fail (the line busy, or --starved: no
// new thread can start) and to leave no thread behind; with --starved, a
// registration once threads can start again must then succeed, the line not
// having been kept.
// --exit-high drives PIN (an output) high, prints "high" and exits: the
// backend must drive it low before the kernel releases it. --killed-high
// drives it high, prints "ready" and waits for SIGTERM, whose handler calls
// board::driveOutputsLow() and ends the process by the signal.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "args.h"
#include "gpio/board.h"
#include "gpio/cdev/cdev.h"
#include "gpio/gpio.h"

namespace {

constexpr size_t kMaxCalls = 1 << 16;
std::vector<unsigned int> callMicros(kMaxCalls);
std::atomic<size_t> calls{0};
std::atomic<bool> inHandler{false};
std::atomic<unsigned> overlaps{0};
std::atomic<unsigned> handlerB{0};
unsigned holdMs = 0;
std::atomic<int> handlerPolicy{-1};

void onEdge() {
    if (inHandler.exchange(true)) {
        overlaps++;
    }
    const size_t n = calls.load(std::memory_order_relaxed);
    if (n < kMaxCalls) {
        callMicros[n] = micros();
    }
    if (n == 0) {
        handlerPolicy.store(sched_getscheduler(0));
    }
    if (n == 0 && holdMs != 0) {
        const timespec ts{static_cast<time_t>(holdMs / 1000),
                          static_cast<long>(holdMs % 1000) * 1'000'000L};
        nanosleep(&ts, nullptr);
    }
    inHandler.store(false);
    calls.store(n + 1, std::memory_order_release);
}

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) {
            n += e->d_name[0] != '.';
        }
        closedir(d);
    }
    return n;
}

// Registration that must fail and leave nothing running; see the header.
int refusedRegistration(int pin, bool starved) {
    if (wiringPiSetup() == -1) {
        return 1;
    }
    pthread_attr_t normal;
    pthread_getattr_default_np(&normal);
    if (starved) {
        // A stack no address space holds: every new thread fails.
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, SIZE_MAX & ~static_cast<size_t>(4095));
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    const int rc = wiringPiISR(pin, 3, onEdge);
    const int threads = threadCount();
    std::printf("isr %d threads %d", rc, threads);
    bool ok = rc == -1 && threads == 1;
    if (starved) {
        pthread_setattr_default_np(&normal);
        const int again = wiringPiISR(pin, 3, onEdge);
        std::printf(" then isr %d threads %d", again, threadCount());
        ok = ok && again == 0 && threadCount() == 2;
    }
    pthread_attr_destroy(&normal);
    std::printf("\n");
    std::fflush(stdout);
    return ok ? 0 : 1;
}

void onEdgeB() {
    handlerB++;
    onEdge();
}

void lowThenDie(int sig) {
    ondrel::board::driveOutputsLow();
    signal(sig, SIG_DFL);
    raise(sig);
}

// An output left high at the end: by exit(), or by a signal whose handler
// asks the backend to drive it low. See the header.
int leftHigh(int pin, bool killed) {
    if (wiringPiSetup() == -1) {
        return 1;
    }
    pinMode(pin, 1);
    if (!ondrel::board::outputFault(pin).empty()) {
        std::printf("%s\n", ondrel::board::outputFault(pin).c_str());
        return 1;
    }
    digitalWrite(pin, 1);
    if (!killed) {
        std::printf("high\n");
        return 0;
    }
    struct sigaction action {};
    action.sa_handler = lowThenDie;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: cdev-vm-probe PIN EDGES [--hold-ms MS] [--reregister] [--period-us US]\n");
        return 2;
    }
    long long pinArg = 0, edgesArg = 0, holdArg = 0, periodArg = 0;
    if (!numberArg(argv[1], pinArg) || !numberArg(argv[2], edgesArg)) {
        return 2;
    }
    const auto pin = static_cast<int>(pinArg);
    const auto edges = static_cast<uint64_t>(edgesArg);
    bool reregister = false;
    bool refused = false;
    bool starved = false;
    int high = 0;  // 1: --exit-high, 2: --killed-high
    long periodUs = 0;
    const char* callsFile = nullptr;
    int wantPolicy = -1;
    for (int i = 3; i < argc; i++) {
        if (std::strcmp(argv[i], "--hold-ms") == 0 && i + 1 < argc) {
            if (!numberArg(argv[++i], holdArg)) {
                return 2;
            }
            holdMs = static_cast<unsigned>(holdArg);
        } else if (std::strcmp(argv[i], "--policy") == 0 && i + 1 < argc) {
            i++;
            wantPolicy = std::strcmp(argv[i], "fifo") == 0    ? SCHED_FIFO
                         : std::strcmp(argv[i], "other") == 0 ? SCHED_OTHER
                                                              : -2;
            if (wantPolicy == -2) {
                std::fprintf(stderr, "cdev-vm-probe: --policy takes fifo or other\n");
                return 2;
            }
        } else if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            callsFile = argv[++i];
        } else if (std::strcmp(argv[i], "--reregister") == 0) {
            reregister = true;
        } else if (std::strcmp(argv[i], "--refused") == 0) {
            refused = true;
        } else if (std::strcmp(argv[i], "--starved") == 0) {
            starved = true;
        } else if (std::strcmp(argv[i], "--exit-high") == 0) {
            high = 1;
        } else if (std::strcmp(argv[i], "--killed-high") == 0) {
            high = 2;
        } else if (std::strcmp(argv[i], "--period-us") == 0 && i + 1 < argc) {
            if (!numberArg(argv[++i], periodArg)) {
                return 2;
            }
            periodUs = static_cast<long>(periodArg);
        } else {
            std::fprintf(stderr, "cdev-vm-probe: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (refused) {
        return refusedRegistration(pin, starved);
    }
    if (high != 0) {
        return leftHigh(pin, high == 2);
    }
    if (wiringPiSetup() == -1 || wiringPiISR(pin, 3, onEdge) != 0) {
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    unsigned registrations = 1;
    // Generous: 60 s of the VM's clock without the last edge ends it.
    for (unsigned waited = 0; waited < 60000; waited++) {
        if (ondrel::cdev::deliveredEdges() + ondrel::cdev::lostEdges() >= edges) {
            break;
        }
        if (reregister) {
            wiringPiISR(pin, 3, registrations % 2 == 0 ? onEdge : onEdgeB);
            registrations++;
        }
        delay(1);
    }
    delay(100);  // any edge beyond the expected ones would show now

    const size_t n = calls.load(std::memory_order_acquire);
    const uint64_t lost = ondrel::cdev::lostEdges();
    const uint64_t delivered = ondrel::cdev::deliveredEdges();
    long worst = 0;
    unsigned outside = 0;
    if (periodUs != 0) {
        for (size_t i = 1; i < n && i < kMaxCalls; i++) {
            const long d = static_cast<long>(callMicros[i] - callMicros[i - 1]) - periodUs;
            const long a = d < 0 ? -d : d;
            worst = a > worst ? a : worst;
            if (a > 20) {
                outside++;
            }
        }
    }
    std::printf(
        "calls %zu delivered %llu lost %llu overlaps %u registrations %u via-second-handler %u "
        "spacing-outside-20us %u worst-spacing-error-us %ld handler-policy %s\n",
        n, static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(lost),
        overlaps.load(), registrations, handlerB.load(), outside, worst,
        handlerPolicy.load() == SCHED_FIFO    ? "fifo"
        : handlerPolicy.load() == SCHED_OTHER ? "other"
                                              : "unknown");

    bool ok = overlaps.load() == 0 && n == delivered && delivered + lost == edges;
    if (callsFile != nullptr) {
        FILE* f = std::fopen(callsFile, "w");
        for (size_t i = 0; f != nullptr && i < n && i < kMaxCalls; i++) {
            std::fprintf(f, "%u\n", callMicros[i]);
        }
        ok = ok && f != nullptr && std::fclose(f) == 0;
    }
    ok = ok && (holdMs != 0 ? lost > 0 : lost == 0);
    ok = ok && (!reregister || (registrations > 100 && handlerB.load() > 0));
    ok = ok && (wantPolicy == -1 || handlerPolicy.load() == wantPolicy);
    return ok ? 0 : 1;
}
