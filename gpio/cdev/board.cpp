// The board information of the GPIO character-device backend.
#include "gpio/board.h"

#include "gpio/cdev/cdev.h"

namespace ondrel::board {

const char* backendName() { return "cdev"; }

std::string attachedTo() { return cdev::chipPath(); }

uint64_t lostEdges() { return cdev::lostEdges(); }

int edgeLevel() { return cdev::edgeLevel(); }

std::string outputFault(int pin) { return cdev::outputFault(pin); }

std::string receiverFault() { return cdev::receiverFault(); }

void driveOutputsLow() noexcept { cdev::driveOutputsLow(); }

void setConsumer(const std::string& label) { cdev::setConsumer(label); }

}  // namespace ondrel::board
