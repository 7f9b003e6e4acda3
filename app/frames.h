// The encoder: a row and a word into the phases that go on air, and those
// phases onto the transmit pin. For the class's rows the waveform is exactly
// what the class's own send writes.
#ifndef ONDREL_APP_FRAMES_H
#define ONDREL_APP_FRAMES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/protocols.h"

namespace ondrel::app {

// The transmit pin's phases in us: high, low, high, low, ... each lasting
// until the next write, as the virtual-time board records them. A phase of 0
// units is kept (a write and an empty delay, as the class does).
using Waveform = std::vector<uint32_t>;

// Why the word cannot go out in the row, or nothing: its bit count must be
// the row's (1 to 32 for the class's rows, which take any), or markBits for
// the marked form, and the value must fit in it.
std::optional<std::string> checkWord(const Row& row, const Word& word);

// One frame's symbols in sending order.
std::vector<Symbol> frameSymbols(const Row& row, const Word& word);
// One frame at pulseUs: each symbol's high time, then its low time.
Waveform frameWaveform(const Row& row, const Word& word, uint32_t pulseUs);
// A send: the frame `frames` times back to back.
Waveform sendWaveform(const Row& row, const Word& word, uint32_t pulseUs, unsigned frames);
// The time (us) one frame takes on air, its last low included.
uint64_t frameUs(const Row& row, const Word& word, uint32_t pulseUs);

// Writes the waveform to the transmit pin through the seam, as the class's
// send writes a frame: each pair of phases is a write of 1 and a delay, then
// a write of 0 and a delay. The pin must be an output; the call holds the
// caller until the last phase is over, and leaves the pin low.
void playWaveform(int pin, const Waveform& waveform);

}  // namespace ondrel::app

#endif
