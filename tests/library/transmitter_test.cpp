// Sending in virtual time: whole waveforms and whole call counts, the effect
// of a send on reception, and transmissions wired into the receiver.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board.h"

namespace ondrel::test {
namespace {

using Transmitter = VirtualBoard;

// Calls a send makes for `symbols` per frame over `frames` frames, after the
// one pinMode of enableTransmit().
vt::Counts sendCounts(size_t symbolsPerFrame, int frames) {
    // The counts hold for one enableTransmit() after vt::reset(). With 0 symbols or 0 frames only
    // the pinMode call is left, which is how a send that puts no frame on air is checked.
    vt::Counts c;
    c.pinMode = 1;
    // A symbol, data or sync, is one high and one low, so it costs two digitalWrite calls and two
    // delays. For "101" and its sync over 3 frames that is 2 * 4 * 3 = 24 of each.
    c.digitalWrite = c.delayMicroseconds = static_cast<unsigned>(2 * symbolsPerFrame * frames);
    return c;
}

// A result left waiting by a transmission on the receive pin.
void leaveResultWaiting() { vt::feed(kRxPin, transmission(kRow[1], bits(613, 24), 10)); }

TEST_F(Transmitter, FramesOfEachFormOfCode) {
    struct Case {
        const char* name;
        std::function<void(Ondrel&)> send;
        std::string frame;  // data symbols of one frame; the sync follows
    };
    // Seventeen characters make 34 bits, two more than the 32 that are kept. 0F1F is 00 01 11 01,
    // and four of these fill the 32 bits. The leading 1 falls off the top, so the first two
    // symbols of the expected frame are 00 and not 11.
    const std::string f17 = "1" + std::string("0F1F0F1F0F1F0F1F");
    // Frames longer than 32 bits are filled with zeros on the left, so 40 ones come out as 8 zeros
    // and 32 ones. In a bit string a character other than 0 counts as a 1, hence 0x1 gives 011. In
    // a tri-state word a small f is not F: it gives 00, as 0 does.
    const Case cases[] = {
        {"send(5, 3)", [](Ondrel& o) { o.send(5, 3); }, "101"},
        {"send(613, 24)", [](Ondrel& o) { o.send(613, 24); }, "000000000000001001100101"},
        {"bit count 0", [](Ondrel& o) { o.send(5, 0); }, ""},
        {"empty bit string", [](Ondrel& o) { o.send(""); }, ""},
        {"send(1, 40)", [](Ondrel& o) { o.send(1, 40); }, std::string(39, '0') + "1"},
        {"2^32 - 1 as 40 bits", [](Ondrel& o) { o.send(0xFFFFFFFFu, 40); },
         std::string(8, '0') + std::string(32, '1')},
        // Where long is 64 bits, bit 32 must not leak into the frame.
        {"bit 32 set in the code",
         [](Ondrel& o) { o.send(static_cast<unsigned long>(0x100000005ull), 40); },
         std::string(37, '0') + "101"},
        {"bit string 0110", [](Ondrel& o) { o.send("0110"); }, "0110"},
        {"bit string 0x1", [](Ondrel& o) { o.send("0x1"); }, "011"},
        {"40 ones", [](Ondrel& o) { o.send(std::string(40, '1').c_str()); },
         std::string(8, '0') + std::string(32, '1')},
        {"tri-state 0F1", [](Ondrel& o) { o.sendTriState("0F1"); }, "000111"},
        {"tri-state f", [](Ondrel& o) { o.sendTriState("f"); }, "00"},
        {"tri-state of 17 characters", [f17](Ondrel& o) { o.sendTriState(f17.c_str()); },
         "00" + repeat("00011101", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh board, because the waveform and the call counts add up from the
        // last reset.
        vt::reset();
        Ondrel o;
        o.enableTransmit(kTxPin);
        o.setRepeatTransmit(3);
        c.send(o);
        // S stands for the sync that closes a frame. A code without bits is therefore still sent,
        // as "SSS" over the 3 repeats.
        EXPECT_EQ(vt::waveform(kTxPin), waveformOf(kRow[1], repeat(c.frame + "S", 3)));
        // The + 1 is the sync: an empty frame still makes 2 * 1 * 3 = 6 writes and as many delays.
        EXPECT_EQ(vt::counts(), sendCounts(c.frame.size() + 1, 3));
        EXPECT_EQ(vt::level(kTxPin), 0);
    }
}

// A repeat count below 1 puts no frame on air, but the send still goes through its suspend and
// resume of reception. Both halves are run, as only a receiving object has anything to resume.
TEST_F(Transmitter, RepeatCountsOfZeroOrLessSendNothing) {
    for (const int repeats : {0, -5}) {
        for (const bool receiving : {false, true}) {
            SCOPED_TRACE(std::to_string(repeats) +
                         (receiving ? " repeats, receiving" : " repeats"));
            vt::reset();
            Ondrel o;
            o.enableTransmit(kTxPin);
            if (receiving) {
                o.enableReceive(kRxPin);
            } else {
                // Another object attaches the receive pin here, so a transmission is decoded while
                // o itself has no receive pin. The result is shared between objects: o.available()
                // sees it although o never enabled reception.
                Ondrel().enableReceive(kRxPin);
            }
            toStartState(o);
            leaveResultWaiting();
            o.setRepeatTransmit(repeats);
            // Taken after the whole set-up, so that the difference from here on is the work of
            // send() alone.
            const vt::Counts before = vt::counts();
            o.send(613, 24);
            vt::Counts expected = before;
            expected.wiringPiISR += receiving ? 1 : 0;  // reception resumed all the same
            EXPECT_EQ(vt::counts(), expected);
            EXPECT_TRUE(vt::waveform(kTxPin).empty());
            // Resuming reception drops the result that was waiting. When o is not receiving
            // nothing is resumed, so the result stays available with its 24 bits.
            EXPECT_EQ(o.available(), !receiving);
            EXPECT_EQ(o.getReceivedBitlength(), receiving ? 0u : 24u);
        }
    }
}

// Without a transmit pin the three forms of send return before they touch reception: the interrupt
// is not registered again and the waiting result survives.
TEST_F(Transmitter, WithoutATransmitPinASendMakesNoGpioCallAndLeavesReceptionAlone) {
    Ondrel o;
    o.enableReceive(kRxPin);
    leaveResultWaiting();
    const vt::Counts before = vt::counts();
    o.send(613, 24);
    o.send("0110");
    o.sendTriState("0F1");
    EXPECT_EQ(vt::counts(), before);
    EXPECT_TRUE(o.available());
    EXPECT_EQ(o.getReceivedBitlength(), 24u);
    // The registration count goes from 1 to 2 through this call alone, since the counts were just
    // shown to be equal before and after the three sends.
    o.enableReceive();  // the receive pin is still 7
    EXPECT_EQ(vt::registrations(kRxPin), 2);
}

TEST_F(Transmitter, ASendSuspendsAndResumesReceptionOnTheSamePin) {
    Ondrel o;
    o.enableTransmit(kTxPin);
    o.enableReceive(kRxPin);
    leaveResultWaiting();
    // Without a result in place first, the EXPECT_FALSE after the send would hold for the wrong
    // reason.
    ASSERT_TRUE(o.available());
    o.send(5, 3);
    // One registration comes from enableReceive() and one from the resume at the end of the send.
    EXPECT_EQ(vt::registrations(kRxPin), 2);
    EXPECT_EQ(vt::registeredEdge(kRxPin), 3);
    EXPECT_FALSE(o.available());
    // The resume clears the value and the bit length only. The pulse length and protocol of the
    // last decode are left standing, so a caller must ask available() before trusting them.
    EXPECT_EQ(o.getReceivedBitlength(), 0u);
    EXPECT_EQ(o.getReceivedDelay(), 350u);  // kept
    EXPECT_EQ(o.getReceivedProtocol(), 1u);
    o.enableReceive();  // receive pin 7 again
    EXPECT_EQ(vt::registrations(kRxPin), 3);
}

// These sends are refused before reception is suspended. That sets them apart from a repeat count
// of 0, which sends nothing either but does register the interrupt again and drops the waiting
// result.
TEST_F(Transmitter, ABadPulseLengthOrStringSendsNothingAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(Ondrel&)> send;
    };
    const Case cases[] = {
        {"pulse length -1",
         [](Ondrel& o) {
             o.setPulseLength(-1);
             o.send(613, 24);
         }},
        {"pulse length INT_MIN, bit string",
         [](Ondrel& o) {
             o.setPulseLength(INT_MIN);
             o.send("0110");
         }},
        {"pulse length -350, tri-state",
         [](Ondrel& o) {
             o.setProtocol(2, -350);
             o.sendTriState("0F1");
         }},
        {"null bit string", [](Ondrel& o) { o.send(static_cast<const char*>(nullptr)); }},
        {"null tri-state word", [](Ondrel& o) { o.sendTriState(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::reset();
        Ondrel o;
        o.enableTransmit(kTxPin);
        o.enableReceive(kRxPin);
        toStartState(o);
        leaveResultWaiting();
        const vt::Counts before = vt::counts();
        c.send(o);
        // Equal counts cover both pins: no write or delay for a frame, and no further wiringPiISR
        // call from a resume.
        EXPECT_EQ(vt::counts(), before);
        EXPECT_TRUE(o.available());
        EXPECT_EQ(o.getReceivedBitlength(), 24u);
        o.enableReceive();  // still receiving on 7
        EXPECT_EQ(vt::registrations(kRxPin), 2);
    }
}

// 2^31 + 1 symbols cannot be sent in a test; what matters is that the count is
// taken whole and nothing runs off. Repeat 0 sends no frame.
TEST_F(Transmitter, BitCountsOf2To31AndMoreAreTakenWhole) {
    Ondrel o;
    o.enableTransmit(kTxPin);
    o.setRepeatTransmit(0);
    // 0x80000001 turns negative in a 32-bit int. UINT_MAX would turn into -1, and adding one to it
    // as an unsigned int, for the sync say, wraps to 0.
    o.send(5, 0x80000001u);
    o.send(5, UINT_MAX);
    EXPECT_TRUE(vt::waveform(kTxPin).empty());
    EXPECT_EQ(vt::counts(), sendCounts(0, 0));
}

// At protocol 1 a bit lasts 4 pulse lengths, 350 + 1050 us or the reverse, so 24 bits take 96. The
// frame is 44800 / 350 = 128 pulse lengths, which leaves 32 for the sync. Ten frames take exactly
// ten times as long, so no time passes between frames.
TEST_F(Transmitter, DurationsOfA24BitFrameAndOfTenAtEachDefaultPulseLength) {
    struct Case {
        int protocol;
        uint64_t frameUs;
        uint64_t tenFramesUs;
    };
    const Case cases[] = {
        {1, 44800, 448000}, {2, 53950, 539500}, {3, 46100, 461000},
        {4, 39140, 391400}, {5, 46000, 460000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("protocol " + std::to_string(c.protocol));
        for (const int repeats : {1, 10}) {
            vt::reset();
            Ondrel o;
            o.enableTransmit(kTxPin);
            o.setProtocol(c.protocol);
            o.setRepeatTransmit(repeats);
            // The duration does not depend on the value.
            o.send(repeats == 1 ? 0u : 0xFFFFFFu, 24);
            // The virtual clock is at 0 after vt::reset() and only the delays of the send move it,
            // so the time now is the length of the send.
            EXPECT_EQ(vt::now(), repeats == 1 ? c.frameUs : c.tenFramesUs);
        }
    }
}

TEST_F(Transmitter, AWiredReceiverDecodesWhatAnotherObjectSends) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    // The sender is an object of its own with no receive pin. Its send has no reception to resume,
    // so the decoded result is still there afterwards.
    Ondrel tx;
    tx.enableTransmit(kTxPin);
    vt::wire(kTxPin, kRxPin);
    // 100 ms pass before the first edge, so the first duration the receiver measures is a long
    // silence and not something the size of a data pulse.
    vt::advance(100000);
    tx.send(613, 24);
    EXPECT_TRUE(rx.available());
    EXPECT_EQ(rx.getReceivedValue(), 613u);
    EXPECT_EQ(rx.getReceivedBitlength(), 24u);
    EXPECT_EQ(rx.getReceivedDelay(), 350u);
    EXPECT_EQ(rx.getReceivedProtocol(), 1u);
}

TEST_F(Transmitter, AnObjectHearingItsOwnSendLosesTheValueAtResume) {
    Ondrel o;
    o.enableTransmit(kTxPin);
    o.enableReceive(kRxPin);
    vt::wire(kTxPin, kRxPin);
    vt::advance(100000);
    o.setProtocol(2);
    o.send(613, 24);
    // The frames were decoded while they were being sent, but the resume at the end of send()
    // clears the value and the bit length, as it does with a result that was waiting before.
    EXPECT_FALSE(o.available());
    EXPECT_EQ(o.getReceivedBitlength(), 0u);
    // Decoded during the send: the pulse length and protocol stand.
    EXPECT_EQ(o.getReceivedDelay(), 650u);
    EXPECT_EQ(o.getReceivedProtocol(), 2u);
}

TEST_F(Transmitter, EdgesOfProtocol1sDecodingRangeOverTheWire) {
    Ondrel rx;
    rx.enableReceive(kRxPin);
    Ondrel tx;
    tx.enableTransmit(kTxPin);
    vt::wire(kTxPin, kRxPin);
    // The pulse lengths lie on both sides of each end of the range: 149 and 1533 us are the last
    // that decode, 148 and 1534 us the first that do not.
    for (const int pulse : {148, 149, 1533, 1534}) {
        SCOPED_TRACE(std::to_string(pulse) + " us");
        // The result is shared and stays until it is reset. Without this, the 613 decoded at 1533
        // us would still be available when 1534 us is checked.
        toStartState(rx);
        vt::advance(100000);
        tx.setProtocol(1, pulse);
        tx.send(613, 24);
        const bool inRange = pulse >= 149 && pulse <= 1533;
        EXPECT_EQ(rx.available(), inRange);
        if (inRange) {
            EXPECT_EQ(rx.getReceivedValue(), 613u);
            EXPECT_EQ(rx.getReceivedDelay(), static_cast<uint32_t>(pulse));
        }
    }
}

}  // namespace
}  // namespace ondrel::test
