// Text from outside: which bytes are UTF-8, how bad ones are shown, and which
// files are read whole.
#include "app/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using ondrel::app::quoteBytes;
using ondrel::app::readSmallFile;
using ondrel::app::SmallFile;
using ondrel::app::validUtf8;

TEST(Text, TellsWellFormedUtf8FromEveryKindOfBadByte) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"kitchen on", true},
        {"K\xc3\xbc"
         "che \xe2\x82\xac \xf0\x9f\x94\x8c",
         true},  // two-, three-, four-byte characters
        {"\xff", false},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"ok\x80", false},            // a continuation byte alone
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validUtf8(c.text), c.valid) << quoteBytes(c.text);
    }
}

TEST(Text, QuotesControlAndInvalidBytesAndKeepsCharacters) {
    EXPECT_EQ(quoteBytes("\xff"), "\\xff");
    EXPECT_EQ(quoteBytes("a\nb\x7f"), "a\\x0ab\\x7f");
    EXPECT_EQ(quoteBytes("K\xc3\xbc"
                         "che"),
              "K\xc3\xbc"
              "che");
    EXPECT_EQ(quoteBytes("\xc3(", 10), "\\xc3(");
    EXPECT_EQ(quoteBytes(std::string(300, 'a'), 4), "aaaa...");
    // What it returns is always valid UTF-8, whatever came in.
    std::string every;
    for (int b = 0; b < 256; b++) {
        every += static_cast<char>(b);
    }
    EXPECT_TRUE(validUtf8(quoteBytes(every, every.size())));
}

class SmallFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ondrel-text-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(SmallFileTest, ReadsARegularFileAndRefusesAnythingElse) {
    const std::string path = dir_ + "/codes.toml";
    std::ofstream(path) << "[bell]\n";
    SmallFile f = readSmallFile(path, 100);
    EXPECT_EQ(f.status, SmallFile::Status::ok);
    EXPECT_EQ(f.text, "[bell]\n");

    EXPECT_EQ(readSmallFile(dir_ + "/none", 100).status, SmallFile::Status::missing);

    f = readSmallFile(path, 3);
    EXPECT_EQ(f.status, SmallFile::Status::refused);
    EXPECT_EQ(f.error, path + ": larger than 3 bytes");

    f = readSmallFile("/dev/zero", 1 << 20);
    EXPECT_EQ(f.status, SmallFile::Status::refused);
    EXPECT_EQ(f.error, "/dev/zero: not a regular file");

    EXPECT_EQ(readSmallFile(dir_, 100).error, dir_ + ": not a regular file");

    // A FIFO is refused at once, without waiting for a writer.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readSmallFile(fifo, 100).error, fifo + ": not a regular file");
}

}  // namespace
