// The board information of the virtual-time board: it loses no edge and is
// attached to nothing but the test's own clock. Its outputs fail only when a
// test says so (gpio/sim/vtime.h).
#include <string>

#include "gpio/board.h"
#include "gpio/sim/vtime.h"

namespace ondrel::board {

const char* backendName() { return "vtime"; }

std::string attachedTo() { return "virtual time"; }

void setConsumer(const std::string& /*label*/) {}

uint64_t lostEdges() { return 0; }

int edgeLevel() { return vtime::edgeLevel(); }

std::string outputFault(int pin) {
    const std::string p = std::to_string(pin);
    if (vtime::mode(pin) != 1) {
        return "pin " + p + " is not an output (pinMode(" + p + ", 1) failed or was not made)";
    }
    if (vtime::writeFailed(pin)) {
        return "pin " + p + " stopped transmitting: a write to it failed";
    }
    return {};
}

std::string receiverFault() { return {}; }

void driveOutputsLow() noexcept { vtime::lowerOutputs(); }

}  // namespace ondrel::board
