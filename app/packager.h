// The receive pin's edges cut into packages of OOK pulse data, as rtl_433
// reads them: one package per transmission, each sent on as soon as its end
// shows, and the receiver's noise around it left out.
//
// A cheap receiver module outputs thousands of random edges a second while
// nothing is sent, and a transmission starts with no silence before it. The
// packager tells the two apart by their texture: the pulses of a frame come
// in a few widths (a coding has one to three), noise in all widths. Over a
// sliding window of `window` pulses, a transmission is what has its highs in
// at most `maxHighBands` bands of width and its gaps (but those of
// `longGapUs` or more: syncs, pauses) in at most `maxGapBands`, and no high
// shorter than `minHighUs`; noise is what has a shorter high or, of highs or
// of gaps, two bands more than that. Between the two is unknown: a coding
// with a sync of its own width, say, which is heard whole on a quiet
// receiver but not told from noise that runs before it. Two durations are in
// one band when they differ by less than tolerancePercent of the larger plus
// toleranceUs.
//
// It starts listening for noise, having seen no silence yet.
//
//   quiet   after a gap of cutGapUs or more: pulses are kept from the first.
//           When the window is a transmission, it runs on as one; while it
//           is unknown, the pulses are kept (a coding of other widths, on a
//           quiet receiver, goes out whole at its gap); when it is noise,
//           what came before the noise goes out and the packager listens
//           for noise.
//   noise   pulses are counted and dropped, until the last window is a
//           transmission: its package starts there, with the pulses before it
//           that have its widths and one leader (a high longer than all of
//           its highs, or a long gap) before those. A gap of cutGapUs after
//           noise sends the last pulses on if at least half a window of them
//           is a transmission (a short frame).
//   in a transmission
//           until a gap of cutGapUs (the package goes out when the edge that
//           ends the gap comes, or from onIdle once the gap is lateEdgeUs
//           longer still) or until the window is noise
//           (the package ends before the pulse that made it noise and the
//           run of pulses before that which its widths do not explain, but
//           for its last pulse, whose gap the noise cut short: a high of its
//           widths keeps it; the rest is noise again).
//
// A package holds at most maxPulses; a longer transmission goes out in parts.
// The last gap of a package is written as at least cutGapUs, the silence
// rtl_433 expects after one. Time is the board's micros() of the edges, so
// the packager runs the same in virtual time and on the air.
#ifndef ONDREL_APP_PACKAGER_H
#define ONDREL_APP_PACKAGER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "app/edges.h"
#include "pulses/ook.h"

namespace ondrel::app {

struct PackagerOptions {
    // Cutting at gaps over 12 ms keeps every device capture here decodable;
    // at 5 ms some sensors' repeats are cut apart and lost.
    uint32_t cutGapUs = 12000;
    // onIdle() ends a package this long after its gap reached the cut: the
    // board may hand over an edge stamped before the time onIdle() was given
    // (the edge tap: up to about 5 ms late on the simulated air), and a gap
    // that such an edge ends was no cut.
    uint32_t lateEdgeUs = 8000;
    // rtl_433 takes at most 1200 pulses in one package.
    uint32_t maxPulses = 1000;
    uint32_t window = 16;
    uint32_t maxHighBands = 2;
    uint32_t maxGapBands = 5;
    uint32_t tolerancePercent = 12;
    uint32_t toleranceUs = 30;
    uint32_t minHighUs = 100;
    uint32_t longGapUs = 5000;
};

struct Package {
    ook::Package pulses;
    uint32_t startUs = 0;   // board time of its first pulse's rising edge
    uint32_t endUs = 0;     // board time of its last pulse's falling edge
    int64_t wallEndUs = 0;  // UTC of endUs, us since 1970
};

struct PackagerStats {
    uint64_t packages = 0;     // sent on
    uint64_t pulses = 0;       // in them
    uint64_t noisePulses = 0;  // dropped as noise
};

class Packager final : public EdgeSink {
public:
    using Output = std::function<void(Package&&)>;
    // UTC now, us since 1970; the default reads CLOCK_REALTIME.
    using WallClock = std::function<int64_t()>;

    Packager(const PackagerOptions& options, Output output, WallClock wallClock = {});

    void onEdge(const Edge& edge) override;
    void onIdle(uint32_t nowUs) override;
    // Microseconds from nowUs until onIdle() may end a package; none when
    // nothing waits for a gap.
    std::optional<uint32_t> untilDeadline(uint32_t nowUs) const;
    // The input ended: what is held goes out if it is a package.
    void finish();

    const PackagerStats& stats() const { return stats_; }
    const PackagerOptions& options() const { return options_; }

private:
    struct Pulse {
        uint32_t highUs;
        uint32_t gapUs;
        uint32_t startUs;  // rising edge
    };
    enum class State { quiet, noise, transmission };

    void onPulse(const Pulse& p, uint32_t nowUs);
    void silence(uint32_t nowUs);
    // What the pulses from `from` on look like.
    enum class Texture { transmission, unknown, noise };
    Texture texture(const std::deque<Pulse>& pulses, size_t from) const;
    void endBeforeNoise(uint32_t nowUs);
    bool fits(const Pulse& p, const std::deque<Pulse>& ref, size_t from, size_t to) const;
    bool similar(uint32_t a, uint32_t b) const;
    size_t bands(std::vector<uint32_t>& values) const;
    void startFromNoise();
    void emit(std::deque<Pulse>& pulses, size_t count, uint32_t nowUs);

    PackagerOptions options_;
    Output output_;
    WallClock wallClock_;
    State state_ = State::noise;  // no silence seen yet
    std::deque<Pulse> held_;      // quiet, transmission: the package so far; noise: the last pulses
    // The high that ended last, waiting for the gap after it.
    bool highPending_ = false;
    uint32_t highUs_ = 0;
    uint32_t highEndUs_ = 0;
    bool gapTaken_ = false;  // onIdle ended the package in this gap already
    PackagerStats stats_;
    mutable std::vector<uint32_t> scratch_;
};

}  // namespace ondrel::app

#endif
