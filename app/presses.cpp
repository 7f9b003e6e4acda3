/*
 * Groups repeated decodes into press and release events. onDecode() either extends the current
 * press or closes it and starts another; between decodes, untilDeadline() tells when onTime() is
 * due, and finish() ends the last press. Releases come only from close(). A press that onTime()
 * closed lingers, so that a late identical decode can rejoin it.
 */
#include "app/presses.h"

#include <algorithm>

namespace ondrel::app {

uint32_t defaultWindowUs(const Ondrel::Decode& decode) {
    // The capture is one whole frame period: the class decodes a frame only
    // when the gap that opened it matches the one that closed it.
    const uint32_t n = std::min<uint32_t>(decode.changeCount, Ondrel::kMaxChanges);
    uint64_t periodUs = 0;
    for (uint32_t i = 0; i < n; ++i) {
        periodUs += decode.durations[i];
    }
    // A 44800 us period gives 224000; a 10000 us one gives 50000, raised to 60000. The 64-bit sum
    // keeps the product from wrapping before the clamp.
    return static_cast<uint32_t>(std::clamp<uint64_t>(5 * periodUs, 60000, 1000000));
}

Event eventOf(const Received& received, EventKind kind, bool withDurations) {
    const Ondrel::Decode& d = received.decode;
    Event e;
    e.kind = kind;
    e.timeUs = received.wallUs;
    e.protocol = d.protocol;
    e.bits = d.bitLength;
    e.value = d.value;
    e.pulseUs = d.delayUs;
    if (withDurations) {
        const uint32_t n = std::min<uint32_t>(d.changeCount, Ondrel::kMaxChanges);
        e.durationsUs.assign(d.durations, d.durations + n);
    }
    return e;
}

uint32_t protocolMaskOf(const std::vector<int>& protocols) {
    uint32_t mask = 0;
    for (const int p : protocols) {
        if (p < 1 || p > 5) {
            // One bad number voids the whole list, and a zero mask makes onDecode() ignore every
            // decode. {1, 3} gives binary 1010.
            return 0;
        }
        mask |= 1u << p;
    }
    return mask;
}

void PressTracker::onDecode(const Received& received, std::vector<Event>& out) {
    const Ondrel::Decode& d = received.decode;
    // The test against 31 must come before the shift, which is undefined for 32 or more.
    if (d.value == 0 || d.protocol > 31 || (options_.protocolMask & (1u << d.protocol)) == 0) {
        return;
    }
    if (!options_.dedupe) {
        out.push_back(eventOf(received, EventKind::frame, options_.durations));
        return;
    }
    const uint32_t windowUs =
        options_.windowMs != 0 ? options_.windowMs * 1000 : defaultWindowUs(d);
    const bool same = (open_ || lingering_) && d.protocol == press_.protocol &&
                      d.bitLength == press_.bits && d.value == press_.value;
    // Unsigned subtraction stays right when the board clock wraps: from 0xFFFFFF00 to 0x100 is 512
    // us. The window tested is the one the previous decode set.
    if (same && received.boardUs - lastUs_ <= windowUs_) {
        // After the press timed out, a decode that the board handed over
        // late (a busy handler thread) still belongs to it: no second press,
        // and no second release.
        open_ = true;
        ++count_;
        lastUs_ = received.boardUs;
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
    firstUs_ = lastUs_ = received.boardUs;
    windowUs_ = windowUs;
    press_ = eventOf(received, EventKind::press, options_.durations);
    reported_ = count_ >= options_.minRepeats;
    if (reported_) {
        out.push_back(press_);
    }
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
