#include "app/flex.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "app/frames.h"

namespace ondrel::app {
namespace {

struct Slicing {
    unsigned rowBits = 0;  // bits of the rtl_433 row that holds a whole frame's data
    unsigned offset = 0;   // where in it the data begins
};

// Slices three frames as rtl_433 does, to find the row that the middle one's
// data falls in. Pulse-width coding: every pulse is a bit, except a sync
// pulse (y), which starts a new row; a gap longer than g ends the row after
// its pulse. Gap coding: the gap after each pulse is the bit, and a gap
// longer than g ends the row instead.
Slicing slice(const Row& row, const std::vector<Symbol>& frame, bool pwm, uint32_t pulseUs,
              uint32_t syncUs, uint64_t gapLimitUs) {
    std::vector<Symbol> symbols;
    for (int i = 0; i < 3; i++) {
        symbols.insert(symbols.end(), frame.begin(), frame.end());
    }
    const size_t dataStart = frame.size() + (row.syncFirst ? 1 : 0);
    Slicing s;
    unsigned length = 0;
    for (size_t i = 0; i < symbols.size(); i++) {
        if (i == dataStart) {
            s.offset = length;
        }
        const bool inData = i >= dataStart;
        const auto endRow = [&] {
            s.rowBits = length;
            length = 0;
            return inData;
        };
        const bool longGap = uint64_t{pulseUs} * symbols[i].low > gapLimitUs;
        if (pwm && syncUs != 0 && uint64_t{pulseUs} * symbols[i].high == syncUs) {
            if (endRow()) {
                break;
            }
        } else if (pwm || !longGap) {
            length++;
        }
        if (longGap && endRow()) {
            break;
        }
    }
    return s;
}

}  // namespace

std::string flexSpec(const Row& row, const FlexOptions& options) {
    const uint32_t t = options.pulseUs != 0 ? options.pulseUs : row.pulseUs;
    const unsigned bits = options.bits != 0 ? options.bits : row.bits != 0 ? row.bits : 24;
    const bool pairs = row.coding == BitCoding::pairs;
    const bool marked = pairs && row.markBits != 0 && bits == row.markBits;

    // Pulse-width coding when the highs tell a 0 from a 1, else gap coding.
    const bool pwm = row.zero.high != row.one.high;
    const unsigned zeroWidth = pwm ? row.zero.high : row.zero.low;
    const unsigned oneWidth = pwm ? row.one.high : row.one.low;
    const unsigned shortWidth = std::min(zeroWidth, oneWidth);
    const unsigned longWidth = std::max(zeroWidth, oneWidth);
    // rtl_433 reads a short pulse as 1, and a short gap as 0.
    const bool zeroIsShort = zeroWidth < oneWidth;
    const bool invert = (pwm ? zeroIsShort : !zeroIsShort) != row.inverted;

    const unsigned dataLow = std::max(row.zero.low, row.one.low);
    const unsigned dataHigh = std::max(row.zero.high, row.one.high);
    unsigned longestLow = std::max<unsigned>(dataLow, row.sync.low);
    // The gap limit ends a row between the longest data gap and the next
    // longer gap of the frame.
    unsigned separatorLow = row.sync.low > dataLow ? row.sync.low : 0;
    if (row.trailer) {
        longestLow = std::max<unsigned>(longestLow, row.trailer->low);
        if (row.trailer->low > dataLow && (separatorLow == 0 || row.trailer->low < separatorLow)) {
            separatorLow = row.trailer->low;
        }
    }
    const auto resetUs = static_cast<uint64_t>(1.25 * longestLow * t);
    const uint64_t gapUs = separatorLow != 0 ? uint64_t{t} * (dataLow + separatorLow) / 2 : resetUs;
    const uint32_t syncUs = pwm && row.sync.high > dataHigh ? t * row.sync.high : 0;
    const auto toleranceUs = static_cast<uint64_t>(options.toleranceShare * t *
                                                   std::min(shortWidth, longWidth - shortWidth));

    const Slicing s = slice(row, frameSymbols(row, Word{0, bits, marked}), pwm, t, syncUs, gapUs);

    std::ostringstream out;
    out << "n=" << (row.number != 0 ? "P" + std::to_string(row.number) : row.name)
        << ",m=" << (pwm ? "OOK_PWM" : "OOK_PPM") << ",s=" << uint64_t{t} * shortWidth
        << ",l=" << uint64_t{t} * longWidth;
    if (syncUs != 0) {
        out << ",y=" << syncUs;
    }
    out << ",t=" << toleranceUs << ",g=" << gapUs << ",r=" << resetUs << ",bits=" << s.rowBits;
    if (options.repeats && (row.repeat >= 2 || row.number != 0)) {
        out << ",repeats>=2";
    }
    if (invert) {
        out << ",invert";
    }
    out << ",unique";
    if (!pairs && bits <= 32) {
        out << ",get=@" << s.offset << ":{" << bits << "}:code";
    }
    return out.str();
}

}  // namespace ondrel::app
