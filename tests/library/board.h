// What the class's tests share: the built-in protocol rows written out
// independently of the class, builders of ideal on-air timings, a listener
// that records every decode with its virtual time, and the fixture that brings
// the virtual board and the handler's statics to a known state.
#ifndef ONDREL_TESTS_LIBRARY_BOARD_H
#define ONDREL_TESTS_LIBRARY_BOARD_H

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "gpio/sim/vtime.h"
#include "library/Ondrel.h"

namespace ondrel::test {

namespace vt = ondrel::vtime;

constexpr int kRxPin = 7;
constexpr int kTxPin = 1;

// Row n is built-in protocol n (row 0 unused). Written out here rather than
// read from the class, so that a wrong row in the class shows.
const Ondrel::Protocol kRow[6] = {
    {0, {0, 0}, {0, 0}, {0, 0}},    {350, {1, 31}, {1, 3}, {3, 1}},
    {650, {1, 10}, {1, 2}, {2, 1}}, {100, {30, 71}, {4, 11}, {9, 6}},
    {380, {1, 6}, {1, 3}, {3, 1}},  {500, {6, 14}, {1, 2}, {2, 1}},
};

inline Ondrel::Protocol withPulse(Ondrel::Protocol p, int pulseUs) {
    p.pulseLength = pulseUs;
    return p;
}

// The n low bits of code as symbols, most significant first: "0" and "1".
inline std::string bits(uint32_t code, unsigned n) {
    std::string s;
    for (unsigned i = n; i > 0; i--) {
        s += ((code >> (i - 1)) & 1u) != 0 ? '1' : '0';
    }
    return s;
}

// The phases (us) of a string of symbols: '0' and '1' data, 'S' sync; each
// symbol is its high time, then its low time.
inline std::vector<uint32_t> phases(const Ondrel::Protocol& p, const std::string& symbols) {
    std::vector<uint32_t> out;
    const uint32_t unit = static_cast<uint32_t>(p.pulseLength);
    for (const char c : symbols) {
        const Ondrel::HighLow s = c == '1' ? p.one : c == '0' ? p.zero : p.sync;
        out.push_back(unit * s.high);
        out.push_back(unit * s.low);
    }
    return out;
}

inline std::string repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; i++) {
        out += s;
    }
    return out;
}

// What the receive pin sees of a transmission: leadInUs of silence up to the
// first rising edge, then every phase but the last sync low, which no edge
// ends (the pin stays low after a send).
inline std::vector<uint32_t> transmission(const Ondrel::Protocol& p, const std::string& frame,
                                          int repeats, uint32_t leadInUs = 100000) {
    std::vector<uint32_t> d{leadInUs};
    const std::vector<uint32_t> all = phases(p, repeat(frame + "S", repeats));
    d.insert(d.end(), all.begin(), all.end() - 1);
    return d;
}

// The waveform a send writes to its pin: one segment per phase.
inline std::vector<vt::Segment> waveformOf(const Ondrel::Protocol& p, const std::string& symbols) {
    std::vector<vt::Segment> w;
    int level = 1;
    for (const uint32_t us : phases(p, symbols)) {
        w.push_back({level, us});
        level ^= 1;
    }
    return w;
}

struct Decode {
    uint64_t atUs;  // after the first edge of the durations listened to
    uint32_t value;
    uint32_t bitlength;
    uint32_t delayUs;
    uint32_t protocol;
    bool operator==(const Decode& o) const {
        return atUs == o.atUs && value == o.value && bitlength == o.bitlength &&
               delayUs == o.delayUs && protocol == o.protocol;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Decode& d) {
    return os << "{at " << d.atUs << " us: value " << d.value << ", " << d.bitlength
              << " bits, delay " << d.delayUs << ", protocol " << d.protocol << "}";
}

// Feeds the durations to the receive pin one edge at a time; after every edge
// a waiting result is recorded and taken, as a polling program would.
// rawAtDecode, when given, gets a copy of the capture buffer at each decode.
// The results are class-wide, so any object reads them; constructing one here
// would reset the tolerance, hence the caller's.
inline std::vector<Decode> listen(Ondrel& reader, const std::vector<uint32_t>& durations,
                                  std::vector<std::vector<uint32_t>>* rawAtDecode = nullptr) {
    std::vector<Decode> out;
    uint64_t first = 0;
    for (size_t i = 0; i < durations.size(); i++) {
        vt::feed(kRxPin, {durations[i]});
        if (i == 0) {
            first = vt::now();
        }
        if (reader.available()) {
            out.push_back({vt::now() - first, reader.getReceivedValue(),
                           reader.getReceivedBitlength(), reader.getReceivedDelay(),
                           reader.getReceivedProtocol()});
            if (rawAtDecode != nullptr) {
                const auto* raw = reader.getReceivedRawdata();
                rawAtDecode->emplace_back(raw, raw + Ondrel::kMaxChanges);
            }
            reader.resetAvailable();
        }
    }
    return out;
}

// Ordinary edges enough to overflow the capture from any state.
inline std::vector<uint32_t> overflowEdges() {
    return std::vector<uint32_t>(Ondrel::kMaxChanges + 1, 1000);
}

// Brings the handler's statics to a known state in the middle of a test. After
// any first edge the capture holds 1 to 67 entries, so 68 ordinary edges
// overflow it at least once: repeatCount is 0, entry 0 holds 1000 and no gap
// follows. The first of these edges may end a gap that decodes; its result is
// dropped (through `any`, an object that exists already: constructing one
// would reset the tolerance). The next gap of more than 4600 us that differs from 1000 by 200 or
// more therefore opens a capture like a receiver's first edge at start-up.
inline void toStartState(Ondrel& any) {
    vt::feed(kRxPin, overflowEdges());
    any.resetAvailable();
}

// Every test starts on a fresh virtual board (clock 0, no handler, all counts
// 0) and with the handler's statics, which outlive a test when several run in
// one process, in a known state: toStartState() run on a board whose clock then
// stood 1 s of virtual time before the 32-bit clock wraps. So the handler's
// previous edge was read at 2^32 - 1 s, and a test's first edge at virtual time
// t is measured as t + 1 s: always a gap that matches nothing, as at process
// start after a long silence. The receive tolerance is 60 and no result waits;
// bit length, pulse length and protocol may hold what an earlier test left.
class VirtualBoard : public ::testing::Test {
protected:
    static constexpr uint64_t kSettleGapUs = 1000000;

    void SetUp() override {
        vt::reset();
        const uint64_t settleUs = uint64_t{1000} * overflowEdges().size();
        vt::setNow((uint64_t{1} << 32) - kSettleGapUs - settleUs);
        Ondrel settler;
        settler.enableReceive(kRxPin);
        toStartState(settler);
        vt::reset();
        Ondrel restored;  // tolerance 60, nothing waiting
    }
};

}  // namespace ondrel::test

#endif
