// Vexmond-1 and Vexmond-4 as processes on a private air: what they print, how
// they exit, and the waveform they put on air, recorded with ondrel-air.
#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gpio/sim/medium.h"
#include "harness.h"

namespace ondrel_test {
namespace {

std::string usage(const std::string& name) {
    return "Usage: " + name +
           " decimalcode [protocol] [pulselength]\n"
           "decimalcode\t- As decoded by Tamblor\n"
           "protocol\t- According to ondrel definitions\n"
           "pulselength\t- pulselength in microseconds\n";
}

std::string pinName(const ::testing::TestParamInfo<int>& info) {
    return "Vexmond" + std::to_string(info.param);
}

class Vexmond : public AirTest, public ::testing::WithParamInterface<int> {
protected:
    Outcome runVexmond(std::vector<std::string> args, std::vector<std::string> env = {},
                       std::optional<std::string> argv0 = {}, bool emptyArgv = false) {
        Process::Options o;
        o.program = Programs::vexmond(GetParam());
        o.args = std::move(args);
        o.env = airEnv(std::move(env));
        o.argv0 = std::move(argv0);
        o.emptyArgv = emptyArgv;
        return run(o);
    }
};

// The usage text needs no board: a board that cannot be set up makes no
// difference, and nothing goes on air.
TEST_P(Vexmond, WithoutArgumentsPrintsUsageNamedAsInvoked) {
    Outcome plain;
    Outcome noBoard;
    Outcome renamed;
    const Recording onAir = record([&] {
        plain = runVexmond({});
        noBoard = runVexmond({}, {"ONDREL_SIM_SETUP=fail"});
        renamed = runVexmond({}, {}, "./send");
    });
    const std::string program = Programs::vexmond(GetParam());
    const std::pair<const Outcome*, std::string> runs[] = {
        {&plain, program}, {&noBoard, program}, {&renamed, "./send"}};
    for (const auto& [r, name] : runs) {
        SCOPED_TRACE("argv[0] " + name);
        EXPECT_EQ(r->out, usage(name));
        EXPECT_EQ(r->err, "");
        EXPECT_TRUE(r->ending.exited) << describe(r->ending);
        EXPECT_EQ(r->ending.status, 255);
    }
    EXPECT_TRUE(onAir.empty()) << toOok(onAir);
}

// execve with an empty argument vector: no argument to read, and no name to
// print but the program's own.
TEST_P(Vexmond, EmptyArgumentVectorPrintsUsageNamedVexmond) {
    const Outcome r = runVexmond({}, {}, {}, true);
    EXPECT_EQ(r.out, usage("Vexmond"));
    EXPECT_TRUE(r.ending.exited) << describe(r.ending);
    EXPECT_EQ(r.ending.status, 255);
}

TEST_P(Vexmond, SetupFailurePrintsNothingSendsNothingAndFails) {
    Outcome r;
    const Recording onAir = record([&] {
        r = runVexmond({"613", "2", "300"}, {"ONDREL_SIM_SETUP=fail"});
    });
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.ending.exited) << describe(r.ending);
    EXPECT_EQ(r.ending.status, 1);
    EXPECT_TRUE(onAir.empty()) << toOok(onAir);
}

// Without line buffering the line would sit in the stream's buffer and die
// with a sender stopped mid-send. Pulses of 10 ms make the send last 13 s, so
// the signal always comes while it is on air.
TEST_P(Vexmond, LinePrintedBeforeSigtermIsInThePipe) {
    Process& v = start(Programs::vexmond(GetParam()), {"613", "1", "10000"});
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (transmitters() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(transmitters(), 0) << "Vexmond never went on air";
    const Ending e = v.stop(SIGTERM);
    EXPECT_FALSE(e.exited) << describe(e);
    EXPECT_EQ(e.signal, SIGTERM);
    EXPECT_EQ(v.out(), "sending code[613]\n");
}

// A transmitter left keyed jams the band for everyone near. Stopped while the
// carrier is on (phases of 10 to 310 ms), Vexmond drives its pin low before
// the signal ends it, and it still ends by that signal.
TEST_P(Vexmond, AStopWhileTheCarrierIsOnLeavesTheLineLow) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        std::string error;
        auto watcher = ondrel::air::Medium::attach(airName(), &error);
        ASSERT_TRUE(watcher) << error;
        const int slot = watcher->addReceiver(-1);
        uint64_t cursor = watcher->writeIndex();
        int level = 0;
        // Watches the air only: a look at its table (transmitters(), say)
        // would drop a dead process's carrier for it.
        auto hearLevel = [&](int wanted) {
            const auto until = std::chrono::steady_clock::now() + kTimeout;
            uint64_t lost = 0;
            while (std::chrono::steady_clock::now() < until) {
                ondrel::air::Edge e{};
                while (watcher->next(slot, &cursor, &e, &lost)) {
                    level = e.level;
                }
                if (level == wanted) {
                    return true;
                }
                std::this_thread::sleep_for(1ms);
            }
            return false;
        };
        Process& v = start(Programs::vexmond(GetParam()), {"613", "1", "10000"});
        ASSERT_TRUE(hearLevel(1)) << "Vexmond never went on air";
        const Ending e = v.stop(sig);
        EXPECT_FALSE(e.exited) << describe(e);
        EXPECT_EQ(e.signal, sig);
        EXPECT_EQ(v.out(), "sending code[613]\n");
        EXPECT_EQ(v.err(), "");
        EXPECT_TRUE(hearLevel(0)) << "the carrier stayed on after Vexmond ended";
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Vexmond, ::testing::Values(1, 4), pinName);

// One run of the sender: its arguments, the line it prints, and the frames it
// must put on air (24 bits, 10 times).
struct SendCase {
    const char* name;
    std::vector<std::string> args;
    const char* out;
    int protocol;  // 0: nothing goes on air
    uint32_t pulseUs;
    uint32_t code;  // the low 24 bits go on air
};

const SendCase kSendCases[] = {
    {"Code", {"613"}, "sending code[613]\n", 1, 350, 613},
    {"ZerosMeanDefaults", {"613", "0", "0"}, "sending code[613]\n", 1, 350, 613},
    {"ProtocolAboveRange", {"613", "7"}, "sending code[613]\n", 1, 350, 613},
    {"ProtocolNegative", {"613", "-2"}, "sending code[613]\n", 1, 350, 613},
    {"Protocol2", {"613", "2"}, "sending code[613]\n", 2, 650, 613},
    {"Protocol2PulseLength", {"613", "2", "300"}, "sending code[613]\n", 2, 300, 613},
    {"DefaultProtocolPulseLength", {"613", "0", "300"}, "sending code[613]\n", 1, 300, 613},
    {"FourthArgumentIgnored", {"613", "2", "300", "99"}, "sending code[613]\n", 2, 300, 613},
    {"NonNumericIsZero", {"abc"}, "sending code[0]\n", 1, 350, 0},
    {"HexadecimalIsZero", {"0x10"}, "sending code[0]\n", 1, 350, 0},
    {"MinusOneIsAllOnes", {"-1"}, "sending code[-1]\n", 1, 350, 0xFFFFFF},
    {"Above24BitsPrintedInFull", {"16777217"}, "sending code[16777217]\n", 1, 350, 1},
    {"TopOf32BitsWrapsToMinusOne", {"4294967295"}, "sending code[-1]\n", 1, 350, 0xFFFFFF},
    {"Past32BitsWrapsToZero", {"4294967296"}, "sending code[0]\n", 1, 350, 0},
    // A negative pulse length would hold each phase for about 71 minutes:
    // the send puts nothing on air instead.
    {"NegativePulseLengthSendsNothing", {"613", "1", "-5"}, "sending code[613]\n", 0, 0, 0},
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class VexmondSends : public AirTest,
                     public ::testing::WithParamInterface<std::tuple<int, SendCase>> {};

TEST_P(VexmondSends, PrintsTheCodeAndPutsItsFramesOnAir) {
    const int pin = std::get<0>(GetParam());
    const SendCase& c = std::get<1>(GetParam());
    for (int attempt = 1; attempt <= kSendAttempts; attempt++) {
        Outcome r;
        const Recording onAir = record([&] { r = runOnAir(Programs::vexmond(pin), c.args); });
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.ending.exited) << describe(r.ending);
        EXPECT_EQ(r.ending.status, 0);
        if (c.protocol == 0) {
            EXPECT_TRUE(onAir.empty()) << toOok(onAir);
            return;
        }
        const std::vector<Phase> nominal = phasesOf(frames(c.protocol, c.pulseUs, c.code, 24, 10));
        const WaveformCheck w = compareWaveform(phasesOf(onAir), nominal, phasesPerFrame(24));
        if (w.verdict == WaveformCheck::Late && attempt < kSendAttempts && !HasFailure()) {
            noteRetry(attempt, w.message);
            continue;
        }
        EXPECT_EQ(w.verdict, WaveformCheck::Match) << w.message;
        if (w.late > 0) {
            std::cout << "[   NOTE   ] " << w.late << " of " << nominal.size()
                      << " phases late by more than 150 us (the host delayed the sender)\n";
        }
        return;
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, VexmondSends,
                         ::testing::Combine(::testing::Values(1, 4),
                                            ::testing::ValuesIn(kSendCases)),
                         [](const auto& info) {
                             return "Vexmond" + std::to_string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace ondrel_test
