// The board information of the virtual-time board: it loses no edge and is
// attached to nothing but the test's own clock.
#include "gpio/board.h"
#include "gpio/sim/vtime.h"

namespace ondrel::board {

const char* backendName() { return "vtime"; }

std::string attachedTo() { return "virtual time"; }

void setConsumer(const std::string& /*label*/) {}

uint64_t lostEdges() { return 0; }

int edgeLevel() { return vtime::edgeLevel(); }

}  // namespace ondrel::board
