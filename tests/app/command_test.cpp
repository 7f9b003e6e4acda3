// One JSON line into a send command: the defaults, the keys of a listen event,
// learned names, and every refusal with the words it uses.
#include "app/command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/codes.h"
#include "app/protocols.h"

namespace {

using ondrel::app::Codes;
using ondrel::app::parseCommand;
using ondrel::app::ParseResult;
using Status = ParseResult::Status;

// The three entries cover the cases that a name can lead to: a pair with both codes, a button
// whose protocol and pulse differ from the defaults, and a pair that has no off code yet.
const char* const kCodesText = R"([kitchen]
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

[porch]
kind = "pair"
protocol = 1
bits = 24
pulse_us = 350
on = 5
)";

Codes codes() { return Codes::parse(kCodesText, "codes.toml"); }

// The rows below fill this by position, and the four ints in a row would swap without a compile
// error. idJson is the id as JSON text, so "abc" keeps its quotes, 7 has none, and a line without
// an id gives an empty string.
struct Good {
    const char* line;
    uint32_t value;
    int protocol;
    int bits;
    int pulseUs;
    int repeat;
    const char* name;
    const char* state;
    const char* idJson;
};

TEST(Command, ReadsEveryFormWithItsDefaults) {
    const Good cases[] = {
        {R"({"value": 21})", 21, 1, 24, 350, 10, "", "", ""},
        {R"({"code": "0x000015", "protocol": 2})", 21, 2, 24, 650, 10, "", "", ""},
        {R"({"code": 21, "protocol": 3, "bits": 8, "pulse_us": 120, "repeat": 4})", 21, 3, 8, 120,
         4, "", "", ""},
        {R"({"value": 21, "code": "0x15", "id": "abc"})", 21, 1, 24, 350, 10, "", "", R"("abc")"},
        {R"({"value": 4294967295, "bits": 32, "id": 7})", 0xFFFFFFFFu, 1, 32, 350, 10, "", "", "7"},
        {R"({"value": 5, "bits": 24.0, "repeat": 1})", 5, 1, 24, 350, 1, "", "", ""},
        // A listen event: every key but the sending ones ignored, the
        // measured pulse length taken, the learned name only an echo.
        {R"({"time":"2026-12-18T10:15:02.123456Z","event":"press","protocol":1,"bits":24,)"
         R"("value":9524879,"code":"0x91568F","pulse_us":368,"tristate":"F0F0","switch":[],)"
         R"("name":"hall","state":"on","durations_us":[11000,350]})",
         9524879, 1, 24, 368, 10, "", "", ""},
        {R"({"name": "kitchen", "state": "off", "repeat": 3})", 20, 1, 24, 369, 3, "kitchen", "off",
         ""},
        // A state in any case, as MQTT's /set takes it.
        {R"({"name": "kitchen", "state": "ON"})", 21, 1, 24, 369, 10, "kitchen", "on", ""},
        {R"({"name": "kitchen", "state": "Off"})", 20, 1, 24, 369, 10, "kitchen", "off", ""},
        // The same key in objects of their own is no key given twice.
        {R"({"value": 21, "switch": [{"state": "on"}, {"state": "off"}]})", 21, 1, 24, 350, 10, "",
         "", ""},
        {R"({"name": "bell", "protocol": 5, "bits": 4})", 9524879, 2, 24, 640, 10, "bell", "", ""},
    };
    const Codes learned = codes();
    for (const Good& c : cases) {
        SCOPED_TRACE(c.line);
        const ParseResult r = parseCommand(c.line, learned);
        ASSERT_EQ(r.status, Status::command) << r.error;
        EXPECT_EQ(r.command.value, c.value);
        EXPECT_EQ(r.command.protocol, c.protocol);
        EXPECT_EQ(r.command.bits, c.bits);
        EXPECT_EQ(r.command.pulseUs, c.pulseUs);
        EXPECT_EQ(r.command.repeat, c.repeat);
        EXPECT_EQ(r.command.name, c.name);
        EXPECT_EQ(r.command.state, c.state);
        EXPECT_EQ(r.command.idJson, c.idJson);
    }
}

// A codes file that defines a protocol of 32 bits and one of 64, and holds a
// pair of the self-learning family.
const char* const kProtocolsText = R"([protocols.x10]
pulse_us = 560
sync = [16, 8]
zero = [1, 1]
one = [1, 3]
sync_first = true
bits = 32
trailer = [1, 72]
repeat = 5

[protocols.wide]
pulse_us = 300
sync = [2, 12]
zero = [1, 1]
one = [1, 3]
bits = 64

[lamp]
kind = "pair"
protocol = "selflearning"
bits = 32
pulse_us = 262
on = 790123410
off = 790123394
)";

struct RowCase {
    const char* line;
    uint64_t value;
    const char* protocol;
    int bits;
    int pulseUs;
    int repeat;
    bool marked;
};

// Any protocol of the table: its row goes with the command, and bits, pulse
// and repeat default to the row's.
TEST(Command, ReadsProtocolsByNameWithTheirRowsDefaults) {
    const RowCase cases[] = {
        {R"({"code": "0x708F00FF", "protocol": "x10"})", 0x708F00FF, "x10", 32, 560, 5, false},
        {R"({"value": 1, "protocol": "x10", "pulse_us": 540, "repeat": 2})", 1, "x10", 32, 540, 2,
         false},
        {R"({"value": 5, "protocol": "selflearning"})", 5, "selflearning", 32, 265, 5, false},
        {R"({"value": 5, "protocol": "selflearning", "bits": 36})", 5, "selflearning", 36, 265, 5,
         true},
        {R"({"code": "0xF0E1D2C3B4A59687", "protocol": "wide"})", 0xF0E1D2C3B4A59687u, "wide", 64,
         300, 10, false},
        {R"({"value": 18446744073709551615, "protocol": "wide"})", UINT64_MAX, "wide", 64, 300, 10,
         false},
        {R"({"value": 21, "protocol": "2"})", 21, "2", 24, 650, 10, false},
        // A listen event of the family is a command too.
        {R"({"event":"press","protocol":"selflearning","bits":32,"value":790123410,)"
         R"("code":"0x2F185392","pulse_us":262,"switch":[{"scheme":"e","house":12345678,)"
         R"("unit":3,"group":false,"state":"on"}]})",
         790123410, "selflearning", 32, 262, 5, false},
        {R"({"name": "lamp", "state": "on"})", 790123410, "selflearning", 32, 262, 5, false},
        {R"({"name": "lamp", "state": "off", "repeat": 8})", 790123394, "selflearning", 32, 262, 8,
         false},
    };
    const Codes learned = Codes::parse(kProtocolsText, "codes.toml");
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.line);
        const ParseResult r = parseCommand(c.line, learned);
        ASSERT_EQ(r.status, Status::command) << r.error;
        EXPECT_EQ(r.command.value, c.value);
        EXPECT_EQ(r.command.protocol, ondrel::app::ProtocolLabel(c.protocol));
        EXPECT_EQ(r.command.bits, c.bits);
        EXPECT_EQ(r.command.pulseUs, c.pulseUs);
        EXPECT_EQ(r.command.repeat, c.repeat);
        EXPECT_EQ(r.command.marked, c.marked);
        const ondrel::app::Row* row = ondrel::app::rowOf(r.command);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->label(), c.protocol);
        EXPECT_EQ(ondrel::app::checkCommand(r.command), std::nullopt);
    }
}

TEST(Command, RefusesWhatTheProtocolsRowDoesNotTake) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"value": 21, "protocol": "x11"})",
         "protocol: no protocol 'x11' (1 to 5, or selflearning, x10, wide)"},
        {R"({"value": 21, "protocol": true})",
         "protocol must be 1 to 5 or the name of a protocol (got true)"},
        {R"({"value": 21, "protocol": 1.5})", "protocol must be a whole number (got 1.5)"},
        {R"({"value": 21, "protocol": "x10", "bits": 24})",
         "bits must be 32 for protocol x10 (got 24)"},
        {R"({"value": 21, "protocol": "selflearning", "bits": 24})",
         "bits must be 32 or 36 (its dim form) for protocol selflearning (got 24)"},
        {R"({"code": "0x1708F00FF", "protocol": "x10"})",
         "value 0x00000001708F00FF (6183387391) does not fit in 32 bits"},
        {R"({"value": 18446744073709551616, "protocol": "wide"})",
         "value must be 0 to 18446744073709551615 (got 1.8446744073709552e+19)"},
        {R"({"code": "0x10000000000000000", "protocol": "wide"})",
         "code must be a decimal number or 0x and hex digits, at most 0xFFFFFFFFFFFFFFFF "
         "(got \"0x10000000000000000\")"},
        // The class's protocols keep their 32 bits, whatever else the table has.
        {R"({"value": 4294967296, "protocol": 1, "bits": 32})",
         "value must be 0 to 4294967295 (got 4294967296)"},
    };
    const Codes learned = Codes::parse(kProtocolsText, "codes.toml");
    for (const auto& [line, message] : cases) {
        SCOPED_TRACE(line);
        const ParseResult r = parseCommand(line, learned);
        EXPECT_EQ(r.status, Status::error);
        EXPECT_EQ(r.error, message);
    }
    // A name of the codes file is no protocol without the file.
    EXPECT_EQ(parseCommand(R"({"value": 21, "protocol": "x10"})", Codes{}).error,
              "protocol: no protocol 'x10' (1 to 5, or selflearning)");
}

// A command names its row: without one (or with another protocol's) a name
// that is no built-in row's is refused rather than sent in some other row.
TEST(Command, ACommandWithoutItsRowIsRefused) {
    ondrel::app::SendCommand c;
    c.value = 1;
    c.bits = 32;
    c.protocol = "x10";
    EXPECT_EQ(ondrel::app::rowOf(c), nullptr);
    EXPECT_EQ(ondrel::app::checkCommand(c), "protocol: no protocol 'x10'");
    c.row = ondrel::app::familyRow();
    EXPECT_EQ(ondrel::app::rowOf(c), nullptr);
    EXPECT_EQ(ondrel::app::checkCommand(c), "protocol: no protocol 'x10'");
    c.protocol = 6;
    c.row.reset();
    EXPECT_EQ(ondrel::app::checkCommand(c), "protocol must be 1 to 5 (got 6)");
    c.protocol = ondrel::app::kFamilyName;
    EXPECT_EQ(ondrel::app::checkCommand(c), std::nullopt) << "a built-in row needs no row given";
    c.marked = true;
    EXPECT_EQ(ondrel::app::checkCommand(c),
              "the marked form of protocol selflearning has 36 bits (got 32)");
}

TEST(Command, SkipsReleasesAndBlankLines) {
    const Codes learned = codes();
    // The release line has a protocol, bits and value that would make a complete command. It is
    // skipped because of its event key; otherwise listen output fed back in would send a code for
    // the press and again for its release.
    for (const char* line : {"", "   \t",
                             R"({"event":"release","protocol":1,"bits":24,"value":21,)"
                             R"("repeats":9,"duration_ms":420})"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(parseCommand(line, learned).status, Status::skip);
    }
}

TEST(Command, RefusesBadLinesNamingTheField) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"value": 21, "bits": 33})", "bits must be 1 to 32 (got 33)"},
        {R"({"value": 21, "bits": 0})", "bits must be 1 to 32 (got 0)"},
        {R"({"value": 21, "protocol": 0})", "protocol must be 1 to 5 (got 0)"},
        {R"({"value": 21, "protocol": 6})", "protocol must be 1 to 5 (got 6)"},
        {R"({"value": 21, "pulse_us": 0})", "pulse_us must be 10 to 10000 (got 0)"},
        {R"({"value": 21, "pulse_us": -350})", "pulse_us must be 10 to 10000 (got -350)"},
        {R"({"value": 21, "pulse_us": 100000})", "pulse_us must be 10 to 10000 (got 100000)"},
        {R"({"value": 21, "repeat": 0})", "repeat must be 1 to 100 (got 0)"},
        {R"({"value": 21, "repeat": 101})", "repeat must be 1 to 100 (got 101)"},
        {R"({"value": 21, "bits": 24.5})", "bits must be a whole number (got 24.5)"},
        {R"({"value": 21, "repeat": "3"})", R"(repeat must be a whole number (got "3"))"},
        {R"({"value": 256, "bits": 8})", "value 0x00000100 (256) does not fit in 8 bits"},
        {R"({"code": "0x1FFFFFF"})", "value 0x01FFFFFF (33554431) does not fit in 24 bits"},
        {R"({"value": -1})", "value must be 0 to 4294967295 (got -1)"},
        {R"({"value": 4294967296})", "value must be 0 to 4294967295 (got 4294967296)"},
        {R"({"value": true})", "value must be 0 to 4294967295 (got true)"},
        {R"({"code": "0xZZ"})",
         R"(code must be a decimal number or 0x and hex digits, at most 0xFFFFFFFF (got "0xZZ"))"},
        {R"({"value": 21, "code": "0x16"})",
         R"(code "0x16" and value 21 differ: give one, or both the same)"},
        {R"({})", "no code: give value, code or name"},
        {R"({"event": "press"})", "no code: give value, code or name"},
        {R"({"name": "hall"})", "name: no learned code 'hall'"},
        {R"({"name": 5})", "name must be a string (got 5)"},
        {R"({"name": "kitchen"})", "state: 'kitchen' is a pair: give on or off"},
        {R"({"name": "kitchen", "state": "dim"})",
         "state: 'kitchen' is a pair: give on or off (got 'dim')"},
        {R"({"name": "porch", "state": "off"})", "state: 'porch' has no off code learned yet"},
        {R"({"name": "bell", "state": "on"})",
         "state: 'bell' is a button, it has no on or off (got 'on')"},
        {R"([1, 2])", "not a JSON object (got array)"},
        {R"("value")", "not a JSON object (got string)"},
        // A key given twice: which one is meant cannot be told.
        {R"({"value": 21, "value": 22})", "key 'value' given twice"},
        {R"({"value": 21, "switch": [{"state": "on", "state": "off"}]})",
         "key 'state' given twice"},
        {R"({"value": 21, "a\nb": 1, "a\nb": 2})", R"(key 'a\x0ab' given twice)"},
        // What a message shows of the line is quoted.
        {R"({"name": "h\u0000all\u001b[2J"})", R"(name: no learned code 'h\x00all\x1b[2J')"},
        {R"({"name": "kitchen", "state": "\t"})",
         R"(state: 'kitchen' is a pair: give on or off (got '\x09'))"},
        {R"({"name": "kitchen", "state": "onn"})",
         "state: 'kitchen' is a pair: give on or off (got 'onn')"},
    };
    const Codes learned = codes();
    for (const auto& [line, message] : cases) {
        SCOPED_TRACE(line);
        const ParseResult r = parseCommand(line, learned);
        EXPECT_EQ(r.status, Status::error);
        EXPECT_EQ(r.error, message);
    }
}

// A line is text of bounded size before it is JSON: every such refusal is
// one line of valid UTF-8, whatever bytes came.
TEST(Command, RefusesWhatIsNotTextOfBoundedSize) {
    const std::string longLine = "{\"value\": 21, \"x\": \"" + std::string(70000, 'a') + "\"}";
    const std::string deep = std::string(33, '[') + std::string(33, ']');
    const std::string longValue = R"({"value": ")" + std::string(1000, '7') + "\"}";
    const std::pair<std::string, std::string> cases[] = {
        {std::string("{\"value\":21}\0garbage", 20), "not text: a NUL byte at byte 13"},
        {"{\"value\":21,\"bits\":\"\xff\"}", "not UTF-8 (got '{\"value\":21,\"bits\":\"\\xff\"}')"},
        {"{\"value\":21\xc3}", "not UTF-8 (got '{\"value\":21\\xc3}')"},
        {longLine, "longer than 65536 bytes (got " + std::to_string(longLine.size()) + ")"},
        {std::string(65537, ' '), "longer than 65536 bytes (got 65537)"},
        {R"({"value": 21, "id": )" + deep + "}", "nested deeper than 32 levels"},
        {longValue,
         "value must be a decimal number or 0x and hex digits, at most 0xFFFFFFFF (got \"" +
             std::string(199, '7') + "...)"},
    };
    const Codes learned = codes();
    for (const auto& [line, message] : cases) {
        SCOPED_TRACE(message);
        const ParseResult r = parseCommand(line, learned);
        EXPECT_EQ(r.status, Status::error);
        EXPECT_EQ(r.error, message);
    }
    // As deep as allowed, and as long: a command still.
    const std::string deepest = std::string(31, '[') + std::string(31, ']');
    EXPECT_EQ(parseCommand(R"({"value": 21, "id": )" + deepest + "}", learned).status,
              Status::command);
    std::string longest = R"({"value": 21})";
    longest += std::string(ondrel::app::kMaxCommandBytes - longest.size(), ' ');
    EXPECT_EQ(parseCommand(longest, learned).status, Status::command);
}

TEST(Command, StatesInAnyCase) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"on", "on"},           {"ON", "on"},           {"On", "on"},
        {"oN", "on"},           {"off", "off"},         {"OFF", "off"},
        {"Off", "off"},         {"", std::nullopt},     {"o", std::nullopt},
        {" on", std::nullopt},  {"on\n", std::nullopt}, {"onn", std::nullopt},
        {"offf", std::nullopt}, {"1", std::nullopt},    {"true", std::nullopt},
    };
    for (const auto& [text, state] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ondrel::app::stateFromText(text), state);
    }
}

TEST(Command, MalformedJsonSaysWhere) {
    const ParseResult r = parseCommand(R"({"value": 21,)", codes());
    ASSERT_EQ(r.status, Status::error);
    EXPECT_EQ(r.error.rfind("not JSON: parse error at line 1, column 14", 0), 0u) << r.error;
    // JSON, but a number no double holds: the parser throws it otherwise.
    const ParseResult huge = parseCommand(R"({"value": 21, "x": 8e888})", codes());
    EXPECT_EQ(huge.status, Status::error);
    EXPECT_EQ(huge.error, "number overflow parsing '8e888'");
}

TEST(Command, ReadsCodesAsTyped) {
    const std::pair<const char*, uint32_t> good[] = {
        {"0", 0},
        {"21", 21},
        {"0x15", 21},
        {"0XfF", 255},
        {"0009", 9},
        {"4294967295", 0xFFFFFFFFu},
        {"0xFFFFFFFF", 0xFFFFFFFFu},
    };
    for (const auto& [text, value] : good) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ondrel::app::parseCodeText(text), value);
    }
    for (const char* text : {"", "0x", "-1", "+1", " 1", "1 ", "4294967296", "0x100000000", "12a",
                             "1.5", "0xG", "x15"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ondrel::app::parseCodeText(text), std::nullopt);
    }
    // 64 bits, for the rows that take them: the largest, and one more.
    EXPECT_EQ(ondrel::app::parseCodeText("18446744073709551615", UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(ondrel::app::parseCodeText("0xFFFFFFFFFFFFFFFF", UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(ondrel::app::parseCodeText("4294967296", UINT64_MAX), 4294967296u);
    for (const char* text :
         {"18446744073709551616", "0x10000000000000000", "99999999999999999999"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ondrel::app::parseCodeText(text, UINT64_MAX), std::nullopt);
    }
}

TEST(Command, CodeWordsAsTheClassSendsThem) {
    // The length of the word becomes the bit count, so leading zeros matter: 0101 is 5 in 4 bits,
    // not in 3.
    const auto bits = ondrel::app::fromBitString("0101");
    ASSERT_TRUE(bits);
    EXPECT_EQ(bits->value, 5u);
    EXPECT_EQ(bits->bits, 4);
    // Each character stands for two bits, so three characters give 6 bits and the value 7.
    const auto tri = ondrel::app::fromTriState("0F1");  // 00 01 11
    ASSERT_TRUE(tri);
    EXPECT_EQ(tri->value, 0b000111u);
    EXPECT_EQ(tri->bits, 6);
    // Sixteen characters fill all 32 bits, the longest word that fits.
    const auto full = ondrel::app::fromTriState("1111111111111111");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->value, 0xFFFFFFFFu);
    EXPECT_EQ(full->bits, 32);

    // The last word has 33 digits, one more than a 32-bit value holds.
    for (const char* word : {"", "012", "01 0", "010101010101010101010101010101010"}) {
        SCOPED_TRACE(word);
        EXPECT_FALSE(ondrel::app::fromBitString(word));
    }
    // Only a capital F is accepted. The last word has 17 characters, which would need 34 bits.
    for (const char* word : {"", "0f1", "0X", "01F01F01F01F01F01"}) {
        SCOPED_TRACE(word);
        EXPECT_FALSE(ondrel::app::fromTriState(word));
    }
}

// The lines of a descriptor, each bounded: an over-long one is dropped, its
// length told, and the lines after it read as they are.
TEST(Command, ReadsLinesWithinTheCap) {
    using Reader = ondrel::app::LineReader;
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string input =
        "one\n\n" + std::string(25, 'x') + "\ntwo\r\n" + std::string(70000, 'y') + "\nlast";
    ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
    ASSERT_EQ(std::fflush(file), 0);
    ASSERT_EQ(lseek(fileno(file), 0, SEEK_SET), 0);

    Reader reader(fileno(file), 20);
    struct Expected {
        Reader::Status status;
        std::string line;
        size_t length;
    };
    const Expected expected[] = {
        {Reader::Status::line, "one", 3},
        {Reader::Status::line, "", 0},
        {Reader::Status::tooLong, std::string(20, 'x'), 25},
        {Reader::Status::line, "two\r", 4},
        {Reader::Status::tooLong, std::string(20, 'y'), 70000},
        {Reader::Status::line, "last", 4},
        {Reader::Status::end, "", 0},
        {Reader::Status::end, "", 0},
    };
    std::string line;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.line);
        EXPECT_EQ(reader.next(line), e.status);
        EXPECT_EQ(line, e.line);
        EXPECT_EQ(reader.length(), e.length);
    }
    std::fclose(file);

    Reader closed(-1, 20);
    EXPECT_EQ(closed.next(line), Reader::Status::failed);
    EXPECT_EQ(closed.error(), EBADF);
}

}  // namespace
