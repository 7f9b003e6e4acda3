// The receive stream on the virtual-time board: the class's receiver, the
// edge tap, the row decoder and the real rtl_433 behind one press logic,
// exactly as every front end runs them. Its rules are tested here once:
// naming from a codes file that changes, the one learn rule, one press one
// event across the three decoders, the counters, a child that dies. Cases
// that need rtl_433 skip, saying why, where it is not installed.
#include "app/stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "air_input.h"
#include "app/command.h"
#include "app/frames.h"
#include "app/selflearning.h"
#include "gpio/gpio.h"
#include "gpio/sim/vtime.h"
#include "library/Ondrel.h"
#include "tests/app/rows.h"

namespace ondrel::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRxPin = 7;

#define REQUIRE_RTL433()                                                                   \
    if (findProgram("rtl_433").empty()) {                                                  \
        GTEST_SKIP() << "rtl_433 not found on PATH (Debian package rtl-433; scripts/deps " \
                        "installs it)";                                                    \
    }

// What the front ends would be told.
struct Recorded final : StreamSink {
    std::vector<Event> events;
    std::vector<StreamNotice> notices;
    int codesChanges = 0;
    int heard = 0;
    void onEvent(const Event& e) override { events.push_back(e); }
    void onNotice(const StreamNotice& n) override { notices.push_back(n); }
    void onCodesChanged(const std::shared_ptr<const Codes>&,
                        const std::shared_ptr<const Codes>&) override {
        ++codesChanges;
    }
    void onHeard() override { ++heard; }

    // "press 21 kitchen/on; press Nexus-TH garden; "
    std::string summary() const {
        std::string s;
        for (const Event& e : events) {
            s += eventKindName(e.kind);
            s += ' ';
            s += isDeviceReading(e) ? e.fields.value("model", "?") : std::to_string(e.value);
            if (!e.name.empty()) {
                s += ' ' + e.name + (e.state.empty() ? "" : "/" + e.state);
            }
            s += "; ";
        }
        return s;
    }
};

Word familyWord(SwitchE::Action action) {
    SwitchE e;
    e.house = 12345678;
    e.unit = 3;
    e.action = action;
    return wordOf(e);
}

// A press of a remote: a send of `frames` frames of the row, after a
// silence; the send's last low lasts until whatever the test does next.
std::vector<uint32_t> press(const Row& row, const Word& word, unsigned frames) {
    return test::received(sendWaveform(row, word, row.pulseUs, frames), 200000);
}
std::vector<uint32_t> classPress(uint32_t code, unsigned frames = 10) {
    return press(classRows()[0], Word{code, 24, false}, frames);
}
std::vector<uint32_t> familyPress(SwitchE::Action action) {
    return press(familyRow(), familyWord(action), familyRow().repeat);
}

// A capture as the receive pin delivers it: its pulses, after a silence.
std::vector<uint32_t> capture(const std::string& path) {
    std::vector<uint32_t> d{200000};
    for (const ook::Package& p : testing::readCapture(path)) {
        for (const ook::Pulse& q : p) {
            d.push_back(q.pulseUs);
            d.push_back(q.gapUs);
        }
    }
    d.pop_back();  // the last gap: the silence that follows
    return d;
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtime::reset();
        ASSERT_NE(wiringPiSetup(), -1);
        rx_.enableReceive(kRxPin);
        // The class's framing outlives a test: more short edges than a
        // capture holds start it afresh (an even count: the line is low).
        vtime::feed(kRxPin, std::vector<uint32_t>(Ondrel::kMaxChanges + 3, 100));
        codesPath_ = ::testing::TempDir() + "ondrel-stream-" + std::to_string(getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".toml";
        std::remove(codesPath_.c_str());
    }
    void TearDown() override {
        stream_.reset();
        std::remove(codesPath_.c_str());
    }

    void writeCodes(const std::string& text) {
        // A new inode, as an editor or a learn writes it: the change shows.
        const std::string tmp = codesPath_ + ".new";
        std::ofstream(tmp) << text;
        std::rename(tmp.c_str(), codesPath_.c_str());
    }

    ReceiveStream& start(StreamOptions o = {}, bool rtl433Found = true) {
        o.codesPath = codesPath_;
        o.edgeQueueSize = 1 << 16;  // a whole capture fed at once
        stream_ = std::make_unique<ReceiveStream>(o, sink_);
        EXPECT_EQ(stream_->start(), rtl433Found);
        return *stream_;
    }

    // Feeds the edges, then lets the clock run on in steps as the front
    // ends' wake-ups would: 2 s of board time, and until rtl_433 has
    // answered for every package (or `done`, or 20 s of real time).
    void play(const std::vector<uint32_t>& durations, const std::function<bool()>& done = nullptr) {
        vtime::feed(kRxPin, durations);
        stream_->poll(0);
        const auto until = Clock::now() + std::chrono::seconds(20);
        for (uint64_t us = 0; Clock::now() < until;) {
            const bool ran = us >= 2000000;
            // Board time moves on once rtl_433 has answered, as it does in
            // the millisecond a package takes it on the air.
            const bool answered = stream_->counters().rtl433Outstanding == 0;
            if (!ran && answered) {
                vtime::advance(10000);
                us += 10000;
            }
            stream_->poll(ran || !answered ? 20 : 0);
            if (done ? done() : ran && stream_->counters().rtl433Outstanding == 0) {
                return;
            }
        }
        ADD_FAILURE() << "the stream did not settle";
    }

    Ondrel rx_;
    std::string codesPath_;
    Recorded sink_;
    std::unique_ptr<ReceiveStream> stream_;
};

const char* const kCodes = R"([kitchen]
kind = "pair"
protocol = 1
bits = 24
pulse_us = 350
on = 21
off = 20

[lamp]
kind = "pair"
protocol = "selflearning"
bits = 32
pulse_us = 265
on = 790123410
off = 790123394
)";

StreamOptions withoutRtl433() {
    StreamOptions o;
    o.decoders.rtl433 = false;
    return o;
}

// Codes of the class and of a row are named by the file, and a file that
// changes is read again before the next event is named; one that no longer
// parses keeps the names read before, and says so once.
TEST_F(StreamTest, NamesEventsFromTheCodesFileAsItIsNow) {
    ASSERT_EQ(familyWord(SwitchE::Action::on).value, 790123410u);
    writeCodes(kCodes);
    ReceiveStream& s = start(withoutRtl433());
    play(classPress(21));
    play(familyPress(SwitchE::Action::off));
    EXPECT_EQ(sink_.summary(), "press 21 kitchen/on; press 790123394 lamp/off; ");
    ASSERT_EQ(sink_.events.size(), 2u);
    EXPECT_EQ(sink_.events[1].protocol, ProtocolLabel(kFamilyName));

    writeCodes("[hall]\nkind = \"button\"\nprotocol = 1\nbits = 24\ncode = 21\n");
    sink_.events.clear();
    play(classPress(21));
    EXPECT_EQ(sink_.summary(), "press 21 hall; ");
    EXPECT_EQ(sink_.codesChanges, 1);
    EXPECT_EQ(s.codes()->entries().size(), 1u);

    writeCodes("[hall\n");
    sink_.events.clear();
    play(classPress(21));
    play(classPress(20));
    EXPECT_EQ(sink_.summary(), "press 21 hall; press 20; ");
    ASSERT_EQ(sink_.notices.size(), 1u);
    EXPECT_EQ(sink_.notices[0].level, StreamNotice::Level::error);
    EXPECT_NE(sink_.notices[0].text.find(" line 1: "), std::string::npos) << sink_.notices[0].text;
    EXPECT_NE(sink_.notices[0].text.find("(the names read before stay in use)"), std::string::npos);
    EXPECT_FALSE(s.reload()) << "a reload does not parse it either";
    EXPECT_EQ(s.codes()->entries().size(), 1u);
}

// The first clean press of any decoder: two identical decodes in the press
// window (one decode is no press to learn), a row's as a class's; a newer
// learn ends an older one, and a learn ends at its deadline.
TEST_F(StreamTest, LearnsTheFirstCleanPressOfACodeOrARow) {
    ReceiveStream& s = start(withoutRtl433());
    std::vector<LearnOutcome> outcomes;
    auto learn = [&](const char* name, const char* state, Clock::duration wait) {
        const LearnCheck check = checkLearn(name, state, "");
        ASSERT_EQ(check.problem, LearnProblem::none) << check.text;
        s.learn(check.request, Clock::now() + wait,
                [&](const LearnOutcome& o) { outcomes.push_back(o); });
    };
    learn("bell", "", std::chrono::seconds(60));
    EXPECT_EQ(s.learning(), "bell");
    play(classPress(9524879, 4));  // the class decodes four frames once
    EXPECT_TRUE(outcomes.empty()) << "one decode is no clean press";
    play(classPress(9524879, 10));
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0].press);
    EXPECT_EQ(outcomes[0].press->value, 9524879u);
    EXPECT_EQ(s.learning(), "");

    learn("lamp", "on", std::chrono::seconds(60));
    learn("lamp", "off", std::chrono::seconds(60));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1].end, LearnOutcome::End::replaced);
    play(familyPress(SwitchE::Action::on));
    ASSERT_EQ(outcomes.size(), 3u);
    ASSERT_TRUE(outcomes[2].press);
    EXPECT_EQ(outcomes[2].press->protocol, ProtocolLabel(kFamilyName));
    EXPECT_EQ(outcomes[2].press->value, familyWord(SwitchE::Action::on).value);

    learn("late", "", std::chrono::milliseconds(0));
    s.expireLearn();
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[3].end, LearnOutcome::End::timedOut);
    learn("stopped", "", std::chrono::seconds(60));
    s.cancelLearn();
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_EQ(outcomes[4].end, LearnOutcome::End::cancelled);
    // The learned presses were reported as events too, once each.
    EXPECT_EQ(sink_.summary(), "press 9524879; press 9524879; press 790123410; ");
}

// What a learned press becomes in the file: a family press as its whole
// pair but for a sensor, a code as the half asked for.
TEST(Learning, AFamilyPressIsItsPairAndAHalfKeepsTheOther) {
    Codes codes = Codes::parse(kCodes, "codes.toml");
    Event dim;
    dim.protocol = ProtocolLabel(kFamilyName);
    SwitchE e;
    e.house = 12345678;
    e.unit = 3;
    e.action = SwitchE::Action::dim;
    e.level = 7;
    const Word word = wordOf(e);
    dim.value = word.value;
    dim.bits = word.bits;
    dim.pulseUs = 270;
    Learned l = learnPress(codes, checkLearn("porch", "", "").request, dim, false);
    EXPECT_EQ(l.entry.kind, Kind::pair);
    EXPECT_EQ(l.entry.bits, 32);
    EXPECT_EQ(l.entry.on, familyWord(SwitchE::Action::on).value);
    EXPECT_EQ(l.entry.off, familyWord(SwitchE::Action::off).value);
    EXPECT_EQ(l.said, "learned porch on and off");
    ASSERT_EQ(l.warnings.size(), 2u) << "lamp holds the same two codes";
    EXPECT_EQ(l.warnings[0], "the code 0x2F185392 is learned as lamp on too");

    l = learnPress(codes, checkLearn("dimmer", "", "sensor").request, dim, false);
    EXPECT_EQ(l.entry.kind, Kind::sensor);
    EXPECT_EQ(l.entry.code, word.value);
    EXPECT_EQ(l.entry.bits, 36);

    Event code;
    code.protocol = 1;
    code.bits = 24;
    code.value = 22;
    code.pulseUs = 5;  // below what a send takes
    l = learnPress(codes, checkLearn("kitchen", "on", "").request, code, false);
    EXPECT_EQ(l.said, "replaced kitchen on (was 0x000015)");
    EXPECT_TRUE(l.replaced);
    EXPECT_EQ(l.entry.off, 20u) << "the other half kept";
    EXPECT_EQ(l.entry.pulseUs, kMinPulseUs);
    code.bits = 12;
    EXPECT_THROW(learnPress(codes, checkLearn("kitchen", "on", "").request, code, false),
                 LearnRefused)
        << "the off half is of another bit count";
    EXPECT_THROW(learnPress(codes, checkLearn("kitchen", "", "").request, code, false),
                 LearnRefused)
        << "a button where a pair is";
    l = learnPress(codes, checkLearn("kitchen", "", "").request, code, true);
    EXPECT_EQ(l.said, "replaced pair kitchen with a button: learned kitchen");

    const std::pair<LearnCheck, LearnProblem> checks[] = {
        {checkLearn("1st", "", ""), LearnProblem::name},
        {checkLearn("a", "dim", ""), LearnProblem::state},
        {checkLearn("a", "", "lamp"), LearnProblem::kind},
        {checkLearn("a", "", "device"), LearnProblem::kind},
        {checkLearn("a", "", "pair"), LearnProblem::pairWithoutState},
        {checkLearn("a", "ON", "sensor"), LearnProblem::stateOfSingle},
        {checkLearn("a", "ON", ""), LearnProblem::none},
    };
    for (const auto& [check, problem] : checks) {
        EXPECT_EQ(check.problem, problem) << check.text;
    }
    EXPECT_EQ(checkLearn("a", "ON", "").request.state, "on");
    EXPECT_EQ(checkLearn("a", "ON", "").request.kind, Kind::pair);
}

// A protocol of the codes file shaped like one of the class's reads the
// class's frames too: the class reports them, the row's decodes give way.
TEST_F(StreamTest, ARowThatReadsTheClasssFramesLeavesThemToTheClass) {
    writeCodes(R"([protocols.mine]
pulse_us = 350
sync = [1, 31]
zero = [1, 3]
one = [3, 1]
bits = 24
)");
    ReceiveStream& s = start(withoutRtl433());
    play(classPress(613));
    EXPECT_EQ(sink_.summary(), "press 613; ");
    ASSERT_EQ(sink_.events.size(), 1u);
    EXPECT_EQ(sink_.events[0].protocol, ProtocolLabel(1));
    const StreamCounters c = s.counters();
    EXPECT_GT(c.rowsLeftToClass, 0u);
    EXPECT_EQ(c.rows.events, 0u);
    EXPECT_EQ(c.classDecoder.events, 1u);
}

// What is our own send (by the board time it was heard) is no remote's.
TEST_F(StreamTest, OurOwnSendsAreLeftOut) {
    StreamOptions o = withoutRtl433();
    o.ownSend = [](uint32_t) { return true; };
    ReceiveStream& s = start(o);
    play(classPress(21));
    play(familyPress(SwitchE::Action::on));
    EXPECT_EQ(sink_.summary(), "");
    EXPECT_EQ(sink_.heard, 0);
    EXPECT_GT(s.counters().ownSends, 0u);
}

// --- with rtl_433 --------------------------------------------------------------

// One press, one event: for each remote the decoder that owns it reports it,
// and rtl_433's decoder of the same frames, turned on, gives way; without
// our decoder of them, rtl_433 does read them.
TEST_F(StreamTest, EachPressIsReportedOnceByTheDecoderThatOwnsIt) {
    REQUIRE_RTL433();
    const std::string x10Row = R"([protocols.x10]
pulse_us = 558
sync = [16, 8]
zero = [1, 1]
one = [1, 3]
sync_first = true
bits = 32
trailer = [1, 72]
repeat = 6
)";
    struct Case {
        const char* what;
        std::string codes;
        Decoders decoders;
        std::vector<std::string> rtl433;
        std::vector<uint32_t> played;
        const char* expected;
    };
    const Case cases[] = {
        {"a socket's remote, rtl_433's Waveman and Generic Remote on",
         "",
         {},
         {"-R", "4", "-R", "30"},
         capture(testing::capturesDir() + "/waveman_01_gfile001.ook"),
         "press 21; "},
        {"a self-learning remote, rtl_433's Proove decoder alone",
         "",
         {},
         {"-R", "51"},
         familyPress(SwitchE::Action::on),
         "press 790123410; "},
        {"the same, without the rows",
         "",
         {true, false, true},
         {"-R", "51"},
         familyPress(SwitchE::Action::on),
         "press Proove-Security; "},
        {"X10, its row in the codes file",
         x10Row,
         {},
         {},
         capture(testing::capturesDir() + "/x10_01_record-x10-b1-on-001.ook"),
         "press 1888420095; "},
        {"X10, no row for it",
         "",
         {},
         {},
         capture(testing::capturesDir() + "/x10_01_record-x10-b1-on-001.ook"),
         "press X10-RF; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeCodes(c.codes);
        sink_ = Recorded{};
        StreamOptions o;
        o.decoders = c.decoders;
        o.rtl433.options = c.rtl433;
        start(o);
        play(c.played);
        EXPECT_EQ(sink_.summary(), c.expected);
        const StreamCounters n = stream_->counters();
        EXPECT_EQ(n.rtl433Stats.badLines, 0u);
        EXPECT_EQ(n.rtl433Stats.packagesDropped, 0u);
        stream_.reset();
        vtime::feed(kRxPin, std::vector<uint32_t>(Ondrel::kMaxChanges + 3, 100));
    }
}

// A device's readings are one press per transmission, named by the file,
// counted, and learned: as a button or sensor is, never as a half of a pair.
TEST_F(StreamTest, ADevicesReadingsAreNamedCountedAndLearned) {
    REQUIRE_RTL433();
    writeCodes(R"([garden]
kind = "device"
model = "Nexus-TH"
id = 181
channel = 2
keys = ["temperature_C"]
)");
    ReceiveStream& s = start();
    const auto nexus = capture(testing::devicesDir() + "/nexus_01_gfile001.ook");
    std::vector<LearnOutcome> outcomes;
    s.learn(checkLearn("lamp", "on", "").request, Clock::now() + std::chrono::seconds(60),
            [&](const LearnOutcome& o) { outcomes.push_back(o); });
    play(nexus);
    EXPECT_EQ(sink_.summary(), "press Nexus-TH garden; ");
    EXPECT_TRUE(outcomes.empty()) << "a half of a pair takes a code only";
    ASSERT_EQ(sink_.events.size(), 1u);
    const Event& e = sink_.events[0];
    EXPECT_EQ(e.decoder, "rtl_433");
    EXPECT_EQ(e.fields.value("temperature_C", 0.0), 19.0);
    EXPECT_FALSE(e.fields.contains("time"));
    EXPECT_FALSE(e.durationsUs.empty()) << "its package, for the page's plot";

    s.learn(checkLearn("thermometer", "", "").request, Clock::now() + std::chrono::seconds(60),
            [&](const LearnOutcome& o) { outcomes.push_back(o); });
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].end, LearnOutcome::End::replaced);
    play(nexus, [&] { return outcomes.size() == 2; });
    ASSERT_EQ(outcomes.size(), 2u);
    ASSERT_TRUE(outcomes[1].press);
    EXPECT_EQ(outcomes[1].press->fields.value("model", ""), "Nexus-TH");

    const StreamCounters c = s.counters();
    EXPECT_EQ(c.rtl433State, Rtl433State::running);
    EXPECT_GE(c.rtl433.decodes, 2u);
    EXPECT_EQ(c.rtl433.events, 2u);
    EXPECT_EQ(c.classDecoder.events, 0u);
    EXPECT_GE(c.rtl433Stats.packagesSent, 2u);
}

// The child killed: said once, started again, and read from as before; the
// counters say so.
TEST_F(StreamTest, AChildThatDiesIsSaidOnceAndStartedAgain) {
    REQUIRE_RTL433();
    StreamOptions o;
    o.rtl433.firstBackoffMs = 50;
    ReceiveStream& s = start(o);
    const int first = s.counters().rtl433Pid;
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until && (s.counters().rtl433Stats.restarts == 0 ||
                                    s.counters().rtl433State != Rtl433State::running)) {
        s.poll(20);
    }
    const StreamCounters c = s.counters();
    EXPECT_EQ(c.rtl433Stats.restarts, 1u);
    EXPECT_EQ(c.rtl433State, Rtl433State::running);
    EXPECT_NE(c.rtl433Pid, first);
    ASSERT_EQ(sink_.notices.size(), 1u);
    EXPECT_NE(sink_.notices[0].text.find("killed by signal 9"), std::string::npos)
        << sink_.notices[0].text;
    play(capture(testing::devicesDir() + "/lacrosse_01_gfile001.ook"));
    EXPECT_EQ(sink_.summary(), "press LaCrosse-TX; ");
}

// rtl_433 not there: said by start(), the rest decodes as ever.
TEST_F(StreamTest, WithoutRtl433TheOtherDecodersRun) {
    StreamOptions o;
    o.rtl433.program = "/nonexistent/rtl_433";
    ReceiveStream& s = start(o, false);
    EXPECT_FALSE(s.counters().decoders.rtl433);
    EXPECT_EQ(s.counters().rtl433State, Rtl433State::notInstalled);
    play(classPress(21));
    EXPECT_EQ(sink_.summary(), "press 21; ");
}

TEST(Decoders, ReadAsTyped) {
    Decoders d;
    EXPECT_FALSE(parseDecoders("rtl_433,class", d));
    EXPECT_TRUE(d.classDecoder && !d.rows && d.rtl433);
    EXPECT_EQ(decodersText(d), "class,rtl_433");
    for (const char* bad : {"", "class,", "class,,rows", "rtl433", "all"}) {
        SCOPED_TRACE(bad);
        Decoders kept;
        const auto e = parseDecoders(bad, kept);
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, std::string("must list decoders class, rows and rtl_433, separated by "
                                  "commas (got '") +
                          bad + "')");
        EXPECT_EQ(decodersText(kept), "class,rows,rtl_433") << "left as it was";
    }
}

}  // namespace
}  // namespace ondrel::app
