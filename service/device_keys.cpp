#include "service/device_keys.h"

#include <algorithm>

namespace ondrel::service {

// Device classes and units are those Home Assistant's sensor entity accepts
// together; a pair it does not accept makes it refuse or warn about the
// entity. Counters that a sensor adds up (rain since the gauge started, the
// energy a meter counted) are total_increasing: Home Assistant takes a drop
// for a reset, and refuses measurement for energy.
const std::vector<MeasuredKey>& measuredKeys() {
    static const std::vector<MeasuredKey> keys = {
        {"temperature_C", "temperature", "temperature", "°C", "measurement", false},
        {"temperature_F", "temperature", "temperature", "°F", "measurement", false},
        {"temperature_1_C", "temperature 1", "temperature", "°C", "measurement", false},
        {"temperature_1_F", "temperature 1", "temperature", "°F", "measurement", false},
        {"temperature_2_C", "temperature 2", "temperature", "°C", "measurement", false},
        {"temperature_2_F", "temperature 2", "temperature", "°F", "measurement", false},
        {"humidity", "humidity", "humidity", "%", "measurement", false},
        {"humidity_1", "humidity 1", "humidity", "%", "measurement", false},
        {"humidity_2", "humidity 2", "humidity", "%", "measurement", false},
        {"moisture", "moisture", "moisture", "%", "measurement", false},
        {"pressure_hPa", "pressure", "pressure", "hPa", "measurement", false},
        {"pressure_kPa", "pressure", "pressure", "kPa", "measurement", false},
        {"pressure_PSI", "pressure", "pressure", "psi", "measurement", false},
        {"wind_avg_km_h", "wind speed", "wind_speed", "km/h", "measurement", false},
        {"wind_avg_m_s", "wind speed", "wind_speed", "m/s", "measurement", false},
        {"wind_avg_mi_h", "wind speed", "wind_speed", "mph", "measurement", false},
        {"wind_max_km_h", "wind gust", "wind_speed", "km/h", "measurement", false},
        {"wind_max_m_s", "wind gust", "wind_speed", "m/s", "measurement", false},
        {"wind_max_mi_h", "wind gust", "wind_speed", "mph", "measurement", false},
        // No device class: the one for angles is too new for most
        // installations, which refuse a class they do not know.
        {"wind_dir_deg", "wind direction", nullptr, "°", "measurement", false},
        {"rain_mm", "rain", "precipitation", "mm", "total_increasing", false},
        {"rain_in", "rain", "precipitation", "in", "total_increasing", false},
        {"rain_rate_mm_h", "rain rate", "precipitation_intensity", "mm/h", "measurement", false},
        {"rain_rate_in_h", "rain rate", "precipitation_intensity", "in/h", "measurement", false},
        {"light_lux", "illuminance", "illuminance", "lx", "measurement", false},
        {"uv", "UV index", nullptr, "UV index", "measurement", false},
        {"uvi", "UV index", nullptr, "UV index", "measurement", false},
        {"power_W", "power", "power", "W", "measurement", false},
        {"energy_kWh", "energy", "energy", "kWh", "total_increasing", false},
        {"current_A", "current", "current", "A", "measurement", false},
        {"voltage_V", "voltage", "voltage", "V", "measurement", false},
        {"co2_ppm", "CO2", "carbon_dioxide", "ppm", "measurement", false},
        {"pm2_5_ug_m3", "PM2.5", "pm25", "µg/m³", "measurement", false},
        {"pm10_ug_m3", "PM10", "pm10", "µg/m³", "measurement", false},
        {"depth_cm", "depth", "distance", "cm", "measurement", false},
        {"battery_mV", "battery voltage", "voltage", "mV", "measurement", true},
    };
    return keys;
}

const std::vector<BinaryKey>& binaryKeys() {
    static const std::vector<BinaryKey> keys = {
        {"battery_ok", "battery_ok", "battery", "battery", OnWhen::belowHalf, false, true},
        // One contact, whichever way a sensor says it: DSC sends closed 0 or
        // 1, a Kerui sensor opened 1 or closed 1.
        {"closed", "opening", "opening", "opening", OnWhen::zero, true, false},
        {"opened", "opening", "opening", "opening", OnWhen::nonzero, true, false},
        // A Honeywell sensor has both: its own reed and a wired contact.
        {"contact_open", "contact_open", "contact", "opening", OnWhen::nonzero, true, false},
        {"reed_open", "reed_open", "reed", "opening", OnWhen::nonzero, true, false},
        {"alarm", "alarm", "alarm", "safety", OnWhen::nonzero, true, false},
        {"tamper", "tamper", "tamper", "tamper", OnWhen::nonzero, true, false},
        {"motion", "motion", "motion", "motion", OnWhen::nonzero, true, false},
        {"water", "leak", "leak", "moisture", OnWhen::nonzero, true, false},
        {"leak_detected", "leak", "leak", "moisture", OnWhen::nonzero, true, false},
    };
    return keys;
}

const std::vector<std::string>& remoteKeys() {
    static const std::vector<std::string> keys = {"button", "cmd", "command", "state", "code"};
    return keys;
}

const MeasuredKey* findMeasuredKey(std::string_view key) {
    for (const MeasuredKey& k : measuredKeys()) {
        if (key == k.key) {
            return &k;
        }
    }
    return nullptr;
}

const BinaryKey* findBinaryKey(std::string_view key) {
    for (const BinaryKey& k : binaryKeys()) {
        if (key == k.key) {
            return &k;
        }
    }
    return nullptr;
}

bool isRemoteKey(std::string_view key) {
    const auto& keys = remoteKeys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool isAnnouncedKey(std::string_view key) {
    return findMeasuredKey(key) != nullptr || findBinaryKey(key) != nullptr || isRemoteKey(key);
}

std::vector<std::string> announcedKeys(const nlohmann::ordered_json& fields) {
    std::vector<std::string> keys;
    addAnnouncedKeys(keys, fields);
    return keys;
}

bool addAnnouncedKeys(std::vector<std::string>& keys, const nlohmann::ordered_json& fields) {
    if (!fields.is_object()) {
        return false;
    }
    bool added = false;
    for (const auto& item : fields.items()) {
        const std::string& key = item.key();
        if (isAnnouncedKey(key) && std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(key);
            added = true;
        }
    }
    return added;
}

}  // namespace ondrel::service
