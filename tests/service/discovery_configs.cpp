// The Home Assistant configs of named devices, and the state their entities
// read, for a test that renders the configs' templates as Home Assistant does:
//
//   discovery-configs < lines
//
// Each line of input is {"name": NAME, "reading": {rtl_433's keys}} and may
// add "keys": [...] (the device's stored keys; default: the reading's) and
// "expire_after": N. Each line of output is
//   {"keys": [...], "state": {...}, "configs": [{"topic": ..., "payload": {...}}]}
// where state is the reading as the device's state topic holds it: its
// event, as `ondrel listen --json` prints it, with the device's name. Host
// "pi4", version "test".
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/devices.h"
#include "app/event.h"
#include "service/device_keys.h"
#include "service/discovery.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace ondrel;

std::string text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

Json configsOf(const Json& in) {
    const Json& fields = in.at("reading");
    service::NamedDevice device;
    device.name = in.at("name").get<std::string>();
    device.model = fields.value("model", "");
    if (fields.contains("id")) {
        device.id = text(fields["id"]);
    }
    if (fields.contains("channel")) {
        device.channel = text(fields["channel"]);
    }
    device.keys = in.contains("keys") ? in["keys"].get<std::vector<std::string>>()
                                      : service::announcedKeys(fields);
    if (in.contains("expire_after")) {
        device.expireAfterSeconds = in["expire_after"].get<int>();
    }
    service::Topics topics;
    topics.host = "pi4";
    service::DiscoverySettings settings;
    settings.version = "test";

    app::Rtl433Reading reading;
    reading.fields = fields;
    reading.wallEndUs = 1797500000000000;
    app::Event event = app::deviceEvent(reading, app::EventKind::press);
    event.name = device.name;

    Json out;
    out["keys"] = device.keys;
    out["state"] = app::eventJson(event, false);
    out["configs"] = Json::array();
    for (const auto& c : service::discoveryConfigs(device, topics, settings)) {
        out["configs"].push_back(Json{{"topic", c.topic}, {"payload", Json::parse(c.payload)}});
    }
    return out;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            std::cout << configsOf(Json::parse(line)).dump() << '\n';
        } catch (const std::exception& e) {
            std::cerr << "discovery-configs: " << e.what() << '\n';
            return 1;
        }
    }
    return 0;
}
