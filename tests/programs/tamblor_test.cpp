// Tamblor-7 and Tamblor-3 as processes on a private air, fed with pulse files.
#include <string>
#include <tuple>

#include "harness.h"

namespace ondrel_test {
namespace {

// A transmission as the sender puts it on air, after a quiet stretch.
Package transmission(uint32_t code, unsigned bits = 24, int repeats = 10) {
    Package p{idle()};
    const Package f = frames(1, 350, code, bits, repeats);
    p.insert(p.end(), f.begin(), f.end());
    return p;
}

std::string pinName(const ::testing::TestParamInfo<int>& info) {
    return "Tamblor" + std::to_string(info.param);
}

class Tamblor : public AirTest, public ::testing::WithParamInterface<int> {};

// Six repetitions give two decodes 112 ms apart, both inside either build's
// pause; ten would decode over 336 ms, past Tamblor-3's 300 ms pause.
TEST_P(Tamblor, PrintsTopBitSetCodeAsNegative) {
    const int pin = GetParam();
    Process& t = startTamblor(pin);
    ASSERT_FALSE(HasFatalFailure());
    play({transmission(0xFFFFFFFFu, 32, 6)});
    EXPECT_EQ(settle(t, pin, "Received -1\n"), "Received -1\n");
    EXPECT_EQ(t.err(), "");
}

// The pause after a report swallows the later decodes of the same
// transmission, and only those.
TEST_P(Tamblor, PrintsOneLinePerTransmission) {
    const int pin = GetParam();
    Process& t = startTamblor(pin);
    ASSERT_FALSE(HasFatalFailure());
    Package first = transmission(613);
    first.back().gapUs = 3000000;  // 3 s of silence before the next press
    play({first, frames(1, 350, 5393, 24)});
    EXPECT_EQ(settle(t, pin, "Received 5393\n"), "Received 613\nReceived 5393\n");
    EXPECT_EQ(t.err(), "");
}

// Without line buffering the report would sit in the stream's buffer and die
// with the process.
TEST_P(Tamblor, LinePrintedBeforeSigkillIsInThePipe) {
    const int pin = GetParam();
    Process& t = startTamblor(pin);
    ASSERT_FALSE(HasFatalFailure());
    play({transmission(613)});
    settle(t, pin, "Received 613\n");
    const Ending e = t.stop(SIGKILL);
    EXPECT_FALSE(e.exited);
    EXPECT_EQ(e.signal, SIGKILL);
    EXPECT_EQ(t.out(), "Received 613\n");
}

// The message as the program always printed it, but a failed start reports
// failure (status 1), and nothing listens on the air.
TEST_P(Tamblor, SetupFailurePrintsMessageAndFails) {
    const Outcome r = runOnAir(Programs::tamblor(GetParam()), {"350"}, {"ONDREL_SIM_SETUP=fail"});
    EXPECT_EQ(r.out, "wiringPiSetup failed, exiting...");
    EXPECT_TRUE(r.ending.exited) << describe(r.ending);
    EXPECT_EQ(r.ending.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Builds, Tamblor, ::testing::Values(7, 3), pinName);

// The argument is a pulse length for sending; reception measures each frame,
// so no argument changes what is printed.
struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
};
const ArgumentCase kArgumentCases[] = {
    {"None", {}},
    {"Empty", {""}},
    {"Zero", {"0"}},
    {"NonNumeric", {"abc"}},
    {"Short", {"200"}},
    {"Negative", {"-5"}},
    {"Extra", {"350", "9", "x"}},
};
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class TamblorArgument : public AirTest,
                        public ::testing::WithParamInterface<std::tuple<int, ArgumentCase>> {};

TEST_P(TamblorArgument, DoesNotChangeWhatIsPrinted) {
    const int pin = std::get<0>(GetParam());
    Process& t = startTamblor(pin, std::get<1>(GetParam()).args);
    ASSERT_FALSE(HasFatalFailure());
    play({transmission(613)});
    EXPECT_EQ(settle(t, pin, "Received 613\n"), "Received 613\n");
    EXPECT_EQ(t.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Builds, TamblorArgument,
                         ::testing::Combine(::testing::Values(7, 3),
                                            ::testing::ValuesIn(kArgumentCases)),
                         [](const auto& info) {
                             return "Tamblor" + std::to_string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace ondrel_test
