/*
 * Turns pin numbers into line offsets by searching one constant table.
 */
#include "gpio/cdev/pins.h"

namespace ondrel::cdev {

const PinMapping kPinTable[] = {
    {0, 17, 11},  {1, 18, 12},  {2, 27, 13},  {3, 22, 15},  {4, 23, 16},  {5, 24, 18},
    {6, 25, 22},  {7, 4, 7},    {8, 2, 3},    {9, 3, 5},    {10, 8, 24},  {11, 7, 26},
    {12, 10, 19}, {13, 9, 21},  {14, 11, 23}, {15, 14, 8},  {16, 15, 10}, {21, 5, 29},
    {22, 6, 31},  {23, 13, 33}, {24, 19, 35}, {25, 26, 37}, {26, 12, 32}, {27, 16, 36},
    {28, 20, 38}, {29, 21, 40}, {30, 0, 27},  {31, 1, 28},
};
const std::size_t kPinTableSize = sizeof kPinTable / sizeof kPinTable[0];

int lineOffsetOfPin(int pin) {
    // Searched by value, not indexed: after the gap, pin 21 sits at index 17 and gives 5.
    for (const PinMapping& m : kPinTable) {
        if (m.pin == pin) {
            return m.lineOffset;
        }
    }
    // Not 0, which is a real offset (pin 30).
    return -1;
}

}  // namespace ondrel::cdev
