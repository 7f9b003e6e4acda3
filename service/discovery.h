// The service's topic names, and the Home Assistant discovery configs that
// announce its learned codes.
//
// Only learned codes are announced: a code heard at the edge of range is
// somebody else's. What each becomes:
//   button  a device trigger (button_short_press, subtype = its name) and an
//           event entity ("<name>"), both on the code's own event topic, and a
//           button entity ("<name> send") whose press sends the code;
//   pair    a switch (command on <name>/set, state on <name>/state), optimistic:
//           a socket sends nothing back;
//   sensor  a binary_sensor that goes on with each press and off by itself
//           (a release event renders nothing, which Home Assistant ignores).
// All of one host's entities belong to one device, and each entity's
// availability follows the host's status topic. Every config names its
// origin (this program, its version and, when set, its address).
#pragma once

#include <string>
#include <vector>

#include "app/codes.h"

namespace ondrel::service {

// <base>/<host>/... .
struct Topics {
    std::string base = "ondrel";
    std::string host;

    std::string root() const { return base + "/" + host; }
    std::string events() const { return root() + "/events"; }
    std::string status() const { return root() + "/status"; }
    std::string send() const { return root() + "/send"; }
    std::string sent() const { return root() + "/sent"; }
    std::string learn() const { return root() + "/learn"; }
    std::string learned() const { return root() + "/learned"; }
    // Where each service says who it is, to find another of the same host.
    std::string presence() const { return root() + "/presence"; }
    // <base>/<host>/<name>/<leaf>: event, set, state.
    std::string code(const std::string& name, const char* leaf) const {
        return root() + "/" + name + "/" + leaf;
    }
};

struct DiscoverySettings {
    std::string prefix = "homeassistant";
    std::string version;  // the device's sw_version, and the origin's
    std::string model = "433 MHz bridge";
    std::string originUrl;     // the origin's url; empty: none
    int offDelaySeconds = 30;  // of a sensor's binary_sensor
};

struct DiscoveryConfig {
    std::string topic;    // <prefix>/<component>/ondrel_<host>/<object>/config
    std::string payload;  // one JSON object
};

// Every config that announces one learned code, in a fixed order.
std::vector<DiscoveryConfig> discoveryConfigs(const app::LearnedCode& code, const Topics& topics,
                                              const DiscoverySettings& settings);

// The subscription that matches every config this host may have announced.
std::string discoveryPattern(const Topics& topics, const DiscoverySettings& settings);

// True when topic is one of this host's config topics (any component).
bool isOwnConfigTopic(const std::string& topic, const Topics& topics,
                      const DiscoverySettings& settings);

// Home Assistant's own status topic (<prefix>/status): "online" after it
// starts, when every config must be published again.
inline std::string assistantStatusTopic(const DiscoverySettings& settings) {
    return settings.prefix + "/status";
}

}  // namespace ondrel::service
