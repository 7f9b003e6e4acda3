#include "app/analyze.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>

#include "app/command.h"
#include "app/edges.h"
#include "app/flex.h"
#include "app/protocols_toml.h"
#include "app/row_decoder.h"
#include "app/text.h"
#include "library/Ondrel.h"

namespace ondrel::app {
// The file's own names, out of reach of another file's in a unity batch
// (where the anonymous namespaces of a batch's files are one).
namespace analyzing {
namespace {

// The silence before the first pulse: a receiver hears a capture after a
// long quiet, and a frame that opens the capture is then read as any other.
constexpr uint64_t kLeadInUs = 1000000;

// The pulses of a capture in one run, each with its clusters.
struct Timeline {
    std::vector<CapturedPulse> pulses;
    std::vector<uint32_t> package;  // of each pulse
    std::vector<uint32_t> kind;     // of each pulse: high cluster * lows + low cluster
};

std::vector<WidthCluster> clusterWidths(std::vector<uint32_t> widths) {
    std::sort(widths.begin(), widths.end());
    std::vector<WidthCluster> out;
    uint64_t sum = 0;
    for (const uint32_t w : widths) {
        // w joins while w <= mean * (1 + kClusterPercent / 100), in integers:
        // sums of a million 32-bit widths stay far inside 64 bits.
        if (!out.empty() && uint64_t{w} * 100 * out.back().count <= sum * (100 + kClusterPercent)) {
            WidthCluster& c = out.back();
            c.count++;
            sum += w;
            c.maxUs = w;
            c.meanUs = static_cast<uint32_t>((sum + c.count / 2) / c.count);
            continue;
        }
        out.push_back(WidthCluster{w, w, w, 1});
        sum = w;
    }
    return out;
}

// The cluster that holds w (clusters are sorted, disjoint ranges).
uint32_t clusterOf(const std::vector<WidthCluster>& clusters, uint32_t w) {
    const auto it = std::upper_bound(clusters.begin(), clusters.end(), w,
                                     [](uint32_t v, const WidthCluster& c) { return v < c.minUs; });
    return static_cast<uint32_t>(it - clusters.begin()) - 1;
}

// A frame of a cut: the pulses [begin, end) and the pulse at `end`, whose gap
// ends it.
struct Frame {
    size_t begin = 0;
    size_t end = 0;
    size_t length() const { return end - begin; }
};

std::vector<Frame> cutFrames(const Timeline& t, uint32_t thresholdUs) {
    std::vector<Frame> frames;
    size_t begin = 0;
    for (size_t i = 0; i < t.pulses.size(); i++) {
        if (t.pulses[i].lowUs >= thresholdUs) {
            frames.push_back(Frame{begin, i});
            begin = i + 1;
        }
    }
    return frames;
}

// Frames are repeats of each other when their symbols, and the pulse of the
// one that ends them, are the same clusters in the same order (the gap that
// ends them may differ: a send's last frame ends in silence).
uint64_t frameKey(const Timeline& t, const Frame& f, uint32_t lowClusters) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    const auto mix = [&h](uint64_t v) {
        h ^= v;
        h *= 1099511628211ull;
    };
    mix(f.length());
    for (size_t i = f.begin; i < f.end; i++) {
        mix(t.kind[i]);
    }
    mix(t.kind[f.end] / lowClusters);
    return h;
}

std::unordered_map<uint64_t, unsigned> frameCounts(const Timeline& t,
                                                   const std::vector<Frame>& frames,
                                                   uint32_t lowClusters) {
    std::unordered_map<uint64_t, unsigned> counts;
    for (const Frame& f : frames) {
        if (f.length() >= kMinFrameBits) {
            counts[frameKey(t, f, lowClusters)]++;
        }
    }
    return counts;
}

// How much of the capture the cut shows as repeated frames: the symbols of
// every repeat beyond a frame's first.
uint64_t cutScore(const Timeline& t, uint32_t thresholdUs, uint32_t lowClusters) {
    const std::vector<Frame> frames = cutFrames(t, thresholdUs);
    uint64_t score = 0;
    std::unordered_map<uint64_t, size_t> lengths;
    for (const Frame& f : frames) {
        if (f.length() >= kMinFrameBits) {
            lengths[frameKey(t, f, lowClusters)] = f.length() + 1;
        }
    }
    for (const auto& [key, n] : frameCounts(t, frames, lowClusters)) {
        if (n >= 2) {
            score += uint64_t{n - 1} * lengths[key];
        }
    }
    return score;
}

uint32_t median(std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

unsigned wholeUnits(double us, double unitUs) {
    return static_cast<unsigned>(std::max(1.0, std::round(us / unitUs)));
}

// The pulse unit of two bit symbols (mean widths). With the shorter symbol
// k units long, the first k whose four widths fit whole units (RMS distance
// at most kUnitFit) is the largest unit that fits; the best fit of k to 2k
// is taken, the smaller k at a near tie: a coarse unit can fit loosely where
// a finer one fits exactly (1/1, 1/4 at 600 us for 1/2, 1/6 at 400 us),
// while any finer still fits well by chance. A receiver lengthens pulses and
// shortens gaps by about as much (or the other way round): that shift,
// `stretch` units, is not a misfit.
struct UnitFit {
    double unitUs = 0;
    Symbol a;
    Symbol b;
    double stretch = 0;
    double rms = 0;
};
UnitFit fitAt(unsigned k, double aHigh, double aLow, double bHigh, double bLow) {
    UnitFit fit;
    fit.unitUs = std::min(aHigh + aLow, bHigh + bLow) / k;
    const double x[4] = {aHigh / fit.unitUs, aLow / fit.unitUs, bHigh / fit.unitUs,
                         bLow / fit.unitUs};
    double n[4];
    double e[4];
    for (int i = 0; i < 4; i++) {
        n[i] = std::clamp(std::round(x[i]), 1.0, 255.0);
        e[i] = x[i] - n[i];
    }
    fit.stretch = std::clamp((e[0] + e[2] - e[1] - e[3]) / 4, -0.25, 0.25);
    const double r[4] = {e[0] - fit.stretch, e[1] + fit.stretch, e[2] - fit.stretch,
                         e[3] + fit.stretch};
    fit.rms = std::sqrt((r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]) / 4);
    fit.a = Symbol{static_cast<uint8_t>(n[0]), static_cast<uint8_t>(n[1])};
    fit.b = Symbol{static_cast<uint8_t>(n[2]), static_cast<uint8_t>(n[3])};
    return fit;
}
std::optional<UnitFit> fitUnit(double aHigh, double aLow, double bHigh, double bLow) {
    const double shortest = std::min(aHigh + aLow, bHigh + bLow);
    constexpr double kNearTie = 0.03;
    for (unsigned k = 2; shortest / k >= kMinPulseUs; k++) {
        UnitFit best = fitAt(k, aHigh, aLow, bHigh, bLow);
        if (best.rms > kUnitFit) {
            continue;
        }
        for (unsigned finer = k + 1; finer <= 2 * k && shortest / finer >= kMinPulseUs; finer++) {
            const UnitFit f = fitAt(finer, aHigh, aLow, bHigh, bLow);
            if (f.rms < best.rms - kNearTie) {
                best = f;
            }
        }
        return best;
    }
    return std::nullopt;
}

std::string countWord(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char* numberWord(size_t n) {
    static const char* const words[] = {"no",  "one",   "two",   "three", "four", "five",
                                        "six", "seven", "eight", "nine",  "ten"};
    return n < sizeof words / sizeof words[0] ? words[n] : nullptr;
}

const char* const kOneBitSymbol =
    "the frames use one pulse-and-gap pair for all their bits: with every bit the same, zero "
    "cannot be told from one (capture another button too)";

// What a cut's repeated frames show, and the row that fits them if one does.
struct Derivation {
    unsigned frames = 0;
    unsigned frameSymbols = 0;
    uint32_t frameGapUs = 0;
    double unitUs = 0;
    std::vector<FoundSymbol> symbols;
    std::optional<Row> row;
    std::string reason;
    double toleranceShare = 0.18;
};

struct KindStats {
    uint32_t kind = 0;
    uint64_t count = 0;
    uint64_t highSum = 0;
    uint64_t lowSum = 0;
    double high() const { return static_cast<double>(highSum) / static_cast<double>(count); }
    double low() const { return static_cast<double>(lowSum) / static_cast<double>(count); }
};

Derivation derive(const Timeline& t, uint32_t thresholdUs, uint32_t lowClusters,
                  const std::string& name) {
    Derivation d;
    const std::vector<Frame> all = cutFrames(t, thresholdUs);
    const auto counts = frameCounts(t, all, lowClusters);
    std::vector<Frame> repeated;
    std::map<size_t, unsigned> lengths;
    for (const Frame& f : all) {
        if (f.length() >= kMinFrameBits && counts.at(frameKey(t, f, lowClusters)) >= 2) {
            repeated.push_back(f);
            lengths[f.length()]++;
        }
    }
    if (repeated.empty()) {
        d.reason = "no frame repeats";
        return d;
    }
    size_t length = 0;
    unsigned most = 0;
    for (const auto& [l, n] : lengths) {
        if (n >= most) {  // a tie goes to the longer frames
            most = n;
            length = l;
        }
    }
    std::vector<Frame> frames;
    for (const Frame& f : repeated) {
        if (f.length() == length) {
            frames.push_back(f);
        }
    }
    d.frames = static_cast<unsigned>(frames.size());
    d.frameSymbols = static_cast<unsigned>(length + 1);

    // The gap between two frames of a send: one that another frame follows
    // at once. A send's last frame ends in silence instead.
    std::vector<uint32_t> between;
    std::vector<uint32_t> closing;
    std::vector<uint32_t> closingHigh;
    for (size_t i = 0; i < frames.size(); i++) {
        closing.push_back(t.pulses[frames[i].end].lowUs);
        closingHigh.push_back(t.pulses[frames[i].end].highUs);
        if (i + 1 < frames.size() && frames[i + 1].begin == frames[i].end + 1) {
            between.push_back(t.pulses[frames[i].end].lowUs);
        }
    }
    d.frameGapUs =
        between.empty() ? *std::min_element(closing.begin(), closing.end()) : median(between);
    // Frames per send: the longest run of them back to back (each ended by
    // the gap between frames, not by the silence after a send), and the one
    // before it when a gap of the frames' own ends that (a sync that opens
    // the first frame of a send closes the one that is not there).
    const auto endsFrame = [&](size_t pulse) {
        return t.pulses[pulse].lowUs >= thresholdUs && t.pulses[pulse].lowUs / 2 < d.frameGapUs &&
               t.kind[pulse] / lowClusters == t.kind[frames[0].end] / lowClusters;
    };
    unsigned longestRun = 0;
    for (size_t i = 0, run = 0; i < frames.size(); i++) {
        const bool follows =
            i > 0 && frames[i].begin == frames[i - 1].end + 1 && endsFrame(frames[i - 1].end);
        const bool opened = frames[i].begin > 0 && endsFrame(frames[i].begin - 1);
        run = follows ? run + 1 : opened ? 2 : 1;
        longestRun = std::max(longestRun, static_cast<unsigned>(run));
    }
    const uint32_t endHighUs = median(closingHigh);

    // A sync inside the frame: the same symbol in the first (or the last)
    // place of every frame, and in no other place.
    constexpr size_t kNoSync = SIZE_MAX;
    size_t syncAt = kNoSync;
    for (const size_t at : {size_t{0}, length - 1}) {
        const uint32_t k = t.kind[frames[0].begin + at];
        bool only = true;
        for (const Frame& f : frames) {
            for (size_t i = 0; i < length && only; i++) {
                only = (t.kind[f.begin + i] == k) == (i == at);
            }
        }
        if (only) {
            syncAt = at;
            break;
        }
    }

    for (int pass = 0; pass < 2; pass++) {
        // The bit symbols by cluster pair, commonest first.
        std::map<uint32_t, KindStats> byKind;
        KindStats sync;
        for (const Frame& f : frames) {
            for (size_t i = 0; i < length; i++) {
                const CapturedPulse& p = t.pulses[f.begin + i];
                KindStats& s = i == syncAt ? sync : byKind[t.kind[f.begin + i]];
                s.kind = t.kind[f.begin + i];
                s.count++;
                s.highSum += p.highUs;
                s.lowSum += p.lowUs;
            }
        }
        std::vector<KindStats> kinds;
        kinds.reserve(byKind.size());
        for (const auto& [k, s] : byKind) {
            kinds.push_back(s);
        }
        std::sort(kinds.begin(), kinds.end(),
                  [](const KindStats& a, const KindStats& b) { return a.count > b.count; });

        d.symbols.clear();
        d.unitUs = 0;
        std::optional<UnitFit> fit;
        if (kinds.size() >= 2) {
            fit = fitUnit(kinds[0].high(), kinds[0].low(), kinds[1].high(), kinds[1].low());
        }
        // The bit symbols in units: two cluster pairs of the same units (a
        // width spread across two clusters) are one symbol.
        struct Bit {
            Symbol pulses;
            uint64_t count = 0;
            uint64_t highSum = 0;
            uint64_t lowSum = 0;
        };
        std::vector<Bit> bits;
        const auto unitsOf = [&fit](double high, double low) {
            return Symbol{static_cast<uint8_t>(std::min(
                              255u, wholeUnits(high - fit->stretch * fit->unitUs, fit->unitUs))),
                          static_cast<uint8_t>(std::min(
                              255u, wholeUnits(low + fit->stretch * fit->unitUs, fit->unitUs)))};
        };
        std::map<uint32_t, Symbol> bitOfKind;
        for (const KindStats& k : kinds) {
            const Symbol s = fit ? unitsOf(k.high(), k.low()) : Symbol{};
            bitOfKind[k.kind] = s;
            auto same = std::find_if(bits.begin(), bits.end(),
                                     [&](const Bit& b) { return fit && b.pulses == s; });
            if (same == bits.end()) {
                bits.push_back(Bit{s, 0, 0, 0});
                same = bits.end() - 1;
            }
            same->count += k.count;
            same->highSum += k.highSum;
            same->lowSum += k.lowSum;
        }
        // A "sync" that is in fact a bit symbol of a frame whose first (or
        // last) bit never changes: read it as a bit, and look again.
        if (pass == 0 && syncAt != kNoSync && fit) {
            const Symbol s = unitsOf(sync.high(), sync.low());
            if (std::any_of(bits.begin(), bits.end(),
                            [&](const Bit& b) { return b.pulses == s; })) {
                syncAt = kNoSync;
                continue;
            }
        }

        // Zero is the bit with the shorter pulse, or with equal pulses the
        // shorter gap, as in the class's rows and in rtl_433's readings.
        std::sort(bits.begin(), bits.end(), [](const Bit& a, const Bit& b) {
            return a.pulses.high != b.pulses.high ? a.pulses.high < b.pulses.high
                                                  : a.pulses.low < b.pulses.low;
        });
        const bool two = fit && bits.size() == 2;
        if (syncAt != kNoSync) {
            FoundSymbol s;
            s.role = FoundSymbol::Role::sync;
            s.place = syncAt == 0 ? FoundSymbol::Place::first : FoundSymbol::Place::last;
            s.highUs = static_cast<uint32_t>(std::lround(sync.high()));
            s.lowUs = static_cast<uint32_t>(std::lround(sync.low()));
            s.count = sync.count;
            d.symbols.push_back(s);
        }
        for (size_t i = 0; i < bits.size(); i++) {
            FoundSymbol s;
            s.role = !two     ? FoundSymbol::Role::bit
                     : i == 0 ? FoundSymbol::Role::zero
                              : FoundSymbol::Role::one;
            s.highUs = static_cast<uint32_t>(bits[i].highSum / bits[i].count);
            s.lowUs = static_cast<uint32_t>(bits[i].lowSum / bits[i].count);
            s.pulses = bits[i].pulses;
            s.count = bits[i].count;
            d.symbols.push_back(s);
        }
        FoundSymbol end;
        end.role = syncAt != kNoSync ? FoundSymbol::Role::trailer : FoundSymbol::Role::sync;
        end.highUs = endHighUs;
        end.lowUs = d.frameGapUs;
        end.count = frames.size();
        end.place = FoundSymbol::Place::end;
        d.symbols.push_back(end);

        if (!fit) {
            if (kinds.size() < 2) {
                d.reason = kOneBitSymbol;
            } else {
                d.reason = "the widths of the bit symbols have no common pulse unit";
            }
            return d;
        }

        // The unit: the bits' total time over their total units, which a
        // receiver's stretch of pulses into gaps leaves as it is.
        uint64_t totalUs = 0;
        uint64_t totalUnits = 0;
        for (const Bit& b : bits) {
            totalUs += b.highSum + b.lowSum;
            totalUnits += b.count * (b.pulses.high + b.pulses.low);
        }
        const double u = static_cast<double>(totalUs) / static_cast<double>(totalUnits);
        d.unitUs = u;
        for (FoundSymbol& s : d.symbols) {
            if (s.role == FoundSymbol::Role::sync || s.role == FoundSymbol::Role::trailer) {
                s.pulses = Symbol{static_cast<uint8_t>(std::min(255u, wholeUnits(s.highUs, u))),
                                  static_cast<uint8_t>(std::min(255u, wholeUnits(s.lowUs, u)))};
            }
        }
        if (bits.size() == 1) {
            d.reason = kOneBitSymbol;
            return d;
        }
        if (bits.size() != 2) {
            const char* word = numberWord(bits.size());
            d.reason = "the frames use " +
                       (word != nullptr ? std::string(word) : std::to_string(bits.size())) +
                       " pulse-and-gap pairs for their bits; a row has two, zero and one, so no "
                       "row of this form describes them";
            return d;
        }

        Row row;
        row.name = name;
        row.pulseUs = static_cast<uint32_t>(std::lround(u));
        row.zero = bits[0].pulses;
        row.one = bits[1].pulses;
        row.bits = static_cast<unsigned>(length - (syncAt != kNoSync ? 1 : 0));
        row.repeat = std::clamp(longestRun, static_cast<unsigned>(kMinRepeat),
                                static_cast<unsigned>(kMaxRepeat));
        const uint64_t gapUnits = std::llround(d.frameGapUs / u);
        if (syncAt != kNoSync) {
            row.sync = d.symbols.front().pulses;
            row.syncFirst = syncAt == 0;
            row.trailer = d.symbols.back().pulses;  // a longer gap is only a longer pause
        } else {
            if (gapUnits > 255) {
                d.reason = "the gap between frames lasts " + std::to_string(gapUnits) +
                           " pulses of " + std::to_string(row.pulseUs) +
                           " us, and a row's sync at most 255";
                return d;
            }
            row.sync = d.symbols.back().pulses;
        }
        if (row.bits > kMaxRowBits) {
            d.reason = "the frames carry " + std::to_string(row.bits) +
                       " bits, and a row at most " + std::to_string(kMaxRowBits);
            return d;
        }
        if (auto error = checkRow(row)) {
            d.reason = "the row that fits them is not one: " + *error;
            return d;
        }

        // rtl_433's tolerance: what the widths that tell a 0 from a 1 stray
        // from their units, with room to spare, from its ideal 0.18 up to
        // 0.45 (beyond half the difference the two would overlap).
        const bool byPulse = row.zero.high != row.one.high;
        double worstUs = 0;
        for (const Frame& f : frames) {
            for (size_t i = 0; i < length; i++) {
                if (i == syncAt) {
                    continue;
                }
                const CapturedPulse& p = t.pulses[f.begin + i];
                const bool one = bitOfKind.at(t.kind[f.begin + i]) == row.one;
                const unsigned units = byPulse ? (one ? row.one.high : row.zero.high)
                                               : (one ? row.one.low : row.zero.low);
                worstUs = std::max(worstUs, std::fabs((byPulse ? p.highUs : p.lowUs) - units * u));
            }
        }
        const unsigned zeroWidth = byPulse ? row.zero.high : row.zero.low;
        const unsigned oneWidth = byPulse ? row.one.high : row.one.low;
        const unsigned narrow =
            std::min(std::min(zeroWidth, oneWidth),
                     std::max(zeroWidth, oneWidth) - std::min(zeroWidth, oneWidth));
        d.toleranceShare = std::clamp(1.5 * worstUs / (u * narrow), 0.18, 0.45);
        d.row = row;
        return d;
    }
    return d;
}

// The capture as the receive pin's edges: the lead-in silence, then each
// pulse's high and low. each(edge, endUs from the start, pulse index).
template <typename Each>
void forEachEdge(const Timeline& t, Each each) {
    uint64_t now = kLeadInUs;
    each(Edge{static_cast<uint32_t>(now), static_cast<uint32_t>(kLeadInUs), 0}, now, size_t{0});
    for (size_t i = 0; i < t.pulses.size(); i++) {
        now += t.pulses[i].highUs;
        each(Edge{static_cast<uint32_t>(now), t.pulses[i].highUs, 1}, now, i);
        now += t.pulses[i].lowUs;
        each(Edge{static_cast<uint32_t>(now), t.pulses[i].lowUs, 0}, now, i);
    }
}

struct FrameRead {
    size_t row = 0;
    Word word;
    uint32_t pulseUs = 0;
    uint64_t startUs = 0;  // from the start of the capture
    uint64_t endUs = 0;
    uint32_t package = 0;
};

std::vector<FrameRead> readRows(const Timeline& t, std::vector<Row> rows) {
    std::vector<FrameRead> reads;
    uint64_t nowUs = 0;
    size_t pulse = 0;
    RowDecoder decoder(std::move(rows), [&](const RowDecode& d) {
        FrameRead r;
        r.row = d.row;
        r.word = d.word;
        r.pulseUs = d.pulseUs;
        r.endUs = nowUs - kLeadInUs;
        r.startUs = r.endUs - std::min<uint64_t>(r.endUs, d.endUs - d.startUs);
        r.package = t.package[pulse];
        reads.push_back(r);
    });
    forEachEdge(t, [&](const Edge& e, uint64_t now, size_t i) {
        nowUs = now;
        pulse = i;
        decoder.onEdge(e);
    });
    nowUs += 2 * kLeadInUs;
    decoder.onIdle(static_cast<uint32_t>(nowUs));
    return reads;
}

// The codes read, each with its frames and presses: a press is a run of
// frames of one code, each starting within five frame times (60 ms to 1 s,
// as a press is told apart from the next elsewhere in the tool) of the end
// of the one before.
void groupCodes(const std::vector<FrameRead>& reads, std::vector<FoundCode>& codes) {
    for (size_t i = 0; i < reads.size(); i++) {
        const FrameRead& r = reads[i];
        bool continues = false;
        if (i > 0 && reads[i - 1].word == r.word) {
            const FrameRead& p = reads[i - 1];
            const uint64_t windowUs =
                std::clamp<uint64_t>(5 * (p.endUs - p.startUs), 60000, 1000000);
            continues = r.startUs >= p.endUs ? r.startUs - p.endUs <= windowUs : true;
        }
        auto code = std::find_if(codes.begin(), codes.end(),
                                 [&](const FoundCode& c) { return c.word == r.word; });
        if (code == codes.end()) {
            codes.push_back(FoundCode{r.word, 0, 0, r.startUs});
            code = codes.end() - 1;
        }
        code->frames++;
        if (!continues) {
            code->presses++;
        }
    }
}

void addKnown(std::vector<KnownReading>& known, const std::string& protocol, const Word& word,
              uint32_t pulseUs) {
    auto k = std::find_if(known.begin(), known.end(), [&](const KnownReading& r) {
        return r.protocol == protocol && r.word == word;
    });
    if (k == known.end()) {
        known.push_back(KnownReading{protocol, word, 0, pulseUs});
        k = known.end() - 1;
    }
    k->decodes++;
}

// What the class's five and the family read.
std::vector<KnownReading> knownReadings(const Timeline& t) {
    std::vector<KnownReading> known;
    std::vector<uint32_t> durations;
    durations.reserve(1 + 2 * t.pulses.size());
    forEachEdge(t, [&](const Edge& e, uint64_t, size_t) { durations.push_back(e.durationUs); });
    Ondrel::decodeDurations(
        durations.data(), durations.size(), Ondrel::kDefaultReceiveTolerance,
        [](const Ondrel::Decode& d, void* context) {
            if (d.value != 0) {
                addKnown(*static_cast<std::vector<KnownReading>*>(context),
                         std::to_string(d.protocol), Word{d.value, d.bitLength, false}, d.delayUs);
            }
        },
        &known);
    for (const FrameRead& r : readRows(t, {familyRow()})) {
        addKnown(known, familyRow().label(), r.word, r.pulseUs);
    }
    return known;
}

void adopt(Analysis& a, const Derivation& d) {
    a.frames = d.frames;
    a.frameSymbols = d.frameSymbols;
    a.frameGapUs = d.frameGapUs;
    a.unitUs = d.unitUs;
    a.symbols = d.symbols;
}

// Whether the capture is one frame, seen once: a run of at least
// kMinFrameBits pulses, half the capture or more, of at most three symbols
// (a sync and two bits), ended by a gap longer than everything in it.
bool holdsOneFrame(const Timeline& t, const std::vector<WidthCluster>& lows) {
    for (size_t j = 1; j < lows.size(); j++) {
        for (const Frame& f : cutFrames(t, lows[j].minUs)) {
            if (f.length() < kMinFrameBits || 2 * (f.length() + 1) < t.pulses.size()) {
                continue;
            }
            std::vector<uint32_t> kinds(t.kind.begin() + static_cast<std::ptrdiff_t>(f.begin),
                                        t.kind.begin() + static_cast<std::ptrdiff_t>(f.end));
            std::sort(kinds.begin(), kinds.end());
            if (std::unique(kinds.begin(), kinds.end()) - kinds.begin() <= 3) {
                return true;
            }
        }
    }
    return false;
}

Analysis run(const Capture& capture, const std::string& name) {
    Analysis a;
    Timeline t;
    for (size_t p = 0; p < capture.size(); p++) {
        for (const CapturedPulse& pulse : capture[p]) {
            t.pulses.push_back(pulse);
            t.package.push_back(static_cast<uint32_t>(p));
            a.durationUs += uint64_t{pulse.highUs} + pulse.lowUs;
        }
    }
    a.packages = capture.size();
    a.pulses = t.pulses.size();
    if (t.pulses.empty()) {
        a.reason = "the input holds no pulses";
        return a;
    }
    std::vector<uint32_t> highs;
    std::vector<uint32_t> lows;
    for (const CapturedPulse& p : t.pulses) {
        highs.push_back(p.highUs);
        lows.push_back(p.lowUs);
    }
    a.highs = clusterWidths(std::move(highs));
    a.lows = clusterWidths(std::move(lows));
    const auto lowClusters = static_cast<uint32_t>(a.lows.size());
    for (const CapturedPulse& p : t.pulses) {
        t.kind.push_back(clusterOf(a.highs, p.highUs) * lowClusters + clusterOf(a.lows, p.lowUs));
    }
    a.known = knownReadings(t);

    // The cuts, most repeated symbols first; at a tie the shorter gap.
    struct Cut {
        uint32_t thresholdUs;
        uint64_t score;
    };
    std::vector<Cut> cuts;
    for (size_t j = 1; j < a.lows.size(); j++) {
        const uint32_t threshold = a.lows[j].minUs;
        const uint64_t score = cutScore(t, threshold, lowClusters);
        if (score > 0) {
            cuts.push_back(Cut{threshold, score});
        }
    }
    std::stable_sort(cuts.begin(), cuts.end(),
                     [](const Cut& x, const Cut& y) { return x.score > y.score; });

    bool reported = false;
    for (const Cut& cut : cuts) {
        Derivation d = derive(t, cut.thresholdUs, lowClusters, name);
        if (d.row) {
            const std::vector<FrameRead> reads = readRows(t, {*d.row});
            if (reads.size() >= 2) {
                adopt(a, d);
                a.reason.clear();
                a.framesRead = static_cast<unsigned>(reads.size());
                groupCodes(reads, a.codes);
                // rtl_433 counts repeats within a package: ask for them only
                // when every package that holds a frame holds two.
                std::map<uint32_t, unsigned> perPackage;
                for (const FrameRead& r : reads) {
                    perPackage[r.package]++;
                }
                FlexOptions flex;
                flex.toleranceShare = d.toleranceShare;
                flex.repeats = std::all_of(perPackage.begin(), perPackage.end(),
                                           [](const auto& p) { return p.second >= 2; });
                a.flex = flexSpec(*d.row, flex);
                a.row = d.row;
                return a;
            }
            d.reason = "the row that fits them reads " +
                       (reads.empty() ? std::string("no frame")
                                      : countWord(reads.size(), "frame", "frames")) +
                       " of the capture, and a row is confirmed by two";
        }
        if (!reported) {
            adopt(a, d);
            a.reason = d.reason;
            reported = true;
        }
    }
    if (!reported) {
        a.reason =
            holdsOneFrame(t, a.lows)
                ? "one frame only: nothing repeats it to confirm it (capture a whole press: a "
                  "remote sends each frame several times)"
                : "no frame repeats: no run of " + std::to_string(kMinFrameBits) +
                      " or more pulses comes again as a remote repeats its frames (noise only, "
                      "or a coding of another kind)";
    }
    return a;
}

std::string hexWord(const Word& w) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llX", static_cast<int>((w.bits + 3) / 4),
                  static_cast<unsigned long long>(w.value));
    return buf;
}

std::string msText(uint64_t us) {
    char buf[32];
    const double ms = static_cast<double>(us) / 1000.0;
    if (us < 10000) {
        std::snprintf(buf, sizeof buf, "%.2f ms", ms);
    } else if (us < 10000000) {
        std::snprintf(buf, sizeof buf, "%.1f ms", ms);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f s", ms / 1000.0);
    }
    return buf;
}

const char* roleName(FoundSymbol::Role role) {
    switch (role) {
        case FoundSymbol::Role::sync:
            return "sync";
        case FoundSymbol::Role::zero:
            return "zero";
        case FoundSymbol::Role::one:
            return "one";
        case FoundSymbol::Role::trailer:
            return "trailer";
        case FoundSymbol::Role::bit:
            break;
    }
    return "bit";
}

const char* placeText(FoundSymbol::Place place) {
    switch (place) {
        case FoundSymbol::Place::first:
            return "first in each frame";
        case FoundSymbol::Place::last:
            return "last before the trailer";
        case FoundSymbol::Place::end:
            return "ends each frame";
        case FoundSymbol::Place::anywhere:
            break;
    }
    return "";
}

std::string pad(std::string s, size_t width, bool right = true) {
    if (s.size() < width) {
        s.insert(right ? 0 : s.size(), width - s.size(), ' ');
    }
    return s;
}

void clusterLines(std::string& out, const std::vector<WidthCluster>& clusters) {
    for (const WidthCluster& c : clusters) {
        std::string range = c.minUs == c.maxUs ? std::string()
                                               : "(" + std::to_string(c.minUs) + "-" +
                                                     std::to_string(c.maxUs) + ")";
        out += "#  " + pad(std::to_string(c.meanUs), 8) + " " + pad(range, 15, false) + " x" +
               std::to_string(c.count) + "\n";
    }
}

std::string text(const Analysis& a, const std::string& source) {
    std::string out = "# ondrel analyze: " + quoteBytes(source) + "\n";
    out += "# " + countWord(a.pulses, "pulse", "pulses") + " in " +
           countWord(a.packages, "package", "packages") + ", " + msText(a.durationUs) + "\n";
    if (a.pulses == 0) {
        return out;
    }
    out += "#\n# Pulse widths (carrier on), us:\n";
    clusterLines(out, a.highs);
    out += "# Gap widths (carrier off), us:\n";
    clusterLines(out, a.lows);

    if (a.frames != 0) {
        out += "#\n# Frames: " + std::to_string(a.frames) + " repeated, of " +
               std::to_string(a.frameSymbols) + " pulses each, ended by a gap of " +
               msText(a.frameGapUs) + "\n";
        out += a.unitUs > 0 ? "# Symbols (pulse/gap), in pulse units of " +
                                  std::to_string(std::lround(a.unitUs)) + " us:\n"
                            : std::string("# Symbols (pulse/gap):\n");
        for (size_t i = 0; i < a.symbols.size(); i++) {
            const FoundSymbol& s = a.symbols[i];
            std::string line =
                "#   " + pad(roleName(s.role), 9, false) +
                pad(std::to_string(s.highUs) + "/" + std::to_string(s.lowUs) + " us", 17, false) +
                pad(s.pulses.high != 0
                        ? std::to_string(s.pulses.high) + "/" + std::to_string(s.pulses.low)
                        : std::string(),
                    8, false) +
                pad("x" + std::to_string(s.count), 7, false);
            line += placeText(s.place);
            while (!line.empty() && line.back() == ' ') {
                line.pop_back();
            }
            out += line + "\n";
        }
    }
    if (!a.known.empty()) {
        out += "#\n# Read already by the built-in protocols (no table needed for them):\n";
        for (const KnownReading& k : a.known) {
            out += "#   protocol " + k.protocol + ": " + std::to_string(k.word.value) + " (" +
                   hexWord(k.word) + "), " + std::to_string(k.word.bits) + " bits, pulse " +
                   std::to_string(k.pulseUs) + " us: " + countWord(k.decodes, "decode", "decodes") +
                   "\n";
        }
    }
    if (!a.row) {
        return out;
    }
    out += "#\n# Codes read with the table below (" + countWord(a.framesRead, "frame", "frames") +
           "):\n";
    for (const FoundCode& c : a.codes) {
        out += "#   " + std::to_string(c.word.value) + " (" + hexWord(c.word) + "), " +
               std::to_string(c.word.bits) + " bits: " + countWord(c.frames, "frame", "frames") +
               ", " + countWord(c.presses, "press", "presses") + "\n";
    }
    out +=
        "#\n# The same frames as an rtl_433 flex decoder:\n#   rtl_433 -R 0 -X '" + a.flex + "'\n";
    out += "#\n# The protocol, for the codes file (its name is yours to choose):\n";
    out += protocolTable(*a.row);
    return out;
}

nlohmann::ordered_json json(const Analysis& a, const std::string& source) {
    using nlohmann::ordered_json;
    const auto clusters = [](const std::vector<WidthCluster>& cs) {
        ordered_json list = ordered_json::array();
        for (const WidthCluster& c : cs) {
            list.push_back(
                {{"us", c.meanUs}, {"min_us", c.minUs}, {"max_us", c.maxUs}, {"count", c.count}});
        }
        return list;
    };
    const auto pair = [](const Symbol& s) { return ordered_json::array({s.high, s.low}); };
    ordered_json j;
    j["source"] = quoteBytes(source);
    j["pulses"] = a.pulses;
    j["packages"] = a.packages;
    j["duration_us"] = a.durationUs;
    j["highs"] = clusters(a.highs);
    j["lows"] = clusters(a.lows);
    if (a.frames != 0) {
        j["frames"] = a.frames;
        j["frame_pulses"] = a.frameSymbols;
        j["frame_gap_us"] = a.frameGapUs;
        if (a.unitUs > 0) {
            j["unit_us"] = std::lround(a.unitUs);
        }
        ordered_json symbols = ordered_json::array();
        for (const FoundSymbol& s : a.symbols) {
            ordered_json o = {
                {"role", roleName(s.role)}, {"high_us", s.highUs}, {"low_us", s.lowUs}};
            if (s.pulses.high != 0) {
                o["pulses"] = pair(s.pulses);
            }
            o["count"] = s.count;
            if (s.place != FoundSymbol::Place::anywhere) {
                o["place"] = s.place == FoundSymbol::Place::first  ? "first"
                             : s.place == FoundSymbol::Place::last ? "last"
                                                                   : "end";
            }
            symbols.push_back(o);
        }
        j["symbols"] = symbols;
    }
    if (!a.known.empty()) {
        ordered_json known = ordered_json::array();
        for (const KnownReading& k : a.known) {
            known.push_back({{"protocol", k.protocol},
                             {"value", k.word.value},
                             {"hex", hexWord(k.word)},
                             {"bits", k.word.bits},
                             {"pulse_us", k.pulseUs},
                             {"decodes", k.decodes}});
        }
        j["known"] = known;
    }
    if (a.row) {
        const Row& r = *a.row;
        ordered_json p = {{"name", r.name},       {"pulse_us", r.pulseUs},
                          {"sync", pair(r.sync)}, {"zero", pair(r.zero)},
                          {"one", pair(r.one)},   {"sync_first", r.syncFirst},
                          {"bits", r.bits}};
        if (r.trailer) {
            p["trailer"] = pair(*r.trailer);
        }
        p["repeat"] = r.repeat;
        p["inverted"] = r.inverted;
        j["protocol"] = p;
        j["toml"] = protocolTable(r);
        j["frames_read"] = a.framesRead;
        ordered_json codes = ordered_json::array();
        for (const FoundCode& c : a.codes) {
            codes.push_back({{"value", c.word.value},
                             {"hex", hexWord(c.word)},
                             {"bits", c.word.bits},
                             {"frames", c.frames},
                             {"presses", c.presses},
                             {"first_us", c.firstUs}});
        }
        j["codes"] = codes;
        j["flex"] = a.flex;
    } else {
        j["error"] = a.reason;
    }
    return j;
}

}  // namespace
}  // namespace analyzing

Analysis analyze(const Capture& capture, const std::string& name) {
    return analyzing::run(capture, name);
}

std::string analysisText(const Analysis& analysis, const std::string& source) {
    return analyzing::text(analysis, source);
}

nlohmann::ordered_json analysisJson(const Analysis& analysis, const std::string& source) {
    return analyzing::json(analysis, source);
}

}  // namespace ondrel::app
