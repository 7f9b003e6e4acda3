// ondrel listen: prints one event per press of a remote (or per frame), as
// JSON lines or text, until SIGINT or SIGTERM.
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "app/event.h"
#include "app/readings.h"
#include "app/stream.h"
#include "common.h"
#include "gpio/board.h"
#include "gpio/gpio.h"
#include "library/Ondrel.h"

namespace ondrel::tool {
namespace {

struct ListenOptions {
    bool raw = false;
    bool release = false;
    bool noDedupe = false;
    uint32_t windowMs = 0;
    uint32_t minRepeats = 1;
    int tolerance = 0;  // 0: the class's own
    std::string protocols;
    DecoderOptions decoders;
};

// The protocols of --protocols, each a number of the class's or a name in
// the table (the codes file's).
std::set<app::ProtocolLabel> parseProtocols(const std::string& text,
                                            const app::Protocols& protocols) {
    std::set<app::ProtocolLabel> list;
    bool named = false;
    bool bad = text.empty() || text.back() == ',';
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const app::ProtocolLabel label(item);
        named = named || !label.isNumber();
        bad = bad || protocols.byLabel(label) == nullptr;
        list.insert(label);
    }
    if (bad) {
        const std::string names = protocols.namesText();
        throw UsageError(
            "--protocols must list protocols " + protocols.numbersText() +
            (named && !names.empty() ? " or names of protocols (" + names + ")" : std::string()) +
            ", separated by commas (got '" + text + "')");
    }
    return list;
}

void print(const Context& ctx, const app::Event& event, bool raw) {
    writeOut((ctx.json() ? app::eventLine(event, raw) : app::eventText(event, raw)) + "\n");
}

// Standard output is where the events go; standard error what the stream
// has to say.
class Printer final : public app::StreamSink {
public:
    Printer(const Context& ctx, bool raw) : ctx_(ctx), raw_(raw) {}
    void onEvent(const app::Event& event) override {
        if (!outputFailed()) {
            print(ctx_, event, raw_);
        }
    }
    void onNotice(const app::StreamNotice& notice) override { ctx_.warn(notice.text); }

private:
    const Context& ctx_;
    bool raw_;
};

void runListen(const Context& ctx, const ListenOptions& o) {
    app::StreamOptions so;
    so.presses.dedupe = !o.noDedupe;
    so.presses.release = o.release;
    so.presses.minRepeats = o.minRepeats;
    so.presses.windowMs = o.windowMs;
    so.presses.durations = o.raw;
    so.tolerancePercent = o.tolerance;
    so.codesPath = ctx.codesPath;
    readDecoderOptions(o.decoders, so);
    {
        // What --protocols may name is in the codes file; a file named with
        // --codes that does not parse is a usage error, as ever.
        const app::Codes codes = openCodes(ctx);
        if (!o.protocols.empty()) {
            so.presses.protocols = parseProtocols(o.protocols, codes.protocols());
        }
    }

    // Building the readings constructs an object of the class, which resets
    // the class-wide receive tolerance: before the tolerance is set.
    app::warmReadings();

    // The wake-up exists before the handler that raises it can run, and
    // outlives main() (see stopOnSignals).
    static auto* wake = new app::Wake;
    so.wake = wake;
    stopOnSignals(*wake);

    ctx.setupBoard();

    static Ondrel receiver;
    if (o.tolerance != 0) {
        receiver.setReceiveTolerance(o.tolerance);
    }
    Printer printer(ctx, o.raw);
    app::ReceiveStream stream(so, printer);
    bool found = true;
    try {
        found = stream.start();
    } catch (const app::CodesError& e) {
        throw RunError(e.what());  // read above: it changed since
    }
    receiver.enableReceive(ctx.rxPin);
    // The class ignores what the board says of the registration.
    std::string fault = board::receiverFault();
    if (!fault.empty()) {
        throw RunError(fault);
    }
    if (!found) {
        ctx.warn(app::kRtl433NotFound);
    }
    if (isatty(STDERR_FILENO) != 0) {
        ctx.warn("listening on pin " + std::to_string(ctx.rxPin) + " (GPIO" +
                 std::to_string(board::broadcomForPin(ctx.rxPin)) + ", " + board::backendName() +
                 " " + board::attachedTo() + "; " + app::decodersText(stream.counters().decoders) +
                 "); Ctrl-C stops");
    }

    // A full disk or a closed pipe (with SIGPIPE ignored) must not turn into
    // a listener that goes on printing into nothing: main() says why it ended.
    while (!stopRequested() && !outputFailed() && fault.empty()) {
        // A second at most: a receive side that stopped (its handler thread
        // ended) wakes nobody, and is looked for here.
        stream.poll(1000);
        fault = board::receiverFault();
    }
    if (outputFailed()) {
        return;
    }
    stream.finish();
    if (!fault.empty()) {
        throw RunError(fault);
    }
}

}  // namespace

void addListenCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub = addSubcommand(app, ctx, "listen",
                                  "Print one event per press of a remote, until interrupted");
    addFormatOptions(sub, ctx);
    auto o = std::make_shared<ListenOptions>();
    sub->add_flag("--raw", o->raw, "Add each frame's durations (durations_us)");
    CLI::Option* release =
        sub->add_flag("--release", o->release,
                      "Add a release event when the repeats stop (repeats, duration_ms)");
    CLI::Option* window = sub->add_option("--window", o->windowMs,
                                          "Identical decodes closer than MS are one press "
                                          "(default five frame times of the code)")
                              ->type_name("MS")
                              ->check(wholeRange(1, 60000));
    CLI::Option* minRepeats =
        sub->add_option("--min-repeats", o->minRepeats,
                        "Identical decodes a press needs before it is reported (default 1)")
            ->type_name("N")
            ->check(wholeRange(1, 100));
    sub->add_flag("--no-dedupe", o->noDedupe, "Report every decode as a frame event")
        ->excludes(release)
        ->excludes(window)
        ->excludes(minRepeats);
    sub->add_option("--protocols", o->protocols,
                    "Report only these protocols, numbers or names, e.g. 1,2,x10")
        ->type_name("LIST");
    sub->add_option("--tolerance", o->tolerance,
                    "Receive tolerance in percent of the pulse length (default 60)")
        ->type_name("PERCENT")
        ->check(wholeRange(1, 99));
    addDecoderOptions(sub, o->decoders);
    sub->footer(
        "One event per press: the first decode of a code at once, identical decodes within the\n"
        "window counted. Text on a terminal, JSON lines otherwise; each JSON line of a code is\n"
        "a command for 'ondrel send -'. Three decoders: the class's five protocols (class),\n"
        "the self-learning family and the codes file's protocols (rows), and rtl_433 for\n"
        "every other device (a thermometer, a door contact), where it is installed: one event\n"
        "per press whichever of them heard it. A device's event has decoder \"rtl_433\" and\n"
        "rtl_433's keys; with --protocols only codes are reported. Ctrl-C or SIGTERM ends it\n"
        "(status 0); a receive side that stops working (the board's edge handler ended) ends\n"
        "it with status 1.\n\n"
        "Examples:\n"
        "  ondrel listen                          one line per press\n"
        "  ondrel listen --release | mosquitto_pub -l -t remotes\n"
        "  ondrel listen --no-dedupe --raw        every frame, with its durations\n"
        "  ondrel listen --rx GPIO22 --protocols 1,2,selflearning\n"
        "  ondrel listen --rtl433-option -R --rtl433-option 51   rtl_433's decoder 51 alone");
    sub->callback([&ctx, o] { runListen(ctx, *o); });
}

}  // namespace ondrel::tool
