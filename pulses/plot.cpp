/*
 * Lays all input out as one Timeline of carrier-on and carrier-off phases, which a Renderer then
 * turns into SVG text. Frames, package starts and rows refer to phases by index, so the phase list
 * must stay unchanged while rendering. The steps of render() depend on their order: the decoded
 * frames set the scale, scale and window together give the drawn widths, the widths decide the
 * rows, and the rows are drawn last. Rows go into a buffer of their own, because the picture's
 * size, which stands in the SVG header, is known only once they are drawn.
 */
#include "pulses/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <utility>

#include "library/Ondrel.h"

namespace ondrel::plot {
namespace {

// Layout, in px.
constexpr double kLeft = 70;          // room for the row's start time
constexpr double kRowWidth = 1100;    // waveform width before a row wraps
constexpr double kUnitPx = 4;         // a pulse unit of the shortest decode
constexpr double kBreakPx = 150;      // a low phase wider than this is drawn
constexpr double kBreakDrawnPx = 56;  // ...this wide, cut, with its length
constexpr double kCaptionH = 20;      // caption line
constexpr double kWaveH = 28;         // carrier on to carrier off
constexpr double kLabelsH = 16;       // symbols under the wave
constexpr double kAxisH = 22;         // ticks and their times
constexpr double kRowGap = 14;
constexpr double kTitleH = 30;

// A stretch at one level, never of zero length; startUs counts from the beginning of the timeline.
struct Phase {
    bool high;
    uint64_t startUs;
    uint32_t us;
};

// A frame that the receiver decodes: phases [first, last], from the gap that
// opened it to the gap that closed it.
struct Frame {
    // The opening gap itself; the frame's first symbol starts at first + 1.
    size_t first;
    // The closing gap, which is also the low half of the frame's sync symbol. It can open the next
    // frame as well.
    size_t last;
    Ondrel::Decode decode;
};

// Phases lie end to end: each starts where the one before it ended, and endUs is the sum of their
// lengths. packageStarts must stay ascending, because layoutRows() searches it by halves.
struct Timeline {
    std::vector<Phase> phases;
    std::vector<size_t> packageStarts;  // phase indices where a package begins
    uint64_t endUs = 0;
};

// Appends a level for a time, keeping the levels alternating. A zero length is dropped, and what
// follows then joins its neighbour: 300 high, 0 low, 200 high becomes one high phase of 500.
void addPhase(Timeline* t, bool high, uint32_t us) {
    if (us == 0) {
        return;
    }
    if (!t->phases.empty() && t->phases.back().high == high) {
        // Summed in 64 bits so that an overflow shows. A sum that does not fit in 32 bits starts a
        // new phase of the same level instead, the one case where two neighbours are alike.
        const uint64_t sum = uint64_t{t->phases.back().us} + us;
        if (sum <= UINT32_MAX) {
            t->phases.back().us = static_cast<uint32_t>(sum);
            t->endUs += us;
            return;
        }
    }
    t->phases.push_back({high, t->endUs, us});
    t->endUs += us;
}

// Makes text fit for SVG content. The test for control characters needs the unsigned cast: where
// char is signed, the bytes of a UTF-8 character are negative and would otherwise all turn into
// '?'.
std::string escape(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // Control characters are not allowed in XML 1.0.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                    out += '?';
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// One decimal, dropped when it is zero, to keep the SVG short: 12.34 gives "12.3" and 12.0 gives
// "12".
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    std::string s = buf;
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) {
        s.resize(s.size() - 2);
    }
    return s;
}

// Fewer decimals as the time grows: 350 gives "0.35 ms", 12500 gives "12.5 ms" and 105000 gives
// "105 ms".
std::string msText(double us) {
    const double ms = us / 1000.0;
    char buf[32];
    if (ms >= 100) {
        std::snprintf(buf, sizeof buf, "%.0f ms", ms);
    } else if (ms >= 10) {
        std::snprintf(buf, sizeof buf, "%.1f ms", ms);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f ms", ms);
    }
    return buf;
}

// Pads to the code's full length, a digit for every four bits or part of them: 24 bits with value
// 5393 give "0x001511", 25 bits would give seven digits.
std::string hexCode(uint32_t value, uint32_t bits) {
    const unsigned digits = std::max(1u, (bits + 3) / 4);
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", static_cast<int>(digits), value);
    return buf;
}

// Callback for decodeDurations(). The cast is unchecked, so context must point to a vector of
// Decode.
void collectDecode(const Ondrel::Decode& d, void* context) {
    static_cast<std::vector<Ondrel::Decode>*>(context)->push_back(d);
}

// Each frame between two gaps longer than the receiver's frame separation,
// decoded by the class as a receiver would decode it when it comes twice:
// the receiver publishes a frame only on the second matching gap in a row,
// so every frame of a transmission shows what it says, not only every
// second one.
std::vector<Frame> decodeFrames(const Timeline& t, int tolerance) {
    // Indices of the long lows, in ascending order. A long high does not separate frames.
    std::vector<size_t> separators;
    for (size_t i = 0; i < t.phases.size(); i++) {
        if (!t.phases[i].high && t.phases[i].us > Ondrel::nSeparationLimit) {
            separators.push_back(i);
        }
    }
    std::vector<Frame> frames;
    // Neighbouring separators bound one candidate, so a gap in the middle closes one frame and
    // opens the next: separators 0, 50 and 100 give 0 to 50 and 50 to 100. Writing k + 1 on the
    // left avoids the wrap that size() - 1 would have on an empty list.
    for (size_t k = 0; k + 1 < separators.size(); k++) {
        const size_t a = separators[k];
        const size_t b = separators[k + 1];
        // b - a counts the opening gap and everything up to the closing one, which is 50 for a
        // frame of 24 bits and a sync.
        if (b - a > Ondrel::kMaxChanges) {
            continue;
        }
        std::vector<uint32_t> seq;
        // Each copy starts with the opening gap, so the first copy is closed by a gap equal to the
        // one that opened it. The true closing gap follows after the second copy; a frame with b -
        // a = 50 gives 101 durations.
        for (int copy = 0; copy < 2; copy++) {
            for (size_t i = a; i < b; i++) {
                seq.push_back(t.phases[i].us);
            }
        }
        seq.push_back(t.phases[b].us);
        std::vector<Ondrel::Decode> decodes;
        Ondrel::decodeDurations(seq.data(), seq.size(), tolerance, collectDecode, &decodes);
        for (const auto& d : decodes) {
            // Keeps a decode that ends on the last duration and spans the whole frame. With any
            // other span, the drawing code's mapping from bits to phases would not hold.
            if (d.endIndex == seq.size() - 1 && d.changeCount == b - a) {
                frames.push_back({a, b, d});
            }
        }
    }
    return frames;
}

// The decode of one or more frames with the same result, their pulse
// lengths as a range.
std::string caption(const Ondrel::Decode& d, uint32_t minPulse, uint32_t maxPulse, int frames,
                    const Options& options) {
    // Gives for example "protocol 1, 24 bits, value 5393 (0x001511), pulse 350–360 µs"; the range
    // shrinks to one number when both ends are equal.
    std::string s = "protocol " + std::to_string(d.protocol) + ", " + std::to_string(d.bitLength) +
                    " bits, value " + std::to_string(d.value) + " (" +
                    hexCode(d.value, d.bitLength) + "), pulse " + std::to_string(minPulse) +
                    (maxPulse != minPulse ? "\u2013" + std::to_string(maxPulse) : "") + " \u00b5s";
    // An unset std::function throws when called, hence the test.
    if (options.describeCode) {
        const std::string extra = options.describeCode(d.value, d.bitLength);
        if (!extra.empty()) {
            s += ", " + extra;
        }
    }
    if (frames > 1) {
        s += " (" + std::to_string(frames) + " frames)";
    }
    return s;
}

// Both ends are included, so a row holds at least one phase.
struct Row {
    size_t first;  // phase indices
    size_t last;
};

// Good for one render(): rows_ and captionPx_ are added to and not reset. It holds references, so
// the timeline and the options must outlive it.
class Renderer {
public:
    Renderer(const Timeline& t, const Options& o) : t_(t), o_(o) {}

    std::string render() {
        frames_ = decodeFrames(t_, o_.tolerancePercent);
        chooseScale();
        window();
        layoutRows();
        return svg();
    }

private:
    void chooseScale() {
        // Zero means no unit found yet. Frames outside the window count too, so different windows
        // of one recording are drawn to the same scale.
        uint32_t unit = 0;
        for (const auto& f : frames_) {
            if (unit == 0 || (f.decode.delayUs != 0 && f.decode.delayUs < unit)) {
                unit = f.decode.delayUs;
            }
        }
        if (unit == 0) {
            // No decode: the shortest tenth of the pulses sets the scale.
            std::vector<uint32_t> highs;
            for (const auto& p : t_.phases) {
                if (p.high) {
                    highs.push_back(p.us);
                }
            }
            if (!highs.empty()) {
                // Puts the element at that rank in place without sorting the rest. Of 50 pulses it
                // takes the sixth shortest, so a few stray spikes do not set the scale; below ten
                // pulses it is the shortest.
                std::nth_element(highs.begin(),
                                 highs.begin() + static_cast<std::ptrdiff_t>(highs.size() / 10),
                                 highs.end());
                unit = highs[highs.size() / 10];
            }
        }
        // Also keeps the division below from being by zero when there are no pulses at all.
        unit = std::max<uint32_t>(unit, 20);
        // A unit of 350 µs gives 4 / 350, about 0.0114 px per µs, so a full row spans some 96 ms.
        // Units above 8000 µs meet the lower bound.
        pxPerUs_ = std::clamp(kUnitPx / unit, 0.0005, 0.2);
    }

    // The phases that the --from/--to window touches.
    void window() {
        const double fromUs = std::max(0.0, o_.fromMs) * 1000.0;
        const double toUs = o_.toMs < 0 ? static_cast<double>(t_.endUs) : o_.toMs * 1000.0;
        fromUs_ = fromUs;
        toUs_ = toUs;
        // Past the end means that no phase is in the window; layoutRows() tests for it.
        first_ = t_.phases.size();
        last_ = 0;
        for (size_t i = 0; i < t_.phases.size(); i++) {
            const double s = static_cast<double>(t_.phases[i].startUs);
            const double e = s + t_.phases[i].us;
            // A phase that merely touches an edge of the window, ending at its start or starting
            // at its end, is left out.
            if (e > fromUs && s < toUs) {
                first_ = std::min(first_, i);
                last_ = i;
            }
        }
    }

    // Whether a frame's symbols lie within the window.
    bool inWindow(const Frame& f) const {
        // The opening gap is skipped, as it holds no symbol. The closing gap has only to start
        // inside the window, since it may run on long after the sync pulse.
        const Phase& first = t_.phases[f.first + 1];
        const Phase& last = t_.phases[f.last];
        return static_cast<double>(first.startUs) >= fromUs_ &&
               static_cast<double>(last.startUs) < toUs_;
    }

    // The drawn width of phase i, within the window.
    double width(size_t i) const {
        // Time outside the window takes no width. Only lows are shortened: at 350 µs a unit, a gap
        // of 10.85 ms takes its full 124 px, while one of 105 ms would take 1200 px and gets 56.
        // Row layout and drawing both measure with this, so they agree.
        const Phase& p = t_.phases[i];
        const double s = std::max<double>(static_cast<double>(p.startUs), fromUs_);
        const double e = std::min<double>(static_cast<double>(p.startUs) + p.us, toUs_);
        const double w = std::max(0.0, e - s) * pxPerUs_;
        return (!p.high && w > kBreakPx) ? kBreakDrawnPx : w;
    }
    bool isBreak(size_t i) const {
        const Phase& p = t_.phases[i];
        return !p.high && p.us * pxPerUs_ > kBreakPx;
    }

    void layoutRows() {
        if (first_ >= t_.phases.size()) {
            return;
        }
        // start is the first phase of the row being filled, and x the width that row has so far.
        size_t start = first_;
        double x = 0;
        for (size_t i = first_; i <= last_; i++) {
            // A package begins a new row however little the last one holds. The test against start
            // prevents an empty row when a row already begins here.
            const bool packageStart = i != start && std::binary_search(t_.packageStarts.begin(),
                                                                       t_.packageStarts.end(), i);
            if (packageStart) {
                rows_.push_back({start, i - 1});
                start = i;
                x = 0;
            }
            const double w = width(i);
            // Wrap after a frame's closing gap when the next frame would not
            // fit; within a frame only when the frame alone is too wide.
            if (x + w > kRowWidth && i > start) {
                // Looks back for the latest long gap in the row and cuts just after it, so the
                // unfinished frame moves down whole. Without such a gap the row ends right before
                // phase i.
                size_t cut = i;
                for (size_t j = i; j > start; j--) {
                    if (!t_.phases[j - 1].high && t_.phases[j - 1].us > Ondrel::nSeparationLimit) {
                        cut = j;
                        break;
                    }
                }
                if (cut == start) {
                    cut = i;
                }
                rows_.push_back({start, cut - 1});
                start = cut;
                x = 0;
                // Phases from the cut up to i now belong to the new row, so their widths are
                // counted again.
                for (size_t j = cut; j < i; j++) {
                    x += width(j);
                }
            }
            x += w;
        }
        rows_.push_back({start, last_});
    }

    std::string rowCaption(const Row& r) const {
        // The distinct results of the row's frames, in order, with how many
        // frames gave each.
        struct Seen {
            // Points into frames_, which does not change after render()'s first step.
            const Ondrel::Decode* decode;
            uint32_t minPulse;
            uint32_t maxPulse;
            int frames;
        };
        std::vector<Seen> seen;
        // The frames wholly in the row, or where none is, those in part.
        bool whole = false;
        for (const Frame& f : frames_) {
            // Judged from first + 1, because wrapping leaves a frame's opening gap at the end of
            // the previous row.
            whole = whole || (f.first + 1 >= r.first && f.last <= r.last && inWindow(f));
        }
        for (const Frame& f : frames_) {
            // Frames that miss the row are skipped. Once some frame is whole, partial ones are
            // skipped too, so a row with frame 2 complete and the start of frame 3 names only
            // frame 2.
            if (f.last < r.first || f.first + 1 > r.last ||
                (whole && (f.first + 1 < r.first || f.last > r.last || !inWindow(f)))) {
                continue;
            }
            const Ondrel::Decode& d = f.decode;
            // Pulse length is not compared: frames that differ in it alone share an entry and
            // widen its range.
            auto it = std::find_if(seen.begin(), seen.end(), [&d](const Seen& e) {
                return e.decode->value == d.value && e.decode->bitLength == d.bitLength &&
                       e.decode->protocol == d.protocol;
            });
            if (it == seen.end()) {
                seen.push_back({&d, d.delayUs, d.delayUs, 1});
            } else {
                it->minPulse = std::min(it->minPulse, d.delayUs);
                it->maxPulse = std::max(it->maxPulse, d.delayUs);
                it->frames++;
            }
        }
        if (seen.empty()) {
            size_t pulses = 0;
            for (size_t i = r.first; i <= r.last; i++) {
                pulses += t_.phases[i].high ? 1 : 0;
            }
            // drawRow() picks the grey style by the words "no decode" at the start, so change both
            // together.
            return "no decode (" + std::to_string(pulses) + " pulses)";
        }
        std::string s;
        for (const Seen& e : seen) {
            if (!s.empty()) {
                s += "; ";
            }
            s += caption(*e.decode, e.minPulse, e.maxPulse, e.frames, o_);
        }
        return s;
    }

    std::string svg() {
        std::ostringstream body;
        double y = o_.title.empty() ? 10 : kTitleH;
        double widest = 0;
        for (const Row& r : rows_) {
            // drawRow() also raises captionPx_, so the picture's width can be worked out only
            // after this loop.
            widest = std::max(widest, drawRow(r, y, body));
            // The parts add up to 100 px a row, so two rows under a title end at y = 230.
            y += kCaptionH + kWaveH + kLabelsH + kAxisH + kRowGap;
        }
        if (rows_.empty()) {
            body << "<text class=\"caption\" x=\"" << kLeft << "\" y=\"" << num(y + 14)
                 << "\">nothing in this window</text>\n";
            y += kCaptionH + kRowGap;
        }
        // Left margin, then the widest of rows, captions and a minimum of 400 px, then 30 px at
        // the right.
        const double w = kLeft + std::max({widest, captionPx_, 400.0}) + 30;
        std::ostringstream out;
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(w) << "\" height=\""
            << num(y) << "\" viewBox=\"0 0 " << num(w) << ' ' << num(y) << "\">\n"
            << "<style>\n"
               "text{font-family:'DejaVu Sans',Verdana,Arial,sans-serif;fill:#1a1a1a}\n"
               ".title{font-size:15px;font-weight:bold}\n"
               ".caption{font-size:12.5px}\n"
               ".none{font-size:12.5px;fill:#6b6b6b;font-style:italic}\n"
               ".wave{fill:none;stroke:#1f4e9c;stroke-width:1.5;stroke-linejoin:miter}\n"
               ".cut{fill:none;stroke:#1f4e9c;stroke-width:1.5;stroke-dasharray:3 3}\n"
               ".sym{font-size:10.5px;text-anchor:middle}\n"
               ".sync{font-size:10.5px;text-anchor:middle;fill:#a0522d}\n"
               ".bit0{fill:#eef3fb}.bit1{fill:#dde8f7}.syncbox{fill:#fbefe6}\n"
               ".axis{stroke:#8a8a8a;stroke-width:1}\n"
               ".tick{font-size:9.5px;fill:#555;text-anchor:middle}\n"
               ".gaplen{font-size:9.5px;fill:#555;text-anchor:middle}\n"
               ".start{font-size:10px;fill:#555;text-anchor:end}\n"
               "</style>\n"
            << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
        if (!o_.title.empty()) {
            out << "<text class=\"title\" x=\"10\" y=\"20\">" << escape(o_.title) << "</text>\n";
        }
        out << body.str() << "</svg>\n";
        return out.str();
    }

    // Draws one row with its top at y; returns its width.
    double drawRow(const Row& r, double y, std::ostringstream& out) {
        // SVG's y grows downwards, so the high level has the smaller value. A row at y = 30 has
        // its wave between 52 and 76, its labels from 78 and its axis from 94.
        const double waveTop = y + kCaptionH;
        const double high = waveTop + 2;
        const double low = waveTop + kWaveH - 2;
        const double labelsY = waveTop + kWaveH;
        const double axisY = labelsY + kLabelsH;
        const std::string cap = rowCaption(r);
        // A caption's width, roughly: 7 px a character at its size.
        captionPx_ = std::max(captionPx_, 7.0 * static_cast<double>(cap.size()));
        out << "<g>\n<text class=\"" << (cap.rfind("no decode", 0) == 0 ? "none" : "caption")
            << "\" x=\"" << kLeft << "\" y=\"" << num(y + 14) << "\">" << escape(cap)
            << "</text>\n";

        // x of each phase's start.
        std::vector<double> xs;
        double x = kLeft;
        for (size_t i = r.first; i <= r.last; i++) {
            xs.push_back(x);
            x += width(i);
        }
        // One entry more than the row has phases, so that xAt(i + 1) gives the right end of the
        // last one too.
        xs.push_back(x);
        auto xAt = [&](size_t i) { return xs[i - r.first]; };

        // Symbol boxes and labels of decoded frames.
        for (const Frame& f : frames_) {
            const uint32_t bits = f.decode.bitLength;
            for (uint32_t b = 0; b <= bits; b++) {
                // Symbol b is a pair of phases, with the sync as the pair after the last bit. In a
                // 24-bit frame opened by phase 0, the first bit is phases 1 and 2 and the sync is
                // 49 and 50.
                const size_t hi = f.first + 1 + 2 * size_t{b};
                const size_t lo = hi + 1;
                // Both halves must be in the row, since xAt() does not check its index. A symbol
                // split between two rows gets no box in either.
                if (hi < r.first || lo > r.last) {
                    continue;
                }
                const bool sync = b == bits;
                // The first symbol sent is the highest bit. The sync test has to come first: for b
                // == bits the shift count would wrap far out of range.
                const bool one = !sync && ((f.decode.value >> (bits - 1 - b)) & 1u) != 0;
                const double x0 = xAt(hi);
                const double x1 = xAt(lo) + width(lo);
                out << "<rect class=\"" << (sync ? "syncbox" : (one ? "bit1" : "bit0")) << "\" x=\""
                    << num(x0) << "\" y=\"" << num(waveTop) << "\" width=\"" << num(x1 - x0)
                    << "\" height=\"" << num(kWaveH + kLabelsH) << "\"/>\n";
                // The sync label sits 12 px after its pulse, but no further than the middle of the
                // box, so it stays near the pulse when the gap is long.
                const double cx =
                    sync ? xAt(hi) + std::min(width(hi) + 12, (x1 - x0) / 2) : (x0 + x1) / 2;
                out << "<text class=\"" << (sync ? "sync" : "sym") << "\" x=\"" << num(cx)
                    << "\" y=\"" << num(labelsY + 12) << "\">"
                    << (sync  ? "sync"
                        : one ? "1"
                              : "0")
                    << "</text>\n";
            }
        }

        // The waveform, with long gaps cut.
        std::string points;
        auto point = [&points](double px, double py) {
            if (!points.empty()) {
                points += ' ';
            }
            points += num(px) + ',' + num(py);
        };
        auto flushLine = [&]() {
            if (!points.empty()) {
                out << "<polyline class=\"wave\" points=\"" << points << "\"/>\n";
                points.clear();
            }
        };
        for (size_t i = r.first; i <= r.last; i++) {
            const Phase& p = t_.phases[i];
            const double yv = p.high ? high : low;
            const double x0 = xAt(i);
            const double x1 = xAt(i + 1);
            // Draws 8 px of solid line at either end and a dashed line between them. Flushing ends
            // the polyline there, as otherwise it would run on through the dashes. The label gives
            // the gap's full length, not the part drawn.
            if (isBreak(i)) {
                point(x0, yv);
                point(x0 + 8, yv);
                flushLine();
                out << "<line class=\"cut\" x1=\"" << num(x0 + 8) << "\" y1=\"" << num(low)
                    << "\" x2=\"" << num(x1 - 8) << "\" y2=\"" << num(low) << "\"/>\n"
                    << "<text class=\"gaplen\" x=\"" << num((x0 + x1) / 2) << "\" y=\""
                    << num(low - 5) << "\">" << msText(p.us) << "</text>\n";
                point(x1 - 8, yv);
                point(x1, yv);
            } else {
                // Both ends are added, so the next phase, starting at the same x on the other
                // level, draws the vertical edge.
                point(x0, yv);
                point(x1, yv);
            }
        }
        flushLine();

        // Time axis: the row's start, and ticks along its uncut stretches.
        const double startUs =
            std::max<double>(static_cast<double>(t_.phases[r.first].startUs), fromUs_);
        out << "<text class=\"start\" x=\"" << num(kLeft - 8) << "\" y=\"" << num(low) << "\">"
            << msText(startUs) << "</text>\n";
        out << "<line class=\"axis\" x1=\"" << num(kLeft) << "\" y1=\"" << num(axisY + 2)
            << "\" x2=\"" << num(x) << "\" y2=\"" << num(axisY + 2) << "\"/>\n";
        const double tickUs = tickStep();
        for (size_t i = r.first; i <= r.last; i++) {
            // Across a cut gap, x no longer follows time, so a tick would have no true place.
            if (isBreak(i)) {
                continue;
            }
            const Phase& p = t_.phases[i];
            const double s = std::max<double>(static_cast<double>(p.startUs), fromUs_);
            const double e = std::min<double>(static_cast<double>(p.startUs) + p.us, toUs_);
            // Ticks are multiples of the step on the whole timeline, not counted from the row's
            // start: with a step of 5000, a phase from 7200 gets its first at 10000. One that
            // falls on a boundary belongs to the later phase, so it is not drawn twice.
            for (auto k = static_cast<uint64_t>(std::ceil(s / tickUs));
                 static_cast<double>(k) * tickUs < e; k++) {
                const double tk = static_cast<double>(k) * tickUs;
                const double tx = xAt(i) + (tk - s) * pxPerUs_;
                out << "<line class=\"axis\" x1=\"" << num(tx) << "\" y1=\"" << num(axisY + 2)
                    << "\" x2=\"" << num(tx) << "\" y2=\"" << num(axisY + 6) << "\"/>\n"
                    << "<text class=\"tick\" x=\"" << num(tx) << "\" y=\"" << num(axisY + 17)
                    << "\">" << num(tk / 1000.0) << "</text>\n";
            }
        }
        out << "</g>\n";
        return x - kLeft;
    }

    // A tick every 1, 2 or 5 times a power of ten ms, some 80 px apart.
    double tickStep() const {
        // At 0.0114 px per µs, 80 px are 7000 µs; the loop reaches 1000 and the factor 5 gives a
        // tick every 5 ms. Rounding down leaves between 32 and 80 px from tick to tick.
        const double us = 80 / pxPerUs_;
        double step = 1;
        while (step * 10 <= us) {
            step *= 10;
        }
        if (step * 5 <= us) {
            return step * 5;
        }
        if (step * 2 <= us) {
            return step * 2;
        }
        return step;
    }

    const Timeline& t_;
    const Options& o_;
    std::vector<Frame> frames_;
    std::vector<Row> rows_;
    double pxPerUs_ = 0.01;
    double captionPx_ = 0;
    double fromUs_ = 0;
    double toUs_ = 0;
    size_t first_ = 0;
    size_t last_ = 0;
};

}  // namespace

std::string renderPackages(const std::vector<ook::Package>& packages, const Options& options) {
    Timeline t;
    for (const auto& package : packages) {
        const size_t before = t.phases.size();
        for (const auto& p : package) {
            addPhase(&t, true, p.pulseUs);
            addPhase(&t, false, p.gapUs);
        }
        // A package that added no phase has no start of its own. Skipping it also keeps the starts
        // free of duplicates.
        if (t.phases.size() > before) {
            t.packageStarts.push_back(before);
        }
    }
    return Renderer(t, options).render();
}

std::string renderDurations(const std::vector<uint32_t>& durationsUs, bool startsHigh,
                            const Options& options) {
    Timeline t;
    bool high = startsHigh;
    for (const uint32_t us : durationsUs) {
        addPhase(&t, high, us);
        high = !high;
    }
    // high has flipped once per entry, so it is low again after an even count, when the list ended
    // with a pulse. For a 24-bit frame, 50 entries become 51 phases, with the first gap repeated
    // at index 50 to give decodeFrames() its second separator.
    if (!startsHigh && !durationsUs.empty() && !high) {
        // A raw capture holds the gap that opened the frame but not the one
        // that closed it, which a receiver matched to the first: draw it so.
        addPhase(&t, false, durationsUs.front());
    }
    // The whole list counts as one package, so its rows break by width alone.
    t.packageStarts.push_back(0);
    return Renderer(t, options).render();
}

}  // namespace ondrel::plot
