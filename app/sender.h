// Clean-frame sending, in any protocol row. A scheduling stall while a frame
// goes out stretches one of its phases, and receivers drop that frame; a send
// that counts it anyway may reach nobody. sendClean() sends one frame at a
// time, measures how long each took, counts only the frames that left on
// time, and sends one more for each that did not, up to three times the
// frames asked for. It checks the transmitter before and after each frame,
// and stops after the frame on air when asked to. The class's protocols go
// out through the class itself; every other row through the encoder
// (app/frames.h), one frame's waveform at a time, with the same accounting.
#ifndef ONDREL_APP_SENDER_H
#define ONDREL_APP_SENDER_H

#include <atomic>
#include <cstdint>
#include <string>

#include "app/command.h"
#include "library/Ondrel.h"

namespace ondrel::app {

// The time (us) that one frame of the command takes on air, its last low
// included. The command must pass checkCommand().
uint64_t nominalFrameUs(const SendCommand& command);
// The same for the low `bits` bits of value in the class's protocol of that
// number (its protocol 1 for any other number).
uint64_t nominalFrameUs(int protocol, int pulseUs, uint32_t value, int bits);

// The most (us) that a frame of the row at pulseUs may overrun its nominal
// time and still be decoded by a receiver at the default tolerance.
uint32_t overrunLimitUs(const Row& row, int pulseUs);
// The same for the class's protocols.
uint32_t overrunLimitUs(int pulseUs);

struct SendReport {
    int wanted = 0;  // frames asked for (the command's repeat)
    int clean = 0;   // frames that left on time, at most wanted
    int sent = 0;    // frames sent in all, at most 3 * wanted
    // Why the transmitter could not send, or stopped sending midway (the
    // board's outputFault() of its pin); empty while it worked.
    std::string fault;
    // A stop was asked for: the send ended after the frame that was on air.
    bool interrupted = false;
    bool ok() const { return fault.empty() && !interrupted && clean >= wanted; }
};

// Sends the command's code, protocol and pulse length on `transmitter`, whose
// transmit pin txPin is enabled, until command.repeat frames left on time or
// 3 * command.repeat went out. The command must pass checkCommand(). A send
// in one of the class's protocols leaves the transmitter at that protocol,
// pulse and one frame per send; one in another row leaves it as it was and
// writes the pin through the seam itself (app/frames.h playWaveform()).
//
// A pin that does not drive its line sends nothing; one that stops midway
// ends the send after that frame. Once *stop is true (a signal handler may
// set it), no further frame starts: the frame on air ends, and the line is
// low. Either way the report is not ok() and says why.
SendReport sendClean(Ondrel& transmitter, const SendCommand& command, int txPin,
                     const std::atomic<bool>* stop = nullptr);

// One line for people about a send: "0x000015 (21), protocol 1, 24 bits,
// 350 us: 10 frames on time" and, when frames were late, "(12 sent)"; for
// another row "0x708F00FF (1888419071), protocol x10, 32 bits, 560 us: 5
// frames on time".
std::string describeSend(const SendCommand& command, const SendReport& report);

// Why a send that is not ok() failed: "only 4 of 10 frames left on time in 30
// sent (the system is too busy)", the transmitter's fault ("pin 1 cannot
// transmit: ...", with the frames sent before it stopped), or "interrupted
// after 3 frames".
std::string describeFailure(const SendReport& report);

}  // namespace ondrel::app

#endif
