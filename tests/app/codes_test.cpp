// The learned codes file: what it reads and refuses, the text it writes back,
// and the safety of every write (atomic, mode, symlink, lock, a file that does
// not parse left alone).
#include "app/codes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ondrel::app::Codes;
using ondrel::app::CodesError;
using ondrel::app::Kind;
using ondrel::app::LearnedCode;

const char* const kExample = R"([kitchen]            # a socket
kind = "pair"
protocol = 1
bits = 24
pulse_us = 369
on = 21
off = 20

[bell]
kind = "button"      # or "sensor"
protocol = 1
bits = 24
pulse_us = 368
code = 9524879
)";

// Protocol and bits stay at the LearnedCode defaults. These have to be protocol 1 and 24 bits,
// because the result is compared with entries parsed from text that says so. The 350 is also the
// pulse that a protocol 1 entry gets when its table gives none.
LearnedCode pair(const std::string& name, uint32_t on, uint32_t off) {
    LearnedCode c;
    c.name = name;
    c.kind = Kind::pair;
    c.pulseUs = 350;
    c.on = on;
    c.off = off;
    return c;
}

// Sets code and leaves on and off empty, since a button has one code where a pair has two.
// Protocol and bits are the defaults, as in pair().
LearnedCode button(const std::string& name, uint32_t code) {
    LearnedCode c;
    c.name = name;
    c.kind = Kind::button;
    c.pulseUs = 350;
    c.code = code;
    return c;
}

// Binary mode keeps the bytes as they are, so a comparison covers line ends too. An empty or
// unreadable file gives an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held. The stream closes when the function returns, so the text is flushed
// before the code under test opens the file.
void writeAll(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

TEST(Codes, ReadsTheFileAsAPersonWritesIt) {
    const Codes codes = Codes::parse(kExample, "codes.toml");
    ASSERT_EQ(codes.entries().size(), 2u);
    // Whole entries are compared with ==, so a stray value in a field the file does not mention
    // would fail here as well. The helper's pulse of 350 is replaced by the file's 369 first.
    LearnedCode kitchen = pair("kitchen", 21, 20);
    kitchen.pulseUs = 369;
    EXPECT_EQ(codes.entries()[0], kitchen);
    LearnedCode bell = button("bell", 9524879);
    bell.pulseUs = 368;
    EXPECT_EQ(codes.entries()[1], bell);

    // A lookup needs protocol, length and code to agree. For a pair the matching half gives the
    // state, so 21 is kitchen's "on". A button has a single code and reports an empty state.
    const auto on = codes.lookup(1, 24, 21);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->name, "kitchen");
    EXPECT_EQ(on->state, "on");
    const auto ring = codes.lookup(1, 24, 9524879);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->name, "bell");
    EXPECT_EQ(ring->state, "");
    EXPECT_FALSE(codes.lookup(2, 24, 21));  // another protocol
    EXPECT_FALSE(codes.lookup(1, 25, 21));  // another length
    EXPECT_FALSE(codes.lookup(1, 24, 22));
}

TEST(Codes, RefusesWhatIsNotACodeWithItsLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"[a]\nkind =\n",
         "f.toml line 2: Error while parsing key-value pair: expected value, saw '\\n'"},
        {"[a]\nkind = \"button\"\ncode = 1\n[a]\n",
         "f.toml line 4: Error while parsing table header: cannot redefine existing table 'a'"},
        {"x = 1\n", "f.toml line 1: 'x' must be a table: [x]"},
        {"[1st]\nkind = \"button\"\ncode = 1\n",
         "f.toml line 1: '1st' is not a name: a letter, then letters, digits, '-' and '_'"},
        {"[\"a b\"]\nkind = \"button\"\ncode = 1\n",
         "f.toml line 1: 'a b' is not a name: a letter, then letters, digits, '-' and '_'"},
        {"[a]\ncode = 1\n", "f.toml line 1: a: kind is missing (pair, button or sensor)"},
        {"[a]\nkind = \"lamp\"\ncode = 1\n",
         "f.toml line 2: a: kind must be \"pair\", \"button\" or \"sensor\""},
        {"[a]\nkind = \"button\"\ncode = 1\ncolour = 2\n",
         "f.toml line 4: a: unknown key 'colour'"},
        {"[a]\nkind = \"button\"\nbits = 40\ncode = 1\n",
         "f.toml line 3: a: bits must be 1 to 32 (got 40)"},
        {"[a]\nkind = \"button\"\nprotocol = 9\ncode = 1\n",
         "f.toml line 3: a: protocol must be 1 to 5 (got 9)"},
        {"[a]\nkind = \"button\"\npulse_us = 0\ncode = 1\n",
         "f.toml line 3: a: pulse_us must be 10 to 10000 (got 0)"},
        {"[a]\nkind = \"button\"\nbits = 8\ncode = 256\n",
         "f.toml line 4: a: code 256 does not fit in 8 bits"},
        {"[a]\nkind = \"button\"\ncode = \"21\"\n",
         "f.toml line 3: a: code must be a whole number"},
        {"[a]\nkind = \"button\"\ncode = -1\n",
         "f.toml line 3: a: code must be 0 to 4294967295 (got -1)"},
        {"[a]\nkind = \"pair\"\ncode = 1\n", "f.toml line 3: a: a pair has on and off, not code"},
        {"[a]\nkind = \"pair\"\n", "f.toml line 1: a: a pair needs on, off or both"},
        {"[a]\nkind = \"sensor\"\non = 1\n", "f.toml line 3: a: a sensor has code, not on"},
        {"[a]\nkind = \"button\"\n", "f.toml line 1: a: code is missing"},
    };
    // The trace adds the input text to a failure, which tells the cases apart. The checks in the
    // loop are non-fatal, so one bad case does not hide the ones after it.
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            (void)Codes::parse(text, "f.toml");
            ADD_FAILURE() << "parsed";
        } catch (const CodesError& e) {
            // The whole message is compared, so rewording an error in the parser means changing
            // this table too.
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(Codes, NamesBeginWithALetter) {
    for (const char* name : {"a", "kitchen", "Hall-light_2", "x1"}) {
        EXPECT_TRUE(ondrel::app::validName(name)) << name;
    }
    // These are refused for different reasons: empty, a digit or a sign first, or a character
    // outside the allowed set. The accented letter is two UTF-8 bytes, neither of them an ASCII
    // letter. A leading digit is ruled out even where letters follow, as in 0x15, so a name cannot
    // be mistaken for a number.
    for (const char* name :
         {"", "1", "21", "0x15", "-a", "_a", "a b", "a.b", "caf\xc3\xa9", "a/b", "on", "off"}) {
        const bool valid = ondrel::app::validName(name);
        // "on" and "off" are names like any other; the rest are not.
        EXPECT_EQ(valid, std::string(name) == "on" || std::string(name) == "off") << name;
    }
    // The length limit is 64 characters, checked on both sides of the edge.
    EXPECT_TRUE(ondrel::app::validName(std::string(64, 'a')));
    EXPECT_FALSE(ondrel::app::validName(std::string(65, 'a')));
}

// A change rewrites only the entry it touches: the person's comments and the
// other entries stay byte for byte.
TEST(Codes, WritesBackOnlyWhatChanged) {
    // The gate's code is written in hex with a comment behind it. Nothing below touches that
    // entry, so both must survive. Had it been written anew, 0x1234 would have come out as 4660.
    const std::string text = std::string("# my remotes\n\n") + kExample +
                             "\n# the gate\n[gate]\nkind = \"sensor\"\ncode = 0x1234 # hex\n";
    Codes codes = Codes::parse(text, "codes.toml");
    // Without a change, text() gives back its input exactly, with comments and blank lines.
    EXPECT_EQ(codes.text(), text);

    // find() gives a pointer into codes, so the entry is copied here, edited, and handed back
    // through put().
    LearnedCode kitchen = *codes.find("kitchen");
    kitchen.off = 22;
    // A name that exists is replaced where it stands, and its header line keeps the comment. A new
    // name, like hall below, goes to the end of the file after a blank line.
    codes.put(kitchen);
    codes.put(button("hall", 7));
    // Removing tells whether the name was there, so the second call gives false. The bell's table
    // goes with the comment inside it, but "# the gate" stays, as it belongs to the table that
    // follows.
    ASSERT_TRUE(codes.remove("bell"));
    EXPECT_FALSE(codes.remove("bell"));
    EXPECT_EQ(codes.text(), R"(# my remotes

[kitchen]            # a socket
kind = "pair"
protocol = 1
bits = 24
pulse_us = 369
on = 21
off = 22

# the gate
[gate]
kind = "sensor"
code = 0x1234 # hex

[hall]
kind = "button"
protocol = 1
bits = 24
pulse_us = 350
code = 7
)");
    // And it reads back as what was put.
    const Codes again = Codes::parse(codes.text(), "codes.toml");
    EXPECT_EQ(*again.find("kitchen"), kitchen);
    // Kitchen, gate and hall: two were read besides the bell, one was added and the bell was
    // removed.
    EXPECT_EQ(again.entries().size(), 3u);
}

// Inline tables are TOML too; such a file cannot be edited entry by entry,
// so it is written out whole, every code kept.
TEST(Codes, AFileOfAnotherLayoutIsWrittenOutAnew) {
    // The entry gives just kind and code. The output below therefore also shows the values filled
    // in for the rest: protocol 1, 24 bits and a pulse of 350.
    Codes codes = Codes::parse("bell = { kind = \"button\", code = 5 }\n", "codes.toml");
    ASSERT_EQ(codes.entries().size(), 1u);
    codes.put(pair("kitchen", 21, 20));
    EXPECT_EQ(codes.text(),
              "[bell]\nkind = \"button\"\nprotocol = 1\nbits = 24\npulse_us = 350\ncode = 5\n\n"
              "[kitchen]\nkind = \"pair\"\nprotocol = 1\nbits = 24\npulse_us = 350\non = 21\n"
              "off = 20\n");
}

TEST(Codes, RefusesToStoreWhatWouldNotReadBack) {
    // put() applies the file's rules before it stores anything. If it did not, the next write
    // would leave a file that the parser refuses, and all codes in it would be out of reach.
    Codes codes;
    EXPECT_THROW(codes.put(button("2nd", 1)), std::invalid_argument);
    // 256 needs nine bits, so it is one too large for a length of 8.
    LearnedCode wide = button("wide", 256);
    wide.bits = 8;
    EXPECT_THROW(codes.put(wide), std::invalid_argument);
    // On and off are both valid here. The extra code is what makes it wrong, since a pair may not
    // have one.
    LearnedCode half = pair("half", 1, 2);
    half.code = 3;
    EXPECT_THROW(codes.put(half), std::invalid_argument);
    // A refused put() leaves the set as it was, without a half-stored entry.
    EXPECT_TRUE(codes.entries().empty());
}

// --- devices that rtl_433 reads --------------------------------------------

const char* const kDevices = R"(# the garden
[garden]
kind = "device"
model = "Nexus-TH"
id = 181            # as rtl_433 prints it
channel = 2
keys = ["battery_ok", "temperature_C", "humidity"]

[porch]
kind = "device"
model = "X10-RF"
id = 1
channel = "B"
keys = ["state"]
expire_after = 0
)";

// Builds a reading from literal JSON. Text that is not JSON throws, which fails the test rather
// than giving an empty reading.
nlohmann::ordered_json reading(const char* json) { return nlohmann::ordered_json::parse(json); }

// Read, named by their model, id and channel, written back as learned, and
// kept apart from codes: a device is never a code's name.
TEST(CodesDevices, AreKnownByModelIdAndChannel) {
    Codes codes = Codes::parse(std::string(kExample) + "\n" + kDevices, "codes.toml");
    ASSERT_EQ(codes.entries().size(), 4u);
    const LearnedCode garden = *codes.find("garden");
    EXPECT_EQ(garden.kind, Kind::device);
    EXPECT_EQ(garden.model, "Nexus-TH");
    // A DeviceValue holds the text and whether it was a bare number in the file. That flag decides
    // the quotes when it is written back: 181 has none, while the porch's channel "B" needs them.
    EXPECT_EQ(garden.id, (ondrel::app::DeviceValue{"181", true}));
    EXPECT_EQ(garden.channel, (ondrel::app::DeviceValue{"2", true}));
    EXPECT_EQ(garden.keys, (std::vector<std::string>{"battery_ok", "temperature_C", "humidity"}));
    // A missing expire_after and one of 0 are kept apart: the garden has no value at all, the
    // porch has 0. Treating them alike would lose what the person wrote.
    EXPECT_FALSE(garden.expireAfterSeconds);
    EXPECT_EQ(ondrel::app::deviceText(garden), "Nexus-TH id 181 channel 2");
    EXPECT_EQ(codes.find("porch")->channel, (ondrel::app::DeviceValue{"B", false}));
    EXPECT_EQ(codes.find("porch")->expireAfterSeconds, 0);

    // Model, id and channel must all match. The id is compared by its text, so "181" in quotes
    // still finds the garden. A reading that lacks the channel the file gives, or has no model,
    // finds nothing. Other keys, such as temperature_C, play no part.
    struct Case {
        const char* reading;
        const char* name;  // nullptr: no device of the file
    } const cases[] = {
        {R"({"model":"Nexus-TH","id":181,"channel":2,"temperature_C":19.5})", "garden"},
        {R"({"model":"Nexus-TH","id":"181","channel":2})", "garden"},
        {R"({"model":"Nexus-TH","id":182,"channel":2})", nullptr},
        {R"({"model":"Nexus-TH","id":181})", nullptr},
        {R"({"model":"X10-RF","id":1,"channel":"B","state":"ON"})", "porch"},
        {R"({"id":1,"channel":"B"})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reading);
        const LearnedCode* found = codes.findDevice(reading(c.reading));
        EXPECT_EQ(found == nullptr ? std::string("none") : found->name,
                  c.name == nullptr ? "none" : c.name);
    }
    // The devices in this file have no code set. Looking up 0 makes sure an unset code is not
    // taken for a code of zero.
    EXPECT_FALSE(codes.lookup(1, 24, 0)) << "a device is no code";

    // Learned from a reading whose text needs quoting: it reads back as it was.
    LearnedCode odd;
    odd.name = "odd";
    // Fills in the kind, model, id and channel from the reading. The name and the keys are set
    // here by the test.
    ASSERT_TRUE(ondrel::app::deviceFromReading(
        reading(R"({"model":"A \"quoted\" \\ model\n","id":-5,"channel":1.5})"), odd));
    odd.keys = {"temperature_C"};
    codes.put(odd);
    const Codes again = Codes::parse(codes.text(), "codes.toml");
    EXPECT_EQ(*again.find("odd"), odd) << codes.text();
    EXPECT_EQ(*again.find("garden"), garden);
    EXPECT_NE(codes.text().find("[odd]\nkind = \"device\"\nmodel = \"A \\\"quoted\\\" \\\\ "
                                "model\\u000A\"\nid = -5\nchannel = \"1.5\"\nkeys = "
                                "[\"temperature_C\"]\n"),
              std::string::npos)
        << codes.text();
}

TEST(CodesDevices, RefusesWhatIsNotADeviceWithItsLine) {
    // Devices and codes share the table form but not the keys, so mixing them is refused both
    // ways: code in a device, and model in a button. The message stands at the line of the key
    // that does not belong.
    const std::pair<const char*, const char*> cases[] = {
        {"[a]\nkind = \"device\"\n", "f.toml line 1: a: a device needs its model"},
        {"[a]\nkind = \"device\"\nmodel = 5\n",
         "f.toml line 3: a: model must be a string, as rtl_433 names the device"},
        {"[a]\nkind = \"device\"\nmodel = \"M\"\ncode = 5\n",
         "f.toml line 4: a: a device has model, id and channel, not code"},
        {"[a]\nkind = \"device\"\nmodel = \"M\"\nid = [1]\n",
         "f.toml line 4: a: id must be a whole number or a string"},
        {"[a]\nkind = \"device\"\nmodel = \"M\"\nkeys = \"humidity\"\n",
         "f.toml line 4: a: keys must be a list of strings"},
        {"[a]\nkind = \"device\"\nmodel = \"M\"\nexpire_after = -1\n",
         "f.toml line 4: a: expire_after must be 0 to 31536000 (got -1)"},
        {"[a]\nkind = \"button\"\ncode = 1\nmodel = \"M\"\n",
         "f.toml line 4: a: model is a device's, not a button's"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            Codes::parse(text, "f.toml");
            ADD_FAILURE() << "parsed";
        } catch (const CodesError& e) {
            // Both sides are C strings here, so they need a comparison of their contents.
            // EXPECT_EQ would compare the two pointers.
            EXPECT_STREQ(e.what(), message);
        }
    }
    Codes codes;
    // The model is what a reading is matched by first, so put() insists on it, just as the parser
    // does.
    LearnedCode noModel;
    noModel.name = "nothing";
    noModel.kind = Kind::device;
    EXPECT_THROW(codes.put(noModel), std::invalid_argument);
}

// --- protocols of the file's own, and codes of any row ----------------------

// A protocol defined between two codes and used by one above it; a pair of
// the self-learning family; the person's comments in and around them.
const char* const kWithProtocols = R"(# my remotes
[gate]
kind = "button"
protocol = "x10"
bits = 32
pulse_us = 560
code = 1888420095

# the X10 remotes of the hall
[protocols.x10]   # from rtl_433 -A
pulse_us = 560
sync = [16, 8]
zero = [1, 1]
one = [1, 3]    # a long gap is a 1
sync_first = true
bits = 32
trailer = [1, 72]
repeat = 5

[lamp]
kind = "pair"
protocol = "selflearning"
bits = 32
pulse_us = 262
on = 790123410
off = 790123394
)";

TEST(CodesProtocols, ReadsProtocolTablesAndCodesOfAnyRow) {
    const Codes codes = Codes::parse(kWithProtocols, "codes.toml");
    ASSERT_EQ(codes.entries().size(), 2u);
    // definedProtocols() gives the rows this file defines, while protocols() also holds the
    // built-in ones. Code that writes the file has to use the first, or built-in rows would end up
    // in it.
    const std::vector<ondrel::app::Row> defined = codes.definedProtocols();
    ASSERT_EQ(defined.size(), 1u);
    EXPECT_EQ(defined[0].name, "x10");
    EXPECT_EQ(defined[0].repeat, 5u);
    ASSERT_NE(codes.protocols().find("x10"), nullptr);
    ASSERT_NE(codes.protocols().find("1"), nullptr) << "the built-in rows come first";

    // The gate stands above the table that defines x10, so a protocol name has to be resolved
    // against the whole file and not just the lines read so far.
    const LearnedCode& gate = codes.entries()[0];
    EXPECT_EQ(gate.protocol, ondrel::app::ProtocolLabel("x10"));
    // The same number as the 1888420095 in the file, written in hex.
    EXPECT_EQ(gate.code, 0x708F00FFu);
    const LearnedCode& lamp = codes.entries()[1];
    EXPECT_EQ(lamp.protocol, ondrel::app::ProtocolLabel("selflearning"));
    EXPECT_EQ(lamp.pulseUs, 262);

    const auto on = codes.lookup("selflearning", 32, 790123410);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->name, "lamp");
    EXPECT_EQ(on->state, "on");
    ASSERT_TRUE(codes.lookup("x10", 32, 0x708F00FF));
    // A code is known by its protocol as well as its bits. Here the length and the value are the
    // gate's and just the protocol differs.
    EXPECT_FALSE(codes.lookup(1, 32, 0x708F00FF)) << "the same bits in another protocol";
}

// Changing, adding and removing codes leaves the protocol tables and every
// comment as the person wrote them; a family code says what it switches.
TEST(CodesProtocols, WritesCodesAroundTheProtocolTablesAsWritten) {
    Codes codes = Codes::parse(kWithProtocols, "codes.toml");
    EXPECT_EQ(codes.text(), kWithProtocols);
    LearnedCode gate = *codes.find("gate");
    gate.code = 1;
    codes.put(gate);
    LearnedCode lamp = *codes.find("lamp");
    // A pair may have one half alone. The off line must vanish from the text, and since the entry
    // is written anew, its on line gains the comment that explains it: 790123410 is 12345678
    // shifted left by 6, plus 16 for on, plus 2 for unit 3.
    lamp.off.reset();
    codes.put(lamp);
    LearnedCode dimmer;
    dimmer.name = "dimmer";
    dimmer.kind = Kind::button;
    dimmer.protocol = "selflearning";
    dimmer.bits = 36;
    dimmer.pulseUs = 265;
    // The shift needs 64 bits: 12345678 moved left by 10 is 12641974272, which is past 32 bits.
    // Adding 32 for the unit, counted from 0, and 7 for the level gives the 12641974311 expected
    // below.
    dimmer.code = (uint64_t{12345678} << 10) | (2u << 4) | 7u;  // house 12345678, unit 3, level 7
    codes.put(dimmer);
    EXPECT_EQ(codes.text(), R"(# my remotes
[gate]
kind = "button"
protocol = "x10"
bits = 32
pulse_us = 560
code = 1

# the X10 remotes of the hall
[protocols.x10]   # from rtl_433 -A
pulse_us = 560
sync = [16, 8]
zero = [1, 1]
one = [1, 3]    # a long gap is a 1
sync_first = true
bits = 32
trailer = [1, 72]
repeat = 5

[lamp]
kind = "pair"
protocol = "selflearning"
bits = 32
pulse_us = 262
on = 790123410  # switch e 12345678 3 on

[dimmer]
kind = "button"
protocol = "selflearning"
bits = 36
pulse_us = 265
code = 12641974311  # switch e 12345678 3 dim 7
)");
    // The comments added behind the codes must not disturb a later read.
    const Codes again = Codes::parse(codes.text(), "codes.toml");
    EXPECT_EQ(*again.find("gate"), gate);
    EXPECT_EQ(*again.find("lamp"), lamp);
    EXPECT_EQ(*again.find("dimmer"), dimmer);

    // The protocol table comes straight after the gate in the file. Removing the gate must stop
    // before it, although the gate was the one entry that used it.
    ASSERT_TRUE(codes.remove("gate"));
    EXPECT_NE(codes.text().find("[protocols.x10]   # from rtl_433 -A\n"), std::string::npos);
    EXPECT_EQ(Codes::parse(codes.text(), "codes.toml").definedProtocols().size(), 1u);
}

// A code of 64 bits beyond what a TOML integer holds is kept as 0x and hex
// digits, and reads back.
TEST(CodesProtocols, CodesOfSixtyFourBitsReadBack) {
    // A row of 64 bits is needed first, because a code is checked against the length of its
    // protocol.
    const std::string table =
        "[protocols.wide]\npulse_us = 300\nsync = [2, 12]\nzero = [1, 1]\none = [1, 3]\n"
        "bits = 64\n";
    Codes codes = Codes::parse(table, "codes.toml");
    LearnedCode big;
    big.name = "big";
    big.protocol = "wide";
    big.bits = 64;
    big.pulseUs = 300;
    // Its top bit is set, so it is larger than a signed 64-bit integer can hold, and a TOML
    // integer is signed. This is the case that has to go into quotes.
    big.code = 0xF0E1D2C3B4A59687u;
    codes.put(big);
    LearnedCode small = big;
    small.name = "small";
    // The largest value that still fits a TOML integer, so it is written as a plain number.
    // Together with the one above it pins the point where the form changes.
    small.code = 0x7FFFFFFFFFFFFFFFu;
    codes.put(small);
    const std::string text = codes.text();
    EXPECT_NE(text.find("code = \"0xF0E1D2C3B4A59687\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("code = 9223372036854775807\n"), std::string::npos) << text;
    const Codes again = Codes::parse(text, "codes.toml");
    EXPECT_EQ(*again.find("big"), big);
    EXPECT_EQ(*again.find("small"), small);
}

TEST(CodesProtocols, RefusesProtocolsAndCodesThatDoNotFitWithTheirLine) {
    const std::string x10 =
        "[protocols.x10]\npulse_us = 560\nsync = [16, 8]\nzero = [1, 1]\none = [1, 3]\n"
        "sync_first = true\nbits = 32\ntrailer = [1, 72]\n";
    // An undefined protocol is answered with those that exist, and the list grows by x10 once the
    // file defines it. The code 4294967296 is 2 to the power of 32, one more than 32 bits can
    // hold. A built-in name cannot be defined again, as a code using it would then be ambiguous.
    const std::pair<std::string, std::string> cases[] = {
        {"[a]\nkind = \"button\"\nprotocol = \"x11\"\ncode = 1\n",
         "f.toml line 3: a: protocol 'x11' is not defined (1 to 5, or selflearning)"},
        {"[a]\nkind = \"button\"\nprotocol = \"x11\"\ncode = 1\n" + x10,
         "f.toml line 3: a: protocol 'x11' is not defined (1 to 5, or selflearning, x10)"},
        {"[a]\nkind = \"button\"\nprotocol = true\ncode = 1\n",
         "f.toml line 3: a: protocol must be a whole number, or the name of a protocol in quotes"},
        {"[a]\nkind = \"button\"\nprotocol = \"x10\"\nbits = 24\ncode = 1\n" + x10,
         "f.toml line 4: a: bits must be 32 for protocol x10 (got 24)"},
        {"[a]\nkind = \"button\"\nprotocol = \"selflearning\"\nbits = 33\ncode = 1\n",
         "f.toml line 4: a: bits must be 32 or 36 (its dim form) for protocol selflearning (got "
         "33)"},
        {"[a]\nkind = \"button\"\nprotocol = \"x10\"\ncode = 4294967296\n" + x10,
         "f.toml line 4: a: code 4294967296 does not fit in 32 bits"},
        {"[a]\nkind = \"button\"\nprotocol = \"x10\"\ncode = -1\n" + x10,
         "f.toml line 4: a: code must be 0 to 18446744073709551615 (got -1)"},
        {"[a]\nkind = \"button\"\nprotocol = \"x10\"\ncode = \"0xZ\"\n" + x10,
         "f.toml line 4: a: code must be 0x and hex digits, at most 0xFFFFFFFFFFFFFFFF (got "
         "'0xZ')"},
        {"protocols = 5\n", "f.toml line 1: protocols must be tables: [protocols.NAME]"},
        {x10 + "colour = 1\n", "f.toml line 9: protocols.x10: unknown key 'colour'"},
        {"[protocols.selflearning]\npulse_us = 265\n",
         "f.toml line 1: protocols.selflearning: 'selflearning' is the name of a built-in "
         "protocol"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            (void)Codes::parse(text, "f.toml");
            ADD_FAILURE() << "parsed";
        } catch (const CodesError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // Nor is "protocols" a name for a code.
    Codes codes;
    // The word would pass the rule on letters, so it has a check and a message of its own. A code
    // of that name would collide with the [protocols.NAME] tables.
    EXPECT_FALSE(ondrel::app::validName("protocols"));
    EXPECT_EQ(ondrel::app::notANameText("protocols"),
              "'protocols' is not a name for a code: the file's [protocols.NAME] tables are its "
              "protocols");
    EXPECT_THROW(codes.put(button("protocols", 1)), std::invalid_argument);
    // An empty Codes has no x10. The length is 32, which is what x10 has elsewhere in these tests,
    // so the protocol's name is what put() refuses.
    LearnedCode unknown = button("gate", 1);
    unknown.protocol = "x10";
    unknown.bits = 32;
    EXPECT_THROW(codes.put(unknown), std::invalid_argument);
}

// A file of another layout is written out whole: its protocols too, as
// tables that read back as the same rows.
TEST(CodesProtocols, AFileOfAnotherLayoutKeepsItsProtocols) {
    // The gate gives no bits or pulse_us, so both come from its protocol's row: the output shows
    // 32 and 560, not the 24 and 350 that the bell gets from protocol 1.
    Codes codes = Codes::parse(
        "protocols.x10 = { pulse_us = 560, sync = [16, 8], zero = [1, 1], one = [1, 3], "
        "sync_first = true, bits = 32, trailer = [1, 72], repeat = 5 }\n"
        "gate = { kind = \"button\", protocol = \"x10\", code = 7 }\n",
        "codes.toml");
    codes.put(button("bell", 5));
    // Protocol tables come first, then the codes in their order with the new one last. A whole
    // rewrite also states settings that were left out, such as inverted = false.
    EXPECT_EQ(codes.text(),
              "[protocols.x10]\npulse_us = 560\nsync = [16, 8]\nzero = [1, 1]\none = [1, 3]\n"
              "sync_first = true\nbits = 32\ntrailer = [1, 72]\nrepeat = 5\ninverted = false\n\n"
              "[gate]\nkind = \"button\"\nprotocol = \"x10\"\nbits = 32\npulse_us = 560\n"
              "code = 7\n\n"
              "[bell]\nkind = \"button\"\nprotocol = 1\nbits = 24\npulse_us = 350\ncode = 5\n");
    const Codes again = Codes::parse(codes.text(), "codes.toml");
    ASSERT_EQ(again.definedProtocols().size(), 1u);
    EXPECT_EQ(again.definedProtocols()[0].trailer, codes.definedProtocols()[0].trailer);
    EXPECT_EQ(again.entries().size(), 2u);
}

// Gives each test a fresh folder of its own, so tests can run side by side and a listing shows
// exactly what a write left behind.
class CodesFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/ondrel-codes-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Goes through updateCodes, the path a real change takes. Returning true from the callback
    // asks for the file to be written; returning false leaves it alone. It is static and uses no
    // fixture state, so the writer threads can share it.
    static bool add(const std::string& path, const LearnedCode& c) {
        return ondrel::app::updateCodes(path, [&](Codes& codes) {
            codes.put(c);
            return true;
        });
    }

    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        names.reserve(4);
        for (const auto& e : fs::directory_iterator(dir)) {
            names.push_back(e.path().filename().string());
        }
        // Directory order is unspecified, so the names are sorted to compare them with a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

TEST_F(CodesFile, CreatesTheFileAndItsFolder) {
    // The "ondrel" folder does not exist yet: reading must cope with that, and the first write has
    // to create it.
    const std::string path = (dir / "ondrel" / "codes.toml").string();
    EXPECT_TRUE(Codes::load(path).entries().empty());  // missing: no codes yet
    ASSERT_TRUE(add(path, button("bell", 9)));
    EXPECT_EQ(*Codes::load(path).find("bell"), button("bell", 9));
    // Nothing left beside it: no temporary file, no lock file.
    std::vector<std::string> inside;
    for (const auto& e : fs::directory_iterator(dir / "ondrel")) {
        inside.push_back(e.path().filename().string());
    }
    EXPECT_EQ(inside, std::vector<std::string>{"codes.toml"});
}

TEST_F(CodesFile, AChangeThatIsDeclinedWritesNothing) {
    const fs::path path = dir / "codes.toml";
    writeAll(path, kExample);
    // The time catches a rewrite with the same bytes, which comparing the contents alone would
    // miss.
    const auto before = fs::last_write_time(path);
    // remove() gives false for a name that is not there. That passes through as the callback's
    // answer, so nothing is written and updateCodes reports false.
    EXPECT_FALSE(ondrel::app::updateCodes(path.string(), [](Codes& c) { return c.remove("x"); }));
    EXPECT_EQ(fs::last_write_time(path), before);
    EXPECT_EQ(readAll(path), kExample);
}

TEST_F(CodesFile, KeepsTheModeAndFollowsASymlink) {
    const fs::path real = dir / "real.toml";
    writeAll(real, kExample);
    // Set with chmod because the mode of a newly created file depends on the umask. 0640 is an
    // unusual enough mode that falling back to a default would likely show.
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    const fs::path link = dir / "codes.toml";
    // The target is relative, so it has to be resolved from the link's folder, not from the folder
    // the test runs in.
    fs::create_symlink("real.toml", link);

    ASSERT_TRUE(add(link.string(), button("hall", 3)));
    // symlink_status looks at the link itself. Renaming a new file over the link's own path would
    // have turned it into a regular file and left real.toml with the old text.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    struct stat st {};
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readAll(real), std::string(kExample) + "\n" +
                                 "[hall]\nkind = \"button\"\nprotocol = 1\nbits = 24\n"
                                 "pulse_us = 350\ncode = 3\n");
    EXPECT_EQ(listing(), (std::vector<std::string>{"codes.toml", "real.toml"}));
}

TEST_F(CodesFile, AFileThatDoesNotParseIsLeftAsItWas) {
    const fs::path path = dir / "codes.toml";
    const std::string broken = std::string(kExample) + "\n[hall\nkind = \"button\"\n";
    writeAll(path, broken);
    try {
        add(path.string(), button("porch", 1));
        ADD_FAILURE() << "wrote";
    } catch (const CodesError& e) {
        // rfind with position 0 is a test for a prefix. The rest of the message is the TOML
        // parser's own wording, which is left open here.
        EXPECT_EQ(std::string(e.what()).rfind(path.string() + " line 16: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(readAll(path), broken);
    // The failed change must not leave a temporary file behind either.
    EXPECT_EQ(listing(), std::vector<std::string>{"codes.toml"});
}

// Only a regular file of a person's size is read (or written through): a
// device, a FIFO or a directory would make a read that never ends or fails
// halfway, and each is an error that names it.
TEST_F(CodesFile, RefusesWhatIsNotARegularFileOfSaneSize) {
    const fs::path fifo = dir / "fifo.toml";
    // Opening a FIFO to read normally waits for a writer, and there is none here, so a plain open
    // would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge = dir / "huge.toml";
    // A single long comment is valid TOML, so the size is the one thing wrong with it. With "# "
    // and the newline it is 3 bytes over the limit.
    writeAll(huge, "# " + std::string(ondrel::app::kMaxCodesFileBytes, 'x') + "\n");
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/zero", "/dev/zero: not a regular file"},
        {fifo.string(), fifo.string() + ": not a regular file"},
        {dir.string(), dir.string() + ": not a regular file"},
        {huge.string(), huge.string() + ": larger than 4194304 bytes"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        // Reading and changing must both refuse, with the same message, since a change starts by
        // reading the file.
        for (const bool writing : {false, true}) {
            try {
                if (writing) {
                    add(path, button("porch", 1));
                } else {
                    (void)Codes::load(path);
                }
                ADD_FAILURE() << "read";
            } catch (const CodesError& e) {
                EXPECT_EQ(e.what(), message);
            }
        }
    }
    // 4194304 + 3 bytes, as it was made: the refused change did not cut or replace it.
    EXPECT_EQ(fs::file_size(huge), ondrel::app::kMaxCodesFileBytes + 3);
}

// What an error shows of the file is quoted: it goes into logs and JSON.
TEST(Codes, ErrorsQuoteWhatTheFileHolds) {
    // The TOML escapes turn into a real newline and an escape character in the name. Printed raw
    // they could split a log line or change a terminal, so the message shows them as \x0a and
    // \x1b.
    try {
        (void)Codes::parse("[\"a\\nb\\u001b\"]\nkind = \"button\"\ncode = 1\n", "codes.toml");
        ADD_FAILURE() << "parsed";
    } catch (const CodesError& e) {
        EXPECT_STREQ(e.what(),
                     "codes.toml line 1: 'a\\x0ab\\x1b' is not a name: a letter, then letters, "
                     "digits, '-' and '_'");
    }
    // The quoting is done by CodesError itself, so it covers any text given to it. The byte 0xff
    // is never valid in UTF-8, which JSON requires.
    EXPECT_STREQ(CodesError("line\nbreak \xff").what(), "line\\x0abreak \\xff");
}

// Before learn waits for a press: a file that could not be written is said at
// once. (Root may write any directory, so the cases here hold for root too.)
TEST_F(CodesFile, ToldBeforehandWhenTheFileCannotBeWritten) {
    const fs::path plain = dir / "plain";
    writeAll(plain, "");
    // No value means that a write should work. A folder that does not exist yet is no obstacle,
    // even several levels deep, because a write creates it.
    EXPECT_EQ(ondrel::app::codesNotWritable((dir / "codes.toml").string()), std::nullopt);
    EXPECT_EQ(ondrel::app::codesNotWritable((dir / "new" / "dirs" / "codes.toml").string()),
              std::nullopt);
    // A plain file in place of a folder fails for root too. The second path has a further missing
    // level below it, so the check must look upwards until it meets something that exists.
    EXPECT_EQ(ondrel::app::codesNotWritable((plain / "codes.toml").string()),
              "cannot write " + (plain / "codes.toml").string() + ": Not a directory");
    EXPECT_EQ(ondrel::app::codesNotWritable((plain / "sub" / "codes.toml").string()),
              "cannot write " + (plain / "sub" / "codes.toml").string() + ": Not a directory");
    // Root passes permission checks, so this part would fail when the tests run as root.
    if (geteuid() != 0) {
        const fs::path locked = dir / "locked";
        fs::create_directory(locked);
        // Readable and searchable but not writable: the folder can be looked into, yet no file can
        // be created in it.
        ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
        EXPECT_EQ(ondrel::app::codesNotWritable((locked / "codes.toml").string()),
                  "cannot write " + (locked / "codes.toml").string() + ": Permission denied");
        chmod(locked.c_str(), 0700);
    }
}

// Writers that run at once each add their names; the lock and the fresh read
// under it keep every one.
TEST_F(CodesFile, WritersAtOnceLoseNothing) {
    const std::string path = (dir / "codes.toml").string();
    std::vector<std::thread> writers;
    writers.reserve(4);
    for (int w = 0; w < 4; w++) {
        // w is captured by value, because the loop goes on changing it while the threads run. The
        // path is captured by reference and outlives them, as they are joined below.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 10; i++) {
                // Each name gets its own code, so the check can tell a mixed-up entry from a lost
                // one: w3n7 has 307. The writers are threads of one process, so the lock has to
                // hold between threads and not just between processes.
                add(path, button("w" + std::to_string(w) + "n" + std::to_string(i),
                                 static_cast<uint32_t>(w * 100 + i)));
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    const Codes codes = Codes::load(path);
    // Four writers with ten names each. A writer that changed an older copy of the file would drop
    // what others had added since, and the count would fall short.
    EXPECT_EQ(codes.entries().size(), 40u);
    for (int w = 0; w < 4; w++) {
        for (int i = 0; i < 10; i++) {
            const LearnedCode* c = codes.find("w" + std::to_string(w) + "n" + std::to_string(i));
            // Fatal on purpose, as the next line follows the pointer.
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->code, static_cast<uint32_t>(w * 100 + i));
        }
    }
}

// The environment is changed while no other thread runs.
// NOLINTBEGIN(concurrency-mt-unsafe)
TEST(CodesPath, FollowsTheXdgConvention) {
    // getenv points into the environment, and a later setenv may invalidate that text. The values
    // are therefore copied at once, and the pointers are used afterwards just to tell whether the
    // variable was set.
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = savedConfig != nullptr ? savedConfig : "";
    const char* savedHome = std::getenv("HOME");
    const std::string home = savedHome != nullptr ? savedHome : "";
    setenv("XDG_CONFIG_HOME", "/etc/xdg-test", 1);
    EXPECT_EQ(ondrel::app::defaultCodesPath(), "/etc/xdg-test/ondrel/codes.toml");
    // The XDG convention has relative paths ignored, so this must act as if the variable were
    // unset and fall back to .config under HOME.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(ondrel::app::defaultCodesPath(), "/home/u/.config/ondrel/codes.toml");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(ondrel::app::defaultCodesPath(), "/home/u/.config/ondrel/codes.toml");
    // Needed just when the variable was set before; otherwise the unsetenv above has already
    // restored that state.
    if (savedConfig != nullptr) {
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    }
    if (savedHome != nullptr) {
        setenv("HOME", home.c_str(), 1);
    }
}
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace
