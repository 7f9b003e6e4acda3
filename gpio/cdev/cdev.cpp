// The seven operations on the kernel's GPIO character device (uAPI v2).
#include "gpio/cdev/cdev.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "gpio/cdev/chip.h"
#include "gpio/cdev/pins.h"
#include "gpio/common/precise_wait.h"
#include "gpio/gpio.h"

namespace {

constexpr int kPins = 32;
// The kernel shows it to whoever finds the line busy.
char consumer[GPIO_MAX_NAME_SIZE] = "ondrel";
// The most the kernel gives a request (16 events for each of the 64 lines a
// request may hold; one line alone would get 16): room for a burst of noise
// while the handler is held up.
constexpr __u32 kEventBufferSize = 1024;
constexpr int kEventsPerRead = 64;

struct InputLine {
    // Stored last, with release, before the handler thread can see the line:
    // its load publishes the rest.
    std::atomic<int> fd{-1};
    __u64 edgeFlags = 0;
    std::atomic<void (*)()> handler{nullptr};
    __u32 lastSeqno = 0;  // handler thread only; the kernel's first is 1
};

std::mutex setupMutex;  // wiringPiSetup, pinMode and wiringPiISR, from any thread
std::mutex consumerMutex;
int chipFd = -1;
std::string chipNode;
unsigned chipLines = 0;

struct OutputLine {
    std::atomic<int> fd{-1};
    std::atomic<bool> writeFailureReported{false};
    // The errno of the first write that failed since the line was requested;
    // 0 while every write worked.
    std::atomic<int> writeErrno{0};
    // pinMode(pin, 1) was called and failed (and said why): a write then
    // says so rather than advise a pinMode that was made.
    std::atomic<bool> setupFailed{false};
    std::string setupFault;  // why, under setupMutex
};
OutputLine output[kPins];
static_assert(std::atomic<int>::is_always_lock_free, "read by driveOutputsLow() in a handler");
InputLine* inputLine[kPins];  // under setupMutex; lines live until the process ends

// The handler thread and what it waits on, under setupMutex: all three
// exist, or none does.
int epollFd = -1;
int stopFd = -1;
pthread_t handlerThread{};
bool handlerRunning = false;

std::atomic<uint64_t> lost{0};
std::atomic<uint64_t> delivered{0};

// What stops the receive side, under receiveFaultMutex: the last
// registration, when it failed (a later one that succeeds clears it), and
// the handler thread's end on an error, which stays.
std::mutex receiveFaultMutex;
std::string registrationFault;
std::string handlerFault;
std::atomic<bool> receiveFailed{false};
std::atomic<bool> handlerDied{false};

// While the handler runs, micros() is the kernel's time of its edge, and
// edgeLevel() the level the kernel says it changed to.
struct EdgeTime {
    bool active = false;
    unsigned int us = 0;
    int level = -1;
};
thread_local EdgeTime edgeTime;

void complain(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
}

// For pins beyond the table of per-pin flags: a sender writes hundreds of
// times a frame, and each bad pin is said once.
void complainOncePerPin(int pin, const std::string& message) {
    static std::mutex mutex;
    static std::set<int> said;
    std::lock_guard<std::mutex> lock(mutex);
    if (said.insert(pin).second) {
        complain(message);
    }
}

std::string pinProblem(int pin) {
    return "pin " + std::to_string(pin) +
           " has no GPIO line on a 40-pin header (pins 0 to 16 and 21 to 31 have)";
}

// A registration that failed: said, and kept for board::receiverFault().
void failReceive(const std::string& message) {
    complain(message);
    const std::lock_guard<std::mutex> lock(receiveFaultMutex);
    registrationFault = message;
    receiveFailed.store(true);
}

void registrationWorked() {
    if (!receiveFailed.load()) {
        return;
    }
    const std::lock_guard<std::mutex> lock(receiveFaultMutex);
    registrationFault.clear();
    receiveFailed.store(!handlerFault.empty());
}

// On the handler thread, as it ends: later registrations fail.
void handlerStopped(const std::string& message) {
    complain(message);
    const std::lock_guard<std::mutex> lock(receiveFaultMutex);
    handlerFault = message;
    handlerDied.store(true);
    receiveFailed.store(true);
}

// Low before the line is let go: the kernel keeps a released output at its
// last level, and a transmitter left keyed jams the band for everyone near.
// Only atomics and ioctl(): a signal handler may call it.
void driveLow(int fd) {
    gpio_v2_line_values values{};
    values.mask = 1;
    values.bits = 0;
    (void)ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
}

void driveAllLow() {
    for (OutputLine& line : output) {
        const int fd = line.fd.load();
        if (fd >= 0) {
            driveLow(fd);
        }
    }
}

__u64 edgeFlagsFor(int edge) {
    switch (edge) {
        case 1:
            return GPIO_V2_LINE_FLAG_EDGE_FALLING;
        case 2:
            return GPIO_V2_LINE_FLAG_EDGE_RISING;
        // 0 ("as already set up") has nothing set up here: both, like 3.
        case 0:
        case 3:
            return GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
        default:
            return 0;
    }
}

void deliver(InputLine& line, const gpio_v2_line_event& ev) {
    // Kernel sequence numbers count every edge it saw; the gap is what the
    // full event buffer dropped. Unsigned, so a wrap after 2^32 edges is fine.
    const __u32 gap = ev.line_seqno - line.lastSeqno - 1u;
    line.lastSeqno = ev.line_seqno;
    if (gap != 0) {
        lost.fetch_add(gap, std::memory_order_relaxed);
    }
    void (*handler)() = line.handler.load(std::memory_order_acquire);
    if (handler == nullptr) {
        return;
    }
    // The low 32 bits of the microseconds: the same base as micros() outside
    // the handler, CLOCK_MONOTONIC, which the kernel stamps events with.
    edgeTime.us = static_cast<unsigned int>(ev.timestamp_ns / 1000u);
    edgeTime.level = ev.id == GPIO_V2_LINE_EVENT_RISING_EDGE ? 1 : 0;
    edgeTime.active = true;
    handler();
    edgeTime.active = false;
    delivered.fetch_add(1, std::memory_order_relaxed);
}

void* runHandlerThread(void* /*unused*/) {
    // Started from the main thread, which may already be the pinned sender:
    // the handler must not inherit its CPU.
    ondrel::timing::releaseThreadFromSender();
    // Real-time priority keeps the handler's latency low on a busy board;
    // without the right to it the thread carries on at normal priority. The
    // edge times come from the kernel either way.
    sched_param param{};
    param.sched_priority = 50;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);

    epoll_event ready[8];
    gpio_v2_line_event events[kEventsPerRead];
    for (;;) {
        const int n = epoll_wait(epollFd, ready, 8, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            handlerStopped("the edge handler stopped: " +
                           ondrel::cdev::explainErrno(errno, "wait for edges on", chipNode));
            return nullptr;
        }
        for (int i = 0; i < n; i++) {
            if (ready[i].data.ptr == nullptr) {
                return nullptr;  // stopFd: the process is ending
            }
            InputLine& line = *static_cast<InputLine*>(ready[i].data.ptr);
            const ssize_t got =
                read(line.fd.load(std::memory_order_acquire), events, sizeof events);
            if (got < 0) {
                if (errno != EINTR && errno != EAGAIN) {
                    // ENODEV, say: the chip was removed under us.
                    handlerStopped("the edge handler stopped: " +
                                   ondrel::cdev::explainErrno(errno, "read edges from", chipNode));
                    return nullptr;
                }
                continue;
            }
            const auto count = static_cast<size_t>(got) / sizeof events[0];
            for (size_t k = 0; k < count; k++) {
                deliver(line, events[k]);
            }
        }
    }
}

// Static objects the handler uses (the programs' receiver among them) are
// destroyed at exit; the thread must be gone first. Registered after they
// were built, so it runs before their destructors.
void stopHandlerThread() {
    if (!handlerRunning || pthread_equal(handlerThread, pthread_self()) != 0) {
        return;
    }
    const uint64_t one = 1;
    if (write(stopFd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
        pthread_join(handlerThread, nullptr);
    } else {
        pthread_detach(handlerThread);
    }
    handlerRunning = false;
}

void closeHandlerFds() {
    if (epollFd >= 0) {
        close(epollFd);
    }
    if (stopFd >= 0) {
        close(stopFd);
    }
    epollFd = -1;
    stopFd = -1;
}

// Under setupMutex, after the first line was requested: a request that fails
// leaves no thread behind. Every failure is said and undone; nothing throws
// (pthread_create, not std::thread, whose EAGAIN would).
bool startHandlerThread() {
    if (handlerRunning) {
        return true;
    }
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    stopFd = eventfd(0, EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    // Without stopFd in the set, the join at exit would wait for ever.
    if (epollFd < 0 || stopFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, stopFd, &ev) != 0) {
        failReceive(std::string("cannot start the edge handler: ") +
                    ondrel::cdev::errnoText(errno));
        closeHandlerFds();
        return false;
    }
    const int rc = pthread_create(&handlerThread, nullptr, runHandlerThread, nullptr);
    if (rc != 0) {
        failReceive(std::string("cannot start the edge handler thread: ") +
                    ondrel::cdev::errnoText(rc));
        closeHandlerFds();
        return false;
    }
    handlerRunning = true;
    static bool stopRegistered = false;
    if (!stopRegistered) {
        std::atexit(stopHandlerThread);
        stopRegistered = true;
    }
    return true;
}

// The consumer label of whoever holds a line, as the kernel reports it; empty
// when it cannot tell.
std::string holderOf(int offset) {
    gpio_v2_line_info info{};
    info.offset = static_cast<__u32>(offset);
    if (ioctl(chipFd, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) {
        return "";
    }
    info.consumer[sizeof info.consumer - 1] = '\0';
    return info.consumer;
}

// The line's descriptor, or -1 with the reason said and in *why.
int requestLine(int offset, __u64 flags, const char* purpose, std::string* why) {
    gpio_v2_line_request req{};
    req.offsets[0] = static_cast<__u32>(offset);
    req.num_lines = 1;
    {
        const std::lock_guard<std::mutex> lock(consumerMutex);
        std::snprintf(req.consumer, sizeof req.consumer, "%s", consumer);
    }
    req.config.flags = flags;
    if ((flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
        req.config.num_attrs = 1;
        req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        req.config.attrs[0].attr.values = 0;  // low until the first write
        req.config.attrs[0].mask = 1;
    } else {
        req.event_buffer_size = kEventBufferSize;
    }
    if (ioctl(chipFd, GPIO_V2_GET_LINE_IOCTL, &req) != 0) {
        const int err = errno;
        *why = ondrel::cdev::explainLineRequest(err, offset, purpose, chipNode, chipLines,
                                                err == EBUSY ? holderOf(offset) : "");
        return -1;
    }
    return req.fd;
}

}  // namespace

namespace ondrel::cdev {

uint64_t lostEdges() { return lost.load(std::memory_order_relaxed); }

void setConsumer(const std::string& label) {
    const std::lock_guard<std::mutex> lock(consumerMutex);
    std::snprintf(consumer, sizeof consumer, "%s", label.c_str());
}

uint64_t deliveredEdges() { return delivered.load(std::memory_order_relaxed); }

int edgeLevel() { return edgeTime.active ? edgeTime.level : -1; }

std::string chipPath() {
    std::lock_guard<std::mutex> lock(setupMutex);
    return chipNode;
}

std::string outputFault(int pin) {
    if (ondrel::cdev::lineOffsetOfPin(pin) < 0) {
        return pinProblem(pin);
    }
    const std::string p = std::to_string(pin);
    if (const int err = output[pin].writeErrno.load()) {
        std::lock_guard<std::mutex> lock(setupMutex);
        return "pin " + p +
               " stopped transmitting: " + explainErrno(err, "set a line of", chipNode);
    }
    if (output[pin].fd.load() >= 0) {
        return {};
    }
    std::lock_guard<std::mutex> lock(setupMutex);
    if (output[pin].setupFailed.load()) {
        return "pin " + p + " cannot transmit: " + output[pin].setupFault;
    }
    return "pin " + p + " is not an output (pinMode(" + p + ", 1) was not called)";
}

std::string receiverFault() {
    if (!receiveFailed.load()) {
        return {};
    }
    const std::lock_guard<std::mutex> lock(receiveFaultMutex);
    return !handlerFault.empty() ? handlerFault : registrationFault;
}

void driveOutputsLow() noexcept { driveAllLow(); }

}  // namespace ondrel::cdev

extern "C" {

int wiringPiSetup(void) {
    std::lock_guard<std::mutex> lock(setupMutex);
    if (chipFd >= 0) {
        return 0;
    }
    ondrel::cdev::ChipSearch found = ondrel::cdev::findBoardChip();
    if (found.fd < 0) {
        complain(found.error);
        return -1;
    }
    chipFd = found.fd;
    chipNode = found.path;
    chipLines = found.lines;
    return 0;
}

void pinMode(int pin, int mode) {
    std::lock_guard<std::mutex> lock(setupMutex);
    const int offset = ondrel::cdev::lineOffsetOfPin(pin);
    if (offset < 0) {
        complain("pinMode: " + pinProblem(pin));
        return;
    }
    if (chipFd < 0) {
        complain("pinMode: wiringPiSetup() has not succeeded");
        output[pin].setupFailed.store(mode == 1);
        output[pin].setupFault = "wiringPiSetup() has not succeeded";
        return;
    }
    if (mode == 0) {
        // Releasing the line gives it back to the kernel, which keeps its
        // level: low first.
        const int fd = output[pin].fd.exchange(-1);
        if (fd >= 0) {
            driveLow(fd);
            close(fd);
        }
        return;
    }
    if (mode != 1) {
        complain("pinMode: mode " + std::to_string(mode) + " is not supported (0 input, 1 output)");
        return;
    }
    if (output[pin].fd.load() >= 0) {
        return;
    }
    if (inputLine[pin] != nullptr) {
        output[pin].setupFault = "pin " + std::to_string(pin) + " already receives edges";
        complain("pinMode: " + output[pin].setupFault);
        output[pin].setupFailed.store(true);
        return;
    }
    std::string why;
    const int fd = requestLine(offset, GPIO_V2_LINE_FLAG_OUTPUT, "as an output", &why);
    if (fd < 0) {
        complain(why);
        output[pin].setupFault = why;
        output[pin].setupFailed.store(true);
        return;
    }
    output[pin].setupFailed.store(false);
    output[pin].writeErrno.store(0);
    output[pin].writeFailureReported.store(false);
    output[pin].fd.store(fd);
    static bool lowAtExit = false;
    if (!lowAtExit) {
        std::atexit(driveAllLow);
        lowAtExit = true;
    }
}

void digitalWrite(int pin, int value) {
    if (pin < 0 || pin >= kPins) {
        complainOncePerPin(pin, "digitalWrite: " + pinProblem(pin));
        return;
    }
    const int fd = output[pin].fd.load(std::memory_order_acquire);
    // The thread that writes an output pin sends; a receiver-only process
    // never changes its scheduling.
    if (fd >= 0) {
        ondrel::timing::noteSendingThread();
    }
    gpio_v2_line_values values{};
    values.mask = 1;
    values.bits = value != 0 ? 1 : 0;
    if (fd >= 0 && ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) == 0) {
        return;
    }
    const int err = errno;
    if (fd >= 0) {
        int none = 0;
        output[pin].writeErrno.compare_exchange_strong(none, err != 0 ? err : EIO);
    }
    // Said once per pin: a sender writes hundreds of times a frame.
    if (!output[pin].writeFailureReported.exchange(true)) {
        const std::string p = std::to_string(pin);
        if (fd >= 0) {
            complain(ondrel::cdev::explainErrno(err, "set a line of", chipNode));
        } else if (ondrel::cdev::lineOffsetOfPin(pin) < 0) {
            complain("digitalWrite: " + pinProblem(pin));
        } else if (output[pin].setupFailed.load()) {
            complain("digitalWrite: pin " + p + " is not an output: its pinMode(" + p +
                     ", 1) failed, as said above");
        } else {
            complain("digitalWrite: pin " + p + " is not an output (pinMode(" + p + ", 1) first)");
        }
    }
}

void delayMicroseconds(unsigned int us) { ondrel::timing::waitMicroseconds(us); }

unsigned int micros(void) {
    if (edgeTime.active) {
        return edgeTime.us;
    }
    return static_cast<unsigned int>(ondrel::timing::monotonicNs() / 1000u);
}

void delay(unsigned int ms) {
    const uint64_t deadline =
        ondrel::timing::monotonicNs() + static_cast<uint64_t>(ms) * 1'000'000u;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1'000'000'000u);
    ts.tv_nsec = static_cast<long>(deadline % 1'000'000'000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

int wiringPiISR(int pin, int edge, void (*handler)(void)) {
    std::lock_guard<std::mutex> lock(setupMutex);
    const int offset = ondrel::cdev::lineOffsetOfPin(pin);
    if (offset < 0) {
        failReceive("wiringPiISR: " + pinProblem(pin));
        return -1;
    }
    const __u64 edges = edgeFlagsFor(edge);
    if (edges == 0) {
        failReceive("wiringPiISR: edge " + std::to_string(edge) +
                    " is not supported (1 falling, 2 rising, 3 both)");
        return -1;
    }
    if (chipFd < 0) {
        failReceive("wiringPiISR: wiringPiSetup() has not succeeded");
        return -1;
    }
    // Its thread ended (and said why): a line registered now would be heard
    // by nobody.
    if (handlerDied.load()) {
        complain("wiringPiISR: pin " + std::to_string(pin) +
                 " cannot be heard: the edge handler stopped, as said above");
        return -1;
    }
    if (InputLine* line = inputLine[pin]) {
        // Registered again (the receiver does so after every send): the same
        // line and thread go on, so no edge in the kernel's buffer is lost.
        if (edges != line->edgeFlags) {
            gpio_v2_line_config config{};
            config.flags = GPIO_V2_LINE_FLAG_INPUT | edges;
            if (ioctl(line->fd.load(), GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) != 0) {
                failReceive(
                    ondrel::cdev::explainErrno(errno, "change the edges of a line of", chipNode));
                return -1;
            }
            line->edgeFlags = edges;
        }
        line->handler.store(handler, std::memory_order_release);
        registrationWorked();
        return 0;
    }
    if (output[pin].fd.load() >= 0) {
        failReceive("wiringPiISR: pin " + std::to_string(pin) + " is an output");
        return -1;
    }
    // The line first: when it cannot be had (busy, say), no thread is started.
    std::string why;
    const int fd = requestLine(offset, GPIO_V2_LINE_FLAG_INPUT | edges, "for edges", &why);
    if (fd < 0) {
        failReceive(why);
        return -1;
    }
    if (!startHandlerThread()) {
        close(fd);
        return -1;
    }
    auto* line = new InputLine;
    line->edgeFlags = edges;
    line->handler.store(handler, std::memory_order_relaxed);
    line->fd.store(fd, std::memory_order_release);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = line;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        failReceive(std::string("wiringPiISR: cannot watch the line: ") +
                    ondrel::cdev::errnoText(errno));
        close(fd);
        delete line;
        return -1;
    }
    inputLine[pin] = line;
    registrationWorked();
    return 0;
}

}  // extern "C"
