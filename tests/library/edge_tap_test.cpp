// The opt-in edge tap: every edge of the receive pin with its time and
// duration, after the class has done with it, and nothing of the class
// changed; and the setters of both hooks: function and context change as one,
// and a setter returns only once no handler is inside the hook it replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "board.h"

namespace ondrel::test {
namespace {

using EdgeTap = VirtualBoard;

struct Tapped {
    uint32_t nowUs;
    uint32_t durationUs;
    bool decodedBefore;  // a decode of this edge was already published
    bool operator==(const Tapped& o) const {
        return nowUs == o.nowUs && durationUs == o.durationUs && decodedBefore == o.decodedBefore;
    }
};

std::ostream& operator<<(std::ostream& os, const Tapped& t) {
    return os << "{" << t.nowUs << ", " << t.durationUs << (t.decodedBefore ? ", decoded" : "")
              << "}";
}

struct Recorder {
    std::vector<Tapped> tapped;
    unsigned decodes = 0;  // through the decode hook
    uint32_t lastDecodeAt = 0;
};

void recordDecode(const Ondrel::Decode& /*d*/, void* context) {
    auto* r = static_cast<Recorder*>(context);
    r->decodes++;
    r->lastDecodeAt = micros();
}

void recordEdge(uint32_t nowUs, uint32_t durationUs, void* context) {
    auto* r = static_cast<Recorder*>(context);
    r->tapped.push_back({nowUs, durationUs, r->decodes != 0 && r->lastDecodeAt == nowUs});
}

TEST_F(EdgeTap, SeesEveryEdgeAfterTheClassAndChangesNothingOfIt) {
    const std::vector<uint32_t> edges = transmission(kRow[1], bits(613, 24), 10);
    Ondrel rx;
    rx.enableReceive(kRxPin);
    Recorder rec;
    Ondrel::setDecodeHook(recordDecode, &rec);
    Ondrel::setEdgeTap(recordEdge, &rec);
    std::vector<std::vector<uint32_t>> rawWith;
    const std::vector<Decode> with = listen(rx, edges, &rawWith);
    Ondrel::setEdgeTap(nullptr, nullptr);
    Ondrel::setDecodeHook(nullptr, nullptr);
    const vt::Counts countsWith = vt::counts();

    // The same edges from the same start without the tap.
    SetUp();
    Ondrel again;
    again.enableReceive(kRxPin);
    std::vector<std::vector<uint32_t>> rawWithout;
    const std::vector<Decode> without = listen(again, edges, &rawWithout);

    EXPECT_EQ(with, without);
    EXPECT_EQ(rawWith, rawWithout);
    // The class's own calls to the board are the same: the tap adds a
    // micros() per edge, and recordDecode() one per decode.
    vt::Counts expected = vt::counts();
    expected.micros += static_cast<unsigned>(edges.size()) + rec.decodes;
    EXPECT_EQ(countsWith, expected);

    // Every edge, in order, at its time, each decode before its edge's call.
    ASSERT_EQ(rec.tapped.size(), edges.size());
    ASSERT_EQ(rec.decodes, 4u);
    uint64_t t = 0;
    unsigned decodedEdges = 0;
    for (size_t i = 0; i < edges.size(); i++) {
        t += edges[i];
        // The first duration is measured from the handler's last edge, 1 s
        // before the clock's start (see VirtualBoard).
        const uint32_t duration = i == 0 ? edges[0] + 1000000 : edges[i];
        EXPECT_EQ(rec.tapped[i].nowUs, static_cast<uint32_t>(t)) << "edge " << i;
        EXPECT_EQ(rec.tapped[i].durationUs, duration) << "edge " << i;
        decodedEdges += rec.tapped[i].decodedBefore;
    }
    EXPECT_EQ(decodedEdges, 4u);

    // Off, the tap heard nothing of the run without it.
    EXPECT_EQ(rec.tapped.size(), edges.size());
}

TEST_F(EdgeTap, DurationsRunRightAcrossTheClocksWrap) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    vt::setNow((uint64_t{1} << 32) - 100);
    vt::feed(kRxPin, {50});
    Recorder rec;
    Ondrel::setEdgeTap(recordEdge, &rec);
    vt::feed(kRxPin, {350, 1050});
    Ondrel::setEdgeTap(nullptr, nullptr);
    EXPECT_EQ(rec.tapped, (std::vector<Tapped>{{300, 350, false}, {1350, 1050, false}}));
}

// A hook that holds the handler until released, as a preempted handler
// would be held.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<unsigned> calls{0};
};

void holdAtGate(Gate& g) {
    g.calls++;
    g.entered = true;
    while (!g.release.load()) {
        std::this_thread::yield();
    }
}

void gateEdge(uint32_t /*nowUs*/, uint32_t /*durationUs*/, void* context) {
    holdAtGate(*static_cast<Gate*>(context));
}
void gateDecode(const Ondrel::Decode& /*d*/, void* context) {
    holdAtGate(*static_cast<Gate*>(context));
}
void otherEdge(uint32_t /*nowUs*/, uint32_t /*durationUs*/, void* context) {
    static_cast<std::atomic<unsigned>*>(context)->fetch_add(1);
}
void otherDecode(const Ondrel::Decode& /*d*/, void* context) {
    static_cast<std::atomic<unsigned>*>(context)->fetch_add(1);
}

// One case per setter: install the gate, start an edge that enters it, then
// replace (or remove) the hook from another thread. The setter must not
// return while the handler is inside the gate, and the handler, released,
// must still see the gate's own context; the replacement then takes over.
TEST_F(EdgeTap, ASetterReturnsOnlyOnceTheHandlerHasLeftTheOldHook) {
    struct Case {
        const char* name;
        void (*install)(Gate*);
        void (*replace)(std::atomic<unsigned>*);  // with nullptr: removes
        std::vector<uint32_t> edges;              // the last one enters the hook
    };
    // Frames 1 to 3 and the first edge of frame 4, which decodes frame 3:
    // the lead-in and 50 phases a frame.
    std::vector<uint32_t> decoding = transmission(kRow[1], bits(613, 24), 4);
    decoding.resize(1 + 3 * 50);
    const Case cases[] = {
        {"edge tap",
         [](Gate* g) { Ondrel::setEdgeTap(gateEdge, g); },
         [](std::atomic<unsigned>* c) {
             Ondrel::setEdgeTap(c != nullptr ? otherEdge : nullptr, c);
         },
         {10000}},
        {"decode hook", [](Gate* g) { Ondrel::setDecodeHook(gateDecode, g); },
         [](std::atomic<unsigned>* c) {
             Ondrel::setDecodeHook(c != nullptr ? otherDecode : nullptr, c);
         },
         decoding},
    };
    for (const Case& c : cases) {
        for (const bool remove : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (remove ? ", removed" : ", replaced"));
            Ondrel rx;
            rx.enableReceive(kRxPin);
            toStartState(rx);
            Gate gate;
            std::atomic<unsigned> otherCalls{0};
            c.install(&gate);
            std::thread handler([&] { vt::feed(kRxPin, c.edges); });
            while (!gate.entered.load()) {
                std::this_thread::yield();
            }
            std::atomic<bool> returned{false};
            std::thread setter([&] {
                c.replace(remove ? nullptr : &otherCalls);
                returned = true;
            });
            // Ample time for a setter that does not wait to return.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(returned.load()) << "returned while a handler was inside the old hook";
            gate.release = true;
            handler.join();
            setter.join();
            EXPECT_TRUE(returned.load());
            EXPECT_EQ(gate.calls.load(), 1u);
            EXPECT_EQ(otherCalls.load(), 0u);

            // The replacement, and nothing of the gate, hears what comes next.
            vt::feed(kRxPin, transmission(kRow[1], bits(613, 24), 4));
            EXPECT_EQ(gate.calls.load(), 1u);
            EXPECT_EQ(otherCalls.load() != 0, !remove);
            c.replace(nullptr);
        }
    }
}

// A tap that turns itself off from inside: the setter must not wait for the
// handler it is called from.
void removeItself(uint32_t /*nowUs*/, uint32_t /*durationUs*/, void* context) {
    static_cast<std::atomic<unsigned>*>(context)->fetch_add(1);
    Ondrel::setEdgeTap(nullptr, nullptr);
}

TEST_F(EdgeTap, ATapMayTurnItselfOffFromInside) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    std::atomic<unsigned> calls{0};
    Ondrel::setEdgeTap(removeItself, &calls);
    vt::feed(kRxPin, {1000, 1000, 1000});
    EXPECT_EQ(calls.load(), 1u);
}

}  // namespace
}  // namespace ondrel::test
