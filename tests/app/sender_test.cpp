// Clean-frame sending in virtual time: the frames on the pin, the frame time
// it expects, and the frames it adds when a stall makes one late.
#include "app/sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/frames.h"
#include "app/selflearning.h"
#include "gpio/sim/vtime.h"
#include "tests/app/rows.h"
#include "tests/library/board.h"

namespace {

namespace vt = ondrel::vtime;
using ondrel::app::sendClean;
using ondrel::app::SendCommand;
using ondrel::test::bits;
using ondrel::test::kRow;
using ondrel::test::kTxPin;
using ondrel::test::repeat;
using ondrel::test::waveformOf;
using ondrel::test::withPulse;

class Sender : public ondrel::test::VirtualBoard {
protected:
    void SetUp() override {
        VirtualBoard::SetUp();
        transmitter.enableTransmit(kTxPin);
    }

    static SendCommand command(uint32_t value, int protocol, int pulseUs, int frames) {
        SendCommand c;
        c.value = value;
        c.protocol = protocol;
        c.bits = 24;
        c.pulseUs = pulseUs;
        c.repeat = frames;
        return c;
    }

    Ondrel transmitter;
};

TEST_F(Sender, FrameTimeIsWhatTheClassPutsOnThePin) {
    for (int p = 1; p <= 5; p++) {
        for (const int pulse : {ondrel::app::defaultPulseUs(p), 123}) {
            SCOPED_TRACE("protocol " + std::to_string(p) + " pulse " + std::to_string(pulse));
            vt::clearWaveform(kTxPin);
            const uint32_t value = 0xA5C3F0;
            const auto report = sendClean(transmitter, command(value, p, pulse, 1), kTxPin);
            EXPECT_EQ(report.sent, 1);
            const auto expected = waveformOf(withPulse(kRow[p], pulse), bits(value, 24) + "S");
            ASSERT_EQ(vt::waveform(kTxPin), expected);
            uint64_t total = 0;
            for (const auto& s : expected) {
                total += s.us;
            }
            EXPECT_EQ(ondrel::app::nominalFrameUs(p, pulse, value, 24), total);
        }
    }
}

TEST_F(Sender, OnTimeFramesAreSentExactlyAsAsked) {
    const auto report = sendClean(transmitter, command(21, 1, 350, 10), kTxPin);
    EXPECT_EQ(report.wanted, 10);
    EXPECT_EQ(report.clean, 10);
    EXPECT_EQ(report.sent, 10);
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(vt::waveform(kTxPin), waveformOf(kRow[1], repeat(bits(21, 24) + "S", 10)));
}

// A late phase in the fourth frame: that frame and its neighbours, whose sync
// gaps it may have lengthened, are not counted; three more go out, and every
// other phase is as the protocol has it.
TEST_F(Sender, AStalledFrameIsMadeUpWithItsNeighbours) {
    const unsigned delaysPerFrame = 2 * 25;
    const unsigned stalled = 3 * delaysPerFrame + 7;  // a phase of the fourth frame
    const uint64_t stallUs = 5000;
    vt::stallDelay(stalled, stallUs);

    const auto report = sendClean(transmitter, command(21, 1, 350, 10), kTxPin);
    EXPECT_EQ(report.clean, 10);
    EXPECT_EQ(report.sent, 13);
    EXPECT_TRUE(report.ok());

    auto expected = waveformOf(kRow[1], repeat(bits(21, 24) + "S", 13));
    expected[stalled].us += stallUs;
    EXPECT_EQ(vt::waveform(kTxPin), expected);
}

// What a receiver tolerates at 350 us: 199 us late still counts (the sync gap
// match is under 200 us), 200 us does not: the second frame and both of its
// neighbours are then made up.
TEST_F(Sender, TheLimitIsWhatAReceiverTolerates) {
    EXPECT_EQ(ondrel::app::overrunLimitUs(350), 199u);
    EXPECT_EQ(ondrel::app::overrunLimitUs(100), 59u);  // 60 % of the pulse unit
    for (const auto& [late, sent] : {std::pair<uint64_t, int>{199, 3}, {200, 6}}) {
        SCOPED_TRACE(late);
        vt::stallDelay(60, late);  // a data phase of the second frame
        const auto report = sendClean(transmitter, command(21, 1, 350, 3), kTxPin);
        EXPECT_EQ(report.clean, 3);
        EXPECT_EQ(report.sent, sent);
    }
}

// Every frame late by 3 ms: three times the frames asked for go out, none
// counts.
TEST_F(Sender, GivesUpAfterThreeTimesTheFrames) {
    vt::stallDelay(10, 3000, 2 * 25);
    const auto report = sendClean(transmitter, command(21, 1, 350, 4), kTxPin);
    EXPECT_EQ(report.clean, 0);
    EXPECT_EQ(report.sent, 12);
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(vt::waveform(kTxPin).size(), 12u * 50u);
}

// A board that is slow on every phase alike (an emulator, a sanitizer, a
// small CPU) makes every frame late by the same amount: 26 phases 5 us late
// each are 130 us a frame, over the 59 us that protocol 3 at 100 us allows one
// phase, but no phase is late by more than 5 us.
TEST_F(Sender, LatenessSpreadOverEveryPhaseIsNoStall) {
    vt::stallDelay(0, 5, 1);
    SendCommand c = command(0x5A5, 3, 100, 10);
    c.bits = 12;
    const auto report = sendClean(transmitter, c, kTxPin);
    EXPECT_EQ(report.clean, 10);
    EXPECT_EQ(report.sent, 10);
}

// Frames sent one at a time still decode as a whole transmission does.
TEST_F(Sender, AReceiverDecodesTheCleanFrames) {
    Ondrel receiver;
    receiver.enableReceive(ondrel::test::kRxPin);
    vt::wire(kTxPin, ondrel::test::kRxPin);
    vt::advance(100000);
    sendClean(transmitter, command(0x5A5A5A, 2, 650, 5), kTxPin);
    ASSERT_TRUE(receiver.available());
    EXPECT_EQ(receiver.getReceivedValue(), 0x5A5A5Au);
    EXPECT_EQ(receiver.getReceivedBitlength(), 24u);
    EXPECT_EQ(receiver.getReceivedProtocol(), 2u);
}

// --- a transmitter that fails, and a send that is told to stop --------------

// pinMode() returns nothing: a pin that could not be made an output (a line
// that another program holds, an air that is full) would otherwise make a
// send that puts nothing on air look like one whose frames all left on time.
TEST_F(Sender, APinThatCannotTransmitSendsNothingAndSaysWhy) {
    const int other = 4;
    vt::failPinMode(other);
    transmitter.enableTransmit(other);
    const auto report = sendClean(transmitter, command(21, 1, 350, 10), other);
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(report.sent, 0);
    EXPECT_EQ(report.fault, "pin 4 is not an output (pinMode(4, 1) failed or was not made)");
    EXPECT_EQ(ondrel::app::describeFailure(report), report.fault);
    EXPECT_TRUE(vt::waveform(other).empty());
}

// Writes that fail from a phase of the third frame on: that frame is the
// last one, the fault is said with the frames sent, and nothing that the
// pin did not take is on its waveform.
TEST_F(Sender, APinThatStopsMidwayEndsTheSendAfterThatFrame) {
    const unsigned writesPerFrame = 2 * 25;
    vt::failWrites(kTxPin, 2 * writesPerFrame + 9);
    const auto report = sendClean(transmitter, command(21, 1, 350, 10), kTxPin);
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(report.sent, 3);
    EXPECT_EQ(report.fault, "pin 1 stopped transmitting: a write to it failed");
    EXPECT_EQ(ondrel::app::describeFailure(report), report.fault + " (after 3 frames)");
    EXPECT_EQ(vt::waveform(kTxPin).size(), 2 * writesPerFrame + 9);
}

// A stop asked for while a frame is on air (a signal, here an edge whose
// handler sets the flag at a moment of virtual time): that frame ends whole,
// the line low, and no other starts.
std::atomic<bool> gStop{false};
void askToStop() { gStop = true; }

TEST_F(Sender, AStopEndsTheSendAfterTheFrameOnAir) {
    const uint64_t frameUs = ondrel::app::nominalFrameUs(1, 350, 21, 24);
    struct Case {
        const char* what;
        int64_t stopAtUs;  // from the start of the send; -1: asked before it
        int frames;
    };
    const Case cases[] = {
        {"before the send", -1, 0},
        {"in the first frame's data", static_cast<int64_t>(frameUs / 4), 1},
        {"in the third frame's sync gap", static_cast<int64_t>(3 * frameUs - 2000), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vt::clearWaveform(kTxPin);
        gStop = c.stopAtUs < 0;
        wiringPiISR(ondrel::test::kRxPin, 3, askToStop);
        if (c.stopAtUs >= 0) {
            vt::schedule(ondrel::test::kRxPin, {static_cast<uint32_t>(c.stopAtUs)});
        }
        const auto report = sendClean(transmitter, command(21, 1, 350, 10), kTxPin, &gStop);
        EXPECT_TRUE(report.interrupted);
        EXPECT_FALSE(report.ok());
        EXPECT_TRUE(report.fault.empty()) << report.fault;
        EXPECT_EQ(report.sent, c.frames);
        EXPECT_EQ(vt::waveform(kTxPin), waveformOf(kRow[1], repeat(bits(21, 24) + "S", c.frames)));
        EXPECT_EQ(vt::level(kTxPin), 0);
        EXPECT_EQ(ondrel::app::describeFailure(report), "interrupted after " +
                                                            std::to_string(c.frames) +
                                                            (c.frames == 1 ? " frame" : " frames"));
        vt::advance(1000000);  // past any edge still scheduled
    }
}

// A stall lengthens the phase it falls in; in a sync gap, that gap is shared
// by two frames, each of which a receiver decodes only when its gap matches
// the one before. Whatever the stalls, a send that says its frames left on
// time has put a code on air that a receiver decodes. Where stalls come so
// often that no frame has on-time neighbours, the send fails, although a
// receiver might have caught one by luck.
struct Stall {
    const char* what;
    unsigned afterDelays;  // 50 delays a frame at 24 bits: the 50th is its sync gap
    unsigned every;
    int frames;
    bool mayFail;
};

class SenderUnderStalls : public Sender, public ::testing::WithParamInterface<Stall> {};

TEST_P(SenderUnderStalls, OnTimeMeansAReceiverDecodesIt) {
    const Stall& stall = GetParam();
    Ondrel receiver;
    receiver.enableReceive(ondrel::test::kRxPin);
    vt::wire(kTxPin, ondrel::test::kRxPin);
    vt::advance(100000);
    vt::stallDelay(stall.afterDelays, 1000, stall.every);
    const auto report = sendClean(transmitter, command(0x5A5A5A, 2, 650, stall.frames), kTxPin);
    if (report.ok()) {
        ASSERT_TRUE(receiver.available()) << report.clean << " of " << report.sent;
        EXPECT_EQ(receiver.getReceivedValue(), 0x5A5A5Au);
    } else {
        EXPECT_TRUE(stall.mayFail) << report.clean << " of " << report.sent;
    }
}

// --- rows other than the class's --------------------------------------------

// The waveform on the pin as the virtual board records it: a segment a phase,
// high first.
std::vector<vt::Segment> segmentsOf(const ondrel::app::Waveform& w) {
    std::vector<vt::Segment> out;
    int level = 1;
    for (const uint32_t us : w) {
        out.push_back({level, us});
        level ^= 1;
    }
    return out;
}

// A command in row, its defaults the row's.
SendCommand inRow(const ondrel::app::Row& row, const ondrel::app::Word& word) {
    SendCommand c;
    ondrel::app::setRow(c, row);
    c.value = word.value;
    c.bits = static_cast<int>(word.bits);
    c.marked = word.marked;
    return c;
}

ondrel::app::Word familyWord(ondrel::app::SwitchE::Action action) {
    ondrel::app::SwitchE e;
    e.house = 12345678;
    e.unit = 3;
    e.action = action;
    e.level = 7;
    return ondrel::app::wordOf(e);
}

// Each frame is the encoder's waveform of the row, as many as the row sends,
// back to back; the frame time expected is that waveform's.
TEST_F(Sender, AnotherRowGoesOutAsTheEncodersWaveform) {
    using ondrel::app::SwitchE;
    using ondrel::app::Word;
    struct Case {
        const char* what;
        ondrel::app::Row row;
        Word word;
    };
    const Case cases[] = {
        {"x10", ondrel::test::x10Row(), Word{0x708F00FF, 32, false}},
        {"the family, on", ondrel::app::familyRow(), familyWord(SwitchE::Action::on)},
        {"the family, dim", ondrel::app::familyRow(), familyWord(SwitchE::Action::dim)},
        {"40 bits, inverted, no trailer", ondrel::test::bellRow(), Word{0x12345ABCDEu, 40, false}},
        {"64 bits", ondrel::test::wideRow(), Word{0xF0E1D2C3B4A59687u, 64, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vt::clearWaveform(kTxPin);
        const SendCommand command = inRow(c.row, c.word);
        ASSERT_EQ(ondrel::app::checkCommand(command), std::nullopt);
        const auto report = sendClean(transmitter, command, kTxPin);
        EXPECT_TRUE(report.ok()) << ondrel::app::describeFailure(report);
        EXPECT_EQ(report.sent, static_cast<int>(c.row.repeat));
        EXPECT_EQ(vt::waveform(kTxPin), segmentsOf(ondrel::app::sendWaveform(
                                            c.row, c.word, c.row.pulseUs, c.row.repeat)));
        EXPECT_EQ(vt::level(kTxPin), 0);
        EXPECT_EQ(ondrel::app::nominalFrameUs(command),
                  ondrel::app::frameUs(c.row, c.word, c.row.pulseUs));
    }
}

// What a receiver of the row tolerates: a row that ends its frames with a
// trailer is read frame by frame, so its window alone (60 % of 560 us for
// x10, the family's own 100 % of 265 us) is the limit; a row without one
// matches its gaps as the class does. One phase late by the limit still
// counts; one more and that frame and its neighbours are made up.
TEST_F(Sender, AnotherRowsLimitIsWhatItsReceiverTolerates) {
    EXPECT_EQ(ondrel::app::overrunLimitUs(ondrel::test::x10Row(), 560), 335u);
    EXPECT_EQ(ondrel::app::overrunLimitUs(ondrel::app::familyRow(), 265), 264u);
    EXPECT_EQ(ondrel::app::overrunLimitUs(ondrel::test::bellRow(), 400), 199u);
    const ondrel::app::Row x10 = ondrel::test::x10Row();
    const unsigned delaysPerFrame = 2 * (1 + 32 + 1);
    for (const auto& [late, sent] : {std::pair<uint64_t, int>{335, 3}, {336, 6}}) {
        SCOPED_TRACE(late);
        vt::clearWaveform(kTxPin);
        vt::stallDelay(delaysPerFrame + 10, late);  // a data phase of the second frame
        SendCommand c = inRow(x10, {0x708F00FF, 32, false});
        c.repeat = 3;
        const auto report = sendClean(transmitter, c, kTxPin);
        EXPECT_EQ(report.clean, 3);
        EXPECT_EQ(report.sent, sent);
        auto expected = segmentsOf(ondrel::app::sendWaveform(x10, {0x708F00FF, 32, false}, 560,
                                                             static_cast<unsigned>(sent)));
        expected[delaysPerFrame + 10].us += static_cast<uint32_t>(late);
        EXPECT_EQ(vt::waveform(kTxPin), expected);
    }
}

// The same pin checks and stop as the class's protocols: a pin that cannot
// transmit sends nothing, one that stops ends the send after that frame, and
// a stop ends it after the frame on air, the line low.
TEST_F(Sender, AnotherRowsFaultsAndStopsAreTheClasssToo) {
    const ondrel::app::Row x10 = ondrel::test::x10Row();
    const ondrel::app::Word word{0x708F00FF, 32, false};
    const unsigned phasesPerFrame = 2 * (1 + 32 + 1);
    const uint64_t frameUs = ondrel::app::frameUs(x10, word, 560);

    const int other = 4;
    vt::failPinMode(other);
    transmitter.enableTransmit(other);
    auto report = sendClean(transmitter, inRow(x10, word), other);
    EXPECT_EQ(report.sent, 0);
    EXPECT_EQ(report.fault, "pin 4 is not an output (pinMode(4, 1) failed or was not made)");
    EXPECT_TRUE(vt::waveform(other).empty());

    transmitter.enableTransmit(kTxPin);
    vt::failWrites(kTxPin, phasesPerFrame + 9);
    report = sendClean(transmitter, inRow(x10, word), kTxPin);
    EXPECT_EQ(report.sent, 2);
    EXPECT_EQ(report.fault, "pin 1 stopped transmitting: a write to it failed");
    EXPECT_EQ(vt::waveform(kTxPin).size(), phasesPerFrame + 9);

    // A fresh board: writes work again.
    vt::reset();
    transmitter.enableTransmit(kTxPin);
    gStop = false;
    wiringPiISR(ondrel::test::kRxPin, 3, askToStop);
    vt::schedule(ondrel::test::kRxPin, {static_cast<uint32_t>(frameUs + frameUs / 2)});
    report = sendClean(transmitter, inRow(x10, word), kTxPin, &gStop);
    EXPECT_TRUE(report.interrupted);
    EXPECT_TRUE(report.fault.empty()) << report.fault;
    EXPECT_EQ(report.sent, 2);
    EXPECT_EQ(vt::waveform(kTxPin), segmentsOf(ondrel::app::sendWaveform(x10, word, 560, 2)));
    EXPECT_EQ(vt::level(kTxPin), 0);
}

INSTANTIATE_TEST_SUITE_P(Stalls, SenderUnderStalls,
                         ::testing::Values(Stall{"None", 100000, 0, 4, false},
                                           Stall{"FirstPhase", 0, 0, 4, false},
                                           Stall{"OneSyncGap", 149, 0, 4, false},
                                           Stall{"SyncOfEverySeventhFrame", 349, 350, 10, false},
                                           Stall{"SyncOfEveryOtherFrame", 49, 100, 4, true},
                                           Stall{"SyncOfEveryOtherFrameOfTen", 49, 100, 10, true},
                                           Stall{"SyncOfEveryThirdFrame", 99, 150, 4, true},
                                           Stall{"DataOfEveryOtherFrame", 7, 100, 4, true}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
