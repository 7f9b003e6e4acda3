// ondrel capture: records the receive pin's edges into a pulse file (.ook or
// .vcd), one package per burst, until interrupted or for some seconds.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "common.h"
#include "gpio/board.h"
#include "gpio/gpio.h"
#include "pulses/ook.h"
#include "pulses/output.h"
#include "pulses/recorder.h"
#include "pulses/source.h"
#include "pulses/vcd.h"

namespace ondrel::tool {
namespace {

struct CaptureOptions {
    std::string file;
    std::string format;
    double gapMs = 200;
    double seconds = 0;
};

// The edge stamps, from the handler's thread to the main one: a ring that
// one side fills and the other empties, and an eventfd that wakes the main
// thread. The handler never blocks; when the ring is full it counts a drop.
constexpr uint32_t kRingSize = 1u << 16;
struct EdgeRing {
    uint32_t stamps[kRingSize];
    std::atomic<uint32_t> head{0};  // written by the handler
    std::atomic<uint32_t> tail{0};  // written by the reader
    std::atomic<uint64_t> dropped{0};
    int wakeFd = -1;
};

// Lives as long as the process: the handler may still run while main ends.
EdgeRing* ring() {
    static auto* r = new EdgeRing;
    return r;
}

void onEdge() {
    EdgeRing* r = ring();
    const uint32_t now = micros();  // the backend's stamp of this edge
    const uint32_t head = r->head.load(std::memory_order_relaxed);
    if (head - r->tail.load(std::memory_order_acquire) >= kRingSize) {
        r->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    r->stamps[head % kRingSize] = now;
    r->head.store(head + 1, std::memory_order_release);
    const uint64_t one = 1;
    if (write(r->wakeFd, &one, sizeof one) < 0) {
        // The counter cannot overflow at one per edge; nothing to do.
    }
}

// The backend's 32-bit microsecond clock, extended to 64 bits. Readings may
// come slightly out of order (an edge stamped just before a reading of the
// clock), so a step is taken as signed.
class Clock64 {
public:
    uint64_t extend(uint32_t t) {
        if (!started_) {
            started_ = true;
            base32_ = t;
            base64_ = uint64_t{1} << 32;  // room for steps back
            return base64_;
        }
        const auto step = static_cast<int32_t>(t - base32_);
        base64_ = static_cast<uint64_t>(static_cast<int64_t>(base64_) + step);
        base32_ = t;
        return base64_;
    }

private:
    bool started_ = false;
    uint32_t base32_ = 0;
    uint64_t base64_ = 0;
};

void runCapture(Context& ctx, const CaptureOptions& o) {
    pulses::Format format = pulses::Format::Ook;
    std::string error;
    if (!pulses::chooseFormat(o.file, o.format, &format, &error)) {
        throw UsageError(error);
    }
    const auto gapUs = static_cast<uint64_t>(std::llround(o.gapMs * 1000.0));

    pulses::Output out;
    if (!out.open(o.file, &error)) {
        throw RunError(error);
    }
    vcd::Writer vcdWriter;
    const bool ok =
        out.write(format == pulses::Format::Vcd ? vcd::formatHeader("rx", "ondrel capture")
                                                : ook::formatHeader("by ondrel capture"),
                  &error);
    if (!ok) {
        throw RunError(error);
    }
    // Stop signals arrive through a descriptor, blocked on every thread
    // alike: the backend's threads, started below, inherit the mask. (Until
    // here they end the process, as while a FIFO's reader is awaited.)
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const int signalFd = signalfd(-1, &stops, SFD_CLOEXEC);
    ring()->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd < 0 || ring()->wakeFd < 0) {
        throw RunError("cannot wait for edges and signals");
    }

    pulses::Recorder recorder(gapUs, out.streams(), [&](const ook::Package& p) {
        return out.write(
            format == pulses::Format::Vcd ? vcdWriter.package(p) : ook::formatPackage(p), &error);
    });

    ctx.setupBoard();
    const uint64_t lostBefore = board::lostEdges();
    Clock64 clock;
    const uint64_t startUs = clock.extend(micros());
    if (wiringPiISR(ctx.rxPin, 3, onEdge) < 0) {
        throw RunError("cannot listen on pin " + std::to_string(ctx.rxPin));
    }
    // The seam's registration says little; the board says why it failed.
    if (const std::string fault = board::receiverFault(); !fault.empty()) {
        throw RunError(fault);
    }
    const uint64_t stopAtUs =
        o.seconds > 0 ? startUs + static_cast<uint64_t>(std::llround(o.seconds * 1e6)) : UINT64_MAX;

    EdgeRing* r = ring();
    bool writing = true;
    uint64_t nowUs = startUs;
    for (;;) {
        uint32_t tail = r->tail.load(std::memory_order_relaxed);
        const uint32_t head = r->head.load(std::memory_order_acquire);
        while (writing && tail != head) {
            writing = recorder.change(clock.extend(r->stamps[tail % kRingSize]));
            tail++;
        }
        r->tail.store(head, std::memory_order_release);
        if (!writing) {
            break;
        }
        nowUs = clock.extend(micros());
        if (nowUs >= stopAtUs) {
            nowUs = stopAtUs;
            break;
        }
        writing = recorder.quiet(nowUs);
        if (!writing) {
            break;
        }
        const uint64_t until = std::min(recorder.deadlineUs(), stopAtUs);
        int timeoutMs = -1;
        if (until != UINT64_MAX) {
            timeoutMs = static_cast<int>(
                std::min<uint64_t>(until > nowUs ? (until - nowUs + 999) / 1000 : 0, 60'000));
        }
        pollfd fds[2] = {{r->wakeFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) > 0) {
            uint64_t count = 0;
            if ((fds[0].revents & POLLIN) != 0 && read(r->wakeFd, &count, sizeof count) < 0) {
                count = 0;  // nothing to take: woken by another reader
            }
            if ((fds[1].revents & POLLIN) != 0) {
                // The edges already stamped still count.
                tail = r->tail.load(std::memory_order_relaxed);
                const uint32_t last = r->head.load(std::memory_order_acquire);
                nowUs = clock.extend(micros());
                while (writing && tail != last) {
                    writing = recorder.change(clock.extend(r->stamps[tail % kRingSize]));
                    tail++;
                }
                r->tail.store(last, std::memory_order_release);
                break;
            }
        }
    }
    writing = writing && recorder.finish(nowUs);
    if (writing && format == pulses::Format::Vcd) {
        writing = out.write(vcdWriter.end(), &error);
    }
    if (!writing || !out.commit(&error)) {
        out.abandon();
        throw RunError(error);
    }
    const uint64_t lost = board::lostEdges() - lostBefore + r->dropped.load();
    if (lost != 0) {
        ctx.warn(std::to_string(lost) +
                 " edges were lost: the capture fell behind the receiver; the file is complete "
                 "but misses them");
        ctx.exitStatus = 1;
    }
}

}  // namespace

void addCaptureCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub =
        addSubcommand(app, ctx, "capture",
                      "Record the receive pin's edges into FILE (.ook or .vcd), until interrupted");
    auto o = std::make_shared<CaptureOptions>();
    sub->add_option("FILE", o->file,
                    "Where to write: FILE.ook (pulse data rtl_433 reads), FILE.vcd (a value "
                    "change dump PulseView opens), or - for .ook on standard output")
        ->required();
    sub->add_option("--format", o->format, "ook or vcd (default: by FILE's extension)")
        ->type_name("FORMAT");
    sub->add_option("--gap", o->gapMs,
                    "A burst ends after MS of quiet; each burst is one package (default 200)")
        ->type_name("MS")
        ->check(CLI::Range(0.001, 1e7));
    sub->add_option("--seconds", o->seconds, "Stop after N seconds (default: at SIGINT/SIGTERM)")
        ->type_name("N")
        ->check(CLI::Range(0.001, 1e9));
    sub->footer(
        "Times are the backend's stamps of the edges (on a real board, the kernel's). Into a\n"
        "regular file every gap is the true one and the file is written under a temporary\n"
        "name, renamed when complete. Into a pipe, FIFO or device, which is written as it is\n"
        "(a symlink is followed), each package goes out once the line has been quiet for\n"
        "--gap, its last gap being the quiet seen then: `ondrel capture - | rtl_433 -r\n"
        "OOK:-` decodes press by press. Lost edges are reported at the end, exit status 1.");
    sub->callback([&ctx, o] { runCapture(ctx, *o); });
}

}  // namespace ondrel::tool
