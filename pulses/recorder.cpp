/*
 * Pairs each pulse with the gap after it and passes finished bursts to the sink. A pulse's length
 * is known at its fall, but it stays pending until the next rise, quiet() or finish() settles its
 * gap. Times must not run backwards between calls, since edge(), change() and quiet() subtract
 * them unsigned.
 */
#include "pulses/recorder.h"

#include <algorithm>
#include <utility>

namespace ondrel::pulses {

Recorder::Recorder(uint64_t gapUs, bool streaming, Sink sink)
    : gapUs_(gapUs), streaming_(streaming), sink_(std::move(sink)) {}

// Holds a span too long for 32 bits, about 71 minutes, at the maximum instead of letting it wrap
// to a short one.
uint32_t Recorder::clamp(uint64_t us) {
    return static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX));
}

bool Recorder::flush() {
    if (package_.empty()) {
        return true;
    }
    const bool ok = sink_(package_);
    // Emptied even when the sink failed, so a package is not handed over twice.
    package_.clear();
    return ok;
}

bool Recorder::edge(uint64_t us, int level) {
    if (level != 0) {
        if (pendingPulse_) {
            const uint64_t gap = us - lastFallUs_;
            package_.push_back({clamp(pendingPulseUs_), clamp(gap)});
            pendingPulse_ = false;
            if ((gap > gapUs_ || package_.size() >= ook::kMaxPackagePulses) && !flush()) {
                return false;
            }
        }
        high_ = true;
        lastRiseUs_ = us;
    } else if (high_) {
        pendingPulseUs_ = us - lastRiseUs_;
        pendingPulse_ = true;
        high_ = false;
        lastFallUs_ = us;
    }
    return true;
}

bool Recorder::change(uint64_t us) {
    const bool rise = !seenChange_ || !high_ || us - lastChangeUs_ > gapUs_;
    seenChange_ = true;
    lastChangeUs_ = us;
    if (rise && high_) {
        // A carrier "on" for longer than the gap is a change that was
        // missed: the line was quiet, and this is the rise after it.
        high_ = false;
    }
    return edge(us, rise ? 1 : 0);
}

uint64_t Recorder::deadlineUs() const {
    // The extra 1 matches quiet(), which wants more than the gap: a fall at 1000 with a gap of
    // 200000 gives 201001.
    return streaming_ && pendingPulse_ ? lastFallUs_ + gapUs_ + 1 : UINT64_MAX;
}

bool Recorder::quiet(uint64_t us) {
    if (!streaming_ || !pendingPulse_ || us - lastFallUs_ <= gapUs_) {
        return true;
    }
    package_.push_back({clamp(pendingPulseUs_), clamp(us - lastFallUs_)});
    pendingPulse_ = false;
    return flush();
}

bool Recorder::finish(uint64_t us) {
    if (pendingPulse_) {
        package_.push_back(
            {clamp(pendingPulseUs_), clamp(us > lastFallUs_ ? us - lastFallUs_ : 0)});
        pendingPulse_ = false;
    } else if (high_) {
        package_.push_back({clamp(us > lastRiseUs_ ? us - lastRiseUs_ : 0), 0});
        high_ = false;
    }
    return flush();
}

}  // namespace ondrel::pulses
