// The opt-in entries: the decode hook sees exactly what the class publishes,
// with the frame it was read from, and offline decoding of a list of durations
// gives the decodes the live receiver gives for the same edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace ondrel::test {
namespace {

using DecodeHook = VirtualBoard;

struct Seen {
    uint32_t value, bits, delay, protocol;
    std::vector<uint32_t> frame;
    uint64_t endIndex;
    bool operator==(const Seen& o) const {
        return value == o.value && bits == o.bits && delay == o.delay && protocol == o.protocol &&
               frame == o.frame && endIndex == o.endIndex;
    }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.value << ", " << s.bits << " bits, " << s.delay << " us, p" << s.protocol
              << ", " << s.frame.size() << " entries, end " << s.endIndex << "}";
}

void collect(const Ondrel::Decode& d, void* context) {
    static_cast<std::vector<Seen>*>(context)->push_back(
        {d.value, d.bitLength, d.delayUs, d.protocol,
         std::vector<uint32_t>(d.durations, d.durations + d.changeCount), d.endIndex});
}

// One frame of 613 at protocol 1 as the capture holds it: the opening gap,
// then every phase but the closing sync low.
std::vector<uint32_t> frame613() {
    std::vector<uint32_t> f{350 * 31};
    const std::vector<uint32_t> p = phases(kRow[1], bits(613, 24) + "S");
    f.insert(f.end(), p.begin(), p.end() - 1);
    return f;
}

TEST_F(DecodeHook, SeesEveryPublishedDecodeWithItsFrameAndChangesNothingElse) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    std::vector<Seen> seen;
    Ondrel::setDecodeHook(collect, &seen);
    const std::vector<Decode> decodes = listen(rx, transmission(kRow[1], bits(613, 24), 10));
    Ondrel::setDecodeHook(nullptr, nullptr);

    // The polling reader gets what it got before the hook existed.
    ASSERT_EQ(decodes.size(), 4u);
    ASSERT_EQ(seen.size(), 4u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s, (Seen{613, 24, 350, 1, frame613(), 0}));
    }

    // Off again: nothing more arrives.
    listen(rx, transmission(kRow[1], bits(613, 24), 10));
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(DecodeHook, SeesACodeOfZeroThatTheReaderNeverSees) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    std::vector<Seen> seen;
    Ondrel::setDecodeHook(collect, &seen);
    const std::vector<Decode> decodes = listen(rx, transmission(kRow[1], bits(0, 24), 10));
    Ondrel::setDecodeHook(nullptr, nullptr);
    EXPECT_TRUE(decodes.empty());
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].value, 0u);
    EXPECT_EQ(seen[0].bits, 24u);
}

TEST_F(DecodeHook, OfflineDecodingMatchesTheLiveReceiver) {
    // Protocol 4 is left out: its sync low (6 x 380 us) is shorter than the
    // separation limit, so no receiver of this kind ever decodes it.
    for (const int p : {1, 2, 3, 5}) {
        SCOPED_TRACE("protocol " + std::to_string(p));
        const std::vector<uint32_t> edges = transmission(kRow[p], bits(0x5A5A5, 20), 10);

        Ondrel rx;
        rx.enableReceive(kRxPin);
        std::vector<Seen> live;
        Ondrel::setDecodeHook(collect, &live);
        listen(rx, edges);
        Ondrel::setDecodeHook(nullptr, nullptr);
        toStartState(rx);

        std::vector<Seen> offline;
        const size_t n = Ondrel::decodeDurations(edges.data(), edges.size(), 60, collect, &offline);
        ASSERT_EQ(n, offline.size());
        ASSERT_EQ(offline.size(), live.size());
        ASSERT_EQ(offline.size(), 4u);
        for (size_t i = 0; i < offline.size(); i++) {
            Seen withoutIndex = offline[i];
            withoutIndex.endIndex = 0;
            EXPECT_EQ(withoutIndex, live[i]);
            EXPECT_EQ(offline[i].value, 0x5A5A5u);
            // Entry 0 is the lead-in and each frame has 2 * (20 + 1) phases,
            // so the sync lows that close frames 3, 5, 7 and 9 decode.
            EXPECT_EQ(offline[i].endIndex, 42 * (3 + 2 * i));
        }
    }
}

TEST_F(DecodeHook, OfflineDecodingLeavesTheClassWideStateAlone) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    const std::vector<uint32_t> edges = transmission(kRow[1], bits(613, 24), 10);
    // Half a transmission live, then a whole one offline, then the rest live:
    // the live receiver decodes as if the offline run never happened.
    const std::vector<uint32_t> first(edges.begin(), edges.begin() + 250);
    const std::vector<uint32_t> rest(edges.begin() + 250, edges.end());
    const std::vector<Decode> a = listen(rx, first);
    EXPECT_EQ(Ondrel::decodeDurations(edges.data(), edges.size(), 0, nullptr, nullptr), 0u)
        << "tolerance 0 accepts nothing";
    EXPECT_EQ(Ondrel::decodeDurations(edges.data(), edges.size(), 60, nullptr, nullptr), 4u);
    const std::vector<Decode> b = listen(rx, rest);
    EXPECT_EQ(a.size() + b.size(), 4u);
    EXPECT_EQ(Ondrel::decodeDurations(nullptr, 5, 60, nullptr, nullptr), 0u);
}

}  // namespace
}  // namespace ondrel::test
