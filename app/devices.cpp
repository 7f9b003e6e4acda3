#include "app/devices.h"

#include <algorithm>

namespace ondrel::app {

std::string deviceKey(const nlohmann::ordered_json& fields) {
    if (!fields.is_object()) {
        return {};
    }
    const auto model = fields.find("model");
    if (model == fields.end() || !model->is_string()) {
        return {};
    }
    std::string key = model->get<std::string>();
    for (const char* name : {"channel", "id"}) {
        if (const auto it = fields.find(name); it != fields.end()) {
            key += '/';
            key += it->is_string() ? it->get<std::string>() : it->dump();
        }
    }
    return key;
}

nlohmann::ordered_json steadyFields(const nlohmann::ordered_json& fields) {
    nlohmann::ordered_json steady = fields;
    if (steady.is_object()) {
        for (const char* key :
             {"time", "seq", "mic", "rssi", "snr", "noise", "count", "num_rows"}) {
            steady.erase(key);
        }
    }
    return steady;
}

Event deviceEvent(const Rtl433Reading& reading, EventKind kind) {
    Event e;
    e.kind = kind;
    e.timeUs = reading.wallEndUs;
    e.decoder = "rtl_433";
    e.fields = reading.fields;
    e.fields.erase("time");
    return e;
}

uint32_t DevicePressTracker::windowUs() const {
    return (options_.windowMs != 0 ? options_.windowMs : kDeviceWindowMs) * 1000;
}

void DevicePressTracker::onReading(const Rtl433Reading& reading, std::vector<Event>& out) {
    if (!options_.dedupe) {
        out.push_back(deviceEvent(reading, EventKind::frame));
        return;
    }
    nlohmann::ordered_json steady = steadyFields(reading.fields);
    // Signed: a reading of a package that ended before the last one is in
    // its window too.
    if (open_ && steady == steady_ &&
        static_cast<int32_t>(reading.endUs - lastUs_) <= static_cast<int32_t>(windowUs())) {
        ++count_;
        if (static_cast<int32_t>(reading.endUs - lastUs_) > 0) {
            lastUs_ = reading.endUs;
        }
        if (!reported_ && count_ >= options_.minRepeats) {
            reported_ = true;
            out.push_back(press_);
        }
        return;
    }
    close(out);
    open_ = true;
    count_ = 1;
    firstUs_ = lastUs_ = reading.endUs;
    steady_ = std::move(steady);
    press_ = deviceEvent(reading, EventKind::press);
    reported_ = count_ >= options_.minRepeats;
    if (reported_) {
        out.push_back(press_);
    }
}

void DevicePressTracker::onTime(uint32_t nowUs, std::vector<Event>& out) {
    if (open_ && static_cast<int32_t>(nowUs - lastUs_) > static_cast<int32_t>(windowUs())) {
        close(out);
    }
}

std::optional<uint32_t> DevicePressTracker::untilDeadline(uint32_t nowUs) const {
    if (!open_) {
        return std::nullopt;
    }
    const int64_t left =
        static_cast<int64_t>(windowUs()) - static_cast<int32_t>(nowUs - lastUs_) + 1;
    return static_cast<uint32_t>(std::max<int64_t>(left, 0));
}

void DevicePressTracker::finish(std::vector<Event>& out) { close(out); }

void DevicePressTracker::close(std::vector<Event>& out) {
    if (open_ && reported_ && options_.release) {
        Event e = press_;
        e.kind = EventKind::release;
        e.repeats = count_;
        e.durationMs = (lastUs_ - firstUs_) / 1000;
        out.push_back(std::move(e));
    }
    open_ = false;
}

}  // namespace ondrel::app
