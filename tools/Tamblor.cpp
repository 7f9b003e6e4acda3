// Tamblor: prints every code that the receiver module on RECEIVE_PIN hears,
// one line each, until it is killed.
//
//   Tamblor [pulselength]
//
// The pulse length is kept for symmetry with the sender; reception measures
// the pulse length of each frame from the frame itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "gpio/gpio.h"
#include "library/Ondrel.h"

#ifndef RECEIVE_PIN
#error "RECEIVE_PIN must come from the build"
#endif
#ifndef REPORT_PAUSE_MS
#error "REPORT_PAUSE_MS must come from the build"
#endif

Ondrel mySwitch;

int main(int argc, char* argv[]) {
    // Each report must reach a pipe or a log when it is printed: the process
    // only ever ends by a signal, which would lose a block-buffered line.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    const int pin = RECEIVE_PIN;

    if (wiringPiSetup() == -1) {
        printf("wiringPiSetup failed, exiting...");
        return 1;
    }

    int pulseLength = 0;
    if (argc > 1) {
        // Read as atoi reads it, but without atoi's undefined overflow: the
        // value is kept modulo 2^32 (beyond 64 bits, strtoll saturates).
        pulseLength = static_cast<int>(static_cast<uint32_t>(strtoll(argv[1], nullptr, 10)));
    }

    mySwitch = Ondrel();
    if (pulseLength != 0) {
        mySwitch.setPulseLength(pulseLength);
    }
    mySwitch.enableReceive(pin);

    for (;;) {
        if (mySwitch.available()) {
            const uint32_t value = mySwitch.getReceivedValue();
            if (value == 0) {
                puts("Unknown encoding");
            } else {
                printf("Received %i\n", static_cast<int>(mySwitch.getReceivedValue()));
                delay(REPORT_PAUSE_MS);
            }
            mySwitch.resetAvailable();
        }
    }
}
