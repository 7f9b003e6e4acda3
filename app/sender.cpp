#include "app/sender.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/event.h"
#include "app/frames.h"
#include "gpio/board.h"

namespace ondrel::app {
namespace {

// The kernel's struct sched_attr (sched_setattr(2)); glibc declares neither.
struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtimeNs;
    uint64_t deadlineNs;
    uint64_t periodNs;
    uint32_t utilMin;
    uint32_t utilMax;
};

// While a send runs, asks the fair scheduler for the shortest time slice
// (100 us) for this thread. On a busy machine a thread that wakes for its next
// phase otherwise waits for the running task's slice to end, about 3 ms, and
// most frames come out late; with a short slice it preempts at once (Linux
// 6.6 and later). Needs no privilege and changes no priority. A real-time
// thread, a kernel without the call and one that ignores the field are left
// as they are. The thread's own setting comes back after the send.
class ShortSlice {
public:
    ShortSlice() {
        SchedAttr attr{};
        if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 ||
            attr.policy != SCHED_OTHER) {
            return;
        }
        saved_ = attr;
        attr.runtimeNs = kSliceNs;
        attr.flags = 0;
        set_ = syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
    }
    ~ShortSlice() {
        if (!set_) {
            return;
        }
        // A board whose sending mode raised the thread to real-time priority
        // during the send undoes that itself once the sending is over: the
        // policy written back here would end it under the next send.
        SchedAttr now{};
        if (syscall(SYS_sched_getattr, 0, &now, sizeof now, 0) != 0 || now.policy != SCHED_OTHER) {
            return;
        }
        saved_.flags = 0;
        (void)syscall(SYS_sched_setattr, 0, &saved_, 0);
    }
    ShortSlice(const ShortSlice&) = delete;
    ShortSlice& operator=(const ShortSlice&) = delete;

private:
    static constexpr uint64_t kSliceNs = 100000;  // the kernel's least
    SchedAttr saved_{};
    bool set_ = false;
};

}  // namespace

uint64_t nominalFrameUs(const SendCommand& command) {
    const Row* row = rowOf(command);
    if (row == nullptr) {
        return 0;
    }
    return frameUs(*row, Word{command.value, static_cast<unsigned>(command.bits), command.marked},
                   static_cast<uint32_t>(std::max(command.pulseUs, 0)));
}

uint64_t nominalFrameUs(int protocol, int pulseUs, uint32_t value, int bits) {
    const Protocols& builtin = builtinProtocols();
    const Row* row = builtin.byNumber(protocol);
    return frameUs(row != nullptr ? *row : *builtin.byNumber(1),
                   Word{value, static_cast<unsigned>(std::clamp(bits, 0, 64)), false},
                   static_cast<uint32_t>(std::max(pulseUs, 0)));
}

// A stall lengthens the phase it falls in; delays are never short, so a
// frame's overrun is the sum of its phases' lateness and no single phase is
// later than the whole. A frame whose overrun stays under both of the
// receiver's limits therefore has no phase beyond either: a data phase off by
// less than the tolerance of the pulse unit, and a sync gap that differs from
// the one before it (also late by less than the limit, or not at all) by less
// than the gap match. The one limit that is sure for every phase is the lower
// of the two.
//
// A row whose frames end in a trailer is read frame by frame, each measured by
// its own sync and ended by its trailer's low however long that lasts: there
// is no gap to match, and the tolerance is the one limit.
uint32_t overrunLimitUs(const Row& row, int pulseUs) {
    const auto tolerance = static_cast<uint32_t>(
        row.tolerancePercent != 0 ? row.tolerancePercent : Ondrel::kDefaultReceiveTolerance);
    const uint32_t window = static_cast<uint32_t>(std::max(pulseUs, 0)) * tolerance / 100;
    const uint32_t limit = row.trailer ? window : std::min(window, Ondrel::kGapMatchUs);
    // Both comparisons of the receiver are strict.
    return limit > 0 ? limit - 1 : 0;
}

uint32_t overrunLimitUs(int pulseUs) {
    return overrunLimitUs(*builtinProtocols().byNumber(1), pulseUs);
}

// Every phase of a frame costs the board a little beyond its length (the
// level write, the call into the delay, the loop around them): a slow board,
// an emulator or a sanitizer makes every frame late by the same small amount,
// spread over all of its phases, where a stall puts its whole delay into one.
// The least overrun of the frames sent so far measures that even part; each
// frame's overrun beyond it, plus the even part's share of one phase, is what
// one phase may have been late by. One frame alone shows nothing even, and
// the frames are judged again each time the least overrun drops, so a frame
// counted on time can turn late. An even part of more than a quarter of the
// limit per phase is not taken for one: that much is lateness.
//
// A frame on time is not enough: a receiver decodes a frame only when the
// sync gap that closes it matches the one that opened it, and each of those
// gaps is shared with a neighbour. A frame's time does not say which of its
// phases a stall lengthened, and its closing gap lasts into the next frame's
// time (until that frame's first edge). So a frame counts only when the
// frames on either side of it were on time too; the last one sent so far has
// none after it yet, and the line stays quiet when it is the last. Stalls in
// every other frame would otherwise count half the frames on time and leave
// not one that a receiver decodes.
SendReport sendClean(Ondrel& transmitter, const SendCommand& command, int txPin,
                     const std::atomic<bool>* stop) {
    SendReport report;
    report.wanted = command.repeat;
    // pinMode() says nothing of a pin that could not be made an output, and a
    // send into it would look like one that went out on time.
    report.fault = board::outputFault(txPin);
    if (!report.fault.empty()) {
        return report;
    }
    const Row* row = rowOf(command);
    if (row == nullptr) {
        report.fault = "no protocol " + command.protocol.text() + " to send in";
        return report;
    }
    const Word word{command.value, static_cast<unsigned>(command.bits), command.marked};
    const auto pulseUs = static_cast<uint32_t>(std::max(command.pulseUs, 0));
    // The class sends its own protocols, exactly as it always has; any other
    // row goes out as the encoder's waveform of one frame.
    const bool byClass = row->number != 0;
    const Waveform frame = frameWaveform(*row, word, pulseUs);
    if (byClass) {
        transmitter.setProtocol(row->number, command.pulseUs);
        transmitter.setRepeatTransmit(1);
    }

    uint64_t nominal = 0;
    for (const uint32_t us : frame) {
        nominal += us;
    }
    const uint64_t limit = overrunLimitUs(*row, command.pulseUs);
    const uint64_t phases = std::max<uint64_t>(frame.size(), 1);
    const uint64_t mostEven = phases * limit / 4;

    const ShortSlice slice;
    const int most = 3 * command.repeat;
    std::vector<uint64_t> overruns;
    overruns.reserve(static_cast<size_t>(most));
    uint64_t least = UINT64_MAX;
    // Each frame's time runs from the end of the one before, so the little
    // time spent here between two frames counts too: it lengthens the sync
    // gap that the receiver compares.
    uint32_t mark = micros();
    while (report.clean < report.wanted && report.sent < most) {
        // Between frames: the line is low, the last frame whole.
        if (stop != nullptr && stop->load()) {
            report.interrupted = true;
            break;
        }
        if (byClass) {
            transmitter.send(static_cast<unsigned long>(command.value),
                             static_cast<unsigned int>(command.bits));
        } else {
            playWaveform(txPin, frame);
        }
        const uint32_t end = micros();
        const uint64_t took = end - mark;  // unsigned: right across the clock's wrap
        mark = end;
        report.sent++;
        const uint64_t overrun = took > nominal ? took - nominal : 0;
        overruns.push_back(overrun);
        least = std::min(least, overrun);
        const uint64_t even = overruns.size() > 1 ? std::min(least, mostEven) : 0;
        const auto onTime = [&](size_t i) { return overruns[i] - even + even / phases <= limit; };
        report.clean = 0;
        for (size_t i = 0; i < overruns.size(); i++) {
            if (onTime(i) && (i == 0 || onTime(i - 1)) &&
                (i + 1 == overruns.size() || onTime(i + 1))) {
                report.clean++;
            }
        }
        report.clean = std::min(report.clean, report.wanted);
        report.fault = board::outputFault(txPin);
        if (!report.fault.empty()) {
            break;
        }
    }
    return report;
}

std::string describeSend(const SendCommand& command, const SendReport& report) {
    std::string s = hexCode(command.value, static_cast<uint32_t>(command.bits)) + " (" +
                    std::to_string(command.value) + "), protocol " + command.protocol.text() +
                    ", " + std::to_string(command.bits) + " bits, " +
                    std::to_string(command.pulseUs) + " us: " + std::to_string(report.clean) +
                    (report.clean == 1 ? " frame" : " frames") + " on time";
    if (report.sent != report.clean) {
        s += " (" + std::to_string(report.sent) + " sent)";
    }
    return s;
}

std::string describeFailure(const SendReport& report) {
    const auto frames = [](int n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); };
    if (!report.fault.empty()) {
        return report.sent == 0 ? report.fault
                                : report.fault + " (after " + frames(report.sent) + ")";
    }
    if (report.interrupted) {
        return "interrupted after " + frames(report.sent);
    }
    return "only " + std::to_string(report.clean) + " of " + std::to_string(report.wanted) +
           " frames left on time in " + std::to_string(report.sent) +
           " sent (the system is too busy)";
}

}  // namespace ondrel::app
