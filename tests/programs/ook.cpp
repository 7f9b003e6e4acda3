/*
 * Builds the nominal pulses of a transmission, moves pulse packages to and from text and files,
 * and judges what was recorded against what was expected. A sequence from frames() can be written
 * out for playing, or serve as the nominal side of a comparison; a recording comes back through
 * parseOok(). phasesOf() flattens either side into one list of alternating levels, and
 * compareWaveform() and cleanFrames() walk two such lists index by index, so both deal with
 * unequal lengths first. The only state kept between calls is a constant protocol table.
 */
#include "ook.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace ondrel_test {

// Each row holds the pulse length, then sync, zero and one as high and low multiples of it: in
// protocol 1 a one is 3 * 350 = 1050 us high and 350 us low. The table is static, so the returned
// reference stays valid.
const ProtocolRow& protocolRow(int protocol) {
    static const ProtocolRow rows[5] = {
        {350, {1, 31}, {1, 3}, {3, 1}},   {650, {1, 10}, {1, 2}, {2, 1}},
        {100, {30, 71}, {4, 11}, {9, 6}}, {380, {1, 6}, {1, 3}, {3, 1}},
        {500, {6, 14}, {1, 2}, {2, 1}},
    };
    if (protocol < 1 || protocol > 5) {
        throw std::out_of_range("no protocol " + std::to_string(protocol));
    }
    return rows[protocol - 1];
}

Package frames(int protocol, uint32_t pulseUs, uint32_t code, unsigned bits, int repeats) {
    const ProtocolRow& row = protocolRow(protocol);
    // Scales by the caller's pulse length, not the row's own, so frames can be built off the
    // protocol's usual timing.
    const auto pulse = [pulseUs](Shape s) { return Pulse{s.high * pulseUs, s.low * pulseUs}; };
    Package out;
    for (int r = 0; r < repeats; r++) {
        for (unsigned i = bits; i-- > 0;) {
            // Shifting a 32-bit value by 32 or more is undefined, so positions above bit 31 go out
            // as zeros.
            const bool one = i < 32 && ((code >> i) & 1u) != 0;
            out.push_back(pulse(one ? row.one : row.zero));
        }
        out.push_back(pulse(row.sync));
    }
    return out;
}

// The shortest carrier burst a receiver takes as two edges; far too short to
// be any part of a frame.
Pulse idle(uint32_t us) { return Pulse{20, us}; }

std::string toOok(const Recording& packages) { return ondrel::ook::format(packages, "tests"); }

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    // Flushing brings out a buffered write error here; a failed open is caught by the same test.
    if (!f.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

Recording parseOok(const std::string& text, std::string* error) {
    ondrel::ook::ParseResult parsed = ondrel::ook::parse(text);
    if (!parsed.ok) {
        if (error != nullptr) {
            *error = "line " + std::to_string(parsed.line) + ": " + parsed.error;
        }
        return {};
    }
    // A member of a local is not moved implicitly on return, hence the explicit move.
    return std::move(parsed.packages);
}

std::vector<Phase> phasesOf(const Recording& recording) {
    std::vector<Phase> out;
    for (const Package& p : recording) {
        for (const Pulse& pulse : p) {
            out.push_back({true, pulse.pulseUs});
            out.push_back({false, pulse.gapUs});
        }
    }
    // Only the very last gap goes; gaps between packages stay, so two packages of one pulse each
    // give three phases.
    if (!out.empty()) {
        out.pop_back();
    }
    return out;
}

std::vector<Phase> phasesOf(const Package& package) { return phasesOf(Recording{package}); }

std::string describePhases(const std::vector<Phase>& phases, size_t from, size_t count) {
    std::ostringstream s;
    for (size_t i = from; i < phases.size() && i < from + count; i++) {
        s << (phases[i].high ? '+' : '-') << phases[i].us << ' ';
    }
    return s.str();
}

WaveformCheck compareWaveform(const std::vector<Phase>& recorded, const std::vector<Phase>& nominal,
                              size_t framePhases, uint32_t toleranceUs) {
    WaveformCheck check{WaveformCheck::Match, "", 0};
    std::ostringstream why;
    if (recorded.size() != nominal.size()) {
        why << recorded.size() << " phases on air, " << nominal.size()
            << " expected\n  on air:   " << describePhases(recorded, 0, 24)
            << "...\n  expected: " << describePhases(nominal, 0, 24) << "...";
        return {WaveformCheck::Mismatch, why.str(), 0};
    }
    const auto context = [&](size_t i) {
        // Starts six phases earlier for context, clamped because the unsigned index would wrap
        // below zero.
        const size_t from = i >= 6 ? i - 6 : 0;
        std::ostringstream s;
        s << "\n  on air from phase " << from << ":   " << describePhases(recorded, from, 12)
          << "\n  expected from phase " << from << ": " << describePhases(nominal, from, 12);
        return s.str();
    };
    const long long tolerance = toleranceUs;
    for (size_t i = 0; i < nominal.size(); i++) {
        // Signed arithmetic keeps a short phase negative: 300 us against 350 gives -50, not a huge
        // unsigned number.
        const long long error = static_cast<long long>(recorded[i].us) - nominal[i].us;
        if (recorded[i].high != nominal[i].high || error < -tolerance) {
            why << "phase " << i << " is " << (recorded[i].high ? "high" : "low") << " for "
                << recorded[i].us << " us, expected " << (nominal[i].high ? "high" : "low")
                << " for " << nominal[i].us << " us (never shorter by more than " << toleranceUs
                << ")" << context(i);
            return {WaveformCheck::Mismatch, why.str(), 0};
        }
        check.late += error > tolerance ? 1 : 0;
    }
    // Takes one place in the frame at a time and finds its smallest excess over all frames. With a
    // tolerance of 150, excesses of 900, 20 and 400 leave 20, so that place passes; 900, 200 and
    // 400 leave 200 and give Late. A single frame has nothing to offset a late phase.
    for (size_t position = 0; position < framePhases && position < nominal.size(); position++) {
        long long least = LLONG_MAX;
        size_t count = 0;
        for (size_t i = position; i < nominal.size(); i += framePhases) {
            least = std::min(least, static_cast<long long>(recorded[i].us) - nominal[i].us);
            count++;
        }
        if (least > tolerance) {
            why << "phase " << position << " of the frame is long in all " << count
                << " frames, by at least " << least << " us (tolerance " << toleranceUs << "; "
                << check.late << " of " << nominal.size() << " phases late)" << context(position);
            return {WaveformCheck::Late, why.str(), check.late};
        }
    }
    return check;
}

size_t cleanFrames(const std::vector<Phase>& recorded, const std::vector<Phase>& nominal,
                   size_t framePhases, uint32_t toleranceUs) {
    // A frame length of zero would also keep the loop below from ever advancing.
    if (recorded.size() != nominal.size() || framePhases == 0) {
        return 0;
    }
    size_t run = 0;
    size_t best = 0;
    for (size_t start = 0; start + framePhases <= nominal.size(); start += framePhases) {
        bool clean = true;
        for (size_t i = start; i < start + framePhases && clean; i++) {
            const long long error = static_cast<long long>(recorded[i].us) - nominal[i].us;
            clean = recorded[i].high == nominal[i].high && error <= toleranceUs &&
                    error >= -static_cast<long long>(toleranceUs);
        }
        // One spoiled frame restarts the count: clean, clean, spoiled, clean yields 2.
        run = clean ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

}  // namespace ondrel_test
