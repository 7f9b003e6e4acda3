// The pin half of gpio/board.h, shared by every backend: the numbering of a
// 40-pin board is the same whatever drives it, and on the simulated boards
// too, so that `GPIO<n>` means the same pin everywhere.
#include "gpio/board.h"
#include "gpio/cdev/pins.h"

namespace ondrel::board {

int pinForBroadcom(int gpioLine) {
    for (std::size_t i = 0; i < cdev::kPinTableSize; ++i) {
        if (cdev::kPinTable[i].lineOffset == gpioLine) {
            return cdev::kPinTable[i].pin;
        }
    }
    return -1;
}

int broadcomForPin(int pin) { return cdev::lineOffsetOfPin(pin); }

}  // namespace ondrel::board
