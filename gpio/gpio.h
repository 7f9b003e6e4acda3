// The seven GPIO and timing operations that Ondrel and its programs use, and
// nothing else of a board. Names and signatures are those of the board GPIO
// library that Raspberry Pi-class boards ship, so that its shared library links
// in unchanged; every other backend (the simulated board, the kernel's GPIO
// character device) implements exactly these.
//
// Pin numbers are in that library's own numbering (0 to 31 on a 40-pin header).
#ifndef ONDREL_GPIO_GPIO_H
#define ONDREL_GPIO_GPIO_H

#ifdef __cplusplus
extern "C" {
#endif

// Prepares the board. Returns -1 when the board cannot be used (the programs
// then stop); any other value means ready. Call once, before anything below.
int wiringPiSetup(void);

// mode 1 makes the pin an output that drives the transmitter from then on.
void pinMode(int pin, int mode);

// value 1 drives the pin high, 0 low; takes effect at once.
void digitalWrite(int pin, int value);

// Returns after at least us microseconds, and promptly after them.
void delayMicroseconds(unsigned int us);

// Free-running microsecond clock, wrapping to 0 after 2^32 us. While an edge
// handler runs it returns the time of that edge.
unsigned int micros(void);

// Returns after at least ms milliseconds.
void delay(unsigned int ms);

// Calls handler once per level change of pin (edge 3: both edges), on a thread
// of the backend's own, never two calls at once; registering the same pin again
// keeps that promise. The result may be ignored.
int wiringPiISR(int pin, int edge, void (*handler)(void));

#ifdef __cplusplus
}
#endif

#endif
