// analyze() on real captures and on sends of every kind of row: the row it
// proposes, pasted as its table, reads the capture to one press per code (the
// class's code, where the class reads it), rtl_433 reads the same codes with
// the flex decoder it gives, and what no row describes is refused with what
// was found.
#include "app/analyze.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/frames.h"
#include "app/protocols.h"
#include "app/protocols_toml.h"
#include "app/selflearning.h"
#include "library/Ondrel.h"
#include "pulses/ook.h"
#include "tests/app/rows.h"

extern char** environ;

namespace ondrel::test {
namespace {

using app::Analysis;
using app::Capture;
using app::Word;

const std::string kCaptures = ONDREL_CAPTURES_DIR;

Capture readCapture(const std::string& path) {
    std::ifstream in(path);
    const ook::ParseResult parsed = ook::parse(in);
    EXPECT_TRUE(parsed.ok) << path << " line " << parsed.line << ": " << parsed.error;
    Capture capture;
    for (const ook::Package& p : parsed.packages) {
        capture.emplace_back();
        for (const ook::Pulse& pulse : p) {
            capture.back().push_back({pulse.pulseUs, pulse.gapUs});
        }
    }
    return capture;
}

// The receive pin's phases of a capture, after a second of silence.
std::vector<uint32_t> phasesOf(const Capture& capture) {
    std::vector<uint32_t> phases{1000000};
    for (const auto& package : capture) {
        for (const app::CapturedPulse& p : package) {
            phases.push_back(p.highUs);
            phases.push_back(p.lowUs);
        }
    }
    return phases;
}

// The proposal as a user pastes it: the table read back by the codes file's
// reader of protocol tables.
Row pasted(const Row& row) {
    const std::string text = app::protocolTable(row);
    const toml::table doc = toml::parse(std::string_view(text), std::string_view("codes.toml"));
    return app::readProtocolTable(row.name, *doc["protocols"][row.name].node(), "codes.toml");
}

// The codes that a row reads in the capture, one entry per press: a run of
// frames of one code.
std::vector<Word> pressesRead(const Row& row, const Capture& capture) {
    Recorder rec({row});
    rec.feed(edgesOf(phasesOf(capture), 0));
    std::vector<Word> presses;
    for (const auto& r : rec.reports) {
        if (presses.empty() || !(presses.back() == r.decode.word)) {
            presses.push_back(r.decode.word);
        }
    }
    return presses;
}

// What the class publishes for the capture, each value once, in order.
std::vector<uint32_t> classValues(const Capture& capture) {
    const std::vector<uint32_t> phases = phasesOf(capture);
    std::vector<uint32_t> values;
    Ondrel::decodeDurations(
        phases.data(), phases.size(), Ondrel::kDefaultReceiveTolerance,
        [](const Ondrel::Decode& d, void* context) {
            auto* v = static_cast<std::vector<uint32_t>*>(context);
            if (std::find(v->begin(), v->end(), d.value) == v->end()) {
                v->push_back(d.value);
            }
        },
        &values);
    return values;
}

// --- real captures --------------------------------------------------------

struct CaptureCase {
    const char* file;
    unsigned bits;
    std::vector<uint64_t> codes;  // what the capture's README lists, the first one first
};

// Every capture of the shared set that two bit symbols describe: the class's
// remotes, and the X10 one, which the class does not read (its code as
// rtl_433's own X10 decoder, -R 22, reads it).
const std::vector<CaptureCase>& twoSymbolCaptures() {
    static const std::vector<CaptureCase> cases = {
        {"PT2262_01_gfile001.ook", 24, {7689557}},
        {"PT2262_01_gfile002.ook", 24, {7689557}},
        {"PT2262_01_gfile003.ook", 24, {7689557}},
        {"generic_remote_01_gfile001.ook", 24, {1297856}},
        {"generic_remote_01_gfile002.ook", 24, {1297676}},
        {"generic_remote_01_gfile003.ook", 24, {1297667}},
        {"generic_remote_01_gfile004.ook", 24, {1297712}},
        {"door_bell_01_gfile002.ook", 24, {9524879}},
        {"door_bell_01_gfile003.ook", 24, {9524879}},
        {"chuango_01_gfile001.ook", 24, {9398699}},
        {"chuango_01_gfile002.ook", 24, {2943638}},
        {"chuango_01_gfile003.ook", 24, {12289991}},
        {"silvercrest_01_gfile001.ook", 32, {2212040653}},
        {"silvercrest_01_gfile002.ook", 32, {2212038595}},
        {"silvercrest_01_gfile003.ook", 32, {2212039627}},
        {"silvercrest_02_gfile001_Silvercrest_Z30914.ook", 24, {15947817}},
        {"waveman_01_gfile001.ook", 24, {21}},
        {"waveman_01_gfile002.ook", 24, {20}},
        {"waveman_01_gfile003.ook", 24, {16405}},
        {"waveman_01_gfile004.ook", 24, {16404}},
        {"waveman_01_gfile010.ook", 24, {4194325}},
        {"waveman_01_gfile011.ook", 24, {4194324}},
        {"waveman_01_gfile027.ook", 24, {5242901}},
        {"waveman_01_gfile028.ook", 24, {5242900}},
        {"brennstuhl_rcs_2044_01_gfile003.ook", 24, {5591377, 5591391, 5592415}},
        {"brennstuhl_rcs_2044_01_gfile004.ook", 24, {5591380, 5592415}},
        {"brennstuhl_rcs_2044_01_gfile010.ook", 24, {1361}},
        {"brennstuhl_rcs_2044_01_gfile014.ook", 24, {4433}},
        {"brennstuhl_rcs_2044_01_gfile015.ook", 24, {4436}},
        {"brennstuhl_rcs_2044_01_gfile020.ook", 24, {1394001, 1394015}},
        {"brennstuhl_rcs_2044_01_gfile021.ook", 24, {1394004}},
        {"brennstuhl_rcs_2044_01_gfile036.ook", 24, {5326161, 5330271}},
        {"brennstuhl_rcs_2044_01_gfile093.ook", 24, {1115473, 1119583}},
        {"x10_01_record-x10-b1-on-001.ook", 32, {0x708F00FF}},
    };
    return cases;
}

class AnalyzeCaptures : public ::testing::Test {
protected:
    void SetUp() override {
        DIR* d = opendir(kCaptures.c_str());
        if (d == nullptr) {
            GTEST_SKIP() << "no captures at " << kCaptures << " (set ONDREL_SHARED_DIR)";
        }
        closedir(d);
    }
};

// The proposal, pasted into the codes file, reads the capture to one press
// per code: the codes the capture is known to carry, the first one first, and
// what the class reads there. (The rows decoder reads every frame, the class
// only repeated ones: a remote that changes its code as a press ends shows a
// frame of a code between the two, which the row reads too.)
TEST_F(AnalyzeCaptures, TheProposalReadsEachCaptureToOnePressPerCode) {
    for (const CaptureCase& c : twoSymbolCaptures()) {
        SCOPED_TRACE(c.file);
        const Capture capture = readCapture(kCaptures + "/" + c.file);
        const Analysis a = app::analyze(capture, "remote");
        ASSERT_TRUE(a.row.has_value()) << a.reason;
        const Row row = pasted(*a.row);
        EXPECT_EQ(row.bits, c.bits);

        const std::vector<Word> presses = pressesRead(row, capture);
        ASSERT_FALSE(presses.empty());
        EXPECT_EQ(presses.front().value, c.codes.front());
        for (size_t i = 0; i < presses.size(); i++) {
            for (size_t j = i + 1; j < presses.size(); j++) {
                EXPECT_FALSE(presses[i] == presses[j]) << "two presses of " << presses[i].value;
            }
        }
        const auto reads = [&](uint64_t value) {
            return std::any_of(presses.begin(), presses.end(),
                               [&](const Word& w) { return w.value == value; });
        };
        for (const uint64_t code : c.codes) {
            EXPECT_TRUE(reads(code)) << code;
        }
        const std::vector<uint32_t> byClass = classValues(capture);
        if (!byClass.empty()) {
            EXPECT_EQ(presses.front().value, byClass.front());
        }
        for (const uint32_t v : byClass) {
            EXPECT_TRUE(reads(v)) << "the class reads " << v;
        }
        // The report agrees with the decoder, and names what the class reads.
        ASSERT_FALSE(a.codes.empty());
        EXPECT_EQ(a.codes.front().word, presses.front());
        EXPECT_EQ(a.codes.size(), presses.size());
        EXPECT_EQ(!a.known.empty(), !byClass.empty());
    }
}

// The X10 capture, in the issue's form, as the X10 remote sends it.
TEST_F(AnalyzeCaptures, TheX10CaptureGetsTheIssuesRow) {
    const Analysis a =
        app::analyze(readCapture(kCaptures + "/x10_01_record-x10-b1-on-001.ook"), "x10");
    ASSERT_TRUE(a.row.has_value()) << a.reason;
    const Row& r = *a.row;
    EXPECT_NEAR(r.pulseUs, 560, 5);
    EXPECT_EQ(r.sync, (Symbol{16, 8}));
    EXPECT_EQ(r.zero, (Symbol{1, 1}));
    EXPECT_EQ(r.one, (Symbol{1, 3}));
    EXPECT_TRUE(r.syncFirst);
    EXPECT_EQ(r.bits, 32u);
    ASSERT_TRUE(r.trailer.has_value());
    EXPECT_EQ(r.trailer->high, 1);
    EXPECT_NEAR(r.trailer->low, 72, 1);
    EXPECT_FALSE(r.inverted);
    EXPECT_EQ(r.repeat, 6u);  // the frames of the press
    ASSERT_EQ(a.codes.size(), 1u);
    EXPECT_EQ(a.codes[0].frames, 6u);
    EXPECT_EQ(a.codes[0].presses, 1u);
    EXPECT_TRUE(a.known.empty());
}

// What no row describes is refused with what was found: the gate remote's
// four bit symbols (and the other remote of the kind), noise, one frame, a
// code whose bits are all alike, nothing.
TEST_F(AnalyzeCaptures, RefusesWhatNoRowDescribes) {
    std::mt19937 random(7);  // NOLINT(cert-msc51-cpp): the same noise every run
    Capture noise;
    for (int p = 0; p < 20; p++) {
        noise.emplace_back();
        for (int i = 0; i < 200; i++) {
            noise.back().push_back({std::uniform_int_distribution<uint32_t>(40, 400)(random),
                                    std::uniform_int_distribution<uint32_t>(40, 3000)(random)});
        }
        noise.back().back().lowUs = 200000;
    }
    Capture x10 = readCapture(kCaptures + "/x10_01_record-x10-b1-on-001.ook");
    const Capture oneFrame = {x10.front()};
    Capture zeros;
    for (int press = 0; press < 2; press++) {
        const app::Waveform w = app::sendWaveform(x10Row(), Word{0, 32, false}, 560, 5);
        zeros.emplace_back();
        for (size_t i = 0; i + 1 < w.size(); i += 2) {
            zeros.back().push_back({w[i], w[i + 1]});
        }
    }
    const struct {
        const char* what;
        Capture capture;
        std::string reason;
        size_t bitSymbols;  // the symbols of the bits it reports
    } cases[] = {
        {"gate remote", readCapture(kCaptures + "/cardin_01_S466-TX2_01.ook"),
         "the frames use four pulse-and-gap pairs for their bits; a row has two, zero and one, "
         "so no row of this form describes them",
         4},
        {"its kin", readCapture(kCaptures + "/brennstuhl_rcs_2044_01_gfile009.ook"),
         "the frames use four pulse-and-gap pairs", 4},
        {"noise", noise, "no frame repeats", 0},
        {"one frame", oneFrame, "one frame only", 0},
        {"all zeros", zeros, "the frames use one pulse-and-gap pair for all their bits", 1},
        {"nothing", {}, "the input holds no pulses", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Analysis a = app::analyze(c.capture, "remote");
        EXPECT_FALSE(a.row.has_value());
        EXPECT_EQ(a.reason.rfind(c.reason, 0), 0u) << a.reason;
        EXPECT_TRUE(a.codes.empty());
        EXPECT_EQ(std::count_if(a.symbols.begin(), a.symbols.end(),
                                [](const app::FoundSymbol& s) {
                                    return s.role == app::FoundSymbol::Role::bit;
                                }),
                  static_cast<std::ptrdiff_t>(c.bitSymbols));
        EXPECT_EQ(app::analysisJson(a, c.what)["error"], a.reason);
    }
    // The gate remote's frames as found: a sync first, the bits in units of
    // about 700 us, a trailer; repeated 24 times.
    const Analysis gate = app::analyze(cases[0].capture, "remote");
    EXPECT_EQ(gate.frames, 24u);
    EXPECT_EQ(gate.frameSymbols, 25u);
    EXPECT_NEAR(gate.unitUs, 700, 20);
    ASSERT_EQ(gate.symbols.size(), 6u);
    EXPECT_EQ(gate.symbols.front().role, app::FoundSymbol::Role::sync);
    EXPECT_EQ(gate.symbols.back().role, app::FoundSymbol::Role::trailer);
    const Symbol expected[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(gate.symbols[1 + i].pulses, expected[i]) << i;
    }
}

// --- sends of every kind of row ---------------------------------------------

// A send as a receiver hears it: every pulse longer by stretchUs and every
// gap as much shorter, with some jitter; presses apart by silence.
Capture heard(const Row& row, const std::vector<Word>& words, uint32_t pulseUs,
              std::mt19937& random) {
    const int stretchUs = 30;
    std::normal_distribution<double> jitter(0, 10);
    const auto phase = [&](uint32_t us, int shift) {
        return static_cast<uint32_t>(std::max(1.0, std::round(us + shift + jitter(random))));
    };
    Capture capture;
    for (const Word& w : words) {
        const app::Waveform send = app::sendWaveform(row, w, pulseUs, row.repeat);
        capture.emplace_back();
        for (size_t i = 0; i + 1 < send.size(); i += 2) {
            capture.back().push_back({phase(send[i], stretchUs), phase(send[i + 1], -stretchUs)});
        }
        capture.back().back().lowUs = 300000;
    }
    return capture;
}

// The word that a single-coded reading of the row's frame gives: the bits
// complemented for an inverted row, each bit as its two symbols (01 or 10)
// for the family.
Word asSent(const Row& row, const Word& w) {
    if (row.coding == app::BitCoding::pairs) {
        Word out{0, 2 * w.bits, false};
        for (unsigned i = 0; i < w.bits; i++) {
            const bool one = ((w.value >> (w.bits - 1 - i)) & 1u) != 0;
            out.value = (out.value << 2) | (one ? 2u : 1u);
        }
        return out;
    }
    if (row.inverted) {
        const uint64_t mask = w.bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << w.bits) - 1;
        return Word{~w.value & mask, w.bits, false};
    }
    return w;
}

TEST(Analyze, FindsTheRowOfEveryForm) {
    app::SwitchE on;
    on.house = 12345678;
    on.unit = 3;
    app::SwitchE off = on;
    off.action = app::SwitchE::Action::off;
    const Row p2 = app::classRows()[1];
    const struct {
        Row row;
        std::vector<Word> words;
        const char* known;  // the built-in protocol that reads it, if any
    } cases[] = {
        {x10Row(), {{0x708F00FF, 32, false}, {0x708F20DF, 32, false}}, nullptr},
        {bellRow(), {{0x12345ABCDEull, 40, false}, {0xFEDCBA9876ull, 40, false}}, nullptr},
        {gateRow(), {{0xA5C, 12, false}, {0x3C1, 12, false}}, nullptr},
        {wideRow(), {{0xF0E1D2C3B4A59687ull, 64, false}}, nullptr},
        {app::familyRow(), {app::wordOf(on), app::wordOf(off)}, "selflearning"},
        {p2, {{0x5A5A5A, 24, false}, {0x123456, 24, false}}, "2"},
    };
    std::mt19937 random(42);  // NOLINT(cert-msc51-cpp): the same sends every run
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.label());
        const Capture capture = heard(c.row, c.words, c.row.pulseUs, random);
        const Analysis a = app::analyze(capture, "remote");
        ASSERT_TRUE(a.row.has_value()) << a.reason;
        const Row& r = *a.row;
        EXPECT_NEAR(r.pulseUs, c.row.pulseUs, c.row.pulseUs / 50.0);
        EXPECT_EQ(r.zero, c.row.zero);
        EXPECT_EQ(r.one, c.row.one);
        // Without a trailer, a sync that opens each frame sends as one that
        // closes it, but at the ends of a send: the class's form is proposed.
        EXPECT_EQ(r.syncFirst, c.row.syncFirst && c.row.trailer.has_value());
        if (c.row.number == 0) {
            EXPECT_EQ(r.sync, c.row.sync);
            EXPECT_EQ(r.trailer, c.row.trailer);
        }
        EXPECT_EQ(r.repeat, c.row.repeat);
        EXPECT_FALSE(r.inverted);

        std::vector<Word> expected;
        for (const Word& w : c.words) {
            expected.push_back(asSent(c.row, w));
        }
        EXPECT_EQ(pressesRead(pasted(r), capture), expected);
        ASSERT_EQ(a.codes.size(), c.words.size());
        for (size_t i = 0; i < a.codes.size(); i++) {
            EXPECT_EQ(a.codes[i].word, expected[i]);
            EXPECT_EQ(a.codes[i].presses, 1u);
        }
        if (c.known != nullptr) {
            ASSERT_FALSE(a.known.empty());
            EXPECT_EQ(a.known.front().protocol, c.known);
        } else {
            EXPECT_TRUE(a.known.empty());
        }
    }
}

// The text is a TOML document whose one table is the proposal, whatever the
// name of the input (a comment line cannot be broken out of); the JSON
// carries the same row and table.
TEST(Analyze, TheReportsCarryTheTableToPaste) {
    std::mt19937 random(1);  // NOLINT(cert-msc51-cpp): the same send every run
    const Analysis a = app::analyze(heard(x10Row(), {{0x708F00FF, 32, false}}, 560, random), "x10");
    ASSERT_TRUE(a.row.has_value()) << a.reason;
    const std::string text = app::analysisText(a, "odd\nname = 1\n[x]\n.ook");
    const toml::table doc = toml::parse(std::string_view(text), std::string_view("codes.toml"));
    EXPECT_EQ(doc.size(), 1u) << text;
    ASSERT_NE(doc["protocols"]["x10"].node(), nullptr) << text;
    EXPECT_EQ(doc["protocols"].as_table()->size(), 1u);
    EXPECT_EQ(pasted(*a.row).sync,
              app::readProtocolTable("x10", *doc["protocols"]["x10"].node(), "codes.toml").sync);
    EXPECT_NE(text.find("#   rtl_433 -R 0 -X '" + a.flex + "'\n"), std::string::npos);
    EXPECT_NE(text.find("1888420095 (0x708F00FF), 32 bits: 5 frames, 1 press"), std::string::npos)
        << text;

    const nlohmann::ordered_json j = app::analysisJson(a, "x.ook");
    EXPECT_EQ(j["protocol"]["name"], "x10");
    EXPECT_EQ(j["protocol"]["sync"], nlohmann::ordered_json::array({16, 8}));
    EXPECT_EQ(j["protocol"]["trailer"], nlohmann::ordered_json::array({1, 72}));
    EXPECT_EQ(j["toml"], app::protocolTable(*a.row));
    EXPECT_EQ(j["codes"][0]["hex"], "0x708F00FF");
    EXPECT_EQ(j["flex"], a.flex);
    EXPECT_FALSE(j.contains("error"));
}

// --- rtl_433 ------------------------------------------------------------------

std::string findRtl433() {
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/rtl_433";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// The codes that rtl_433 -R 0 -X FLEX -r FILE prints. It runs in the
// captures' folder and is given the bare file name: it reads a sample rate
// into any part of a path that looks like one.
std::vector<uint32_t> rtl433Codes(const std::string& program, const std::string& flex,
                                  const std::string& file) {
    std::vector<std::string> args = {program, "-R", "0",        "-X", flex, "-F",
                                     "json",  "-M", "time:off", "-r", file};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << errno;
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, kCaptures.c_str());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno != EINTR) {
            break;
        }
        text.append(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    close(out[0]);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return {};
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "rtl_433 status " << status;
    std::vector<uint32_t> codes;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.contains("code")) {
            // rtl_433 prints a 32-bit code as a signed number.
            codes.push_back(static_cast<uint32_t>(j["code"].get<int64_t>()));
        }
    }
    return codes;
}

// The flex decoder that the report gives reads the capture's codes in the
// real rtl_433: the X10 capture's, which no built-in protocol of ours reads,
// and every other one's.
TEST_F(AnalyzeCaptures, Rtl433ReadsTheCapturesWithTheFlexDecoderGiven) {
    const std::string program = findRtl433();
    if (program.empty()) {
        GTEST_SKIP() << "rtl_433 not found on PATH (Debian package rtl-433; scripts/deps "
                        "installs it)";
    }
    for (const CaptureCase& c : twoSymbolCaptures()) {
        SCOPED_TRACE(c.file);
        const Analysis a = app::analyze(readCapture(kCaptures + "/" + c.file), "remote");
        ASSERT_TRUE(a.row.has_value()) << a.reason;
        const std::vector<uint32_t> codes = rtl433Codes(program, a.flex, c.file);
        for (const uint64_t code : c.codes) {
            EXPECT_NE(std::find(codes.begin(), codes.end(), static_cast<uint32_t>(code)),
                      codes.end())
                << code << " with " << a.flex;
        }
    }
}

}  // namespace
}  // namespace ondrel::test
