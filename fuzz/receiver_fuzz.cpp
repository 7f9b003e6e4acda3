// The edge handler, fed arbitrary streams of durations on the virtual-time
// board, with tolerance changes, new objects and re-enabling in between.
// After every edge the published results and the whole capture must equal
// those of a slow reference receiver written here from the algorithm's rules:
// gap detection, repeat counting, overflow, the five protocols in order, and
// the tolerance arithmetic wrapping at 32 bits. Out-of-bounds accesses of the
// capture or of the protocol table are caught by AddressSanitizer, since both
// are exact-size globals.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gpio/sim/vtime.h"
#include "library/Ondrel.h"

namespace {

namespace vtime = ondrel::vtime;

constexpr int kRxPin = 7;
constexpr uint64_t kTwoTo32 = uint64_t{1} << 32;
constexpr size_t kEntries = 67;
constexpr uint32_t kGapLimitUs = 4600;

struct Shape {
    uint32_t high;
    uint32_t low;
};
struct Row {
    uint32_t pulseUs;
    Shape sync;
    Shape zero;
    Shape one;
};
// The five built-in protocols, written out again so that the reference does
// not share the library's table.
constexpr std::array<Row, 5> kRows = {{
    {350, {1, 31}, {1, 3}, {3, 1}},
    {650, {1, 10}, {1, 2}, {2, 1}},
    {100, {30, 71}, {4, 11}, {9, 6}},
    {380, {1, 6}, {1, 3}, {3, 1}},
    {500, {6, 14}, {1, 2}, {2, 1}},
}};

uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v % kTwoTo32); }

// A 32-bit pattern read as a two's-complement number.
int64_t asSigned32(uint32_t v) {
    return v >= kTwoTo32 / 2 ? static_cast<int64_t>(v) - static_cast<int64_t>(kTwoTo32) : v;
}

// |a - b| of two 32-bit patterns read as signed, the difference wrapped into
// the signed 32-bit range before its magnitude is taken.
uint32_t distance(uint32_t a, uint32_t b) {
    const int64_t exact = asSigned32(a) - asSigned32(b);
    const int64_t wrapped = asSigned32(low32(static_cast<uint64_t>(exact)));
    return static_cast<uint32_t>(wrapped < 0 ? -wrapped : wrapped);
}

[[noreturn]] void fail(const char* what, uint64_t expected, uint64_t actual) {
    std::fprintf(stderr, "receiver_fuzz: %s: expected %" PRIu64 ", got %" PRIu64 "\n", what,
                 expected, actual);
    std::abort();
}

void expectEqual(const char* what, uint64_t expected, uint64_t actual) {
    if (expected != actual) {
        fail(what, expected, actual);
    }
}

struct Reference {
    uint32_t lastTime = 0;
    uint32_t repeatCount = 0;
    uint32_t changeCount = 0;
    std::array<uint32_t, kEntries> timings{};
    uint32_t value = 0;
    uint32_t bitlength = 0;
    uint32_t delay = 0;
    uint32_t protocol = 0;
    int32_t tolerance = 60;

    // Tries one row on the capture of `count` entries; true when every pair
    // is a 0 or a 1 of that row.
    bool decode(size_t row, uint32_t count) {
        if (count < 1 || count > kEntries) {
            fail("capture size at decode", kEntries, count);
        }
        const Row& r = kRows.at(row);
        const uint32_t pulse = timings.at(0) / r.sync.low;
        const uint32_t toleranceBits = low32(static_cast<uint64_t>(int64_t{tolerance}));
        const uint32_t window = low32(uint64_t{pulse} * toleranceBits) / 100;
        auto near = [&](uint32_t measured, uint32_t units) {
            return distance(measured, low32(uint64_t{pulse} * units)) < window;
        };
        std::vector<int> bits;
        for (uint32_t pair = 0; pair < (count - 1) / 2; pair++) {
            const uint32_t high = timings.at(2 * pair + 1);
            const uint32_t low = timings.at(2 * pair + 2);
            if (near(high, r.zero.high) && near(low, r.zero.low)) {
                bits.push_back(0);
            } else if (near(high, r.one.high) && near(low, r.one.low)) {
                bits.push_back(1);
            } else {
                return false;
            }
        }
        if (count > 7) {
            uint32_t code = 0;
            const size_t first = bits.size() > 32 ? bits.size() - 32 : 0;
            for (size_t i = first; i < bits.size(); i++) {
                code = code * 2 + static_cast<uint32_t>(bits[i]);
            }
            value = code;
            bitlength = static_cast<uint32_t>(bits.size());
            delay = pulse;
            protocol = static_cast<uint32_t>(row + 1);
        }
        return true;
    }

    void edge(uint32_t now) {
        const uint32_t duration = low32(uint64_t{now} + kTwoTo32 - lastTime);
        if (duration > kGapLimitUs) {
            if (distance(duration, timings.at(0)) < 200) {
                repeatCount++;
                if (repeatCount == 2) {
                    for (size_t row = 0; row < kRows.size(); row++) {
                        if (decode(row, changeCount)) {
                            break;
                        }
                    }
                    repeatCount = 0;
                }
            }
            changeCount = 0;
        }
        if (changeCount >= kEntries) {
            changeCount = 0;
            repeatCount = 0;
        }
        timings.at(changeCount) = duration;
        changeCount++;
        lastTime = now;
    }
};

void compare(const Reference& ref, Ondrel& rx) {
    expectEqual("value", ref.value, rx.getReceivedValue());
    expectEqual("bit length", ref.bitlength, rx.getReceivedBitlength());
    expectEqual("delay", ref.delay, rx.getReceivedDelay());
    expectEqual("protocol", ref.protocol, rx.getReceivedProtocol());
    expectEqual("available", ref.value != 0, rx.available());
    const std::atomic<uint32_t>* raw = rx.getReceivedRawdata();
    for (size_t i = 0; i < kEntries; i++) {
        expectEqual("capture entry", ref.timings[i], raw[i].load());
    }
}

class Run {
public:
    explicit Run(FuzzedDataProvider& in) : in_(in) { settle(); }

    void step() {
        switch (in_.ConsumeIntegralInRange(0, 9)) {
            case 0:
                edgeAfter(in_.ConsumeIntegralInRange<uint32_t>(0, kGapLimitUs + 100));
                break;
            case 1:
                edgeAfter(in_.ConsumeIntegral<uint32_t>());
                break;
            case 2: {
                // Around the opening gap, where a gap starts to count.
                const int32_t delta = in_.ConsumeIntegralInRange<int32_t>(-201, 201);
                edgeAfter(low32(uint64_t{ref_.timings[0]} + kTwoTo32 +
                                static_cast<uint64_t>(int64_t{delta})));
                break;
            }
            case 3:
                frames();
                break;
            case 4: {
                const int32_t percent = in_.ConsumeBool()
                                            ? in_.ConsumeIntegralInRange<int32_t>(-3, 130)
                                            : in_.ConsumeIntegral<int32_t>();
                rx_.setReceiveTolerance(percent);
                ref_.tolerance = percent;
                break;
            }
            case 5: {
                const Ondrel other;
                ref_.tolerance = 60;
                ref_.value = 0;
                break;
            }
            case 6:
                rx_.resetAvailable();
                ref_.value = 0;
                break;
            case 7:
                // Without a receive pin, enabling again does nothing.
                if (in_.ConsumeBool()) {
                    rx_.enableReceive(kRxPin);
                    pinSet_ = true;
                } else {
                    rx_.enableReceive();
                }
                if (pinSet_) {
                    ref_.value = 0;
                    ref_.bitlength = 0;
                }
                break;
            case 8:
                // Time passes without an edge: up to past the clock's wrap.
                if (in_.ConsumeBool()) {
                    vtime::advance(in_.ConsumeIntegral<uint32_t>());
                } else {
                    const uint32_t beforeWrap = in_.ConsumeIntegralInRange<uint32_t>(0, 500);
                    vtime::advance(low32(2 * kTwoTo32 - low32(vtime::now()) - beforeWrap));
                }
                break;
            default:
                // The handler never looks at the pin; decoding carries on.
                rx_.disableReceive();
                pinSet_ = false;
                break;
        }
        compare(ref_, rx_);
    }

private:
    // Whatever an earlier input left in the handler's own state is made
    // known: one edge fixes its last clock reading, a gap starts a capture,
    // and 67 short durations fill the capture and overflow it, which clears
    // the repeat count. A decode on the gap is undone by enableReceive().
    void settle() {
        vtime::reset();
        rx_ = Ondrel();
        rx_.enableReceive(kRxPin);
        vtime::feed(kRxPin, {1});
        vtime::feed(kRxPin, {100000});
        vtime::feed(kRxPin, std::vector<uint32_t>(kEntries, 100));
        rx_.enableReceive();

        ref_ = Reference{};
        ref_.lastTime = low32(vtime::now());
        ref_.changeCount = 1;
        ref_.timings.fill(100);
        ref_.delay = rx_.getReceivedDelay();
        ref_.protocol = rx_.getReceivedProtocol();
        compare(ref_, rx_);
    }

    void edgeAfter(uint32_t us) {
        vtime::feed(kRxPin, {us});
        ref_.edge(low32(vtime::now()));
        compare(ref_, rx_);
    }

    // Repetitions of one frame as a sender would put it on air, with some
    // jitter: the durations that decode.
    void frames() {
        const Row& row = kRows.at(in_.ConsumeIntegralInRange<size_t>(0, kRows.size() - 1));
        const uint32_t pulse =
            in_.ConsumeBool() ? row.pulseUs : in_.ConsumeIntegralInRange<uint32_t>(1, 2500);
        const uint32_t bits = in_.ConsumeIntegralInRange<uint32_t>(0, 34);
        const uint32_t code = in_.ConsumeIntegral<uint32_t>();
        const uint32_t jitter = in_.ConsumeIntegralInRange<uint32_t>(0, 300);
        const int repeats = in_.ConsumeIntegralInRange(1, 4);
        uint32_t noise = in_.ConsumeIntegral<uint32_t>();
        auto jittered = [&](uint32_t units) {
            noise = noise * 1664525u + 1013904223u;
            const int64_t offset = jitter == 0 ? 0 : int64_t{noise % (2 * jitter + 1)} - jitter;
            return low32(static_cast<uint64_t>(int64_t{pulse} * units + offset + kTwoTo32));
        };
        for (int r = 0; r < repeats; r++) {
            for (uint32_t i = bits; i > 0; i--) {
                const bool one = i <= 32 && ((code >> (i - 1)) & 1u) != 0;
                const Shape& s = one ? row.one : row.zero;
                edgeAfter(jittered(s.high));
                edgeAfter(jittered(s.low));
            }
            edgeAfter(jittered(row.sync.high));
            edgeAfter(jittered(row.sync.low));
        }
    }

    FuzzedDataProvider& in_;
    Ondrel rx_;
    Reference ref_;
    bool pinSet_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Run run(in);
    while (in.remaining_bytes() > 0) {
        run.step();
    }
    return 0;
}
