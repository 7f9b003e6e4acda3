// What a front end needs to know about the board beyond the seven operations
// of gpio/gpio.h: which backend it is, what it is attached to, how many edges
// it lost, whether its outputs and its receive side work, and the pin table
// that maps the programs' numbering to Broadcom GPIO lines. Every backend implements it, so that no
// front end ever includes a backend's own header.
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

// Whether pin drives its line: empty once pinMode(pin, 1) made it an output
// and while no write to it has failed since; otherwise one line for a person
// that says why not ("pin 1 cannot transmit: air 'default' is full"). The
// seam's pinMode() and digitalWrite() return nothing, so a front end asks
// here before and after it sends. Cheap when the pin works. The wiringpi
// backend cannot tell, and always answers empty.
std::string outputFault(int pin);

// Whether the receive side works: empty while every wiringPiISR()
// registration so far succeeded and the handler threads run; otherwise one
// line that says what stopped ("the edge handler stopped: cannot read edges
// from /dev/gpiochip0: No such device"). Once it is not empty, it stays so,
// and a later wiringPiISR() fails. The class ignores wiringPiISR()'s result,
// so a front end asks here after it enables receiving, and now and then
// while it listens. The wiringpi backend cannot tell, and always answers
// empty.
std::string receiverFault();

// Drives every output of this process low at once; the pins stay outputs.
// Async-signal-safe: a signal handler calls it before the process ends by
// its signal, so that no transmitter is left keyed. (Each backend also does
// it at exit.) The wiringpi backend does not know which pins are outputs,
// and does nothing.
void driveOutputsLow() noexcept;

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
