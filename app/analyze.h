// From a capture of an unknown remote, a protocol row that reads it: the
// widths it uses, its frames and their repeats, the two symbols of its bits,
// the pulse unit, and the codes the row then reads. When no row of this form
// describes the capture, what was found and why.
//
// How, step by step (each one a figure of the report):
//  1. Widths. The pulse widths (carrier on) and the gap widths (carrier off)
//     are clustered apart: sorted, a width joins the cluster before it while
//     it lies within kClusterPercent of that cluster's mean.
//  2. Symbols. Each pulse with the gap after it is a symbol, known by its two
//     clusters.
//  3. Frames. A frame ends at a gap longer than everything inside it. For
//     each gap cluster, the gaps from it up cut the capture into frames;
//     frames of the same symbols in the same order are repeats. The cut that
//     gives the most repeated symbols (repeats beyond the first, times their
//     length) comes first; frames of fewer than kMinFrameBits symbols do not count.
//  4. Roles. In the repeated frames of the commonest length, a symbol found
//     in the same place of every frame (the first or the last) and nowhere
//     else is a sync that opens (or closes) the frame; the symbol that ends
//     each frame is then a trailer. Without one, the symbol that ends each
//     frame is the sync, which closes it as in the class's own protocols.
//     Every other symbol carries a bit; there must be two kinds of them.
//  5. Unit. The shorter bit symbol lasts k pulse units: the smallest k (the
//     greatest common measure) for which the four widths of the two lie
//     within kUnitFit of whole units, once a receiver's stretch of the pulses
//     at the cost of the gaps is allowed for; or a k up to twice that which
//     fits clearly better. The unit is then the bits' total time over their
//     total units. Of the two, zero is the one with the shorter pulse, or
//     with equal pulses the shorter gap.
//  6. The row: those symbols in units; sync_first when a sync opens the
//     frame; bits the frame's bit count; repeat the most frames that follow
//     each other at once. It is checked by reading the capture with the rows
//     decoder: it must read two frames or more, else the next cut of step 3
//     is tried.
#ifndef ONDREL_APP_ANALYZE_H
#define ONDREL_APP_ANALYZE_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/protocols.h"

namespace ondrel::app {

// One pulse of a capture: the carrier on for highUs, then off for lowUs.
struct CapturedPulse {
    uint32_t highUs = 0;
    uint32_t lowUs = 0;
};
// A capture as a pulse file holds it: packages of pulses on one timeline, the
// last low of each package being the silence before the next.
using Capture = std::vector<std::vector<CapturedPulse>>;

constexpr unsigned kClusterPercent = 20;
constexpr unsigned kMinFrameBits = 8;
constexpr double kUnitFit = 0.15;  // RMS distance from whole units, in units
// The most pulses analyze() reads: a few seconds of presses are hundreds to
// thousands; a million is minutes of receiver noise.
constexpr uint64_t kMaxAnalyzedPulses = 1000000;

struct WidthCluster {
    uint32_t meanUs = 0;
    uint32_t minUs = 0;
    uint32_t maxUs = 0;
    uint64_t count = 0;
};

// A symbol of the frames found.
struct FoundSymbol {
    // bit: one of more than two (or of only one) bit symbols, so neither.
    enum class Role { sync, zero, one, bit, trailer };
    Role role = Role::bit;
    uint32_t highUs = 0;  // mean widths
    uint32_t lowUs = 0;
    Symbol pulses;       // in units; {0, 0} when no unit was found
    uint64_t count = 0;  // in the repeated frames
    // Its place in each frame: first, last, or the end (the symbol whose gap
    // ends the frame: a trailer, or a sync that closes it); else anywhere.
    enum class Place { anywhere, first, last, end };
    Place place = Place::anywhere;
};

// A code that the row reads, in the order of its first frame.
struct FoundCode {
    Word word;
    unsigned frames = 0;
    unsigned presses = 0;  // runs of its frames, each a press of a button
    uint64_t firstUs = 0;  // the first frame's start, from the capture's start
};

// What a built-in decoder (the class's five, the self-learning family) reads
// in the capture: such a remote needs no row of its own.
struct KnownReading {
    std::string protocol;  // the row's label: "1" to "5", "selflearning"
    Word word;
    unsigned decodes = 0;
    uint32_t pulseUs = 0;  // measured, at the first decode
};

struct Analysis {
    // The input.
    uint64_t pulses = 0;
    size_t packages = 0;
    uint64_t durationUs = 0;
    std::vector<WidthCluster> highs;
    std::vector<WidthCluster> lows;

    // The repeated frames of the best cut, even when no row fits them: their
    // count, symbols per frame (the one that ends it included), and the gap
    // that separates two frames of a send (us; the shortest that ends one
    // when no two follow each other).
    unsigned frames = 0;
    unsigned frameSymbols = 0;
    uint32_t frameGapUs = 0;
    double unitUs = 0;  // 0 when none was found
    std::vector<FoundSymbol> symbols;

    // The proposal, or why there is none.
    std::optional<Row> row;
    std::string reason;
    unsigned framesRead = 0;
    std::vector<FoundCode> codes;
    std::string flex;  // the same as an rtl_433 -X flex decoder

    std::vector<KnownReading> known;
};

// The capture analysed; the proposed row is called `name` (a valid protocol
// name). Reads at most kMaxAnalyzedPulses pulses: the caller refuses more.
Analysis analyze(const Capture& capture, const std::string& name);

// The report for people: a TOML document whose every line but the proposed
// table is a comment, so that it can be pasted (or appended) whole into the
// codes file. `source` names the input ("standard input", a file name).
std::string analysisText(const Analysis& analysis, const std::string& source);
// The same as one JSON object; keys of what was not found are left out.
nlohmann::ordered_json analysisJson(const Analysis& analysis, const std::string& source);

}  // namespace ondrel::app

#endif
