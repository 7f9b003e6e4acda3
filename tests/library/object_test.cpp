// The object model, observed through what the board sees: the GPIO calls an
// object makes, the waveforms it sends and what the receiver then decodes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace ondrel::test {
namespace {

using ObjectModel = VirtualBoard;

// Sends 5 as 3 bits once and returns what went out on the transmit pin.
std::vector<vt::Segment> sendFiveOnce(Ondrel& o) {
    vt::clearWaveform(kTxPin);
    o.setRepeatTransmit(1);
    o.send(5, 3);
    return vt::waveform(kTxPin);
}

TEST_F(ObjectModel, ConstructionTouchesNoPinAndLeavesBothDirectionsOff) {
    Ondrel o;
    EXPECT_EQ(vt::counts(), vt::Counts{});
    o.send(5, 3);       // no transmit pin
    o.enableReceive();  // no receive pin
    EXPECT_EQ(vt::counts(), vt::Counts{});
}

TEST_F(ObjectModel, ADefaultObjectSendsProtocol1At350UsTenTimes) {
    Ondrel o;
    o.enableTransmit(kTxPin);
    o.send(5, 3);
    EXPECT_EQ(vt::waveform(kTxPin), waveformOf(kRow[1], repeat("101S", 10)));
    EXPECT_EQ(vt::counts(), (vt::Counts{0, 1, 80, 80, 0, 0, 0}));
}

// A window of 60 % of 350 us is 210 us: a pair off by 209 us matches, one off
// by 210 does not, and no other whole percentage gives that window.
TEST_F(ObjectModel, ConstructionResetsTheToleranceTo60Percent) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    rx.setReceiveTolerance(90);
    Ondrel fresh;
    for (const uint32_t offUs : {209u, 210u}) {
        SCOPED_TRACE("first high off by " + std::to_string(offUs) + " us");
        toStartState(rx);
        std::vector<uint32_t> d = transmission(kRow[1], bits(613, 24), 10);
        for (size_t frameStart = 1; frameStart < d.size(); frameStart += 50) {
            d[frameStart] += offUs;  // the high of each frame's first 0 bit
        }
        EXPECT_EQ(listen(rx, d).size(), offUs == 209 ? 4u : 0u);
    }
}

TEST_F(ObjectModel, ConstructionDropsAWaitingResult) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    vt::feed(kRxPin, transmission(kRow[1], bits(613, 24), 10));
    ASSERT_TRUE(rx.available());
    Ondrel fresh;
    EXPECT_FALSE(rx.available());
    EXPECT_EQ(rx.getReceivedValue(), 0u);
}

TEST_F(ObjectModel, ProtocolNumbersOutside1To5SelectProtocol1) {
    for (const int n : {1, 2, 3, 4, 5, 0, -3, 6}) {
        SCOPED_TRACE("setProtocol(" + std::to_string(n) + ")");
        Ondrel o;
        o.enableTransmit(kTxPin);
        o.setPulseLength(123);  // undone by the row's own pulse length
        o.setProtocol(n);
        const int row = n >= 1 && n <= 5 ? n : 1;
        EXPECT_EQ(sendFiveOnce(o), waveformOf(kRow[row], "101S"));
    }
}

TEST_F(ObjectModel, APulseLengthHoldsOnlyWhenSetAfterTheProtocol) {
    Ondrel o;
    o.enableTransmit(kTxPin);
    o.setPulseLength(200);
    o.setProtocol(3);
    EXPECT_EQ(sendFiveOnce(o), waveformOf(kRow[3], "101S"));
    o.setProtocol(3);
    o.setPulseLength(200);
    EXPECT_EQ(sendFiveOnce(o), waveformOf(withPulse(kRow[3], 200), "101S"));
    o.setProtocol(1);
    o.setProtocol(3, 200);
    EXPECT_EQ(sendFiveOnce(o), waveformOf(withPulse(kRow[3], 200), "101S"));
}

TEST_F(ObjectModel, PulseLengthZeroKeepsTheShapesAndWritesEveryLevel) {
    Ondrel o;
    o.enableTransmit(kTxPin);
    o.setProtocol(2, 0);
    // Eight zero-length phases: the writes still happen, in order.
    EXPECT_EQ(sendFiveOnce(o), waveformOf(withPulse(kRow[2], 0), "101S"));
    EXPECT_EQ(vt::counts().digitalWrite, 8u);
    EXPECT_EQ(vt::now(), 0u);
}

TEST_F(ObjectModel, ACallersProtocolIsSentUnchanged) {
    Ondrel o;
    o.enableTransmit(kTxPin);
    const Ondrel::Protocol custom{300, {2, 20}, {1, 4}, {4, 1}};
    o.setProtocol(custom);
    EXPECT_EQ(sendFiveOnce(o), waveformOf(custom, "101S"));
}

TEST_F(ObjectModel, ACopyHasBothPinsTheRepeatCountAndTheProtocol) {
    Ondrel a;
    a.enableTransmit(kTxPin);
    a.setRepeatTransmit(2);
    a.setProtocol(4, 400);
    a.enableReceive(kRxPin);
    Ondrel b = a;
    a.disableTransmit();  // the copy is a value of its own
    a.disableReceive();

    vt::clearWaveform(kTxPin);
    const int registrations = vt::registrations(kRxPin);
    b.send(5, 3);
    EXPECT_EQ(vt::waveform(kTxPin), waveformOf(withPulse(kRow[4], 400), "101S101S"));
    // It resumed receiving on the copied pin.
    EXPECT_EQ(vt::registrations(kRxPin), registrations + 1);

    // Assignment too: the program-wide object is reset that way.
    b = Ondrel();
    const vt::Counts before = vt::counts();
    b.send(5, 3);
    b.enableReceive();
    EXPECT_EQ(vt::counts(), before);
}

TEST_F(ObjectModel, EnableTransmitMakesThePinAnOutputAndWritesNoLevel) {
    Ondrel o;
    o.enableTransmit(4);
    EXPECT_EQ(vt::mode(4), 1);
    EXPECT_EQ(vt::counts(), (vt::Counts{0, 1, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(vt::waveform(4).empty());
}

TEST_F(ObjectModel, DisableTransmitMakesTheNextSendDoNothing) {
    Ondrel o;
    o.enableTransmit(kTxPin);
    o.disableTransmit();
    o.send(5, 3);
    EXPECT_EQ(vt::counts(), (vt::Counts{0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(vt::mode(kTxPin), 1);  // left as it was
    EXPECT_TRUE(vt::waveform(kTxPin).empty());
}

}  // namespace
}  // namespace ondrel::test
