// Recordings of real remotes replayed into Tamblor-7: it prints first the
// value that a correct receiver publishes first, every line it prints is one
// that the recording decodes to, and recordings of other codings print nothing.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace ondrel_test {
namespace {

// The name is relative to the captures folder and must end in a four-character extension, because
// the suite's name generator cuts off exactly four.
struct Capture {
    const char* file;
    // Every distinct value the recording decodes to, the first one first;
    // none for a negative sample.
    std::vector<uint32_t> decodes;
};

// Both tests below work from this table: the replay runs once per row, and the folder check looks
// each recording up by name. The order inside `decodes` matters, since the front value must be the
// first line printed, while the rest may come later, repeatedly or not at all.
const Capture kCaptures[] = {
    {"PT2262_01_gfile001.ook", {7689557}},
    {"PT2262_01_gfile002.ook", {7689557}},
    {"PT2262_01_gfile003.ook", {7689557}},
    {"generic_remote_01_gfile001.ook", {1297856}},
    {"generic_remote_01_gfile002.ook", {1297676}},
    {"generic_remote_01_gfile003.ook", {1297667}},
    {"generic_remote_01_gfile004.ook", {1297712}},
    {"door_bell_01_gfile002.ook", {9524879}},
    {"door_bell_01_gfile003.ook", {9524879}},
    {"chuango_01_gfile001.ook", {9398699}},
    {"chuango_01_gfile002.ook", {2943638}},
    {"chuango_01_gfile003.ook", {12289991}},
    {"silvercrest_01_gfile001.ook", {2212040653u}},
    {"silvercrest_01_gfile002.ook", {2212038595u}},
    {"silvercrest_01_gfile003.ook", {2212039627u}},
    {"silvercrest_02_gfile001_Silvercrest_Z30914.ook", {15947817}},
    {"waveman_01_gfile001.ook", {21}},
    {"waveman_01_gfile002.ook", {20}},
    {"waveman_01_gfile003.ook", {16405}},
    {"waveman_01_gfile004.ook", {16404}},
    {"waveman_01_gfile010.ook", {4194325}},
    {"waveman_01_gfile011.ook", {4194324}},
    {"waveman_01_gfile027.ook", {5242901}},
    {"waveman_01_gfile028.ook", {5242900}},
    {"brennstuhl_rcs_2044_01_gfile003.ook", {5591377, 5591391, 5592415}},
    {"brennstuhl_rcs_2044_01_gfile004.ook", {5591380, 5592415}},
    {"brennstuhl_rcs_2044_01_gfile009.ook", {}},
    {"brennstuhl_rcs_2044_01_gfile010.ook", {1361}},
    {"brennstuhl_rcs_2044_01_gfile014.ook", {4433}},
    {"brennstuhl_rcs_2044_01_gfile015.ook", {4436}},
    {"brennstuhl_rcs_2044_01_gfile020.ook", {1394001, 1394015}},
    {"brennstuhl_rcs_2044_01_gfile021.ook", {1394004}},
    {"brennstuhl_rcs_2044_01_gfile036.ook", {5326161, 5330271}},
    {"brennstuhl_rcs_2044_01_gfile093.ook", {1115473, 1119583}},
    {"cardin_01_S466-TX2_01.ook", {}},
    {"x10_01_record-x10-b1-on-001.ook", {}},
};
// GoogleTest finds this through argument-dependent lookup and so names the file in its messages
// instead of dumping the bytes of the struct.
void PrintTo(const Capture& c, std::ostream* os) { *os << c.file; }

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

class CaptureReplay : public AirTest, public ::testing::WithParamInterface<Capture> {};

TEST_P(CaptureReplay, PrintsWhatTheRemoteSent) {
    if (!capturesPresent()) {
        GTEST_SKIP() << "no captures folder at " << Programs::capturesDir()
                     << " (set ONDREL_SHARED_DIR to the folder that holds captures/)";
    }
    const Capture& c = GetParam();
    Process& t = startTamblor(7);
    // A fatal failure inside startTamblor only returns from the helper that raised it, so without
    // this check the recording would be played with no receiver listening.
    ASSERT_FALSE(HasFatalFailure());
    playFile(std::string(Programs::capturesDir()) + "/" + c.file);
    // With nothing expected, settle gets an empty string and simply waits a fixed time, which
    // gives a wrong line the chance to show up.
    const std::string out = settle(t, 7, c.decodes.empty() ? "" : line(c.decodes.front()));
    EXPECT_EQ(t.err(), "");
    if (c.decodes.empty()) {
        EXPECT_EQ(out, "");
        return;
    }
    // If nothing was printed, find returns npos, npos + 1 wraps to 0, and `first` becomes empty,
    // so the comparison below fails cleanly instead of throwing.
    const std::string first = out.substr(0, out.find('\n') + 1);
    EXPECT_EQ(first, line(c.decodes.front()));
    std::istringstream lines(out);
    std::string printed;
    while (std::getline(lines, printed)) {
        // getline drops the newline that line() adds, so it is put back before comparing. Any
        // value of the row passes here, in any order and number; only a foreign line fails.
        const bool known = std::any_of(c.decodes.begin(), c.decodes.end(),
                                       [&](uint32_t v) { return line(v) == printed + "\n"; });
        EXPECT_TRUE(known) << "printed '" << printed << "', which the recording does not decode to";
    }
}

INSTANTIATE_TEST_SUITE_P(Remotes, CaptureReplay, ::testing::ValuesIn(kCaptures),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             // "PT2262_01_gfile001.ook" becomes "PT2262_01_gfile001".
                             name.resize(name.size() - 4);  // .ook
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "S466-TX2" turns into "S466_TX2". Two files whose names differ only
                             // in such characters would clash. The cast matters because isalnum is
                             // undefined for negative char values.
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) { return !isalnum(static_cast<unsigned char>(ch)); },
                                 '_');
                             return name;
                         });

// A recording added to the folder without an expectation here would go
// untested.
TEST(Captures, EveryRecordingHasAnExpectation) {
    if (!capturesPresent()) {
        GTEST_SKIP() << "no captures folder at " << Programs::capturesDir();
    }
    std::set<std::string> known;
    for (const Capture& c : kCaptures) {
        known.insert(c.file);
    }
    DIR* dir = opendir(Programs::capturesDir());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // The size test keeps the subtraction from wrapping on short entries such as "." and "..",
        // and also passes over a file named just ".ook".
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ook") == 0) {
            // EXPECT rather than ASSERT lets the loop go on, so one run names every recording that
            // lacks a row and still reaches closedir.
            EXPECT_EQ(known.count(name), 1u) << name << " has no expected decode in this test";
        }
    }
    closedir(dir);
}

}  // namespace
}  // namespace ondrel_test
