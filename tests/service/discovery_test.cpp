// Home Assistant discovery configs: each kind of learned code, and each named
// rtl_433 device, becomes the entities HA's MQTT integration requires, on the
// host's own topics.
#include "service/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "service/device_keys.h"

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

// --- named rtl_433 devices ----------------------------------------------------

// The first reading rtl_433 22.11 prints for each device capture (its
// README's table), and what it is announced as: component/object, in order.
struct CaptureCase {
    const char* file;
    const char* reading;
    std::vector<std::string> entities;
};

const std::vector<CaptureCase>& captureCases() {
    static const std::vector<CaptureCase> cases = {
        {"TFA-Twin-Plus-30.3049_01_gfile020.ook",
         R"({"model":"TFA-TwinPlus","id":7,"channel":1,"battery_ok":1,"temperature_C":23.100,"humidity":54,"mic":"CHECKSUM"})",
         {"sensor/dev-temperature_C", "sensor/dev-humidity", "binary_sensor/dev-battery_ok"}},
        {"UPM_02_gfile006.ook",
         R"({"model":"WT450-TH","id":1,"channel":3,"battery_ok":0,"temperature_C":20.938,"humidity":57,"seq":0})",
         {"sensor/dev-temperature_C", "sensor/dev-humidity", "binary_sensor/dev-battery_ok"}},
        {"auriol_01_gfile074.ook",
         R"({"model":"Nexus-T","id":129,"channel":1,"battery_ok":0,"temperature_C":24.400})",
         {"sensor/dev-temperature_C", "binary_sensor/dev-battery_ok"}},
        {"auriol_04_gfile002_H13726A_Silvercrest_Weather_2008-Auriol_2011-Temp-event_33.2C_44H.ook",
         R"({"model":"AlectoV1-Temperature","id":106,"channel":1,"battery_ok":1,"temperature_C":33.200,"humidity":44,"mic":"CHECKSUM"})",
         {"sensor/dev-temperature_C", "sensor/dev-humidity", "binary_sensor/dev-battery_ok"}},
        {"dsc_01_gfile001.ook",
         R"({"model":"DSC-Security","id":2407880,"closed":0,"event":1,"tamper":0,"battery_ok":1,"xactivity":0,"xtamper1":0,"xtamper2":0,"exception":0,"esn":"24bdc8","status":129,"status_hex":"81","mic":"CRC"})",
         {"binary_sensor/dev-battery_ok", "binary_sensor/dev-opening", "binary_sensor/dev-tamper"}},
        {"fineoffset_01_gfile002.ook",
         R"({"model":"Fineoffset-WH2","id":107,"temperature_C":24.800,"humidity":40,"mic":"CRC"})",
         {"sensor/dev-temperature_C", "sensor/dev-humidity"}},
        {"lacrosse_01_gfile001.ook",
         R"({"model":"LaCrosse-TX","id":48,"temperature_C":20.500,"mic":"PARITY"})",
         {"sensor/dev-temperature_C"}},
        {"nexus_01_gfile001.ook",
         R"({"model":"Nexus-TH","id":181,"channel":2,"battery_ok":0,"temperature_C":19.000,"humidity":71})",
         {"sensor/dev-temperature_C", "sensor/dev-humidity", "binary_sensor/dev-battery_ok"}},
        {"oregon_scientific_03_20150830_gfile015.ook",
         R"({"model":"DSC-Security","id":3493371,"closed":1,"event":0,"tamper":0,"battery_ok":1,"xactivity":0,"xtamper1":0,"xtamper2":0,"exception":0,"esn":"354dfb","status":195,"status_hex":"c3","mic":"CRC"})",
         {"binary_sensor/dev-battery_ok", "binary_sensor/dev-opening", "binary_sensor/dev-tamper"}},
        {"oregon_scientific_03_20150830_gfile019.ook",
         R"({"model":"Visonic-Powercode","id":"919e2f","tamper":0,"alarm":0,"battery_ok":1,"else":1,"restore":0,"supervised":1,"spidernet":0,"repeater":0,"mic":"LRC"})",
         {"binary_sensor/dev-battery_ok", "binary_sensor/dev-alarm", "binary_sensor/dev-tamper"}},
        {"oregon_scientific_03_gfile006.ook",
         R"({"model":"Oregon-CM160","id":15,"power_W":273})",
         {"sensor/dev-power_W"}},
        {"rubicson_01_gfile057.ook",
         R"({"model":"Rubicson-Temperature","id":45,"channel":1,"battery_ok":1,"temperature_C":23.500,"mic":"CRC"})",
         {"sensor/dev-temperature_C", "binary_sensor/dev-battery_ok"}},
    };
    return cases;
}

std::string text(const nlohmann::ordered_json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The device that a learn of this reading names `name`.
NamedDevice named(const std::string& name, const char* reading) {
    const auto fields = nlohmann::ordered_json::parse(reading);
    NamedDevice d;
    d.name = name;
    d.model = fields.value("model", "");
    if (fields.contains("id")) {
        d.id = text(fields["id"]);
    }
    if (fields.contains("channel")) {
        d.channel = text(fields["channel"]);
    }
    d.keys = announcedKeys(fields);
    return d;
}

// "component/object" of a config topic of host pi4.
std::string entityOf(const std::string& topic) {
    const std::string head = "homeassistant/";
    const std::string node = "/ondrel_pi4/";
    const auto at = topic.find(node);
    if (topic.rfind(head, 0) != 0 || at == std::string::npos) {
        return "not a config topic: " + topic;
    }
    const std::string object = topic.substr(at + node.size());
    return topic.substr(head.size(), at - head.size()) + "/" +
           object.substr(0, object.size() - std::string("/config").size());
}

// A remote as rtl_433 reads the X10 capture of ../captures, and a contact
// that says either opened or closed.
const char* const kRemote =
    R"({"model":"X10-RF","id":1,"channel":"B","state":"ON","data":1888420095,"mic":"PARITY"})";
const char* const kContact =
    R"({"model":"Kerui-Security","id":630034,"cmd":14,"opened":1,"battery_ok":1})";

// Every key the table knows, at once.
NamedDevice everything() {
    NamedDevice d;
    d.name = "all";
    d.model = "Test-All";
    for (const MeasuredKey& k : measuredKeys()) {
        d.keys.push_back(k.key);
    }
    for (const BinaryKey& k : binaryKeys()) {
        d.keys.push_back(k.key);
    }
    for (const std::string& k : remoteKeys()) {
        d.keys.push_back(k);
    }
    return d;
}

TEST(DeviceDiscovery, EachCapturedReadingIsAnnouncedAsItsKeysSay) {
    for (const CaptureCase& c : captureCases()) {
        SCOPED_TRACE(c.file);
        const NamedDevice d = named("dev", c.reading);
        std::vector<std::string> got;
        for (const auto& config : discoveryConfigs(d, kitchenTopics(), settings())) {
            got.push_back(entityOf(config.topic));
        }
        EXPECT_EQ(got, c.entities);
        EXPECT_EQ(configTopics(d, kitchenTopics(), settings()).size(), got.size());
    }
}

TEST(DeviceDiscovery, TheEntitiesOfAThermometerReadItsLastReading) {
    const auto m = byTopic(
        discoveryConfigs(named("garden", captureCases()[7].reading), kitchenTopics(), settings()));
    const Json& t = m.at("homeassistant/sensor/ondrel_pi4/garden-temperature_C/config");
    expectEntity(t, "ondrel_pi4_garden-temperature_C");
    EXPECT_EQ(t["name"], "garden temperature");
    EXPECT_EQ(t["state_topic"], "ondrel/pi4/garden/state");
    EXPECT_EQ(t["device_class"], "temperature");
    EXPECT_EQ(t["unit_of_measurement"], "°C");
    EXPECT_EQ(t["state_class"], "measurement");
    EXPECT_EQ(t["expire_after"], 900);
    EXPECT_EQ(m.at("homeassistant/sensor/ondrel_pi4/garden-humidity/config")["name"],
              "garden humidity");
    const Json& b = m.at("homeassistant/binary_sensor/ondrel_pi4/garden-battery_ok/config");
    expectEntity(b, "ondrel_pi4_garden-battery_ok");
    EXPECT_EQ(b["name"], "garden battery");
    EXPECT_EQ(b["device_class"], "battery");
    EXPECT_EQ(b["state_topic"], "ondrel/pi4/garden/state");
    EXPECT_EQ(b["entity_category"], "diagnostic");
    EXPECT_EQ((std::pair<Json, Json>(b["payload_on"], b["payload_off"])),
              (std::pair<Json, Json>("ON", "OFF")));
}

TEST(DeviceDiscovery, ARemoteIsATriggerAndAnEventOnItsOwnTopicAndNothingThatSends) {
    const auto m = byTopic(discoveryConfigs(named("porch", kRemote), kitchenTopics(), settings()));
    ASSERT_EQ(m.size(), 2u);
    const Json& trigger = m.at("homeassistant/device_automation/ondrel_pi4/porch/config");
    EXPECT_EQ(trigger["automation_type"], "trigger");
    EXPECT_EQ(trigger["type"], "button_short_press");
    EXPECT_EQ(trigger["subtype"], "porch");
    EXPECT_EQ(trigger["topic"], "ondrel/pi4/porch/event");
    EXPECT_EQ(trigger["payload"], "press");
    expectDevice(trigger);
    const Json& event = m.at("homeassistant/event/ondrel_pi4/porch/config");
    expectEntity(event, "ondrel_pi4_porch");
    EXPECT_EQ(event["state_topic"], "ondrel/pi4/porch/event");
    EXPECT_EQ(event["event_types"], Json::array({"press", "release"}));
    // The remote's own keys ride along with the event.
    EXPECT_NE(event["value_template"].get<std::string>().find("\"state\""), std::string::npos);
    EXPECT_FALSE(event.contains("expire_after"));
}

TEST(DeviceDiscovery, OnlyASensorHeardAtIntervalsExpires) {
    struct Case {
        const char* what;
        const char* reading;
        std::optional<int> own;
        int fallback;
        std::optional<int> expect;  // on each entity that can expire
    } const cases[] = {
        {"thermometer", captureCases()[7].reading, std::nullopt, 900, 900},
        {"thermometer, never", captureCases()[7].reading, std::nullopt, 0, std::nullopt},
        {"thermometer, its own", captureCases()[7].reading, 120, 900, 120},
        {"door contact", captureCases()[4].reading, std::nullopt, 900, std::nullopt},
        {"door contact, its own", captureCases()[4].reading, 7200, 900, 7200},
        {"remote contact", kContact, std::nullopt, 900, std::nullopt},
        {"remote, its own 0", kRemote, 0, 900, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NamedDevice d = named("dev", c.reading);
        d.expireAfterSeconds = c.own;
        DiscoverySettings s = settings();
        s.expireAfterSeconds = c.fallback;
        for (const auto& config : discoveryConfigs(d, kitchenTopics(), s)) {
            SCOPED_TRACE(config.topic);
            const Json j = Json::parse(config.payload);
            const bool canExpire = config.topic.find("/sensor/") != std::string::npos ||
                                   config.topic.find("/binary_sensor/") != std::string::npos;
            if (canExpire && c.expect) {
                EXPECT_EQ(j["expire_after"], *c.expect);
            } else {
                EXPECT_FALSE(j.contains("expire_after"));
            }
        }
    }
}

TEST(DeviceDiscovery, ADeviceWithoutANameOrAModelOrAnAnnouncedKeyIsNotAnnounced) {
    const char* const nexus = captureCases()[7].reading;
    NamedDevice unnamed = named("", nexus);
    NamedDevice badName = named("9lives", nexus);
    NamedDevice slash = named("a/b", nexus);
    NamedDevice noModel = named("garden", nexus);
    noModel.model.clear();
    NamedDevice nothingKnown =
        named("garden", R"({"model":"Acme-1","id":3,"mic":"CRC","seq":4,"rssi":-12.1})");
    for (const NamedDevice* d : {&unnamed, &badName, &slash, &noModel, &nothingKnown}) {
        SCOPED_TRACE("'" + d->name + "' " + d->model);
        EXPECT_TRUE(discoveryConfigs(*d, kitchenTopics(), settings()).empty());
        EXPECT_TRUE(configTopics(*d, kitchenTopics(), settings()).empty());
    }
}

TEST(DeviceDiscovery, NewKeysAddEntitiesInTheTablesOrderAndTheTopicsSayWhatToWithdraw) {
    const Topics t = kitchenTopics();
    NamedDevice d = named("garden", captureCases()[6].reading);  // LaCrosse: temperature only
    EXPECT_EQ(d.keys, std::vector<std::string>{"temperature_C"});
    EXPECT_EQ(
        configTopics(d, t, settings()),
        std::vector<std::string>{"homeassistant/sensor/ondrel_pi4/garden-temperature_C/config"});

    // What changes nothing announced is not a new key.
    EXPECT_FALSE(addAnnouncedKeys(
        d.keys, nlohmann::ordered_json::parse(
                    R"({"model":"LaCrosse-TX","id":48,"seq":3,"mic":"CRC","temperature_C":21})")));
    EXPECT_TRUE(addAnnouncedKeys(
        d.keys, nlohmann::ordered_json::parse(
                    R"({"model":"LaCrosse-TX","id":48,"humidity":50,"battery_ok":1})")));
    EXPECT_EQ(d.keys, (std::vector<std::string>{"temperature_C", "humidity", "battery_ok"}));
    const auto after = configTopics(d, t, settings());
    EXPECT_EQ(after, (std::vector<std::string>{
                         "homeassistant/sensor/ondrel_pi4/garden-temperature_C/config",
                         "homeassistant/sensor/ondrel_pi4/garden-humidity/config",
                         "homeassistant/binary_sensor/ondrel_pi4/garden-battery_ok/config"}));
    // The keys' order is the file's, not the entities'.
    NamedDevice shuffled = d;
    std::reverse(shuffled.keys.begin(), shuffled.keys.end());
    EXPECT_EQ(configTopics(shuffled, t, settings()), after);

    // Learned again as another device: what the old one had and the new one
    // lacks is what to withdraw.
    const NamedDevice now = named("garden", captureCases()[10].reading);  // a power meter
    const auto fresh = configTopics(now, t, settings());
    std::vector<std::string> gone;
    for (const auto& topic : after) {
        if (std::find(fresh.begin(), fresh.end(), topic) == fresh.end()) {
            gone.push_back(topic);
        }
    }
    EXPECT_EQ(gone, after);
    EXPECT_EQ(fresh,
              std::vector<std::string>{"homeassistant/sensor/ondrel_pi4/garden-power_W/config"});
}

// --- what Home Assistant's MQTT discovery takes ------------------------------

// Home Assistant's sensor device classes, each with the units it takes and
// whether it takes state_class measurement (energy, say, only adds up).
struct SensorClass {
    std::set<std::string> units;
    std::set<std::string> stateClasses;
};
const std::set<std::string> kAnyState = {"measurement", "total", "total_increasing"};
const std::set<std::string> kMeasurement = {"measurement"};
const std::map<std::string, SensorClass>& sensorClasses() {
    static const std::map<std::string, SensorClass> classes = {
        {"temperature", {{"°C", "°F", "K"}, kMeasurement}},
        {"humidity", {{"%"}, kMeasurement}},
        {"moisture", {{"%"}, kMeasurement}},
        {"pressure",
         {{"cbar", "bar", "hPa", "mmHg", "inHg", "kPa", "mbar", "Pa", "psi"}, kMeasurement}},
        {"wind_speed", {{"ft/s", "km/h", "kn", "m/s", "mph"}, kMeasurement}},
        {"precipitation", {{"cm", "in", "mm"}, kAnyState}},
        {"precipitation_intensity", {{"in/d", "in/h", "mm/d", "mm/h"}, kMeasurement}},
        {"illuminance", {{"lx"}, kMeasurement}},
        {"power", {{"W", "kW"}, kMeasurement}},
        {"energy", {{"Wh", "kWh", "MWh", "MJ", "GJ"}, {"total", "total_increasing"}}},
        {"current", {{"A", "mA"}, kMeasurement}},
        {"voltage", {{"V", "mV"}, kMeasurement}},
        {"carbon_dioxide", {{"ppm"}, kMeasurement}},
        {"pm25", {{"µg/m³"}, kMeasurement}},
        {"pm10", {{"µg/m³"}, kMeasurement}},
        {"distance", {{"km", "m", "cm", "mm", "mi", "yd", "in", "ft"}, kAnyState}},
        {"battery", {{"%"}, kMeasurement}},
    };
    return classes;
}
const std::set<std::string> kBinaryClasses = {"battery",
                                              "battery_charging",
                                              "carbon_monoxide",
                                              "cold",
                                              "connectivity",
                                              "door",
                                              "garage_door",
                                              "gas",
                                              "heat",
                                              "light",
                                              "lock",
                                              "moisture",
                                              "motion",
                                              "moving",
                                              "occupancy",
                                              "opening",
                                              "plug",
                                              "power",
                                              "presence",
                                              "problem",
                                              "running",
                                              "safety",
                                              "smoke",
                                              "sound",
                                              "tamper",
                                              "update",
                                              "vibration",
                                              "window"};

void expectValid(const std::string& component, const Json& j) {
    if (component == "device_automation") {
        EXPECT_EQ(j["automation_type"], "trigger");
        for (const char* key : {"topic", "type", "subtype", "payload"}) {
            EXPECT_TRUE(j.contains(key) && j[key].is_string()) << key;
        }
        expectDevice(j);
        return;
    }
    ASSERT_TRUE(j.contains("unique_id") && j["unique_id"].is_string());
    expectEntity(j, j["unique_id"]);
    EXPECT_TRUE(j.contains("state_topic") && j["state_topic"].is_string());
    if (j.contains("entity_category")) {
        EXPECT_EQ(j["entity_category"], "diagnostic");  // config is for settings
    }
    if (j.contains("expire_after")) {
        EXPECT_TRUE(j["expire_after"].is_number_integer() && j["expire_after"] > 0);
    }
    if (component == "sensor") {
        ASSERT_TRUE(j.contains("unit_of_measurement"));
        ASSERT_TRUE(j.contains("state_class"));
        const std::string stateClass = j["state_class"];
        EXPECT_TRUE(kAnyState.count(stateClass)) << stateClass;
        if (j.contains("device_class")) {
            const auto cls = sensorClasses().find(j["device_class"]);
            ASSERT_NE(cls, sensorClasses().end()) << j["device_class"];
            EXPECT_TRUE(cls->second.units.count(j["unit_of_measurement"]))
                << j["unit_of_measurement"];
            EXPECT_TRUE(cls->second.stateClasses.count(stateClass)) << stateClass;
        }
    } else if (component == "binary_sensor") {
        EXPECT_TRUE(kBinaryClasses.count(j["device_class"])) << j["device_class"];
        EXPECT_TRUE(j.contains("payload_on") && j.contains("payload_off"));
    } else if (component == "event") {
        EXPECT_TRUE(j["event_types"].is_array() && !j["event_types"].empty());
        EXPECT_TRUE(j["device_class"] == "button" || j["device_class"] == "doorbell" ||
                    j["device_class"] == "motion");
    } else {
        ADD_FAILURE() << "a component a device does not get: " << component;
    }
}

TEST(DeviceDiscovery, EveryConfigIsWhatHomeAssistantTakes) {
    std::vector<NamedDevice> devices = {everything(), named("porch", kRemote),
                                        named("door", kContact)};
    for (size_t i = 0; i < captureCases().size(); ++i) {
        devices.push_back(named("dev" + std::to_string(i), captureCases()[i].reading));
    }
    std::set<std::string> topics, uniqueIds;
    for (const NamedDevice& d : devices) {
        std::set<std::string> names;
        for (const auto& c : discoveryConfigs(d, kitchenTopics(), settings())) {
            SCOPED_TRACE(c.topic);
            EXPECT_TRUE(isOwnConfigTopic(c.topic, kitchenTopics(), settings()));
            EXPECT_TRUE(topics.insert(c.topic).second) << "announced twice";
            // Object ids are what discovery topics allow.
            const std::string object = entityOf(c.topic);
            EXPECT_EQ(
                object.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789_-/"),
                std::string::npos);
            const Json j = Json::parse(c.payload);
            EXPECT_EQ(j["o"]["name"], "ondrel");
            const std::string component = object.substr(0, object.find('/'));
            expectValid(component, j);
            if (j.contains("unique_id")) {
                EXPECT_TRUE(
                    uniqueIds.insert(component + " " + j["unique_id"].get<std::string>()).second);
                EXPECT_TRUE(names.insert(j["name"]).second) << "two entities named " << j["name"];
            }
        }
    }
    // Every key of the table became an entity of the device that sent them all.
    EXPECT_EQ(configTopics(everything(), kitchenTopics(), settings()).size(),
              2 + measuredKeys().size() + 8);
}

}  // namespace
}  // namespace ondrel::service
