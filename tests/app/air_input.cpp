#include "air_input.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace ondrel::app::testing {

std::string capturesDir() { return ONDREL_CAPTURES_DIR; }
std::string devicesDir() { return capturesDir() + "/devices"; }

std::vector<std::string> deviceCaptures() {
    std::vector<std::string> names;
    if (DIR* d = opendir(devicesDir().c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ook") == 0) {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<ook::Package> readCapture(const std::string& path) {
    std::ifstream in(path);
    const ook::ParseResult r = ook::parse(in);
    EXPECT_TRUE(r.ok) << path << ":" << r.line << ": " << r.error;
    return r.packages;
}

void Timeline::pulse(uint32_t highUs, uint32_t gapUs) {
    nowUs_ += highUs;
    edges_.push_back(Edge{nowUs_, highUs, 1});
    nowUs_ += gapUs;
    edges_.push_back(Edge{nowUs_, gapUs, 0});
}

void Timeline::silence(uint32_t us) {
    nowUs_ += us;
    edges_.push_back(Edge{nowUs_, us, 0});
}

void Timeline::pulses(const ook::Package& package) {
    for (const ook::Pulse& p : package) {
        pulse(p.pulseUs, p.gapUs);
    }
}

void Timeline::pulses(const std::vector<ook::Package>& packages) {
    for (const ook::Package& p : packages) {
        pulses(p);
    }
}

void Timeline::noise(uint32_t durationUs, uint32_t seed, uint32_t minHighUs, uint32_t maxHighUs,
                     uint32_t minGapUs, uint32_t maxGapUs) {
    // The generator's raw output, not a distribution: those differ between
    // standard libraries.
    std::mt19937 random(seed);
    uint64_t elapsed = 0;
    while (elapsed < durationUs) {
        const uint32_t high = minHighUs + random() % (maxHighUs - minHighUs + 1);
        const uint32_t gap = minGapUs + random() % (maxGapUs - minGapUs + 1);
        pulse(high, gap);
        elapsed += uint64_t{high} + gap;
    }
}

}  // namespace ondrel::app::testing
