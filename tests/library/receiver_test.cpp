// The receiver in virtual time: exact edge durations go to pin 7 and the tests
// check what is published and at which virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "board.h"

namespace ondrel::test {
namespace {

using Receiver = VirtualBoard;

const std::string k613 = bits(613, 24);

// A full transmission of 613 as 24 bits, 10 frames, protocol 1 at 350 us.
std::vector<uint32_t> tx613(int repeats = 10) { return transmission(kRow[1], k613, repeats); }

TEST_F(Receiver, DecodesTheFourthSixthEighthAndTenthFrameOfTenOnTheirFirstEdge) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    // 128 units of 350 us a frame; each decode is of the frame before it.
    const std::vector<Decode> expected = {
        {134400, 613, 24, 350, 1},
        {224000, 613, 24, 350, 1},
        {313600, 613, 24, 350, 1},
        {403200, 613, 24, 350, 1},
    };
    EXPECT_EQ(listen(rx, tx613()), expected);
}

TEST_F(Receiver, RepeatCountLeftAtOneShiftsTheNextTransmissionsDecodesByOneFrame) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    const std::vector<Decode> nine = {
        {134400, 613, 24, 350, 1}, {224000, 613, 24, 350, 1}, {313600, 613, 24, 350, 1}};
    ASSERT_EQ(listen(rx, tx613(9)), nine);

    // The ninth frame's first edge counted a matching gap and nothing closed it.
    const std::vector<Decode> shifted = {
        {89600, 5, 24, 350, 1},
        {179200, 5, 24, 350, 1},
        {268800, 5, 24, 350, 1},
        {358400, 5, 24, 350, 1},
    };
    EXPECT_EQ(listen(rx, transmission(kRow[1], bits(5, 24), 10)), shifted);
}

TEST_F(Receiver, ProtocolsAtTheirDefaultPulseLengths) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    struct Case {
        int sent;
        uint32_t code;
        int tolerance;
        bool decodes;
        uint32_t protocol;  // as reported
        uint32_t delayUs;
    };
    const Case cases[] = {
        {1, 613, 60, true, 1, 350},
        {2, 613, 60, true, 2, 650},
        {3, 613, 60, true, 3, 100},
        // 6 x 380 us of sync low is no gap: the capture overflows instead.
        {4, 613, 60, false, 0, 0},
        // Its 7000 us gap reads as protocol 2 at 700 us, within 420 us...
        {5, 613, 60, true, 2, 700},
        {5, 613, 58, true, 2, 700},
        // ...and from 57 % down no longer.
        {5, 613, 57, true, 5, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("protocol " + std::to_string(c.sent) + ", tolerance " +
                     std::to_string(c.tolerance));
        toStartState(rx);
        rx.setReceiveTolerance(c.tolerance);
        const std::vector<Decode> got =
            listen(rx, transmission(kRow[c.sent], bits(c.code, 24), 10));
        if (!c.decodes) {
            EXPECT_TRUE(got.empty()) << got.front();
            continue;
        }
        ASSERT_EQ(got.size(), 4u);
        for (const Decode& d : got) {
            EXPECT_EQ(d.value, c.code);
            EXPECT_EQ(d.bitlength, 24u);
            EXPECT_EQ(d.protocol, c.protocol);
            EXPECT_EQ(d.delayUs, c.delayUs);
        }
    }
}

TEST_F(Receiver, Protocol3FrameOfZerosIsTakenByProtocol2AsValueZero) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    // Something else first, so that the published words visibly change.
    ASSERT_EQ(listen(rx, transmission(kRow[1], bits(5, 3), 4)).size(), 1u);

    EXPECT_TRUE(listen(rx, transmission(kRow[3], bits(0, 24), 10)).empty());
    EXPECT_FALSE(rx.available());
    EXPECT_EQ(rx.getReceivedValue(), 0u);
    EXPECT_EQ(rx.getReceivedBitlength(), 24u);
    EXPECT_EQ(rx.getReceivedProtocol(), 2u);
    EXPECT_EQ(rx.getReceivedDelay(), 710u);  // 7100 / 10
}

TEST_F(Receiver, CodeZeroIsPublishedButNeverAvailable) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    ASSERT_EQ(listen(rx, transmission(kRow[2], bits(5, 3), 4)).size(), 1u);
    ASSERT_EQ(rx.getReceivedBitlength(), 3u);
    ASSERT_EQ(rx.getReceivedProtocol(), 2u);

    EXPECT_TRUE(listen(rx, transmission(kRow[1], bits(0, 24), 10)).empty());
    EXPECT_FALSE(rx.available());
    EXPECT_EQ(rx.getReceivedValue(), 0u);
    EXPECT_EQ(rx.getReceivedBitlength(), 24u);
    EXPECT_EQ(rx.getReceivedDelay(), 350u);
    EXPECT_EQ(rx.getReceivedProtocol(), 1u);
}

// For each protocol the first and last pulse lengths that decode and their
// neighbours that do not: below, the sync low is no gap; above, a data or sync
// high phase is one.
TEST_F(Receiver, DecodingRangesByPulseLength) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    struct Case {
        int sent;
        int lowestUs;
        int highestUs;
        int reportedAs;
    };
    const Case cases[] = {
        {1, 149, 1533, 1}, {2, 461, 2300, 2}, {3, 65, 153, 3}, {4, 767, 1533, 4}, {5, 329, 766, 2},
    };
    for (const Case& c : cases) {
        for (const int pulse : {c.lowestUs - 1, c.lowestUs, c.highestUs, c.highestUs + 1}) {
            SCOPED_TRACE("protocol " + std::to_string(c.sent) + " at " + std::to_string(pulse) +
                         " us");
            toStartState(rx);
            const std::vector<Decode> got =
                listen(rx, transmission(withPulse(kRow[c.sent], pulse), k613, 10));
            if (pulse < c.lowestUs || pulse > c.highestUs) {
                EXPECT_TRUE(got.empty()) << got.front();
                continue;
            }
            const uint32_t gapUs = static_cast<uint32_t>(pulse) * kRow[c.sent].sync.low;
            const uint32_t delayUs = gapUs / kRow[c.reportedAs].sync.low;
            ASSERT_EQ(got.size(), 4u);
            for (const Decode& d : got) {
                EXPECT_EQ(d.value, 613u);
                EXPECT_EQ(d.bitlength, 24u);
                EXPECT_EQ(d.protocol, static_cast<uint32_t>(c.reportedAs));
                EXPECT_EQ(d.delayUs, delayUs);
            }
        }
    }
}

// Frames of protocol-1 pairs at 148 us, separated by gaps of the given length.
std::vector<uint32_t> framesWithGap(uint32_t gapUs, int frames) {
    std::vector<uint32_t> d{100000};
    for (int f = 0; f < frames; f++) {
        const std::vector<uint32_t> data = phases(withPulse(kRow[1], 148), k613);
        d.insert(d.end(), data.begin(), data.end());
        d.push_back(148);
        if (f + 1 < frames) {
            d.push_back(gapUs);
        }
    }
    return d;
}

TEST_F(Receiver, ADurationOf4601UsSeparatesFramesAnd4600UsDoesNot) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    // 4601 / 31 = 148: the pairs match.
    EXPECT_EQ(listen(rx, framesWithGap(4601, 4)).size(), 1u);
    toStartState(rx);
    EXPECT_TRUE(listen(rx, framesWithGap(4600, 4)).empty());
}

TEST_F(Receiver, AClosingGapCountsWithin199UsOfTheOpeningGap) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    for (const int offset : {-200, -199, 199, 200}) {
        SCOPED_TRACE("closing gap off by " + std::to_string(offset) + " us");
        toStartState(rx);
        // Two frames counted with gaps of 10850 us; the third gap differs.
        std::vector<uint32_t> d = tx613(3);
        d.push_back(static_cast<uint32_t>(10850 + offset));
        d.push_back(350);  // the next frame's first high
        const std::vector<Decode> got = listen(rx, d);
        if (offset == -200 || offset == 200) {
            EXPECT_TRUE(got.empty()) << got.front();
        } else {
            EXPECT_EQ(
                got,
                (std::vector<Decode>{{static_cast<uint64_t>(134400 + offset), 613, 24, 350, 1}}));
        }
    }
}

TEST_F(Receiver, ToleranceZeroDecodesNothing) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    rx.setReceiveTolerance(0);
    EXPECT_TRUE(listen(rx, tx613()).empty());
}

TEST_F(Receiver, NegativeToleranceReadsEveryPairAsZeroUnderProtocol1) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    rx.setReceiveTolerance(-1);
    // A protocol-2 frame: the window wraps to about 43 s, so protocol 1 takes it.
    EXPECT_TRUE(listen(rx, transmission(kRow[2], k613, 10)).empty());
    EXPECT_FALSE(rx.available());
    EXPECT_EQ(rx.getReceivedBitlength(), 24u);
    EXPECT_EQ(rx.getReceivedDelay(), 6500u / 31);
    EXPECT_EQ(rx.getReceivedProtocol(), 1u);
}

TEST_F(Receiver, FrameLengthsFrom0To33Bits) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    // A prior decode whose bit length no short frame may overwrite.
    ASSERT_EQ(listen(rx, transmission(kRow[2], bits(5, 7), 4)).size(), 1u);
    uint32_t lastBitlength = 7;
    for (unsigned n = 0; n <= 33; n++) {
        SCOPED_TRACE(std::to_string(n) + " bits");
        toStartState(rx);
        // Both 0 and 1 bits, and the top one set so that every bit counts.
        const std::string frame = n == 0 ? "" : "1" + bits(0x5A5A5A5Au, n - 1);
        const std::vector<Decode> got = listen(rx, transmission(kRow[1], frame, 10));
        if (n < 3 || n > 32) {
            EXPECT_TRUE(got.empty()) << got.front();
            EXPECT_EQ(rx.getReceivedBitlength(), lastBitlength);
            continue;
        }
        const uint32_t value = static_cast<uint32_t>(std::stoull(frame, nullptr, 2));
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].value, value);
        EXPECT_EQ(got[0].bitlength, n);
        EXPECT_EQ(got[0].protocol, 1u);
        lastBitlength = n;
    }
}

// Captures of an odd count, as when a stray edge splits one phase: n pairs and
// no sync high after the opening gap. 67 entries read as 33 bits, the leading
// one falling out of the value; 7 entries are too few to publish.
TEST_F(Receiver, OddCapturesUpTo67EntriesReadAsTheirPairs) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    struct Case {
        unsigned pairs;
        bool publishes;
        uint32_t value;
    };
    const Case cases[] = {{3, false, 0}, {4, true, 0x8}, {33, true, 0x12345678u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pairs) + " pairs");
        toStartState(rx);
        const std::vector<uint32_t> pairs = phases(kRow[1], "1" + bits(0x12345678u, c.pairs - 1));
        std::vector<uint32_t> d{100000};
        for (int capture = 0; capture < 3; capture++) {
            d.insert(d.end(), pairs.begin(), pairs.end());
            d.push_back(10850);
        }
        const std::vector<Decode> got = listen(rx, d);
        if (!c.publishes) {
            EXPECT_TRUE(got.empty()) << got.front();
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].value, c.value);
        EXPECT_EQ(got[0].bitlength, c.pairs);
    }
}

TEST_F(Receiver, OverflowDropsTheCountSoDecodingNeedsThreeMoreGaps) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    const std::vector<uint32_t> frame = phases(kRow[1], bits(5, 24) + "S");
    // Opening gap, a frame, and a matching gap: the count stands at 1.
    std::vector<uint32_t> d = tx613(2);
    d.push_back(10850);
    // The open capture fills up; the 1234 us edge finds it full.
    d.insert(d.end(), Ondrel::kMaxChanges - 1, 1000);
    d.push_back(1234);
    ASSERT_TRUE(listen(rx, d).empty());
    EXPECT_EQ(rx.getReceivedRawdata()[0].load(), 1234u);

    // Without the drop the second gap would decode; it takes the third.
    std::vector<uint32_t> more;
    for (int f = 0; f < 3; f++) {
        more.insert(more.end(), frame.begin(), frame.end());
    }
    const std::vector<Decode> got = listen(rx, more);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].atUs, 3 * 44800u - 350u);  // the third gap, after the first edge of `more`
    EXPECT_EQ(got[0].value, 5u);
}

TEST_F(Receiver, ADurationAcrossTheClockWrapIsMeasuredRight) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    // The third frame, the first decoded, starts at 2^32 - 100 us with a 350 us
    // high, so its first entry spans the wrap: read 250 after 2^32 - 100.
    const std::vector<uint32_t> d = tx613();
    vt::setNow((uint64_t{1} << 32) - 100 - uint64_t{2} * 44800 - d[0]);
    std::vector<std::vector<uint32_t>> raw;
    const std::vector<Decode> got = listen(rx, d, &raw);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (Decode{134400, 613, 24, 350, 1}));
    EXPECT_EQ(raw[0][1], 350u);
}

TEST_F(Receiver, RightAfterADecodeEntry0HoldsTheGapThatClosedTheFrame) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    std::vector<uint32_t> d = tx613(3);
    d.push_back(10950);  // closes the third frame, matching within 100 us
    d.push_back(350);
    std::vector<std::vector<uint32_t>> raw;
    ASSERT_EQ(listen(rx, d, &raw).size(), 1u);
    EXPECT_EQ(raw[0][0], 10950u);
    // Entry 1 on still holds the decoded frame: the next one has not begun.
    const std::vector<uint32_t> frame = phases(kRow[1], k613 + "S");
    EXPECT_EQ(std::vector<uint32_t>(raw[0].begin() + 1, raw[0].begin() + 50),
              std::vector<uint32_t>(frame.begin(), frame.end() - 1));
}

TEST_F(Receiver, EnableReceiveRegistersBothEdgesAndClearsValueAndBitlengthOnly) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    EXPECT_EQ(vt::registrations(kRxPin), 1);
    EXPECT_EQ(vt::registeredEdge(kRxPin), 3);
    EXPECT_EQ(vt::mode(kRxPin), -1);  // the receive pin is never made an output
    EXPECT_EQ(vt::counts(), (vt::Counts{0, 0, 0, 0, 0, 0, 1}));

    vt::feed(kRxPin, tx613());
    ASSERT_TRUE(rx.available());
    rx.enableReceive(kRxPin);
    EXPECT_EQ(vt::registrations(kRxPin), 2);
    EXPECT_FALSE(rx.available());
    EXPECT_EQ(rx.getReceivedBitlength(), 0u);
    EXPECT_EQ(rx.getReceivedDelay(), 350u);
    EXPECT_EQ(rx.getReceivedProtocol(), 1u);
}

TEST_F(Receiver, EnableReceiveMinusOneRegistersNothingAndClearsNothing) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    vt::feed(kRxPin, tx613());
    ASSERT_TRUE(rx.available());
    const vt::Counts before = vt::counts();

    rx.enableReceive(-1);
    rx.enableReceive();  // no pin now: nothing either
    EXPECT_EQ(vt::counts(), before);
    EXPECT_EQ(vt::registrations(-1), 0);
    EXPECT_TRUE(rx.available());
    EXPECT_EQ(rx.getReceivedValue(), 613u);
    EXPECT_EQ(rx.getReceivedBitlength(), 24u);
}

TEST_F(Receiver, AfterDisableReceiveTransmissionsAreStillDecoded) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    rx.disableReceive();
    EXPECT_EQ(listen(rx, tx613()).size(), 4u);
    // The pin is forgotten: enableReceive() alone registers nothing.
    rx.enableReceive();
    EXPECT_EQ(vt::registrations(kRxPin), 1);
}

TEST_F(Receiver, TheReceivingObjectsOwnProtocolHasNoEffect) {
    Ondrel rx;
    rx.setProtocol(3, 1000);
    rx.enableReceive(kRxPin);
    EXPECT_EQ(listen(rx, tx613()).at(0), (Decode{134400, 613, 24, 350, 1}));
}

TEST_F(Receiver, ConstructingAnotherObjectDropsTheWaitingResultAndRestoresTolerance) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    vt::feed(kRxPin, tx613());
    ASSERT_TRUE(rx.available());
    rx.setReceiveTolerance(0);

    Ondrel other;
    EXPECT_FALSE(rx.available());
    EXPECT_EQ(rx.getReceivedValue(), 0u);
    // Decoding works again, so the tolerance is no longer 0.
    EXPECT_EQ(listen(rx, tx613()).size(), 4u);
}

// The handler on a thread of its own, as a board runs it, while the caller's
// thread polls, takes results, reads the capture and sets the tolerance: the
// shared words are read and written whole (ThreadSanitizer checks the rest).
TEST_F(Receiver, ThePollingThreadAndTheHandlerThreadShareOnlyWholeWords) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    std::vector<uint32_t> d;
    for (int t = 0; t < 20; t++) {
        const std::vector<uint32_t> one = tx613();
        d.insert(d.end(), one.begin(), one.end());
    }
    std::atomic<bool> done{false};
    std::thread board([&] {
        vt::feed(kRxPin, d);  // the only thread that touches the board
        done = true;
    });
    unsigned taken = 0;
    while (!done) {
        rx.setReceiveTolerance(60);
        (void)rx.getReceivedRawdata()[0].load();
        if (rx.available()) {
            const uint32_t value = rx.getReceivedValue();
            // Only this thread clears the value, so one seen available stays.
            EXPECT_EQ(value, 613u);
            rx.resetAvailable();
            taken++;
        }
    }
    board.join();
    EXPECT_TRUE(taken > 0 || rx.getReceivedValue() == 613u);
    EXPECT_LE(taken, 80u);  // 4 decodes per transmission
}

}  // namespace
}  // namespace ondrel::test
