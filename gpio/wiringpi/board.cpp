// The board information when the board's own GPIO library is the backend. That
// library tells nothing of lost edges, of what it opened, of the level an
// edge changed the line to, of a pin that could not be made an output or of
// a handler thread that stopped, and it keeps no list of the outputs: what it
// cannot tell is answered as "nothing wrong".
#include "gpio/board.h"

namespace ondrel::board {

const char* backendName() { return "wiringpi"; }

std::string attachedTo() { return "wiringPi"; }

void setConsumer(const std::string& /*label*/) {}

uint64_t lostEdges() { return 0; }

// Its handler gets no event, and a digitalRead() there would give the level
// when the handler ran, not at its edge: it cannot tell.
int edgeLevel() { return -1; }

std::string outputFault(int /*pin*/) { return {}; }

std::string receiverFault() { return {}; }

void driveOutputsLow() noexcept {}

}  // namespace ondrel::board
