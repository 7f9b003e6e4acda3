#include "app/presses.h"

#include <algorithm>

namespace ondrel::app {
namespace {

// The capture is one whole frame period: a decoder reads a frame only once
// the separation after it has come, and the one before it is its entry 0.
uint32_t fivePeriodsUs(uint64_t periodUs) {
    return static_cast<uint32_t>(std::clamp<uint64_t>(5 * periodUs, 60000, 1000000));
}

}  // namespace

uint32_t defaultWindowUs(const Ondrel::Decode& decode) {
    const uint32_t n = std::min<uint32_t>(decode.changeCount, Ondrel::kMaxChanges);
    uint64_t periodUs = 0;
    for (uint32_t i = 0; i < n; ++i) {
        periodUs += decode.durations[i];
    }
    return fivePeriodsUs(periodUs);
}

uint32_t defaultWindowUs(const RowDecode& decode) {
    uint64_t periodUs = 0;
    for (const uint32_t d : decode.durationsUs) {
        periodUs += d;
    }
    return fivePeriodsUs(periodUs);
}

Event eventOf(const Received& received, EventKind kind, bool withDurations) {
    const Ondrel::Decode& d = received.decode;
    Event e;
    e.kind = kind;
    e.timeUs = received.wallUs;
    e.protocol = static_cast<int>(d.protocol);
    e.bits = d.bitLength;
    e.value = d.value;
    e.pulseUs = d.delayUs;
    if (withDurations) {
        const uint32_t n = std::min<uint32_t>(d.changeCount, Ondrel::kMaxChanges);
        e.durationsUs.assign(d.durations, d.durations + n);
    }
    return e;
}

Event eventOf(const RowDecode& decode, const Row& row, int64_t wallUs, EventKind kind,
              bool withDurations) {
    Event e;
    e.kind = kind;
    e.timeUs = wallUs;
    e.protocol = ProtocolLabel::of(row);
    e.bits = decode.word.bits;
    e.value = decode.word.value;
    e.pulseUs = decode.pulseUs;
    if (withDurations) {
        e.durationsUs = decode.durationsUs;
    }
    return e;
}

template <typename MakeEvent>
void PressTracker::onFrame(const Frame& f, const MakeEvent& makeEvent, std::vector<Event>& out) {
    if (!options_.protocols.empty() && options_.protocols.count(f.protocol) == 0) {
        return;
    }
    if (!options_.dedupe) {
        out.push_back(makeEvent(EventKind::frame));
        return;
    }
    const uint32_t windowUs = options_.windowMs != 0 ? options_.windowMs * 1000 : f.windowUs;
    const bool same = (open_ || lingering_) && f.protocol == press_.protocol &&
                      f.bits == press_.bits && f.value == press_.value;
    if (same && f.boardUs - lastUs_ <= windowUs_) {
        // After the press timed out, a decode that the board handed over
        // late (a busy handler thread) still belongs to it: no second press,
        // and no second release.
        open_ = true;
        ++count_;
        lastUs_ = f.boardUs;
        windowUs_ = windowUs;
        if (!reported_ && count_ >= options_.minRepeats) {
            reported_ = true;
            out.push_back(press_);
        }
        return;
    }
    close(out);
    open_ = true;
    lingering_ = false;
    releaseSent_ = false;
    count_ = 1;
    firstUs_ = lastUs_ = f.boardUs;
    windowUs_ = windowUs;
    press_ = makeEvent(EventKind::press);
    reported_ = count_ >= options_.minRepeats;
    if (reported_) {
        out.push_back(press_);
    }
}

void PressTracker::onDecode(const Received& received, std::vector<Event>& out) {
    const Ondrel::Decode& d = received.decode;
    if (d.value == 0) {
        return;
    }
    const Frame frame{static_cast<int>(d.protocol), d.bitLength, d.value, received.boardUs,
                      options_.dedupe ? defaultWindowUs(d) : 0};
    onFrame(
        frame, [&](EventKind kind) { return eventOf(received, kind, options_.durations); }, out);
}

void PressTracker::onRowDecode(const RowDecode& decode, const Row& row, int64_t wallUs,
                               std::vector<Event>& out) {
    const Frame frame{ProtocolLabel::of(row), decode.word.bits, decode.word.value, decode.endUs,
                      options_.dedupe ? defaultWindowUs(decode) : 0};
    onFrame(
        frame,
        [&](EventKind kind) { return eventOf(decode, row, wallUs, kind, options_.durations); },
        out);
}

void PressTracker::onTime(uint32_t nowUs, std::vector<Event>& out) {
    // Signed: a decode stamped after nowUs was sampled is not out of time.
    if (open_ &&
        static_cast<int32_t>(nowUs - lastUs_) > static_cast<int32_t>(windowUs_ + kLateUs)) {
        close(out);
        lingering_ = true;
    }
}

std::optional<uint32_t> PressTracker::untilDeadline(uint32_t nowUs) const {
    if (!open_) {
        return std::nullopt;
    }
    // The + 1 matches the strict comparison in onTime(): with a 224000 us window, 324000 us after
    // the last decode still leaves 1, and at 324001 the press closes.
    const int64_t left =
        static_cast<int64_t>(windowUs_) + kLateUs - static_cast<int32_t>(nowUs - lastUs_) + 1;
    return static_cast<uint32_t>(std::max<int64_t>(left, 0));
}

void PressTracker::finish(std::vector<Event>& out) { close(out); }

void PressTracker::close(std::vector<Event>& out) {
    // A press that never reached minRepeats ends without a release, since no press event was sent
    // for it.
    if (open_ && reported_ && options_.release && !releaseSent_) {
        releaseSent_ = true;
        Event e = press_;
        e.kind = EventKind::release;
        e.repeats = count_;
        e.durationMs = (lastUs_ - firstUs_) / 1000;
        e.durationsUs.clear();
        out.push_back(std::move(e));
    }
    open_ = false;
    lingering_ = false;
}

}  // namespace ondrel::app
