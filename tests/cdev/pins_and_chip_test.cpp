// The cdev backend's pin table and chip search, without a GPIO chip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "gpio/cdev/chip.h"
#include "gpio/cdev/pins.h"

namespace {

using ondrel::cdev::explainErrno;
using ondrel::cdev::findBoardChip;
using ondrel::cdev::isBoardChipLabel;
using ondrel::cdev::kPinTable;
using ondrel::cdev::kPinTableSize;
using ondrel::cdev::lineOffsetOfPin;

TEST(CdevPins, MapsTheBoardNumberingOntoHeaderLines) {
    // pin, BCM line, physical header pin: the README's wiring table.
    const struct {
        int pin, line, header;
    } cases[] = {
        {0, 17, 11},  {1, 18, 12},  {2, 27, 13},  {3, 22, 15},  {4, 23, 16},  {5, 24, 18},
        {6, 25, 22},  {7, 4, 7},    {8, 2, 3},    {9, 3, 5},    {10, 8, 24},  {11, 7, 26},
        {12, 10, 19}, {13, 9, 21},  {14, 11, 23}, {15, 14, 8},  {16, 15, 10}, {21, 5, 29},
        {22, 6, 31},  {23, 13, 33}, {24, 19, 35}, {25, 26, 37}, {26, 12, 32}, {27, 16, 36},
        {28, 20, 38}, {29, 21, 40}, {30, 0, 27},  {31, 1, 28},
    };
    ASSERT_EQ(kPinTableSize, std::size(cases));
    for (std::size_t i = 0; i < kPinTableSize; i++) {
        SCOPED_TRACE("pin " + std::to_string(cases[i].pin));
        EXPECT_EQ(lineOffsetOfPin(cases[i].pin), cases[i].line);
        EXPECT_EQ(kPinTable[i].pin, cases[i].pin);
        EXPECT_EQ(kPinTable[i].lineOffset, cases[i].line);
        EXPECT_EQ(kPinTable[i].headerPin, cases[i].header);
    }
}

TEST(CdevPins, NoLineOrHeaderPinIsUsedTwice) {
    std::set<int> lines, headers;
    for (std::size_t i = 0; i < kPinTableSize; i++) {
        EXPECT_TRUE(lines.insert(kPinTable[i].lineOffset).second) << kPinTable[i].lineOffset;
        EXPECT_TRUE(headers.insert(kPinTable[i].headerPin).second) << kPinTable[i].headerPin;
    }
}

TEST(CdevPins, PinsWithoutALineHaveNone) {
    for (int pin : {-1, 17, 18, 19, 20, 32, 64, 1000}) {
        EXPECT_EQ(lineOffsetOfPin(pin), -1) << pin;
    }
}

TEST(CdevChip, KnowsTheBoardsPinControllersOnly) {
    for (const char* label : {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"}) {
        EXPECT_TRUE(isBoardChipLabel(label)) << label;
    }
    for (const char* label : {"", "gpio-sim.0-node0", "raspberrypi-exp-gpio", "pinctrl-bcm2835 ",
                              "brcmvirt-gpio", "gpio-mockup-A"}) {
        EXPECT_FALSE(isBoardChipLabel(label)) << label;
    }
}

// A scratch directory standing in for /dev.
class FakeDev : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ondrel-cdev-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (const std::string& f : files) {
            unlink(f.c_str());
        }
        rmdir(dir.c_str());
    }
    void touch(const std::string& name) {
        const std::string path = dir + "/" + name;
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        files.push_back(path);
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(FakeDev, NoChipNodesIsSaidAsSuch) {
    touch("ttyS0");
    touch("gpiochipX");
    const auto found = findBoardChip(dir);
    EXPECT_EQ(found.fd, -1);
    EXPECT_NE(found.error.find("no GPIO chip of a Raspberry Pi-class board in " + dir),
              std::string::npos)
        << found.error;
    EXPECT_NE(found.error.find("no gpiochip nodes at all"), std::string::npos) << found.error;
    EXPECT_NE(found.error.find("pinctrl-rp1"), std::string::npos) << found.error;
}

TEST_F(FakeDev, ANodeThatIsNoChipIsNamedWithTheReason) {
    touch("gpiochip0");
    const auto found = findBoardChip(dir);
    EXPECT_EQ(found.fd, -1);
    EXPECT_NE(found.error.find(dir + "/gpiochip0"), std::string::npos) << found.error;
    EXPECT_NE(found.error.find("not a GPIO chip"), std::string::npos) << found.error;
}

TEST(CdevErrors, PermissionNamesTheNodesGroupAndHowToJoinIt) {
    // A scratch file in place of the node, given to a group other than root.
    char path[] = "/tmp/ondrel-cdev-node-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    if (chown(path, static_cast<uid_t>(-1), 1) != 0) {  // gid 1 is 'daemon' on Debian
        unlink(path);
        GTEST_SKIP() << "cannot give a file to another group here (not root)";
    }
    const std::string line = explainErrno(EACCES, "open", path);
    unlink(path);
    EXPECT_NE(line.find(std::string("cannot open ") + path + ": Permission denied"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("group 'daemon'"), std::string::npos) << line;
    EXPECT_NE(line.find("sudo usermod -aG daemon $USER"), std::string::npos) << line;
}

TEST(CdevErrors, BusyLineSaysSomeoneElseHasIt) {
    const std::string line =
        explainErrno(EBUSY, "request GPIO line 4 for edges on", "/dev/gpiochip0");
    EXPECT_NE(
        line.find(
            "cannot request GPIO line 4 for edges on /dev/gpiochip0: Device or resource busy"),
        std::string::npos)
        << line;
    EXPECT_NE(line.find("in use by another program"), std::string::npos) << line;
}

}  // namespace
