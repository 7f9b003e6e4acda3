// The simulated air behind the seven operations of gpio/gpio.h: every output
// pin is a transmitter on the shared medium (gpio/sim/medium.h), and every pin
// with a handler hears every change of the medium.
#include "gpio/sim/air.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gpio/common/precise_wait.h"
#include "gpio/gpio.h"
#include "gpio/sim/medium.h"

namespace {

using ondrel::air::Edge;
using ondrel::air::Medium;
using ondrel::air::WakePolicy;

// A reader whose wake-up was missed still looks again this often.
constexpr int kReaderTimeoutMs = 20;
constexpr int kMaxPins = 256;

struct Receiver {
    int pin = -1;
    int slot = -1;
    uint64_t cursor = 0;  // only the receiver's thread touches it once started
    std::atomic<void (*)()> handler{nullptr};
    std::atomic<int> edge{3};
    std::atomic<bool> stopped{false};  // its thread ended: it hears nothing more
};

struct Backend {
    std::mutex setupMutex;
    std::atomic<bool> ready{false};
    Medium* medium = nullptr;  // never destroyed: handler threads outlive exit()
    std::string air;           // written once under setupMutex, before ready

    std::mutex pinsMutex;
    std::atomic<int> txSlot[kMaxPins];
    // A pin's output failed: its pinMode(pin, 1) found the air full, or its
    // place in the air was lost under it (txFault says why, under pinsMutex).
    std::atomic<bool> txFailed[kMaxPins];
    std::string txFault[kMaxPins];
    std::map<int, Receiver*> receivers;  // never freed, as their threads run on
    // What stops the receive side, under pinsMutex (ondrel::board::
    // receiverFault()): why the last registration failed (a later one that
    // works clears it), and why a receiver thread stopped, which stays.
    std::string rxFault;
    std::string rxStopped;
    std::atomic<bool> rxFailed{false};

    // Handler calls never overlap, even across pins: the class's receive
    // state relies on that.
    std::mutex handlerMutex;
    std::atomic<uint64_t> lost{0};
    WakePolicy wakes;

    Backend() {
        for (auto& s : txSlot) {
            s.store(-1, std::memory_order_relaxed);
        }
        for (auto& f : txFailed) {
            f.store(false, std::memory_order_relaxed);
        }
    }
};
static_assert(std::atomic<int>::is_always_lock_free, "read by driveOutputsLow() in a handler");

// Leaked on purpose: the handler threads use it until the process ends,
// after static destructors have run.
Backend& backend() {
    static Backend* b = new Backend;
    return *b;
}

thread_local bool tInHandler = false;
thread_local uint64_t tEdgeStampNs = 0;
thread_local int tEdgeLevel = 0;

const char* programName() {
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "ondrel";
}

std::string errorText(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);  // the GNU one: thread-safe, returns the text
}

// Sleeping readers are woken in the delays, as WakePolicy says.
// comingNs: the length of the delay about to start; UINT64_MAX wakes now.
void flushWake(uint64_t comingNs = UINT64_MAX) {
    Backend& b = backend();
    if (b.wakes.due(ondrel::timing::monotonicNs(), comingNs) && b.medium != nullptr) {
        b.medium->wakeReaders();
    }
}

// Under pinsMutex, as the two below.
void failReceive(Backend& b, const std::string& why) {
    std::fprintf(stderr, "%s: simulated board: %s\n", programName(), why.c_str());
    b.rxFault = why;
    b.rxFailed.store(true);
}

void receiverStopped(Backend& b, const std::string& why) {
    std::fprintf(stderr, "%s: simulated board: %s\n", programName(), why.c_str());
    if (b.rxStopped.empty()) {
        b.rxStopped = why;
    }
    b.rxFailed.store(true);
}

void registrationWorked(Backend& b) {
    b.rxFault.clear();
    b.rxFailed.store(!b.rxStopped.empty());
}

// A pin's place on the air is gone under it (a damaged or cut-off table):
// said once, and kept for ondrel::board::outputFault().
void outputLost(Backend& b, int pin) {
    std::lock_guard<std::mutex> guard(b.pinsMutex);
    if (b.txFailed[pin].load()) {
        return;
    }
    b.txFault[pin] = "pin " + std::to_string(pin) + " stopped transmitting on air '" + b.air +
                     "': its place in the air's table is gone (the air was damaged or cut off)";
    std::fprintf(stderr, "%s: simulated board: %s\n", programName(), b.txFault[pin].c_str());
    b.txFailed[pin].store(true);
}

void leaveAir() {
    Backend& b = backend();
    flushWake();
    if (b.medium != nullptr) {
        b.medium->detach();
    }
}

bool wanted(int edgeType, int level) {
    switch (edgeType) {
        case 1:
            return level == 0;  // falling
        case 2:
            return level == 1;  // rising
        default:
            return true;
    }
}

void runReceiver(Receiver* r) {
    ondrel::timing::releaseThreadFromSender();
    Backend& b = backend();
    Medium& m = *b.medium;
    for (;;) {
        Edge e{};
        uint64_t lost = 0;
        while (m.next(r->slot, &r->cursor, &e, &lost)) {
            if (lost != 0) {
                b.lost.fetch_add(lost, std::memory_order_relaxed);
                lost = 0;
            }
            void (*handler)() = r->handler.load(std::memory_order_acquire);
            if (handler == nullptr || !wanted(r->edge.load(std::memory_order_relaxed), e.level)) {
                continue;
            }
            std::lock_guard<std::mutex> guard(b.handlerMutex);
            tEdgeStampNs = e.stampNs;
            tEdgeLevel = e.level;
            tInHandler = true;
            handler();
            tInHandler = false;
        }
        if (lost != 0) {
            b.lost.fetch_add(lost, std::memory_order_relaxed);
        }
        if (!m.waitForEdges(r->slot, r->cursor, kReaderTimeoutMs)) {
            break;
        }
    }
    // The process left the air (at exit), or its place in the table was
    // taken from it, or its ring makes no sense: nothing more can arrive, so
    // the thread ends rather than spin. Only the last two are news.
    r->stopped.store(true);
    if (m.joined()) {
        const std::string damage = m.damage();
        const std::string why =
            "pin " + std::to_string(r->pin) + " no longer hears air '" + b.air + "': " +
            (damage.empty()
                 ? "its place in the air's table is gone (the air was damaged or cut off)"
                 : "the air is damaged (" + damage + ")") +
            "; its handler stops";
        std::lock_guard<std::mutex> guard(b.pinsMutex);
        receiverStopped(b, why);
    }
}

void* receiverThread(void* r) {
    runReceiver(static_cast<Receiver*>(r));
    return nullptr;
}

}  // namespace

namespace ondrel::air {

uint64_t lostEdges() { return backend().lost.load(std::memory_order_relaxed); }

int edgeLevel() { return tInHandler ? tEdgeLevel : -1; }

std::string attachedAir() {
    Backend& b = backend();
    std::lock_guard<std::mutex> guard(b.setupMutex);
    return b.ready.load() ? b.air : std::string();
}

Census census(const std::string& air) {
    AirStatus status;
    std::string error;
    Census c;
    if (Medium::inspect(air, &status, &error)) {
        c.transmitters = status.count(Role::Transmitter);
        c.receivers = status.count(Role::Receiver);
    }
    return c;
}

bool removeAir(const std::string& air) { return Medium::remove(air); }

std::string outputFault(int pin) {
    Backend& b = backend();
    const std::string p = std::to_string(pin);
    if (pin < 0 || pin >= kMaxPins) {
        return "pin " + p + " is not on the simulated board (pins 0 to " +
               std::to_string(kMaxPins - 1) + ")";
    }
    if (b.txFailed[pin].load()) {
        std::lock_guard<std::mutex> guard(b.pinsMutex);
        return b.txFault[pin];
    }
    const int slot = b.txSlot[pin].load(std::memory_order_acquire);
    if (slot < 0) {
        return "pin " + p + " is not an output (pinMode(" + p + ", 1) was not called)";
    }
    // The table changed under a pin that has not written since.
    if (!b.medium->holds(slot)) {
        outputLost(b, pin);
        std::lock_guard<std::mutex> guard(b.pinsMutex);
        return b.txFault[pin];
    }
    return {};
}

std::string receiverFault() {
    Backend& b = backend();
    if (!b.rxFailed.load()) {
        return {};
    }
    std::lock_guard<std::mutex> guard(b.pinsMutex);
    return !b.rxStopped.empty() ? b.rxStopped : b.rxFault;
}

// Only atomics, the writers' lock and a futex: a thread holds signals back
// while it holds that lock (see medium.cpp), so a handler cannot find the
// lock taken by the thread it interrupted.
void driveOutputsLow() noexcept {
    Backend& b = backend();
    if (!b.ready.load()) {
        return;
    }
    bool fell = false;
    for (const auto& s : b.txSlot) {
        const int slot = s.load(std::memory_order_acquire);
        if (slot >= 0 && b.medium->setLevel(slot, 0)) {
            fell = true;
        }
    }
    if (fell) {
        b.medium->wakeReaders();
    }
}

}  // namespace ondrel::air

extern "C" {

int wiringPiSetup(void) {
    Backend& b = backend();
    std::lock_guard<std::mutex> guard(b.setupMutex);
    if (b.ready.load()) {
        return 0;
    }
    const char* setup = std::getenv("ONDREL_SIM_SETUP");
    if (setup != nullptr && std::strcmp(setup, "fail") == 0) {
        return -1;
    }
    if (setup != nullptr && setup[0] != '\0' && std::strcmp(setup, "ok") != 0) {
        std::fprintf(stderr,
                     "%s: simulated board: ONDREL_SIM_SETUP='%s' is neither 'ok' nor 'fail'\n",
                     programName(), ondrel::air::shownName(setup).c_str());
        return -1;
    }
    const char* env = std::getenv("ONDREL_SIM_AIR");
    if (env != nullptr && env[0] == '\0') {
        std::fprintf(stderr,
                     "%s: simulated board: ONDREL_SIM_AIR is set but empty: name an air, or "
                     "unset it for the air 'default'\n",
                     programName());
        return -1;
    }
    const std::string air = env != nullptr ? env : "default";
    if (!ondrel::air::isValidAirName(air)) {
        std::fprintf(stderr, "%s: simulated board: invalid ONDREL_SIM_AIR '%s': %s\n",
                     programName(), ondrel::air::shownName(air).c_str(),
                     ondrel::air::airNameRule().c_str());
        return -1;
    }
    std::string error;
    std::unique_ptr<Medium> medium = Medium::attach(air, &error);
    if (!medium) {
        std::fprintf(stderr, "%s: simulated board: %s\n", programName(), error.c_str());
        return -1;
    }
    b.medium = medium.release();
    b.air = air;
    std::atexit(leaveAir);
    b.ready.store(true);
    return 0;
}

void pinMode(int pin, int mode) {
    Backend& b = backend();
    if (!b.ready.load() || pin < 0 || pin >= kMaxPins) {
        return;
    }
    std::lock_guard<std::mutex> guard(b.pinsMutex);
    const int slot = b.txSlot[pin].load(std::memory_order_relaxed);
    if (mode == 1) {
        if (slot >= 0) {
            return;
        }
        const int claimed = b.medium->addTransmitter(pin);
        if (claimed < 0) {
            b.txFault[pin] = "pin " + std::to_string(pin) + " cannot transmit: air '" + b.air +
                             "' is full (" + std::to_string(ondrel::air::kSlots) + " slots in use)";
            std::fprintf(stderr, "%s: simulated board: air '%s' is full; pin %d cannot transmit\n",
                         programName(), b.air.c_str(), pin);
            b.txFailed[pin].store(true);
            return;
        }
        b.txFailed[pin].store(false);
        b.txSlot[pin].store(claimed, std::memory_order_release);
    } else if (slot >= 0) {
        b.txSlot[pin].store(-1, std::memory_order_release);
        b.medium->release(slot);
    }
}

void digitalWrite(int pin, int value) {
    Backend& b = backend();
    if (pin < 0 || pin >= kMaxPins) {
        return;
    }
    const int slot = b.txSlot[pin].load(std::memory_order_acquire);
    if (slot < 0) {
        return;
    }
    // The thread that writes an output pin sends; a receiver-only process
    // never changes its scheduling.
    ondrel::timing::noteSendingThread();
    if (b.medium->setLevel(slot, value != 0 ? 1 : 0)) {
        b.wakes.noteEdge(ondrel::timing::monotonicNs());
    } else if (!b.medium->holds(slot)) {
        outputLost(b, pin);
    }
}

void delayMicroseconds(unsigned int us) {
    const uint64_t deadline = ondrel::timing::monotonicNs() + static_cast<uint64_t>(us) * 1000u;
    flushWake(static_cast<uint64_t>(us) * 1000u);
    ondrel::timing::waitUntilNs(deadline);
}

unsigned int micros(void) {
    const uint64_t ns = tInHandler ? tEdgeStampNs : ondrel::timing::monotonicNs();
    return static_cast<unsigned int>(ns / 1000u);
}

void delay(unsigned int ms) {
    const uint64_t deadline =
        ondrel::timing::monotonicNs() + static_cast<uint64_t>(ms) * 1'000'000u;
    flushWake();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1'000'000'000u);
    ts.tv_nsec = static_cast<long>(deadline % 1'000'000'000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

int wiringPiISR(int pin, int edge, void (*handler)(void)) {
    Backend& b = backend();
    if (!b.ready.load() || handler == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(b.pinsMutex);
    auto it = b.receivers.find(pin);
    if (it != b.receivers.end()) {
        // Registered again (every send does it): the same thread goes on with
        // the new handler, so calls still never overlap. One whose thread
        // ended (and said why) would hear nothing: that is no success.
        if (it->second->stopped.load()) {
            return -1;
        }
        it->second->edge.store(edge, std::memory_order_relaxed);
        it->second->handler.store(handler, std::memory_order_release);
        registrationWorked(b);
        return 0;
    }
    auto* r = new Receiver;
    r->pin = pin;
    r->slot = b.medium->addReceiver(pin);
    if (r->slot < 0) {
        failReceive(b,
                    "air '" + b.air + "' is full; pin " + std::to_string(pin) + " cannot receive");
        delete r;
        return -1;
    }
    // From the current index on, taken before returning: nothing sent after
    // this call is missed, however late the thread starts.
    r->cursor = b.medium->writeIndex();
    r->edge.store(edge, std::memory_order_relaxed);
    r->handler.store(handler, std::memory_order_release);
    // pthread_create, not std::thread: its failure (EAGAIN, at a thread or
    // memory limit) is reported here like any other, never thrown.
    pthread_t thread{};
    const int rc = pthread_create(&thread, nullptr, receiverThread, r);
    if (rc != 0) {
        failReceive(b, "cannot start the handler thread of pin " + std::to_string(pin) + ": " +
                           errorText(rc));
        b.medium->release(r->slot);
        delete r;
        return -1;
    }
    pthread_detach(thread);
    b.receivers.emplace(pin, r);
    registrationWorked(b);
    return 0;
}

}  // extern "C"
