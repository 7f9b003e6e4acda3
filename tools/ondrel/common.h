// What every subcommand of `ondrel` shares: the common options, the board
// setup, the output format and the way errors end the program.
//
// A subcommand lives in a file of its own that defines one registration
// function, `void addXCommand(CLI::App& app, Context& ctx)`, called from
// main.cpp. It creates its subcommand with addSubcommand() (which adds the
// common options), declares its own options and sets a callback that does the
// work. The callback reports a failure by throwing UsageError (exit status 2:
// what the user typed is wrong) or RunError (exit status 1: a failure at run
// time); main() prints either as the one line `ondrel: SUB: message`. A
// callback that ends in a partial failure (some lines of `send -` bad, say)
// sets ctx.exitStatus instead and returns.
#ifndef ONDREL_TOOLS_ONDREL_COMMON_H
#define ONDREL_TOOLS_ONDREL_COMMON_H

#include <CLI/CLI.hpp>
#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/codes.h"
#include "app/stream.h"
#include "app/wake.h"

namespace ondrel::tool {

// Exit status 2: an option, a value or a file named on the command line is
// wrong. The message names it: "--bits must be 1 to 32 (got 33)".
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Exit status 1: a failure at run time (the board, a send, a timeout, a bad
// line of standard input, a codes file that does not parse).
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Format { Auto, Text, Json };

struct Context {
    // --rx / --tx, in the programs' numbering; GPIO<n> is translated.
    int rxPin = 7;
    int txPin = 1;
    // --codes, or the default below when not given.
    std::string codesPath;
    bool codesGiven = false;
    // --json / --text, for the subcommands that offer them.
    Format format = Format::Auto;
    // The subcommand that runs, for messages.
    std::string command;
    // What main() returns when the callback returns normally.
    int exitStatus = 0;

    // JSON lines, unless --text was given or standard output is a terminal
    // and --json was not.
    bool json() const;

    // Prepares the board (wiringPiSetup). Only subcommands that use the
    // board call it. Throws RunError when the board cannot be set up.
    void setupBoard() const;

    // Prints "ondrel: SUB: message" on standard error, without ending
    // anything: for warnings and for the bad lines of a stream.
    void warn(const std::string& message) const;
};

// The default codes file: $XDG_CONFIG_HOME/ondrel/codes.toml, or
// ~/.config/ondrel/codes.toml when that is unset, empty or relative.
std::string defaultCodesPath();

// The learned codes of --codes (or the default file; a missing file is an
// empty list). A file that cannot be read or parsed is a UsageError when
// --codes named it, a RunError otherwise; the message names file and line.
app::Codes openCodes(const Context& ctx);

// A pin as typed for `option`: a number in the programs' numbering that the
// board's pin table has, or GPIO<n> (any case) for Broadcom line n. Throws
// UsageError naming the option.
int parsePin(const std::string& option, const std::string& text);

// Adds the options common to every subcommand (--rx, --tx, --codes) to app:
// to each subcommand, and to the program itself, so that they work before
// the subcommand's name as after it (`ondrel --rx 4 listen`), the last one
// given winning.
void addCommonOptions(CLI::App& app, Context& ctx);

// Creates subcommand `name` with the common options.
CLI::App* addSubcommand(CLI::App& app, Context& ctx, const std::string& name,
                        const std::string& description);

// A check for a whole-number option from lo to hi, worded the tool's way:
// `--bits must be 1 to 32 (got 33)`. Use as ->check(wholeRange(1, 32)).
CLI::Validator wholeRange(long long lo, long long hi);

// A whole-number option given as text: `fallback` when empty, else a number
// from lo to hi, or a UsageError worded as wholeRange() words it.
int rangeOption(const std::string& name, const std::string& text, long long lo, long long hi,
                int fallback);

// Adds --json and --text to a subcommand that prints events or lists.
void addFormatOptions(CLI::App* sub, Context& ctx);

// Descriptors 0 to 2 that the caller left closed are opened on /dev/null, so
// that nothing opened later (an eventfd, the codes file) takes the place of
// standard output. For the wrong direction, as gnulib's stdopen does: a
// write to a closed standard output still fails, and is reported.
void openStandardDescriptors();

// What a command prints on standard output goes through writeOut(). The
// first write that fails is kept with its reason; finishOutput() reports it
// at exit, so that lost output never passes for success.
void writeOut(std::string_view text);
// True once a write to standard output has failed (a command that would go
// on printing into nothing stops).
bool outputFailed();
// Flushes standard output and checks it, as coreutils' close_stdout does:
// after a lost write, says "cannot write to standard output: REASON" on
// standard error and returns 1 (or `status`, when that is a failure already).
int finishOutput(const Context& ctx, int status);

// The decoders of the receive stream, as listen, learn and serve take them:
// --decoders LIST (as typed; empty: every one that is available) and
// --rtl433-option ARG, repeatable, each one argument of rtl_433's.
struct DecoderOptions {
    std::string decoders;
    std::vector<std::string> rtl433;
};
void addDecoderOptions(CLI::App* sub, DecoderOptions& o);
// Why the options cannot be used, naming the option in `key` ("decoders",
// "rtl433-option"); empty when they can, and then set in `out`.
std::string checkDecoderOptions(const DecoderOptions& o, app::StreamOptions& out, std::string& key);
// The same, a UsageError naming the option.
void readDecoderOptions(const DecoderOptions& o, app::StreamOptions& out);

// From here on SIGINT and SIGTERM set stopRequested() and raise `wake`, so
// that a command waiting on it ends its loop. The wake-up must outlive
// main(): a signal may come while the process ends.
void stopOnSignals(app::Wake& wake);
bool stopRequested();

// For a command that transmits: a transmitter left keyed jams the band for
// everyone near. From here on SIGINT and SIGTERM drive every output low and
// then end the program by that signal, as they would without a handler;
// but while a SendInProgress lives, the first of them only sets sendStop(),
// and the send ends after the frame on air (a second one ends the program
// at once, its outputs low). The command then exits with 128 + stopSignal().
void stopSendingOnSignals();
class SendInProgress {
public:
    SendInProgress();
    ~SendInProgress();
    SendInProgress(const SendInProgress&) = delete;
    SendInProgress& operator=(const SendInProgress&) = delete;
};
const std::atomic<bool>* sendStop();
int stopSignal();  // 0 until a stop signal came

}  // namespace ondrel::tool

#endif
