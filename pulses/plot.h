// SVG pictures of pulse trains: the waveform, a time axis in ms, and under
// each frame that the receiver decodes, its symbols and bits, with the decode
// as the row's caption. Decoding is the class's own (Ondrel::decodeDurations),
// so a picture can never disagree with what a receiver publishes. The SVG is
// self-contained (no scripts, fonts or images from elsewhere).
#ifndef ONDREL_PULSES_PLOT_H
#define ONDREL_PULSES_PLOT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pulses/ook.h"

namespace ondrel::plot {

struct Options {
    // The window shown, in ms from the start of the timeline; toMs < 0 means
    // to its end.
    double fromMs = 0;
    double toMs = -1;
    // The receiver's decode tolerance in percent, as Ondrel::setReceiveTolerance.
    int tolerancePercent = 60;
    // A heading above the rows (a file name, say); empty for none.
    std::string title;
    // Extra caption text for a decoded code (a tri-state word, a switch
    // scheme), or empty; unset for none. Lets the caller add readings that
    // this room does not know.
    std::function<std::string(uint32_t value, uint32_t bits)> describeCode;
};

// Packages of a pulse file as one timeline: one row per package, or per
// frame where a package is long.
std::string renderPackages(const std::vector<ook::Package>& packages, const Options& options);

// One list of durations, each the time since the previous level change. With
// startsHigh the first is a pulse (a package as a pulse file holds it);
// without, the first is the gap that opened a frame, as the receiver's raw
// capture (an event's durations_us) holds it: such a list is one frame, and
// is decoded as the receiver would decode it when repeated.
std::string renderDurations(const std::vector<uint32_t>& durationsUs, bool startsHigh,
                            const Options& options);

}  // namespace ondrel::plot

#endif
