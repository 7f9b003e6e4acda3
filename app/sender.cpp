#include "app/sender.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/event.h"

namespace ondrel::app {
namespace {

// The class's built-in rows. The class keeps its table to itself; the tests
// compare these with what it puts on the pin, so the two cannot drift apart.
// clang-format off
constexpr Ondrel::Protocol kRows[] = {
    // pulse  sync      zero     one
    { 350, {  1, 31 }, { 1,  3 }, { 3, 1 } },
    { 650, {  1, 10 }, { 1,  2 }, { 2, 1 } },
    { 100, { 30, 71 }, { 4, 11 }, { 9, 6 } },
    { 380, {  1,  6 }, { 1,  3 }, { 3, 1 } },
    { 500, {  6, 14 }, { 1,  2 }, { 2, 1 } },
};
// clang-format on

// The receiver's defaults: it accepts a phase within this percentage of its
// measured pulse unit, and a frame's closing gap within less than this many us
// of its opening one.
constexpr uint32_t kReceiverTolerancePercent = 60;
constexpr uint32_t kGapMatchUs = 200;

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

Ondrel::Protocol protocolRow(int protocol) {
    if (protocol < 1 || protocol > static_cast<int>(std::size(kRows))) {
        protocol = 1;
    }
    return kRows[protocol - 1];
}

uint64_t nominalFrameUs(int protocol, int pulseUs, uint32_t value, int bits) {
    const Ondrel::Protocol row = protocolRow(protocol);
    uint64_t units = uint64_t{row.sync.high} + row.sync.low;
    for (int position = bits - 1; position >= 0; position--) {
        const bool one = position < 32 && ((value >> position) & 1u) != 0;
        const Ondrel::HighLow s = one ? row.one : row.zero;
        units += uint64_t{s.high} + s.low;
    }
    return units * static_cast<uint64_t>(std::max(pulseUs, 0));
}

// A stall lengthens the phase it falls in; delays are never short, so a
// frame's overrun is the sum of its phases' lateness and no single phase is
// later than the whole. A frame whose overrun stays under both of the
// receiver's limits therefore has no phase beyond either: a data phase off by
// less than the tolerance of the pulse unit, and a sync gap that differs from
// the one before it (also late by less than the limit, or not at all) by less
// than the gap match. The one limit that is sure for every phase is the lower
// of the two.
uint32_t overrunLimitUs(int pulseUs) {
    const uint32_t tolerance =
        static_cast<uint32_t>(std::max(pulseUs, 0)) * kReceiverTolerancePercent / 100;
    const uint32_t limit = std::min(tolerance, kGapMatchUs);
    // Both comparisons of the receiver are strict.
    return limit > 0 ? limit - 1 : 0;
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
SendReport sendClean(Ondrel& transmitter, const SendCommand& command) {
    transmitter.setProtocol(command.protocol, command.pulseUs);
    transmitter.setRepeatTransmit(1);

    const uint64_t nominal =
        nominalFrameUs(command.protocol, command.pulseUs, command.value, command.bits);
    const uint64_t limit = overrunLimitUs(command.pulseUs);
    const uint64_t phases = 2 * (static_cast<uint64_t>(command.bits) + 1);
    const uint64_t mostEven = phases * limit / 4;

    const ShortSlice slice;
    SendReport report;
    report.wanted = command.repeat;
    const int most = 3 * command.repeat;
    std::vector<uint64_t> overruns;
    overruns.reserve(static_cast<size_t>(most));
    uint64_t least = UINT64_MAX;
    // Each frame's time runs from the end of the one before, so the little
    // time spent here between two frames counts too: it lengthens the sync
    // gap that the receiver compares.
    uint32_t mark = micros();
    while (report.clean < report.wanted && report.sent < most) {
        transmitter.send(command.value, static_cast<unsigned int>(command.bits));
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
    }
    return report;
}

std::string describeSend(const SendCommand& command, const SendReport& report) {
    std::string s = hexCode(command.value, static_cast<uint32_t>(command.bits)) + " (" +
                    std::to_string(command.value) + "), protocol " +
                    std::to_string(command.protocol) + ", " + std::to_string(command.bits) +
                    " bits, " + std::to_string(command.pulseUs) +
                    " us: " + std::to_string(report.clean) +
                    (report.clean == 1 ? " frame" : " frames") + " on time";
    if (report.sent != report.clean) {
        s += " (" + std::to_string(report.sent) + " sent)";
    }
    return s;
}

std::string describeFailure(const SendReport& report) {
    return "only " + std::to_string(report.clean) + " of " + std::to_string(report.wanted) +
           " frames left on time in " + std::to_string(report.sent) +
           " sent (the system is too busy)";
}

}  // namespace ondrel::app
