// The board information of the simulated air.
#include "gpio/board.h"

#include "gpio/sim/air.h"

namespace ondrel::board {

// Forwards the board's queries and its drive-low call straight to the air functions, and keeps no
// state of its own.
const char* backendName() { return "sim"; }

std::string attachedTo() { return air::attachedAir(); }

// Accepted and dropped: the label reaches neither the air nor any other process.
void setConsumer(const std::string& /*label*/) {}

uint64_t lostEdges() { return air::lostEdges(); }

int edgeLevel() { return air::edgeLevel(); }

std::string outputFault(int pin) { return air::outputFault(pin); }

std::string receiverFault() { return air::receiverFault(); }

void driveOutputsLow() noexcept { air::driveOutputsLow(); }

}  // namespace ondrel::board
