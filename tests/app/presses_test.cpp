// Presses in virtual time: bursts of frames go through the class's own
// receiver and decode hook into the queue and the press tracker, exactly as
// `ondrel listen` runs them, with a clock that only the test moves.
#include "app/presses.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/decodes.h"
#include "app/selflearning.h"
#include "gpio/gpio.h"
#include "gpio/sim/vtime.h"
#include "library/Ondrel.h"

namespace ondrel::app {
namespace {

constexpr int kRxPin = 7;
// Protocol 1 at 350 us: 24 bits of 4 units and the sync of 32, 44.8 ms.
constexpr uint32_t kFrameUs = 44800;

// The durations of `frames` frames of code in 24 bits at protocol 1, back to
// back after the silence since the last edge; the last one's sync low lasts
// until the next burst. A `spoil` frame has its first bit's high cut short,
// as noise would.
std::vector<uint32_t> burst(uint32_t code, int frames, uint32_t silenceUs, int spoil = -1) {
    std::vector<uint32_t> d;
    uint32_t pending = silenceUs;  // the low before the next rising edge
    for (int f = 0; f < frames; ++f) {
        for (int bit = 23; bit >= 0; --bit) {
            const bool one = ((code >> bit) & 1u) != 0;
            d.push_back(pending);
            d.push_back(f == spoil && bit == 23 ? 100 : (one ? 1050 : 350));
            pending = one ? 350 : 1050;
        }
        d.push_back(pending);
        d.push_back(350);
        pending = 31 * 350;
    }
    return d;
}

struct Step {
    uint32_t code;     // 0: a pause
    int frames;        // burst length
    uint32_t pauseMs;  // for a pause
    int spoil = -1;
};
Step frames(uint32_t code, int n, int spoil = -1) { return {code, n, 0, spoil}; }
Step pause(uint32_t ms) { return {0, 0, ms}; }

class Presses : public ::testing::Test {
protected:
    void SetUp() override {
        vtime::reset();
        ASSERT_NE(wiringPiSetup(), -1);
        rx_.enableReceive(kRxPin);
        // The receiver's framing is class-wide and outlives a test: more
        // short edges than a capture holds start it afresh, so every test
        // sees the same decodes whatever ran before it in this process.
        vtime::feed(kRxPin, std::vector<uint32_t>(Ondrel::kMaxChanges + 2, 100));
    }

    // Plays the steps and returns the events; `decodes` gets every decode
    // the hook delivered.
    std::vector<Event> play(const PressOptions& options, const std::vector<Step>& steps) {
        DecodeQueue queue(64);
        DecodeSource source(queue);
        PressTracker tracker(options);
        std::vector<Event> events;
        // The first edge of a burst comes this long after the clock's time;
        // the receiver measures the low from the last edge, pauses included.
        uint32_t silenceUs = 1000000;
        auto settle = [&] {
            Received r;
            while (queue.pop(r)) {
                decodes_.push_back(r);
                tracker.onDecode(r, events);
            }
            tracker.onTime(micros(), events);
        };
        for (const Step& s : steps) {
            if (s.code == 0) {
                // Time passes in small steps, as the listener's wake-ups do.
                for (uint32_t ms = 0; ms < s.pauseMs; ms += 10) {
                    vtime::advance(10000);
                    settle();
                }
                continue;
            }
            vtime::feed(kRxPin, burst(s.code, s.frames, silenceUs, s.spoil));
            silenceUs = 31 * 350;
            settle();
        }
        vtime::advance(2000000);
        settle();
        tracker.finish(events);
        EXPECT_EQ(queue.dropped(), 0u);
        return events;
    }

    std::string summary(const std::vector<Event>& events) {
        std::string s;
        for (const Event& e : events) {
            s += std::string(eventKindName(e.kind)) + " " + std::to_string(e.value);
            if (e.kind == EventKind::release) {
                s += " x" + std::to_string(e.repeats) + " " + std::to_string(e.durationMs) + "ms";
            }
            s += "; ";
        }
        return s;
    }

    Ondrel rx_;
    std::vector<Received> decodes_;
};

TEST_F(Presses, HeldButtonIsOnePressAndItsReleaseCountsTheRepeats) {
    PressOptions o;
    o.release = true;
    // 3 s of frames. The class decodes every second frame once two gaps
    // matched: frames 3, 5, ... 65, so 32 decodes over 62 frame times.
    const auto events = play(o, {frames(613, 67)});
    ASSERT_EQ(decodes_.size(), 32u);
    EXPECT_EQ(summary(events),
              "press 613; release 613 x32 " + std::to_string(62 * kFrameUs / 1000) + "ms; ");
    EXPECT_EQ(events[0].timeUs, decodes_.front().wallUs);
    EXPECT_EQ(events[1].timeUs, decodes_.front().wallUs);
    EXPECT_EQ(events[0].pulseUs, 350u);
}

TEST_F(Presses, WhatEndsAPressAndWhatDoesNot) {
    struct Case {
        const char* name;
        uint32_t windowMs;
        std::vector<Step> steps;
        const char* expected;
    };
    const Case cases[] = {
        {"a second press after a pause is a second press",
         0,
         {frames(613, 10), pause(500), frames(613, 10)},
         "press 613; release 613 x4 268ms; press 613; release 613 x4 268ms; "},
        {"a frame spoilt by noise does not split a held button",
         0,
         {frames(613, 20, 9)},
         "press 613; release 613 x9 716ms; "},
        {"another code ends the press at once",
         0,
         {frames(613, 10), frames(614, 10)},
         "press 613; release 613 x4 268ms; press 614; release 614 x5 358ms; "},
        {"a pause shorter than a longer window does not",
         1000,
         {frames(613, 10), pause(500), frames(613, 10)},
         "press 613; release 613 x8 1216ms; "},
        {"a pause longer than a shorter window does",
         100,
         {frames(613, 10), pause(150), frames(613, 10)},
         "press 613; release 613 x4 268ms; press 613; release 613 x4 268ms; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        decodes_.clear();
        PressOptions o;
        o.release = true;
        o.windowMs = c.windowMs;
        EXPECT_EQ(summary(play(o, c.steps)), c.expected);
    }
}

TEST_F(Presses, NoDedupeReportsEveryDecodeAsAFrame) {
    PressOptions o;
    o.dedupe = false;
    o.release = true;  // no release without presses
    const auto events = play(o, {frames(613, 10), pause(500), frames(613, 10)});
    ASSERT_EQ(decodes_.size(), 8u);
    ASSERT_EQ(events.size(), 8u);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, EventKind::frame);
        EXPECT_EQ(events[i].timeUs, decodes_[i].wallUs);
        EXPECT_EQ(events[i].durationsUs.size(), 50u) << "the opening gap and 49 phases";
    }
}

TEST_F(Presses, MinRepeatsHoldsBackShortBurstsAndDatesThePressFromItsFirstDecode) {
    PressOptions o;
    o.release = true;
    o.minRepeats = 3;
    // 5 frames: 1 decode, too few; 10 frames: 4.
    const auto events = play(o, {frames(613, 5), pause(500), frames(614, 10)});
    ASSERT_EQ(decodes_.size(), 5u);
    EXPECT_EQ(summary(events), "press 614; release 614 x4 268ms; ");
    EXPECT_EQ(events[0].timeUs, decodes_[1].wallUs);
}

TEST_F(Presses, OnlyTheProtocolsAskedFor) {
    PressOptions o;
    o.protocols = {2, 5};
    EXPECT_EQ(summary(play(o, {frames(613, 10)})), "");
    o.protocols = {1};
    EXPECT_EQ(summary(play(o, {frames(613, 10)})), "press 613; ");
    o.protocols = {"x10", "1"};  // a label as typed is the same label
    EXPECT_EQ(summary(play(o, {frames(613, 10)})), "press 613; ");
}

// Frames that the row decoder read, as the receive stream hands them over:
// the same press rules, keyed by the row's label, with no value set aside.
class RowPresses : public ::testing::Test {
protected:
    // The decode of one frame of the family's, ending at endMs, with a frame
    // period of 82 ms in its durations.
    static RowDecode familyFrame(const Word& word, uint32_t endMs) {
        RowDecode d;
        d.word = word;
        d.pulseUs = 262;
        d.endUs = endMs * 1000;
        d.durationsUs = {10600, 262, 2650, 82000 - 10600 - 262 - 2650};
        return d;
    }
    // A press of `frames` frames 82 ms apart from startMs.
    void press(PressTracker& tracker, const Row& row, const Word& word, uint32_t startMs,
               int frames) {
        for (int i = 0; i < frames; i++) {
            const uint32_t at = startMs + 82 * static_cast<uint32_t>(i);
            tracker.onRowDecode(familyFrame(word, at), row, int64_t{at} * 1000, events);
        }
    }
    std::vector<Event> events;
};

TEST_F(RowPresses, AFamilyPressOfValueZeroIsOnePressKeyedByItsLabel) {
    const Row& family = familyRow();
    SwitchE off;  // house 0, unit 1, off: the word 0
    off.action = SwitchE::Action::off;
    const Word word = wordOf(off);
    ASSERT_EQ(word.value, 0u);

    PressOptions o;
    o.release = true;
    PressTracker tracker(o);
    press(tracker, family, word, 1000, 5);
    tracker.onTime(3000 * 1000, events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::press);
    EXPECT_EQ(events[0].protocol, ProtocolLabel("selflearning"));
    EXPECT_EQ(events[0].value, 0u);
    EXPECT_EQ(events[0].bits, 32u);
    EXPECT_EQ(events[0].pulseUs, 262u);
    EXPECT_EQ(events[0].timeUs, int64_t{1000} * 1000);
    EXPECT_EQ(events[0].durationsUs, familyFrame(word, 0).durationsUs);
    EXPECT_EQ(events[1].kind, EventKind::release);
    EXPECT_EQ(events[1].repeats, 5u);
    EXPECT_EQ(events[1].durationMs, 4u * 82);
}

TEST_F(RowPresses, TheSameBitsInAnotherRowAreAnotherPress) {
    const Row& family = familyRow();
    Row other = family;
    other.name = "other";
    other.builtin = false;
    const Word word{0x1234, 32, false};
    PressOptions o;
    PressTracker tracker(o);
    press(tracker, family, word, 1000, 2);
    press(tracker, other, word, 1200, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].protocol, ProtocolLabel("selflearning"));
    EXPECT_EQ(events[1].protocol, ProtocolLabel("other"));

    events.clear();
    PressOptions only;
    only.protocols = {"other"};
    PressTracker filtered(only);
    press(filtered, family, word, 1000, 2);
    press(filtered, other, word, 1200, 2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].protocol, ProtocolLabel("other"));

    events.clear();
    PressOptions everyFrame;
    everyFrame.dedupe = false;
    everyFrame.durations = false;
    PressTracker every(everyFrame);
    press(every, family, word, 1000, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, EventKind::frame);
    EXPECT_TRUE(events[2].durationsUs.empty());
}

TEST(PressTracker, ADecodeHandedOverLateStaysInItsPress) {
    // The listener's clock ran past the window while the handler thread
    // still held a decode stamped inside it.
    PressOptions o;
    o.release = true;
    o.windowMs = 200;
    PressTracker tracker(o);
    std::vector<Event> events;
    auto decode = [&](uint32_t atMs) {
        Received r{};
        r.decode.value = 613;
        r.decode.bitLength = 24;
        r.decode.protocol = 1;
        r.boardUs = atMs * 1000;
        tracker.onDecode(r, events);
    };
    decode(1000);
    decode(1090);
    tracker.onTime(1290 * 1000, events);
    EXPECT_EQ(events.size(), 1u) << "not closed before the margin for late decodes";
    tracker.onTime(1400 * 1000, events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, EventKind::release);
    decode(1180);  // late, but 90 ms after the last one
    tracker.onTime(1600 * 1000, events);
    EXPECT_EQ(events.size(), 2u) << "neither a second press nor a second release";
    decode(2000);
    tracker.finish(events);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].kind, EventKind::press);
    EXPECT_EQ(events[3].repeats, 1u);
}

TEST(DefaultWindow, IsFiveFramePeriodsWithinBounds) {
    Ondrel::Decode d{};
    d.changeCount = 50;
    for (uint32_t i = 0; i < d.changeCount; ++i) {
        d.durations[i] = kFrameUs / 50;
    }
    EXPECT_EQ(defaultWindowUs(d), 5 * kFrameUs);
    d.changeCount = 8;
    EXPECT_EQ(defaultWindowUs(d), 60000u);
    d.durations[0] = 4000000;
    EXPECT_EQ(defaultWindowUs(d), 1000000u);
}

TEST(DecodeQueue, AFullQueueDropsAndCountsAndKeepsOrder) {
    DecodeQueue queue(2);
    Received r;
    EXPECT_FALSE(queue.wait(0)) << "nothing pushed yet";
    for (uint32_t v = 1; v <= 3; ++v) {
        r.decode.value = v;
        EXPECT_EQ(queue.push(r), v <= 2);
    }
    EXPECT_EQ(queue.dropped(), 1u);
    EXPECT_TRUE(queue.wait(-1));
    ASSERT_TRUE(queue.pop(r));
    EXPECT_EQ(r.decode.value, 1u);
    ASSERT_TRUE(queue.pop(r));
    EXPECT_EQ(r.decode.value, 2u);
    EXPECT_FALSE(queue.pop(r));
    r.decode.value = 4;
    EXPECT_TRUE(queue.push(r)) << "room again";
}

TEST(DecodeQueue, ThreadsLoseNothingButWhatTheyCount) {
    DecodeQueue queue(16);
    constexpr uint32_t kCount = 20000;
    std::thread producer([&] {
        Received r;
        for (uint32_t v = 1; v <= kCount; ++v) {
            r.decode.value = v;
            queue.push(r);
        }
    });
    uint32_t received = 0;
    uint32_t last = 0;
    Received r;
    while (received + queue.dropped() < kCount) {
        queue.wait(100);
        while (queue.pop(r)) {
            EXPECT_GT(r.decode.value, last);
            last = r.decode.value;
            ++received;
        }
    }
    producer.join();
    EXPECT_EQ(received + queue.dropped(), kCount);
    EXPECT_GT(received, 0u);
}

}  // namespace
}  // namespace ondrel::app
