// Decodes into events: one press per press of a button, however many frames
// the remote repeats.
//
// The decodes are the class's (its protocols) and the row decoder's (every
// other row): one tracker takes both. The first decode of a code is a press
// at once. Identical decodes (same protocol, bits and value) that follow
// closer than the window are counted, not reported, and each re-arms the
// window; when it runs out, the press is over (a release event, when asked
// for). Any other code ends the press before it. With minRepeats N, a press
// counts only from its N-th identical decode, and reports the time of its
// first. Without dedupe every decode is a frame event.
//
// Time is the board's micros() of each decode, so the tracker runs the same
// in virtual time, on the air and offline over a file.
#ifndef ONDREL_APP_PRESSES_H
#define ONDREL_APP_PRESSES_H

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "app/decodes.h"
#include "app/event.h"
#include "app/protocols.h"
#include "app/row_decoder.h"

namespace ondrel::app {

struct PressOptions {
    bool dedupe = true;
    bool release = false;     // report the end of each press
    uint32_t minRepeats = 1;  // identical decodes a press needs
    uint32_t windowMs = 0;    // 0: defaultWindowUs() of each decode
    bool durations = true;    // keep the frame's durations in events
    // The protocols reported; empty: every one.
    std::set<ProtocolLabel> protocols;
};

// Five frame periods of this decode's frame, read from its own durations,
// between 60 ms and 1 s (224 ms for protocol 1 at 350 us). The class decodes
// every second frame of a burst, so one decode lost to noise does not split a
// held button, and two quick presses of an up/down pair stay two.
uint32_t defaultWindowUs(const Ondrel::Decode& decode);
// The same for a frame that the row decoder read.
uint32_t defaultWindowUs(const RowDecode& decode);

class PressTracker {
public:
    explicit PressTracker(const PressOptions& options) : options_(options) {}

    // A decode of the class; appends the events it causes. A decode of a
    // protocol not asked for, or of value 0 (what noise decodes to most in
    // the class's protocols, and what the class never shows as available
    // either), is ignored.
    void onDecode(const Received& received, std::vector<Event>& out);
    // A frame that the row decoder read: row is the decoder's
    // rows()[decode.row], wallUs the UTC time it was read at (us since 1970).
    // Its value 0 is a command like any other (the family's house 0, unit 1,
    // off); only a protocol not asked for is ignored.
    void onRowDecode(const RowDecode& decode, const Row& row, int64_t wallUs,
                     std::vector<Event>& out);
    // The board clock moved on to nowUs without a decode; ends a press whose
    // window ran out (and a margin for decodes handed over late).
    void onTime(uint32_t nowUs, std::vector<Event>& out);
    // Microseconds from nowUs until onTime() has something to do; none when
    // no press is open.
    std::optional<uint32_t> untilDeadline(uint32_t nowUs) const;
    // Ends an open press now (the input ended).
    void finish(std::vector<Event>& out);

private:
    // What the press logic compares of a decode, and when it came.
    struct Frame {
        ProtocolLabel protocol;
        uint32_t bits = 0;
        uint64_t value = 0;
        uint32_t boardUs = 0;
        uint32_t windowUs = 0;  // the decode's own default window
    };
    // makeEvent(kind) builds the decode's event, only when one is reported.
    template <typename MakeEvent>
    void onFrame(const Frame& frame, const MakeEvent& makeEvent, std::vector<Event>& out);
    void close(std::vector<Event>& out);

    // How long after its window a press is closed by the clock alone: the
    // edge handler's thread may hand over a decode that late.
    static constexpr uint32_t kLateUs = 100000;

    PressOptions options_;
    bool open_ = false;
    bool lingering_ = false;  // closed by the clock; a late decode may reopen it
    bool releaseSent_ = false;
    bool reported_ = false;
    uint32_t count_ = 0;
    uint32_t firstUs_ = 0;
    uint32_t lastUs_ = 0;
    uint32_t windowUs_ = 0;
    Event press_;
};

// The event of one decode of the class: press, release or frame.
Event eventOf(const Received& received, EventKind kind, bool withDurations);
// The event of one frame that the row decoder read in row (the decoder's
// rows()[decode.row]) at wallUs (UTC, us since 1970): its label, bits, value
// and measured pulse, and with withDurations the frame's durations (entry 0
// the separation before it), which the web page plots.
Event eventOf(const RowDecode& decode, const Row& row, int64_t wallUs, EventKind kind,
              bool withDurations);

}  // namespace ondrel::app

#endif
