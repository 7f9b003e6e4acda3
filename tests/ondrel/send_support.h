// What the tests of ondrel's sending and learning share: the built tool, the
// codes decoded from what went on air, and a runner that feeds a file to
// standard input.
#ifndef ONDREL_TESTS_ONDREL_SEND_SUPPORT_H
#define ONDREL_TESTS_ONDREL_SEND_SUPPORT_H

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"
#include "library/Ondrel.h"

namespace ondrel_test {

inline const char* tool() { return ONDREL_TOOL; }

// protocol, bits, value
using Code = std::tuple<uint32_t, uint32_t, uint32_t>;

// Every code that the class's own receiver decodes from a recording of the
// air, at its default tolerance.
inline std::set<Code> decodedCodes(const Recording& recording) {
    std::vector<uint32_t> durations{1000000};  // a long silence before the first edge
    for (const Phase& p : phasesOf(recording)) {
        durations.push_back(p.us);
    }
    durations.push_back(1000000);  // and after the last: it closes the last frame
    std::set<Code> codes;
    Ondrel::decodeDurations(
        durations.data(), durations.size(), 60,
        [](const Ondrel::Decode& d, void* context) {
            static_cast<std::set<Code>*>(context)->insert({d.protocol, d.bitLength, d.value});
        },
        &codes);
    return codes;
}

inline std::string describeCodes(const std::set<Code>& codes) {
    std::string s;
    for (const auto& [protocol, bits, value] : codes) {
        s += "{P" + std::to_string(protocol) + " " + std::to_string(bits) + " bits " +
             std::to_string(value) + "} ";
    }
    return s.empty() ? "nothing" : s;
}

// A transmission as a remote puts it on air, after a quiet stretch.
inline Package pressOf(int protocol, uint32_t pulseUs, uint32_t code, unsigned bits = 24,
                       int repeats = 10) {
    Package p{idle()};
    const Package f = frames(protocol, pulseUs, code, bits, repeats);
    p.insert(p.end(), f.begin(), f.end());
    return p;
}

// `ondrel ARGS < input` on the air named by env.
inline Outcome runWithInput(const std::vector<std::string>& env, const std::string& args,
                            const std::string& inputFile) {
    Process::Options o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec \"$0\" " + args + " < \"$1\"", tool(), inputFile};
    o.env = env;
    return run(o);
}

// What a send printed, less the " (12 sent)" that says how many frames it sent
// in all when some left late: that depends on the host, the rest does not.
inline std::string withoutResent(std::string out) {
    for (size_t at = out.find(" ("); at != std::string::npos; at = out.find(" (", at + 1)) {
        const size_t end = out.find(" sent)", at);
        if (end != std::string::npos && out.find_first_not_of("0123456789", at + 2) == end) {
            out.erase(at, end + 6 - at);
        }
    }
    return out;
}

// A send on a host too busy to let it out on time says so and exits 1; that
// is the host's doing, not the tool's. A test that needs a send to get
// through tries it up to kSendAttempts times, and again only for that.
constexpr const char* kLateMark = " frames left on time in ";
inline bool leftLate(const Outcome& r) { return r.err.find(kLateMark) != std::string::npos; }

// The line of the tool's errors that says so: with standard input, the lines
// before it may be the bad lines that a test gives on purpose.
inline std::string lateLine(const Outcome& r) {
    const size_t at = r.err.find(kLateMark);
    if (at == std::string::npos) {
        return r.err.substr(0, r.err.find('\n'));
    }
    const size_t begin = r.err.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    return r.err.substr(from, r.err.find('\n', at) - from);
}

template <typename Attempt>
Outcome sendOnTime(Attempt&& attempt) {
    Outcome r = attempt();
    for (int i = 1; i < kSendAttempts && leftLate(r); i++) {
        noteRetry(i, "the host held the sender: " + lateLine(r));
        r = attempt();
    }
    return r;
}

// A send that the host held up every time: the tool said so and exited 1, as
// it must there, and what went on air is not judged. Such a test is reported
// as skipped, with the reason, rather than failed for the host's doing.
inline std::string heldUp(const Outcome& r) { return notJudged(lateLine(r)); }

}  // namespace ondrel_test

#endif
