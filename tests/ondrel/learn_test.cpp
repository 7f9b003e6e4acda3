// ondrel learn, codes and forget as processes on a private air: a press heard
// becomes a named code that `ondrel send NAME` puts back on air; the codes
// file is listed, edited, and left alone when it does not parse.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/frames.h"
#include "app/protocols.h"
#include "app/rtl433.h"
#include "app/selflearning.h"
#include "harness.h"
#include "send_support.h"

namespace ondrel_test {
namespace {

class Learn : public AirTest {
protected:
    void SetUp() override {
        AirTest::SetUp();
        codesFile = path("codes.toml");
    }

    // The option goes at the end, so args[0] is still the command. The vector is taken by value,
    // and the caller's list stays as it was.
    std::vector<std::string> withCodes(std::vector<std::string> args) const {
        args.push_back("--codes");
        args.push_back(codesFile);
        return args;
    }

    Outcome ondrel(std::vector<std::string> args) {
        return runOnAir(tool(), withCodes(std::move(args)));
    }

    // Runs `ondrel learn ARGS` while a remote sends code; `redirection` is
    // the shell's, of its descriptors.
    Outcome learnWhilePressed(std::vector<std::string> args, const Package& press,
                              const std::string& redirection = "") {
        args.insert(args.begin(), "learn");
        args = withCodes(args);
        if (!redirection.empty()) {
            args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" " + redirection, tool()});
        }
        Process& learner = start(redirection.empty() ? tool() : "/bin/sh", args);
        waitForReceivers(1);
        play({press});
        const auto ending = learner.waitExit();
        EXPECT_TRUE(ending) << "learn did not end";
        return {learner.out(), learner.err(), ending.value_or(Ending{})};
    }

    std::string codesFile;
};

TEST_F(Learn, LearnThenSendByName) {
    const Outcome learned =
        learnWhilePressed({"bell", "--timeout", "60"}, pressOf(1, 350, 9524879));
    EXPECT_EQ(learned.ending.status, 0) << describe(learned.ending) << learned.err;
    // rfind with position 0 can only match at the very start, so this asks whether the output
    // begins with "heard ".
    EXPECT_EQ(learned.out.rfind("heard ", 0), 0u) << learned.out;
    EXPECT_NE(learned.out.find("press 0x91568F (9524879)"), std::string::npos) << learned.out;
    EXPECT_NE(learned.out.find("\nlearned bell in " + codesFile + "\n"), std::string::npos)
        << learned.out;
    EXPECT_EQ(learned.err, "");
    const std::string file = readFile(codesFile);
    // The whole file is compared, so an extra key or a changed order shows up. The code is stored
    // in decimal although the output shows it in hex first: 0x91568F is 9524879.
    EXPECT_EQ(file,
              "[bell]\nkind = \"button\"\nprotocol = 1\nbits = 24\npulse_us = 350\n"
              "code = 9524879\n");

    Recording onAir;
    // The lambda fills onAir by reference each time it is called, so the recording belongs to the
    // same run as the outcome it returns.
    const Outcome sent = sendOnTime([&] {
        Outcome o;
        onAir = record([&] { o = ondrel({"send", "bell"}); });
        return o;
    });
    // A send that left late says something about the load of the machine and not about the tool,
    // so the test is skipped instead of failed.
    if (leftLate(sent)) {
        GTEST_SKIP() << heldUp(sent);
    }
    EXPECT_EQ(sent.ending.status, 0) << sent.err;
    const std::set<Code> decoded = decodedCodes(onAir);
    // A decoded code is protocol, bit count and value. Comparing the whole set also rules out that
    // anything besides the learned code went on air.
    EXPECT_EQ(decoded, (std::set<Code>{{1, 24, 9524879}})) << describeCodes(decoded);
}

// A socket: learn on, then off; send off puts the off code on air. Learning a
// half again replaces it, and says so.
TEST_F(Learn, LearnAPairThenSendOff) {
    const Outcome on = learnWhilePressed({"kitchen", "ON"}, pressOf(2, 650, 21));
    EXPECT_EQ(on.ending.status, 0) << on.err;
    const Outcome off = learnWhilePressed({"kitchen", "off"}, pressOf(2, 650, 20));
    EXPECT_EQ(off.ending.status, 0) << off.err;
    EXPECT_NE(off.out.find("\nlearned kitchen off in "), std::string::npos) << off.out;
    const Outcome again = learnWhilePressed({"kitchen", "on"}, pressOf(2, 650, 22));
    EXPECT_NE(again.out.find("\nreplaced kitchen on (was 0x000015) in "), std::string::npos)
        << again.out;

    const Outcome listed = ondrel({"codes", "--json"});
    EXPECT_EQ(listed.out,
              "{\"name\":\"kitchen\",\"kind\":\"pair\",\"protocol\":2,\"bits\":24,\"pulse_us\":650,"
              "\"on\":22,\"off\":20}\n");

    Recording onAir;
    const Outcome sent = sendOnTime([&] {
        Outcome o;
        onAir = record([&] { o = ondrel({"send", "kitchen", "off"}); });
        return o;
    });
    if (leftLate(sent)) {
        GTEST_SKIP() << heldUp(sent);
    }
    EXPECT_EQ(sent.ending.status, 0) << sent.err;
    const std::set<Code> decoded = decodedCodes(onAir);
    EXPECT_EQ(decoded, (std::set<Code>{{2, 24, 20}})) << describeCodes(decoded);
}

// One frame is not a clean press: learn waits for two identical decodes, and
// on timeout says so, exits 1 and stores nothing.
TEST_F(Learn, TimesOutOnNothingClean) {
    Package single = pressOf(1, 350, 613, 24, 3);  // decodes once
    const Outcome r = learnWhilePressed({"hall", "--timeout", "2"}, single);
    EXPECT_EQ(r.ending.status, 1) << describe(r.ending);
    EXPECT_EQ(r.err, "ondrel: learn: nothing heard in 2 s; 'hall' not learned\n");
    EXPECT_EQ(r.out, "");
    struct stat st {};
    // stat() has to fail, so even an empty codes file left behind by the timeout would be noticed.
    EXPECT_NE(stat(codesFile.c_str(), &st), 0) << "a codes file was written";
}

TEST_F(Learn, RefusesBadArguments) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"learn", "1abc"},
         "learn: '1abc' is not a name: a letter, then letters, digits, '-' and '_' (at most 64)"},
        {{"learn", "bell", "dim"}, "learn: the state must be on or off (got 'dim')"},
        {{"learn", "bell", "--timeout", "0"}, "learn: --timeout must be 1 to 86400 (got 0)"},
        {{"learn", "bell", "--kind", "pair"},
         "learn: --kind must be button or sensor (got 'pair'); a pair is learned with on or off"},
        {{"learn", "pir", "on", "--sensor"}, "learn: a sensor has no on or off: leave out 'on'"},
        {{"learn"}, "learn: give the NAME to learn, and on or off for a half of a pair"},
        {{"forget", "9x"},
         "forget: '9x' is not a name: a letter, then letters, digits, '-' and '_'"},
        {{"forget", "hall"}, "forget: no learned code 'hall' in CODES (see 'ondrel codes')"},
    };
    for (const auto& [args, expected] : cases) {
        std::string message = expected;
        // CODES stands for the path of the codes file, which is known only at run time. Messages
        // without the word are compared as they stand; 5 is its length.
        const size_t at = message.find("CODES");
        if (at != std::string::npos) {
            message.replace(at, 5, codesFile);
        }
        SCOPED_TRACE(message);
        const Outcome r = ondrel(args);
        EXPECT_EQ(r.err, "ondrel: " + message + "\n");
        // Wrong arguments are refused straight away with status 2. A `learn` that runs but hears
        // nothing ends with 1.
        EXPECT_EQ(r.ending.status, 2) << describe(r.ending);
        EXPECT_EQ(r.out, "");
    }
}

// Fifteen lines, with comments and a blank line that an edit has to respect. The pulse lengths
// differ, 369 and 368 us, so a value taken from the wrong table can be told apart.
const char* const kTwoCodes = R"(# our remotes
[kitchen]            # a socket
kind = "pair"
protocol = 1
bits = 24
pulse_us = 369
on = 21
off = 20

[bell]
kind = "button"      # or "sensor"
protocol = 1
bits = 24
pulse_us = 368
code = 9524879
)";

TEST_F(Learn, CodesListsAndForgetRemoves) {
    writeFile(codesFile, kTwoCodes);
    const Outcome text = ondrel({"codes", "--text"});
    EXPECT_EQ(text.out,
              "kitchen  pair  protocol 1, 24 bits, 369 us  on 0x000015 (21)  off 0x000014 (20)\n"
              "bell  button  protocol 1, 24 bits, 368 us  0x91568F (9524879)\n");
    EXPECT_EQ(text.ending.status, 0);

    const Outcome forgot = ondrel({"forget", "kitchen"});
    EXPECT_EQ(forgot.out, "forgot kitchen\n");
    EXPECT_EQ(forgot.ending.status, 0) << forgot.err;
    // The rest stays as the person wrote it.
    EXPECT_EQ(readFile(codesFile),
              "# our remotes\n[bell]\nkind = \"button\"      # or \"sensor\"\nprotocol = 1\n"
              "bits = 24\npulse_us = 368\ncode = 9524879\n");
    const Outcome json = ondrel({"codes", "--json"});
    EXPECT_EQ(json.out,
              "{\"name\":\"bell\",\"kind\":\"button\",\"protocol\":1,\"bits\":24,\"pulse_us\":368,"
              "\"code\":9524879}\n");
}

// A codes file that does not parse is reported with its line before anything
// else happens (learn does not wait first), and stays byte for byte: status
// 2 when --codes named it, 1 for the default file.
TEST_F(Learn, ACodesFileThatDoesNotParseIsLeftAsItWas) {
    const std::string broken = std::string(kTwoCodes) + "code = 5\n";  // bell has a code already
    writeFile(codesFile, broken);
    for (const auto& args :
         {std::vector<std::string>{"learn", "hall", "--timeout", "60"},
          std::vector<std::string>{"forget", "bell"}, std::vector<std::string>{"codes"}}) {
        SCOPED_TRACE(args[0]);
        const Outcome r = ondrel(args);
        EXPECT_EQ(r.ending.status, 2) << describe(r.ending);
        const std::string prefix = "ondrel: " + args[0] + ": " + codesFile + " line 16: ";
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(readFile(codesFile), broken);

    const std::string config = path("config");
    // mkdir() makes one level at a time, so the parent has to come first.
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((config + "/ondrel").c_str(), 0700), 0);
    writeFile(config + "/ondrel/codes.toml", broken);
    // Run without the helper ondrel(), which would add --codes and so turn this into the other
    // case. The default file is looked up as ondrel/codes.toml below XDG_CONFIG_HOME.
    const Outcome r =
        runOnAir(tool(), {"learn", "hall", "--timeout", "60"}, {"XDG_CONFIG_HOME=" + config});
    EXPECT_EQ(r.ending.status, 1) << describe(r.ending);
    EXPECT_EQ(r.err.rfind("ondrel: learn: " + config + "/ondrel/codes.toml line 16: ", 0), 0u)
        << r.err;
    EXPECT_EQ(readFile(config + "/ondrel/codes.toml"), broken);
}

// Learning where it would drop codes is refused unless --replace says so:
// another kind under the name is known before the wait, and refused at once;
// a pair's other half of another protocol or bit count once the press is
// heard. The refusal says what would be lost, and the file stays as it was.
TEST_F(Learn, RefusesToDropCodesUnlessToldToReplace) {
    writeFile(codesFile, kTwoCodes);
    const std::pair<std::vector<std::string>, std::string> atOnce[] = {
        {{"learn", "kitchen", "--timeout", "60"},
         "kitchen is a pair (on 0x000015, off 0x000014): learning a button there drops both"},
        {{"learn", "bell", "On", "--timeout", "60"},
         "bell is a button (0x91568F): learning the on half of a pair there drops it"},
        {{"learn", "bell", "--sensor", "--timeout", "60"},
         "bell is a button (0x91568F): learning a sensor there drops it"},
    };
    for (const auto& [args, message] : atOnce) {
        SCOPED_TRACE(message);
        const Outcome r = ondrel(args);
        EXPECT_EQ(r.ending.status, 2) << describe(r.ending);
        EXPECT_EQ(r.err, "ondrel: learn: " + message + "; give --replace to do it\n");
        EXPECT_EQ(r.out, "");
    }

    const Outcome wider = learnWhilePressed({"kitchen", "off"}, pressOf(1, 350, 20, 32));
    EXPECT_EQ(wider.ending.status, 1) << describe(wider.ending);
    EXPECT_EQ(wider.out.rfind("heard ", 0), 0u) << wider.out;
    EXPECT_EQ(wider.err,
              "ondrel: learn: kitchen is a pair of protocol 1, 24 bits (on 0x000015): learning an "
              "off code of protocol 1, 32 bits there drops on; give --replace to do it\n");
    EXPECT_EQ(readFile(codesFile), kTwoCodes);

    const Outcome replaced =
        learnWhilePressed({"kitchen", "--replace", "--timeout", "60"}, pressOf(1, 350, 613));
    EXPECT_EQ(replaced.ending.status, 0) << describe(replaced.ending) << replaced.err;
    EXPECT_NE(replaced.out.find("\nreplaced pair kitchen with a button: learned kitchen in "),
              std::string::npos)
        << replaced.out;
    const Outcome listed = ondrel({"codes", "--json"});
    EXPECT_EQ(
        listed.out.substr(0, listed.out.find('\n')),
        R"({"name":"kitchen","kind":"button","protocol":1,"bits":24,"pulse_us":350,"code":613})");
}

// A code heard that is learned under another name already is stored, with a
// warning: the two names would then be one remote's button.
TEST_F(Learn, WarnsOfACodeLearnedUnderAnotherName) {
    writeFile(codesFile, kTwoCodes);
    const Outcome r = learnWhilePressed({"porch", "--timeout", "60"}, pressOf(1, 368, 21));
    EXPECT_EQ(r.ending.status, 0) << describe(r.ending) << r.err;
    EXPECT_EQ(r.err, "ondrel: learn: the code 0x000015 is learned as kitchen on too\n");
    EXPECT_NE(r.out.find("\nlearned porch in "), std::string::npos) << r.out;
}

// What keeps learn from storing its code is said before it waits for a press.
TEST_F(Learn, AFileThatCannotBeWrittenFailsAtOnce) {
    const std::string plain = path("plain");
    writeFile(plain, "");
    std::vector<std::pair<std::string, std::string>> cases{
        {plain + "/codes.toml", plain + "/codes.toml: cannot read: Not a directory"}};
    // Root may write any folder: the folder that refuses is for other users.
    const std::string locked = path("locked");
    if (geteuid() != 0) {
        ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
        cases.emplace_back(locked + "/codes.toml",
                           "cannot write " + locked + "/codes.toml: Permission denied");
        cases.emplace_back(locked + "/new/codes.toml",
                           "cannot write " + locked + "/new/codes.toml: Permission denied");
    }
    for (const auto& [file, message] : cases) {
        SCOPED_TRACE(file);
        const Outcome r = runOnAir(tool(), {"learn", "hall", "--timeout", "60", "--codes", file});
        EXPECT_EQ(r.ending.status, 2) << describe(r.ending);
        EXPECT_EQ(r.err, "ondrel: learn: " + message + "\n");
    }
    EXPECT_EQ(receivers(), 0);
    chmod(locked.c_str(), 0700);
}

// Output that is lost fails the command, and the code is learned all the
// same: nothing heard is lost with it.
TEST_F(Learn, LostOutputFailsButKeepsTheCode) {
    const Outcome r =
        learnWhilePressed({"bell", "--timeout", "60"}, pressOf(1, 350, 9524879), "> /dev/full");
    EXPECT_EQ(r.ending.status, 1) << describe(r.ending);
    EXPECT_EQ(r.err, "ondrel: learn: cannot write to standard output: No space left on device\n");
    EXPECT_EQ(readFile(codesFile),
              "[bell]\nkind = \"button\"\nprotocol = 1\nbits = 24\npulse_us = 350\n"
              "code = 9524879\n");
}

// A codes file is a regular file of a person's size: a device, a FIFO or a
// directory named as one is an error that says so, for every command that
// reads it (status 2 when named; 1 for the default file).
TEST_F(Learn, ACodesFileThatIsNoFileIsRefused) {
    const std::string fifo = path("fifo.toml");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = path("dir.toml");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::vector<std::string> commands[] = {{"codes"},
                                                 {"forget", "bell"},
                                                 {"learn", "hall", "--timeout", "60"},
                                                 {"send", "bell"},
                                                 {"listen"}};
    for (const std::string& file : {std::string("/dev/zero"), fifo, dir}) {
        for (std::vector<std::string> args : commands) {
            SCOPED_TRACE(args[0] + " " + file);
            const std::string command = args[0];
            args.insert(args.end(), {"--codes", file});
            const Outcome r = runOnAir(tool(), args);
            EXPECT_EQ(r.ending.status, 2) << describe(r.ending);
            EXPECT_EQ(r.err, "ondrel: " + command + ": " + file + ": not a regular file\n");
            EXPECT_EQ(r.out, "");
        }
    }
    const std::string config = path("config");
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((config + "/ondrel").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((config + "/ondrel/codes.toml").c_str(), 0700), 0);
    const Outcome r = runOnAir(tool(), {"codes"}, {"XDG_CONFIG_HOME=" + config});
    EXPECT_EQ(r.ending.status, 1) << describe(r.ending);
    EXPECT_EQ(r.err, "ondrel: codes: " + config + "/ondrel/codes.toml: not a regular file\n");
}

// A press of a self-learning remote, house 12345678 unit 3: its five
// frames after a silence.
Package familyPress(ondrel::app::SwitchE::Action action) {
    ondrel::app::SwitchE e;
    e.house = 12345678;
    e.unit = 3;
    e.action = action;
    const ondrel::app::Row& row = ondrel::app::familyRow();
    const ondrel::app::Waveform w =
        ondrel::app::sendWaveform(row, ondrel::app::wordOf(e), row.pulseUs, row.repeat);
    Package p{idle()};
    for (size_t i = 0; i + 1 < w.size(); i += 2) {
        p.push_back(Pulse{w[i], w[i + 1]});
    }
    return p;
}

// A remote of the self-learning family is learned as the pair of its house
// and unit, whichever button was pressed; `send NAME on` then sends its on
// word.
TEST_F(Learn, ASelfLearningRemoteIsLearnedAsItsPair) {
    const Outcome r = learnWhilePressed({"lamp", "--timeout", "60"},
                                        familyPress(ondrel::app::SwitchE::Action::off));
    EXPECT_EQ(r.ending.status, 0) << describe(r.ending) << r.err;
    EXPECT_NE(r.out.find("heard "), std::string::npos);
    EXPECT_NE(r.out.find(" selflearning 32 bits "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("switch e:12345678/3/off\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nlearned lamp on and off in "), std::string::npos) << r.out;
    const std::string file = readFile(codesFile);
    EXPECT_NE(file.find("[lamp]\nkind = \"pair\"\nprotocol = \"selflearning\"\nbits = 32\n"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("on = 790123410  # switch e 12345678 3 on\n"
                        "off = 790123394  # switch e 12345678 3 off\n"),
              std::string::npos)
        << file;
    EXPECT_EQ(r.err, "");
}

// A thermometer that rtl_433 reads is learned as a device: by its model, id
// and channel, with the keys of its readings that Home Assistant shows. A
// half of a pair is no device's; a device is never sent.
TEST_F(Learn, ADeviceThatRtl433ReadsIsLearnedByWhoItIs) {
    if (ondrel::app::findProgram("rtl_433").empty()) {
        GTEST_SKIP() << "rtl_433 not found on PATH (Debian package rtl-433; scripts/deps installs "
                        "it)";
    }
    Package nexus;
    std::string error;
    for (const Package& p :
         parseOok(readFile(std::string(Programs::capturesDir()) + "/devices/nexus_01_gfile001.ook"),
                  &error)) {
        nexus.insert(nexus.end(), p.begin(), p.end());
    }
    nexus.insert(nexus.begin(), idle());
    const Outcome half = learnWhilePressed({"lamp", "on", "--timeout", "3"}, nexus);
    EXPECT_EQ(half.ending.status, 1) << describe(half.ending);
    EXPECT_EQ(half.err, "ondrel: learn: nothing heard in 3 s; 'lamp' not learned\n");

    const Outcome r = learnWhilePressed({"garden", "--timeout", "60"}, nexus);
    EXPECT_EQ(r.ending.status, 0) << describe(r.ending) << r.err;
    EXPECT_EQ(r.out.substr(0, 6), "heard ");
    EXPECT_NE(r.out.find(" press Nexus-TH id 181 channel 2: battery_ok 0, temperature_C 19.0, "
                         "humidity 71\nlearned garden (Nexus-TH id 181 channel 2) in "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(readFile(codesFile),
              "[garden]\nkind = \"device\"\nmodel = \"Nexus-TH\"\nid = 181\nchannel = 2\n"
              "keys = [\"battery_ok\", \"temperature_C\", \"humidity\"]\n");
    EXPECT_EQ(ondrel({"codes", "--text"}).out,
              "garden  device  Nexus-TH id 181 channel 2  keys battery_ok, temperature_C, "
              "humidity\n");
    EXPECT_EQ(ondrel({"codes", "--json"}).out,
              R"({"name":"garden","kind":"device","model":"Nexus-TH","id":181,"channel":2,)"
              R"("keys":["battery_ok","temperature_C","humidity"]})"
              "\n");
    const Outcome send = ondrel({"send", "garden"});
    EXPECT_EQ(send.ending.status, 2) << describe(send.ending);
    EXPECT_EQ(send.err,
              "ondrel: send: name: 'garden' is a device that rtl_433 reads: it is heard, never "
              "sent\n");
    const Outcome button = ondrel({"learn", "garden", "--timeout", "60"});
    EXPECT_EQ(button.err,
              "ondrel: learn: garden is a device (Nexus-TH id 181 channel 2): learning a button "
              "there drops it; give --replace to do it\n");
}

}  // namespace
}  // namespace ondrel_test
