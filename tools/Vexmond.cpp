// Vexmond: sends one code as a 24-bit frame, repeated, through the
// transmitter module on TRANSMIT_PIN, and exits.
//
//   Vexmond decimalcode [protocol] [pulselength]
#include <signal.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "gpio/gpio.h"
#include "library/Ondrel.h"

#ifndef TRANSMIT_PIN
#error "TRANSMIT_PIN must come from the build"
#endif

namespace {

// Reads a number as atoi does (leading white space, a sign, then digits up to
// the first non-digit; no number reads as 0), except that digits beyond the
// 32-bit range wrap modulo 2^32 instead of being undefined: "4294967295" is
// -1 and "4294967296" is 0.
int readNumber(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (isspace(*p) != 0) {
        p++;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    if (negative) {
        value = 0u - value;
    }
    return static_cast<int>(value);
}

// A send stopped by SIGINT or SIGTERM would leave the transmitter keyed if
// the signal came in a high phase, jamming the band for everyone near. The
// handler drives the pin low, then the process ends by the same signal, as
// it would have without a handler.
void stopKeyed(int sig) {
    digitalWrite(TRANSMIT_PIN, 0);
    signal(sig, SIG_DFL);
    raise(sig);  // held back until the handler returns, then the default action
}

void dropCarrierOnStop() {
    struct sigaction action {};
    action.sa_handler = stopKeyed;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int usage(const char* name) {
    printf("Usage: %s decimalcode [protocol] [pulselength]\n", name);
    puts("decimalcode\t- As decoded by Tamblor");
    puts("protocol\t- According to ondrel definitions");
    puts("pulselength\t- pulselength in microseconds");
    return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
    // The line must reach a pipe or a log when it is printed: a send takes
    // about half a second, and a process stopped by a signal meanwhile would
    // lose a block-buffered line.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // argc can be 0 when a caller execs us with an empty argument vector.
    if (argc <= 1) {
        const bool named = argc == 1 && argv[0] != nullptr && argv[0][0] != '\0';
        return usage(named ? argv[0] : "Vexmond");
    }

    const int code = readNumber(argv[1]);
    const int protocol = argc > 2 ? readNumber(argv[2]) : 0;
    const int pulseLength = argc > 3 ? readNumber(argv[3]) : 0;

    if (wiringPiSetup() == -1) {
        return 1;
    }

    printf("sending code[%i]\n", code);

    Ondrel mySwitch;
    if (protocol != 0) {
        mySwitch.setProtocol(protocol);
    }
    // After the protocol: selecting one resets the pulse length.
    if (pulseLength != 0) {
        mySwitch.setPulseLength(pulseLength);
    }
    mySwitch.enableTransmit(TRANSMIT_PIN);
    dropCarrierOnStop();
    mySwitch.send(static_cast<unsigned long>(static_cast<uint32_t>(code)), 24);
    return 0;
}
