/*
 * Simulates GPIO calls on a virtual clock, so that a test decides when time passes and when edges
 * arrive. State sits in one Board: the clock, the pins, the call counts and a queue of scheduled
 * edges. Delays and the test's own clock calls end in runUntil(), which delivers the due edges in
 * time order through deliverEdge(); a write to a wired pin enters deliverEdge() directly. Handlers
 * run synchronously inside these calls and may call back into the board, so state is updated
 * before a handler is called.
 */
#include "gpio/sim/vtime.h"

#include <algorithm>
#include <map>
#include <queue>
#include <tuple>

#include "gpio/gpio.h"

namespace ondrel::vtime {
namespace {

struct Pin {
    int mode = -1;
    int level = 0;
    int registrations = 0;
    int edge = -1;
    void (*handler)() = nullptr;
    std::vector<Segment> segments;
    // Board time of the last successful write. The newest segment keeps us at 0 until the next
    // write, or a waveform() call, measures it from here.
    uint64_t lastWriteAt = 0;
    int wiredTo = -1;
    bool failPinMode = false;
    bool failWrites = false;
    unsigned writesBeforeFailure = 0;
    bool writeFailed = false;
};

struct Edge {
    uint64_t at;
    uint64_t order;  // keeps edges of the same instant in the order given
    int pin;
    // With std::greater this makes the priority queue yield the earliest edge first. Of two edges
    // at 100 with orders 3 and 5, order 3 comes out first.
    bool operator>(const Edge& o) const { return std::tie(at, order) > std::tie(o.at, o.order); }
};

struct Board {
    uint64_t now = 0;
    bool failSetup = false;
    Counts counts;
    std::map<int, Pin> pins;
    std::priority_queue<Edge, std::vector<Edge>, std::greater<>> pending;
    uint64_t nextOrder = 0;
    uint64_t lastScheduled = 0;
    bool stallPending = false;
    unsigned stallAfter = 0;
    uint64_t stallUs = 0;
    unsigned stallEvery = 0;
    int handlerLevel = -1;  // while a handler runs: the level its edge changed to
};

Board& board() {
    static Board b;
    return b;
}

// Flips the pin instead of taking a level, so a wired input follows changes, not absolute levels.
// The reference p survives a handler that touches new pins, because std::map insertions don't move
// existing elements.
void deliverEdge(int pin) {
    Board& b = board();
    Pin& p = b.pins[pin];
    p.level ^= 1;
    if (p.handler != nullptr) {
        // A handler's own write to a wired pin delivers an edge inside it.
        const int outer = b.handlerLevel;
        b.handlerLevel = p.level;
        p.handler();
        b.handlerLevel = outer;
    }
}

void runUntil(uint64_t t) {
    Board& b = board();
    while (!b.pending.empty() && b.pending.top().at <= t) {
        const Edge e = b.pending.top();
        // Popped before delivery: a handler that delays re-enters runUntil(), which would
        // otherwise deliver this edge again.
        b.pending.pop();
        b.now = std::max(b.now, e.at);
        deliverEdge(e.pin);
    }
    // A handler may already have moved the clock past t; max keeps it from going back.
    b.now = std::max(b.now, t);
}

}  // namespace

unsigned Counts::total() const {
    return setup + pinMode + digitalWrite + delayMicroseconds + micros + delay + wiringPiISR;
}

bool Counts::operator==(const Counts& o) const {
    return std::tie(setup, pinMode, digitalWrite, delayMicroseconds, micros, delay, wiringPiISR) ==
           std::tie(o.setup, o.pinMode, o.digitalWrite, o.delayMicroseconds, o.micros, o.delay,
                    o.wiringPiISR);
}

std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{setup " << c.setup << ", pinMode " << c.pinMode << ", digitalWrite "
              << c.digitalWrite << ", delayMicroseconds " << c.delayMicroseconds << ", micros "
              << c.micros << ", delay " << c.delay << ", wiringPiISR " << c.wiringPiISR << "}";
}

std::ostream& operator<<(std::ostream& os, const Segment& s) {
    return os << (s.level ? "H" : "L") << s.us;
}

void reset() { board() = Board{}; }

uint64_t now() { return board().now; }

void setNow(uint64_t us) { runUntil(us); }

void advance(uint64_t us) { runUntil(board().now + us); }

void failSetup(bool fail) { board().failSetup = fail; }

void stallDelay(unsigned afterDelays, uint64_t extraUs, unsigned every) {
    Board& b = board();
    b.stallPending = true;
    b.stallAfter = afterDelays;
    b.stallUs = extraUs;
    b.stallEvery = every;
}

void failPinMode(int pin) { board().pins[pin].failPinMode = true; }

void failWrites(int pin, unsigned afterWrites) {
    Pin& p = board().pins[pin];
    p.failWrites = true;
    p.writesBeforeFailure = afterWrites;
}

bool writeFailed(int pin) { return board().pins[pin].writeFailed; }

void lowerOutputs() {
    for (auto& [pin, p] : board().pins) {
        if (p.mode == 1 && p.level != 0) {
            // Goes through digitalWrite(), so the write is counted, recorded in the waveform,
            // passed along a wire and subject to failWrites().
            digitalWrite(pin, 0);
        }
    }
}

Counts counts() { return board().counts; }

// At clock 1000 with nothing pending, {300, 200} queues edges at 1300 and 1500; a further {100}
// before those are delivered lands at 1600.
void schedule(int pin, const std::vector<uint32_t>& durations) {
    Board& b = board();
    // Edges follow on from the last scheduled one that is still ahead.
    uint64_t t = std::max(b.now, b.pending.empty() ? b.now : b.lastScheduled);
    for (const uint32_t d : durations) {
        t += d;
        b.pending.push(Edge{t, b.nextOrder++, pin});
    }
    b.lastScheduled = t;
}

void feed(int pin, const std::vector<uint32_t>& durations) {
    schedule(pin, durations);
    runUntil(board().lastScheduled);
}

std::vector<Segment> waveform(int pin) {
    const Board& b = board();
    const auto found = b.pins.find(pin);
    if (found == b.pins.end()) {
        return {};
    }
    std::vector<Segment> w = found->second.segments;
    if (!w.empty()) {
        // Only the copy is completed, up to now. High written at 100 and low at 450, read at 500,
        // gives H350 L50.
        w.back().us = b.now - found->second.lastWriteAt;
    }
    return w;
}

void clearWaveform(int pin) { board().pins[pin].segments.clear(); }

void wire(int txPin, int rxPin) { board().pins[txPin].wiredTo = rxPin; }

int edgeLevel() { return board().handlerLevel; }

int mode(int pin) { return board().pins[pin].mode; }
int level(int pin) { return board().pins[pin].level; }
int registrations(int pin) { return board().pins[pin].registrations; }
int registeredEdge(int pin) { return board().pins[pin].edge; }

}  // namespace ondrel::vtime

using ondrel::vtime::board;

extern "C" {

int wiringPiSetup(void) {
    board().counts.setup++;
    return board().failSetup ? -1 : 0;
}

void pinMode(int pin, int mode) {
    board().counts.pinMode++;
    auto& p = board().pins[pin];
    // The failure is used up by one output request; other modes leave it armed.
    if (mode == 1 && p.failPinMode) {
        p.failPinMode = false;
        return;
    }
    p.mode = mode;
    p.writeFailed = false;
}

void digitalWrite(int pin, int value) {
    auto& b = board();
    b.counts.digitalWrite++;
    auto& p = b.pins[pin];
    if (p.failWrites) {
        // With afterWrites 2, two writes succeed while the count drops to 0, and the third and
        // later ones fail.
        if (p.writesBeforeFailure == 0) {
            p.writeFailed = true;
            return;
        }
        p.writesBeforeFailure--;
    }
    if (!p.segments.empty()) {
        p.segments.back().us = b.now - p.lastWriteAt;
    }
    const int level = value != 0 ? 1 : 0;
    // A repeated level still starts a new segment, though only a real change reaches the wired
    // pin.
    p.segments.push_back({level, 0});
    p.lastWriteAt = b.now;
    const bool changed = p.level != level;
    p.level = level;
    if (changed && p.wiredTo >= 0) {
        ondrel::vtime::deliverEdge(p.wiredTo);
    }
}

void delayMicroseconds(unsigned int us) {
    auto& b = board();
    b.counts.delayMicroseconds++;
    uint64_t extra = 0;
    if (b.stallPending) {
        if (b.stallAfter == 0) {
            b.stallPending = b.stallEvery > 0;
            // With stallDelay(2, 50, 3), calls 3, 6, 9 and so on last 50 us longer: the stalled
            // call itself counts as one of the three, hence the minus 1.
            b.stallAfter = b.stallEvery > 0 ? b.stallEvery - 1 : 0;
            extra = b.stallUs;
        } else {
            b.stallAfter--;
        }
    }
    ondrel::vtime::advance(us + extra);
}

unsigned int micros(void) {
    auto& b = board();
    b.counts.micros++;
    // Wraps after 4294967295, as a 32-bit microsecond counter does.
    return static_cast<unsigned int>(b.now);
}

void delay(unsigned int ms) {
    board().counts.delay++;
    // Widened before multiplying, since 5000000 ms is already beyond 32 bits in microseconds.
    ondrel::vtime::advance(static_cast<uint64_t>(ms) * 1000);
}

int wiringPiISR(int pin, int edge, void (*handler)(void)) {
    auto& b = board();
    b.counts.wiringPiISR++;
    auto& p = b.pins[pin];
    p.registrations++;
    // Recorded for registeredEdge() only; the handler is called on rising and falling edges alike.
    p.edge = edge;
    p.handler = handler;
    return 0;
}

}  // extern "C"
