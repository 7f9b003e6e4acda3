// Device readings into events: one press per transmission of a sensor,
// however many times it repeats its reading, by the rules of presses.h.
//
// A sensor repeats one reading 3 to 10 times in a transmission, in one
// package or in several close together. A reading equal to the open one
// (every key but those that change within a burst: rtl_433's time, seq, mic,
// the signal levels rssi, snr and noise, and a flex decoder's count and
// num_rows) and closer than the window is counted, not reported, and re-arms
// the window; a different reading, or another device, ends the press before
// it. Time is the board's micros() of the end of each reading's package.
#ifndef ONDREL_APP_DEVICES_H
#define ONDREL_APP_DEVICES_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/event.h"
#include "app/presses.h"
#include "app/rtl433.h"

namespace ondrel::app {

// A device's identity: "model", then "/channel" and "/id" where it has them
// ("Nexus-TH/2/181"); empty without a model.
std::string deviceKey(const nlohmann::ordered_json& fields);

// The reading with the keys that change within one burst left out.
nlohmann::ordered_json steadyFields(const nlohmann::ordered_json& fields);

// The window when PressOptions has none: a sensor's repeats come within a
// second of each other (measured on the device captures: 30 to 75 ms apart).
constexpr uint32_t kDeviceWindowMs = 1000;

class DevicePressTracker {
public:
    // dedupe, release, minRepeats and windowMs as for codes; protocols and
    // durations do not apply.
    explicit DevicePressTracker(const PressOptions& options) : options_(options) {}

    void onReading(const Rtl433Reading& reading, std::vector<Event>& out);
    void onTime(uint32_t nowUs, std::vector<Event>& out);
    std::optional<uint32_t> untilDeadline(uint32_t nowUs) const;
    void finish(std::vector<Event>& out);

private:
    void close(std::vector<Event>& out);
    uint32_t windowUs() const;

    PressOptions options_;
    bool open_ = false;
    bool reported_ = false;
    uint32_t count_ = 0;
    uint32_t firstUs_ = 0;
    uint32_t lastUs_ = 0;
    nlohmann::ordered_json steady_;
    Event press_;
};

// The event of one reading.
Event deviceEvent(const Rtl433Reading& reading, EventKind kind);

}  // namespace ondrel::app

#endif
