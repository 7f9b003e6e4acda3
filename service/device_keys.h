// The keys of rtl_433's readings that become Home Assistant entities, with
// rtl_433's own names (its output's common keys, as its decoders print them):
//
//   measured  a sensor each, with the device class, unit and state class that
//             Home Assistant takes for it (temperature_C, humidity, ...);
//   binary    a binary_sensor: battery_ok (on when low), contacts and alarms;
//   remote    button, cmd, command, state, code: a remote's press, which
//             becomes a device trigger and an event entity as a learned
//             button does.
//
// Every other key (mic, seq, rssi, a decoder's own flags) becomes nothing.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::service {

struct MeasuredKey {
    const char* key;          // rtl_433's name
    const char* label;        // the entity's name after the device's: "garden temperature"
    const char* deviceClass;  // Home Assistant's sensor device class; nullptr: none
    const char* unit;         // unit_of_measurement, as Home Assistant spells it
    const char* stateClass;   // "measurement", or "total_increasing" for a counter
    bool diagnostic;          // entity_category diagnostic: about the sensor, not the room
};

// How a binary key's number reads as on.
enum class OnWhen {
    nonzero,    // 1 is on: contact_open 1 is open
    zero,       // 0 is on: closed 0 is open
    belowHalf,  // battery_ok, 1 ok and 0 low, or a level from 0 to 1: low below 0.5
};

struct BinaryKey {
    const char* key;
    // The entity it feeds: keys of one object are one entity, which shows
    // whichever of them a reading holds (a contact that says either
    // "opened" or "closed").
    const char* object;
    const char* label;
    const char* deviceClass;  // Home Assistant's binary_sensor device class
    OnWhen on;
    // Sent when something happens rather than at intervals: a device with
    // such a key is not expected to be heard regularly.
    bool onEvent;
    bool diagnostic;
};

// In the order their entities are announced.
const std::vector<MeasuredKey>& measuredKeys();
const std::vector<BinaryKey>& binaryKeys();
// button, cmd, command, state, code.
const std::vector<std::string>& remoteKeys();

const MeasuredKey* findMeasuredKey(std::string_view key);
const BinaryKey* findBinaryKey(std::string_view key);
bool isRemoteKey(std::string_view key);

// True for a key that changes what a device announces.
bool isAnnouncedKey(std::string_view key);

// The keys of a reading (rtl_433's fields) that a device announces
// something for, in the reading's order.
std::vector<std::string> announcedKeys(const nlohmann::ordered_json& fields);

// Adds to `keys` the announced keys of `fields` that it lacks, at its end;
// true when it added any (the device's configs change, and so does what is
// stored of it).
bool addAnnouncedKeys(std::vector<std::string>& keys, const nlohmann::ordered_json& fields);

}  // namespace ondrel::service
