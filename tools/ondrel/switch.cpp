// ondrel switch: turns a remote-controlled socket on or off through one of
// the class's four switch schemes, or through the self-learning family
// (scheme e), in frames that left on time.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command.h"
#include "app/protocols.h"
#include "app/selflearning.h"
#include "app/sender.h"
#include "common.h"
#include "library/Ondrel.h"

namespace ondrel::tool {
namespace {

struct SwitchOptions {
    std::vector<std::string> args;  // SCHEME, its arguments, on|off
    std::string protocol;
    std::string pulse;
    std::string repeat;
    bool group = false;
};

// The A scheme's builder reads any character as a switch that is on, and a
// short string as switches that are on: the tool is what checks.
void dipSwitches(const char* what, const std::string& text) {
    // Both tests are needed: the search finds nothing wrong in an empty string or in "1101", so
    // the length check rejects those, while "11012" has the right length and fails the search.
    if (text.size() != 5 || text.find_first_not_of("01") != std::string::npos) {
        throw UsageError(std::string(what) + " must be five DIP switches, each 0 or 1 (got '" +
                         text + "')");
    }
}

// Compares a single character, so lo and hi must lie within 0 to 9. With 1 to 4, "3" gives 3,
// while "04", "+3" and an empty string are refused.
int digit(const char* what, const std::string& text, int lo, int hi) {
    if (text.size() != 1 || text[0] < '0' + lo || text[0] > '0' + hi) {
        throw UsageError(std::string(what) + " must be " + std::to_string(lo) + " to " +
                         std::to_string(hi) + " (got '" + text + "')");
    }
    return text[0] - '0';
}

// With anyCase the range test folds capitals to lower case, but the caller gets the character as
// typed: "C" is tested as 'c' and returned as 'C'. The bounds must therefore be lower case.
char letter(const char* what, const std::string& text, char lo, char hi, bool anyCase) {
    // Empty or longer text becomes '\0', which sorts below 'a', so the range test below also
    // rejects a wrong length.
    const char c = text.size() == 1 ? text[0] : '\0';
    const char lower = anyCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower < lo || lower > hi) {
        throw UsageError(std::string(what) + " must be a letter " + lo + " to " + hi +
                         (anyCase ? " (either case)" : "") + " (got '" + text + "')");
    }
    return c;
}

const char* const kUsage =
    "give a GROUP DEVICE, b ADDRESS CHANNEL, c FAMILY GROUP DEVICE or d GROUP DEVICE, "
    "then on or off";
const char* const kUsageE = "; or e HOUSE UNIT on|off, or e HOUSE UNIT dim LEVEL";

// Sends the command and prints what went out as `what`: the end of every
// scheme.
void sendSwitch(Context& ctx, const app::SendCommand& command, const std::string& what) {
    stopSendingOnSignals();
    ctx.setupBoard();
    Ondrel transmitter;
    transmitter.enableTransmit(ctx.txPin);
    app::SendReport report;
    {
        const SendInProgress sending;
        report = app::sendClean(transmitter, command, ctx.txPin, sendStop());
    }
    if (report.interrupted) {
        ctx.exitStatus = 128 + stopSignal();
        return;
    }
    if (!report.ok()) {
        throw RunError(app::describeFailure(report));
    }
    writeOut("sent " + what + ": " + app::describeSend(command, report) + "\n");
}

// Scheme e: the family's own row, at the pulse and repeat given.
void runSchemeE(Context& ctx, const SwitchOptions& o) {
    if (!o.protocol.empty()) {
        throw UsageError("--protocol does not apply to scheme e: it has its own ('" +
                         std::string(app::kFamilyName) + "')");
    }
    app::SwitchE switchE;
    if (auto e = app::readSwitchE({o.args.begin() + 1, o.args.end()}, o.group, switchE)) {
        throw UsageError(*e);
    }
    const app::Row& row = app::familyRow();
    const app::Word word = app::wordOf(switchE);
    app::SendCommand command;
    app::setRow(command, row);
    command.value = word.value;
    command.bits = static_cast<int>(word.bits);
    command.marked = word.marked;
    command.pulseUs =
        rangeOption("--pulse", o.pulse, app::kMinPulseUs, app::kMaxPulseUs, command.pulseUs);
    command.repeat =
        rangeOption("--repeat", o.repeat, app::kMinRepeat, app::kMaxRepeat, command.repeat);
    if (auto e = app::checkCommand(command)) {
        throw RunError("the family's word does not go out: " + *e);
    }
    sendSwitch(ctx, command, app::switchText(switchE));
}

void runSwitch(Context& ctx, const SwitchOptions& o) {
    if (o.args.empty()) {
        throw UsageError(std::string("no scheme: ") + kUsage + kUsageE);
    }
    const std::string& scheme = o.args[0];
    if (scheme == "e") {
        runSchemeE(ctx, o);
        return;
    }
    if (o.group) {
        throw UsageError("--group goes with scheme e only");
    }
    const size_t wanted = scheme == "c" ? 5 : 4;
    if (scheme != "a" && scheme != "b" && scheme != "c" && scheme != "d") {
        throw UsageError("SCHEME must be a, b, c, d or e (got '" + scheme + "')");
    }
    if (o.args.size() != wanted) {
        throw UsageError("scheme " + scheme + " takes " + std::to_string(wanted - 1) +
                         " arguments (got " + std::to_string(o.args.size() - 1) + "): " + kUsage);
    }
    const std::optional<std::string> state = app::stateFromText(o.args.back());
    if (!state) {
        throw UsageError("the state must be on or off (got '" + o.args.back() + "')");
    }
    const bool on = *state == "on";

    Ondrel builder;
    const char* word = nullptr;
    if (scheme == "a") {
        dipSwitches("GROUP", o.args[1]);
        dipSwitches("DEVICE", o.args[2]);
        word = builder.getCodeWordA(o.args[1].c_str(), o.args[2].c_str(), on);
    } else if (scheme == "b") {
        const int address = digit("ADDRESS", o.args[1], 1, 4);
        const int channel = digit("CHANNEL", o.args[2], 1, 4);
        word = builder.getCodeWordB(address, channel, on);
    } else if (scheme == "c") {
        const char family = letter("FAMILY", o.args[1], 'a', 'p', false);
        const int group = digit("GROUP", o.args[2], 1, 4);
        const int device = digit("DEVICE", o.args[3], 1, 4);
        word = builder.getCodeWordC(family, group, device, on);
    } else {
        const char group = letter("GROUP", o.args[1], 'a', 'd', true);
        const int device = digit("DEVICE", o.args[2], 1, 3);
        word = builder.getCodeWordD(group, device, on);
    }
    if (word == nullptr) {
        throw UsageError("scheme " + scheme + " rejects these arguments");
    }
    const std::string tristate = word;  // the builder's buffer is shared

    const auto parsed = app::fromTriState(tristate);
    if (!parsed) {
        throw RunError("the scheme built '" + tristate + "', which is not a tri-state word");
    }
    // The words of these schemes are the class's: its protocols only.
    const app::Protocols& builtin = app::builtinProtocols();
    const app::Row* row =
        builtin.byNumber(rangeOption("--protocol", o.protocol, 1, builtin.classCount(), 1));
    app::SendCommand command;
    app::setRow(command, *row);
    command.value = parsed->value;
    command.bits = parsed->bits;
    command.pulseUs =
        rangeOption("--pulse", o.pulse, app::kMinPulseUs, app::kMaxPulseUs, command.pulseUs);
    command.repeat =
        rangeOption("--repeat", o.repeat, app::kMinRepeat, app::kMaxRepeat, command.repeat);
    sendSwitch(ctx, command, tristate);
}

}  // namespace

void addSwitchCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub = addSubcommand(app, ctx, "switch",
                                  "Turn a remote-controlled socket on or off by its switch scheme");
    auto o = std::make_shared<SwitchOptions>();
    sub->add_option("ARGS", o->args, "SCHEME, its arguments, then on or off (or dim LEVEL)")
        ->type_name("SCHEME ARGS... on|off");
    sub->add_option(
           "--protocol", o->protocol,
           "Protocol " + app::builtinProtocols().numbersText() + " of schemes a to d (default 1)")
        ->type_name("N");
    sub->add_option("--pulse", o->pulse, "Pulse length, 10 to 10000 (default the protocol's)")
        ->type_name("US");
    sub->add_option("--repeat", o->repeat,
                    "Frames that must leave on time, 1 to 100 (default the protocol's: 10, "
                    "and 5 for scheme e)")
        ->type_name("N");
    sub->add_flag("--group", o->group, "Scheme e: every unit of the house code at once");
    sub->footer(
        "Schemes:\n"
        "  a GROUP DEVICE on|off         DIP switches: five 0/1 each, e.g. a 11011 00100 on\n"
        "  b ADDRESS CHANNEL on|off      rotary switches: 1 to 4 each\n"
        "  c FAMILY GROUP DEVICE on|off  code wheels: family a to p, group and device 1 to 4\n"
        "  d GROUP DEVICE on|off         group a to d, device 1 to 3\n"
        "  e HOUSE UNIT on|off [--group] self-learning sockets: house code 0 to 67108863,\n"
        "                                unit (the remote's button) 1 to 16\n"
        "  e HOUSE UNIT dim LEVEL        a self-learning dimmer: level 0 to 15\n"
        "Ctrl-C or SIGTERM ends the send after the frame on air, the line low (status\n"
        "130 or 143); a pin that cannot transmit is an error (status 1).");
    sub->callback([&ctx, o] { runSwitch(ctx, *o); });
}

}  // namespace ondrel::tool
