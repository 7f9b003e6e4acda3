// An independent decoder agrees: what the encoder sends in a row, written as
// OOK pulse data through pulses/'s writer, is read by the real rtl_433 as
// the same frames: the family by its own decoder (-R 51), every other row by
// the flex decoder that flexSpec() gives for it. Skips when rtl_433 is not
// installed (Debian package rtl-433), as on a foreign architecture's stage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/flex.h"
#include "app/frames.h"
#include "app/protocols.h"
#include "app/selflearning.h"
#include "pulses/ook.h"
#include "tests/app/rows.h"

extern char** environ;

namespace ondrel::test {
namespace {

using app::Waveform;
using app::Word;
using nlohmann::json;

std::string findRtl433() {
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/rtl_433";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// The send as one package of pulse data, the way rtl_433 reads a whole
// transmission.
std::string ookOf(const Waveform& send) {
    ook::Package package;
    for (size_t i = 0; i + 1 < send.size(); i += 2) {
        package.push_back({send[i], send[i + 1]});
    }
    return ook::format({package}, "ondrel tests");
}

// rtl_433 with the pulse data on its standard input (so no file name of ours
// can be read as a sample rate); its JSON lines that name a model.
std::vector<json> rtl433(const std::string& program, std::vector<std::string> args,
                         const std::string& input) {
    args.insert(args.begin(), program);
    for (const char* a : {"-F", "json", "-M", "time:off", "-r", "OOK:-"}) {
        args.emplace_back(a);
    }
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << errno;
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        ADD_FAILURE() << "cannot start " << program << ": " << spawned;
        return {};
    }
    // rtl_433 prints a line or two per frame: far less than a pipe holds, so
    // the whole input goes in before the output is read.
    for (size_t done = 0; done < input.size();) {
        const ssize_t n = write(in[1], input.data() + done, input.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(in[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "rtl_433 status " << status;
    std::vector<json> lines;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) {
        const json j = json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.contains("model")) {
            lines.push_back(j);
        }
    }
    return lines;
}

class Rtl433Rows : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = findRtl433();
        if (program_.empty()) {
            GTEST_SKIP() << "rtl_433 not found on PATH (Debian package rtl-433; scripts/deps "
                            "installs it)";
        }
    }
    std::vector<json> run(const std::vector<std::string>& args, const Waveform& send) {
        return rtl433(program_, args, ookOf(send));
    }
    std::string program_;
};

// rtl_433 reads the house code, state and group as sent. It shows the unit
// field inverted and split: channel * 4 + unit = 15 - field = 16 - UNIT.
TEST_F(Rtl433Rows, ReadsTheFamilysFramesAsSent) {
    const Row& row = app::familyRow();
    const struct {
        uint32_t house;
        int unit;
        bool group;
        bool on;
        uint32_t pulseUs;
    } cases[] = {
        {12345678, 3, false, true, row.pulseUs}, {12345678, 3, false, false, row.pulseUs},
        {0, 1, false, true, row.pulseUs},        {app::kMaxHouse, 16, true, false, row.pulseUs},
        {4242, 4, true, true, row.pulseUs},      {4242, 5, false, true, row.pulseUs},
        {31337, 12, false, true, 250},           {31337, 13, false, false, 275},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("house " + std::to_string(c.house) + " unit " + std::to_string(c.unit) +
                     (c.group ? " group" : "") + (c.on ? " on" : " off") + " at " +
                     std::to_string(c.pulseUs) + " us");
        app::SwitchE command;
        command.house = c.house;
        command.unit = c.unit;
        command.group = c.group;
        command.action = c.on ? app::SwitchE::Action::on : app::SwitchE::Action::off;
        const auto decoded =
            run({"-R", "51"}, app::sendWaveform(row, app::wordOf(command), c.pulseUs, row.repeat));
        ASSERT_EQ(decoded.size(), row.repeat);
        for (const json& j : decoded) {
            EXPECT_EQ(j["id"], c.house) << j;
            EXPECT_EQ(j["state"], c.on ? "ON" : "OFF") << j;
            EXPECT_EQ(j["group"], c.group ? 1 : 0) << j;
            EXPECT_EQ(j["channel"].get<int>() * 4 + j["unit"].get<int>(), 16 - c.unit) << j;
        }
    }
}

// The two symbols of each bit, the mark of the dim form among them, as
// rtl_433 reads the gaps of a frame: a 0 is 01, a 1 is 10, the mark 00.
TEST_F(Rtl433Rows, ReadsTheFamilysSymbolsAndItsDimMark) {
    const Row& row = app::familyRow();
    app::SwitchE dim;
    dim.house = 12345678;
    dim.unit = 3;
    dim.action = app::SwitchE::Action::dim;
    dim.level = 7;
    app::SwitchE on = dim;
    on.action = app::SwitchE::Action::on;
    for (const app::SwitchE& command : {on, dim}) {
        const Word word = app::wordOf(command);
        SCOPED_TRACE(word.bits);
        std::string bits;
        for (unsigned i = 0; i < word.bits; i++) {
            const bool one = ((word.value >> (word.bits - 1 - i)) & 1u) != 0;
            bits += word.marked && i == row.markIndex ? "00" : one ? "10" : "01";
        }
        std::string hex;
        for (size_t i = 0; i < bits.size(); i += 4) {
            hex += "0123456789abcdef"[std::stoi(bits.substr(i, 4), nullptr, 2)];
        }
        app::FlexOptions options;
        options.bits = word.bits;
        const auto decoded = run({"-R", "0", "-X", app::flexSpec(row, options)},
                                 app::sendWaveform(row, word, row.pulseUs, row.repeat));
        ASSERT_EQ(decoded.size(), 1u);  // unique: one line for the repeated frames
        EXPECT_EQ(decoded[0]["model"], "selflearning");
        EXPECT_EQ(decoded[0]["data"], hex);
        EXPECT_EQ(decoded[0]["len"], 2 * word.bits);
    }
}

// A row of every kind through the flex decoder that flexSpec() gives for it:
// by gaps or pulse widths, sync first or last, with a trailer or without,
// complemented, up to 64 bits; and the class's rows.
TEST_F(Rtl433Rows, ReadEveryRowThroughItsFlexDecoder) {
    struct Case {
        Row row;
        Word word;
    };
    std::vector<Case> cases = {
        {x10Row(), Word{0x708F00FF, 32, false}},
        {x10Row(), Word{0x00000001, 32, false}},
        {bellRow(), Word{0x12345ABCDEull, 40, false}},
        {gateRow(), Word{0xA5C, 12, false}},
        {wideRow(), Word{0xF0E1D2C3B4A59687ull, 64, false}},
    };
    for (const Row& row : app::classRows()) {
        cases.push_back({row, Word{0xA5C3F0, 24, false}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row.label());
        const auto decoded =
            run({"-R", "0", "-X", app::flexSpec(c.row)},
                app::sendWaveform(c.row, c.word, c.row.pulseUs, std::max(c.row.repeat, 2u)));
        ASSERT_EQ(decoded.size(), 1u) << app::flexSpec(c.row);
        if (c.word.bits <= 32) {
            EXPECT_EQ(decoded[0]["code"], c.word.value) << decoded[0];
        } else {
            std::ostringstream hex;
            hex << std::hex << std::setfill('0') << std::setw(static_cast<int>(c.word.bits / 4))
                << c.word.value;
            EXPECT_EQ(decoded[0]["data"], hex.str()) << decoded[0];
        }
    }
    // rtl_433's own X10 decoder reads the issue's example as button B1 on.
    const auto x10 =
        run({"-R", "22"}, app::sendWaveform(x10Row(), Word{0x708F00FF, 32, false}, 560, 5));
    ASSERT_FALSE(x10.empty());
    EXPECT_EQ(x10[0]["model"], "X10-RF");
    EXPECT_EQ(x10[0]["channel"], "B");
    EXPECT_EQ(x10[0]["id"], 1);
    EXPECT_EQ(x10[0]["state"], "ON");
}

}  // namespace
}  // namespace ondrel::test
