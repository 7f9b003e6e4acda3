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

}  // namespace ondrel_test

#endif
