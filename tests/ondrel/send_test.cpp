// ondrel send and ondrel switch as processes on a private air: what they put
// on air (decoded by the class's own receiver from a recording), what they
// print, and every refusal: its message, its exit status, and nothing on air.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gpio/sim/air.h"
#include "harness.h"
#include "send_support.h"

namespace ondrel_test {
namespace {

// The tests run the built tool against this small codes file, which the fixture writes anew for
// each of them, and wrap the runs in record() to learn what went on air. Refusals must leave the
// recording empty, while sends are decoded from it and compared as protocol, bits and value. Sends
// that must get through go by way of sendOnTime(), and a send still late after its last try is
// skipped, not failed. The last test leaves the fixture's air for a second one, which it has to
// name, watch and remove itself.
const char* const kCodes = R"([kitchen]
kind = "pair"
protocol = 1
bits = 24
pulse_us = 369
on = 21
off = 20

[bell]
kind = "button"
protocol = 2
bits = 24
pulse_us = 640
code = 9524879
)";

// SetUp runs before each test, so a test may overwrite the codes file, as the one with the broken
// file does, without any effect on the next.
class Send : public AirTest {
protected:
    void SetUp() override {
        AirTest::SetUp();
        codesFile = path("codes.toml");
        writeFile(codesFile, kCodes);
    }

    // Appends --codes to whatever is given, so the user's own codes file plays no part. A test of
    // the default file has to call runOnAir() directly, and extra environment entries are passed
    // on through env.
    Outcome ondrel(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.push_back("--codes");
        args.push_back(codesFile);
        return runOnAir(tool(), std::move(args), std::move(env));
    }

    std::string codesFile;
};

// The message may hold the word CODES, which stands for the path of the codes file and is filled
// in before the comparison. The match is case-sensitive and takes the first hit only, so 'ondrel
// codes' in the same message stays as it is.
struct Refusal {
    std::vector<std::string> args;
    std::string message;  // after "ondrel: "
    int status;
};

// Bad input is an error, never a silent nothing: one line naming what is
// wrong, status 2 for what was typed, and nothing of it on air.
TEST_F(Send, RefusesBadInputAndSendsNothing) {
    const Refusal cases[] = {
        {{"send", "21", "--bits", "33"}, "send: --bits must be 1 to 32 (got 33)", 2},
        {{"send", "21", "--bits", "0"}, "send: --bits must be 1 to 32 (got 0)", 2},
        {{"send", "21", "--bits", "x"}, "send: --bits must be 1 to 32 (got 'x')", 2},
        {{"send", "256", "--bits", "8"}, "send: CODE 0x00000100 (256) does not fit in 8 bits", 2},
        {{"send", "0x1FFFFFF"}, "send: CODE 0x01FFFFFF (33554431) does not fit in 24 bits", 2},
        {{"send", "21", "--protocol", "6"}, "send: --protocol must be 1 to 5 (got 6)", 2},
        {{"send", "21", "--protocol", "0"}, "send: --protocol must be 1 to 5 (got 0)", 2},
        {{"send", "21", "--pulse", "0"}, "send: --pulse must be 10 to 10000 (got 0)", 2},
        {{"send", "21", "--pulse=-350"}, "send: --pulse must be 10 to 10000 (got -350)", 2},
        {{"send", "21", "--pulse", "100000"}, "send: --pulse must be 10 to 10000 (got 100000)", 2},
        {{"send", "21", "--repeat", "0"}, "send: --repeat must be 1 to 100 (got 0)", 2},
        {{"send", "21", "--repeat", "101"}, "send: --repeat must be 1 to 100 (got 101)", 2},
        {{"send", "4294967296"},
         "send: CODE must be 0 to 4294967295, in decimal or 0x hex (got '4294967296')",
         2},
        {{"send", "12abc"},
         "send: CODE must be 0 to 4294967295, in decimal or 0x hex (got '12abc')",
         2},
        {{"send", "21", "on"}, "send: unexpected argument 'on' after the code", 2},
        {{"send"}, "send: nothing to send: give a CODE, a NAME, '-', --bitstring or --tristate", 2},
        {{"send", "--bitstring", "0120"},
         "send: --bitstring takes 1 to 32 characters 0 or 1 (got '0120')",
         2},
        {{"send", "--tristate", "0F2"},
         "send: --tristate takes 1 to 16 characters 0, 1 or F (got '0F2')",
         2},
        {{"send", "--bitstring", "0101", "--bits", "4"},
         "send: --bits does not apply to a code word: its length is the bit count",
         2},
        {{"send", "hall"}, "send: no learned code 'hall' in CODES (see 'ondrel codes')", 2},
        {{"send", "kitchen"}, "send: state: 'kitchen' is a pair: give on or off", 2},
        {{"send", "kitchen", "dim"},
         "send: state: 'kitchen' is a pair: give on or off (got 'dim')",
         2},
        {{"send", "bell", "on"},
         "send: state: 'bell' is a button, it has no on or off (got 'on')",
         2},
        {{"send", "kitchen", "on", "--bits", "8"},
         "send: --bits does not apply to a learned code: it has its own",
         2},
        {{"send", "-", "--repeat", "3"},
         "send: --repeat does not apply to '-': each line gives its own",
         2},
        {{"send", "a.b"},
         "send: 'a.b' is neither a code nor a name (a letter, then letters, digits, '-' and '_')",
         2},
        {{"switch", "a", "1101", "00100", "on"},
         "switch: GROUP must be five DIP switches, each 0 or 1 (got '1101')",
         2},
        {{"switch", "a", "11011", "0010x", "on"},
         "switch: DEVICE must be five DIP switches, each 0 or 1 (got '0010x')",
         2},
        {{"switch", "a", "11011", "00100", "maybe"},
         "switch: the state must be on or off (got 'maybe')",
         2},
        {{"switch", "b", "5", "1", "on"}, "switch: ADDRESS must be 1 to 4 (got '5')", 2},
        {{"switch", "b", "1", "0", "off"}, "switch: CHANNEL must be 1 to 4 (got '0')", 2},
        {{"switch", "c", "q", "1", "1", "on"},
         "switch: FAMILY must be a letter a to p (got 'q')",
         2},
        {{"switch", "c", "a", "1", "5", "on"}, "switch: DEVICE must be 1 to 4 (got '5')", 2},
        {{"switch", "d", "e", "1", "on"},
         "switch: GROUP must be a letter a to d (either case) (got 'e')",
         2},
        {{"switch", "d", "a", "4", "on"}, "switch: DEVICE must be 1 to 3 (got '4')", 2},
        {{"switch", "f", "1", "1", "on"}, "switch: SCHEME must be a, b, c, d or e (got 'f')", 2},
        {{"switch", "b", "1", "on"},
         "switch: scheme b takes 3 arguments (got 2): give a GROUP DEVICE, b ADDRESS CHANNEL, c "
         "FAMILY GROUP DEVICE or d GROUP DEVICE, then on or off",
         2},
        {{"switch", "b", "1", "1", "on", "--repeat", "200"},
         "switch: --repeat must be 1 to 100 (got 200)",
         2},
    };
    std::vector<Outcome> outcomes;
    const Recording onAir = record([&] {
        for (const Refusal& c : cases) {
            outcomes.push_back(ondrel(c.args));
        }
    });
    for (size_t i = 0; i < std::size(cases); i++) {
        const Refusal& c = cases[i];
        const Outcome& r = outcomes[i];
        std::string message = c.message;
        const size_t at = message.find("CODES");
        if (at != std::string::npos) {
            message.replace(at, 5, codesFile);
        }
        SCOPED_TRACE(c.message);
        EXPECT_EQ(r.err, "ondrel: " + message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.ending.exited) << describe(r.ending);
        EXPECT_EQ(r.ending.status, c.status);
    }
    EXPECT_TRUE(onAir.empty()) << toOok(onAir);
}

// A board that cannot be set up is a failure at run time: status 1. A codes
// file that does not parse is status 2 when --codes named it, 1 when it is
// the default one; either way it is left as it was and nothing goes on air.
TEST_F(Send, ABoardOrCodesFileThatFailsSendsNothing) {
    const std::string broken = std::string(kCodes) + "[hall\n";
    writeFile(codesFile, broken);
    const std::string config = path("config");
    const std::string defaultFile = config + "/ondrel/codes.toml";
    // mkdir makes one level at a time, so the outer folder comes first. Without both, the default
    // file could not be written and the last run would test nothing.
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((config + "/ondrel").c_str(), 0700), 0);
    writeFile(defaultFile, broken);
    Outcome noBoard;
    Outcome named;
    Outcome byDefault;
    const Recording onAir = record([&] {
        // This run also names the broken codes file, yet the board's error is the one expected: a
        // plain number needs no learned code.
        noBoard = ondrel({"send", "21"}, {"ONDREL_SIM_SETUP=fail"});
        named = ondrel({"send", "kitchen", "on"});
        // Run without the ondrel() helper, which would add --codes. XDG_CONFIG_HOME leads the tool
        // to config/ondrel/codes.toml instead, and the same parse error then ends with status 1
        // rather than 2.
        byDefault = runOnAir(tool(), {"send", "kitchen", "on"}, {"XDG_CONFIG_HOME=" + config});
    });
    EXPECT_EQ(noBoard.ending.status, 1) << describe(noBoard.ending);
    EXPECT_EQ(noBoard.err.rfind("ondrel: send: cannot set up the board", 0), 0u) << noBoard.err;
    EXPECT_EQ(named.ending.status, 2) << describe(named.ending);
    // Only the start is compared, up to the line number; the parser's own wording after it is left
    // free.
    EXPECT_EQ(named.err.rfind("ondrel: send: " + codesFile + " line 15: ", 0), 0u) << named.err;
    EXPECT_EQ(byDefault.ending.status, 1) << describe(byDefault.ending);
    EXPECT_EQ(byDefault.err.rfind("ondrel: send: " + defaultFile + " line 15: ", 0), 0u)
        << byDefault.err;
    EXPECT_EQ(readFile(codesFile), broken);
    EXPECT_EQ(readFile(defaultFile), broken);
    EXPECT_TRUE(onAir.empty()) << toOok(onAir);
}

// The out field is just the beginning of the expected line, as the number of frames that follows
// may vary with the host.
struct Sent {
    std::vector<std::string> args;
    Code code;
    std::string out;
};

// Each form puts its code on air as a receiver decodes it, and says so.
TEST_F(Send, EachFormSendsItsCode) {
    const Sent cases[] = {
        {{"send", "0x000015"}, {1, 24, 21}, "sent 0x000015 (21), protocol 1, 24 bits, 350 us"},
        {{"send", "9524879", "--protocol", "2", "--pulse", "640", "--repeat", "4"},
         {2, 24, 9524879},
         "sent 0x91568F (9524879), protocol 2, 24 bits, 640 us"},
        {{"send", "5", "--bits", "12", "--protocol", "3"},
         {3, 12, 5},
         "sent 0x005 (5), protocol 3, 12 bits, 100 us"},
        {{"send", "--bitstring", "010101"},
         {1, 6, 21},
         "sent 0x15 (21), protocol 1, 6 bits, 350 us"},
        {{"send", "--tristate", "00F00FF0FF0F"}, {1, 24, 0x041451}, "sent 0x041451 (267345)"},
        {{"switch", "a", "11011", "00100", "ON"},
         {1, 24, 0x041451},
         "sent 00F00FF0FF0F: 0x041451 (267345)"},
        {{"send", "kitchen", "off"},
         {1, 24, 20},
         "sent kitchen off: 0x000014 (20), protocol 1, 24 bits, 369 us"},
        {{"send", "bell"}, {2, 24, 9524879}, "sent bell: 0x91568F (9524879), protocol 2"},
    };
    std::string unjudged;
    for (const Sent& c : cases) {
        SCOPED_TRACE(c.out);
        Recording onAir;
        const Outcome r = sendOnTime([&] {
            Outcome o;
            onAir = record([&] { o = ondrel(c.args); });
            return o;
        });
        if (leftLate(r)) {
            EXPECT_EQ(r.ending.status, 1) << describe(r.ending);
            unjudged += "\n" + c.out + ": " + heldUp(r);
            continue;
        }
        EXPECT_EQ(r.ending.status, 0) << describe(r.ending) << r.err;
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        const std::set<Code> decoded = decodedCodes(onAir);
        EXPECT_EQ(decoded.count(c.code), 1u) << describeCodes(decoded);
        // A frame whose phases a busy host moved off protocol 3's widths can
        // fit protocol 5's, which the receiver tries after it: the same bits
        // and value under another protocol is that, any other code a fault.
        for (const Code& d : decoded) {
            EXPECT_TRUE(std::get<1>(d) == std::get<1>(c.code) &&
                        std::get<2>(d) == std::get<2>(c.code))
                << describeCodes(decoded);
        }
    }
    if (!unjudged.empty()) {
        GTEST_SKIP() << "every other form was judged" << unjudged;
    }
}

// Standard input: every good line is sent, a bad one is reported with its
// number and skipped, a release is not sent again, and the status says that
// a line was bad. A line that is no text, too long or unclear (a key given
// twice) is a bad line, and none of it goes on air.
TEST_F(Send, LinesOfStandardInputAreSentInTurn) {
    const std::string input = path("commands.jsonl");
    const char withNul[] = "{\"value\": 26}\0{\"value\": 27}\n";
    const std::string longLine = "{\"value\": 29, \"x\": \"" + std::string(1 << 20, ' ') + "\"}";
    writeFile(input,
              "{\"value\": 21}\n"
              "{\"value\": 22,\n"
              "\n"
              "{\"event\":\"release\",\"protocol\":1,\"bits\":24,\"value\":99,\"repeats\":9}\n"
              "{\"value\": 23, \"bits\": 33}\n"
              "{\"name\": \"kitchen\", \"state\": \"OFF\", \"repeat\": 4}\n"
              "{\"name\": \"garage\"}\n"
              "{\"value\": 24, \"value\": 25}\n" +
                  std::string(withNul, sizeof withNul - 1) + "{\"value\": 28, \"x\": \"\xff\"}\n" +
                  longLine + "\n");
    Recording onAir;
    const Outcome r = sendOnTime([&] {
        Outcome o;
        onAir = record([&] { o = runWithInput(airEnv(), "send - --codes " + codesFile, input); });
        return o;
    });
    if (leftLate(r)) {
        GTEST_SKIP() << heldUp(r);
    }
    EXPECT_EQ(r.ending.status, 1) << describe(r.ending);
    EXPECT_EQ(
        r.err,
        "ondrel: send: line 2: not JSON: parse error at line 1, column 14: syntax error while "
        "parsing object key - unexpected end of input; expected string literal\n"
        "ondrel: send: line 5: bits must be 1 to 32 (got 33)\n"
        "ondrel: send: line 7: name: no learned code 'garage'\n"
        "ondrel: send: line 8: key 'value' given twice\n"
        "ondrel: send: line 9: not text: a NUL byte at byte 14\n"
        "ondrel: send: line 10: not UTF-8 (got '{\"value\": 28, \"x\": \"\\xff\"}')\n"
        "ondrel: send: line 11: longer than 65536 bytes (got " +
            std::to_string(longLine.size()) + ")\n");
    EXPECT_EQ(withoutResent(r.out),
              "sent 0x000015 (21), protocol 1, 24 bits, 350 us: 10 frames on time\n"
              "sent kitchen off: 0x000014 (20), protocol 1, 24 bits, 369 us: 4 frames on time\n");
    const std::set<Code> decoded = decodedCodes(onAir);
    EXPECT_EQ(decoded, (std::set<Code>{{1, 24, 21}, {1, 24, 20}})) << describeCodes(decoded);
}

// What `ondrel listen --json` prints on one air, fed to `ondrel send -` on
// another, is heard there as the same code.
TEST_F(Send, ListenThenSendRoundTrip) {
    Process& first = start(tool(), {"listen", "--json"});
    // The listener must be on the air before the press is played, or it would miss it.
    waitForReceivers(1);
    play({pressOf(2, 650, 0x5A5A5A)});
    // A closing brace and a newline mark a complete JSON line. Only the first line is kept, so
    // that one press is sent on.
    ASSERT_TRUE(first.waitForOutput("}\n")) << first.out() << first.err();
    first.stop();
    const std::string line = first.out().substr(0, first.out().find('\n') + 1);
    ASSERT_NE(line.find("\"value\":5921370"), std::string::npos) << line;
    const std::string heard = path("heard.jsonl");
    writeFile(heard, line);

    // The process id keeps test programs that run at the same time off each other's air.
    const std::string other = "o" + std::to_string(getpid()) + "-round-trip";
    const std::vector<std::string> otherEnv{"ONDREL_SIM_AIR=" + other};
    Process::Options listen;
    listen.program = tool();
    listen.args = {"listen", "--json"};
    listen.env = otherEnv;
    Process second(listen);
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    // A timeout just ends this wait. The missing listener then shows up below, when no output
    // comes from it.
    while (ondrel::air::census(other).receivers < 1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const Outcome sent = sendOnTime([&] { return runWithInput(otherEnv, "send -", heard); });
    // The skip returns from the test, so the listener is stopped and the second air removed before
    // it, in that order.
    if (leftLate(sent)) {
        second.stop();
        ondrel::air::removeAir(other);
        GTEST_SKIP() << heldUp(sent);
    }
    EXPECT_EQ(sent.ending.status, 0) << describe(sent.ending) << sent.err;
    // EXPECT rather than ASSERT, so that the listener is stopped and the air removed even when
    // nothing was heard.
    EXPECT_TRUE(second.waitForOutput("}\n")) << second.out() << second.err();
    second.stop();
    ondrel::air::removeAir(other);

    const std::string echoed = second.out();
    // The comma after each number keeps a longer one from matching, such as 240 for 24 bits.
    // 5921370 is 0x5A5A5A, the code first played.
    for (const char* key : {"\"protocol\":2,", "\"bits\":24,", "\"value\":5921370,"}) {
        EXPECT_NE(echoed.find(key), std::string::npos) << key << " in " << echoed;
    }
}

}  // namespace
}  // namespace ondrel_test
