// The packager: edges into packages of pulse data, each out as soon as its
// end shows, with receiver noise left out. Fed in board time, no air.
#include "app/packager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "air_input.h"

namespace ondrel::app {
namespace {

using testing::Timeline;

constexpr int64_t kWallUs = 1797588902000000;

struct Collected {
    std::vector<Package> packages;
    uint32_t boardNowUs = 0;  // the time each package went out at, for the wall clock
};

// A packager whose wall clock is the board clock moved to kWallUs.
struct Harness {
    Collected got;
    Packager packager;
    explicit Harness(const PackagerOptions& options = {})
        : packager(
              options, [this](Package&& p) { got.packages.push_back(std::move(p)); },
              [this] { return kWallUs + got.boardNowUs; }) {}
    void play(const Timeline& t) {
        for (const Edge& e : t.edges()) {
            got.boardNowUs = e.endUs;
            packager.onEdge(e);
        }
    }
};

// The file's packages as the packager writes them: a last gap of at least
// the cut.
std::vector<ook::Package> expected(std::vector<ook::Package> packages, uint32_t cutGapUs) {
    for (ook::Package& p : packages) {
        p.back().gapUs = std::max(p.back().gapUs, cutGapUs);
    }
    return packages;
}

std::vector<ook::Package> pulsesOf(const std::vector<Package>& packages) {
    std::vector<ook::Package> out;
    out.reserve(packages.size());
    for (const Package& p : packages) {
        out.push_back(p.pulses);
    }
    return out;
}

// Every capture played on a quiet air comes out as the packages of its file
// (each ends in a gap over the cut); played right after noise, its packages
// come out but for a leading pulse or two, with no more than two pulses of
// the noise before them; with noise right after it, as its packages still.
TEST(Packager, CapturesComeOutAsTheirPackagesCleanAndAfterNoise) {
    const auto names = testing::deviceCaptures();
    ASSERT_EQ(names.size(), 12u) << "captures in " << testing::devicesDir();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto file = testing::readCapture(testing::devicesDir() + "/" + name);
        const auto want = expected(file, PackagerOptions{}.cutGapUs);

        Timeline clean;
        clean.silence(100000);
        clean.pulses(file);
        Harness a;
        a.play(clean);
        EXPECT_EQ(pulsesOf(a.got.packages), want);
        EXPECT_EQ(a.packager.stats().noisePulses, 0u);

        for (uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(seed);
            Timeline noisy;
            noisy.noise(300000, seed);
            noisy.pulses(file);
            Harness b;
            b.play(noisy);
            auto got = pulsesOf(b.got.packages);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_LE(got[i].size(), want[i].size() + 2);
                EXPECT_GE(got[i].size() + 2, want[i].size());
                const auto rest = static_cast<long>(std::min(got[i].size(), want[i].size()) - 2);
                EXPECT_TRUE(std::equal(want[i].end() - rest, want[i].end(), got[i].end() - rest));
            }
            EXPECT_GT(b.packager.stats().noisePulses, 100u);

            // Noise right after the last pulse, as a receiver's gain comes
            // back: the packages are the file's still, the last pulse kept
            // though the noise cut its gap short (but one of a width of its
            // own, which noise could have made), a few noise pulses at most
            // after it.
            auto shortEnd = file;
            shortEnd.back().back().gapUs = 300;
            Timeline after;
            after.silence(100000);
            after.pulses(shortEnd);
            after.noise(1000000, seed);
            Harness c;
            c.play(after);
            got = pulsesOf(c.got.packages);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i + 1 < got.size(); ++i) {
                EXPECT_EQ(got[i], want[i]);
            }
            const ook::Package& last = want.back();
            const ook::Package& gotLast = got.back();
            const bool ownWidth =
                std::none_of(last.begin(), last.end() - 1, [&](const ook::Pulse& q) {
                    return q.pulseUs * 100 >= last.back().pulseUs * 85 &&
                           q.pulseUs * 100 <= last.back().pulseUs * 115;
                });
            const size_t kept = last.size() - (ownWidth ? 1 : 0);
            ASSERT_GE(gotLast.size(), kept);
            EXPECT_LE(gotLast.size(), last.size() + 8);
            EXPECT_TRUE(std::equal(last.begin(), last.begin() + static_cast<long>(kept) - 1,
                                   gotLast.begin()));
            EXPECT_EQ(gotLast[kept - 1].pulseUs, last[kept - 1].pulseUs);
        }
    }
}

// Noise alone, wide (a receiver in a quiet room) or dense (10,000 edges a
// second), gives no package: rtl_433 is left alone while it runs.
TEST(Packager, NoiseAloneGivesNothing) {
    struct Case {
        uint32_t minHighUs, maxHighUs, minGapUs, maxGapUs;
    };
    for (const Case& c : {Case{40, 400, 40, 3000}, Case{30, 170, 30, 170}}) {
        SCOPED_TRACE(c.maxGapUs);
        Timeline t;
        t.noise(10000000, 7, c.minHighUs, c.maxHighUs, c.minGapUs, c.maxGapUs);
        Harness h;
        h.play(t);
        EXPECT_EQ(h.got.packages.size(), 0u);
        // All of it dropped and counted, but the last pulses still held.
        EXPECT_GE(h.packager.stats().noisePulses + 64, t.edges().size() / 2);
    }
}

// A transmission's package goes out once its gap reaches the cut and the
// margin for an edge handed over late, from onIdle, without waiting for an
// edge that ends the gap; and as soon as noise comes back after it, without
// waiting for a silence at all.
TEST(Packager, PackageGoesOutWhenItsEndShows) {
    const auto file = testing::readCapture(testing::devicesDir() + "/nexus_01_gfile001.ook");
    ook::Package frame = file.at(0);
    frame.pop_back();  // its last pulse is replayed by hand, with no gap after it

    Timeline t;
    t.noise(300000, 3);
    t.pulses(frame);
    t.pulse(file[0].back().pulseUs, 0);
    Harness h;
    auto edges = t.edges();
    edges.pop_back();  // the last high has ended; its gap runs on
    for (const Edge& e : edges) {
        h.got.boardNowUs = e.endUs;
        h.packager.onEdge(e);
    }
    const uint32_t fallUs = edges.back().endUs;
    EXPECT_TRUE(h.got.packages.empty());
    ASSERT_EQ(h.packager.untilDeadline(fallUs + 1000), 19000u);
    h.packager.onIdle(fallUs + 19999);
    EXPECT_TRUE(h.got.packages.empty());
    h.got.boardNowUs = fallUs + 20000;
    h.packager.onIdle(fallUs + 20000);
    ASSERT_EQ(h.got.packages.size(), 1u);
    const Package& p = h.got.packages[0];
    EXPECT_NEAR(static_cast<double>(p.pulses.size()), static_cast<double>(file[0].size()), 2);
    EXPECT_EQ(p.pulses.back(), (ook::Pulse{file[0].back().pulseUs, 20000}));
    EXPECT_EQ(p.endUs, fallUs);
    EXPECT_EQ(p.wallEndUs, kWallUs + fallUs);
    uint32_t spanUs = 0;
    for (const ook::Pulse& q : p.pulses) {
        spanUs += q.pulseUs + q.gapUs;
    }
    EXPECT_EQ(p.endUs - p.startUs, spanUs - 20000);
    EXPECT_FALSE(h.packager.untilDeadline(fallUs + 20001));
    // The edge that ends that gap later is no second package.
    h.packager.onEdge(Edge{fallUs + 50000, 50000, 0});
    EXPECT_EQ(h.got.packages.size(), 1u);

    // Noise right after the frame: out within two windows of noise pulses.
    Timeline head;
    head.noise(300000, 5);
    head.pulses(frame);
    Timeline n = head;
    n.noise(300000, 6);
    Harness k;
    size_t played = 0;
    while (played < n.edges().size() && k.got.packages.empty()) {
        k.got.boardNowUs = n.edges()[played].endUs;
        k.packager.onEdge(n.edges()[played++]);
    }
    ASSERT_EQ(k.got.packages.size(), 1u);
    EXPECT_LE(played - head.edges().size(), 2u * 2 * 16) << "noise edges before it went out";
    const ook::Package& got = k.got.packages[0].pulses;
    EXPECT_NE(std::search(got.begin(), got.end(), frame.begin() + 2, frame.end() - 1), got.end())
        << "the frame whole but for its first pulses";
}

// A gap that an edge handed over late shows to be shorter than the cut
// is no end: the transmission runs on in one package.
TEST(Packager, AGapThatALateEdgeEndsIsNoCut) {
    const auto file = testing::readCapture(testing::devicesDir() + "/nexus_01_gfile001.ook");
    Timeline t;
    t.silence(100000);
    t.pulses(file);
    Harness h;
    for (const Edge& e : t.edges()) {
        // Before each rise the clock has moved on by 19 ms: past the cut,
        // within the margin, as when the edges come late.
        if (e.level == 0) {
            h.packager.onIdle(e.endUs - e.durationUs + 19000);
        }
        h.got.boardNowUs = e.endUs;
        h.packager.onEdge(e);
    }
    ASSERT_EQ(h.got.packages.size(), 1u);
    EXPECT_EQ(h.got.packages[0].pulses.size(), file[0].size());
}

// A transmission longer than a package goes out in parts that lose no
// pulse; times wrap as micros() does.
TEST(Packager, LongTransmissionInPartsAcrossTheClockWrap) {
    PackagerOptions options;
    options.maxPulses = 100;
    Timeline t(0xFFFFFFFFu - 100000);
    for (int i = 0; i < 250; ++i) {
        t.pulse(i % 2 != 0 ? 500 : 1000, i % 3 != 0 ? 500 : 1000);
    }
    t.pulse(500, 20000);
    Harness h(options);
    h.play(t);
    ASSERT_EQ(h.got.packages.size(), 3u);
    size_t total = 0;
    for (const Package& p : h.got.packages) {
        EXPECT_LE(p.pulses.size(), 100u);
        total += p.pulses.size();
    }
    EXPECT_EQ(total, 251u);
    EXPECT_EQ(h.got.packages[0].startUs, 0xFFFFFFFFu - 100000);
    EXPECT_LT(h.got.packages[2].endUs, 1000000u);  // after the wrap
}

// On a quiet receiver a coding of more widths than a transmission's texture
// (a sync high of its own beside two data highs) still goes out whole, how
// long it may be; noise that starts after a silence costs at most a window
// of pulses before it is told by its texture.
TEST(Packager, OtherCodingOnAQuietReceiverGoesOutWhole) {
    Timeline t;
    t.silence(20000);
    for (int repeat = 0; repeat < 3; ++repeat) {
        for (int i = 0; i < 4; ++i) {
            t.pulse(600, 600);  // sync
        }
        for (int i = 0; i < 56; ++i) {
            if ((i * 7 + repeat) % 3 == 0) {
                t.pulse(400, 200);
            } else {
                t.pulse(200, 400);
            }
        }
    }
    t.pulse(200, 20000);
    const size_t pulses = t.edges().size() / 2;
    t.noise(300000, 12);
    Harness h;
    h.play(t);
    ASSERT_GE(h.got.packages.size(), 1u);
    EXPECT_EQ(h.got.packages[0].pulses.size(), pulses);
    ASSERT_LE(h.got.packages.size(), 2u);
    if (h.got.packages.size() == 2) {
        EXPECT_LT(h.got.packages[1].pulses.size(), 16u);
    }
}

}  // namespace
}  // namespace ondrel::app
