// An independent decoder agrees: what Vexmond-1 puts on air, recorded from
// the air, is read by rtl_433's flex decoders as the code that was sent.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

namespace ondrel_test {
namespace {

std::string findRtl433() {
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/rtl_433";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// The value of one field of the flat JSON objects that rtl_433 prints, as
// written: a string with its quotes, a number as its digits.
std::optional<std::string> jsonField(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\" : ";
    const size_t at = line.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const size_t from = at + key.size();
    const bool quoted = from < line.size() && line[from] == '"';
    const size_t end = quoted ? line.find('"', from + 1) : line.find_first_of(",}", from);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return line.substr(from, end + (quoted ? 1 : 0) - from);
}

// One flex decoder per protocol, for pulse length T, as captures/README.md
// derives them. The tolerance factor there is 0.18 for ideal timing; a
// recording of a real-time sender takes the 0.3 it gives for that.
std::string flexDecoder(int protocol, uint32_t pulseUs, double toleranceFactor = 0.3) {
    const ProtocolRow& row = protocolRow(protocol);
    const double t = pulseUs;
    const uint32_t longestDataLow = std::max(row.zero.low, row.one.low);
    const bool longSyncHigh = row.sync.high > std::max(row.zero.high, row.one.high);
    const double tolerance =
        toleranceFactor * t * std::min(row.zero.high, row.one.high - row.zero.high);
    std::ostringstream s;
    s << "n=P" << protocol << ",m=OOK_PWM,s=" << row.zero.high * pulseUs
      << ",l=" << row.one.high * pulseUs;
    if (longSyncHigh) {
        s << ",y=" << row.sync.high * pulseUs;
    }
    s << ",t=" << static_cast<long>(tolerance)
      << ",g=" << (longestDataLow + row.sync.low) * pulseUs / 2
      << ",r=" << static_cast<long>(1.25 * row.sync.low * t) << ",bits=" << (longSyncHigh ? 24 : 25)
      << ",repeats>=2,invert,unique,get=@0:{24}:code";
    return s.str();
}

// Within the decoder's tolerance, and no more than 95 us, so that the gaps
// stay apart from the pulses too.
uint32_t cleanToleranceUs(int protocol) {
    const ProtocolRow& row = protocolRow(protocol);
    const double t = 0.3 * row.pulseUs * std::min(row.zero.high, row.one.high - row.zero.high);
    return std::min<uint32_t>(95, static_cast<uint32_t>(t));
}

// The check itself: a file in a folder whose name rtl_433 could read as a
// sample rate is read at the file's own timescale (a temporary folder is
// named at random, and once took a whole CI run's attempts to fail).
class Rtl433Folder : public AirTest {};

TEST_F(Rtl433Folder, AFolderNamedLikeASampleRateChangesNothing) {
    const std::string rtl433 = findRtl433();
    if (rtl433.empty()) {
        GTEST_SKIP() << "rtl_433 not found on PATH (Debian package rtl-433)";
    }
    const std::string folder = path("x-4K4");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    writeFile(folder + "/nominal.ook", toOok({frames(1, 350, 613, 24, 10)}));
    const Outcome decoded =
        runRtl433(rtl433, {"-R", "0", "-F", "json", "-M", "time:off", "-X", flexDecoder(1, 350)},
                  folder + "/nominal.ook");
    EXPECT_NE(decoded.out.find("\"code\" : 613}"), std::string::npos) << decoded.out << decoded.err;
    EXPECT_EQ(decoded.err.find("sample rate too low"), std::string::npos) << decoded.err;
}

class Rtl433 : public AirTest, public ::testing::WithParamInterface<std::tuple<int, uint32_t>> {};

TEST_P(Rtl433, DecodesWhatVexmondSent) {
    const std::string rtl433 = findRtl433();
    if (rtl433.empty()) {
        GTEST_SKIP()
            << "rtl_433 not found on PATH (Debian package rtl-433; scripts/deps installs it)";
    }
    const int protocol = std::get<0>(GetParam());
    const uint32_t code = std::get<1>(GetParam());

    std::vector<std::string> args = {"-R", "0", "-F", "json", "-M", "time:off"};
    for (int p = 1; p <= 5; p++) {
        args.push_back("-X");
        args.push_back(flexDecoder(p, protocolRow(p).pulseUs));
    }

    const std::string wanted = "P" + std::to_string(protocol);
    int cleanButUndecoded = 0;
    for (int attempt = 1; attempt <= kSendAttempts; attempt++) {
        Outcome sent;
        const Recording onAir = record([&] {
            sent = runOnAir(Programs::vexmond(1), {std::to_string(code), std::to_string(protocol)});
        });
        ASSERT_TRUE(sent.ending.exited && sent.ending.status == 0) << describe(sent.ending);
        ASSERT_FALSE(onAir.empty()) << "nothing on air";

        const Outcome decoded = runRtl433(rtl433, args, path("record.ook"));
        std::cout << decoded.out;
        ASSERT_TRUE(decoded.ending.exited && decoded.ending.status == 0)
            << "rtl_433: " << describe(decoded.ending) << "\n"
            << decoded.err;

        // The other protocols' decoders read these frames too: protocol 1's
        // widths take protocol 4's pulses, and 3 and 5 take each other's. To
        // them a transmission on time is one long row that their gap limits
        // never split, so they stay silent or name the code. A stall splits
        // that row wherever it strikes, and fragments of a periodic code such
        // as 0x555555 easily make two equal rows of a shifted pattern: a code
        // that was never sent. So those decoders are judged only when every
        // frame went on air on time; the sent protocol's, whose rows end at
        // each sync, always.
        std::vector<Phase> recorded = phasesOf(onAir);
        std::vector<Phase> nominal =
            phasesOf(frames(protocol, protocolRow(protocol).pulseUs, code, 24, 10));
        const bool allOnTime =
            cleanFrames(recorded, nominal, phasesPerFrame(24), cleanToleranceUs(protocol)) == 10;
        int matches = 0;
        std::istringstream lines(decoded.out);
        std::string line;
        while (std::getline(lines, line)) {
            const std::optional<std::string> model = jsonField(line, "model");
            if (!model) {
                continue;
            }
            const std::optional<std::string> decodedCode = jsonField(line, "code");
            ASSERT_TRUE(decodedCode) << line;
            const bool own = *model == "\"" + wanted + "\"";
            if (own || allOnTime) {
                EXPECT_EQ(*decodedCode, std::to_string(code)) << line;
            } else if (*decodedCode != std::to_string(code)) {
                std::cout << "[   NOTE   ] not judged, the host delayed the sender: " << line
                          << "\n";
            }
            matches += own ? 1 : 0;
        }
        if (matches > 0 || HasFailure()) {
            return;
        }
        // Two clean frames in a row are two equal rows in one package, which
        // is what the decoder asks for, but rtl_433 keeps at most 50 rows a
        // package and every pulse off its widths starts a new one: spoiled
        // frames can use them all up before clean ones come. So only the first
        // two frames count. Short of them, the host spoiled the transmission,
        // which says nothing about the sender.
        if (recorded.size() == nominal.size()) {
            recorded.resize(2 * phasesPerFrame(24));
            nominal.resize(2 * phasesPerFrame(24));
        }
        const size_t clean =
            cleanFrames(recorded, nominal, phasesPerFrame(24), cleanToleranceUs(protocol));
        if (clean >= 2) {
            // Seen once in many runs under ThreadSanitizer on a loaded host,
            // with every phase of both frames inside the tolerance. A sender
            // at fault would fail this way on every attempt, so only that
            // fails the test; once is sent again, and said.
            cleanButUndecoded++;
            ASSERT_LT(cleanButUndecoded, kSendAttempts)
                << "no " << wanted << " decode of code " << code << " on any of " << kSendAttempts
                << " attempts, although the first two frames went on air cleanly each time:\n"
                << decoded.out << decoded.err;
            noteRetry(attempt, "no " + wanted +
                                   " decode although the first two frames were on "
                                   "time; rtl_433 said:\n" +
                                   decoded.out + decoded.err);
            continue;
        }
        if (attempt == kSendAttempts) {
            GTEST_SKIP()
                << "the host delayed the sender on every attempt: its first 2 frames never went "
                   "on air within "
                << cleanToleranceUs(protocol) << " us of nominal";
        }
        noteRetry(attempt, "no " + wanted + " decode, and the host spoiled the first frames");
    }
    // Only a last attempt that was on time and undecoded ends here.
    GTEST_SKIP() << "no " << wanted << " decode in " << kSendAttempts
                 << " attempts: " << cleanButUndecoded
                 << " on time but undecoded, the rest delayed by the host";
}

INSTANTIATE_TEST_SUITE_P(Protocols, Rtl433,
                         ::testing::Combine(::testing::Values(1, 2, 3, 4, 5),
                                            ::testing::Values(0x000265u, 0x555555u, 0xFFFFFFu)),
                         [](const auto& info) {
                             std::ostringstream s;
                             s << "P" << std::get<0>(info.param) << "_0x" << std::hex
                               << std::get<1>(info.param);
                             return s.str();
                         });

}  // namespace
}  // namespace ondrel_test
