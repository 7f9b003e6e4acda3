// The virtual-time board: the seven GPIO operations of gpio/gpio.h for tests,
// with a clock that only the test moves. A delay advances the clock at once,
// so a half-second transmission runs in microseconds, and edges fed to a pin
// reach its handler on the test's own thread at exactly the time they were
// given. Everything is deterministic; nothing here is thread-safe.
#ifndef ONDREL_GPIO_SIM_VTIME_H
#define ONDREL_GPIO_SIM_VTIME_H

#include <cstdint>
#include <ostream>
#include <vector>

namespace ondrel::vtime {

// Back to the power-on state: clock 0, every pin low and unconfigured, no
// handler, no wire, all counts 0, setup succeeding.
void reset();

// The clock in us. micros() returns its low 32 bits.
uint64_t now();
// Moves the clock to an absolute time (not backwards), delivering scheduled
// edges on the way.
void setNow(uint64_t us);
// Moves the clock forward, delivering scheduled edges on the way.
void advance(uint64_t us);

// wiringPiSetup() returns -1 while this is set.
void failSetup(bool fail);

// A scheduling stall: the delayMicroseconds() call that comes after
// `afterDelays` more of them lasts extraUs longer than asked; with every > 0,
// so does each every-th call after that one. One stall setting holds at a
// time; a new one replaces it, and reset() clears it.
void stallDelay(unsigned afterDelays, uint64_t extraUs, unsigned every = 0);

// Outputs that fail, for the tests of what a front end does then (gpio/board.h's
// outputFault() says it): failPinMode() makes the next pinMode(pin, 1) leave
// the pin as it was, as a line that another program holds would; failWrites()
// makes every digitalWrite() to pin after the next afterWrites ones fail,
// leaving its level and waveform as they were. reset() clears both.
void failPinMode(int pin);
void failWrites(int pin, unsigned afterWrites);
// A write to pin failed since its last pinMode().
bool writeFailed(int pin);

// What gpio/board.h's driveOutputsLow() does here: every output pin that is
// high is written low.
void lowerOutputs();

struct Counts {
    unsigned setup = 0;
    unsigned pinMode = 0;
    unsigned digitalWrite = 0;
    unsigned delayMicroseconds = 0;
    unsigned micros = 0;
    unsigned delay = 0;
    unsigned wiringPiISR = 0;
    unsigned total() const;
    bool operator==(const Counts& other) const;
};
Counts counts();
std::ostream& operator<<(std::ostream& os, const Counts& c);

// Level changes on an input pin. Each duration is the time from the previous
// edge (or from now, for the first) to the next edge; every edge flips the
// pin's level and calls its handler, if one is registered. feed() returns with
// the clock at the last edge; schedule() queues the edges for a later advance
// or delay.
void feed(int pin, const std::vector<uint32_t>& durations);
void schedule(int pin, const std::vector<uint32_t>& durations);

// One stretch of an output pin's waveform: the level written and how long it
// lasted until the next write (the last one: until now).
struct Segment {
    int level;
    uint64_t us;
    bool operator==(const Segment& other) const { return level == other.level && us == other.us; }
};
std::ostream& operator<<(std::ostream& os, const Segment& s);
// Every write to the pin since reset() or clearWaveform(), in order.
std::vector<Segment> waveform(int pin);
void clearWaveform(int pin);

// From now on a level change written to txPin is an edge on rxPin,
// delivered at once.
void wire(int txPin, int rxPin);

// Inside a handler: the level its edge changed the pin to; -1 outside.
int edgeLevel();

// What the code under test asked of a pin.
int mode(int pin);  // -1 until pinMode()
int level(int pin);
int registrations(int pin);   // wiringPiISR() calls for the pin
int registeredEdge(int pin);  // -1 when never registered

}  // namespace ondrel::vtime

#endif
