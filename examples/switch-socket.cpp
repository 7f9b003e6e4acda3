// Switches a remote-controlled socket on, waits a second, and switches it off
// again, printing the code word that goes on air each time.
//
//   switch-socket GROUP DEVICE [PIN]
//
// GROUP and DEVICE are the socket's two rows of five DIP switches as 0s and
// 1s (say 11011 and 00100); PIN is the transmitter's pin (default 1). Build it
// against an installed Ondrel:
//   g++ -std=c++17 switch-socket.cpp $(pkg-config --cflags --libs ondrel)
#include <Ondrel.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool isSwitchRow(const char* s) { return std::strlen(s) == 5 && std::strspn(s, "01") == 5; }

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3 || argc > 4 || !isSwitchRow(argv[1]) || !isSwitchRow(argv[2])) {
        std::fprintf(stderr,
                     "usage: %s GROUP DEVICE [PIN]\n"
                     "  GROUP, DEVICE  five DIP switches each, 1 for on, e.g. 11011 00100\n"
                     "  PIN            transmitter pin (default 1)\n",
                     argv[0]);
        return 2;
    }
    const char* group = argv[1];
    const char* device = argv[2];
    const int pin = argc > 3 ? std::atoi(argv[3]) : 1;

    if (wiringPiSetup() == -1) {
        std::fprintf(stderr, "%s: the GPIO board cannot be used\n", argv[0]);
        return 1;
    }

    Ondrel radio;
    radio.enableTransmit(pin);

    std::printf("on:  %s\n", radio.getCodeWordA(group, device, true));
    radio.switchOn(group, device);
    delay(1000);
    std::printf("off: %s\n", radio.getCodeWordA(group, device, false));
    radio.switchOff(group, device);
    return 0;
}
