// What the listener's decode hook costs the edge handler, on the virtual-time
// board: the same ordinary edges (durations inside a frame) and decoding
// edges (the gap that closes the second matching frame of protocol 1) as
// bench_vtime_handler, with the hook that `ondrel listen` installs
// (app::DecodeSource) or, with --no-hook, without it.
//
//   build/bin/bench_ondrel_cpu_edge [--no-hook]
//
// Instructions (valgrind on one line; then the same with --no-hook):
//   valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out
//            --toggle-collect='bench::ordinaryEdge()'
//            build/bin/bench_ondrel_cpu_edge
//   callgrind_annotate --inclusive=yes /tmp/cg.out | grep -E 'PROGRAM TOTALS'
// Divide by the count printed. The same with 'bench::decodingEdge()' gives
// the cost of a decode with its copy into the queue.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/decodes.h"
#include "gpio/gpio.h"
#include "gpio/sim/vtime.h"
#include "library/Ondrel.h"

namespace vt = ondrel::vtime;

namespace bench {

__attribute__((noinline)) void ordinaryEdge() { Ondrel::handleInterrupt(); }
__attribute__((noinline)) void decodingEdge() { Ondrel::handleInterrupt(); }
__attribute__((noinline)) void leadUpEdge() { Ondrel::handleInterrupt(); }

void edge(uint32_t us, void (*call)()) {
    vt::advance(us);
    call();
}

// Protocol 1 at 350 us, code 613 in 24 bits: its entries up to the sync low.
std::vector<uint32_t> frame613() {
    std::vector<uint32_t> f;
    for (int bit = 23; bit >= 0; --bit) {
        const bool one = ((613u >> bit) & 1u) != 0;
        f.push_back(one ? 1050 : 350);
        f.push_back(one ? 350 : 1050);
    }
    f.push_back(350);
    return f;
}
constexpr uint32_t kGapUs = 31 * 350;

void frame(void (*closing)()) {
    for (const uint32_t d : frame613()) {
        edge(d, leadUpEdge);
    }
    edge(kGapUs, closing);
}

}  // namespace bench

int main(int argc, char** argv) {
    const bool hook = !(argc == 2 && std::strcmp(argv[1], "--no-hook") == 0);
    if (argc > 2 || (argc == 2 && hook)) {
        std::fprintf(stderr, "usage: bench_ondrel_cpu_edge [--no-hook]\n");
        return 2;
    }
    constexpr unsigned kOrdinary = 1000000;
    constexpr unsigned kDecodes = 10000;

    vt::reset();
    Ondrel receiver;
    ondrel::app::DecodeQueue queue(16);
    std::unique_ptr<ondrel::app::DecodeSource> source;
    if (hook) {
        source = std::make_unique<ondrel::app::DecodeSource>(queue);
    }
    for (unsigned i = 0; i <= Ondrel::kMaxChanges; i++) {
        bench::edge(1000, bench::leadUpEdge);  // an overflow: no count left over
    }
    bench::edge(100000, bench::leadUpEdge);
    for (unsigned i = 0; i < kOrdinary; i++) {
        bench::edge(500, bench::ordinaryEdge);  // the capture overflows once in 67 edges
    }

    bench::edge(100000, bench::leadUpEdge);
    bench::frame(bench::leadUpEdge);
    bench::frame(bench::leadUpEdge);
    unsigned decoded = 0;
    ondrel::app::Received r;
    for (unsigned i = 0; i < kDecodes; i++) {
        bench::frame(bench::decodingEdge);
        bench::frame(bench::leadUpEdge);  // the first matching gap again
        decoded += receiver.getReceivedValue() == 613;
        receiver.resetAvailable();
        while (queue.pop(r)) {
        }
    }
    std::printf("hook %s\n", hook ? "on (app::DecodeSource)" : "off");
    std::printf("bench::ordinaryEdge() %u calls\n", kOrdinary);
    std::printf("bench::decodingEdge() %u calls, %u decodes of 613\n", kDecodes, decoded);
    return decoded == kDecodes ? 0 : 1;
}
