// Receives through the class with its edge tap on (app::EdgeSource) and checks
// what the tap hands over: every edge once, in order, each with the level the
// line held until it (from the kernel's event) and a duration that is the
// difference of the edge times; the class still decodes beside it.
//
//   cdev-vm-tap PIN EDGES [--calls FILE]
//
// EDGES is how many level changes the driver makes, the first of them rising
// (the line is pulled down before). --calls writes each edge's time (us, one
// a line), for a comparison with the driver's write times: they must be the
// kernel's times of the edges. Prints "ready" once the tap is installed, then
// one line of figures; status 0 when all hold.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/decodes.h"
#include "app/edgetap.h"
#include "app/wake.h"
#include "args.h"
#include "gpio/board.h"
#include "gpio/gpio.h"
#include "library/Ondrel.h"

namespace {

struct Collect : ondrel::app::EdgeSink {
    std::vector<ondrel::app::Edge> edges;
    void onEdge(const ondrel::app::Edge& e) override { edges.push_back(e); }
    void onIdle(uint32_t /*nowUs*/) override {}
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--calls") == 0)) {
        std::fprintf(stderr, "usage: cdev-vm-tap PIN EDGES [--calls FILE]\n");
        return 2;
    }
    long long pinArg = 0, edgesArg = 0;
    if (!numberArg(argv[1], pinArg) || !numberArg(argv[2], edgesArg)) {
        return 2;
    }
    const auto expected = static_cast<size_t>(edgesArg);
    const char* callsFile = argc == 5 ? argv[4] : nullptr;
    if (wiringPiSetup() == -1) {
        return 1;
    }
    static ondrel::app::Wake wake;
    static ondrel::app::DecodeQueue decodes(64, wake);
    static ondrel::app::EdgeQueue queue(8192, {}, wake);
    static Ondrel receiver;
    ondrel::app::DecodeSource decodeSource(decodes);
    ondrel::app::EdgeSource edgeSource(queue);
    receiver.enableReceive(static_cast<int>(pinArg));
    std::printf("ready\n");
    std::fflush(stdout);

    Collect sink;
    unsigned decoded613 = 0;
    unsigned wakeups = 0;
    // Generous: 20 s of the VM's clock before the first edge, 5 s after one.
    for (unsigned quietMs = 0; sink.edges.size() < expected;) {
        const int timeout = queue.timeoutMs(micros());
        const bool woken = wake.wait(timeout < 0 || timeout > 100 ? 100 : timeout);
        wakeups += woken;
        ondrel::app::Received r;
        while (decodes.pop(r)) {
            decoded613 += r.decode.value == 613;
        }
        const size_t got = queue.drain(micros(), sink);
        quietMs = got != 0 ? 0 : quietMs + (woken ? 0 : 100);
        if (quietMs >= (sink.edges.empty() ? 20000u : 5000u)) {
            break;
        }
    }
    delay(100);  // an edge beyond the expected ones would show now
    queue.drain(micros(), sink);
    ondrel::app::Received r;
    while (decodes.pop(r)) {
        decoded613 += r.decode.value == 613;
    }

    size_t wrongLevel = 0;
    size_t wrongDuration = 0;
    for (size_t i = 0; i < sink.edges.size(); i++) {
        // The first edge rises, so the line held low before the even ones.
        wrongLevel += sink.edges[i].level != (i % 2 == 0 ? 0 : 1);
        if (i > 0) {
            wrongDuration +=
                sink.edges[i].durationUs != sink.edges[i].endUs - sink.edges[i - 1].endUs;
        }
    }
    const uint64_t lost = ondrel::board::lostEdges();
    std::printf(
        "tapped %zu of %zu edges, wrong levels %zu, durations unlike the edge times %zu, dropped "
        "%llu, lost %llu, decodes of 613 %u, wake-ups %u\n",
        sink.edges.size(), expected, wrongLevel, wrongDuration,
        static_cast<unsigned long long>(queue.dropped()), static_cast<unsigned long long>(lost),
        decoded613, wakeups);

    bool ok = sink.edges.size() == expected && wrongLevel == 0 && wrongDuration == 0 &&
              queue.dropped() == 0 && lost == 0 && decoded613 > 0;
    if (callsFile != nullptr) {
        FILE* f = std::fopen(callsFile, "w");
        for (size_t i = 0; f != nullptr && i < sink.edges.size(); i++) {
            std::fprintf(f, "%u\n", sink.edges[i].endUs);
        }
        ok = ok && f != nullptr && std::fclose(f) == 0;
    }
    return ok ? 0 : 1;
}
