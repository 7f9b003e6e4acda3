// The table of protocols: the built-in rows and their lookup, the rule for
// names, the rows a user writes in the codes file (every key checked, with
// its line), and the rtl_433 flex decoder of a row.
#include "app/protocols.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

#include "app/codes.h"
#include "app/flex.h"
#include "app/protocols_toml.h"
#include "tests/app/rows.h"

namespace ondrel::test {
namespace {

using app::Protocols;

TEST(Protocols, FindTheClassRowsByNumberAndTheOthersByName) {
    Protocols table;
    const int count = Ondrel::builtinProtocolCount();
    ASSERT_EQ(table.rows().size(), static_cast<size_t>(count) + 1);
    for (int n = 1; n <= count; n++) {
        ASSERT_NE(table.byNumber(n), nullptr);
        EXPECT_EQ(table.find(std::to_string(n)), table.byNumber(n));
    }
    EXPECT_EQ(table.byNumber(0), nullptr);
    EXPECT_EQ(table.find(std::to_string(count + 1)), nullptr);
    EXPECT_EQ(table.find("99999999999999999999"), nullptr);
    EXPECT_EQ(table.find(""), nullptr);
    const app::Row* family = table.find("selflearning");
    ASSERT_NE(family, nullptr);
    EXPECT_TRUE(family->builtin);
    EXPECT_EQ(family->label(), "selflearning");

    EXPECT_EQ(table.add(x10Row()), std::nullopt);
    // The class decodes its own rows; the row decoder all the others.
    const std::vector<Row> decoded = table.decoderRows();
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0].name, "selflearning");
    EXPECT_EQ(decoded[1].name, "x10");
    ASSERT_NE(table.find("x10"), nullptr);
    EXPECT_FALSE(table.find("x10")->builtin);
    EXPECT_EQ(table.find("x10")->number, 0);
    EXPECT_EQ(table.add(x10Row()), std::optional<std::string>("protocol 'x10' is defined twice"));
    Row named = x10Row();
    named.name = "SelfLearning";
    EXPECT_TRUE(table.add(named).has_value());
    EXPECT_EQ(table.rows().size(), static_cast<size_t>(count) + 2);
}

TEST(Protocols, ANameIsAWordThatIsNoNumberAndNoBuiltInName) {
    for (const char* good : {"x10", "gate-2", "A_b", "e"}) {
        EXPECT_TRUE(app::validProtocolName(good)) << good;
    }
    for (const char* bad : {"", "1", "10x", "-x", "x y", "x.y", "selflearning", "SELFLEARNING",
                            "\xc3\xa9t\xc3\xa9"}) {
        EXPECT_FALSE(app::validProtocolName(bad)) << bad;
    }
    EXPECT_TRUE(app::validProtocolName(std::string(64, 'x')));
    EXPECT_FALSE(app::validProtocolName(std::string(65, 'x')));
}

TEST(Protocols, ARowMustBeSendableAndItsFramesFindable) {
    EXPECT_EQ(app::checkRow(x10Row()), std::nullopt);
    EXPECT_EQ(app::checkRow(app::familyRow()), std::nullopt);
    for (const Row& row : app::classRows()) {
        EXPECT_EQ(app::checkRow(row), std::nullopt) << row.number;
    }
    Row noTrailer = x10Row();
    noTrailer.trailer.reset();
    EXPECT_EQ(app::checkRow(noTrailer),
              std::optional<std::string>("sync: its low (8 pulses) must be longer than every other "
                                         "phase of the frame (16 pulses), or give a trailer"));
    Row same = x10Row();
    same.one = same.zero;
    EXPECT_EQ(app::checkRow(same), std::optional<std::string>("zero and one must differ"));
    Row wide = x10Row();
    wide.bits = 65;
    EXPECT_EQ(app::checkRow(wide), std::optional<std::string>("bits must be 1 to 64 (got 65)"));
    // Halfway between the longest phase inside a frame and the low that ends it.
    EXPECT_EQ(app::separationUs(x10Row()), 560u * (16 + 72) / 2);
    EXPECT_EQ(app::separationUs(app::classRows()[0]), Ondrel::nSeparationLimit);
}

const char* const kX10 = R"([kitchen]
kind = "button"
code = 1

[protocols.x10]
pulse_us = 560
sync = [16, 8]       # high, low, in pulses
zero = [1, 1]
one = [1, 3]
sync_first = true
bits = 32
trailer = [1, 72]
repeat = 5
inverted = false
)";

Row readFrom(const std::string& text, const std::string& name) {
    const toml::table doc = toml::parse(std::string_view(text), std::string_view("codes.toml"));
    const toml::node* node = doc["protocols"][name].node();
    if (node == nullptr) {
        throw std::logic_error("no table " + name);
    }
    return app::readProtocolTable(name, *node, "codes.toml");
}

TEST(ProtocolTables, ReadTheIssuesExampleAndTheDefaults) {
    const Row row = readFrom(kX10, "x10");
    Row expected = x10Row();
    EXPECT_EQ(row.name, "x10");
    EXPECT_EQ(row.pulseUs, expected.pulseUs);
    EXPECT_EQ(row.sync, expected.sync);
    EXPECT_EQ(row.zero, expected.zero);
    EXPECT_EQ(row.one, expected.one);
    EXPECT_TRUE(row.syncFirst);
    EXPECT_EQ(row.bits, 32u);
    EXPECT_EQ(row.trailer, expected.trailer);
    EXPECT_EQ(row.repeat, 5u);
    EXPECT_FALSE(row.inverted);
    EXPECT_FALSE(row.builtin);

    const Row plain = readFrom(
        "[protocols.bell]\npulse_us = 400\nsync = [1, 20]\nzero = [1, 2]\n"
        "one = [1, 6]\nbits = 40\n",
        "bell");
    EXPECT_FALSE(plain.syncFirst);
    EXPECT_FALSE(plain.trailer.has_value());
    EXPECT_EQ(plain.repeat, 10u);
    EXPECT_FALSE(plain.inverted);
}

// Each error names the file, the line of the key at fault (of the table, for
// a key that is missing) and the key.
TEST(ProtocolTables, RefuseEveryKeyThatIsWrongWithItsLine) {
    const std::string head = "[protocols.x10]\n";                                // line 1
    const std::string good = "pulse_us = 560\nsync = [16, 8]\nzero = [1, 1]\n";  // 2 to 4
    const std::string tail = "one = [1, 3]\nbits = 32\nsync_first = true\ntrailer = [1, 72]\n";
    struct Case {
        std::string text;
        std::string name;
        std::string error;
    };
    const Case cases[] = {
        {head + good + "one = [1, 256]\nbits = 32\n", "x10",
         "codes.toml line 5: protocols.x10: one must be two numbers of pulses, 1 to 255"},
        {head + good + "one = [0, 3]\nbits = 32\n", "x10",
         "codes.toml line 5: protocols.x10: one must be two numbers of pulses, 1 to 255"},
        {head + good + "one = [1, 3, 4]\nbits = 32\n", "x10",
         "codes.toml line 5: protocols.x10: one must be two numbers of pulses, 1 to 255"},
        {head + good + "one = \"1, 3\"\nbits = 32\n", "x10",
         "codes.toml line 5: protocols.x10: one must be two numbers of pulses, 1 to 255"},
        {head + good + "one = [1.5, 3]\nbits = 32\n", "x10",
         "codes.toml line 5: protocols.x10: one must be two numbers of pulses, 1 to 255"},
        {head + good + tail + "colour = 3\n", "x10",
         "codes.toml line 9: protocols.x10: unknown key 'colour'"},
        {head + "sync = [16, 8]\nzero = [1, 1]\n" + tail, "x10",
         "codes.toml line 1: protocols.x10: pulse_us is missing"},
        {head + "pulse_us = 9\nsync = [16, 8]\nzero = [1, 1]\n" + tail, "x10",
         "codes.toml line 2: protocols.x10: pulse_us must be 10 to 10000 (got 9)"},
        {head + "pulse_us = \"560\"\nsync = [16, 8]\nzero = [1, 1]\n" + tail, "x10",
         "codes.toml line 2: protocols.x10: pulse_us must be a whole number"},
        {head + good + "one = [1, 3]\nbits = 65\n", "x10",
         "codes.toml line 6: protocols.x10: bits must be 1 to 64 (got 65)"},
        {head + good + "one = [1, 3]\n", "x10",
         "codes.toml line 1: protocols.x10: bits is missing"},
        {head + good + tail + "repeat = 0\n", "x10",
         "codes.toml line 9: protocols.x10: repeat must be 1 to 100 (got 0)"},
        {head + good + tail + "inverted = 1\n", "x10",
         "codes.toml line 9: protocols.x10: inverted must be true or false"},
        {head + good + "one = [1, 3]\nbits = 32\nsync_first = \"yes\"\n", "x10",
         "codes.toml line 7: protocols.x10: sync_first must be true or false"},
        {head + good + "one = [1, 1]\nbits = 32\n", "x10",
         "codes.toml line 1: protocols.x10: zero and one must differ"},
        {head + good + "one = [1, 3]\nbits = 32\nsync_first = true\n", "x10",
         "codes.toml line 1: protocols.x10: sync: its low (8 pulses) must be longer than every "
         "other phase of the frame (16 pulses), or give a trailer"},
        {"[protocols.7]\n" + good + tail, "7",
         "codes.toml line 1: protocols.7: a protocol name is a word, not a number"},
        {"[protocols.selflearning]\n" + good + tail, "selflearning",
         "codes.toml line 1: protocols.selflearning: 'selflearning' is the name of a built-in "
         "protocol"},
        {"[protocols.\"a b\"]\n" + good + tail, "a b",
         "codes.toml line 1: protocols.a b: a protocol name is a letter, then letters, digits, '-' "
         "and '_'"},
        {"[protocols]\nx10 = 5\n", "x10",
         "codes.toml line 2: protocols.x10 must be a table: [protocols.x10]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            readFrom(c.text, c.name);
            ADD_FAILURE() << "read without an error";
        } catch (const app::CodesError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// The flex decoders of the class's rows are those that the captures' README
// derives for rtl_433.
TEST(FlexSpec, OfTheClassRowsAreTheCapturesReadmes) {
    const char* const readme[] = {
        "n=P1,m=OOK_PWM,s=350,l=1050,t=63,g=5950,r=13562,bits=25,repeats>=2,invert,unique,get=@0:{"
        "24}:code",
        "n=P2,m=OOK_PWM,s=650,l=1300,t=117,g=3900,r=8125,bits=25,repeats>=2,invert,unique,get=@0:{"
        "24}:code",
        "n=P3,m=OOK_PWM,s=400,l=900,y=3000,t=72,g=4100,r=8875,bits=24,repeats>=2,invert,unique,get="
        "@"
        "0:{24}:code",
        "n=P4,m=OOK_PWM,s=380,l=1140,t=68,g=1710,r=2850,bits=25,repeats>=2,invert,unique,get=@0:{"
        "24}"
        ":code",
        "n=P5,m=OOK_PWM,s=500,l=1000,y=3000,t=90,g=4000,r=8750,bits=24,repeats>=2,invert,unique,"
        "get="
        "@0:{24}:code",
    };
    const std::vector<Row> rows = app::classRows();
    ASSERT_EQ(rows.size(), std::size(readme));
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(app::flexSpec(rows[i]), readme[i]);
    }
}

}  // namespace
}  // namespace ondrel::test
