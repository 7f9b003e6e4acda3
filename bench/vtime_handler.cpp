// What the edge handler costs, on the virtual-time board: per ordinary edge
// (a duration inside a frame) and per decoding edge (the gap that closes the
// second matching frame). The decoding capture is a 32-bit protocol-5 frame at
// a tolerance of 57 %: protocols 1 to 4 reject it and protocol 5 reads all 32
// pairs, so every protocol is tried.
//
// Time:
//   build/bin/bench_vtime_handler
// BM_OrdinaryEdge includes moving the virtual clock; BM_ClockOnly is that part
// alone. BM_DecodingEdge* time the decoding edge alone (manual timing; the
// frames that lead up to it are fed untimed).
//
// Instructions: `--instructions` runs a fixed number of each kind of edge
// through its own function, checks that every decoding edge decoded, and
// prints the counts; callgrind then collects inside one such function only
// (valgrind on one line):
//   valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out
//            --toggle-collect='bench::ordinaryEdge()'
//            build/bin/bench_vtime_handler --instructions
//   callgrind_annotate --inclusive=yes /tmp/cg.out |
//            grep -E 'PROGRAM TOTALS|handleInterrupt\(\) \[|:micros \['
// Divide by the count printed: handleInterrupt's line is the handler with the
// board's micros(), and minus the micros line it is the handler's own cost.
// The same with 'bench::decodingEdge()' and 'bench::protocol1DecodingEdge()'.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpio/sim/vtime.h"
#include "library/Ondrel.h"

namespace vt = ondrel::vtime;

namespace bench {

// One function per kind of edge, so that callgrind can tell them apart.
__attribute__((noinline)) void ordinaryEdge() { Ondrel::handleInterrupt(); }
__attribute__((noinline)) void decodingEdge() { Ondrel::handleInterrupt(); }
__attribute__((noinline)) void protocol1DecodingEdge() { Ondrel::handleInterrupt(); }
__attribute__((noinline)) void leadUpEdge() { Ondrel::handleInterrupt(); }

struct Frame {
    std::vector<uint32_t> entries;  // a frame's durations up to its sync low
    uint32_t gapUs;                 // its sync low
};

Frame frameOf(const Ondrel::Protocol& p, uint32_t code, unsigned bits) {
    Frame f;
    const uint32_t unit = static_cast<uint32_t>(p.pulseLength);
    for (unsigned i = bits; i > 0; i--) {
        const Ondrel::HighLow s = ((code >> (i - 1)) & 1u) != 0 ? p.one : p.zero;
        f.entries.push_back(unit * s.high);
        f.entries.push_back(unit * s.low);
    }
    f.entries.push_back(unit * p.sync.high);
    f.gapUs = unit * p.sync.low;
    return f;
}

const Frame& fiveProtocolFrame() {
    static const Frame f = frameOf({500, {6, 14}, {1, 2}, {2, 1}}, 0xA5C3E10Fu, 32);
    return f;
}

const Frame& protocol1Frame() {
    static const Frame f = frameOf({350, {1, 31}, {1, 3}, {3, 1}}, 613, 24);
    return f;
}

void edge(uint32_t us, void (*call)()) {
    vt::advance(us);
    call();
}

// The one object through which the results are read: constructing another
// would reset the tolerance.
Ondrel& receiver() {
    static Ondrel rx;
    return rx;
}

// A frame's entries, up to and without its closing gap.
void fillCapture(const Frame& f) {
    for (const uint32_t d : f.entries) {
        edge(d, leadUpEdge);
    }
}

// A frame and the gap that closes it: after a decode, this counts the first
// matching gap again.
void recount(const Frame& f) {
    fillCapture(f);
    edge(f.gapUs, leadUpEdge);
}

// A fresh board, the receiver's count at one matching gap and a capture just
// opened, so that fillCapture() and a gap decode.
void start(int tolerance, const Frame& f) {
    vt::reset();
    receiver().setReceiveTolerance(tolerance);
    for (unsigned i = 0; i <= Ondrel::kMaxChanges; i++) {
        edge(1000, leadUpEdge);  // an overflow: no count left over
    }
    edge(100000, leadUpEdge);  // a gap that matches nothing
    recount(f);
    recount(f);
}

// Makes sure once that the decoding edge decodes what it should.
void checkDecodes(int tolerance, const Frame& f, uint32_t protocol, uint32_t value) {
    start(tolerance, f);
    fillCapture(f);
    receiver().resetAvailable();
    edge(f.gapUs, leadUpEdge);
    if (receiver().getReceivedProtocol() != protocol || receiver().getReceivedValue() != value) {
        std::fprintf(stderr, "bench_vtime_handler: the capture decoded as protocol %u, value %u\n",
                     receiver().getReceivedProtocol(), receiver().getReceivedValue());
        std::abort();  // a benchmark of a wrong decode measures nothing
    }
}

void BM_ClockOnly(benchmark::State& state) {
    vt::reset();
    for (auto _ : state) {
        vt::advance(500);
    }
}
BENCHMARK(BM_ClockOnly);

void BM_OrdinaryEdge(benchmark::State& state) {
    start(60, protocol1Frame());
    for (auto _ : state) {
        edge(500, ordinaryEdge);  // the capture overflows once in 67 edges
    }
}
BENCHMARK(BM_OrdinaryEdge);

void decodingBenchmark(benchmark::State& state, int tolerance, const Frame& f, void (*call)()) {
    start(tolerance, f);
    for (auto _ : state) {
        fillCapture(f);
        vt::advance(f.gapUs);
        const auto t0 = std::chrono::steady_clock::now();
        call();
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        recount(f);
    }
}

void BM_DecodingEdgeFiveProtocols(benchmark::State& state) {
    decodingBenchmark(state, 57, fiveProtocolFrame(), decodingEdge);
}
BENCHMARK(BM_DecodingEdgeFiveProtocols)->UseManualTime();

void BM_DecodingEdgeProtocol1(benchmark::State& state) {
    decodingBenchmark(state, 60, protocol1Frame(), protocol1DecodingEdge);
}
BENCHMARK(BM_DecodingEdgeProtocol1)->UseManualTime();

// Runs `decodes` decoding edges through `call` and returns how many of them
// published the expected value and protocol.
unsigned countDecodes(unsigned decodes, int tolerance, const Frame& f, void (*call)(),
                      uint32_t value, uint32_t protocol) {
    unsigned published = 0;
    start(tolerance, f);
    for (unsigned i = 0; i < decodes; i++) {
        fillCapture(f);
        edge(f.gapUs, call);
        published +=
            receiver().getReceivedValue() == value && receiver().getReceivedProtocol() == protocol;
        receiver().resetAvailable();
        recount(f);
    }
    return published;
}

int countInstructions() {
    constexpr unsigned kOrdinary = 1000000;
    constexpr unsigned kDecodes = 10000;
    start(60, protocol1Frame());
    for (unsigned i = 0; i < kOrdinary; i++) {
        edge(500, ordinaryEdge);
    }
    const unsigned five =
        countDecodes(kDecodes, 57, fiveProtocolFrame(), decodingEdge, 0xA5C3E10Fu, 5);
    const unsigned one =
        countDecodes(kDecodes, 60, protocol1Frame(), protocol1DecodingEdge, 613, 1);
    std::printf("bench::ordinaryEdge()          %u calls\n", kOrdinary);
    std::printf(
        "bench::decodingEdge()          %u calls, %u decodes as protocol 5 of 32 bits"
        " (5 protocols tried)\n",
        kDecodes, five);
    std::printf("bench::protocol1DecodingEdge() %u calls, %u decodes as protocol 1 of 24 bits\n",
                kDecodes, one);
    return five == kDecodes && one == kDecodes ? 0 : 1;
}

}  // namespace bench

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--instructions") == 0) {
        return bench::countInstructions();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    bench::checkDecodes(57, bench::fiveProtocolFrame(), 5, 0xA5C3E10Fu);
    bench::checkDecodes(60, bench::protocol1Frame(), 1, 613);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
