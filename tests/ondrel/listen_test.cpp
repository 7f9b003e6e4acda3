// `ondrel listen` as a black box on a private air: real captures give one
// press per press with the value they are known to hold, held and repeated
// buttons give the events they should, and every way of calling it wrongly
// gives one line and status 2.
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/rtl433.h"
#include "capture_values.h"
#include "harness.h"

namespace ondrel_test {
namespace {

const char* tool() { return ONDREL_TOOL; }

bool rtl433Installed() { return !ondrel::app::findProgram("rtl_433").empty(); }

// A code that no capture holds. Its press, played after a recording, shows
// that the listener has dealt with everything before it: decodes reach the
// output in order.
constexpr uint32_t kSentinel = 0x0A5A5A;

// `repeats` frames of 24 bits at protocol 1 and 350 us. A frame lasts 128 * 350 us = 44.8 ms, so
// 67 of them are a button held for 3 s. The pause lengthens the last gap, which is in
// microseconds, hence the factor 1000.
Package burst(uint32_t code, int repeats, uint32_t pauseAfterMs = 0) {
    Package p = frames(1, 350, code, 24, repeats);
    p.back().gapUs += pauseAfterMs * 1000;
    return p;
}

// A package that starts after a long silence.
Package afterSilence(const std::vector<Package>& parts) {
    // The silence comes first and the parts follow in one package, so a pause inside a part is
    // kept as an ordinary gap.
    Package p{idle()};
    for (const Package& part : parts) {
        p.insert(p.end(), part.begin(), part.end());
    }
    return p;
}

// 6 decodes: enough for every --min-repeats the tests use.
Package sentinel() { return afterSilence({burst(kSentinel, 14)}); }

// One JSON object is expected per line. A line that is not JSON makes parse() throw, which fails
// the test, so stray text in the output cannot go unnoticed.
std::vector<nlohmann::json> jsonLines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// "press 613; release 613 x4; " up to the sentinel; a device's reading by
// its model: "press X10-RF; ".
std::string summary(const std::string& out) {
    std::string s;
    for (const nlohmann::json& j : jsonLines(out)) {
        if (j.value("value", 0u) == kSentinel) {
            break;
        }
        s += j["event"].get<std::string>() + " " +
             (j.contains("decoder") ? j.value("model", "?")
                                    : std::to_string(j["value"].get<uint32_t>()));
        if (j.contains("repeats")) {
            s += " x" + std::to_string(j["repeats"].get<uint32_t>());
        }
        s += "; ";
    }
    return s;
}

class Listen : public AirTest {
protected:
    // `receivers`: how many are on the air with this one.
    Process& startListen(std::vector<std::string> args, std::vector<std::string> env = {},
                         int receivers = 1) {
        // Returns once the listener is on the air, so that the caller can play at once. Where
        // others are already listening, `receivers` has to count them too, or the wait could end
        // before the new one is ready.
        args.insert(args.begin(), "listen");
        Process& p = start(tool(), std::move(args), std::move(env));
        waitForReceivers(receivers);
        return p;
    }

    // Plays the sentinel, waits for its event, stops the listener with
    // `signal` and checks that it ended cleanly.
    std::string finish(Process& p, int signal = SIGTERM,
                       const std::string& awaited = "\"value\":" + std::to_string(kSentinel)) {
        // The order matters: play the sentinel, wait until its event is printed, and only then
        // stop. A signal sent earlier could cut off events that are still on their way.
        play({sentinel()}, "sentinel.ook");
        // The default text is found in JSON output only. A listener that prints text needs
        // `awaited` to match its own form of the value.
        EXPECT_TRUE(p.waitForOutput(awaited)) << p.out() << p.err();
        const Ending e = p.stop(signal);
        EXPECT_TRUE(e.exited && e.status == 0) << describe(e);
        EXPECT_EQ(p.err(), "");
        return p.out();
    }
};

class ListenCapture : public Listen, public ::testing::WithParamInterface<CaptureValues> {};

// What rtl_433 reads in the captures beside the class's codes: a remote of
// another coding, and a thermometer heard behind a socket's remote. Its
// readings of the class's frames are never reported: those are the class's.
const std::map<std::string, std::string> kDevicesIn = {
    {"brennstuhl_rcs_2044_01_gfile009.ook", "press Oregon-v1; "},
    {"brennstuhl_rcs_2044_01_gfile021.ook", "press Oregon-v1; "},
    {"cardin_01_S466-TX2_01.ook", "press Cardin-S466; "},
    {"x10_01_record-x10-b1-on-001.ook", "press X10-RF; "},
};

TEST_P(ListenCapture, OnePressPerPressWithTheRemotesValue) {
    struct stat s;
    if (stat(Programs::capturesDir(), &s) != 0) {
        GTEST_SKIP() << "no captures folder at " << Programs::capturesDir();
    }
    const CaptureValues& c = GetParam();
    Process& p = startListen({"--json"});
    playFile(std::string(Programs::capturesDir()) + "/" + c.file);
    std::string expected;
    for (const uint32_t v : c.values) {
        expected += "press " + std::to_string(v) + "; ";
    }
    const auto device = kDevicesIn.find(c.file);
    if (device != kDevicesIn.end() && rtl433Installed()) {
        expected += device->second;
    }
    EXPECT_EQ(summary(finish(p)), expected);
}

INSTANTIATE_TEST_SUITE_P(Remotes, ListenCapture, ::testing::ValuesIn(kCaptureValues),
                         captureTestName<::testing::TestParamInfo<CaptureValues>>);

TEST_F(Listen, HeldButtonRepeatedPressAndEveryFrame) {
    // 3 s held, a pause, the same button again briefly.
    writeFile(path("held.ook"), toOok({afterSilence({burst(613, 67, 600), burst(613, 10)})}));

    // A null `expected` marks the run that prints every frame; its long summary is built in the
    // loop below.
    struct Case {
        std::vector<std::string> args;
        const char* expected;
        int signal;
    };
    // The class decodes every second frame after the first two: 32 decodes
    // of 67 frames, 4 of 10.
    const Case cases[] = {
        {{"--json"}, "press 613; press 613; ", SIGTERM},
        {{"--json", "--release"},
         "press 613; release 613 x32; press 613; release 613 x4; ",
         SIGINT},
        {{"--no-dedupe"}, nullptr, SIGTERM},
        {{"--min-repeats", "5"}, "press 613; ", SIGTERM},
    };
    // All of them hear one playing of the 4 s file; each stops at the first
    // sentinel, which the first finish() plays for all.
    std::vector<Process*> listeners;
    for (const Case& c : cases) {
        // The size is read before the push, so the first listener waits for 1 receiver, the second
        // for 2, and so on.
        listeners.push_back(&startListen(c.args, {}, static_cast<int>(listeners.size()) + 1));
    }
    playFile(path("held.ook"));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.args.back());
        // Each call plays a sentinel of its own, so the later listeners hear several. summary()
        // ends at the first, which makes the outputs comparable all the same.
        const std::string out = finish(*listeners[i], c.signal);
        if (c.expected != nullptr) {
            EXPECT_EQ(summary(out), c.expected);
            continue;
        }
        std::string every;
        // 32 decodes from the held burst and 4 from the short one make 36 frames.
        for (int f = 0; f < 36; ++f) {
            every += "frame 613; ";
        }
        EXPECT_EQ(summary(out), every);
    }
    waitForReceivers(0);
}

// The codes file is replaced while the listener runs, and the next press must take its name from
// the new content.
TEST_F(Listen, NamesLearnedCodesAndKeepsTheFieldsASendTakes) {
    writeFile(path("codes.toml"),
              "[kitchen]\nkind = \"pair\"\nprotocol = 1\nbits = 24\npulse_us = 350\non = 21\n"
              "off = 20\n");
    Process& p = startListen({"--raw", "--codes", path("codes.toml")});
    play({afterSilence({burst(20, 8)})});
    // The file may be rewritten only after the first event is out. Otherwise code 20 could be
    // looked up in the new file, which does not hold it.
    ASSERT_TRUE(p.waitForOutput("\"value\":20,")) << p.err();
    // Learned meanwhile, in another terminal: the next press has its name.
    writeFile(path("codes.toml"),
              "[hall]\nkind = \"button\"\nprotocol = 1\nbits = 24\n"
              "pulse_us = 350\ncode = 21\n");
    play({afterSilence({burst(21, 8)})});
    const std::vector<nlohmann::json> lines = jsonLines(finish(p));
    // One press each for 20, 21 and the sentinel.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["name"], "hall");
    // A button has no on or off half, so the key is absent, not empty.
    EXPECT_FALSE(lines[1].contains("state"));
    const nlohmann::json& j = lines[0];
    EXPECT_EQ(j["event"], "press");
    EXPECT_EQ(j["protocol"], 1);
    EXPECT_EQ(j["bits"], 24);
    EXPECT_EQ(j["value"], 20);
    EXPECT_EQ(j["code"], "0x000014");
    EXPECT_EQ(j["pulse_us"], 350);
    // Two bits make one character: 00 is 0, 01 is F and 11 is 1. The low eight bits of 20 are 00
    // 01 01 00, which gives 0FF0 at the end of the 12 characters.
    EXPECT_EQ(j["tristate"], "000000000FF0");
    EXPECT_EQ(j["name"], "kitchen");
    EXPECT_EQ(j["state"], "off");
    // 24 data bits and the sync, each with a high and a low: 2 * 25 = 50.
    EXPECT_EQ(j["durations_us"].size(), 50u);
    // Fixed key order: time first, the raw durations last.
    EXPECT_EQ(p.out().compare(0, 9, "{\"time\":\""), 0);
    // Key order has to be checked on the raw text, since nlohmann::json sorts the keys of a parsed
    // object.
    EXPECT_NE(p.out().find("\"state\":\"off\",\"durations_us\":["), std::string::npos);
}

TEST_F(Listen, TextWhenAsked) {
    Process& p = startListen({"--text", "--release"});
    play({afterSilence({burst(21, 10)})});
    // Text output has no "value" key, so the sentinel is recognised by its decimal value in
    // brackets: 0x0A5A5A is 678490.
    const std::string out = finish(p, SIGTERM, "(678490)");
    // 2026-12-18T10:15:02.123456Z press ...
    ASSERT_GT(out.size(), 28u);
    // The time itself differs on every run, so only its fixed characters are picked out: '-' at 4,
    // 'T' at 10, '.' at 19 and 'Z' at 26. The size check before it keeps these positions inside
    // the string.
    EXPECT_EQ(out.substr(4, 1) + out.substr(10, 1) + out.substr(19, 1) + out.substr(26, 1), "-T.Z")
        << out;
    // Compares the first line from its first blank on, which leaves out the time. 21 ends in the
    // bits 01 01 01, hence FFF.
    EXPECT_EQ(out.substr(out.find(' '), out.find('\n') - out.find(' ')),
              " press 0x000015 (21) P1 24 bits 350 us tristate 000000000FFF switch c:a/1/1/on");
    // Ten frames give 4 decodes, hence 4 repeats. The match stops after "in " because the duration
    // is measured.
    EXPECT_NE(out.find(" release 0x000015 (21) P1 24 bits 350 us tristate 000000000FFF switch "
                       "c:a/1/1/on, 4 repeats in "),
              std::string::npos)
        << out;
}

TEST_F(Listen, ToleranceIsTheReceiversOwn) {
    // Every high a tenth too long (up to 105 us, a 1's high): inside the
    // default tolerance of 60 % of the pulse length, outside 5 %.
    Package stretched = burst(613, 10);
    // Only the highs grow, 350 to 385 us and 1050 to 1155 us. Of 350 us, 60 % is 210 us, well
    // above both errors; 5 % is 17.5 us, which even the 35 us of a short high exceeds.
    for (Pulse& pulse : stretched) {
        pulse.pulseUs += pulse.pulseUs / 10;
    }
    writeFile(path("stretched.ook"), toOok({afterSilence({stretched})}));
    for (const char* tolerance : {"60", "5"}) {
        SCOPED_TRACE(tolerance);
        Process& p = startListen({"--json", "--tolerance", tolerance});
        playFile(path("stretched.ook"));
        // The sentinel is not stretched, so it decodes at 5 % as well. finish() therefore works in
        // both runs, and an empty summary means the stretched press was heard and turned down.
        EXPECT_EQ(summary(finish(p)), std::string(tolerance) == "60" ? "press 613; " : "");
        // The next startListen() waits for one receiver. If this one were still counted, the file
        // could be played before the new listener is ready.
        waitForReceivers(0);
    }
}

TEST_F(Listen, WrongUsageIsOneLineAndStatusTwo) {
    writeFile(path("bad.toml"), "[kitchen]\nkind = \"pair\"\nbits = 40\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The last case has two faults, a codes path in a missing folder and an option without its
    // value. The option is the one reported, so the arguments are checked before the codes file is
    // opened.
    const Case cases[] = {
        {{}, "ondrel: no command given (see 'ondrel help')"},
        {{"lisen"}, "ondrel: unknown command 'lisen' (see 'ondrel help')"},
        {{"help", "lisen"}, "ondrel: help: no command 'lisen' (see 'ondrel help')"},
        {{"listen", "--bogus"}, "ondrel: listen: unexpected argument '--bogus'"},
        {{"listen", "extra"}, "ondrel: listen: unexpected argument 'extra'"},
        {{"listen", "--window", "0"}, "ondrel: listen: --window must be 1 to 60000 (got 0)"},
        {{"listen", "--window", "5s"}, "ondrel: listen: --window must be 1 to 60000 (got 5s)"},
        {{"listen", "--min-repeats", "101"},
         "ondrel: listen: --min-repeats must be 1 to 100 (got 101)"},
        {{"listen", "--tolerance", "-1"}, "ondrel: listen: --tolerance must be 1 to 99 (got -1)"},
        {{"listen", "--protocols", "1,6"},
         "ondrel: listen: --protocols must list protocols 1 to 5, separated by commas (got '1,6')"},
        {{"listen", "--rx", "17"},
         "ondrel: listen: --rx: pin 17 is not on the board (pins 0 to 16 and 21 to 31; see the pin "
         "table)"},
        {{"listen", "--rx", "GPIO3x"}, "ondrel: listen: --rx: no pin of the board is GPIO3x"},
        {{"listen", "--rx", "seven"},
         "ondrel: listen: --rx must be a pin number or GPIO<n> (got 'seven')"},
        {{"listen", "--no-dedupe", "--release"}, "ondrel: listen: --release excludes --no-dedupe"},
        {{"listen", "--json", "--text"}, "ondrel: listen: --json excludes --text"},
        {{"listen", "--codes", path("bad.toml")},
         "ondrel: listen: " + path("bad.toml") + " line 3: kitchen: bits must be 1 to 32 (got 40)"},
        {{"listen", "--codes", path("missing/dir/codes.toml"), "--window"},
         "ondrel: listen: --window needs a value"},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.args) {
            name += a + " ";
        }
        SCOPED_TRACE(name);
        const Outcome r = runOnAir(tool(), c.args);
        // Status 2 and a prompt exit go together: `listen` has no time limit of its own here, so
        // accepting one of these calls would leave it running.
        EXPECT_TRUE(r.ending.exited && r.ending.status == 2) << describe(r.ending);
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
    // None of the refused calls may leave a receiver on the air.
    EXPECT_EQ(receivers(), 0);
}

// The decoders and rtl_433's own options: what is refused, with one line.
TEST_F(Listen, TheDecodersAndRtl433sOptionsAreCheckedBeforeAnythingRuns) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--decoders", "class,sdr"},
         "--decoders must list decoders class, rows and rtl_433, separated by commas (got "
         "'class,sdr')"},
        {{"--rtl433-option=-F", "--rtl433-option=csv"},
         "--rtl433-option: rtl_433 option '-F' is not allowed: ondrel feeds its input and reads "
         "its output"},
        {{"--decoders", "class,rows", "--rtl433-option=-R51"},
         "--rtl433-option: needs rtl_433 among the decoders (--decoders class,rows)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "listen");
        const Outcome r = runOnAir(tool(), args);
        EXPECT_TRUE(r.ending.exited && r.ending.status == 2) << describe(r.ending);
        EXPECT_EQ(r.err, "ondrel: listen: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// A device that rtl_433 reads is an event of its own, named from the codes
// file, in JSON and text; with --protocols only codes are reported; with
// rtl_433's own options only what they choose.
TEST_F(Listen, DevicesThatRtl433ReadsAreEventsOfTheirOwn) {
    if (!rtl433Installed()) {
        GTEST_SKIP() << "rtl_433 not found on PATH (Debian package rtl-433; scripts/deps installs "
                        "it)";
    }
    writeFile(path("codes.toml"),
              "[garden]\nkind = \"device\"\nmodel = \"Nexus-TH\"\nid = 181\nchannel = 2\n");
    Process& json = startListen({"--json", "--release", "--codes", path("codes.toml")});
    Process& text = startListen({"--text"}, {}, 2);
    Process& codes = startListen({"--json", "--protocols", "1"}, {}, 3);
    Process& chosen = startListen({"--json", "--rtl433-option=-R", "--rtl433-option=8"}, {}, 4);
    playFile(std::string(Programs::capturesDir()) + "/devices/nexus_01_gfile001.ook");
    playFile(std::string(Programs::capturesDir()) + "/devices/lacrosse_01_gfile001.ook");

    const std::vector<nlohmann::json> lines = jsonLines(finish(json));
    // One reading of the thermometer; two of the other, 29 ms apart: one press.
    EXPECT_EQ(summary(json.out()), "press Nexus-TH; release Nexus-TH x1; press LaCrosse-TX; ");
    ASSERT_GE(lines.size(), 2u);
    // time, event, decoder, rtl_433's keys in its order, name.
    EXPECT_NE(
        json.out().find(R"(","event":"press","decoder":"rtl_433","model":"Nexus-TH","id":181,)"
                        R"("channel":2,"battery_ok":0,"temperature_C":19.0,"humidity":71,)"
                        R"("name":"garden"})"
                        "\n"),
        std::string::npos)
        << json.out();
    EXPECT_EQ(lines[1]["name"], "garden");
    EXPECT_NE(
        finish(text, SIGTERM, "LaCrosse-TX")
            .find(" press Nexus-TH id 181 channel 2: battery_ok 0, temperature_C 19.0, humidity "
                  "71\n"),
        std::string::npos)
        << text.out();
    EXPECT_EQ(summary(finish(codes)), "");
    EXPECT_EQ(summary(finish(chosen)), "press LaCrosse-TX; ") << "decoder 8 alone";
}

// Without rtl_433 one line says so; the class's codes and the rows are
// heard as ever.
TEST_F(Listen, WithoutRtl433OneLineSaysSo) {
    Process& p = startListen({"--json"}, {"PATH=/nonexistent"});
    playFile(std::string(Programs::capturesDir()) + "/x10_01_record-x10-b1-on-001.ook");
    play({afterSilence({burst(21, 10)})});
    play({sentinel()}, "sentinel.ook");
    ASSERT_TRUE(p.waitForOutput("\"value\":" + std::to_string(kSentinel))) << p.err();
    const Ending e = p.stop(SIGTERM);
    EXPECT_TRUE(e.exited && e.status == 0) << describe(e);
    EXPECT_EQ(summary(p.out()), "press 21; ");
    EXPECT_EQ(p.err(),
              "ondrel: listen: rtl_433 not found: only the remotes' protocols are decoded, no "
              "other devices "
              "(apt-get install rtl-433)\n");
}

TEST_F(Listen, RunTimeFailuresAreStatusOne) {
    // The default codes file, not named on the command line, that does not
    // parse; and a board that cannot be set up.
    const std::string config = path("config");
    mkdir(config.c_str(), 0700);
    mkdir((config + "/ondrel").c_str(), 0700);
    writeFile(config + "/ondrel/codes.toml", "[kitchen\n");
    Outcome r = runOnAir(tool(), {"listen"}, {"XDG_CONFIG_HOME=" + config});
    EXPECT_TRUE(r.ending.exited && r.ending.status == 1) << describe(r.ending);
    // "ondrel: listen: " is 16 characters long, so this compares just the start of the message.
    EXPECT_EQ(r.err.compare(0, 16, "ondrel: listen: "), 0) << r.err;
    EXPECT_NE(r.err.find(config + "/ondrel/codes.toml line 1"), std::string::npos) << r.err;

    // The configuration folder does not exist here. A missing default codes file is no error, so
    // the board set-up is the failure that gets reported.
    r = runOnAir(tool(), {"listen"},
                 {"ONDREL_SIM_SETUP=fail", "XDG_CONFIG_HOME=" + path("nothing")});
    EXPECT_TRUE(r.ending.exited && r.ending.status == 1) << describe(r.ending);
    EXPECT_EQ(r.err, "ondrel: listen: cannot set up the board (backend sim)\n");
}

TEST_F(Listen, HelpAndVersionGoToStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        const char* begins;
    };
    const Case cases[] = {
        {{"--help"}, "Listens for, learns and sends"},
        {{"help"}, "Listens for, learns and sends"},
        {{"help", "listen"}, "Print one event per press"},
        {{"listen", "--help"}, "Print one event per press"},
        {{"--version"}, "ondrel "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome r = runOnAir(tool(), c.args);
        EXPECT_TRUE(r.ending.exited && r.ending.status == 0) << describe(r.ending);
        // Only the beginning is compared, which leaves the rest of the help text and the version
        // number free to change.
        EXPECT_EQ(r.out.compare(0, strlen(c.begins), c.begins), 0) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // The help of a command has to list its options too, not just the opening sentence checked
    // above.
    EXPECT_NE(runOnAir(tool(), {"help", "listen"}).out.find("--min-repeats"), std::string::npos);
}

}  // namespace
}  // namespace ondrel_test
