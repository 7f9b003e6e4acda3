// What the listener's decode hook and the edge tap cost the edge handler, on
// the virtual-time board: the same ordinary edges (durations inside a frame)
// and decoding edges (the gap that closes the second matching frame of
// protocol 1) as bench_vtime_handler, with the hook that `ondrel listen`
// installs (app::DecodeSource) or, with --no-hook, without it; with --tap,
// also with the edge tap's app::EdgeSource, whose queue bench::drainEdges()
// empties into a sink that only counts, as a consumer's thread would.
//
//   build/bin/bench_ondrel_cpu_edge [--no-hook] [--tap]
//
// Instructions (valgrind on one line; then the same with --no-hook, --tap):
//   valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out
//            --toggle-collect='bench::ordinaryEdge()'
//            build/bin/bench_ondrel_cpu_edge
//   callgrind_annotate --inclusive=yes /tmp/cg.out | grep -E 'PROGRAM TOTALS'
// Divide by the count printed. The same with 'bench::decodingEdge()' gives
// the cost of a decode with its copy into the queue, and with --tap and
// 'bench::drainEdges()' the consumer's cost of the edges it was handed.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/decodes.h"
#include "app/edgetap.h"
#include "gpio/gpio.h"
#include "gpio/sim/vtime.h"
#include "library/Ondrel.h"

namespace vt = ondrel::vtime;

namespace bench {

__attribute__((noinline)) void ordinaryEdge() { Ondrel::handleInterrupt(); }
__attribute__((noinline)) void decodingEdge() { Ondrel::handleInterrupt(); }
__attribute__((noinline)) void leadUpEdge() { Ondrel::handleInterrupt(); }

// What a consumer does with the edges, at least: looks at each.
struct CountingSink : ondrel::app::EdgeSink {
    uint64_t edges = 0;
    uint64_t highUs = 0;
    void onEdge(const ondrel::app::Edge& e) override {
        edges++;
        highUs += e.level != 0 ? e.durationUs : 0;
    }
    void onIdle(uint32_t /*nowUs*/) override {}
};

__attribute__((noinline)) size_t drainEdges(ondrel::app::EdgeQueue& q, CountingSink& sink) {
    return q.drain(micros(), sink);
}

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
    bool hook = true;
    bool tap = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--no-hook") == 0) {
            hook = false;
        } else if (std::strcmp(argv[i], "--tap") == 0) {
            tap = true;
        } else {
            std::fprintf(stderr, "usage: bench_ondrel_cpu_edge [--no-hook] [--tap]\n");
            return 2;
        }
    }
    constexpr unsigned kOrdinary = 1000000;
    constexpr unsigned kDecodes = 10000;
    // Drained this often, as the consumer's thread would: never full.
    constexpr unsigned kDrainEvery = 1000;

    vt::reset();
    Ondrel receiver;
    ondrel::app::DecodeQueue queue(16);
    std::unique_ptr<ondrel::app::DecodeSource> source;
    if (hook) {
        source = std::make_unique<ondrel::app::DecodeSource>(queue);
    }
    ondrel::app::EdgeQueue edges(4096);
    std::unique_ptr<ondrel::app::EdgeSource> edgeSource;
    if (tap) {
        edgeSource = std::make_unique<ondrel::app::EdgeSource>(edges);
    }
    bench::CountingSink sink;
    size_t drained = 0;
    for (unsigned i = 0; i <= Ondrel::kMaxChanges; i++) {
        bench::edge(1000, bench::leadUpEdge);  // an overflow: no count left over
    }
    bench::edge(100000, bench::leadUpEdge);
    for (unsigned i = 0; i < kOrdinary; i++) {
        bench::edge(500, bench::ordinaryEdge);  // the capture overflows once in 67 edges
        if (i % kDrainEvery == 0) {
            drained += bench::drainEdges(edges, sink);
        }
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
        drained += bench::drainEdges(edges, sink);
    }
    std::printf("hook %s, tap %s\n", hook ? "on (app::DecodeSource)" : "off",
                tap ? "on (app::EdgeSource)" : "off");
    std::printf("bench::ordinaryEdge() %u calls\n", kOrdinary);
    std::printf("bench::decodingEdge() %u calls, %u decodes of 613\n", kDecodes, decoded);
    if (tap) {
        std::printf("bench::drainEdges()   %zu edges handed to the sink, %llu dropped\n", drained,
                    static_cast<unsigned long long>(edges.dropped()));
    }
    return decoded == kDecodes && edges.dropped() == 0 ? 0 : 1;
}
