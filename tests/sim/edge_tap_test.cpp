// The class's edge tap on the simulated air: every change of the medium
// reaches the edge queue with the transmitter's stamp as its time and the
// medium's own level, and the consumer, sleeping until the air moves, is
// woken for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/edgetap.h"
#include "gpio/common/precise_wait.h"
#include "gpio/gpio.h"
#include "gpio/sim/air.h"
#include "gpio/sim/medium.h"
#include "library/Ondrel.h"
#include "support.h"

namespace {

using ondrel::air::Medium;
using ondrel::app::Edge;

struct Collect : ondrel::app::EdgeSink {
    std::vector<Edge> edges;
    void onEdge(const Edge& e) override { edges.push_back(e); }
    void onIdle(uint32_t /*nowUs*/) override {}
};

TEST(EdgeTapOnTheAir, HandsOverEveryChangeOfTheMediumWithItsStampAndLevel) {
    const std::string air = ondrel::test::privateAirName();
    setenv("ONDREL_SIM_AIR", air.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
    ASSERT_EQ(wiringPiSetup(), 0);
    std::string error;
    std::unique_ptr<Medium> tx = Medium::attach(air, &error);
    ASSERT_TRUE(tx) << error;
    const int a = tx->addTransmitter(-1);
    const int b = tx->addTransmitter(-1);

    ondrel::app::EdgeQueue queue(1024);
    ondrel::app::EdgeSource source(queue);
    Ondrel rx;
    rx.enableReceive(7);

    // Two transmitters: the medium is high while either is, so only some of
    // their writes are edges. Stamps are whole microseconds, so micros()
    // and every duration come out exact.
    struct Write {
        int slot;
        int level;
        uint32_t afterUs;
    };
    const std::vector<Write> writes = {
        {a, 1, 0},   {a, 0, 350},  {a, 1, 1050},  {b, 1, 200}, {a, 0, 150},
        {b, 0, 900}, {b, 1, 4601}, {b, 0, 10850}, {a, 1, 300}, {a, 0, 30},
    };
    uint64_t stampNs = (ondrel::timing::monotonicNs() / 1000 + 1000) * 1000;
    std::vector<uint32_t> edgeUs;  // the medium's edges
    std::vector<uint8_t> heldBefore;
    int medium = 0;
    int levels[2] = {0, 0};
    for (const Write& w : writes) {
        stampNs += uint64_t{w.afterUs} * 1000;
        levels[w.slot == a ? 0 : 1] = w.level;
        const int now = levels[0] | levels[1];
        EXPECT_EQ(tx->setLevel(w.slot, w.level, stampNs), now != medium);
        if (now != medium) {
            edgeUs.push_back(static_cast<uint32_t>(stampNs / 1000));
            heldBefore.push_back(static_cast<uint8_t>(medium));
            medium = now;
        }
        tx->wakeReaders();
    }
    ASSERT_EQ(edgeUs.size(), 8u);

    Collect sink;
    ASSERT_TRUE(ondrel::test::eventually([&] {
        queue.wait(queue.timeoutMs(micros()));
        queue.drain(micros(), sink);
        return sink.edges.size() >= edgeUs.size();
    }));
    ASSERT_EQ(sink.edges.size(), edgeUs.size());
    for (size_t i = 0; i < edgeUs.size(); i++) {
        SCOPED_TRACE("edge " + std::to_string(i));
        EXPECT_EQ(sink.edges[i].endUs, edgeUs[i]);
        EXPECT_EQ(sink.edges[i].level, heldBefore[i]);
        if (i > 0) {  // the first is measured from the handler's start
            EXPECT_EQ(sink.edges[i].durationUs, edgeUs[i] - edgeUs[i - 1]);
        }
    }
    EXPECT_EQ(queue.dropped(), 0u);
    EXPECT_EQ(ondrel::air::lostEdges(), 0u);
    tx.reset();
    Medium::remove(air);
}

}  // namespace
