// What a front end needs to know about the board beyond the seven operations
// of gpio/gpio.h: which backend it is, what it is attached to, how many edges
// it lost, and the pin table that maps the programs' numbering to Broadcom
// GPIO lines. Every backend implements it, so that no front end ever
// includes a backend's own header.
#ifndef ONDREL_GPIO_BOARD_H
#define ONDREL_GPIO_BOARD_H

#include <cstdint>
#include <string>

namespace ondrel::board {

// "sim", "cdev", "wiringpi" or "vtime".
const char* backendName();

// The simulated air's name, or the GPIO chip's device path; empty before a
// successful wiringPiSetup() (the wiringpi backend cannot tell, and always
// names its library).
std::string attachedTo();

// Edges that never reached the handler since setup (0 where the backend
// cannot know).
uint64_t lostEdges();

// The level that the line changed to at the edge whose handler is running on
// this thread: 1 high (carrier on), 0 low. It belongs to the edge as
// micros() does there, however late the handler runs. -1 outside a handler,
// and on the wiringpi backend, whose library does not tell which edge called
// the handler.
int edgeLevel();

// The pin, in the programs' numbering, of Broadcom line gpioLine; -1 for a
// line that no pin reaches.
int pinForBroadcom(int gpioLine);

// The Broadcom line of pin; -1 for a pin that is not in the table.
int broadcomForPin(int pin);

// The name under which this process holds the lines it asks for, which the
// kernel shows to a program that finds a line busy ("ondrel serve", say; at
// most 31 characters are kept). Call before wiringPiSetup(). Backends whose
// lines have no holder's name ignore it.
void setConsumer(const std::string& label);

}  // namespace ondrel::board

#endif
