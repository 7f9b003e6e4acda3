// The board GPIO library's pin numbers (0 to 31) as GPIO line offsets of a
// Raspberry Pi-class 40-pin header, and the header's physical pin for each.
#ifndef ONDREL_GPIO_CDEV_PINS_H
#define ONDREL_GPIO_CDEV_PINS_H

#include <cstddef>

namespace ondrel::cdev {

struct PinMapping {
    int pin;         // board library numbering
    int lineOffset;  // BCM GPIO number = line offset on the chip
    int headerPin;   // physical pin of the 40-pin header
};

// Every mapped pin, in pin order. Pins 17 to 20 are absent: they were the
// extra P5 header of early boards, which 40-pin boards do not have.
extern const PinMapping kPinTable[];
extern const std::size_t kPinTableSize;

// The line offset of pin, or -1 for a pin without one.
int lineOffsetOfPin(int pin);

}  // namespace ondrel::cdev

#endif
