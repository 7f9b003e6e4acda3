// What the tool reports of a code it heard: one Event per press (and its
// release), or per frame without deduplication. The terminal, MQTT and the
// web page all print the same object through the functions below, so they can
// never disagree about a code.
//
// JSON form, keys always in this order, each left out when it does not apply:
//   time         the first decode of the press, ISO 8601 UTC with microseconds
//   event        "press", "release" or "frame"
//   protocol     the class's protocol number, or the name of another row
//                ("x10", "selflearning"): see app/protocols.h
//   bits, value  (decimal, unsigned, up to 64 bits)
//   code         "0x" and ceil(bits/4) upper-case hex digits, right-aligned
//   pulse_us     the pulse length measured
//   tristate     the class's protocols: the tri-state word (see readings.h)
//   switch       every switch-scheme reading of the word: a to d for the
//                class's protocols, e for the self-learning family
//                ({"scheme":"e","house":12345678,"unit":3,"group":false,
//                "state":"on"}, or "dim":7 in place of state)
//   name, state  the learned code's name, and "on"/"off" for half of a pair
//   repeats, duration_ms   release only: identical decodes of the press, and
//                the time from its first decode to its last
//   durations_us with durations: the frame's durations, entry 0 the gap that
//                opened it
//
// A device reading that rtl_433 decoded (decoder "rtl_433") has other keys:
//   time, event  as above (time: the end of the package it was read from)
//   decoder      "rtl_433"
//   then rtl_433's own keys, in its order and with its names, but its time;
//                one that is a key of ours (DSC sensors say "event") is
//                prefixed: "rtl_433_event"
//   name, repeats, duration_ms   as above
#ifndef ONDREL_APP_EVENT_H
#define ONDREL_APP_EVENT_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/protocols.h"

namespace ondrel::app {

enum class EventKind { press, release, frame };

// "press", "release", "frame".
const char* eventKindName(EventKind kind);

struct Event {
    EventKind kind = EventKind::press;
    int64_t timeUs = 0;  // UTC, us since 1970
    ProtocolLabel protocol;
    uint32_t bits = 0;
    uint64_t value = 0;
    uint32_t pulseUs = 0;
    std::string name;   // learned name; empty when none
    std::string state;  // "on"/"off" of a pair; empty when none
    uint32_t repeats = 0;
    uint32_t durationMs = 0;
    std::vector<uint32_t> durationsUs;  // the frame; may be empty
    // Empty for the class's codes. "rtl_433" for a device reading, whose keys
    // are in `fields` (an object; the code's members above are unused then).
    std::string decoder;
    nlohmann::ordered_json fields;
};

// True for a device reading (fields from another decoder), false for a code.
bool isDeviceReading(const Event& event);

// 2026-12-18T10:15:02.123456Z
std::string isoTime(int64_t timeUs);
// 0x000265 for 613 in 24 bits; at least one digit.
std::string hexCode(uint64_t value, uint32_t bits);

// The JSON object; durations_us only when withDurations (and there are some).
nlohmann::ordered_json eventJson(const Event& event, bool withDurations);
// The same on one line, without a newline.
std::string eventLine(const Event& event, bool withDurations);
// One line for people, without a newline:
//   2026-12-18T10:15:02.123456Z press 0x000015 (21) P1 24 bits 369 us
//       tristate 000000000FFF switch c:a/1/1/on = kitchen on
//   2026-12-18T10:15:02.123456Z press 0x708F00FF (1888419071) x10 32 bits 560 us
//   2026-12-18T10:15:02.123456Z press 0x2F185392 (790123410) selflearning 32 bits
//       265 us switch e:12345678/3/on
// and for a device reading:
//   2026-12-18T10:15:02.123456Z press Nexus-TH id 181 channel 2:
//       battery_ok 0, temperature_C 19, humidity 71
std::string eventText(const Event& event, bool withDurations);

}  // namespace ondrel::app

#endif
