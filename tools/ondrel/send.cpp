// ondrel send: sends a code (as a number, a code word or a learned name), or
// each JSON command line of standard input, in frames that left on time.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/codes.h"
#include "app/command.h"
#include "app/protocols.h"
#include "app/sender.h"
#include "app/text.h"
#include "common.h"
#include "library/Ondrel.h"

namespace ondrel::tool {
namespace {

// Numbers are kept as typed text, so that empty means "not given". runSend needs that to refuse an
// option that does not fit the kind of send, and to fill in defaults that depend on other options.
struct SendOptions {
    std::vector<std::string> args;  // CODE, NAME [on|off], or -
    std::string protocol;
    std::string pulse;
    std::string bits;
    std::string repeat;
    std::string bitstring;
    std::string tristate;
};

// false when a stop signal ended the send (after its frame on air).
bool sendOne(const Context& ctx, Ondrel& transmitter, const app::SendCommand& command,
             const std::string& label) {
    app::SendReport report;
    {
        const SendInProgress sending;
        report = app::sendClean(transmitter, command, ctx.txPin, sendStop());
    }
    if (report.interrupted) {
        return false;
    }
    if (!report.ok()) {
        throw RunError(label + app::describeFailure(report));
    }
    writeOut("sent " + label + app::describeSend(command, report) + "\n");
    return true;
}

// Every line a command; a bad one is reported with its number and skipped.
void sendLines(Context& ctx, Ondrel& transmitter) {
    app::Codes codes;
    std::string codesError;
    try {
        codes = app::Codes::load(ctx.codesPath);
    } catch (const app::CodesError& e) {
        codesError = e.what();  // matters only to a line that sends by name
    }
    // An endless line costs the cap, not the memory it would take.
    app::LineReader lines(STDIN_FILENO, app::kMaxCommandBytes);
    std::string line;
    unsigned long number = 0;
    bool bad = false;
    while (stopSignal() == 0) {
        const app::LineReader::Status status = lines.next(line);
        if (status == app::LineReader::Status::end) {
            break;
        }
        if (status == app::LineReader::Status::failed) {
            if (lines.error() != EINTR) {  // a signal: its handler says what ends
                ctx.warn("cannot read standard input: " + app::errnoText(lines.error()));
                bad = true;
            }
            break;
        }
        number++;
        const std::string at = "line " + std::to_string(number) + ": ";
        if (status == app::LineReader::Status::tooLong) {
            ctx.warn(at + "longer than " + std::to_string(app::kMaxCommandBytes) + " bytes (got " +
                     std::to_string(lines.length()) + ")");
            bad = true;
            continue;
        }
        const app::ParseResult r = app::parseCommand(line, codes);
        if (r.status == app::ParseResult::Status::skip) {
            continue;
        }
        if (r.status == app::ParseResult::Status::error) {
            const bool byName = r.error.rfind("name: no learned code", 0) == 0;
            ctx.warn(at + (byName && !codesError.empty() ? codesError : r.error));
            bad = true;
            continue;
        }
        const std::string label =
            r.command.name.empty()
                ? std::string()
                : r.command.name + (r.command.state.empty() ? "" : " " + r.command.state) + ": ";
        try {
            if (!sendOne(ctx, transmitter, r.command, label)) {
                break;
            }
        } catch (const RunError& e) {
            ctx.warn(at + e.what());
            bad = true;
        }
        std::fflush(stdout);
    }
    if (bad) {
        ctx.exitStatus = 1;
    }
}

// The row of --protocol: a number of the class's, or a name. The codes file
// is read only for a name that no built-in row has.
app::Row protocolOption(const Context& ctx, const std::string& text) {
    const app::Protocols& builtin = app::builtinProtocols();
    if (text.empty()) {
        return *builtin.byNumber(1);
    }
    const app::Row* row = builtin.find(text);
    if (row != nullptr) {
        return *row;
    }
    const bool number = text.find_first_not_of("-0123456789") == std::string::npos;
    const app::Codes codes = number ? app::Codes{} : openCodes(ctx);
    if (auto e = app::readProtocolText("--protocol", text, codes.protocols(), row)) {
        throw UsageError(*e);
    }
    return *row;
}

std::string codeRange(const app::Row& row, const std::string& typed) {
    return "CODE must be 0 to " + std::to_string(app::mostCode(row)) +
           ", in decimal or 0x hex (got '" + typed + "')";
}

// --bits for a code of the row: the class's protocols take 1 to 32 (24 by
// default), any other its own count.
int bitsOption(const std::string& text, const app::Row& row) {
    if (row.number != 0) {
        return rangeOption("--bits", text, app::kMinBits, app::kMaxBits, app::kDefaultBits);
    }
    if (text.empty()) {
        return static_cast<int>(row.bits);
    }
    int bits = 0;
    if (auto e = app::readRange("--bits", text, app::kMinBits, app::kMaxRowBits, bits)) {
        throw UsageError(*e);
    }
    if (auto e = app::checkBits("--bits", row, bits)) {
        throw UsageError(*e);
    }
    return bits;
}

void runSend(Context& ctx, const SendOptions& o) {
    const bool fromStdin = o.args.size() == 1 && o.args[0] == "-";
    const bool word = !o.bitstring.empty() || !o.tristate.empty();
    if (!o.bitstring.empty() && !o.tristate.empty()) {
        throw UsageError("--bitstring and --tristate: give one of them");
    }
    if (o.args.empty() && !word) {
        throw UsageError("nothing to send: give a CODE, a NAME, '-', --bitstring or --tristate");
    }
    if (word && !o.args.empty()) {
        throw UsageError("unexpected argument '" + o.args[0] + "' beside --" +
                         (o.bitstring.empty() ? "tristate" : "bitstring"));
    }

    app::SendCommand command;
    std::string label;
    if (fromStdin) {
        for (const auto& [name, text] :
             {std::pair<const char*, const std::string&>{"--protocol", o.protocol},
              {"--pulse", o.pulse},
              {"--bits", o.bits},
              {"--repeat", o.repeat}}) {
            if (!text.empty()) {
                throw UsageError(std::string(name) +
                                 " does not apply to '-': each line gives its own");
            }
        }
    } else if (word) {
        if (!o.bits.empty()) {
            throw UsageError("--bits does not apply to a code word: its length is the bit count");
        }
        const app::Row row = protocolOption(ctx, o.protocol);
        const int most = row.number != 0 ? app::kMaxBits : static_cast<int>(app::kMaxRowBits);
        const auto parsed = o.bitstring.empty() ? app::fromTriState(o.tristate)
                                                : app::fromBitString(o.bitstring, most);
        if (!parsed) {
            throw UsageError(o.bitstring.empty()
                                 ? "--tristate takes 1 to 16 characters 0, 1 or F (got '" +
                                       o.tristate + "')"
                                 : "--bitstring takes 1 to " + std::to_string(most) +
                                       " characters 0 or 1 (got '" + o.bitstring + "')");
        }
        app::setRow(command, row);
        command.value = parsed->value;
        command.bits = parsed->bits;
        command.marked = app::isMarkedForm(row, static_cast<unsigned>(parsed->bits));
    } else if (const auto code = app::parseCodeText(o.args[0], UINT64_MAX)) {
        if (o.args.size() > 1) {
            throw UsageError("unexpected argument '" + o.args[1] + "' after the code");
        }
        const app::Row row = protocolOption(ctx, o.protocol);
        if (*code > app::mostCode(row)) {
            throw UsageError(codeRange(row, o.args[0]));
        }
        app::setRow(command, row);
        command.value = *code;
        command.bits = bitsOption(o.bits, row);
        command.marked = app::isMarkedForm(row, static_cast<unsigned>(command.bits));
    } else if (app::validName(o.args[0])) {
        if (o.args.size() > 2) {
            throw UsageError("unexpected argument '" + o.args[2] + "' after the state");
        }
        for (const auto& [name, text] :
             {std::pair<const char*, const std::string&>{"--protocol", o.protocol},
              {"--pulse", o.pulse},
              {"--bits", o.bits}}) {
            if (!text.empty()) {
                throw UsageError(std::string(name) +
                                 " does not apply to a learned code: it has its own");
            }
        }
        const app::Codes codes = openCodes(ctx);
        const app::LearnedCode* learned = codes.find(o.args[0]);
        if (learned == nullptr) {
            throw UsageError("no learned code '" + o.args[0] + "' in " + ctx.codesPath +
                             " (see 'ondrel codes')");
        }
        const std::string state = o.args.size() > 1 ? o.args[1] : "";
        if (auto e = app::fromLearned(*learned, state, command, codes.protocols())) {
            throw UsageError(*e);
        }
        label = command.name + (command.state.empty() ? "" : " " + command.state) + ": ";
    } else if (!o.args[0].empty() && ((o.args[0][0] >= '0' && o.args[0][0] <= '9') ||
                                      o.args[0][0] == '-' || o.args[0][0] == '+')) {
        throw UsageError(codeRange(protocolOption(ctx, o.protocol), o.args[0]));
    } else if (o.args[0] == "protocols") {
        throw UsageError(app::notANameText(o.args[0]));
    } else {
        throw UsageError("'" + o.args[0] +
                         "' is neither a code nor a name (a letter, then letters, digits, '-' "
                         "and '_')");
    }

    if (!fromStdin) {
        if (command.name.empty()) {
            command.pulseUs = rangeOption("--pulse", o.pulse, app::kMinPulseUs, app::kMaxPulseUs,
                                          command.pulseUs);
        }
        command.repeat =
            rangeOption("--repeat", o.repeat, app::kMinRepeat, app::kMaxRepeat, command.repeat);
        app::FieldNames names;
        names.protocol = "--protocol";
        names.bits = "--bits";
        names.pulse = "--pulse";
        names.repeat = "--repeat";
        names.value = "CODE";
        if (auto e = app::checkCommand(command, names)) {
            throw UsageError(*e);
        }
    }

    stopSendingOnSignals();
    ctx.setupBoard();
    Ondrel transmitter;
    transmitter.enableTransmit(ctx.txPin);
    if (fromStdin) {
        sendLines(ctx, transmitter);
    } else {
        sendOne(ctx, transmitter, command, label);
    }
    if (stopSignal() != 0) {
        ctx.exitStatus = 128 + stopSignal();
    }
}

}  // namespace

void addSendCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub = addSubcommand(
        app, ctx, "send",
        "Send a code, a learned code by name, or each JSON command line of standard input");
    auto o = std::make_shared<SendOptions>();
    sub->add_option("ARGS", o->args,
                    "CODE (decimal or 0x hex), NAME [on|off] of a learned code, or - to read "
                    "JSON lines such as 'ondrel listen --json' prints")
        ->type_name("CODE|NAME [on|off]|-");
    const std::string numbers = app::builtinProtocols().numbersText();
    sub->add_option("--protocol", o->protocol,
                    "Protocol " + numbers + " (default 1), " + app::kFamilyName +
                        ", or a protocol of the codes file by name")
        ->type_name("N|NAME");
    sub->add_option("--pulse", o->pulse, "Pulse length, 10 to 10000 (default the protocol's)")
        ->type_name("US");
    sub->add_option("--bits", o->bits,
                    "Bits of CODE, 1 to 32 (default 24) for protocols " + numbers +
                        "; any other protocol has its own")
        ->type_name("N");
    sub->add_option("--repeat", o->repeat,
                    "Frames that must leave on time, 1 to 100 (default the protocol's: 10 for " +
                        numbers + "); a late frame is sent again, up to three times N in all")
        ->type_name("N");
    sub->add_option("--bitstring", o->bitstring,
                    "Send this code word of 0 and 1 (1 to 32 bits, 64 where the protocol takes "
                    "them)")
        ->type_name("WORD");
    sub->add_option("--tristate", o->tristate,
                    "Send this tri-state word of 0, 1 and F (1 to 16 characters)")
        ->type_name("WORD");
    sub->footer(
        "Examples:\n"
        "  ondrel send 0x000015             24 bits, protocol 1\n"
        "  ondrel send 21 --protocol 2 --pulse 640\n"
        "  ondrel send --protocol x10 0x708F00FF   a [protocols.x10] of the codes file\n"
        "  ondrel send kitchen off          a learned pair\n"
        "  ondrel listen --json | ondrel send -   send again what was heard\n"
        "A line of '-' has value or code, or name and state, and may give protocol\n"
        "(a number, or a name: \"x10\"), bits, pulse_us and repeat; other keys are\n"
        "ignored and release events skipped.\n"
        "A line is one JSON object of UTF-8 text, each key once, at most " +
        std::to_string(app::kMaxCommandBytes) +
        " bytes.\n"
        "Ctrl-C or SIGTERM ends a send after the frame on air, the line low (status\n"
        "130 or 143); a pin that cannot transmit is an error (status 1).");
    sub->callback([&ctx, o] { runSend(ctx, *o); });
}

}  // namespace ondrel::tool
