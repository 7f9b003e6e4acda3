// Ondrel: sends and receives the pulse-coded commands of simple on-off-keyed
// radio remotes (remote sockets, door bells, PIR sensors) through a transmitter
// module on one GPIO pin and a receiver module on another.
//
// Units: durations are microseconds (us) in unsigned 32-bit values; pulse
// shapes count pulse units, multiples of a protocol's pulse length; the receive
// tolerance is a percentage of the measured pulse length. Pins are in the board
// GPIO library's numbering; -1 means "no pin".
//
// Receiving is class-wide: a process has one receiver, whatever object enabled
// it, and its results are read through any object.
#ifndef ONDREL_ONDREL_H
#define ONDREL_ONDREL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gpio/gpio.h"

class Ondrel {
public:
    // One symbol: the line is held high for `high` pulse units, then low for
    // `low` units.
    struct HighLow {
        uint8_t high;
        uint8_t low;
    };

    // One pulse protocol. Every frame ends with `sync`; a 0 bit is `zero`, a 1
    // bit `one`.
    struct Protocol {
        int32_t pulseLength;  // us per pulse unit
        HighLow sync;
        HighLow zero;
        HighLow one;
    };

    // Capture entries: a 32-bit frame takes 2 * 32 + 2 of them, plus one for
    // a stray edge.
    static constexpr unsigned int kMaxChanges = 67;
    // A duration longer than this (us) separates two frames.
    static constexpr uint32_t nSeparationLimit = 4600;

    // Not sending, not receiving; protocol 1 at 350 us, 10 repetitions. Also
    // resets the class-wide receive tolerance to 60 % and drops a result that
    // nobody has taken yet. Touches no pin.
    Ondrel() noexcept;

    // --- configuration -----------------------------------------------------

    // Copies a whole protocol, pulse length included, unchecked.
    void setProtocol(Protocol custom);
    // Selects built-in protocol 1 to 5 with its own pulse length; any other
    // number selects protocol 1. Undoes an earlier setPulseLength().
    void setProtocol(int nProtocol);
    // setProtocol(nProtocol), then setPulseLength(pulseLengthUs).
    void setProtocol(int nProtocol, int pulseLengthUs);
    // Pulse unit in us, stored unchecked (0 included). A negative pulse length
    // makes every send a no-op.
    void setPulseLength(int pulseLengthUs);
    // Frames per send; 0 or less sends none.
    void setRepeatTransmit(int repeats);
    // Transmits on this pin from now on and makes it an output (no level is
    // written).
    void enableTransmit(int pin);
    // Sends become no-ops; the pin keeps its mode and level.
    void disableTransmit();

    // --- receiving (class-wide state) --------------------------------------

    // Decode tolerance in percent of the measured pulse length, unchecked;
    // used from the next decode on. 0 accepts nothing.
    void setReceiveTolerance(int nPercent);
    // Sets the receive pin, then enableReceive(). -1 only sets the pin.
    void enableReceive(int pin);
    // With a receive pin set: clears the result and registers the edge
    // handler for both edges of the pin. Without one: nothing.
    void enableReceive();
    // Forgets the receive pin. The handler stays registered and keeps
    // decoding: no operation unregisters it.
    void disableReceive();
    // True when a non-zero code is waiting. A code that decodes to 0 never
    // shows as available.
    bool available();
    // Drops the waiting code.
    void resetAvailable();

    uint32_t getReceivedValue();
    uint32_t getReceivedBitlength();  // bits of the last code
    uint32_t getReceivedDelay();      // pulse length (us) measured for it
    uint32_t getReceivedProtocol();   // 1 to 5
    // The live capture: kMaxChanges durations in us, entry 0 the gap that
    // opened it. The handler may be overwriting them while they are read.
    const std::atomic<uint32_t>* getReceivedRawdata();

    // The edge handler registered with the GPIO layer; called once per level
    // change of the receive pin, never two calls at once.
    static void handleInterrupt();

    // --- opt-in: every decode as it is published, and offline decoding -----

    // One decode: the four results and the capture they were read from.
    struct Decode {
        uint32_t value;      // as published; 0 too, which available() never shows
        uint32_t bitLength;  // bits
        uint32_t delayUs;    // measured pulse length
        uint32_t protocol;   // 1 to 5
        // Entries of `durations` that hold the frame: entry 0 is the gap that
        // opened it, the gap that closed it is not among them.
        uint32_t changeCount;
        uint32_t durations[kMaxChanges];  // us
        // decodeDurations() only: the index of the duration (the closing gap)
        // whose arrival decoded the frame. 0 from the live receiver.
        uint64_t endIndex;
    };
    using DecodeHook = void (*)(const Decode& decode, void* context);

    // Calls hook(decode, context) on the edge handler's thread each time a
    // decode is published, right after the four results are stored; nullptr
    // turns it off (the default). The hook must return quickly and never
    // block: the next edge waits for it. An ordinary edge does not look at it.
    // Hook and context change as one. Replacing or removing a hook returns
    // only once no handler is still inside the old one, so its context may be
    // freed at once; called from inside a hook (which would wait for itself)
    // it does not wait.
    static void setDecodeHook(DecodeHook hook, void* context);

    // One edge as the handler measured it: nowUs the micros() reading of the
    // edge, durationUs the time since the previous edge (right across the
    // clock's wrap).
    using EdgeTap = void (*)(uint32_t nowUs, uint32_t durationUs, void* context);

    // Calls tap(nowUs, durationUs, context) on the edge handler's thread once
    // per edge of the receive pin, after the class has handled the edge (and
    // published any decode it completed); nullptr turns it off (the default).
    // The same rules as for the decode hook: quick, never blocking, and
    // replacing or removing it returns once no handler is inside the old one.
    static void setEdgeTap(EdgeTap tap, void* context);

    // Runs the receiver's own framing and decoding over a list of durations
    // (us, each the time since the previous level change, as the edge handler
    // measures them), with state of its own: the class-wide receive state is
    // neither read nor changed. Calls onDecode (if not null) for each decode
    // the receiver would publish, and returns their count.
    static size_t decodeDurations(const uint32_t* durationsUs, size_t count, int nTolerancePercent,
                                  DecodeHook onDecode, void* context);

    // --- opt-in: the built-in protocols as data ----------------------------
    // For code that sends or decodes these rows itself and must agree with
    // the class: the table, and the receiver's fixed rules beside
    // nSeparationLimit and kMaxChanges.

    // The built-in protocols are numbered 1 to builtinProtocolCount().
    static int builtinProtocolCount();
    // Row nProtocol as setProtocol(nProtocol) selects it, its own pulse
    // length included; any other number gives row 1, as there.
    static Protocol builtinProtocol(int nProtocol);
    // A gap that closes a capture matches the one that opened it when the two
    // differ by less than this (us).
    static constexpr uint32_t kGapMatchUs = 200;
    // The receive tolerance (%) that every new object sets.
    static constexpr int kDefaultReceiveTolerance = 60;
    // A capture of fewer entries (a frame of fewer than 3 bits) is too little
    // to tell a code from noise: a protocol that reads it ends the search,
    // but it is never published.
    static constexpr unsigned int kMinPublishedChanges = 8;

    // --- sending -----------------------------------------------------------
    // Each send holds the caller until its last frame is out: the frame goes
    // out nRepeatTransmit times back to back, most significant bit first, then
    // the sync symbol. A receiving object's reception is suspended meanwhile
    // and resumed after, which clears its waiting result. With transmitting
    // off or a negative pulse length a send does nothing at all.

    // The low `length` bits of `code`; bit positions 32 and above go out as 0.
    void send(unsigned long code, unsigned int length);
    // One bit per character: '0' is 0, any other character 1. A null pointer
    // sends nothing.
    void send(const char* sCodeWord);
    // Two bits per character: '0' is 00, '1' is 11, 'F' is 01, anything else
    // 00. A null pointer sends nothing.
    void sendTriState(const char* sCodeWord);

    // --- remote-controlled switches ----------------------------------------
    // Each switch operation builds a 12-character tri-state word (below) and
    // sends it as a 24-bit code with sendTriState(). Arguments that the word's
    // builder rejects send nothing.

    // Group and device as five DIP switches each: '0' is a switch that is off,
    // any other character one that is on.
    void switchOn(const char* sGroup, const char* sDevice);
    void switchOff(const char* sGroup, const char* sDevice);
    // Group as five DIP switches; channel 1 to 5, or 0 for none. Other
    // channels send nothing.
    void switchOn(const char* sGroup, int nChannel);
    void switchOff(const char* sGroup, int nChannel);
    // Address and channel, each 1 to 4 (rotary-switch remotes).
    void switchOn(int nAddressCode, int nChannelCode);
    void switchOff(int nAddressCode, int nChannelCode);
    // Family 'a' to 'p', group and device each 1 to 4 (code-wheel remotes).
    void switchOn(char sFamily, int nGroup, int nDevice);
    void switchOff(char sFamily, int nGroup, int nDevice);
    // Group 'a' to 'd' or 'A' to 'D', device 1 to 3.
    void switchOn(char sGroup, int nDevice);
    void switchOff(char sGroup, int nDevice);

    // The word builders behind them. Each returns a pointer to its own static
    // 13-character buffer (12 characters and a NUL), the same pointer at every
    // call; the word stays valid until the next successful call of the same
    // builder, from any thread. B, C and D return a null pointer for arguments
    // out of range and leave their buffer as it was.

    // Reads up to five characters of each string, stopping at its NUL: a
    // missing character counts as the NUL does (a switch that is on), and a
    // null pointer as an empty string.
    char* getCodeWordA(const char* sGroup, const char* sDevice, bool bStatus);
    char* getCodeWordB(int nAddressCode, int nChannelCode, bool bStatus);
    char* getCodeWordC(char sFamily, int nGroup, int nDevice, bool bStatus);
    char* getCodeWordD(char sGroup, int nDevice, bool bStatus);

private:
    void transmit(HighLow pulses);
    static bool receiveProtocol(int p, unsigned int changeCount);

    int32_t nReceivePin;
    int32_t nTransmitPin;
    int32_t nRepeatTransmit;
    Protocol protocol;

    static std::atomic<int32_t> nReceiveTolerance;
    static std::atomic<uint32_t> nReceivedValue;
    static std::atomic<uint32_t> nReceivedBitlength;
    static std::atomic<uint32_t> nReceivedDelay;
    static std::atomic<uint32_t> nReceivedProtocol;
    static std::atomic<uint32_t> timings[kMaxChanges];
};

#endif
