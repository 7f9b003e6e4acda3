// The highest sustained edge rate that a receiver on the simulated air takes
// without losing an edge. A writer on its own thread appends edges to the air
// at a fixed rate (paced by spinning on the clock, waking the reader whenever
// it sleeps); the receiver is a handler registered with wiringPiISR, as in
// the programs. Each rate runs for half a second, doubling from 100,000
// edges/s until edges are lost or the writer can go no faster.
//
//   build/bin/bench_air_rate
//
// Prints, per rate, the rate reached, the edges handled and lost, and at the
// end the highest rate with no loss. Figures only, never a verdict.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "gpio/common/precise_wait.h"
#include "gpio/gpio.h"
#include "gpio/sim/air.h"
#include "gpio/sim/medium.h"

namespace {

std::atomic<uint64_t> gHandled{0};

void onEdge() {
    (void)micros();
    gHandled.fetch_add(1, std::memory_order_relaxed);
}

struct Outcome {
    double rate;  // reached, edges/s
    uint64_t handled;
    uint64_t lost;
};

Outcome runAt(ondrel::air::Medium* tx, int slot, double rate, uint64_t edges) {
    const uint64_t handled0 = gHandled.load();
    const uint64_t lost0 = ondrel::air::lostEdges();
    const uint64_t start = ondrel::timing::monotonicNs();
    const double periodNs = rate > 0 ? 1e9 / rate : 0;
    for (uint64_t i = 0; i < edges; i++) {
        const auto due = start + static_cast<uint64_t>(periodNs * static_cast<double>(i));
        while (ondrel::timing::monotonicNs() < due) {
        }
        tx->setLevel(slot, static_cast<int>(i & 1) ^ 1);
        tx->wakeReaders();
    }
    const uint64_t end = ondrel::timing::monotonicNs();
    tx->setLevel(slot, 0);
    tx->wakeReaders();
    // Until the receiver has dealt with every edge, one way or the other.
    const uint64_t sent = edges + (edges % 2);  // an odd count ends with a fall
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((gHandled.load() - handled0) + (ondrel::air::lostEdges() - lost0) < sent &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {static_cast<double>(edges) * 1e9 / static_cast<double>(end - start),
            gHandled.load() - handled0, ondrel::air::lostEdges() - lost0};
}

}  // namespace

int main() {
    const std::string air = "bench-rate-" + std::to_string(getpid());
    setenv("ONDREL_SIM_AIR", air.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
    if (wiringPiSetup() == -1) {
        std::fprintf(stderr, "bench_air_rate: the simulated air cannot be used\n");
        return 1;
    }
    wiringPiISR(7, 3, onEdge);
    std::string error;
    auto tx = ondrel::air::Medium::attach(air, &error);
    if (!tx) {
        std::fprintf(stderr, "bench_air_rate: %s\n", error.c_str());
        return 1;
    }
    const int slot = tx->addTransmitter(-1);

    std::printf("ring of %llu edges; each rate for 0.5 s\n",
                static_cast<unsigned long long>(ondrel::air::kRingEntries));
    double best = 0;
    double previous = 0;
    for (uint64_t step = 100'000;; step *= 2) {
        const bool unpaced = step > 16'000'000;
        const auto rate = static_cast<double>(step);
        const uint64_t edges = unpaced ? 4'000'000 : step / 2;
        const Outcome o = runAt(tx.get(), slot, unpaced ? 0 : rate, edges);
        std::printf("%-10s %10.0f edges/s reached  %9llu handled  %9llu lost\n",
                    unpaced ? "unpaced" : (std::to_string(step / 1000) + "k").c_str(), o.rate,
                    static_cast<unsigned long long>(o.handled),
                    static_cast<unsigned long long>(o.lost));
        if (o.lost != 0) {
            break;
        }
        best = std::max(best, o.rate);
        // The writer's own limit: it no longer keeps up with the rate asked.
        if (unpaced || o.rate < 0.9 * rate || o.rate <= previous) {
            break;
        }
        previous = o.rate;
    }
    std::printf("highest sustained rate with no loss: %.0f edges/s\n", best);
    return 0;
}
