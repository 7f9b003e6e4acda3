#include "service/discovery.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "service/device_keys.h"

namespace ondrel::service {
namespace {

using Json = nlohmann::ordered_json;

std::string nodeId(const Topics& topics) { return "ondrel_" + topics.host; }

// Repeated in full in each config, since these are separate messages; the equal identifiers let
// Home Assistant join them into one device.
Json device(const Topics& topics, const DiscoverySettings& settings) {
    return Json{{"identifiers", Json::array({nodeId(topics)})},
                {"name", "Ondrel " + topics.host},
                {"manufacturer", "Ondrel"},
                {"model", settings.model},
                {"sw_version", settings.version}};
}

// What made the config, for Home Assistant's log and its MQTT info ("o").
Json origin(const DiscoverySettings& settings) {
    Json o{{"name", "ondrel"}, {"sw", settings.version}};
    if (!settings.originUrl.empty())
        o["url"] = settings.originUrl;
    return o;
}

// What every entity (not the trigger, which has none of these) carries.
Json entity(const std::string& codeName, const Topics& topics, const DiscoverySettings& settings,
            const std::string& suffix, const std::string& name) {
    return Json{{"name", name},
                {"unique_id", nodeId(topics) + "_" + codeName + suffix},
                {"availability_topic", topics.status()},
                {"payload_available", "online"},
                {"payload_not_available", "offline"},
                {"device", device(topics, settings)}};
}

DiscoveryConfig config(const DiscoverySettings& settings, const char* component,
                       const Topics& topics, const std::string& object, Json payload) {
    payload["o"] = origin(settings);
    return {settings.prefix + "/" + component + "/" + nodeId(topics) + "/" + object + "/config",
            payload.dump()};
}

// A button's press on its own event topic: the trigger that fires for this
// code alone, and the event entity; `attributes`, keys of the event that the
// entity's event carries too.
void pressConfigs(const std::string& name, const std::vector<std::string>& attributes,
                  const Topics& topics, const DiscoverySettings& settings,
                  std::vector<DiscoveryConfig>& configs) {
    const std::string event = topics.code(name, "event");
    // Only presses, not the release that may follow.
    configs.push_back(config(settings, "device_automation", topics, name,
                             Json{{"automation_type", "trigger"},
                                  {"topic", event},
                                  {"type", "button_short_press"},
                                  {"subtype", name},
                                  {"payload", "press"},
                                  {"value_template", "{{ value_json.event }}"},
                                  {"device", device(topics, settings)}}));
    Json ev = entity(name, topics, settings, "", name);
    ev["state_topic"] = event;
    ev["event_types"] = Json::array({"press", "release"});
    ev["device_class"] = "button";
    std::string tpl = "{\"event_type\": \"{{ value_json.event }}\"";
    for (const std::string& key : attributes) {
        // null where a reading lacks it; the keys are our table's, never a
        // device's own words.
        tpl += ", \"" + key + "\": {{ value_json.get('" + key + "') | tojson }}";
    }
    ev["value_template"] = tpl + "}";
    configs.push_back(config(settings, "event", topics, name, ev));
}

// The state topic holds the device's last reading as JSON; a template renders
// nothing, which Home Assistant ignores, for a reading without the key or
// with something other than a number under it (the readings of one weather
// station take turns with their keys, and the entity keeps its last value).
const char* const kReading = "{% set j = value_json if value_json is mapping else {} %}";

std::string numberTemplate(const std::string& key) {
    return std::string(kReading) + "{% if j." + key + " is number %}{{ j." + key + " }}{% endif %}";
}

std::string binaryTemplate(const std::vector<const BinaryKey*>& keys) {
    std::string tpl = kReading;
    const char* branch = "{% if ";
    for (const BinaryKey* k : keys) {
        const std::string v = std::string("j.") + k->key;
        std::string test;
        switch (k->on) {
            case OnWhen::nonzero:
                test = v + " != 0";
                break;
            case OnWhen::zero:
                test = v + " == 0";
                break;
            case OnWhen::belowHalf:
                test = v + " < 0.5";
                break;
        }
        tpl += branch + v + " is number %}{{ 'ON' if " + test + " else 'OFF' }}";
        branch = "{% elif ";
    }
    return tpl + "{% endif %}";
}

}  // namespace

std::vector<DiscoveryConfig> discoveryConfigs(const app::LearnedCode& code, const Topics& topics,
                                              const DiscoverySettings& settings) {
    std::vector<DiscoveryConfig> configs;
    const std::string event = topics.code(code.name, "event");
    switch (code.kind) {
        case app::Kind::button: {
            pressConfigs(code.name, {}, topics, settings, configs);
            // Not the event's name: two entities of one name in one device
            // are told apart by nothing but their icons.
            Json button = entity(code.name, topics, settings, "_press", code.name + " send");
            button["command_topic"] = topics.code(code.name, "set");
            button["payload_press"] = "PRESS";
            configs.push_back(config(settings, "button", topics, code.name + "_press", button));
            break;
        }
        case app::Kind::pair: {
            Json sw = entity(code.name, topics, settings, "", code.name);
            sw["command_topic"] = topics.code(code.name, "set");
            sw["state_topic"] = topics.code(code.name, "state");
            sw["payload_on"] = "ON";
            sw["payload_off"] = "OFF";
            sw["optimistic"] = true;
            configs.push_back(config(settings, "switch", topics, code.name, sw));
            break;
        }
        case app::Kind::sensor: {
            Json sensor = entity(code.name, topics, settings, "", code.name);
            sensor["state_topic"] = event;
            // A release matches neither payload: Home Assistant would log a
            // warning for each. Nothing rendered is ignored.
            sensor["value_template"] = "{% if value_json.event == 'press' %}press{% endif %}";
            sensor["payload_on"] = "press";
            sensor["off_delay"] = settings.offDelaySeconds;
            configs.push_back(config(settings, "binary_sensor", topics, code.name, sensor));
            break;
        }
        case app::Kind::device:
            break;  // announced as a NamedDevice: its entities come from its keys
    }
    return configs;
}

std::vector<DiscoveryConfig> discoveryConfigs(const NamedDevice& named, const Topics& topics,
                                              const DiscoverySettings& settings) {
    std::vector<DiscoveryConfig> configs;
    if (!app::validName(named.name) || named.model.empty()) {
        return configs;
    }
    const auto sent = [&](const std::string& key) {
        return std::find(named.keys.begin(), named.keys.end(), key) != named.keys.end();
    };

    std::vector<std::string> remote;
    for (const std::string& key : remoteKeys()) {
        if (sent(key)) {
            remote.push_back(key);
        }
    }
    // A device heard only when something happens would show as unavailable
    // while nothing does.
    bool onEvent = !remote.empty();
    for (const BinaryKey& k : binaryKeys()) {
        onEvent = onEvent || (k.onEvent && sent(k.key));
    }
    const int expireAfter =
        named.expireAfterSeconds.value_or(onEvent ? 0 : settings.expireAfterSeconds);

    if (!remote.empty()) {
        pressConfigs(named.name, remote, topics, settings, configs);
    }

    const std::string state = topics.code(named.name, "state");
    std::set<std::string> labels;
    // Two keys of one meaning (uv and uvi) keep their entities apart by name.
    const auto entityName = [&](const char* label, const char* key) {
        std::string name = named.name + " " + label;
        if (!labels.insert(label).second) {
            name += std::string(" (") + key + ")";
        }
        return name;
    };
    const auto common = [&](Json& j, const char* deviceClass, bool diagnostic) {
        j["state_topic"] = state;
        if (deviceClass != nullptr) {
            j["device_class"] = deviceClass;
        }
        if (diagnostic) {
            j["entity_category"] = "diagnostic";
        }
        if (expireAfter > 0) {
            j["expire_after"] = expireAfter;
        }
    };
    // An object id is the name, '-' and a name from the table, which has no
    // '-': the ids of two devices never meet.
    for (const MeasuredKey& k : measuredKeys()) {
        if (!sent(k.key)) {
            continue;
        }
        const std::string suffix = std::string("-") + k.key;
        Json sensor = entity(named.name, topics, settings, suffix, entityName(k.label, k.key));
        common(sensor, k.deviceClass, k.diagnostic);
        sensor["unit_of_measurement"] = k.unit;
        sensor["state_class"] = k.stateClass;
        sensor["value_template"] = numberTemplate(k.key);
        configs.push_back(config(settings, "sensor", topics, named.name + suffix, sensor));
    }
    std::set<std::string> objects;
    for (const BinaryKey& first : binaryKeys()) {
        if (!objects.insert(first.object).second) {
            continue;
        }
        std::vector<const BinaryKey*> keys;
        for (const BinaryKey& k : binaryKeys()) {
            if (std::string(k.object) == first.object && sent(k.key)) {
                keys.push_back(&k);
            }
        }
        if (keys.empty()) {
            continue;
        }
        const std::string suffix = std::string("-") + first.object;
        Json sensor =
            entity(named.name, topics, settings, suffix, entityName(first.label, first.object));
        common(sensor, first.deviceClass, first.diagnostic);
        sensor["payload_on"] = "ON";
        sensor["payload_off"] = "OFF";
        sensor["value_template"] = binaryTemplate(keys);
        configs.push_back(config(settings, "binary_sensor", topics, named.name + suffix, sensor));
    }
    return configs;
}

std::vector<std::string> configTopics(const NamedDevice& device, const Topics& topics,
                                      const DiscoverySettings& settings) {
    std::vector<std::string> out;
    for (const DiscoveryConfig& c : discoveryConfigs(device, topics, settings)) {
        out.push_back(c.topic);
    }
    return out;
}

std::string discoveryPattern(const Topics& topics, const DiscoverySettings& settings) {
    return settings.prefix + "/+/" + nodeId(topics) + "/+/config";
}

// Cuts off the prefix and /config, then splits the rest at the node.
// homeassistant/switch/ondrel_attic/lamp/config leaves /switch/ondrel_attic/lamp: the node is
// found at 7, the component is switch and the object lamp.
bool isOwnConfigTopic(const std::string& topic, const Topics& topics,
                      const DiscoverySettings& settings) {
    // <prefix>/<component>/<node>/<object>/config, each level one word.
    const std::string head = settings.prefix + "/";
    // The slashes on both sides make the node match as a whole level, so host attic does not claim
    // ondrel_attic2.
    const std::string node = "/" + nodeId(topics) + "/";
    const std::string tail = "/config";
    // The length test keeps head and tail from sharing a slash: homeassistant/config (20
    // characters) starts with the head (14) and ends with the tail (7), yet has nothing between
    // them.
    if (topic.rfind(head, 0) != 0 || topic.size() <= head.size() + tail.size())
        return false;
    if (topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string middle =
        topic.substr(head.size() - 1, topic.size() - head.size() + 1 - tail.size());
    // middle is "/<component>/<node>/<object>"
    const auto nodeAt = middle.find(node);
    if (nodeAt == std::string::npos || nodeAt == 0)
        return false;
    const std::string component = middle.substr(1, nodeAt - 1);
    const std::string object = middle.substr(nodeAt + node.size());
    return !component.empty() && component.find('/') == std::string::npos && !object.empty() &&
           object.find('/') == std::string::npos;
}

}  // namespace ondrel::service
