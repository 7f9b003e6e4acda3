// What makes each build of a program its own: the pin it uses on the board,
// and for Tamblor the pause after a report. The air carries every pin alike,
// so only these tests notice a build with another build's constants.
#include <chrono>
#include <csignal>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace ondrel_test {
namespace {

// The pin of a process in the list of transmitters and receivers that
// `ondrel-air status` prints, one "pid N  pin P ..." line each; "" when it
// lists none for it.
std::string pinListedFor(const std::string& status, pid_t pid) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        std::string value;
        std::string pin;
        if ((words >> key >> value) && key == "pid" && value == std::to_string(pid) &&
            (words >> key >> pin) && key == "pin") {
            return pin;
        }
    }
    return "";
}

struct PinCase {
    const char* name;
    bool receiver;  // Tamblor, else Vexmond
    int build;      // the number in the program's name
};
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class BuildPin : public AirTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(BuildPin, IsThePinOnAir) {
    const PinCase& c = GetParam();
    Process* p = nullptr;
    if (c.receiver) {
        p = &startTamblor(c.build);
    } else {
        // 10 ms pulses: 13 s on air, so the status is taken mid-send.
        p = &start(Programs::vexmond(c.build), {"613", "1", "10000"});
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (transmitters() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(transmitters(), 0) << "Vexmond never went on air";
    }
    ASSERT_FALSE(HasFatalFailure());
    const Outcome status = runOnAir(Programs::air(), {"status"});
    EXPECT_EQ(pinListedFor(status.out, p->pid()), std::to_string(c.build)) << status.out;
    p->stop(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Builds, BuildPin,
                         ::testing::Values(PinCase{"Tamblor7", true, 7},
                                           PinCase{"Tamblor3", true, 3},
                                           PinCase{"Vexmond1", false, 1},
                                           PinCase{"Vexmond4", false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Transmissions whose single decodes come `spacingMs` of air apart: a
// transmission of four frames decodes once, its third frame, the only one
// framed by two syncs. Each carries its own code, so the lines say which
// were reported. A last one, after a silence longer than any pause, marks
// the end.
constexpr int kTransmissions = 6;
constexpr uint32_t kEndCode = 999;

std::vector<Package> spacedTransmissions(uint32_t spacingMs) {
    const Package four = frames(1, 350, 1, 24, 4);
    uint64_t frameUs = 0;
    for (const Pulse& p : four) {
        frameUs += p.pulseUs + p.gapUs;
    }
    Package all{idle()};
    for (int k = 1; k <= kTransmissions; k++) {
        const Package f = frames(1, 350, 1000 + k, 24, 4);
        all.insert(all.end(), f.begin(), f.end());
        // Silence in place of the last sync's low: what is left of the spacing.
        all.back().gapUs =
            static_cast<uint32_t>(uint64_t{spacingMs} * 1000 - frameUs + all.back().gapUs);
    }
    all.back().gapUs = 2000000;
    const Package end = frames(1, 350, kEndCode, 24, 4);
    all.insert(all.end(), end.begin(), end.end());
    return {all};
}

struct PauseCase {
    const char* name;
    int build;           // Tamblor-7 or Tamblor-3
    uint32_t spacingMs;  // between the decodes of two transmissions
    bool longerThanPause;
};
void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class ReportPause : public AirTest, public ::testing::WithParamInterface<PauseCase> {};

// A decode that comes within the pause after a report is swallowed; one that
// comes later is reported. Either way one such pair decides: a host that
// delays the receiver shifts a decode by chance, not every one of the five
// pairs, so the test asks only that at least one pair shows the pause, which
// a build with the other build's pause would never show.
TEST_P(ReportPause, SwallowsOnlyDecodesWithinIt) {
    const PauseCase& c = GetParam();
    Process& t = startTamblor(c.build);
    ASSERT_FALSE(HasFatalFailure());
    play(spacedTransmissions(c.spacingMs));
    ASSERT_TRUE(t.waitForOutput("Received " + std::to_string(kEndCode) + "\n")) << t.out();

    std::set<int> reported;
    std::istringstream lines(t.out());
    std::string line;
    while (std::getline(lines, line)) {
        for (int k = 1; k <= kTransmissions; k++) {
            if (line == "Received " + std::to_string(1000 + k)) {
                reported.insert(k);
            }
        }
    }
    ASSERT_TRUE(reported.count(1) == 1) << "the first transmission was not reported:\n" << t.out();
    int shown = 0;
    for (int k = 1; k < kTransmissions; k++) {
        if (reported.count(k) == 1) {
            shown += reported.count(k + 1) == (c.longerThanPause ? 1u : 0u) ? 1 : 0;
        }
    }
    EXPECT_GT(shown, 0) << "decodes " << c.spacingMs << " ms after a report were "
                        << (c.longerThanPause ? "never reported" : "always reported")
                        << ", as after a pause " << (c.longerThanPause ? "longer" : "shorter")
                        << " than Tamblor-" << c.build << "'s " << reportPause(c.build).count()
                        << " ms:\n"
                        << t.out();
    EXPECT_EQ(t.err(), "");
}

// Each pause between two spacings 200 ms apart: 300 ms in (200, 400), 500 ms
// in (400, 600).
INSTANTIATE_TEST_SUITE_P(Builds, ReportPause,
                         ::testing::Values(PauseCase{"Tamblor3Swallows200", 3, 200, false},
                                           PauseCase{"Tamblor3Reports400", 3, 400, true},
                                           PauseCase{"Tamblor7Swallows400", 7, 400, false},
                                           PauseCase{"Tamblor7Reports600", 7, 600, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ondrel_test
