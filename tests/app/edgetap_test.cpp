// The receive pin's edges through the class's edge tap, on the virtual-time
// board: every edge reaches the sinks in order with its time, duration and
// level; a full queue drops and counts; the consumer is woken for what cannot
// wait and not for every edge; and a source torn down while edges and
// decodes arrive never lets a handler touch what it freed.
#include "app/edgetap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/decodes.h"
#include "gpio/gpio.h"
#include "gpio/sim/vtime.h"
#include "library/Ondrel.h"

namespace ondrel::app {

bool operator==(const Edge& a, const Edge& b) {
    return a.endUs == b.endUs && a.durationUs == b.durationUs && a.level == b.level;
}
std::ostream& operator<<(std::ostream& os, const Edge& e) {
    return os << "{" << (e.level != 0 ? "H" : "L") << e.durationUs << " until " << e.endUs << "}";
}

// Named, not anonymous: the files of a unity batch share one anonymous
// namespace, and presses_test.cpp has a kRxPin and a burst() of its own.
namespace edgetap_test {

constexpr int kRxPin = 7;

// What a sink was handed, in order: edges, and idle times as edges of
// duration 0 and level 9.
struct Recording : EdgeSink {
    std::vector<Edge> log;
    std::vector<Edge> edges() const {
        std::vector<Edge> out;
        for (const Edge& e : log) {
            if (e.level != 9) {
                out.push_back(e);
            }
        }
        return out;
    }
    void onEdge(const Edge& edge) override { log.push_back(edge); }
    void onIdle(uint32_t nowUs) override { log.push_back({nowUs, 0, 9}); }
};

Edge edge(uint32_t endUs, uint32_t durationUs, uint8_t level) {
    Edge e;
    e.endUs = endUs;
    e.durationUs = durationUs;
    e.level = level;
    return e;
}

// Protocol 1 at 350 us, 24 bits of code, `frames` frames after a silence of
// silenceUs: each frame's phases, the last sync low left open.
std::vector<uint32_t> burst(uint32_t code, int frames, uint32_t silenceUs) {
    std::vector<uint32_t> d{silenceUs};
    for (int f = 0; f < frames; ++f) {
        for (int bit = 23; bit >= 0; --bit) {
            const bool one = ((code >> bit) & 1u) != 0;
            d.push_back(one ? 1050 : 350);
            d.push_back(one ? 350 : 1050);
        }
        d.push_back(350);
        d.push_back(31 * 350);
    }
    d.pop_back();
    return d;
}

class EdgeTapTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtime::reset();
        ASSERT_NE(wiringPiSetup(), -1);
        rx_.enableReceive(kRxPin);
        // The receiver's framing is class-wide and outlives a test: more
        // short edges than a capture holds start it afresh.
        vtime::feed(kRxPin, std::vector<uint32_t>(Ondrel::kMaxChanges + 2, 100));
    }
    Ondrel rx_;
};

using EdgeSourceTest = EdgeTapTest;
using EdgeQueueTest = EdgeTapTest;

TEST_F(EdgeSourceTest, HandsEveryEdgeOverWithItsTimeDurationAndTheLevelBeforeIt) {
    EdgeQueue queue(64);
    EdgeSource source(queue);
    const std::vector<uint32_t> durations = {100000, 350, 1050, 4600, 4601, 1, 10850, 300};
    auto level = static_cast<uint8_t>(vtime::level(kRxPin));
    auto t = static_cast<uint32_t>(vtime::now());
    std::vector<Edge> expected;
    for (const uint32_t d : durations) {
        t += d;
        expected.push_back(edge(t, d, level));
        level ^= 1u;
    }
    vtime::feed(kRxPin, durations);
    vtime::advance(2000);
    Recording sink;
    EXPECT_EQ(queue.drain(micros(), sink), durations.size());
    expected.push_back(edge(t + 2000, 0, 9));
    EXPECT_EQ(sink.log, expected);
    EXPECT_EQ(queue.dropped(), 0u);
}

TEST_F(EdgeQueueTest, AFullQueueDropsAndCountsAndKeepsOrder) {
    EdgeQueue queue(3);  // room for 4
    EXPECT_EQ(queue.capacity(), 4u);
    for (uint32_t i = 1; i <= 6; ++i) {
        EXPECT_EQ(queue.push(edge(i, i, 0)), i <= 4) << "edge " << i;
    }
    EXPECT_EQ(queue.dropped(), 2u);
    Edge e;
    for (uint32_t i = 1; i <= 4; ++i) {
        ASSERT_TRUE(queue.pop(e));
        EXPECT_EQ(e.endUs, i);
    }
    EXPECT_FALSE(queue.pop(e));
    EXPECT_TRUE(queue.push(edge(7, 7, 0))) << "room again";
}

// Whether each push raised the consumer's wake-up, from a consumer that has
// just looked (edges came a moment ago) or one that went to sleep.
TEST_F(EdgeQueueTest, WakesTheConsumerOnlyForWhatCannotWait) {
    EdgeWakeRule rule;
    rule.gapUs = 4600;
    struct Case {
        const char* what;
        bool asleep;                      // the consumer's timeoutMs() said -1
        std::vector<uint32_t> durations;  // pushed after the consumer looked
        std::vector<bool> wakes;          // after each push
    };
    const Case cases[] = {
        // Three: a fourth would fill half of the queue's 8.
        {"short edges while edges come", false, {100, 1050, 4600}, {false, false, false}},
        {"an edge that ends a gap", false, {100, 4601, 100}, {false, true, false}},
        {"the first edge after the consumer slept", true, {100, 100}, {true, false}},
        // Room for 8: the fourth fills half, the ninth is dropped.
        {"half full, then a drop",
         false,
         {1, 1, 1, 1, 1, 1, 1, 1, 1},
         {false, false, false, true, false, false, false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EdgeQueue queue(8, rule);
        Recording sink;
        uint32_t now = 1000000;
        queue.push(edge(now, 500, 0));
        queue.wait(0);
        queue.drain(now, sink);
        if (c.asleep) {
            now += rule.idleForUs;
            ASSERT_EQ(queue.timeoutMs(now), -1);
        } else {
            ASSERT_EQ(queue.timeoutMs(now), rule.batchMs);
        }
        for (size_t i = 0; i < c.durations.size(); ++i) {
            now += c.durations[i];
            queue.push(edge(now, c.durations[i], static_cast<uint8_t>(i % 2)));
            EXPECT_EQ(queue.wait(0), c.wakes[i]) << "push " << i;
        }
    }
}

TEST_F(EdgeQueueTest, TheConsumerLooksInBatchesWhileEdgesComeThenSleepsUntilTheNext) {
    EdgeWakeRule rule;
    rule.batchMs = 5;
    rule.idleForUs = 20000;
    EdgeQueue queue(16, rule);
    Recording sink;
    EXPECT_EQ(queue.timeoutMs(0), -1) << "no edge yet";
    queue.push(edge(1000, 1000, 0));
    EXPECT_EQ(queue.timeoutMs(1000), 0) << "an edge waits";
    queue.drain(1500, sink);
    EXPECT_EQ(queue.timeoutMs(1500), 5);
    EXPECT_EQ(queue.timeoutMs(20999), 5);
    queue.drain(20999, sink);
    queue.drain(21000, sink);
    EXPECT_EQ(queue.timeoutMs(21000), -1) << "idleForUs after the last edge";
    queue.drain(900000, sink);
    EXPECT_EQ(sink.log, (std::vector<Edge>{edge(1000, 1000, 0), edge(1500, 0, 9), edge(20999, 0, 9),
                                           edge(21000, 0, 9), edge(900000, 0, 9)}));

    // A clock read before the last edge came says nothing of idleness.
    sink.log.clear();
    queue.push(edge(950000, 50000, 1));
    queue.drain(949000, sink);
    EXPECT_EQ(sink.log, (std::vector<Edge>{edge(950000, 50000, 1)}));
    EXPECT_EQ(queue.timeoutMs(949500), 5) << "still recent";

    // Across the clock's wrap.
    queue.push(edge(0xFFFFFF00u, 100, 0));
    queue.drain(0xFFFFFF00u, sink);
    EXPECT_EQ(queue.timeoutMs(100), 5);
    EXPECT_EQ(queue.timeoutMs(rule.idleForUs), -1);
}

TEST_F(EdgeQueueTest, EachEdgeReachesEverySinkBeforeTheNextEdge) {
    struct Shared : EdgeSink {
        Shared(std::vector<std::string>& log, std::string name)
            : log_(log), name_(std::move(name)) {}
        void onEdge(const Edge& e) override { log_.push_back(name_ + std::to_string(e.endUs)); }
        void onIdle(uint32_t nowUs) override {
            log_.push_back(name_ + "idle" + std::to_string(nowUs));
        }
        std::vector<std::string>& log_;
        std::string name_;
    };
    std::vector<std::string> log;
    Shared a(log, "a");
    Shared b(log, "b");
    EdgeQueue queue(16);
    queue.push(edge(1, 1, 0));
    queue.push(edge(2, 1, 1));
    EXPECT_EQ(queue.drain(5, {&a, &b}), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "a2", "b2", "aidle5", "bidle5"}));
}

TEST_F(EdgeSourceTest, ANewerSourceReplacesAnOlderOneWhoseEndLeavesItInPlace) {
    EdgeQueue olderEdges(256);
    EdgeQueue newerEdges(256);
    DecodeQueue olderDecodes(16);
    DecodeQueue newerDecodes(16);
    auto olderEdgeSource = std::make_unique<EdgeSource>(olderEdges);
    auto olderDecodeSource = std::make_unique<DecodeSource>(olderDecodes);
    EdgeSource newerEdgeSource(newerEdges);
    DecodeSource newerDecodeSource(newerDecodes);
    olderEdgeSource.reset();
    olderDecodeSource.reset();

    const std::vector<uint32_t> edges = burst(613, 4, 100000);
    vtime::feed(kRxPin, edges);
    Recording older;
    Recording newer;
    EXPECT_EQ(olderEdges.drain(micros(), older), 0u);
    EXPECT_EQ(newerEdges.drain(micros(), newer), edges.size());
    Received r;
    EXPECT_FALSE(olderDecodes.pop(r));
    ASSERT_TRUE(newerDecodes.pop(r));
    EXPECT_EQ(r.decode.value, 613u);
}

TEST_F(EdgeSourceTest, OneWakeServesDecodesAndEdges) {
    Wake wake;
    DecodeQueue decodes(16, wake);
    EdgeQueue edges(256, {}, wake);
    DecodeSource decodeSource(decodes);
    EdgeSource edgeSource(edges);
    EXPECT_FALSE(wake.wait(0));
    vtime::feed(kRxPin, burst(613, 4, 100000));
    EXPECT_TRUE(wake.wait(0));
    Received r;
    ASSERT_TRUE(decodes.pop(r));
    EXPECT_EQ(r.decode.value, 613u);
    Recording sink;
    EXPECT_EQ(edges.drain(micros(), sink), 4u * 50);
    EXPECT_FALSE(wake.wait(0)) << "nothing new since";
}

// The race that review found: a source torn down while the handler runs
// could have the handler pair the hook with a null or freed context. Here one
// thread feeds bursts (the edge handler's thread) while this one builds and
// destroys sources and their queues as fast as it can; a handler that
// touched a freed queue or a null one would crash, or show under TSan.
TEST_F(EdgeSourceTest, SourcesTornDownWhileBurstsArriveNeverLeaveTheHandlerWithWhatTheyFreed) {
    std::atomic<bool> stop{false};
    std::thread handler([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            vtime::feed(kRxPin, burst(613, 4, 100000));
        }
    });
    uint64_t decodes = 0;
    uint64_t edges = 0;
    Recording sink;
    for (int i = 0; i < 3000; ++i) {
        auto decodeQueue = std::make_unique<DecodeQueue>(4);
        auto decodeSource = std::make_unique<DecodeSource>(*decodeQueue);
        auto edgeQueue = std::make_unique<EdgeQueue>(64);
        auto edgeSource = std::make_unique<EdgeSource>(*edgeQueue);
        std::this_thread::yield();
        // Each torn down right after its source, as a caller may now.
        decodeSource.reset();
        Received r;
        while (decodeQueue->pop(r)) {
            decodes += r.decode.value == 613;
        }
        decodeQueue.reset();
        edgeSource.reset();
        sink.log.clear();
        edges += edgeQueue->drain(0, sink);
        edgeQueue.reset();
    }
    stop = true;
    handler.join();
    // The two threads did overlap.
    EXPECT_GT(edges, 0u);
    RecordProperty("edges", static_cast<int>(edges));
    RecordProperty("decodes", static_cast<int>(decodes));
}

}  // namespace edgetap_test
}  // namespace ondrel::app
