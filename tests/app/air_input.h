// What the receive pin would deliver for a capture or for receiver noise, as
// edges: for the tests of the packager and of rtl_433 behind it.
#ifndef ONDREL_TESTS_APP_AIR_INPUT_H
#define ONDREL_TESTS_APP_AIR_INPUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "app/edges.h"
#include "pulses/ook.h"

namespace ondrel::app::testing {

// The captures of devices the class does not know.
std::string devicesDir();
std::string capturesDir();
std::vector<std::string> deviceCaptures();  // file names, sorted

// The lines a program prints on standard output, run in folder `dir`
// without a shell; its standard error is thrown away.
std::vector<std::string> outputLines(const std::string& dir, const std::vector<std::string>& argv);

// Every package of a .ook file; fails the test when it does not parse.
std::vector<ook::Package> readCapture(const std::string& path);

// A timeline of pulses played from board time `startUs` on: each pulse is a
// high edge and a low edge. Time wraps as micros() does.
class Timeline {
public:
    explicit Timeline(uint32_t startUs = 1000000) : nowUs_(startUs) {}
    void pulse(uint32_t highUs, uint32_t gapUs);
    // A quiet air before the first pulse: one low edge.
    void silence(uint32_t us);
    void pulses(const ook::Package& package);
    void pulses(const std::vector<ook::Package>& packages);
    // Receiver noise for durationUs: highs and gaps drawn uniformly from the
    // ranges, from a generator seeded with `seed` (the same noise on every
    // platform).
    void noise(uint32_t durationUs, uint32_t seed, uint32_t minHighUs = 40,
               uint32_t maxHighUs = 400, uint32_t minGapUs = 40, uint32_t maxGapUs = 3000);
    const std::vector<Edge>& edges() const { return edges_; }
    uint32_t nowUs() const { return nowUs_; }

private:
    std::vector<Edge> edges_;
    uint32_t nowUs_;
};

}  // namespace ondrel::app::testing

#endif
