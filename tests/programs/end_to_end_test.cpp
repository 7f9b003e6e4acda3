// The whole road of one code: Vexmond's argument, the frames on air, the line
// that a running Tamblor prints.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "harness.h"

namespace ondrel_test {
namespace {

struct RoadCase {
    const char* name;
    int receivePin;   // Tamblor-7 or Tamblor-3
    int transmitPin;  // Vexmond-1 or Vexmond-4
    std::vector<std::string> args;
    int protocol;  // what goes on air: code 613 in this protocol
    uint32_t pulseUs;
    // How many times Tamblor prints "Received 613" for one transmission on
    // time: its decodes come two frames apart, and its pause after a report
    // swallows those that follow within it. Checked exactly for 0 and 1.
    int lines;
};

const RoadCase kRoads[] = {
    {"Tamblor7HearsVexmond1", 7, 1, {"613"}, 1, 350, 1},
    {"Tamblor3HearsVexmond4", 3, 4, {"613"}, 1, 350, 1},
    // Each protocol at its own pulse length.
    {"Protocol1", 7, 1, {"613", "1"}, 1, 350, 1},
    {"Protocol2", 7, 1, {"613", "2"}, 2, 650, 1},
    {"Protocol3", 7, 1, {"613", "3"}, 3, 100, 1},
    // Its 2280 us sync low is no separation gap: the frames never split.
    {"Protocol4IsNeverSeparated", 7, 1, {"613", "4"}, 4, 380, 0},
    // Decoded under protocol 2's shapes, with the right value.
    {"Protocol5", 7, 1, {"613", "5"}, 5, 500, 1},
    // Well inside and well outside protocol 1's range of 149 to 1530 us. At
    // 1400 us the decodes are 358 ms apart, so the third comes after the
    // pause.
    {"Pulse200", 7, 1, {"613", "1", "200"}, 1, 200, 1},
    {"Pulse1400", 7, 1, {"613", "1", "1400"}, 1, 1400, 2},
    {"Pulse120TooShort", 7, 1, {"613", "1", "120"}, 1, 120, 0},
    {"Pulse1700TooLong", 7, 1, {"613", "1", "1700"}, 1, 1700, 0},
};
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class Road : public AirTest, public ::testing::WithParamInterface<RoadCase> {};

constexpr size_t kFramePhases = phasesPerFrame(24);

// A receiver decodes a frame whose every phase lies within 60 % of the pulse
// length of nominal, between two gaps that differ by less than 200 us; 0.48
// of the pulse length and 95 us keep both with room to spare.
uint32_t decodableToleranceUs(uint32_t pulseUs) {
    return std::min<uint32_t>(95, pulseUs * 48 / 100);
}

// Air time from the start of frame `from` to the start of frame `to`.
uint64_t airTimeUs(const std::vector<Phase>& phases, size_t from, size_t to) {
    uint64_t sum = 0;
    for (size_t i = from * kFramePhases; i < to * kFramePhases && i < phases.size(); i++) {
        sum += phases[i].us;
    }
    return sum;
}

std::string lines(int count) {
    std::string out;
    for (int i = 0; i < count; i++) {
        out += "Received 613\n";
    }
    return out;
}

// What a fresh Tamblor must print for one transmission of the case, given
// the air it went out on.
::testing::AssertionResult expectedReport(const RoadCase& c, const std::string& printed,
                                          const std::vector<Phase>& onAir) {
    const auto fail = [&] {
        return printed.empty()
                   ? ::testing::AssertionFailure() << "Tamblor printed nothing"
                   : ::testing::AssertionFailure() << "Tamblor printed \"" << printed << "\"";
    };
    if (c.lines == 0 || printed.empty()) {
        return printed.empty() == (c.lines == 0) ? ::testing::AssertionSuccess() : fail();
    }
    if (c.lines > 1) {
        // Four decodes, each a report unless a pause swallows it; a stalled
        // sender moves them, so only the value is certain.
        for (int n = 1; n <= 4; n++) {
            if (printed == lines(n)) {
                return ::testing::AssertionSuccess();
            }
        }
        return fail();
    }
    // Every decode falls between the start of the fourth frame and that of
    // the tenth. When the host stretched that beyond the pause, a second
    // report is right.
    const auto pause =
        std::chrono::duration_cast<std::chrono::microseconds>(reportPause(c.receivePin));
    const uint64_t spanUs = airTimeUs(onAir, 3, 9);
    if (spanUs + 20000 < static_cast<uint64_t>(pause.count())) {
        return printed == lines(1)
                   ? ::testing::AssertionSuccess()
                   : fail() << ", its decodes spread over " << spanUs << " us of air";
    }
    std::cout << "[   NOTE   ] the host stretched the decodes over " << spanUs << " us of air, "
              << "longer than the pause: more than one report is right\n";
    return printed == lines(1) || printed == lines(2) ? ::testing::AssertionSuccess() : fail();
}

TEST_P(Road, TamblorPrintsWhatVexmondSent) {
    const RoadCase& c = GetParam();
    const std::vector<Phase> nominal = phasesOf(frames(c.protocol, c.pulseUs, 613, 24, 10));
    const uint32_t tolerance = decodableToleranceUs(c.pulseUs);
    for (int attempt = 1; attempt <= kSendAttempts; attempt++) {
        Process& t = startTamblor(c.receivePin);
        ASSERT_FALSE(HasFatalFailure());
        Outcome sent;
        const std::vector<Phase> onAir =
            phasesOf(record([&] { sent = runOnAir(Programs::vexmond(c.transmitPin), c.args); },
                            "attempt" + std::to_string(attempt) + ".ook"));
        ASSERT_TRUE(sent.ending.exited && sent.ending.status == 0) << describe(sent.ending) << "\n"
                                                                   << sent.err;
        // The frames are all on air once Vexmond has exited; a receiver that
        // has not printed within seconds decoded none of them.
        const std::string printed = settle(t, c.receivePin, lines(c.lines), 10s);
        t.stop(SIGTERM);
        EXPECT_EQ(t.err(), "");
        const ::testing::AssertionResult verdict = expectedReport(c, printed, onAir);
        if (verdict) {
            return;
        }
        // Stalls only lengthen phases, and a lengthened phase makes a frame
        // undecodable, except under protocol 2's wide shapes, where a
        // protocol-5 zero bit with a late high reads as a one. So a verdict
        // stands where the air was on time: three clean frames in a row for
        // a receiver that printed nothing, every phase for a wrong report.
        const size_t clean = cleanFrames(onAir, nominal, kFramePhases, tolerance);
        const WaveformCheck w = compareWaveform(onAir, nominal, kFramePhases, tolerance);
        if (printed.empty()) {
            ASSERT_LT(clean, 3u) << "Tamblor printed nothing although " << clean
                                 << " frames in a row went on air on time";
        } else {
            ASSERT_GT(w.late, 0u) << verdict.message() << " from a transmission on time";
        }
        if (attempt == kSendAttempts) {
            if (printed.empty()) {
                GTEST_SKIP()
                    << "the host delayed the sender on every attempt: no 3 frames in a row went on "
                       "air within "
                    << tolerance << " us of nominal";
            }
            FAIL() << verdict.message() << " on every attempt";
        }
        noteRetry(attempt, std::string(verdict.message()) + ", and the host delayed the sender (" +
                               std::to_string(clean) + " frames in a row on time, " +
                               std::to_string(w.late) + " of " + std::to_string(onAir.size()) +
                               " phases late)");
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, Road, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ondrel_test
