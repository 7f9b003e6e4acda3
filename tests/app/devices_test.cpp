// Device readings into events: one press per burst of repeats, keys that
// change within a burst ignored, another reading or device a new press.
#include "app/devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::app {
namespace {

using nlohmann::ordered_json;

Rtl433Reading reading(const char* json, uint32_t endUs) {
    Rtl433Reading r;
    r.fields = ordered_json::parse(json);
    r.startUs = endUs - 40000;
    r.endUs = endUs;
    r.wallEndUs = 1797588902000000 + endUs;
    return r;
}

constexpr const char* kTh1 =
    R"({"model":"WT450-TH","id":1,"channel":3,"temperature_C":20.938,"humidity":57,"seq":0,"rssi":-3.1})";
constexpr const char* kTh1Again =
    R"({"model":"WT450-TH","id":1,"channel":3,"temperature_C":20.938,"humidity":57,"seq":2,"rssi":-7.4})";
constexpr const char* kTh1Warmer =
    R"({"model":"WT450-TH","id":1,"channel":3,"temperature_C":21.5,"humidity":57,"seq":1})";
constexpr const char* kOther =
    R"({"model":"WT450-TH","id":1,"channel":2,"temperature_C":20.938,"humidity":57,"seq":0})";

TEST(DevicePresses, RepeatsAreOnePressWhateverChangesWithinTheBurst) {
    PressOptions options;
    options.release = true;
    DevicePressTracker t(options);
    std::vector<Event> out;
    t.onReading(reading(kTh1, 1000000), out);
    t.onReading(reading(kTh1Again, 1072000), out);  // seq and rssi differ
    t.onReading(reading(kTh1Again, 1145000), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, EventKind::press);
    EXPECT_EQ(out[0].decoder, "rtl_433");
    EXPECT_EQ(out[0].timeUs, 1797588902000000 + 1000000);
    EXPECT_EQ(out[0].fields.value("seq", -1), 0);  // the first reading's keys

    EXPECT_EQ(t.untilDeadline(1145000), 1000001u);
    t.onTime(1145000 + 1000000, out);
    EXPECT_EQ(out.size(), 1u);
    t.onTime(1145000 + 1000001, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].kind, EventKind::release);
    EXPECT_EQ(out[1].repeats, 3u);
    EXPECT_EQ(out[1].durationMs, 145u);
    EXPECT_FALSE(t.untilDeadline(1145000 + 1000001));
}

TEST(DevicePresses, AnotherReadingOrDeviceIsAnotherPress) {
    struct Step {
        const char* json;
        uint32_t endUs;
    };
    struct Case {
        const char* what;
        PressOptions options;
        std::vector<Step> steps;
        size_t events;
    };
    PressOptions release;
    release.release = true;
    PressOptions noDedupe;
    noDedupe.dedupe = false;
    PressOptions twice;
    twice.minRepeats = 2;
    PressOptions shortWindow;
    shortWindow.windowMs = 50;
    const Case cases[] = {
        {"another reading", release, {{kTh1, 0}, {kTh1Warmer, 50000}, {kTh1, 100000}}, 6},
        {"another device", {}, {{kTh1, 0}, {kOther, 1000}, {kTh1, 2000}}, 3},
        {"after the window", {}, {{kTh1, 0}, {kTh1, 900000}, {kTh1, 1901000}}, 2},
        {"a window of its own", shortWindow, {{kTh1, 0}, {kTh1, 40000}, {kTh1, 100000}}, 2},
        {"no dedupe", noDedupe, {{kTh1, 0}, {kTh1Again, 1000}}, 2},
        {"min repeats", twice, {{kTh1, 0}, {kTh1Warmer, 1000}, {kTh1Again, 2000}, {kTh1, 3000}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DevicePressTracker t(c.options);
        std::vector<Event> out;
        for (const Step& s : c.steps) {
            t.onTime(s.endUs, out);
            t.onReading(reading(s.json, s.endUs), out);
        }
        t.finish(out);
        EXPECT_EQ(out.size(), c.events);
    }
}

TEST(DevicePresses, DeviceKeyAndSteadyFields) {
    EXPECT_EQ(deviceKey(ordered_json::parse(kTh1)), "WT450-TH/3/1");
    EXPECT_EQ(deviceKey(ordered_json::parse(R"({"model":"Visonic-Powercode","id":"919e2f"})")),
              "Visonic-Powercode/919e2f");
    EXPECT_EQ(deviceKey(ordered_json::parse(R"({"id":1})")), "");
    EXPECT_EQ(steadyFields(ordered_json::parse(kTh1)).dump(),
              R"({"model":"WT450-TH","id":1,"channel":3,"temperature_C":20.938,"humidity":57})");
}

}  // namespace
}  // namespace ondrel::app
