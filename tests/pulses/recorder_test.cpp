// Level changes into packages: split at the gap, held or streamed, bounded so
// that every file written reads back, and levels inferred from bare changes.
#include "pulses/recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ondrel::ook::Package;
using ondrel::pulses::Recorder;

struct Sink {
    std::vector<Package> packages;
    Recorder::Sink fn() {
        return [this](const Package& p) {
            packages.push_back(p);
            return true;
        };
    }
};

TEST(Recorder, SplitsAtTheGapHoldingOrStreamingTheLastGap) {
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming" : "held");
        Sink sink;
        Recorder r(1000, streaming, sink.fn());
        // 100 on at 0, 100 off, 50 on, then quiet; a burst again at 5000.
        r.edge(0, 1);
        r.edge(100, 0);
        r.edge(200, 1);
        r.edge(250, 0);
        EXPECT_EQ(r.deadlineUs(), streaming ? 1251u : UINT64_MAX);
        r.quiet(1200);
        EXPECT_TRUE(sink.packages.empty()) << "not quiet for longer than the gap yet";
        r.quiet(1300);
        EXPECT_EQ(sink.packages.size(), streaming ? 1u : 0u);
        r.edge(5000, 1);
        r.edge(5010, 0);
        r.finish(5500);
        const std::vector<Package> expected = {
            {{100, 100}, {50, streaming ? 1050u : 4750u}},
            {{10, 490}},
        };
        EXPECT_EQ(sink.packages, expected);
    }
}

TEST(Recorder, ALineThatIsNeverQuietStillGivesPackagesThatReadBack) {
    Sink sink;
    Recorder r(200'000, false, sink.fn());
    const uint64_t pulses = 2 * ondrel::ook::kMaxPackagePulses + 7;
    for (uint64_t i = 0; i < pulses; i++) {
        r.edge(10 * i, 1);
        r.edge(10 * i + 3, 0);
    }
    r.finish(10 * pulses);
    ASSERT_EQ(sink.packages.size(), 3u);
    uint64_t total = 0;
    for (const Package& p : sink.packages) {
        EXPECT_LE(p.size(), ondrel::ook::kMaxPackagePulses);
        total += p.size();
    }
    EXPECT_EQ(total, pulses);
    EXPECT_TRUE(ondrel::ook::parse(ondrel::ook::format(sink.packages, "")).ok);
}

TEST(Recorder, BareChangesAlternateAndALongQuietMeansTheLineIsLow) {
    Sink sink;
    Recorder r(1000, false, sink.fn());
    // On 0-100, off to 300, on 300-350; then a change 4650 us later, which
    // can only be a rise after a quiet line, not the fall of a 4.6 ms pulse.
    // The fall after it is missed: a "pulse" of 4 ms at 9000 is taken as a
    // rise again, and the pulse of unknown length is left out.
    for (const uint64_t t : {0, 100, 300, 350, 5000, 9000, 9050}) {
        r.change(t);
    }
    r.finish(9500);
    const std::vector<Package> expected = {{{100, 200}, {50, 4650}}, {{50, 450}}};
    EXPECT_EQ(sink.packages, expected);
}

}  // namespace
