// How exactly a whole transmission reaches the simulated air: protocol 1,
// code 613, ten frames (500 phases, 448 ms), sent by the class through the
// air's delayMicroseconds (the precise wait), beside the same waveform timed
// with plain relative nanosleep on a thread that has neither the precise
// wait nor its preparation (default timer slack, ordinary scheduling, no pin).
// A third run per round sends through the precise wait with the sender's CPU
// not kept awake by the spinner (see gpio/common/precise_wait.h), to show
// what the spinner brings. A receiver in the same process records every edge as micros() in its
// handler, the transmitter's own stamp; each phase is compared with its
// nominal length.
//
//   build/bin/bench_air_transmission [ROUNDS]     (default 3 rounds of both)
//
// Prints, per round and method, the phase error (received minus nominal, us)
// at p50, p99 and max, and the drift: the transmission's length minus the
// nominal. Figures only, never a verdict: the machine's load decides them.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpio/common/precise_wait.h"
#include "gpio/gpio.h"
#include "gpio/sim/air.h"
#include "library/Ondrel.h"

namespace {

constexpr int kTxPin = 1;
constexpr int kRxPin = 7;
constexpr unsigned kCode = 613;

// The nominal phases of one transmission: high, low, high, low...
std::vector<unsigned> nominalPhases() {
    std::vector<unsigned> p;
    for (int frame = 0; frame < 10; frame++) {
        for (int bit = 23; bit >= 0; bit--) {
            const bool one = ((kCode >> bit) & 1) != 0;
            p.push_back(one ? 1050 : 350);
            p.push_back(one ? 350 : 1050);
        }
        p.push_back(350);
        p.push_back(10850);
    }
    return p;
}

constexpr size_t kMaxEdges = 1000;
unsigned gStamps[kMaxEdges];
std::atomic<size_t> gEdges{0};

void onEdge() {
    const size_t n = gEdges.load(std::memory_order_relaxed);
    if (n < kMaxEdges) {
        gStamps[n] = micros();
    }
    gEdges.store(n + 1, std::memory_order_release);
}

bool awaitEdges(size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gEdges.load(std::memory_order_acquire) < n) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Any further edge would be a fault of the air; give it a moment to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
}

void report(const char* method, const std::vector<unsigned>& nominal) {
    const size_t edges = std::min(gEdges.load(std::memory_order_acquire), kMaxEdges);
    if (edges != nominal.size()) {
        std::printf("%-28s %zu edges received, %zu expected: no figures\n", method, edges,
                    nominal.size());
        return;
    }
    // The last phase (the final sync low) ends without an edge.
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
    std::printf("%-28s phase error p50 %+5ld us  p99 %+6ld us  max %+7ld us   drift %+8.3f ms\n",
                method, at(0.5), at(0.99), err.back(),
                static_cast<double>(actual - wanted) / 1000.0);
}

void sendPlain(const std::vector<unsigned>& phases) {
    for (size_t i = 0; i < phases.size(); i++) {
        digitalWrite(kTxPin, i % 2 == 0 ? 1 : 0);
        timespec ts{0, static_cast<long>(phases[i]) * 1000};
        nanosleep(&ts, nullptr);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    const int rounds =
        argc > 1 ? static_cast<int>(std::clamp(std::strtol(argv[1], nullptr, 10), 1L, 1000L)) : 3;
    const std::string air = "bench-transmission-" + std::to_string(getpid());
    setenv("ONDREL_SIM_AIR", air.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no thread yet

    // Started before anything prepares the sending thread, so that it keeps
    // the process's ordinary scheduling, timer slack and CPUs.
    std::mutex mutex;
    std::condition_variable cv;
    int plainRequests = 0;
    int plainDone = 0;
    const std::vector<unsigned> phases = nominalPhases();
    std::thread plain([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (int r = 0; r < rounds; r++) {
            cv.wait(lock, [&] { return plainRequests > r; });
            lock.unlock();
            sendPlain(phases);
            lock.lock();
            plainDone++;
            cv.notify_all();
        }
    });

    if (wiringPiSetup() == -1) {
        std::fprintf(stderr, "bench_air_transmission: the simulated air cannot be used\n");
        return 1;
    }
    wiringPiISR(kRxPin, 3, onEdge);
    Ondrel sender;
    sender.setProtocol(1);
    sender.enableTransmit(kTxPin);  // prepares this thread as the sending one

    std::printf(
        "protocol 1, code %u, 10 frames: %zu phases, nominal %.1f ms; air '%s'\n", kCode,
        phases.size(),
        [&] {
            double s = 0;
            for (unsigned p : phases)
                s += p;
            return s / 1000.0;
        }(),
        air.c_str());
    for (int r = 0; r < rounds; r++) {
        std::printf("round %d\n", r + 1);
        gEdges.store(0);
        sender.send(kCode, 24);
        if (!awaitEdges(phases.size())) {
            std::printf("  the receiver did not hear the whole transmission\n");
        }
        report("  precise wait (send)", phases);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        ondrel::timing::keepSenderCpuAwake(false);
        gEdges.store(0);
        sender.send(kCode, 24);
        if (!awaitEdges(phases.size())) {
            std::printf("  the receiver did not hear the whole transmission\n");
        }
        report("  same, CPU not kept awake", phases);
        ondrel::timing::keepSenderCpuAwake(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        gEdges.store(0);
        {
            std::unique_lock<std::mutex> lock(mutex);
            plainRequests++;
            cv.notify_all();
            cv.wait(lock, [&] { return plainDone > r; });
        }
        if (!awaitEdges(phases.size())) {
            std::printf("  the receiver did not hear the whole transmission\n");
        }
        report("  plain nanosleep", phases);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    plain.join();
    std::printf("edges lost by the receiver: %llu\n",
                static_cast<unsigned long long>(ondrel::air::lostEdges()));
    return 0;
}
