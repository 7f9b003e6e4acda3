// The board information when the board's own GPIO library is the backend. That
// library tells nothing of lost edges or of what it opened.
#include "gpio/board.h"

namespace ondrel::board {

const char* backendName() { return "wiringpi"; }

std::string attachedTo() { return "wiringPi"; }

void setConsumer(const std::string& /*label*/) {}

uint64_t lostEdges() { return 0; }

}  // namespace ondrel::board
