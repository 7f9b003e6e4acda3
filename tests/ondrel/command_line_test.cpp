// What every subcommand of `ondrel` shares, as a black box: the common options
// before or after the subcommand's name, output that is lost reported as a
// failure, and standard descriptors left closed by the caller.
#include <string>
#include <vector>

#include "harness.h"
#include "send_support.h"

namespace ondrel_test {
namespace {

const char* const kBell = R"([bell]
kind = "button"
protocol = 1
bits = 24
pulse_us = 368
code = 9524879
)";
const char* const kBellListed = "bell  button  protocol 1, 24 bits, 368 us  0x91568F (9524879)\n";

const char* const kKitchen = R"([kitchen]
kind = "pair"
protocol = 1
bits = 24
pulse_us = 369
on = 21
off = 20
)";

class CommandLine : public AirTest {
protected:
    void SetUp() override {
        AirTest::SetUp();
        bell = path("bell.toml");
        kitchen = path("kitchen.toml");
        writeFile(bell, kBell);
        writeFile(kitchen, kKitchen);
    }

    // `ondrel ARGS` with the shell's redirection of its descriptors.
    Process::Options redirected(const std::string& redirection,
                                const std::vector<std::string>& args) const {
        Process::Options o;
        o.program = "/bin/sh";
        o.args = {"-c", "exec \"$0\" \"$@\" " + redirection, tool()};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env = airEnv();
        return o;
    }

    std::string bell;
    std::string kitchen;
};

// As in git: `ondrel --codes FILE learn ...` is `ondrel learn ... --codes
// FILE`, and of two the last one wins.
TEST_F(CommandLine, CommonOptionsGoBeforeOrAfterTheCommand) {
    const std::vector<std::string> lists[] = {
        {"--codes", bell, "codes", "--text"},
        {"codes", "--text", "--codes", bell},
        {"--codes", kitchen, "codes", "--text", "--codes", bell},
        {"--codes", kitchen, "--codes", bell, "codes", "--text"},
        {"--rx", "GPIO4", "--tx", "4", "--codes", bell, "codes", "--text"},
    };
    for (const auto& args : lists) {
        SCOPED_TRACE(args.front() + " " + args[1] + " " + args[2]);
        const Outcome r = runOnAir(tool(), args);
        EXPECT_EQ(r.ending.status, 0) << describe(r.ending) << r.err;
        EXPECT_EQ(r.out, kBellListed);
        EXPECT_EQ(r.err, "");
    }

    // A wrong one is said in the words typed, in their order, and blames no
    // subcommand for what came before it.
    const std::pair<std::vector<std::string>, std::string> refusals[] = {
        {{"--rx", "17", "listen"},
         "ondrel: --rx: pin 17 is not on the board (pins 0 to 16 and 21 to 31; see the pin "
         "table)"},
        {{"--tx", "GPIO99", "send", "21"}, "ondrel: --tx: no pin of the board is GPIO99"},
        {{"--codes", "", "codes"}, "ondrel: --codes needs a file name"},
        {{"--bogus", "listen"}, "ondrel: unexpected argument '--bogus'"},
        {{"--bogus", "x", "listen"}, "ondrel: unexpected arguments '--bogus x'"},
        {{"--rx", "4", "lisen"}, "ondrel: unknown command 'lisen' (see 'ondrel help')"},
        {{"--codes", bell}, "ondrel: no command given (see 'ondrel help')"},
        {{"listen", "a", "b"}, "ondrel: listen: unexpected arguments 'a b'"},
        {{"--rx", "4", "listen", "--rx"}, "ondrel: listen: --rx needs a value"},
        // Bytes that are not text, shown as such.
        {{"send", "\xff\x1b[2J"},
         "ondrel: send: '\\xff\\x1b[2J' is neither a code nor a name (a letter, then letters, "
         "digits, '-' and '_')"},
    };
    for (const auto& [args, message] : refusals) {
        SCOPED_TRACE(message);
        const Outcome r = runOnAir(tool(), args);
        EXPECT_EQ(r.ending.status, 2) << describe(r.ending);
        EXPECT_EQ(r.err, message + "\n");
        EXPECT_EQ(r.out, "");
    }

    const std::string help = runOnAir(tool(), {"--help"}).out;
    for (const char* option : {"--rx PIN", "--tx PIN", "--codes FILE"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option << " in " << help;
    }
}

// A write to standard output that fails is a failure, as in coreutils: one
// line on standard error and status 1, for every command that prints; what
// the command did besides printing is done.
TEST_F(CommandLine, LostOutputIsAFailure) {
    struct Case {
        std::vector<std::string> args;
        std::string prefix;  // of the message
    };
    const Case cases[] = {
        {{"codes", "--text", "--codes", bell}, "ondrel: codes: "},
        {{"codes", "--json", "--codes", bell}, "ondrel: codes: "},
        {{"codes", "--text", "--codes", path("none.toml")}, "ondrel: codes: "},
        {{"--version"}, "ondrel: "},
        {{"--help"}, "ondrel: "},
        {{"help"}, "ondrel: help: "},
        {{"help", "send"}, "ondrel: help: "},
        {{"send", "--help"}, "ondrel: send: "},
        {{"forget", "kitchen", "--codes", kitchen}, "ondrel: forget: "},
    };
    const std::pair<std::string, std::string> outputs[] = {
        {"> /dev/full", "No space left on device"},
        {">&-", "Bad file descriptor"},
    };
    for (const auto& [redirection, reason] : outputs) {
        writeFile(kitchen, kKitchen);
        for (const Case& c : cases) {
            SCOPED_TRACE(redirection + " " + c.args[0] + " " + c.args.back());
            const Outcome r = run(redirected(redirection, c.args));
            EXPECT_EQ(r.ending.status, 1) << describe(r.ending);
            EXPECT_EQ(r.err, c.prefix + "cannot write to standard output: " + reason + "\n");
        }
        EXPECT_EQ(readFile(kitchen), "") << "forget did not forget";
    }
    // What fails for another reason keeps its own status, and says both.
    const Outcome r = run(redirected("> /dev/full", {"forget", "hall", "--codes", bell}));
    EXPECT_EQ(r.ending.status, 2) << describe(r.ending);
    EXPECT_EQ(r.err,
              "ondrel: forget: no learned code 'hall' in " + bell + " (see 'ondrel codes')\n");
}

// Descriptors 0 to 2 that the caller closed stay closed for what the command
// reads and writes: nothing opened later takes their number, and using them
// fails, which is said.
TEST_F(CommandLine, ClosedStandardDescriptorsStayClosed) {
    Process& listener = start("/bin/sh", {"-c", "exec \"$0\" listen --json >&-", tool()});
    waitForReceivers(1);
    play({pressOf(1, 350, 21)});
    const auto ending = listener.waitExit();
    ASSERT_TRUE(ending) << "listen went on printing into nothing";
    EXPECT_EQ(ending->status, 1) << describe(*ending);
    EXPECT_EQ(listener.err(),
              "ondrel: listen: cannot write to standard output: Bad file descriptor\n");

#if ONDREL_TEST_UNDER_EMULATOR
    // A foreign binary runs through binfmt_misc, whose open-binary flag has
    // the kernel open the program's file for qemu-user on the lowest free
    // descriptor, 0 here: the tool finds a standard input that is open (and
    // reads the program's bytes), so what this checks cannot be seen there.
    GTEST_SKIP() << "under an emulator descriptor 0 holds the emulator's own file";
#endif
    Outcome sent;
    const Recording onAir = record([&] {
        sent = run(redirected("<&-", {"send", "-", "--codes", bell}));
    });
    EXPECT_EQ(sent.ending.status, 1) << describe(sent.ending);
    EXPECT_EQ(sent.err, "ondrel: send: cannot read standard input: Bad file descriptor\n");
    EXPECT_TRUE(onAir.empty()) << toOok(onAir);

    // With standard error closed too, a refusal still has its status.
    const Outcome quiet = run(redirected("2>&- >&-", {"codes", "--codes", "/dev/zero"}));
    EXPECT_EQ(quiet.ending.status, 2) << describe(quiet.ending);
}

}  // namespace
}  // namespace ondrel_test
