// A peer process on the simulated air, for the tests: does one thing that a
// program on the board would do, and says so on standard output.
//
//   air-peer setup            wiringPiSetup(); exits with 0 when it succeeded, 1 when not
//   air-peer hold PIN         drives PIN high, prints "high", then waits to be killed
//   air-peer listen PIN       registers a handler on PIN, prints "ready", then one
//                             line "LEVEL MICROS" per edge, micros() as the handler saw it;
//                             on SIGUSR1 registers again and prints "isr RC"
//   air-peer crash-in-write   dies by SIGKILL while holding the writers' lock mid-edge
//   air-peer starved PIN      with no thread to be had: registers a handler on PIN and
//                             prints "isr RC", then sends a pulse on PIN + 1 and prints
//                             "sent, policy P" (P the sender's scheduling policy after it)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpio/gpio.h"
#include "gpio/sim/medium.h"

namespace {

int gLevel = 0;

void onEdge() {
    gLevel ^= 1;
    std::printf("%d %u\n", gLevel, micros());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    const int pin = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 0;
    if (cmd == "crash-in-write") {
        const char* air = std::getenv("ONDREL_SIM_AIR");
        std::string error;
        auto medium = ondrel::air::Medium::attach(air != nullptr ? air : "default", &error);
        if (!medium) {
            std::fprintf(stderr, "air-peer: %s\n", error.c_str());
            return 1;
        }
        medium->crashInsideWrite(medium->addTransmitter(pin));
    }
    if (wiringPiSetup() == -1) {
        return 1;
    }
    if (cmd == "setup") {
        return 0;
    }
    if (cmd == "starved") {
        // A stack no address space holds: every new thread fails, as at a
        // thread limit, and deterministically.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, SIZE_MAX & ~static_cast<size_t>(4095));
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
        std::printf("isr %d\n", wiringPiISR(pin, 3, onEdge));
        std::fflush(stdout);
        pinMode(pin + 1, 1);
        digitalWrite(pin + 1, 1);
        delayMicroseconds(500);
        digitalWrite(pin + 1, 0);
        delayMicroseconds(500);
        std::printf("sent, policy %d\n", sched_getscheduler(0));
        return 0;
    }
    if (cmd == "hold") {
        pinMode(pin, 1);
        digitalWrite(pin, 1);
        std::puts("high");
        std::fflush(stdout);
        for (;;) {
            pause();
        }
    }
    if (cmd == "listen") {
        // SIGUSR1 held back (the receiver's thread inherits that) and taken
        // with sigwait(): none is lost, whenever it comes.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        wiringPiISR(pin, 3, onEdge);
        std::puts("ready");
        std::fflush(stdout);
        for (;;) {
            int sig = 0;
            if (sigwait(&usr1, &sig) == 0) {
                std::printf("isr %d\n", wiringPiISR(pin, 3, onEdge));
                std::fflush(stdout);
            }
        }
    }
    std::fprintf(stderr, "air-peer: unknown command '%s'\n", cmd.c_str());
    return 2;
}
