#include "common.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <string>

#include "app/codes.h"
#include "app/command.h"
#include "app/text.h"
#include "gpio/board.h"
#include "gpio/gpio.h"
#include "service/log.h"

namespace ondrel::tool {

// An explicit format wins. Otherwise standard output is tested at each call: a pipe or a regular
// file gives JSON, and so does a descriptor isatty() fails on.
bool Context::json() const {
    switch (format) {
        case Format::Json:
            return true;
        case Format::Text:
            return false;
        case Format::Auto:
            break;
    }
    return isatty(STDOUT_FILENO) == 0;
}

// The consumer name is set before wiringPiSetup(); with command "capture" it is "ondrel capture".
void Context::setupBoard() const {
    // A program that finds our lines busy sees who holds them.
    board::setConsumer(command.empty() ? "ondrel" : "ondrel " + command);
    if (wiringPiSetup() == -1) {
        throw RunError(std::string("cannot set up the board (backend ") + board::backendName() +
                       ")");
    }
}

void Context::warn(const std::string& message) const {
    // Under systemd (serve), the journal files this line as an error.
    const char* priority = log::isJournalStream(STDERR_FILENO) ? "<3>" : "";
    // A message may show what was typed or read: one line, its bad bytes as
    // \xHH, whatever they were.
    const std::string line = app::quoteBytes(message, message.size());
    if (command.empty()) {
        std::fprintf(stderr, "%sondrel: %s\n", priority, line.c_str());
    } else {
        std::fprintf(stderr, "%sondrel: %s: %s\n", priority, command.c_str(), line.c_str());
    }
}

void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
            if (null >= 0 && null != fd) {
                close(null);  // the lowest free one is fd: only a thread could take it first
            }
        }
    }
}

namespace {

bool gOutputFailed = false;
int gOutputErrno = 0;

void noteOutputError(int err) {
    if (!gOutputFailed) {
        gOutputFailed = true;
        gOutputErrno = err;
    }
}

}  // namespace

void writeOut(std::string_view text) {
    // Standard output is line-buffered: a line's write happens here, and
    // errno is its own.
    errno = 0;
    const size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
    if (written != text.size() || std::ferror(stdout) != 0) {
        noteOutputError(errno);
    }
}

bool outputFailed() { return gOutputFailed || std::ferror(stdout) != 0; }

int finishOutput(const Context& ctx, int status) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        noteOutputError(errno);  // 0 when what failed was written past writeOut()
    }
    if (!gOutputFailed) {
        return status;
    }
    ctx.warn("cannot write to standard output" +
             (gOutputErrno != 0 ? ": " + app::errnoText(gOutputErrno) : std::string()));
    return status == 0 ? 1 : status;
}

std::string defaultCodesPath() { return app::defaultCodesPath(); }

// Empty text means the option was not given: the fallback is returned without a check against lo
// and hi.
int rangeOption(const std::string& name, const std::string& text, long long lo, long long hi,
                int fallback) {
    if (text.empty()) {
        return fallback;
    }
    int n = fallback;
    if (auto e = app::readRange(name, text, lo, hi, n)) {
        throw UsageError(*e);
    }
    return n;
}

// The same load failure is a usage error if the user named the file with --codes, and a run error
// for the default path. Call it after parsing, when codesPath and codesGiven are settled.
app::Codes openCodes(const Context& ctx) {
    try {
        return app::Codes::load(ctx.codesPath);
    } catch (const app::CodesError& e) {
        if (ctx.codesGiven) {
            throw UsageError(e.what());
        }
        throw RunError(e.what());
    }
}

namespace {

// A whole decimal number from 0 to INT_MAX, or -1.
int wholeNumber(const std::string& text) {
    // At most nine digits, so the largest value, 999999999, fits an int and stoi cannot throw.
    // Signs and spaces are refused too.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoi(text);
}

}  // namespace

// Either spelling ends as a pin in the programs' numbering, so callers never need to know which
// was typed. "GPIO17" is cut to 17 and mapped by pinForBroadcom(); a bare "GPIO" is too short for
// that branch and fails as a malformed number.
int parsePin(const std::string& option, const std::string& text) {
    if (text.size() > 4 && (text.compare(0, 4, "GPIO") == 0 || text.compare(0, 4, "gpio") == 0)) {
        const int line = wholeNumber(text.substr(4));
        const int pin = line < 0 ? -1 : board::pinForBroadcom(line);
        if (pin < 0) {
            throw UsageError(option + ": no pin of the board is " + text);
        }
        return pin;
    }
    const int pin = wholeNumber(text);
    if (pin < 0) {
        throw UsageError(option + " must be a pin number or GPIO<n> (got '" + text + "')");
    }
    // The lookup serves only as an existence test; its result is dropped.
    if (board::broadcomForPin(pin) < 0) {
        throw UsageError(option + ": pin " + text +
                         " is not on the board (pins 0 to 16 and 21 to 31; see the pin table)");
    }
    return pin;
}

void addCommonOptions(CLI::App& app, Context& ctx) {
    // Each takes effect where it stands, so that of two the last one wins,
    // before the subcommand's name or after it.
    app.add_option_function<std::string>(
           "--rx", [&ctx](const std::string& text) { ctx.rxPin = parsePin("--rx", text); },
           "Receive pin: programs' numbering, or GPIO<n> (default 7)")
        ->type_name("PIN")
        ->trigger_on_parse();
    app.add_option_function<std::string>(
           "--tx", [&ctx](const std::string& text) { ctx.txPin = parsePin("--tx", text); },
           "Transmit pin: programs' numbering, or GPIO<n> (default 1)")
        ->type_name("PIN")
        ->trigger_on_parse();
    app.add_option_function<std::string>(
           "--codes",
           [&ctx](const std::string& path) {
               if (path.empty()) {
                   throw UsageError("--codes needs a file name");
               }
               ctx.codesPath = path;
               ctx.codesGiven = true;
           },
           "Learned codes file (default $XDG_CONFIG_HOME/ondrel/codes.toml)")
        ->type_name("FILE")
        ->trigger_on_parse();
}

CLI::App* addSubcommand(CLI::App& app, Context& ctx, const std::string& name,
                        const std::string& description) {
    CLI::App* sub = app.add_subcommand(name, description);
    addCommonOptions(*sub, ctx);
    return sub;
}

CLI::Validator wholeRange(long long lo, long long hi) {
    const std::string range = std::to_string(lo) + " to " + std::to_string(hi);
    // An empty string returned means the text is accepted. The bounds and message are captured by
    // value because the validator outlives this call.
    return CLI::Validator(
        [lo, hi, range](std::string& text) -> std::string {
            // strtoll sets errno only on failure, so a stale ERANGE would reject a good number.
            errno = 0;
            char* end = nullptr;
            const long long n = std::strtoll(text.c_str(), &end, 10);
            // Empty text needs its own test: strtoll would yield 0 with end at the terminator,
            // which looks like a clean parse. "12x" stops at the x and is refused.
            if (text.empty() || *end != '\0' || errno == ERANGE || n < lo || n > hi) {
                return "must be " + range + " (got " + text + ")";
            }
            return std::string();
        },
        "INT " + range);
}

void addDecoderOptions(CLI::App* sub, DecoderOptions& o) {
    sub->add_option("--decoders", o.decoders,
                    "Decoders to run: class, rows, rtl_433, separated by commas (default: all "
                    "that are installed)")
        ->type_name("LIST");
    sub->add_option("--rtl433-option", o.rtl433,
                    "One argument for rtl_433, e.g. --rtl433-option=-R51 or "
                    "--rtl433-option=-X --rtl433-option='n=x,...'; repeatable")
        ->type_name("ARG")
        ->allow_extra_args(false);
}

std::string checkDecoderOptions(const DecoderOptions& o, app::StreamOptions& out,
                                std::string& key) {
    app::Decoders decoders;
    if (!o.decoders.empty()) {
        if (auto e = app::parseDecoders(o.decoders, decoders)) {
            key = "decoders";
            return *e;
        }
    }
    if (!o.rtl433.empty()) {
        key = "rtl433-option";
        if (!decoders.rtl433) {
            return "needs rtl_433 among the decoders (--decoders " + app::decodersText(decoders) +
                   ")";
        }
        std::string why = app::checkRtl433Options(o.rtl433);
        if (!why.empty()) {
            return why;
        }
    }
    out.decoders = decoders;
    out.rtl433.options = o.rtl433;
    return {};
}

void readDecoderOptions(const DecoderOptions& o, app::StreamOptions& out) {
    std::string key;
    const std::string why = checkDecoderOptions(o, out, key);
    if (!why.empty()) {
        throw UsageError("--" + key + (key == "decoders" ? " " : ": ") + why);
    }
}

void addFormatOptions(CLI::App* sub, Context& ctx) {
    CLI::Option* json = sub->add_flag_callback(
        "--json", [&ctx] { ctx.format = Format::Json; },
        "JSON lines, one object per line (default when output is not a terminal)");
    CLI::Option* text = sub->add_flag_callback(
        "--text", [&ctx] { ctx.format = Format::Text; }, "Text for people (default on a terminal)");
    // The exclusion works in both directions, so giving both flags is a parse error whatever their
    // order.
    json->excludes(text);
}

namespace {

volatile std::sig_atomic_t gStopRequested = 0;
std::atomic<app::Wake*> gStopWakes{nullptr};

void onStopSignal(int) {
    gStopRequested = 1;
    if (app::Wake* w = gStopWakes.load()) {
        w->raise();
    }
}

}  // namespace

void stopOnSignals(app::Wake& wake) {
    gStopWakes.store(&wake);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Once true it stays true, as nothing resets the flag.
bool stopRequested() { return gStopRequested != 0; }

namespace {

std::atomic<bool> gSending{false};
std::atomic<bool> gSendStop{false};
std::atomic<int> gSendStopSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "used in a signal handler");

void onSendSignal(int sig) {
    if (gSending.load() && !gSendStop.exchange(true)) {
        gSendStopSignal.store(sig);
        return;
    }
    board::driveOutputsLow();
    // Ended by the signal itself, as without a handler: the default action
    // comes once the handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void stopSendingOnSignals() {
    struct sigaction action {};
    action.sa_handler = onSendSignal;
    sigemptyset(&action.sa_mask);
    // One handler at a time: the second signal must see the first's flag.
    // No SA_RESTART: a read of standard input that the signal cuts short
    // lets a runtime that defers handlers (ThreadSanitizer's) run it now.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

SendInProgress::SendInProgress() { gSending.store(true); }

SendInProgress::~SendInProgress() { gSending.store(false); }

const std::atomic<bool>* sendStop() { return &gSendStop; }

int stopSignal() { return gSendStopSignal.load(); }

}  // namespace ondrel::tool
