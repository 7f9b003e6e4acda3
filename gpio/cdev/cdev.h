// Controls of the GPIO character-device backend beyond the seven operations of
// gpio/gpio.h: for tests and diagnostics, never needed by the programs.
#ifndef ONDREL_GPIO_CDEV_CDEV_H
#define ONDREL_GPIO_CDEV_CDEV_H

#include <cstdint>
#include <string>

namespace ondrel::cdev {

// Edges that the kernel saw on registered pins but that never reached the
// handler (its event buffer overflowed while the handler was held up), since
// the process started. Counted from gaps in the kernel's sequence numbers.
uint64_t lostEdges();

// Edges passed to the handler since the process started.
uint64_t deliveredEdges();

// Inside the handler: the level its edge changed the line to, from the
// kernel's event (1 rising, 0 falling); -1 outside.
int edgeLevel();

// The chip that wiringPiSetup() opened ("" before, or when it failed).
std::string chipPath();

// What gpio/board.h's outputFault(), receiverFault() and driveOutputsLow()
// answer and do on this backend (see there). The receive side stops for good
// when the handler thread ends on an error: reading a line's events failed
// (ENODEV once the chip is removed, a USB expander unplugged or a gpio-sim
// chip taken off line), or waiting for them did.
std::string outputFault(int pin);
std::string receiverFault();
void driveOutputsLow() noexcept;

// The consumer label of the lines requested from now on (default "ondrel";
// cut to the kernel's 31 characters).
void setConsumer(const std::string& label);

}  // namespace ondrel::cdev

#endif
