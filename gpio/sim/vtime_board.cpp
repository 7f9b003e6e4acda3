// The board information of the virtual-time board: it loses no edge and is
// attached to nothing but the test's own clock.
#include "gpio/board.h"

namespace ondrel::board {

const char* backendName() { return "vtime"; }

std::string attachedTo() { return "virtual time"; }

void setConsumer(const std::string& /*label*/) {}

uint64_t lostEdges() { return 0; }

}  // namespace ondrel::board
