#include "service/discovery.h"

#include <nlohmann/json.hpp>

namespace ondrel::service {
namespace {

using Json = nlohmann::ordered_json;

std::string nodeId(const Topics& topics) { return "ondrel_" + topics.host; }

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
Json entity(const app::LearnedCode& code, const Topics& topics, const DiscoverySettings& settings,
            const std::string& suffix, const std::string& name) {
    return Json{{"name", name},
                {"unique_id", nodeId(topics) + "_" + code.name + suffix},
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

}  // namespace

std::vector<DiscoveryConfig> discoveryConfigs(const app::LearnedCode& code, const Topics& topics,
                                              const DiscoverySettings& settings) {
    std::vector<DiscoveryConfig> configs;
    const std::string event = topics.code(code.name, "event");
    switch (code.kind) {
        case app::Kind::button: {
            // The code's own topic, so that the trigger fires for this code
            // alone; only presses, not the release that may follow.
            configs.push_back(config(settings, "device_automation", topics, code.name,
                                     Json{{"automation_type", "trigger"},
                                          {"topic", event},
                                          {"type", "button_short_press"},
                                          {"subtype", code.name},
                                          {"payload", "press"},
                                          {"value_template", "{{ value_json.event }}"},
                                          {"device", device(topics, settings)}}));
            Json ev = entity(code, topics, settings, "", code.name);
            ev["state_topic"] = event;
            ev["event_types"] = Json::array({"press", "release"});
            ev["device_class"] = "button";
            ev["value_template"] = "{\"event_type\": \"{{ value_json.event }}\"}";
            configs.push_back(config(settings, "event", topics, code.name, ev));
            // Not the event's name: two entities of one name in one device
            // are told apart by nothing but their icons.
            Json button = entity(code, topics, settings, "_press", code.name + " send");
            button["command_topic"] = topics.code(code.name, "set");
            button["payload_press"] = "PRESS";
            configs.push_back(config(settings, "button", topics, code.name + "_press", button));
            break;
        }
        case app::Kind::pair: {
            Json sw = entity(code, topics, settings, "", code.name);
            sw["command_topic"] = topics.code(code.name, "set");
            sw["state_topic"] = topics.code(code.name, "state");
            sw["payload_on"] = "ON";
            sw["payload_off"] = "OFF";
            sw["optimistic"] = true;
            configs.push_back(config(settings, "switch", topics, code.name, sw));
            break;
        }
        case app::Kind::sensor: {
            Json sensor = entity(code, topics, settings, "", code.name);
            sensor["state_topic"] = event;
            // A release matches neither payload: Home Assistant would log a
            // warning for each. Nothing rendered is ignored.
            sensor["value_template"] = "{% if value_json.event == 'press' %}press{% endif %}";
            sensor["payload_on"] = "press";
            sensor["off_delay"] = settings.offDelaySeconds;
            configs.push_back(config(settings, "binary_sensor", topics, code.name, sensor));
            break;
        }
    }
    return configs;
}

std::string discoveryPattern(const Topics& topics, const DiscoverySettings& settings) {
    return settings.prefix + "/+/" + nodeId(topics) + "/+/config";
}

bool isOwnConfigTopic(const std::string& topic, const Topics& topics,
                      const DiscoverySettings& settings) {
    // <prefix>/<component>/<node>/<object>/config, each level one word.
    const std::string head = settings.prefix + "/";
    const std::string node = "/" + nodeId(topics) + "/";
    const std::string tail = "/config";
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
