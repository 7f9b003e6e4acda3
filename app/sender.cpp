#include "app/sender.h"

#include <algorithm>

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
// of the two. (A stall in the gap after a late frame can also spoil the next
// frame's opening gap; the frames sent in the late one's place cover that.)
uint32_t overrunLimitUs(int pulseUs) {
    const uint32_t tolerance =
        static_cast<uint32_t>(std::max(pulseUs, 0)) * kReceiverTolerancePercent / 100;
    const uint32_t limit = std::min(tolerance, kGapMatchUs);
    // Both comparisons of the receiver are strict.
    return limit > 0 ? limit - 1 : 0;
}

SendReport sendClean(Ondrel& transmitter, const SendCommand& command) {
    transmitter.setProtocol(command.protocol, command.pulseUs);
    transmitter.setRepeatTransmit(1);

    const uint64_t nominal =
        nominalFrameUs(command.protocol, command.pulseUs, command.value, command.bits);
    const uint32_t limit = overrunLimitUs(command.pulseUs);

    SendReport report;
    report.wanted = command.repeat;
    const int most = 3 * command.repeat;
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
        if (took <= nominal + limit) {
            report.clean++;
        }
    }
    return report;
}

std::string describeSend(const SendCommand& command, const SendReport& report) {
    std::string s = hexCode(command.value, static_cast<uint32_t>(command.bits)) + " (" +
                    std::to_string(command.value) + "), protocol " +
                    std::to_string(command.protocol) + ", " + std::to_string(command.bits) +
                    " bits, " + std::to_string(command.pulseUs) +
                    " us: " + std::to_string(report.clean) + " frames on time";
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
