// Level changes into the packages of a pulse file: one package per burst, a
// burst ending once the line has been quiet for longer than the gap. Shared
// by every recorder (ondrel-air record, ondrel capture) so that they split
// and time their files alike.
#ifndef ONDREL_PULSES_RECORDER_H
#define ONDREL_PULSES_RECORDER_H

#include <cstdint>
#include <functional>

#include "pulses/ook.h"

namespace ondrel::pulses {

// ondrel's default gap: a protocol-1 sync low alone is 10.85 ms, the captured
// remotes leave up to 105 ms between frames, and decoders of pulse files want
// a whole transmission in one package; a pause between two presses is longer.
constexpr uint64_t kDefaultGapUs = 200'000;

class Recorder {
public:
    // Called with each finished package; false stops the recording (a write
    // failed).
    using Sink = std::function<bool(const ook::Package&)>;

    // With `streaming`, a package is handed over as soon as the line has
    // been quiet for the gap, its last gap being the quiet time seen then, for
    // a reader that waits for it; without, it is held until the next burst
    // begins, so every gap is the true one. A package also ends at
    // ook::kMaxPackagePulses pulses, so that every file written reads back.
    Recorder(uint64_t gapUs, bool streaming, Sink sink);

    // The line went to `level` (1 carrier on) at `us`. A fall with no rise
    // seen before it (the carrier was on before the recording began) has no
    // known length and is left out.
    bool edge(uint64_t us, int level);
    // A level change of unknown direction, for a receiver that reports only
    // that the line changed: the levels alternate, and the first change, and
    // any after a quiet longer than the gap, are taken as a rise.
    bool change(uint64_t us);
    // Nothing changed up to `us`: a streaming recorder hands over a burst
    // that has been quiet for longer than the gap.
    bool quiet(uint64_t us);
    // The time at which quiet() would hand a package over; UINT64_MAX for
    // none.
    uint64_t deadlineUs() const;
    // The recording ends at `us`: the last gap is the quiet seen until then (a
    // pulse still on ends there, with a gap of 0).
    bool finish(uint64_t us);

private:
    bool flush();
    static uint32_t clamp(uint64_t us);

    uint64_t gapUs_;
    bool streaming_;
    Sink sink_;
    ook::Package package_;
    bool high_ = false;
    bool pendingPulse_ = false;
    bool seenChange_ = false;
    uint64_t pendingPulseUs_ = 0;
    uint64_t lastRiseUs_ = 0;
    uint64_t lastFallUs_ = 0;
    uint64_t lastChangeUs_ = 0;
};

}  // namespace ondrel::pulses

#endif
