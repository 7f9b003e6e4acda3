// The cdev backend's pin table, chip search and error paths, without a GPIO
// chip. Nothing here calls wiringPiSetup(): on a board it would take lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "gpio/cdev/chip.h"
#include "gpio/cdev/pins.h"
#include "gpio/gpio.h"

namespace {

using ondrel::cdev::explainErrno;
using ondrel::cdev::explainLineRequest;
using ondrel::cdev::findBoardChip;
using ondrel::cdev::isBoardChipLabel;
using ondrel::cdev::kPinTable;
using ondrel::cdev::kPinTableSize;
using ondrel::cdev::lineOffsetOfPin;

// Checks the table two ways: by lookup through lineOffsetOfPin, and row by row, so kPinTable must
// list its pins in the same ascending order as the cases. Pins 17 to 20 are left out, so an index
// is not a pin number beyond 16: row 17 holds pin 21.
TEST(CdevPins, MapsTheBoardNumberingOntoHeaderLines) {
    // pin, BCM line, physical header pin: the pin table of docs/boards.md.
    const struct {
        int pin, line, header;
    } cases[] = {
        {0, 17, 11},  {1, 18, 12},  {2, 27, 13},  {3, 22, 15},  {4, 23, 16},  {5, 24, 18},
        {6, 25, 22},  {7, 4, 7},    {8, 2, 3},    {9, 3, 5},    {10, 8, 24},  {11, 7, 26},
        {12, 10, 19}, {13, 9, 21},  {14, 11, 23}, {15, 14, 8},  {16, 15, 10}, {21, 5, 29},
        {22, 6, 31},  {23, 13, 33}, {24, 19, 35}, {25, 26, 37}, {26, 12, 32}, {27, 16, 36},
        {28, 20, 38}, {29, 21, 40}, {30, 0, 27},  {31, 1, 28},
    };
    // Fatal on a mismatch, because the loop below runs to kPinTableSize and would read past the
    // end of cases if the table were longer.
    ASSERT_EQ(kPinTableSize, std::size(cases));
    for (std::size_t i = 0; i < kPinTableSize; i++) {
        SCOPED_TRACE("pin " + std::to_string(cases[i].pin));
        EXPECT_EQ(lineOffsetOfPin(cases[i].pin), cases[i].line);
        EXPECT_EQ(kPinTable[i].pin, cases[i].pin);
        EXPECT_EQ(kPinTable[i].lineOffset, cases[i].line);
        EXPECT_EQ(kPinTable[i].headerPin, cases[i].header);
    }
}

// insert().second is false when the value is already in the set, so a repeated line or header pin
// fails at its second row and is printed.
TEST(CdevPins, NoLineOrHeaderPinIsUsedTwice) {
    std::set<int> lines, headers;
    for (std::size_t i = 0; i < kPinTableSize; i++) {
        EXPECT_TRUE(lines.insert(kPinTable[i].lineOffset).second) << kPinTable[i].lineOffset;
        EXPECT_TRUE(headers.insert(kPinTable[i].headerPin).second) << kPinTable[i].headerPin;
    }
}

// Tries both sides of the valid ranges: below 0, the whole gap from 17 to 20, and from 32, one
// past the last pin. The answer has to be -1 and not 0, since 0 is a real line, that of pin 30.
TEST(CdevPins, PinsWithoutALineHaveNone) {
    for (int pin : {-1, 17, 18, 19, 20, 32, 64, 1000}) {
        EXPECT_EQ(lineOffsetOfPin(pin), -1) << pin;
    }
}

TEST(CdevChip, KnowsTheBoardsPinControllersOnly) {
    for (const char* label : {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"}) {
        EXPECT_TRUE(isBoardChipLabel(label)) << label;
    }
    // The label must match in full: the entry with a trailing space differs from an accepted one
    // by that character alone and is still refused.
    for (const char* label : {"", "gpio-sim.0-node0", "raspberrypi-exp-gpio", "pinctrl-bcm2835 ",
                              "brcmvirt-gpio", "gpio-mockup-A"}) {
        EXPECT_FALSE(isBoardChipLabel(label)) << label;
    }
}

// A scratch directory standing in for /dev.
class FakeDev : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place
        // with the name it chose.
        char tmpl[] = "/tmp/ondrel-cdev-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The files go first: rmdir removes only an empty directory.
        for (const std::string& f : files) {
            unlink(f.c_str());
        }
        rmdir(dir.c_str());
    }
    // Makes an empty regular file in the scratch directory and records its path for TearDown. A
    // failed ASSERT here returns from touch only; the calling test is marked failed but runs on.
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

// Neither name counts as a chip node: ttyS0 lacks the prefix, and gpiochipX has no number after
// it. The search must therefore report an absence of nodes, not a node it could not use.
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

// The name fits but the file behind it is an ordinary one, so the search has to look at the node
// itself, and its error must carry both the path and the reason.
TEST_F(FakeDev, ANodeThatIsNoChipIsNamedWithTheReason) {
    touch("gpiochip0");
    const auto found = findBoardChip(dir);
    EXPECT_EQ(found.fd, -1);
    EXPECT_NE(found.error.find(dir + "/gpiochip0"), std::string::npos) << found.error;
    EXPECT_NE(found.error.find("not a GPIO chip"), std::string::npos) << found.error;
}

TEST_F(FakeDev, ChipNumbersOfAnyLengthAreOrderedAsNumbers) {
    // A name too long for any integer type must neither abort nor come first.
    for (const char* name : {"gpiochip123456789012345678901234567890", "gpiochip10", "gpiochip2"}) {
        touch(name);
    }
    const auto found = findBoardChip(dir);
    EXPECT_EQ(found.fd, -1);
    // Compared as text, both other names would come before gpiochip2, since '1' sorts before '2'.
    // The colon ends the name, so a longer number starting with 2 could not match.
    EXPECT_NE(found.error.find(dir + "/gpiochip2:"), std::string::npos)
        << "the lowest number is tried first: " << found.error;
}

TEST(CdevErrors, PermissionNamesTheNodesGroupAndHowToJoinIt) {
    // A scratch file in place of the node, given to a group other than root.
    char path[] = "/tmp/ondrel-cdev-node-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // A uid of -1 leaves the owner as it is; only the group changes.
    if (chown(path, static_cast<uid_t>(-1), 1) != 0) {  // gid 1 is 'daemon' on Debian
        unlink(path);
        GTEST_SKIP() << "cannot give a file to another group here (not root)";
    }
    const std::string line = explainErrno(EACCES, "open", path);
    // Removed only after the message is built, because the group named in it is read from the file
    // at this path.
    unlink(path);
    EXPECT_NE(line.find(std::string("cannot open ") + path + ": Permission denied"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("group 'daemon'"), std::string::npos) << line;
    EXPECT_NE(line.find("sudo usermod -aG daemon $USER"), std::string::npos) << line;
}

// The error number is passed in, so the wording can be checked without a chip or a line that is
// really taken.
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

TEST(CdevErrors, ALineRequestRefusedAsInvalidNamesTheLikelyCause) {
    const struct {
        int offset;
        unsigned chipLines;
        const char* cause;
    } cases[] = {
        {4, 54, "probably a kernel older than 5.10"},
        {60, 54, "the line is beyond the chip's 54 lines, 0 to 53"},
        {4, 0,
         "a kernel older than 5.10, whose GPIO character device lacks the version 2 "
         "interface this program needs, or a line beyond the chip's"},
    };
    for (const auto& c : cases) {
        const std::string line =
            explainLineRequest(EINVAL, c.offset, "as an output", "/dev/gpiochip0", c.chipLines);
        SCOPED_TRACE(line);
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this text.
        EXPECT_EQ(line.rfind("cannot request GPIO line " + std::to_string(c.offset) +
                                 " as an output on /dev/gpiochip0: Invalid argument (",
                             0),
                  0u);
        EXPECT_NE(line.find(c.cause), std::string::npos);
        EXPECT_EQ(line.find("not a GPIO chip"), std::string::npos) << "the chip was identified";
    }
    EXPECT_NE(explainLineRequest(EBUSY, 4, "for edges", "/dev/gpiochip0", 54)
                  .find("in use by another program"),
              std::string::npos);
}

// The last argument is the name under which the line is held. Another program's name brings the
// advice to stop it; the service's own name brings the topic to send through instead, and no
// device tree hint.
TEST(LineRequestErrors, ABusyLineNamesItsHolderAndPointsToARunningService) {
    const std::string other =
        explainLineRequest(EBUSY, 4, "for edges", "/dev/gpiochip0", 54, "lirc-rx");
    EXPECT_NE(other.find("in use by another program, 'lirc-rx': stop it"), std::string::npos)
        << other;

    const std::string service =
        explainLineRequest(EBUSY, 4, "for edges", "/dev/gpiochip0", 54, "ondrel serve");
    EXPECT_NE(service.find("'ondrel serve'"), std::string::npos) << service;
    EXPECT_NE(service.find("ondrel/<host>/send"), std::string::npos) << service;
    EXPECT_EQ(service.find("device tree"), std::string::npos) << service;
}

// What the backend writes to standard error while f runs.
std::string stderrOf(const std::function<void()>& f) {
    // Flushes what was written earlier to the real standard error, so that it does not end up in
    // the capture.
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    // Keeps a second descriptor for the real standard error, the only way back once dup2 has
    // replaced descriptor 2.
    const int saved = dup(2);
    dup2(fileno(capture), 2);
    f();
    // Must come before descriptor 2 is restored, or text still buffered would miss the capture.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    // Descriptor 2 shared its file offset with capture, so the offset now stands after the last
    // byte written; without the rewind nothing would be read.
    std::rewind(capture);
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) {
        text.append(buf, n);
    }
    std::fclose(capture);
    return text;
}

size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The 1500 writes alternate between three pins, so remembering just the last pin reported would
// not keep the count at 3. The next test uses other pins, whose messages cannot have been used up
// here.
TEST(CdevWrites, APinWithoutALineIsSaidOncePerPinHoweverOftenItIsWritten) {
    // A send writes about 500 times.
    const std::string err = stderrOf([] {
        for (int i = 0; i < 500; i++) {
            digitalWrite(40, i & 1);
            digitalWrite(-3, i & 1);
            digitalWrite(19, i & 1);
        }
    });
    EXPECT_EQ(lineCount(err), 3u) << err;
    for (const char* pin : {"pin 40 has", "pin -3 has", "pin 19 has"}) {
        EXPECT_NE(err.find(std::string("digitalWrite: ") + pin + " no GPIO line"),
                  std::string::npos)
            << err;
    }
}

// Each case has its own reason for the pin not being an output, and the message must tell them
// apart: no line exists, pinMode was tried and failed, or pinMode was never called.
TEST(CdevWrites, AWriteToAPinThatIsNoOutputSaysWhyOnce) {
    const struct {
        const char* what;
        int pin;
        bool callPinMode;
        const char* said;
    } cases[] = {
        // 17 to 20 have no line: pinMode said so, and pinMode again would not help.
        {"a pin without a line", 17, true, "digitalWrite: pin 17 has no GPIO line"},
        // Here it fails for want of setup; on a board, as a busy line.
        {"a pinMode that failed", 5, true,
         "digitalWrite: pin 5 is not an output: its pinMode(5, 1) failed"},
        {"no pinMode at all", 6, false,
         "digitalWrite: pin 6 is not an output (pinMode(6, 1) first)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err = stderrOf([&] {
            if (c.callPinMode) {
                pinMode(c.pin, 1);
            }
            for (int i = 0; i < 10; i++) {
                digitalWrite(c.pin, i & 1);
            }
        });
        // With pinMode called, one line is its own complaint and one covers all ten writes;
        // without it, only the line from the writes remains.
        EXPECT_EQ(lineCount(err), c.callPinMode ? 2u : 1u) << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        if (c.callPinMode) {
            // The word "first" belongs to the advice to call pinMode, which would mislead a caller
            // who has already done so.
            EXPECT_EQ(err.find("first"), std::string::npos) << "pinMode was made: " << err;
        }
    }
}

}  // namespace
