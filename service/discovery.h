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
// A device that rtl_433 decodes, once named, gets an entity for each key of
// its readings that service/device_keys.h lists: a sensor per measured key, a
// binary_sensor per battery, contact or alarm key, all reading the device's
// last reading (retained on <name>/state); and, for a remote's keys, the
// trigger and event entity of a button on its event topic.
// All of one host's entities belong to one device, and each entity's
// availability follows the host's status topic. Every config names its
// origin (this program, its version and, when set, its address).
#pragma once

#include <optional>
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
    // A named device's entities show as unavailable after this long without
    // a reading: three intervals of a sensor that sends every 5 minutes
    // (most send every 30 to 90 s). 0: never. Not for a device that sends
    // only when something happens (a remote, a contact, an alarm), unless
    // the device sets its own.
    int expireAfterSeconds = 900;
};

// A device that rtl_433 decodes, learned under a name.
struct NamedDevice {
    std::string name;   // as a learned code's; without one nothing is announced
    std::string model;  // rtl_433's model; without one nothing is announced
    std::string id;     // as rtl_433 prints them; empty when it has none
    std::string channel;
    // The keys its readings carried (announcedKeys(), addAnnouncedKeys()):
    // each announced key among them is an entity.
    std::vector<std::string> keys;
    // Its own expire_after in seconds (0: never); unset: the settings'.
    std::optional<int> expireAfterSeconds;
};

struct DiscoveryConfig {
    std::string topic;    // <prefix>/<component>/ondrel_<host>/<object>/config
    std::string payload;  // one JSON object
};

// Every config that announces one learned code, in a fixed order.
std::vector<DiscoveryConfig> discoveryConfigs(const app::LearnedCode& code, const Topics& topics,
                                              const DiscoverySettings& settings);

// Every config that announces one named device, in a fixed order: the trigger
// and event entity of a remote, then its sensors and binary_sensors in the
// order of service/device_keys.h. None without a valid name or a model, or
// without a key that is announced.
std::vector<DiscoveryConfig> discoveryConfigs(const NamedDevice& device, const Topics& topics,
                                              const DiscoverySettings& settings);

// The topics of those configs: what to withdraw (an empty retained config)
// when the device is forgotten, or of what it announced before, what it no
// longer does.
std::vector<std::string> configTopics(const NamedDevice& device, const Topics& topics,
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
