#include "Ondrel.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {

// clang-format off
constexpr Ondrel::Protocol proto[] = {
    // pulse  sync      zero     one
    { 350, {  1, 31 }, { 1,  3 }, { 3, 1 } },
    { 650, {  1, 10 }, { 1,  2 }, { 2, 1 } },
    { 100, { 30, 71 }, { 4, 11 }, { 9, 6 } },
    { 380, {  1,  6 }, { 1,  3 }, { 3, 1 } },
    { 500, {  6, 14 }, { 1,  2 }, { 2, 1 } },
};
// clang-format on
constexpr int numProto = sizeof(proto) / sizeof(proto[0]);

// A matching closing gap may differ from the opening one by at most 199 us.
constexpr uint32_t kGapMatchUs = Ondrel::kGapMatchUs;

// |a - b| with the subtraction wrapping at 32 bits; done unsigned so that no
// input overflows.
uint32_t diff(int32_t a, int32_t b) {
    const uint32_t d = static_cast<uint32_t>(a) - static_cast<uint32_t>(b);
    return d >= 0x80000000u ? 0u - d : d;  // the top bit set: a negative difference
}

int32_t asSigned(uint32_t v) { return static_cast<int32_t>(v); }

constexpr auto relaxed = std::memory_order_relaxed;

// The device strings for a channel number of the A scheme: channel k has its
// k-th switch on, channel 0 none.
constexpr const char* kChannelSwitches[] = {"00000", "10000", "01000", "00100", "00010", "00001"};
constexpr int kChannels = sizeof(kChannelSwitches) / sizeof(kChannelSwitches[0]);

// Five DIP switches as five tri-state characters: an off switch ('0') floats.
// Stops at the string's end, so a short string reads as switches that are on.
void appendSwitches(char* out, const char* switches) {
    bool ended = switches == nullptr;
    for (int i = 0; i < 5; i++) {
        const char c = ended ? '\0' : switches[i];
        ended = ended || c == '\0';
        out[i] = c == '0' ? 'F' : '0';
    }
}

}  // namespace

std::atomic<int32_t> Ondrel::nReceiveTolerance{60};
std::atomic<uint32_t> Ondrel::nReceivedValue{0};
std::atomic<uint32_t> Ondrel::nReceivedBitlength{0};
std::atomic<uint32_t> Ondrel::nReceivedDelay{0};
std::atomic<uint32_t> Ondrel::nReceivedProtocol{0};
std::atomic<uint32_t> Ondrel::timings[Ondrel::kMaxChanges]{};

Ondrel::Ondrel() noexcept {
    nTransmitPin = -1;
    setRepeatTransmit(10);
    setProtocol(1);
    nReceivePin = -1;
    setReceiveTolerance(kDefaultReceiveTolerance);
    nReceivedValue.store(0, relaxed);
}

void Ondrel::setProtocol(Protocol custom) { protocol = custom; }

void Ondrel::setProtocol(int nProtocol) {
    if (nProtocol < 1 || nProtocol > numProto) {
        nProtocol = 1;
    }
    protocol = proto[nProtocol - 1];
}

void Ondrel::setProtocol(int nProtocol, int pulseLengthUs) {
    setProtocol(nProtocol);
    setPulseLength(pulseLengthUs);
}

void Ondrel::setPulseLength(int pulseLengthUs) { protocol.pulseLength = pulseLengthUs; }

void Ondrel::setRepeatTransmit(int repeats) { nRepeatTransmit = repeats; }

void Ondrel::enableTransmit(int pin) {
    nTransmitPin = pin;
    pinMode(nTransmitPin, 1);
}

void Ondrel::disableTransmit() { nTransmitPin = -1; }

void Ondrel::setReceiveTolerance(int nPercent) { nReceiveTolerance.store(nPercent, relaxed); }

void Ondrel::enableReceive(int pin) {
    nReceivePin = pin;
    enableReceive();
}

void Ondrel::enableReceive() {
    if (nReceivePin != -1) {
        nReceivedValue.store(0, relaxed);
        nReceivedBitlength.store(0, relaxed);
        wiringPiISR(nReceivePin, 3, handleInterrupt);
    }
}

void Ondrel::disableReceive() { nReceivePin = -1; }

bool Ondrel::available() { return nReceivedValue.load(relaxed) != 0; }

void Ondrel::resetAvailable() { nReceivedValue.store(0, relaxed); }

uint32_t Ondrel::getReceivedValue() { return nReceivedValue.load(relaxed); }

uint32_t Ondrel::getReceivedBitlength() { return nReceivedBitlength.load(relaxed); }

uint32_t Ondrel::getReceivedDelay() { return nReceivedDelay.load(relaxed); }

uint32_t Ondrel::getReceivedProtocol() { return nReceivedProtocol.load(relaxed); }

const std::atomic<uint32_t>* Ondrel::getReceivedRawdata() { return timings; }

namespace {

// Where the decoder reads a capture: the class-wide live one, or a caller's
// array for offline decoding. Both decode through the same code below.
struct LiveCapture {
    const std::atomic<uint32_t>* t;
    uint32_t operator[](unsigned int i) const { return t[i].load(relaxed); }
};
struct PlainCapture {
    const uint32_t* t;
    uint32_t operator[](unsigned int i) const { return t[i]; }
};

// Reads the capture as a frame of protocol p. On a match, fills the four
// results of `out` and returns true.
template <typename Capture>
bool matchProtocol(int p, const Capture& timings, unsigned int changeCount,
                   int32_t tolerancePercent, Ondrel::Decode& out) {
    const Ondrel::Protocol pro = proto[p - 1];

    uint32_t code = 0;
    // Entry 0 is the sync low of the previous frame, the longest phase of a
    // frame and so the best measure of its pulse unit.
    const uint32_t pulse = timings[0] / pro.sync.low;
    const uint32_t tolerance = pulse * static_cast<uint32_t>(tolerancePercent) / 100;

    for (unsigned int i = 1; i < changeCount - 1; i += 2) {
        code <<= 1;
        const int32_t high = asSigned(timings[i]);
        const int32_t low = asSigned(timings[i + 1]);
        if (diff(high, asSigned(pulse * pro.zero.high)) < tolerance &&
            diff(low, asSigned(pulse * pro.zero.low)) < tolerance) {
            // a 0 bit
        } else if (diff(high, asSigned(pulse * pro.one.high)) < tolerance &&
                   diff(low, asSigned(pulse * pro.one.low)) < tolerance) {
            code |= 1;
        } else {
            return false;
        }
    }
    out.value = code;
    out.bitLength = (changeCount - 1) / 2;
    out.delayUs = pulse;
    out.protocol = static_cast<uint32_t>(p);
    out.changeCount = changeCount;
    return true;
}

// Hooks called by the edge handler (the decode hook, the edge tap) on this
// thread; a setter called from inside one must not wait for itself.
thread_local unsigned tInsideHook = 0;

// One opt-in hook of the edge handler. Function and context are one
// registration behind one atomic pointer, so a handler never pairs a new
// function with an old context. Of the two slots, one is published and the
// other free: a setter fills the free one, publishes it, then waits until no
// handler is inside the hook, after which nobody reads the old slot and its
// context may be freed. A handler announces itself before it loads the
// pointer, and the setter publishes before it looks for handlers (both
// sequentially consistent): either the handler sees the new registration, or
// the setter sees the handler and waits for it.
template <typename Fn>
class Hook {
public:
    // All that an edge pays while the hook is off.
    bool on() const { return current_.load(relaxed) != nullptr; }

    template <typename... Args>
    void call(Args... args) {
        inside_.fetch_add(1, std::memory_order_seq_cst);
        const Registration* r = current_.load(std::memory_order_seq_cst);
        if (r != nullptr) {
            const Fn fn = r->fn;
            void* const context = r->context;
            tInsideHook++;
            fn(args..., context);
            tInsideHook--;
        }
        inside_.fetch_sub(1, std::memory_order_seq_cst);
    }

    void set(Fn fn, void* context) {
        const std::lock_guard<std::mutex> lock(setMutex_);
        const Registration* old = current_.load(relaxed);
        Registration* next = nullptr;
        if (fn != nullptr) {
            next = old == &slots_[0] ? &slots_[1] : &slots_[0];
            next->fn = fn;
            next->context = context;
        }
        current_.store(next, std::memory_order_seq_cst);
        if (old == nullptr || tInsideHook != 0) {
            return;
        }
        // A hook returns within microseconds; a handler held up longer (by
        // the scheduler) is waited for without burning a core.
        for (unsigned spins = 0; inside_.load(std::memory_order_seq_cst) != 0; spins++) {
            if (spins < 1000) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }

private:
    struct Registration {
        Fn fn = nullptr;
        void* context = nullptr;
    };
    Registration slots_[2];
    std::atomic<const Registration*> current_{nullptr};
    std::atomic<unsigned> inside_{0};
    std::mutex setMutex_;  // setters only: the handler never waits
};

Hook<Ondrel::DecodeHook> decodeHook;
Hook<Ondrel::EdgeTap> edgeTap;
// kMaxChanges while the tap is off, 0 while it is on (see LiveStore).
std::atomic<unsigned int> slowPathFrom{Ondrel::kMaxChanges};
std::mutex edgeTapMutex;  // keeps slowPathFrom in step with the tap

// Out of line, so that the handler keeps no register for it. micros() is
// the edge's time while the handler runs.
__attribute__((noinline)) void callEdgeTap(uint32_t duration) {
    edgeTap.call(static_cast<uint32_t>(micros()), duration);
}

// The framing of the edge handler: a duration longer than the separation
// limit closes a capture; a closing gap like the one that opened it means the
// capture holds one whole frame, decoded on the second such gap in a row.
struct Framing {
    uint32_t repeatCount = 0;
    uint32_t changeCount = 0;
};

template <typename Store, typename DecodeFrame>
inline void frameEdge(uint32_t duration, Framing& f, Store& timings, DecodeFrame&& decodeFrame) {
    if (duration > Ondrel::nSeparationLimit) {
        if (diff(asSigned(duration), asSigned(timings.load(0))) < kGapMatchUs) {
            f.repeatCount++;
            if (f.repeatCount == 2) {
                decodeFrame(f.changeCount);
                f.repeatCount = 0;
            }
        }
        f.changeCount = 0;
    }

    if (timings.slowPath(f.changeCount)) {
        timings.onSlowPath(duration);
        if (f.changeCount >= Ondrel::kMaxChanges) {
            f.changeCount = 0;
            f.repeatCount = 0;
        }
    }

    timings.store(f.changeCount, duration);
    f.changeCount++;
}

// The live capture. Its slow path is a full capture, and every edge while
// the edge tap is on: the one test serves both, so an ordinary edge with the
// tap off pays nothing for the tap.
struct LiveStore {
    std::atomic<uint32_t>* t;
    unsigned int slowFrom;  // slowPathFrom, read once per edge
    uint32_t load(unsigned int i) const { return t[i].load(relaxed); }
    void store(unsigned int i, uint32_t v) { t[i].store(v, relaxed); }
    bool slowPath(unsigned int changeCount) const { return changeCount >= slowFrom; }
    void onSlowPath(uint32_t duration) const {
        if (edgeTap.on()) {
            callEdgeTap(duration);
        }
    }
};
struct PlainStore {
    uint32_t* t;
    uint32_t load(unsigned int i) const { return t[i]; }
    void store(unsigned int i, uint32_t v) { t[i] = v; }
    bool slowPath(unsigned int changeCount) const { return changeCount >= Ondrel::kMaxChanges; }
    void onSlowPath(uint32_t /*duration*/) const {}
};

}  // namespace

void Ondrel::setDecodeHook(DecodeHook hook, void* context) { decodeHook.set(hook, context); }

void Ondrel::setEdgeTap(EdgeTap tap, void* context) {
    const std::lock_guard<std::mutex> lock(edgeTapMutex);
    if (tap == nullptr) {
        slowPathFrom.store(kMaxChanges, relaxed);
    }
    edgeTap.set(tap, context);
    if (tap != nullptr) {
        slowPathFrom.store(0, relaxed);
    }
}

bool Ondrel::receiveProtocol(int p, unsigned int changeCount) {
    Decode d;
    if (!matchProtocol(p, LiveCapture{timings}, changeCount, nReceiveTolerance.load(relaxed), d)) {
        return false;
    }
    if (changeCount >= kMinPublishedChanges) {
        nReceivedValue.store(d.value, relaxed);
        nReceivedBitlength.store(d.bitLength, relaxed);
        nReceivedDelay.store(d.delayUs, relaxed);
        nReceivedProtocol.store(d.protocol, relaxed);
        if (decodeHook.on()) {
            for (unsigned int i = 0; i < changeCount; i++) {
                d.durations[i] = timings[i].load(relaxed);
            }
            d.endIndex = 0;
            decodeHook.call<const Decode&>(d);
        }
    }
    return true;
}

void Ondrel::handleInterrupt() {
    static uint32_t lastTime = 0;
    static Framing framing;

    const uint32_t now = micros();
    const uint32_t duration = now - lastTime;  // right across the clock's wrap
    lastTime = now;

    LiveStore store{timings, slowPathFrom.load(relaxed)};
    // Out of line, so that an ordinary edge does not pay for the registers
    // that the search through the protocols needs.
    frameEdge(
        duration, framing, store, [](unsigned int changeCount) __attribute__((noinline)) {
            for (int p = 1; p <= numProto; p++) {
                if (receiveProtocol(p, changeCount)) {
                    break;
                }
            }
        });
}

size_t Ondrel::decodeDurations(const uint32_t* durationsUs, size_t count, int nTolerancePercent,
                               DecodeHook onDecode, void* context) {
    if (durationsUs == nullptr) {
        return 0;
    }
    uint32_t capture[kMaxChanges] = {};
    PlainStore store{capture};
    Framing framing;
    size_t decodes = 0;
    for (size_t index = 0; index < count; index++) {
        frameEdge(durationsUs[index], framing, store, [&](unsigned int changeCount) {
            for (int p = 1; p <= numProto; p++) {
                Decode d;
                if (matchProtocol(p, PlainCapture{capture}, changeCount, nTolerancePercent, d)) {
                    if (changeCount >= kMinPublishedChanges) {
                        for (unsigned int i = 0; i < changeCount; i++) {
                            d.durations[i] = capture[i];
                        }
                        d.endIndex = index;
                        decodes++;
                        if (onDecode != nullptr) {
                            onDecode(d, context);
                        }
                    }
                    break;
                }
            }
        });
    }
    return decodes;
}

void Ondrel::send(unsigned long code, unsigned int length) {
    // A negative pulse length would wrap to phases of about 71 minutes each.
    if (nTransmitPin == -1 || protocol.pulseLength < 0) {
        return;
    }

    const int savedReceivePin = nReceivePin;
    if (savedReceivePin != -1) {
        disableReceive();
    }

    // Codes are 32 bits wide on every platform, also where long is 64.
    const uint32_t value = static_cast<uint32_t>(code);
    for (int nRepeat = 0; nRepeat < nRepeatTransmit; nRepeat++) {
        // Counting down the bits still to send keeps any bit count in range.
        for (unsigned int remaining = length; remaining > 0; remaining--) {
            const unsigned int position = remaining - 1;
            if (position <= 31 && ((value >> position) & 1u) != 0) {
                transmit(protocol.one);
            } else {
                transmit(protocol.zero);
            }
        }
        transmit(protocol.sync);
    }

    if (savedReceivePin != -1) {
        enableReceive(savedReceivePin);
    }
}

void Ondrel::send(const char* sCodeWord) {
    if (sCodeWord == nullptr) {
        return;
    }
    uint32_t code = 0;
    unsigned int length = 0;
    for (const char* p = sCodeWord; *p != '\0'; p++) {
        code <<= 1;
        if (*p != '0') {
            code |= 1;
        }
        length++;
    }
    send(code, length);
}

void Ondrel::sendTriState(const char* sCodeWord) {
    if (sCodeWord == nullptr) {
        return;
    }
    uint32_t code = 0;
    unsigned int length = 0;
    for (const char* p = sCodeWord; *p != '\0'; p++) {
        code <<= 2;
        switch (*p) {
            case '1':
                code |= 3;  // one, one
                break;
            case 'F':
                code |= 1;  // zero, one
                break;
            default:
                break;  // zero, zero: '0' and anything unknown
        }
        length += 2;
    }
    send(code, length);
}

void Ondrel::transmit(HighLow pulses) {
    const uint32_t unit = static_cast<uint32_t>(protocol.pulseLength);
    digitalWrite(nTransmitPin, 1);
    delayMicroseconds(unit * pulses.high);
    digitalWrite(nTransmitPin, 0);
    delayMicroseconds(unit * pulses.low);
}

void Ondrel::switchOn(const char* sGroup, const char* sDevice) {
    sendTriState(getCodeWordA(sGroup, sDevice, true));
}

void Ondrel::switchOff(const char* sGroup, const char* sDevice) {
    sendTriState(getCodeWordA(sGroup, sDevice, false));
}

void Ondrel::switchOn(const char* sGroup, int nChannel) {
    if (nChannel >= 0 && nChannel < kChannels) {
        switchOn(sGroup, kChannelSwitches[nChannel]);
    }
}

void Ondrel::switchOff(const char* sGroup, int nChannel) {
    if (nChannel >= 0 && nChannel < kChannels) {
        switchOff(sGroup, kChannelSwitches[nChannel]);
    }
}

// A rejected word is a null pointer, which sendTriState() does not send.
void Ondrel::switchOn(int nAddressCode, int nChannelCode) {
    sendTriState(getCodeWordB(nAddressCode, nChannelCode, true));
}

void Ondrel::switchOff(int nAddressCode, int nChannelCode) {
    sendTriState(getCodeWordB(nAddressCode, nChannelCode, false));
}

void Ondrel::switchOn(char sFamily, int nGroup, int nDevice) {
    sendTriState(getCodeWordC(sFamily, nGroup, nDevice, true));
}

void Ondrel::switchOff(char sFamily, int nGroup, int nDevice) {
    sendTriState(getCodeWordC(sFamily, nGroup, nDevice, false));
}

void Ondrel::switchOn(char sGroup, int nDevice) {
    sendTriState(getCodeWordD(sGroup, nDevice, true));
}

void Ondrel::switchOff(char sGroup, int nDevice) {
    sendTriState(getCodeWordD(sGroup, nDevice, false));
}

char* Ondrel::getCodeWordA(const char* sGroup, const char* sDevice, bool bStatus) {
    static char sReturn[13];
    appendSwitches(sReturn, sGroup);
    appendSwitches(sReturn + 5, sDevice);
    sReturn[10] = bStatus ? '0' : 'F';
    sReturn[11] = bStatus ? 'F' : '0';
    sReturn[12] = '\0';
    return sReturn;
}

char* Ondrel::getCodeWordB(int nAddressCode, int nChannelCode, bool bStatus) {
    static char sReturn[13];
    if (nAddressCode <= 0 || nAddressCode > 4 || nChannelCode <= 0 || nChannelCode > 4) {
        return nullptr;
    }
    for (int i = 0; i < 4; i++) {
        sReturn[i] = i == nAddressCode - 1 ? '0' : 'F';
    }
    for (int i = 0; i < 4; i++) {
        sReturn[4 + i] = i == nChannelCode - 1 ? '0' : 'F';
    }
    sReturn[8] = 'F';
    sReturn[9] = 'F';
    sReturn[10] = 'F';
    sReturn[11] = bStatus ? 'F' : '0';
    sReturn[12] = '\0';
    return sReturn;
}

char* Ondrel::getCodeWordC(char sFamily, int nGroup, int nDevice, bool bStatus) {
    static char sReturn[13];
    const int family = static_cast<unsigned char>(sFamily) - 'a';
    if (family < 0 || family > 15 || nGroup <= 0 || nGroup > 4 || nDevice <= 0 || nDevice > 4) {
        return nullptr;
    }
    // Every field least significant bit first, the device before the group.
    struct Field {
        int value;
        int bits;
    };
    const Field fields[] = {{family, 4}, {nDevice - 1, 2}, {nGroup - 1, 2}};
    int pos = 0;
    for (const Field& field : fields) {
        for (int bit = 0; bit < field.bits; bit++) {
            sReturn[pos++] = ((field.value >> bit) & 1) != 0 ? 'F' : '0';
        }
    }
    sReturn[8] = '0';
    sReturn[9] = 'F';
    sReturn[10] = 'F';
    sReturn[11] = bStatus ? 'F' : '0';
    sReturn[12] = '\0';
    return sReturn;
}

char* Ondrel::getCodeWordD(char sGroup, int nDevice, bool bStatus) {
    static char sReturn[13];
    const int code = static_cast<unsigned char>(sGroup);
    // Capitals and lower case name the same groups.
    const int group = code < 'a' ? code - 'A' : code - 'a';
    if (group < 0 || group > 3 || nDevice <= 0 || nDevice > 3) {
        return nullptr;
    }
    for (int i = 0; i < 4; i++) {
        sReturn[i] = i == group ? '1' : 'F';
    }
    for (int i = 0; i < 3; i++) {
        sReturn[4 + i] = i == nDevice - 1 ? '1' : 'F';
    }
    sReturn[7] = '0';
    sReturn[8] = '0';
    sReturn[9] = '0';
    sReturn[10] = bStatus ? '1' : '0';
    sReturn[11] = bStatus ? '0' : '1';
    sReturn[12] = '\0';
    return sReturn;
}

// --- the built-in protocols as data ---------------------------------------

int Ondrel::builtinProtocolCount() { return numProto; }

Ondrel::Protocol Ondrel::builtinProtocol(int nProtocol) {
    if (nProtocol < 1 || nProtocol > numProto) {
        nProtocol = 1;
    }
    return proto[nProtocol - 1];
}
