#include "app/row_decoder.h"

#include <algorithm>
#include <utility>

namespace ondrel::app {
namespace {

// |a - b| as the class computes it: the difference of the two as signed
// 32-bit values, wrapping, and its magnitude.
uint32_t phaseDiff(uint32_t a, uint32_t b) {
    const uint32_t d = a - b;
    return d >= 0x80000000u ? 0u - d : d;
}

bool withinWindow(uint32_t us, uint32_t pulseUs, unsigned units, uint32_t window) {
    return phaseDiff(us, pulseUs * units) < window;
}

enum class Read { zero, one, none };

// Zero is tried first, as the class tries it: a symbol inside both windows
// reads as zero.
Read readSymbol(const Row& row, uint32_t high, uint32_t low, uint32_t pulseUs, uint32_t window) {
    if (withinWindow(high, pulseUs, row.zero.high, window) &&
        withinWindow(low, pulseUs, row.zero.low, window)) {
        return Read::zero;
    }
    if (withinWindow(high, pulseUs, row.one.high, window) &&
        withinWindow(low, pulseUs, row.one.low, window)) {
        return Read::one;
    }
    return Read::none;
}

unsigned dataPhases(const Row& row, unsigned bits) {
    return 2 * bits * (row.coding == BitCoding::pairs ? 2 : 1);
}

uint64_t lowBitsMask(unsigned bits) {
    return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

}  // namespace

RowDecoder::RowDecoder(std::vector<Row> rows, Report report, int tolerancePercent)
    : rows_(std::move(rows)), report_(std::move(report)), tolerancePercent_(tolerancePercent) {
    unsigned most = Ondrel::kMaxChanges;
    plans_.resize(rows_.size());
    for (size_t r = 0; r < rows_.size(); r++) {
        const Row& row = rows_[r];
        Plan& plan = plans_[r];
        plan.usable = !checkRow(row);
        if (!plan.usable) {
            continue;
        }
        plan.tolerancePercent =
            row.tolerancePercent != 0 ? row.tolerancePercent : tolerancePercent_;
        plan.trailer = row.trailer.has_value();
        plan.variable = row.bits == 0;
        plan.separationUs = separationUs(row);
        // Between the two separations: the sync's high alone when the sync
        // straddles; sync, data and the trailer's high with a trailer.
        const unsigned around = plan.trailer ? 3 : 1;
        plan.phases = dataPhases(row, row.bits) + around;
        if (row.coding == BitCoding::pairs && row.markBits != 0) {
            plan.markedPhases = dataPhases(row, row.markBits) + around;
        }
        most = std::max({most, plan.phases, plan.markedPhases});
        leastSeparationUs_ = std::min(leastSeparationUs_, plan.separationUs);
        if (plan.trailer) {
            leastTrailerSeparationUs_ = std::min(leastTrailerSeparationUs_, plan.separationUs);
        }
    }
    size_t size = 1;
    while (size < most + 2u) {
        size *= 2;
    }
    ring_.assign(size, 0);
    mask_ = size - 1;
}

void RowDecoder::onEdge(const Edge& edge) {
    ring_[count_ & mask_] = edge.durationUs;
    count_++;
    lastEndUs_ = edge.endUs;
    lastLevel_ = edge.level;
    // The one test an ordinary edge pays for.
    if (edge.durationUs > leastSeparationUs_) {
        separation(edge);
    }
}

void RowDecoder::separation(const Edge& edge) {
    const Closing closing{count_ - 1, edge.durationUs, edge.endUs, edge.level};
    bool done = idleDecodedIndex_ == closing.index;
    for (size_t r = 0; r < rows_.size(); r++) {
        Plan& plan = plans_[r];
        if (!plan.usable || edge.durationUs <= plan.separationUs) {
            continue;
        }
        if (!done && plan.haveSeparation && plan.idleIndex != closing.index) {
            done = tryRow(r, closing);
        }
        plan.haveSeparation = true;
        plan.separationIndex = closing.index;
        plan.separationDurationUs = edge.durationUs;
        plan.separationEndUs = edge.endUs;
        plan.separationLevel = edge.level;
    }
}

void RowDecoder::onIdle(uint32_t nowUs) {
    // Only a low can end a trailed frame: the line is low once a high ended.
    if (count_ == 0 || lastLevel_ != 1) {
        return;
    }
    const uint32_t elapsed = nowUs - lastEndUs_;  // unsigned: right across the clock's wrap
    if (elapsed <= leastTrailerSeparationUs_ || elapsed >= 0x80000000u) {
        return;  // not long enough yet, or a time from before the last edge
    }
    const Closing closing{count_, elapsed, nowUs, 0};
    for (size_t r = 0; r < rows_.size(); r++) {
        Plan& plan = plans_[r];
        if (!plan.usable || !plan.trailer || !plan.haveSeparation || elapsed <= plan.separationUs ||
            plan.idleIndex == closing.index) {
            continue;
        }
        plan.idleIndex = closing.index;
        if (idleDecodedIndex_ != closing.index && tryRow(r, closing)) {
            idleDecodedIndex_ = closing.index;
        }
    }
}

bool RowDecoder::tryRow(size_t r, const Closing& closing) {
    const Plan& plan = plans_[r];
    // The phases between the two separations; with the opening one they
    // must all still be in the ring, beside the closing one.
    const uint64_t between = closing.index - plan.separationIndex - 1;
    if (between >= mask_) {
        return false;  // longer than any frame
    }
    const auto phases = static_cast<unsigned>(between);
    return plan.trailer ? readTrailed(r, plan, closing, phases)
                        : readStraddling(r, plan, closing, phases);
}

bool RowDecoder::readStraddling(size_t r, const Plan& plan, const Closing& closing,
                                unsigned phases) {
    const Row& row = rows_[r];
    const uint32_t opening = plan.separationDurationUs;
    if (phaseDiff(closing.durationUs, opening) >= Ondrel::kGapMatchUs) {
        return false;
    }
    const uint64_t base = plan.separationIndex;  // entry 0: the opening gap
    const auto entry = [&](unsigned i) { return phase(base + i); };
    // The opening gap, the longest phase of a frame, measures the pulse unit.
    const uint32_t pulseUs = opening / row.sync.low;
    const uint32_t window = pulseUs * static_cast<uint32_t>(plan.tolerancePercent) / 100;

    if (plan.variable) {
        // The class's own reading of a capture, entry for entry: the pairs
        // after entry 0 while a pair is left, a stray last entry unread, the
        // last 32 bits kept. A capture too short to publish ends the class's
        // search unpublished; no other row of the class could publish it
        // either, so here it is simply not read.
        const unsigned changeCount = phases + 1;
        if (changeCount < Ondrel::kMinPublishedChanges || changeCount > Ondrel::kMaxChanges) {
            return false;
        }
        uint32_t code = 0;
        for (unsigned i = 1; i < changeCount - 1; i += 2) {
            code <<= 1;
            const Read s = readSymbol(row, entry(i), entry(i + 1), pulseUs, window);
            if (s == Read::none) {
                return false;
            }
            code |= s == Read::one ? 1u : 0u;
        }
        report(r, plan, closing, phases, Word{code, (changeCount - 1) / 2, false}, pulseUs);
        return true;
    }

    const bool marked = plan.markedPhases != 0 && phases == plan.markedPhases;
    if ((!marked && phases != plan.phases) || plan.separationLevel != 0 || closing.level != 0 ||
        !withinWindow(entry(phases), pulseUs, row.sync.high, window)) {
        return false;
    }
    Word word;
    if (!readBits(row, marked, base + 1, pulseUs, window, word)) {
        return false;
    }
    report(r, plan, closing, phases, word, pulseUs);
    return true;
}

bool RowDecoder::readTrailed(size_t r, const Plan& plan, const Closing& closing, unsigned phases) {
    const Row& row = rows_[r];
    const bool marked = plan.markedPhases != 0 && phases == plan.markedPhases;
    if ((!marked && phases != plan.phases) || plan.separationLevel != 0 || closing.level != 0) {
        return false;
    }
    const uint64_t base = plan.separationIndex;
    const auto entry = [&](unsigned i) { return phase(base + i); };
    const unsigned syncAt = row.syncFirst ? 1 : phases - 2;
    const unsigned dataAt = row.syncFirst ? 3 : 1;
    // The sync, both of its phases, measures the pulse unit: the frame is
    // opened by silence or another frame's trailer, neither of which has a
    // length of its own.
    const uint64_t syncUs = uint64_t{entry(syncAt)} + entry(syncAt + 1);
    const auto pulseUs = static_cast<uint32_t>(syncUs / (row.sync.high + row.sync.low));
    const uint32_t window = pulseUs * static_cast<uint32_t>(plan.tolerancePercent) / 100;
    if (!withinWindow(entry(syncAt), pulseUs, row.sync.high, window) ||
        !withinWindow(entry(syncAt + 1), pulseUs, row.sync.low, window) ||
        !withinWindow(entry(phases), pulseUs, row.trailer->high, window)) {
        return false;
    }
    Word word;
    if (!readBits(row, marked, base + dataAt, pulseUs, window, word)) {
        return false;
    }
    report(r, plan, closing, phases, word, pulseUs);
    return true;
}

bool RowDecoder::readBits(const Row& row, bool marked, uint64_t base, uint32_t pulseUs,
                          uint32_t window, Word& word) const {
    const auto symbol = [&](unsigned s) {
        const uint64_t at = base + uint64_t{2} * s;
        return readSymbol(row, phase(at), phase(at + 1), pulseUs, window);
    };
    word.bits = marked ? row.markBits : row.bits;
    word.marked = marked;
    uint64_t value = 0;
    for (unsigned b = 0; b < word.bits; b++) {
        bool one = false;
        if (row.coding == BitCoding::single) {
            const Read s = symbol(b);
            if (s == Read::none) {
                return false;
            }
            one = s == Read::one;
        } else {
            const Read a = symbol(2 * b);
            const Read c = symbol(2 * b + 1);
            if (marked && b == row.markIndex) {
                if (a != Read::zero || c != Read::zero) {
                    return false;
                }
            } else if (a == Read::zero && c == Read::one) {
                one = false;
            } else if (a == Read::one && c == Read::zero) {
                one = true;
            } else {
                return false;
            }
        }
        value = (value << 1) | (one ? 1u : 0u);
    }
    if (row.inverted) {
        uint64_t flip = lowBitsMask(word.bits);
        if (marked) {
            flip &= ~(uint64_t{1} << (word.bits - 1 - row.markIndex));  // the mark stays 0
        }
        value ^= flip;
    }
    word.value = value;
    return true;
}

void RowDecoder::report(size_t r, const Plan& plan, const Closing& closing, unsigned phases,
                        Word word, uint32_t pulseUs) {
    RowDecode d;
    d.row = r;
    d.word = word;
    d.pulseUs = pulseUs;
    d.startUs = plan.separationEndUs;
    d.endUs = closing.endUs;
    d.durationsUs.reserve(phases + 1u);
    for (unsigned i = 0; i <= phases; i++) {
        d.durationsUs.push_back(phase(plan.separationIndex + i));
    }
    decodes_++;
    if (report_) {
        report_(d);
    }
}

}  // namespace ondrel::app
