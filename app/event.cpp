#include "app/event.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <optional>

#include "app/readings.h"
#include "app/selflearning.h"

namespace ondrel::app {

const char* eventKindName(EventKind kind) {
    switch (kind) {
        case EventKind::press:
            return "press";
        case EventKind::release:
            return "release";
        case EventKind::frame:
            return "frame";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new kind lacks a case.
    return "frame";
}

std::string isoTime(int64_t timeUs) {
    // Floor division, so that a time before 1970 still gets a fraction in
    // 0..999999.
    int64_t seconds = timeUs / 1000000;
    int64_t micros = timeUs % 1000000;
    // C++ division rounds toward zero: -1 us gives 0 s and -1, which becomes 999999 and -1 s,
    // printed as 1969-12-31T23:59:59.999999Z.
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06" PRId64 "Z",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  micros);
    return buffer;
}

std::string hexCode(uint64_t value, uint32_t bits) {
    const int digits = bits == 0 ? 1 : static_cast<int>((std::min<uint32_t>(bits, 64) + 3) / 4);
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%0*" PRIX64, digits, value);
    return buffer;
}

bool isDeviceReading(const Event& event) { return !event.decoder.empty(); }

namespace {

// The class's words read as tri-state words and schemes a to d; other rows'
// frames come from other encoders.
std::optional<std::string> classTristate(const Event& event) {
    if (!event.protocol.isNumber() || event.value > UINT32_MAX) {
        return std::nullopt;
    }
    return tristateWord(static_cast<uint32_t>(event.value), event.bits);
}

std::optional<SwitchE> familyReading(const Event& event) {
    if (event.protocol != ProtocolLabel(kFamilyName)) {
        return std::nullopt;
    }
    return readWord(wordIn(familyRow(), event.value, event.bits));
}

// The device's keys, as the front ends print them.
nlohmann::ordered_json deviceJson(const Event& event) {
    nlohmann::ordered_json j;
    j["time"] = isoTime(event.timeUs);
    j["event"] = eventKindName(event.kind);
    j["decoder"] = event.decoder;
    if (event.fields.is_object()) {
        for (const auto& [key, value] : event.fields.items()) {
            if (key == "time") {
                continue;  // rtl_433's time is the offset in its input: ours is above
            }
            // A key of rtl_433 that is one of ours (DSC sensors say "event")
            // keeps its value under a name of its own, so that neither is lost.
            const bool ours = key == "event" || key == "decoder" || key == "name" ||
                              key == "repeats" || key == "duration_ms";
            j[ours ? "rtl_433_" + key : key] = value;
        }
    }
    if (!event.name.empty()) {
        j["name"] = event.name;
    }
    if (event.kind == EventKind::release) {
        j["repeats"] = event.repeats;
        j["duration_ms"] = event.durationMs;
    }
    return j;
}

// A reading's value for people: strings bare, numbers as JSON has them.
std::string plain(const nlohmann::ordered_json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string deviceText(const Event& event) {
    std::string s = isoTime(event.timeUs);
    s += ' ';
    s += eventKindName(event.kind);
    const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
    const nlohmann::ordered_json& f = event.fields.is_object() ? event.fields : empty;
    // Who sent it first, then what it says.
    if (const auto it = f.find("model"); it != f.end()) {
        s += ' ' + plain(*it);
    } else {
        s += ' ' + event.decoder;
    }
    for (const char* key : {"id", "channel"}) {
        if (const auto it = f.find(key); it != f.end()) {
            s += std::string(" ") + key + ' ' + plain(*it);
        }
    }
    std::string readings;
    for (const auto& [key, value] : f.items()) {
        if (key == "model" || key == "id" || key == "channel" || key == "time") {
            continue;
        }
        readings += readings.empty() ? ": " : ", ";
        readings += key + ' ' + plain(value);
    }
    s += readings;
    if (!event.name.empty()) {
        s += " = " + event.name;
    }
    if (event.kind == EventKind::release) {
        s += ", " + std::to_string(event.repeats) + " repeats in " +
             std::to_string(event.durationMs) + " ms";
    }
    return s;
}

}  // namespace

nlohmann::ordered_json eventJson(const Event& event, bool withDurations) {
    if (isDeviceReading(event)) {
        return deviceJson(event);
    }
    nlohmann::ordered_json j;
    j["time"] = isoTime(event.timeUs);
    j["event"] = eventKindName(event.kind);
    j["protocol"] = event.protocol;
    j["bits"] = event.bits;
    j["value"] = event.value;
    j["code"] = hexCode(event.value, event.bits);
    j["pulse_us"] = event.pulseUs;
    if (const auto word = classTristate(event)) {
        j["tristate"] = *word;
        const auto& readings = switchReadings(*word);
        if (!readings.empty()) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const SwitchReading& r : readings) {
                list.push_back(readingJson(r));
            }
            j["switch"] = std::move(list);
        }
    } else if (const auto command = familyReading(event)) {
        j["switch"] = nlohmann::ordered_json::array({switchJson(*command)});
    }
    if (!event.name.empty()) {
        j["name"] = event.name;
        if (!event.state.empty()) {
            j["state"] = event.state;
        }
    }
    if (event.kind == EventKind::release) {
        j["repeats"] = event.repeats;
        j["duration_ms"] = event.durationMs;
    }
    if (withDurations && !event.durationsUs.empty()) {
        j["durations_us"] = event.durationsUs;
    }
    return j;
}

std::string eventLine(const Event& event, bool withDurations) {
    // A learned name is the user's text: invalid UTF-8 in it must not end the
    // program.
    return eventJson(event, withDurations)
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string eventText(const Event& event, bool withDurations) {
    if (isDeviceReading(event)) {
        return deviceText(event);
    }
    std::string s = isoTime(event.timeUs);
    s += ' ';
    s += eventKindName(event.kind);
    s += ' ';
    s += hexCode(event.value, event.bits);
    s += " (" + std::to_string(event.value) + ") " + (event.protocol.isNumber() ? "P" : "") +
         event.protocol.text() + ' ' + std::to_string(event.bits) + " bits " +
         std::to_string(event.pulseUs) + " us";
    if (const auto command = familyReading(event)) {
        s += " switch " + switchText(*command);
    }
    if (const auto word = classTristate(event)) {
        s += " tristate " + *word;
        const auto& readings = switchReadings(*word);
        if (!readings.empty()) {
            s += " switch";
            for (const SwitchReading& r : readings) {
                s += ' ' + readingText(r);
            }
        }
    }
    if (!event.name.empty()) {
        s += " = " + event.name;
        if (!event.state.empty()) {
            s += ' ' + event.state;
        }
    }
    if (event.kind == EventKind::release) {
        s += ", " + std::to_string(event.repeats) + " repeats in " +
             std::to_string(event.durationMs) + " ms";
    }
    if (withDurations && !event.durationsUs.empty()) {
        s += " durations";
        for (const uint32_t d : event.durationsUs) {
            s += ' ' + std::to_string(d);
        }
    }
    return s;
}

}  // namespace ondrel::app
