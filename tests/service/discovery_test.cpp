// Home Assistant discovery configs: each kind of learned code becomes the
// entities HA's MQTT integration requires, on the host's own topics.
#include "service/discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace ondrel::service {
namespace {

using Json = nlohmann::json;

Topics kitchenTopics() {
    Topics t;
    t.base = "ondrel";
    t.host = "pi4";
    return t;
}

app::LearnedCode code(const char* name, app::Kind kind) {
    app::LearnedCode c;
    c.name = name;
    c.kind = kind;
    if (kind == app::Kind::pair) {
        c.on = 21;
        c.off = 20;
    } else {
        c.code = 9524879;
    }
    return c;
}

// Every config, by topic; each one names its origin.
std::map<std::string, Json> byTopic(const std::vector<DiscoveryConfig>& configs) {
    std::map<std::string, Json> m;
    for (const auto& c : configs) {
        const Json j = Json::parse(c.payload);  // throws on bad JSON
        EXPECT_EQ(j["o"], Json::parse(R"({"name":"ondrel","sw":"1.2.3"})")) << c.topic;
        EXPECT_TRUE(m.emplace(c.topic, j).second) << "two configs on " << c.topic;
    }
    return m;
}

void expectDevice(const Json& j) {
    ASSERT_TRUE(j.contains("device"));
    EXPECT_EQ(j["device"]["identifiers"], Json::array({"ondrel_pi4"}));
    EXPECT_EQ(j["device"]["name"], "Ondrel pi4");
    EXPECT_EQ(j["device"]["sw_version"], "1.2.3");
    EXPECT_TRUE(j["device"].contains("model"));
}

void expectEntity(const Json& j, const std::string& uniqueId) {
    expectDevice(j);
    EXPECT_EQ(j["unique_id"], uniqueId);
    EXPECT_EQ(j["availability_topic"], "ondrel/pi4/status");
    EXPECT_EQ(j["payload_available"], "online");
    EXPECT_EQ(j["payload_not_available"], "offline");
}

DiscoverySettings settings() {
    DiscoverySettings s;
    s.version = "1.2.3";
    s.offDelaySeconds = 45;
    return s;
}

TEST(Discovery, AButtonIsATriggerAnEventAndAButton) {
    const auto m =
        byTopic(discoveryConfigs(code("bell", app::Kind::button), kitchenTopics(), settings()));
    ASSERT_EQ(m.size(), 3u);

    const Json& trigger = m.at("homeassistant/device_automation/ondrel_pi4/bell/config");
    EXPECT_EQ(trigger["automation_type"], "trigger");
    EXPECT_EQ(trigger["type"], "button_short_press");
    EXPECT_EQ(trigger["subtype"], "bell");
    // Its own code's topic, never the shared events topic.
    EXPECT_EQ(trigger["topic"], "ondrel/pi4/bell/event");
    EXPECT_EQ(trigger["payload"], "press");
    expectDevice(trigger);

    const Json& event = m.at("homeassistant/event/ondrel_pi4/bell/config");
    expectEntity(event, "ondrel_pi4_bell");
    EXPECT_EQ(event["name"], "bell");
    EXPECT_EQ(event["state_topic"], "ondrel/pi4/bell/event");
    EXPECT_EQ(event["event_types"], Json::array({"press", "release"}));

    const Json& button = m.at("homeassistant/button/ondrel_pi4/bell_press/config");
    expectEntity(button, "ondrel_pi4_bell_press");
    EXPECT_EQ(button["name"], "bell send");
    EXPECT_EQ(button["command_topic"], "ondrel/pi4/bell/set");
    EXPECT_EQ(button["payload_press"], "PRESS");
}

TEST(Discovery, APairIsAnOptimisticSwitch) {
    const auto m =
        byTopic(discoveryConfigs(code("kitchen", app::Kind::pair), kitchenTopics(), settings()));
    ASSERT_EQ(m.size(), 1u);
    const Json& sw = m.at("homeassistant/switch/ondrel_pi4/kitchen/config");
    expectEntity(sw, "ondrel_pi4_kitchen");
    EXPECT_EQ(sw["command_topic"], "ondrel/pi4/kitchen/set");
    EXPECT_EQ(sw["state_topic"], "ondrel/pi4/kitchen/state");
    EXPECT_EQ(sw["payload_on"], "ON");
    EXPECT_EQ(sw["payload_off"], "OFF");
    EXPECT_EQ(sw["optimistic"], true);
}

TEST(Discovery, ASensorIsABinarySensorThatTurnsItselfOff) {
    const auto m =
        byTopic(discoveryConfigs(code("hall-pir", app::Kind::sensor), kitchenTopics(), settings()));
    ASSERT_EQ(m.size(), 1u);
    const Json& sensor = m.at("homeassistant/binary_sensor/ondrel_pi4/hall-pir/config");
    expectEntity(sensor, "ondrel_pi4_hall-pir");
    EXPECT_EQ(sensor["state_topic"], "ondrel/pi4/hall-pir/event");
    EXPECT_EQ(sensor["payload_on"], "press");
    EXPECT_EQ(sensor["off_delay"], 45);
    // Home Assistant renders the template; a release must render nothing,
    // which it ignores, not a payload it warns about.
    EXPECT_EQ(sensor["value_template"], "{% if value_json.event == 'press' %}press{% endif %}");
}

TEST(Discovery, TheOriginNamesItsAddressWhenThereIsOne) {
    DiscoverySettings s = settings();
    s.originUrl = "https://example.org/ondrel";
    for (const auto& c : discoveryConfigs(code("bell", app::Kind::button), kitchenTopics(), s)) {
        SCOPED_TRACE(c.topic);
        EXPECT_EQ(Json::parse(c.payload)["o"]["url"], "https://example.org/ondrel");
    }
}

TEST(Discovery, TheHostsOwnConfigTopicsAreRecognised) {
    const Topics t = kitchenTopics();
    const DiscoverySettings s = settings();
    EXPECT_EQ(discoveryPattern(t, s), "homeassistant/+/ondrel_pi4/+/config");
    struct Case {
        const char* topic;
        bool own;
    } const cases[] = {
        {"homeassistant/switch/ondrel_pi4/kitchen/config", true},
        {"homeassistant/button/ondrel_pi4/bell_press/config", true},
        {"homeassistant/switch/ondrel_pi5/kitchen/config", false},
        {"homeassistant/switch/ondrel_pi4/kitchen/state", false},
        {"homeassistant/switch/ondrel_pi4/a/b/config", false},
        {"homeassistant/ondrel_pi4/kitchen/config", false},
        {"other/switch/ondrel_pi4/kitchen/config", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        EXPECT_EQ(isOwnConfigTopic(c.topic, t, s), c.own);
    }
}

}  // namespace
}  // namespace ondrel::service
