// ondrel send and ondrel switch in protocols other than the class's, as
// processes on a private air: a protocol that the codes file defines and the
// self-learning family. What goes on air is read back by the app's row
// decoder from a recording, and by rtl_433 where it is installed (an
// independent decoder: its own -R 51 for the family, the flex decoder of the
// row for x10); what the tool prints and refuses; and `ondrel codes`.
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/codes.h"
#include "app/flex.h"
#include "app/protocols.h"
#include "app/row_decoder.h"
#include "app/selflearning.h"
#include "harness.h"
#include "send_support.h"

namespace ondrel_test {
namespace {

using ondrel::app::Row;
using ondrel::app::Word;

const char* const kCodes = R"([protocols.x10]
pulse_us = 560
sync = [16, 8]
zero = [1, 1]
one = [1, 3]
sync_first = true
bits = 32
trailer = [1, 72]
repeat = 5

[gate]
kind = "button"
protocol = "x10"
bits = 32
pulse_us = 560
code = 1888420095

[lamp]
kind = "pair"
protocol = "selflearning"
bits = 32
pulse_us = 265
on = 790123410
off = 790123394
)";

Row x10() { return *ondrel::app::Codes::parse(kCodes, "codes.toml").protocols().find("x10"); }

// house 12345678, unit 3
Word familyWord(ondrel::app::SwitchE::Action action, bool group = false, int level = 0) {
    ondrel::app::SwitchE e;
    e.house = 12345678;
    e.unit = 3;
    e.group = group;
    e.action = action;
    e.level = level;
    return ondrel::app::wordOf(e);
}

// Every frame that the row decoder reads in a recording of the air.
std::vector<Word> rowWords(const Recording& recording, const Row& row) {
    std::vector<Word> words;
    ondrel::app::RowDecoder decoder(
        {row}, [&](const ondrel::app::RowDecode& d) { words.push_back(d.word); });
    uint32_t now = 1000000;  // a long silence before the first edge
    decoder.onEdge({now, now, 0});
    for (const Phase& p : phasesOf(recording)) {
        now += p.us;
        decoder.onEdge({now, p.us, static_cast<uint8_t>(p.high ? 1 : 0)});
    }
    decoder.onIdle(now + 1000000);  // and after the last: its trailer's low ends it
    return words;
}

std::string describeWords(const std::vector<Word>& words) {
    std::ostringstream s;
    for (const Word& w : words) {
        s << "{0x" << std::hex << w.value << std::dec << " " << w.bits << " bits"
          << (w.marked ? " marked" : "") << "} ";
    }
    return words.empty() ? "nothing" : s.str();
}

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

class Rows : public AirTest {
protected:
    void SetUp() override {
        AirTest::SetUp();
        codesFile = path("codes.toml");
        writeFile(codesFile, kCodes);
    }

    Outcome ondrel(std::vector<std::string> args) {
        args.push_back("--codes");
        args.push_back(codesFile);
        return runOnAir(tool(), std::move(args));
    }

    // The command, recorded, until its frames left on time (kSendAttempts in
    // all); onAir gets the last recording.
    Outcome sendRecorded(const std::vector<std::string>& args, Recording& onAir,
                         const std::string& file = "record.ook") {
        return sendOnTime([&] {
            Outcome o;
            onAir = record([&] { o = ondrel(args); }, file);
            return o;
        });
    }

    std::string codesFile;
};

struct RowSend {
    std::vector<std::string> args;
    bool family;  // else x10
    Word word;
    std::string out;  // what it prints, less " (N sent)"
};

// Each form sends its word in its row, and says so.
TEST_F(Rows, EachFormSendsItsWordInItsRow) {
    using Action = ondrel::app::SwitchE::Action;
    const RowSend cases[] = {
        {{"send", "--protocol", "x10", "0x708F00FF"},
         false,
         {0x708F00FF, 32, false},
         "sent 0x708F00FF (1888420095), protocol x10, 32 bits, 560 us: 5 frames on time\n"},
        {{"send", "gate"},
         false,
         {0x708F00FF, 32, false},
         "sent gate: 0x708F00FF (1888420095), protocol x10, 32 bits, 560 us: 5 frames on time\n"},
        {{"switch", "e", "12345678", "3", "on"},
         true,
         familyWord(Action::on),
         "sent e:12345678/3/on: 0x2F185392 (790123410), protocol selflearning, 32 bits, 265 us: "
         "5 frames on time\n"},
        {{"switch", "e", "12345678", "3", "OFF", "--group", "--repeat", "3"},
         true,
         familyWord(Action::off, true),
         "sent e:12345678/3/off/group: 0x2F1853A2 (790123426), protocol selflearning, 32 bits, "
         "265 us: 3 frames on time\n"},
        {{"switch", "e", "12345678", "3", "dim", "7"},
         true,
         familyWord(Action::dim, false, 7),
         "sent e:12345678/3/dim/7: 0x2F1853827 (12641974311), protocol selflearning, 36 bits, "
         "265 us: 5 frames on time\n"},
        {{"send", "lamp", "off"},
         true,
         familyWord(Action::off),
         "sent lamp off: 0x2F185382 (790123394), protocol selflearning, 32 bits, 265 us: 5 "
         "frames on time\n"},
        {{"send", "--protocol", "selflearning", "--bits", "36", "12641974311"},
         true,
         familyWord(Action::dim, false, 7),
         "sent 0x2F1853827 (12641974311), protocol selflearning, 36 bits, 265 us: 5 frames on "
         "time\n"},
    };
    const Row x10Row = x10();
    std::string unjudged;
    for (const RowSend& c : cases) {
        SCOPED_TRACE(c.out);
        Recording onAir;
        const Outcome r = sendRecorded(c.args, onAir);
        if (leftLate(r)) {
            unjudged += "\n" + c.out + ": " + heldUp(r);
            continue;
        }
        EXPECT_EQ(r.ending.status, 0) << describe(r.ending) << r.err;
        EXPECT_EQ(withoutResent(r.out), c.out);
        EXPECT_EQ(r.err, "");
        const std::vector<Word> words =
            rowWords(onAir, c.family ? ondrel::app::familyRow() : x10Row);
        EXPECT_FALSE(words.empty()) << toOok(onAir);
        for (const Word& w : words) {
            EXPECT_EQ(w, c.word) << describeWords(words);
        }
        // Nothing of the class's protocols: a frame of another row is no
        // code of the class.
        EXPECT_TRUE(decodedCodes(onAir).empty()) << describeCodes(decodedCodes(onAir));
    }
    if (!unjudged.empty()) {
        GTEST_SKIP() << "every other form was judged" << unjudged;
    }
}

TEST_F(Rows, RefusesBadInputAndSendsNothing) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"switch", "e", "67108864", "3", "on"},
         "switch: HOUSE must be 0 to 67108863 (got 67108864)"},
        {{"switch", "e", "-1", "3", "on"}, "switch: HOUSE must be 0 to 67108863 (got -1)"},
        {{"switch", "e", "1", "0", "on"}, "switch: UNIT must be 1 to 16 (got 0)"},
        {{"switch", "e", "1", "17", "on"}, "switch: UNIT must be 1 to 16 (got 17)"},
        {{"switch", "e", "1", "x", "on"}, "switch: UNIT must be 1 to 16 (got 'x')"},
        {{"switch", "e", "1", "3", "dim", "16"}, "switch: LEVEL must be 0 to 15 (got 16)"},
        {{"switch", "e", "1", "3", "dim", "x"}, "switch: LEVEL must be 0 to 15 (got 'x')"},
        {{"switch", "e", "1", "3", "dim"}, "switch: dim needs a LEVEL, 0 to 15"},
        {{"switch", "e", "1", "3", "toggle"},
         "switch: the action must be on, off or dim (got 'toggle')"},
        {{"switch", "e", "1", "3", "on", "5"},
         "switch: LEVEL goes with dim only (got '5' after on)"},
        {{"switch", "e", "1", "3", "dim", "7", "--group"},
         "switch: --group goes with on or off, not dim"},
        {{"switch", "e", "1", "3"}, "switch: give HOUSE UNIT on|off, or HOUSE UNIT dim LEVEL"},
        {{"switch", "e", "1", "3", "on", "--protocol", "2"},
         "switch: --protocol does not apply to scheme e: it has its own ('selflearning')"},
        {{"switch", "a", "11011", "00100", "on", "--group"},
         "switch: --group goes with scheme e only"},
        {{"switch", "a", "11011", "00100", "on", "--protocol", "selflearning"},
         "switch: --protocol must be 1 to 5 (got 'selflearning')"},
        {{"send", "21", "--protocol", "x11"},
         "send: --protocol must be 1 to 5 or the name of a protocol: selflearning, x10 (got "
         "'x11')"},
        {{"send", "21", "--protocol", "x10", "--bits", "24"},
         "send: --bits must be 32 for protocol x10 (got 24)"},
        {{"send", "21", "--protocol", "selflearning", "--bits", "33"},
         "send: --bits must be 32 or 36 (its dim form) for protocol selflearning (got 33)"},
        {{"send", "0x1708F00FF", "--protocol", "x10"},
         "send: CODE 0x00000001708F00FF (6183387391) does not fit in 32 bits"},
        {{"send", "18446744073709551616", "--protocol", "x10"},
         "send: CODE must be 0 to 18446744073709551615, in decimal or 0x hex (got "
         "'18446744073709551616')"},
        {{"send", "gate", "--protocol", "x10"},
         "send: --protocol does not apply to a learned code: it has its own"},
        {{"send", "protocols"},
         "send: 'protocols' is not a name for a code: the file's [protocols.NAME] tables are its "
         "protocols"},
        {{"learn", "protocols"},
         "learn: 'protocols' is not a name for a code: the file's [protocols.NAME] tables are its "
         "protocols"},
        {{"listen", "--protocols", "1,x11"},
         "listen: --protocols must list protocols 1 to 5 or names of protocols (selflearning, "
         "x10), separated by commas (got '1,x11')"},
    };
    std::vector<Outcome> outcomes;
    const Recording onAir = record([&] {
        for (const auto& c : cases) {
            outcomes.push_back(ondrel(c.first));
        }
    });
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].second);
        EXPECT_EQ(outcomes[i].err, "ondrel: " + cases[i].second + "\n");
        EXPECT_EQ(outcomes[i].out, "");
        EXPECT_TRUE(outcomes[i].ending.exited) << describe(outcomes[i].ending);
        EXPECT_EQ(outcomes[i].ending.status, 2);
    }
    EXPECT_TRUE(onAir.empty()) << toOok(onAir);
    EXPECT_EQ(readFile(codesFile), kCodes);
}

// The protocols the file defines come first, then the codes of any row.
TEST_F(Rows, CodesListsTheFilesProtocolsAndCodesOfEveryRow) {
    const Outcome text = ondrel({"codes", "--text"});
    EXPECT_EQ(text.ending.status, 0) << text.err;
    EXPECT_EQ(text.out,
              "x10  protocol  32 bits, 560 us, 5 frames  sync 16/8 first, zero 1/1, one 1/3, "
              "trailer 1/72\n"
              "gate  button  protocol x10, 32 bits, 560 us  0x708F00FF (1888420095)\n"
              "lamp  pair  protocol selflearning, 32 bits, 265 us  on 0x2F185392 (790123410, "
              "e:12345678/3/on)  off 0x2F185382 (790123394, e:12345678/3/off)\n");
    const Outcome json = ondrel({"codes", "--json"});
    EXPECT_EQ(json.ending.status, 0) << json.err;
    EXPECT_EQ(json.out,
              R"({"kind":"protocol","protocol":"x10","pulse_us":560,"sync":[16,8],"zero":[1,1],)"
              R"("one":[1,3],"sync_first":true,"bits":32,"trailer":[1,72],"repeat":5,)"
              R"("inverted":false})"
              "\n"
              R"({"name":"gate","kind":"button","protocol":"x10","bits":32,"pulse_us":560,)"
              R"("code":1888420095})"
              "\n"
              R"({"name":"lamp","kind":"pair","protocol":"selflearning","bits":32,"pulse_us":265,)"
              R"("on":790123410,"off":790123394})"
              "\n");
}

// An independent decoder reads what the tool put on air: rtl_433's own
// decoder of the family (-R 51) the house code, state and group as sent; the
// flex decoder of the x10 row the code.
class RowsRtl433 : public Rows {
protected:
    void SetUp() override {
        Rows::SetUp();
        rtl433_ = findRtl433();
        if (rtl433_.empty()) {
            GTEST_SKIP() << "rtl_433 not found on PATH (Debian package rtl-433; scripts/deps "
                            "installs it)";
        }
    }
    // rtl_433's JSON lines that name a model, for what was recorded in file.
    std::vector<nlohmann::json> decode(const std::vector<std::string>& args,
                                       const std::string& file) {
        std::vector<std::string> all = {"-F", "json", "-M", "time:off"};
        all.insert(all.end(), args.begin(), args.end());
        const Outcome r = runRtl433(rtl433_, all, path(file));
        EXPECT_TRUE(r.ending.exited && r.ending.status == 0) << describe(r.ending) << r.err;
        std::vector<nlohmann::json> lines;
        std::istringstream s(r.out);
        for (std::string line; std::getline(s, line);) {
            const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.contains("model")) {
                lines.push_back(j);
            }
        }
        return lines;
    }
    std::string rtl433_;
};

TEST_F(RowsRtl433, ReadsTheFamilysHouseStateAndGroupAsSwitchESentThem) {
    const struct {
        std::vector<std::string> args;
        bool on;
        bool group;
    } cases[] = {
        {{"switch", "e", "12345678", "3", "on"}, true, false},
        {{"switch", "e", "12345678", "3", "off", "--group"}, false, true},
    };
    std::string unjudged;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[4]);
        Recording onAir;
        const Outcome r = sendRecorded(c.args, onAir, "family.ook");
        if (leftLate(r)) {
            unjudged += "\n" + heldUp(r);
            continue;
        }
        ASSERT_EQ(r.ending.status, 0) << r.err;
        const auto decoded = decode({"-R", "51"}, "family.ook");
        ASSERT_FALSE(decoded.empty()) << toOok(onAir);
        for (const nlohmann::json& j : decoded) {
            EXPECT_EQ(j["id"], 12345678) << j;
            EXPECT_EQ(j["state"], c.on ? "ON" : "OFF") << j;
            EXPECT_EQ(j["group"], c.group ? 1 : 0) << j;
        }
    }
    if (!unjudged.empty()) {
        GTEST_SKIP() << unjudged;
    }
}

TEST_F(RowsRtl433, ReadsTheCodeThatSendSentInAProtocolOfTheCodesFile) {
    Recording onAir;
    const Outcome r = sendRecorded({"send", "--protocol", "x10", "0x708F00FF"}, onAir, "x10.ook");
    if (leftLate(r)) {
        GTEST_SKIP() << heldUp(r);
    }
    ASSERT_EQ(r.ending.status, 0) << r.err;
    ondrel::app::FlexOptions options;
    options.toleranceShare = 0.3;  // a recording of a real-time sender
    const auto decoded =
        decode({"-R", "0", "-X", ondrel::app::flexSpec(x10(), options)}, "x10.ook");
    ASSERT_FALSE(decoded.empty()) << toOok(onAir);
    for (const nlohmann::json& j : decoded) {
        EXPECT_EQ(j["code"], 0x708F00FF) << j;
    }
}

// --- from a capture to a codes file, and back on air ---------------------------

// A code of protocol 1 that no capture holds: its press, played last, shows
// that the listener has dealt with everything before it.
constexpr uint32_t kSentinel = 0x0A5A5A;

std::vector<nlohmann::json> jsonLines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

class RowsEndToEnd : public Rows {
protected:
    // `ondrel listen --json` with the codes file of `codes` hears the
    // capture; its events up to the sentinel's.
    std::vector<nlohmann::json> listenTo(const std::string& codes, const std::string& capture) {
        Process& p = start(tool(), {"listen", "--json", "--codes", codes});
        waitForReceivers(1);
        playFile(capture);
        Package sentinel{idle()};
        const Package burst = frames(1, 350, kSentinel, 24, 14);
        sentinel.insert(sentinel.end(), burst.begin(), burst.end());
        play({sentinel}, "sentinel.ook");
        EXPECT_TRUE(p.waitForOutput("\"value\":" + std::to_string(kSentinel))) << p.err();
        const Ending end = p.stop(SIGTERM);
        EXPECT_TRUE(end.exited && end.status == 0) << describe(end);
        EXPECT_EQ(p.err(), "");
        std::vector<nlohmann::json> events;
        for (const nlohmann::json& j : jsonLines(p.out())) {
            if (j.value("value", uint64_t{0}) == kSentinel) {
                break;
            }
            events.push_back(j);
        }
        return events;
    }
};

// What `ondrel analyze` proposes for a capture of a remote the class does
// not know, appended whole to a codes file, makes `ondrel listen` report the
// capture's codes in that protocol, one press each, and nothing else: not
// rtl_433's reading of the same frames either. X10, and sensors whose frames
// two symbols describe.
class AnalysedCapture : public RowsEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(AnalysedCapture, AppendedToTheCodesFileItIsHeardAsItsCodes) {
    const std::string capture = std::string(Programs::capturesDir()) + "/" + GetParam();
    const Outcome analysed = runOnAir(tool(), {"analyze", "--json", "--name", "mine", capture});
    ASSERT_EQ(analysed.ending.status, 0) << analysed.err;
    std::vector<uint64_t> expected;
    const nlohmann::json analysis = nlohmann::json::parse(analysed.out);
    for (const nlohmann::json& c : analysis["codes"]) {
        expected.push_back(c["value"].get<uint64_t>());
    }
    ASSERT_FALSE(expected.empty());
    const std::string codes = path("mine.toml");
    writeFile(codes, "# my remotes\n");
    const Outcome proposal = runOnAir(tool(), {"analyze", "--name", "mine", capture});
    ASSERT_EQ(proposal.ending.status, 0) << proposal.err;
    std::ofstream(codes, std::ios::app) << proposal.out;

    std::vector<uint64_t> heard;
    for (const nlohmann::json& e : listenTo(codes, capture)) {
        EXPECT_EQ(e["event"], "press") << e;
        EXPECT_EQ(e.value("protocol", nlohmann::json()), "mine") << e;
        heard.push_back(e.value("value", uint64_t{0}));
    }
    EXPECT_EQ(heard, expected);
}

INSTANTIATE_TEST_SUITE_P(Captures, AnalysedCapture,
                         ::testing::Values("x10_01_record-x10-b1-on-001.ook",
                                           "devices/nexus_01_gfile001.ook",
                                           "devices/rubicson_01_gfile057.ook",
                                           "devices/auriol_01_gfile074.ook"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string s = info.param;
                             s = s.substr(s.find('/') + 1);
                             s = s.substr(0, s.find('_'));
                             return s;
                         });

// Issue 23's X10 end to end: the proposal for the capture, learned under a
// name; listen names the press; send of its code in that protocol is what
// rtl_433's own X10 decoder (-R 22) reads as button B1 on.
TEST_F(RowsEndToEnd, X10FromCaptureToListenAndBackToRtl433sX10Decoder) {
    const std::string capture =
        std::string(Programs::capturesDir()) + "/x10_01_record-x10-b1-on-001.ook";
    const std::string codes = path("x10.toml");
    const Outcome proposal = runOnAir(tool(), {"analyze", "--name", "x10", capture});
    ASSERT_EQ(proposal.ending.status, 0) << proposal.err;
    writeFile(codes, proposal.out + "\n[porch]\nkind = \"button\"\nprotocol = \"x10\"\n" +
                         "bits = 32\ncode = 0x708F00FF\n");
    const std::vector<nlohmann::json> events = listenTo(codes, capture);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["protocol"], "x10");
    EXPECT_EQ(events[0]["value"], 1888420095u);
    EXPECT_EQ(events[0]["code"], "0x708F00FF");
    EXPECT_EQ(events[0]["name"], "porch");

    const std::string rtl433 = findRtl433();
    if (rtl433.empty()) {
        GTEST_SKIP() << "rtl_433 not found on PATH (Debian package rtl-433): the send is not read "
                        "back";
    }
    Recording onAir;
    codesFile = codes;  // the proposal's row, not the fixture's
    const Outcome sent =
        sendRecorded({"send", "--protocol", "x10", "0x708F00FF"}, onAir, "x10.ook");
    if (leftLate(sent)) {
        GTEST_SKIP() << heldUp(sent);
    }
    ASSERT_EQ(sent.ending.status, 0) << sent.err;
    const Outcome r =
        runRtl433(rtl433, {"-F", "json", "-M", "time:off", "-R", "22"}, path("x10.ook"));
    ASSERT_EQ(r.ending.status, 0) << r.err;
    const std::vector<nlohmann::json> read = jsonLines(r.out);
    ASSERT_FALSE(read.empty()) << toOok(onAir);
    for (const nlohmann::json& j : read) {
        EXPECT_EQ(j["model"], "X10-RF") << j;
        EXPECT_EQ(j["channel"], "B") << j;
        EXPECT_EQ(j["id"], 1) << j;
        EXPECT_EQ(j["state"], "ON") << j;
    }
}

}  // namespace
}  // namespace ondrel_test
