// Scheme e: commands into the family's words and back, the event's reading,
// and the arguments of `ondrel switch e`.
#include "app/selflearning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::app {
namespace {

SwitchE command(uint32_t house, int unit, bool group, SwitchE::Action action, int level = 0) {
    SwitchE c;
    c.house = house;
    c.unit = unit;
    c.group = group;
    c.action = action;
    c.level = level;
    return c;
}

TEST(SchemeE, CommandsAreTheFamilysWordsAndReadBack) {
    using A = SwitchE::Action;
    const struct {
        SwitchE command;
        Word word;
    } cases[] = {
        // house code, group, on/off, unit field = UNIT - 1
        {command(12345678, 3, false, A::on), Word{(12345678ull << 6) | 0x10 | 2, 32, false}},
        {command(12345678, 3, false, A::off), Word{(12345678ull << 6) | 2, 32, false}},
        {command(kMaxHouse, 16, true, A::on), Word{0xFFFFFFFF, 32, false}},
        {command(0, 1, false, A::off), Word{0, 32, false}},
        // dim: house, group, the mark's place (0), unit field, level
        {command(12345678, 3, false, A::dim, 7),
         Word{(12345678ull << 10) | (2 << 4) | 7, 36, true}},
        {command(kMaxHouse, 16, true, A::dim, 15), Word{0xFFFFFFEFFull, 36, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(switchJson(c.command).dump());
        EXPECT_EQ(wordOf(c.command), c.word);
        EXPECT_EQ(readWord(c.word), c.command);
    }
    EXPECT_EQ(readWord(Word{1, 24, false}), std::nullopt);
    EXPECT_EQ(readWord(Word{1, 32, true}), std::nullopt);
    EXPECT_EQ(readWord(Word{1, 36, false}), std::nullopt);
}

TEST(SchemeE, TheEventsReadingInSwitch) {
    using A = SwitchE::Action;
    EXPECT_EQ(switchJson(command(12345678, 3, false, A::on)).dump(),
              R"({"scheme":"e","house":12345678,"unit":3,"group":false,"state":"on"})");
    EXPECT_EQ(switchJson(command(1, 16, true, A::off)).dump(),
              R"({"scheme":"e","house":1,"unit":16,"group":true,"state":"off"})");
    EXPECT_EQ(switchJson(command(12345678, 3, false, A::dim, 7)).dump(),
              R"({"scheme":"e","house":12345678,"unit":3,"group":false,"dim":7})");
    // Only a decode of the family's own row has the reading.
    const Word word = wordOf(command(5, 1, false, A::on));
    EXPECT_EQ(switchJsonOf(familyRow(), word), switchJson(command(5, 1, false, A::on)));
    Row lookalike = familyRow();
    lookalike.builtin = false;
    EXPECT_EQ(switchJsonOf(lookalike, word), std::nullopt);
    EXPECT_EQ(switchJsonOf(familyRow(), Word{5, 24, false}), std::nullopt);
}

TEST(SchemeE, ChecksEveryArgumentAndNamesIt) {
    using A = SwitchE::Action;
    using Args = std::vector<std::string>;
    const struct {
        Args args;
        bool group;
        std::optional<SwitchE> command;
        const char* error;
    } cases[] = {
        {{"12345678", "3", "on"}, false, command(12345678, 3, false, A::on), nullptr},
        {{"0", "1", "off"}, true, command(0, 1, true, A::off), nullptr},
        {{"67108863", "16", "dim", "15"},
         false,
         command(kMaxHouse, 16, false, A::dim, 15),
         nullptr},
        {{"67108864", "1", "on"},
         false,
         std::nullopt,
         "HOUSE must be 0 to 67108863 (got 67108864)"},
        {{"-1", "1", "on"}, false, std::nullopt, "HOUSE must be 0 to 67108863 (got -1)"},
        {{"0x10", "1", "on"}, false, std::nullopt, "HOUSE must be 0 to 67108863 (got '0x10')"},
        {{"1", "0", "on"}, false, std::nullopt, "UNIT must be 1 to 16 (got 0)"},
        {{"1", "17", "on"}, false, std::nullopt, "UNIT must be 1 to 16 (got 17)"},
        {{"1", "a", "on"}, false, std::nullopt, "UNIT must be 1 to 16 (got 'a')"},
        {{"1", "1", "dim", "16"}, false, std::nullopt, "LEVEL must be 0 to 15 (got 16)"},
        {{"1", "1", "dim", "x"}, false, std::nullopt, "LEVEL must be 0 to 15 (got 'x')"},
        {{"1", "1", "dim"}, false, std::nullopt, "dim needs a LEVEL, 0 to 15"},
        {{"1", "1", "dim", "3", "4"},
         false,
         std::nullopt,
         "too many arguments after LEVEL (got '4')"},
        {{"1", "1", "dim", "3"}, true, std::nullopt, "--group goes with on or off, not dim"},
        {{"1", "1", "on", "3"}, false, std::nullopt, "LEVEL goes with dim only (got '3' after on)"},
        // The state in any case, as every scheme of `ondrel switch` takes it.
        {{"12345678", "3", "ON"}, false, command(12345678, 3, false, A::on), nullptr},
        {{"1", "2", "Dim", "4"}, false, command(1, 2, false, A::dim, 4), nullptr},
        {{"1", "1", "onn"}, false, std::nullopt, "the action must be on, off or dim (got 'onn')"},
        {{"1", "1"}, false, std::nullopt, "give HOUSE UNIT on|off, or HOUSE UNIT dim LEVEL"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        SwitchE out;
        const auto error = readSwitchE(c.args, c.group, out);
        if (c.error != nullptr) {
            EXPECT_EQ(error, std::optional<std::string>(c.error));
        } else {
            ASSERT_EQ(error, std::nullopt);
            EXPECT_EQ(out, *c.command);
        }
    }
}

}  // namespace
}  // namespace ondrel::app
