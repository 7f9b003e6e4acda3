// The event's JSON and text forms: keys in their fixed order, fields left out
// when they do not apply, the code's hex width, the time's format.
#include "app/event.h"

#include <gtest/gtest.h>

#include <string>

#include "app/selflearning.h"

namespace ondrel::app {
namespace {

// 2026-12-18T10:15:02.123456Z
constexpr int64_t kTime = 1797588902123456;

// name, state, repeats and the durations stay at their defaults, so a test sets just the fields
// whose keys it wants to see. A release or a frame is made by changing kind afterwards.
Event press(uint32_t value, uint32_t bits) {
    Event e;
    e.kind = EventKind::press;
    e.timeUs = kTime;
    e.protocol = 1;
    e.bits = bits;
    e.value = value;
    e.pulseUs = 369;
    return e;
}

TEST(EventJson, KeysInOrderAndOnlyThoseThatApply) {
    Event kitchen = press(21, 24);
    kitchen.name = "kitchen";
    kitchen.state = "on";
    kitchen.durationsUs = {11460, 376, 1084};
    // The durations are set but left out, because the second argument is false. The tristate word
    // reads the value two bits at a time: 21 ends in 01 01 01, which gives FFF after nine zeros,
    // 12 characters for 24 bits.
    EXPECT_EQ(eventLine(kitchen, false),
              R"({"time":"2026-12-18T10:15:02.123456Z","event":"press","protocol":1,"bits":24,)"
              R"("value":21,"code":"0x000015","pulse_us":369,"tristate":"000000000FFF",)"
              R"("switch":[{"scheme":"c","family":"a","group":1,"device":1,"state":"on"}],)"
              R"("name":"kitchen","state":"on"})");

    Event release = press(21, 24);
    // Only a release carries repeats and duration_ms here. No name is set this time, so the name
    // and state keys are absent.
    release.kind = EventKind::release;
    release.repeats = 5;
    release.durationMs = 371;
    release.durationsUs = {11460, 376, 1084};
    EXPECT_EQ(eventLine(release, true),
              R"({"time":"2026-12-18T10:15:02.123456Z","event":"release","protocol":1,"bits":24,)"
              R"("value":21,"code":"0x000015","pulse_us":369,"tristate":"000000000FFF",)"
              R"("switch":[{"scheme":"c","family":"a","group":1,"device":1,"state":"on"}],)"
              R"("repeats":5,"duration_ms":371,"durations_us":[11460,376,1084]})");

    // No tristate word (a 10 pair), no scheme, no name: none of their keys.
    Event bell = press(0x91568F, 24);
    bell.kind = EventKind::frame;
    // 0x91568F starts with the bits 10, which no tristate character stands for. The durations are
    // asked for but empty, so their key is left out too.
    EXPECT_EQ(eventLine(bell, true),
              R"({"time":"2026-12-18T10:15:02.123456Z","event":"frame","protocol":1,"bits":24,)"
              R"("value":9524879,"code":"0x91568F","pulse_us":369})");
}

TEST(EventJson, ValueIsUnsignedAndCodeHasOneDigitPerFourBits) {
    struct Case {
        uint32_t value;
        uint32_t bits;
        const char* code;
    };
    // The digits are the bits divided by four, rounded up, and at least one: 5 bits give two
    // digits, 9 give three and 0 still gives one. 2212040653 has its top bit set and would come
    // out negative as a signed 32-bit number.
    const Case cases[] = {
        {2212040653u, 32, "0x83D90FCD"},
        {613, 24, "0x000265"},
        {1, 1, "0x1"},
        {0x1F, 5, "0x1F"},
        {5, 9, "0x005"},
        {0, 0, "0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const auto j = eventJson(press(c.value, c.bits), false);
        EXPECT_EQ(j["code"], c.code);
        EXPECT_EQ(j["value"].get<uint64_t>(), c.value);
    }
    EXPECT_EQ(hexCode(2212040653u, 32), "0x83D90FCD");
}

TEST(EventTime, IsoUtcWithMicroseconds) {
    EXPECT_EQ(isoTime(kTime), "2026-12-18T10:15:02.123456Z");
    EXPECT_EQ(isoTime(0), "1970-01-01T00:00:00.000000Z");
    // The fraction is padded to six digits, so 7 microseconds read .000007 and not .7.
    EXPECT_EQ(isoTime(1797588902000007), "2026-12-18T10:15:02.000007Z");
}

TEST(EventText, SaysTheSameOnOneLine) {
    Event e = press(21, 24);
    e.kind = EventKind::release;
    e.name = "kitchen";
    e.state = "on";
    e.repeats = 5;
    e.durationMs = 371;
    // The switch is written as scheme:family/group/device/state, and the learned name follows the
    // equals sign.
    EXPECT_EQ(eventText(e, false),
              "2026-12-18T10:15:02.123456Z release 0x000015 (21) P1 24 bits 369 us tristate "
              "000000000FFF switch c:a/1/1/on = kitchen on, 5 repeats in 371 ms");
}

// Another row's frame: its name for a protocol, a code of up to 64 bits, and
// no tri-state reading, which is the class's encoders'; the family's frames
// read as switch scheme e, the dim form included.
TEST(EventOfARow, NamesTheProtocolAndReadsTheFamilysFrames) {
    Event x10 = press(0x708F00FF, 32);
    x10.protocol = "x10";
    x10.pulseUs = 556;
    EXPECT_EQ(eventLine(x10, false),
              R"({"time":"2026-12-18T10:15:02.123456Z","event":"press","protocol":"x10",)"
              R"("bits":32,"value":1888420095,"code":"0x708F00FF","pulse_us":556})");
    EXPECT_EQ(eventText(x10, false),
              "2026-12-18T10:15:02.123456Z press 0x708F00FF (1888420095) x10 32 bits 556 us");

    Event wide = press(0, 64);
    wide.value = 0xF0E1D2C3B4A59687u;
    wide.protocol = "wide";
    EXPECT_EQ(eventJson(wide, false)["code"], "0xF0E1D2C3B4A59687");
    EXPECT_EQ(eventJson(wide, false)["value"].get<uint64_t>(), 0xF0E1D2C3B4A59687u);
    EXPECT_EQ(hexCode(0x1708F00FFu, 36), "0x1708F00FF");

    struct Case {
        SwitchE command;
        const char* json;
        const char* text;
    };
    SwitchE on;
    on.house = 12345678;
    on.unit = 3;
    SwitchE off = on;
    off.action = SwitchE::Action::off;
    off.group = true;
    SwitchE dim = on;
    dim.action = SwitchE::Action::dim;
    dim.level = 7;
    SwitchE zero;  // house 0, unit 1, off: the word 0 is a command
    zero.house = 0;
    zero.action = SwitchE::Action::off;
    const Case cases[] = {
        {on, R"([{"scheme":"e","house":12345678,"unit":3,"group":false,"state":"on"}])",
         "e:12345678/3/on"},
        {off, R"([{"scheme":"e","house":12345678,"unit":3,"group":true,"state":"off"}])",
         "e:12345678/3/off/group"},
        {dim, R"([{"scheme":"e","house":12345678,"unit":3,"group":false,"dim":7}])",
         "e:12345678/3/dim/7"},
        {zero, R"([{"scheme":"e","house":0,"unit":1,"group":false,"state":"off"}])", "e:0/1/off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Word word = wordOf(c.command);
        Event e = press(0, word.bits);
        e.value = word.value;
        e.protocol = kFamilyName;
        const auto j = eventJson(e, false);
        EXPECT_EQ(j["protocol"], "selflearning");
        EXPECT_FALSE(j.contains("tristate"));
        EXPECT_EQ(j["switch"].dump(), c.json);
        EXPECT_NE(eventText(e, false).find(" selflearning " + std::to_string(word.bits) +
                                           " bits 369 us switch " + c.text),
                  std::string::npos)
            << eventText(e, false);
    }
}

// A device reading: our time, event and decoder first, then rtl_433's keys
// in its order (its time left out, a key that is one of ours renamed, not
// lost), then ours again; the same in a short line for people.
TEST(DeviceEvent, RtlKeysInTheirOrderBetweenOurs) {
    Event e;
    e.kind = EventKind::release;
    e.timeUs = kTime;
    e.decoder = "rtl_433";
    e.fields = nlohmann::ordered_json::parse(
        R"({"time":"0.000000","model":"DSC-Security","id":2407880,"closed":0,"event":1,)"
        R"("esn":"24bdc8","mic":"CRC"})");
    e.name = "back door";
    e.repeats = 3;
    e.durationMs = 120;
    EXPECT_EQ(eventLine(e, true),
              R"({"time":"2026-12-18T10:15:02.123456Z","event":"release","decoder":"rtl_433",)"
              R"("model":"DSC-Security","id":2407880,"closed":0,"rtl_433_event":1,)"
              R"("esn":"24bdc8","mic":"CRC","name":"back door","repeats":3,"duration_ms":120})");
    EXPECT_EQ(eventText(e, true),
              "2026-12-18T10:15:02.123456Z release DSC-Security id 2407880: closed 0, event 1, "
              "esn 24bdc8, mic CRC = back door, 3 repeats in 120 ms");

    Event th;
    th.timeUs = kTime;
    th.decoder = "rtl_433";
    th.fields = nlohmann::ordered_json::parse(
        R"({"model":"Nexus-TH","id":181,"channel":2,"battery_ok":0,"temperature_C":19.0,)"
        R"("humidity":71})");
    EXPECT_EQ(eventLine(th, false),
              R"({"time":"2026-12-18T10:15:02.123456Z","event":"press","decoder":"rtl_433",)"
              R"("model":"Nexus-TH","id":181,"channel":2,"battery_ok":0,"temperature_C":19.0,)"
              R"("humidity":71})");
    EXPECT_EQ(eventText(th, false),
              "2026-12-18T10:15:02.123456Z press Nexus-TH id 181 channel 2: battery_ok 0, "
              "temperature_C 19.0, humidity 71");
    EXPECT_FALSE(isDeviceReading(press(21, 24)));
    EXPECT_TRUE(isDeviceReading(th));
}

}  // namespace
}  // namespace ondrel::app
