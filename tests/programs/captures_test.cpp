// Recordings of real remotes replayed into Tamblor-7: it prints first the
// value that a correct receiver publishes first, every line it prints is one
// that the recording decodes to, and recordings of other codings print nothing.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture_values.h"
#include "harness.h"

namespace ondrel_test {
namespace {

// "%i" of the 32-bit value: 2212040653 prints as -2082926643.
std::string line(uint32_t value) {
    // The newline belongs to the match: without it, waiting for "Received 20" would also be
    // satisfied by "Received 205".
    return "Received " + std::to_string(static_cast<int32_t>(value)) + "\n";
}

bool capturesPresent() {
    // stat follows symbolic links, so a link to a folder counts as present; a missing path or a
    // plain file does not.
    struct stat s;
    return stat(Programs::capturesDir(), &s) == 0 && S_ISDIR(s.st_mode);
}

class CaptureReplay : public AirTest, public ::testing::WithParamInterface<CaptureValues> {};

TEST_P(CaptureReplay, PrintsWhatTheRemoteSent) {
    if (!capturesPresent()) {
        GTEST_SKIP() << "no captures folder at " << Programs::capturesDir()
                     << " (set ONDREL_SHARED_DIR to the folder that holds captures/)";
    }
    const CaptureValues& c = GetParam();
    Process& t = startTamblor(7);
    ASSERT_FALSE(HasFatalFailure());
    playFile(std::string(Programs::capturesDir()) + "/" + c.file);
    const std::string out = settle(t, 7, c.values.empty() ? "" : line(c.values.front()));
    EXPECT_EQ(t.err(), "");
    if (c.values.empty()) {
        EXPECT_EQ(out, "");
        return;
    }
    const std::string first = out.substr(0, out.find('\n') + 1);
    EXPECT_EQ(first, line(c.values.front()));
    std::istringstream lines(out);
    std::string printed;
    while (std::getline(lines, printed)) {
        const bool known = std::any_of(c.values.begin(), c.values.end(),
                                       [&](uint32_t v) { return line(v) == printed + "\n"; });
        EXPECT_TRUE(known) << "printed '" << printed << "', which the recording does not decode to";
    }
}

INSTANTIATE_TEST_SUITE_P(Remotes, CaptureReplay, ::testing::ValuesIn(kCaptureValues),
                         captureTestName<::testing::TestParamInfo<CaptureValues>>);

// A recording added to the folder without an expectation here would go
// untested.
TEST(Captures, EveryRecordingHasAnExpectation) {
    if (!capturesPresent()) {
        GTEST_SKIP() << "no captures folder at " << Programs::capturesDir();
    }
    std::set<std::string> known;
    for (const CaptureValues& c : kCaptureValues) {
        known.insert(c.file);
    }
    DIR* dir = opendir(Programs::capturesDir());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ook") == 0) {
            EXPECT_EQ(known.count(name), 1u) << name << " has no expected decode in this test";
        }
    }
    closedir(dir);
}

}  // namespace
}  // namespace ondrel_test
