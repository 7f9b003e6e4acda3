// Pulse files for the tests: the OOK pulse data text that ondrel-air plays and
// records (and rtl_433 reads), the frames of the five protocols written as
// such pulses, and the comparison of a recorded waveform with its nominal one.
#ifndef ONDREL_TESTS_PROGRAMS_OOK_H
#define ONDREL_TESTS_PROGRAMS_OOK_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pulses/ook.h"

namespace ondrel_test {

// One line of a package: carrier on for `pulseUs`, then off for `gapUs`.
using Pulse = ondrel::ook::Pulse;
using Package = ondrel::ook::Package;
using Recording = std::vector<Package>;

// The five protocols as the frame on air defines them, written out here
// rather than taken from the library: the tests check the library against it.
struct Shape {
    uint32_t high;
    uint32_t low;
};
struct ProtocolRow {
    uint32_t pulseUs;
    Shape sync;
    Shape zero;
    Shape one;
};
const ProtocolRow& protocolRow(int protocol);  // 1 to 5

// Phases of one frame of `bits` bits: a high and a low per symbol, the sync
// symbol included.
constexpr size_t phasesPerFrame(unsigned bits) { return 2 * (static_cast<size_t>(bits) + 1); }

// `repeats` frames back to back: the low `bits` bits of `code`, most
// significant first, then the sync symbol; one pulse per symbol.
Package frames(int protocol, uint32_t pulseUs, uint32_t code, unsigned bits, int repeats = 10);

// An idle stretch for the start of a file: a receiver measures its first
// edge against whatever came before, and this makes that a plain long gap.
Pulse idle(uint32_t us = 200000);

std::string toOok(const Recording& packages);
void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);

// Parses OOK pulse data; on malformed text the result is empty and `error`
// says which line.
Recording parseOok(const std::string& text, std::string* error);

// The waveform as a series of phases, high and low by turns, starting high.
// The silence after the last pulse is not a phase: it lasts until the
// recording stopped and says nothing about the sender.
struct Phase {
    bool high;
    uint32_t us;
};
std::vector<Phase> phasesOf(const Recording& recording);
std::vector<Phase> phasesOf(const Package& package);
std::string describePhases(const std::vector<Phase>& phases, size_t from, size_t count);

// Compares a recorded waveform with its nominal one, made of frames of
// `framePhases` phases each.
//
// A real-time sender on a busy host is sometimes late by milliseconds (a
// stalled vCPU), at times on a fifth of its phases. Lateness only ever
// lengthens a phase: the sender takes each deadline anew after writing the
// level, so no later phase pays for it. Hence three verdicts:
//  - Mismatch: a different count of phases, or a phase shorter than nominal
//    by more than `toleranceUs`. No stall can cause that, while a wrong bit
//    always shortens one of its two phases, and so do a wrong shape and a
//    shorter pulse length.
//  - Late: nothing short, but some position within the frame is long in
//    every frame: a longer pulse length or shape, or a sender that is late
//    all along. Stalls strike here and there and do not repeat in all ten
//    frames at the same place.
//  - Match: everything else; `late` counts the phases that stalls lengthened.
struct WaveformCheck {
    enum Verdict { Match, Late, Mismatch } verdict;
    std::string message;
    size_t late = 0;
};
WaveformCheck compareWaveform(const std::vector<Phase>& recorded, const std::vector<Phase>& nominal,
                              size_t framePhases, uint32_t toleranceUs = 150);

// The longest run of consecutive whole frames in which every phase lies
// within `toleranceUs` of nominal: what a receiver could decode whatever the
// host did to the rest. 0 when the counts of phases differ.
size_t cleanFrames(const std::vector<Phase>& recorded, const std::vector<Phase>& nominal,
                   size_t framePhases, uint32_t toleranceUs);

}  // namespace ondrel_test

#endif
