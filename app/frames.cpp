#include "app/frames.h"

#include "gpio/gpio.h"

namespace ondrel::app {
namespace {

// The class sends at most 32 bits of a code; longer words it sends as 0s.
constexpr unsigned kClassBits = 32;

unsigned wordBitsLimit(const Row& row) { return row.number != 0 ? kClassBits : kMaxRowBits; }

bool bitAt(const Word& word, unsigned index) {
    const unsigned position = word.bits - 1 - index;  // index 0 is sent first
    return ((word.value >> position) & 1u) != 0;
}

}  // namespace

std::optional<std::string> checkWord(const Row& row, const Word& word) {
    if (word.marked) {
        if (row.coding != BitCoding::pairs || row.markBits == 0) {
            return "protocol " + row.label() + " has no marked form";
        }
        if (word.bits != row.markBits) {
            return "the marked form of protocol " + row.label() + " has " +
                   std::to_string(row.markBits) + " bits (got " + std::to_string(word.bits) + ")";
        }
    } else if (row.bits != 0 && word.bits != row.bits) {
        return "protocol " + row.label() + " sends " + std::to_string(row.bits) + " bits (got " +
               std::to_string(word.bits) + ")";
    } else if (word.bits < 1 || word.bits > wordBitsLimit(row)) {
        return "bits must be 1 to " + std::to_string(wordBitsLimit(row)) + " (got " +
               std::to_string(word.bits) + ")";
    }
    if (word.bits < 64 && (word.value >> word.bits) != 0) {
        return "value " + std::to_string(word.value) + " does not fit in " +
               std::to_string(word.bits) + " bits";
    }
    return std::nullopt;
}

std::vector<Symbol> frameSymbols(const Row& row, const Word& word) {
    std::vector<Symbol> out;
    if (row.syncFirst) {
        out.push_back(row.sync);
    }
    for (unsigned i = 0; i < word.bits; i++) {
        const bool one = bitAt(word, i) != row.inverted;
        if (row.coding == BitCoding::single) {
            out.push_back(one ? row.one : row.zero);
        } else if (word.marked && i == row.markIndex) {
            out.push_back(row.zero);
            out.push_back(row.zero);
        } else {
            out.push_back(one ? row.one : row.zero);
            out.push_back(one ? row.zero : row.one);
        }
    }
    if (!row.syncFirst) {
        out.push_back(row.sync);
    }
    if (row.trailer) {
        out.push_back(*row.trailer);
    }
    return out;
}

Waveform frameWaveform(const Row& row, const Word& word, uint32_t pulseUs) {
    Waveform w;
    for (const Symbol& s : frameSymbols(row, word)) {
        // The products wrap as the class's do: a phase is unit * count in 32
        // bits.
        w.push_back(pulseUs * s.high);
        w.push_back(pulseUs * s.low);
    }
    return w;
}

Waveform sendWaveform(const Row& row, const Word& word, uint32_t pulseUs, unsigned frames) {
    const Waveform one = frameWaveform(row, word, pulseUs);
    Waveform w;
    w.reserve(one.size() * frames);
    for (unsigned i = 0; i < frames; i++) {
        w.insert(w.end(), one.begin(), one.end());
    }
    return w;
}

uint64_t frameUs(const Row& row, const Word& word, uint32_t pulseUs) {
    uint64_t total = 0;
    for (const uint32_t us : frameWaveform(row, word, pulseUs)) {
        total += us;
    }
    return total;
}

void playWaveform(int pin, const Waveform& waveform) {
    for (size_t i = 0; i < waveform.size(); i += 2) {
        digitalWrite(pin, 1);
        delayMicroseconds(waveform[i]);
        digitalWrite(pin, 0);
        if (i + 1 < waveform.size()) {
            delayMicroseconds(waveform[i + 1]);
        }
    }
}

}  // namespace ondrel::app
