// Codes read back into tri-state words and switch-scheme arguments, checked
// against what real remotes are known to send.
#include "app/readings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "library/Ondrel.h"

namespace ondrel::app {
namespace {

TEST(TristateWord, ReadsPairsAndRefusesWhatIsNoTristateWord) {
    struct Case {
        uint32_t value;
        uint32_t bits;
        std::optional<std::string> word;
    };
    const Case cases[] = {
        {0x755555, 24, "F1FFFFFFFFFF"},  // PT2262 PIR sensor
        {0x13CDC0, 24, "0F01101F1000"},  // SC2260 keyfob
        {21, 24, "000000000FFF"},
        {0xFFFFFFFF, 32, "1111111111111111"},
        {1, 2, "F"},
        {2, 2, std::nullopt},          // a 10 pair
        {0x555156, 24, std::nullopt},  // 10 in the last pair
        {21, 23, std::nullopt},        // odd
        {0, 0, std::nullopt},
        {0, 34, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + "/" + std::to_string(c.bits));
        EXPECT_EQ(tristateWord(c.value, c.bits), c.word);
    }
}

std::vector<std::string> texts(const std::vector<SwitchReading>& readings) {
    std::vector<std::string> out;
    out.reserve(readings.size());
    for (const SwitchReading& r : readings) {
        out.push_back(readingText(r));
    }
    return out;
}

TEST(SwitchReadings, ReadTheWordsOfRealRemotes) {
    // A code-wheel remote (letter a, group 1, device 1) and a DIP remote
    // (group all off, device switch 2 on), as their captures decode.
    EXPECT_EQ(texts(switchReadings("000000000FFF")), std::vector<std::string>{"c:a/1/1/on"});
    // An off word of scheme c is one of scheme a as well.
    EXPECT_EQ(texts(switchReadings("000000000FF0")),
              (std::vector<std::string>{"a:11111/11110/off", "c:a/1/1/off"}));
    EXPECT_EQ(texts(switchReadings("FFFFFF0FFF0F")), std::vector<std::string>{"a:00000/01000/on"});
    // Words no scheme builds.
    EXPECT_TRUE(switchReadings("FFFFFFFFFF11").empty());
    EXPECT_TRUE(switchReadings("F1FFFFFFFFFF").empty());
    EXPECT_TRUE(switchReadings("").empty());
}

TEST(SwitchReadings, ShowEveryReadingOfAWordInSchemeOrder) {
    Ondrel builder;
    // An off word of scheme b is an off word of scheme a as well.
    const std::string bOff = builder.getCodeWordB(2, 3, false);
    const std::vector<std::string> got = texts(switchReadings(bOff));
    ASSERT_EQ(got.size(), 2u) << bOff;
    EXPECT_EQ(got[0].substr(0, 2), "a:");
    EXPECT_EQ(got[1], "b:2/3/off");

    // Every scheme's word reads back to the arguments that built it.
    struct Built {
        std::string word;
        std::string reading;
    };
    const Built built[] = {
        {builder.getCodeWordA("11011", "00100", false), "a:11011/00100/off"},
        {builder.getCodeWordB(4, 1, true), "b:4/1/on"},
        {builder.getCodeWordC('p', 4, 2, true), "c:p/4/2/on"},
        {builder.getCodeWordD('c', 3, true), "d:c/3/on"},
    };
    for (const Built& b : built) {
        SCOPED_TRACE(b.reading);
        const std::vector<std::string> all = texts(switchReadings(b.word));
        EXPECT_NE(std::find(all.begin(), all.end(), b.reading), all.end()) << b.word;
    }
}

TEST(SwitchReadings, JsonNamesEachSchemesArguments) {
    const SwitchReading a{'a', {"11011", "00100"}, false};
    const SwitchReading b{'b', {"2", "3"}, true};
    const SwitchReading c{'c', {"a", "1", "4"}, true};
    const SwitchReading d{'d', {"b", "2"}, false};
    EXPECT_EQ(readingJson(a).dump(),
              R"({"scheme":"a","group":"11011","device":"00100","state":"off"})");
    EXPECT_EQ(readingJson(b).dump(), R"({"scheme":"b","address":2,"channel":3,"state":"on"})");
    EXPECT_EQ(readingJson(c).dump(),
              R"({"scheme":"c","family":"a","group":1,"device":4,"state":"on"})");
    EXPECT_EQ(readingJson(d).dump(), R"({"scheme":"d","group":"b","device":2,"state":"off"})");
}

}  // namespace
}  // namespace ondrel::app
