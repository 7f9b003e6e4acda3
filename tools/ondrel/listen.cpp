// ondrel listen: prints one event per press of a remote (or per frame), as
// JSON lines or text, until SIGINT or SIGTERM.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/decodes.h"
#include "app/event.h"
#include "app/presses.h"
#include "app/readings.h"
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

// The learned codes, read again when the file changes (a `learn` in another
// terminal), so that a new name shows without a restart.
class CodesWatch {
public:
    explicit CodesWatch(const Context& ctx)
        : ctx_(ctx), stamp_(stampOf()), codes_(openCodes(ctx)) {}

    const app::Codes& codes() const { return codes_; }

    void name(app::Event& event) {
        const auto found = codes_.lookup(event.protocol, event.bits, event.value);
        if (found) {
            event.name = found->name;
            event.state = found->state;
        }
    }

    void refresh() {
        const Stamp now = stampOf();
        if (now == stamp_) {
            return;
        }
        stamp_ = now;
        try {
            codes_ = app::Codes::load(ctx_.codesPath);
        } catch (const app::CodesError& e) {
            ctx_.warn(std::string(e.what()) + " (the names read before stay in use)");
        }
    }

private:
    struct Stamp {
        bool exists = false;
        int64_t mtimeNs = 0;
        int64_t size = 0;
        uint64_t inode = 0;
        bool operator==(const Stamp& o) const {
            return exists == o.exists && mtimeNs == o.mtimeNs && size == o.size && inode == o.inode;
        }
    };
    Stamp stampOf() const {
        struct stat s {};
        if (stat(ctx_.codesPath.c_str(), &s) != 0) {
            return {};
        }
        return {true, static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec,
                static_cast<int64_t>(s.st_size), static_cast<uint64_t>(s.st_ino)};
    }

    const Context& ctx_;
    Stamp stamp_;
    app::Codes codes_;
};

void runListen(Context& ctx, const ListenOptions& o) {
    app::PressOptions pressOptions;
    pressOptions.dedupe = !o.noDedupe;
    pressOptions.release = o.release;
    pressOptions.minRepeats = o.minRepeats;
    pressOptions.windowMs = o.windowMs;
    pressOptions.durations = o.raw;
    CodesWatch codes(ctx);
    if (!o.protocols.empty()) {
        pressOptions.protocols = parseProtocols(o.protocols, codes.codes().protocols());
    }
    app::PressTracker tracker(pressOptions);

    // Building the readings constructs an object of the class, which resets
    // the class-wide receive tolerance: before the tolerance is set.
    app::warmReadings();

    // The queue exists before the handler that wakes it can run, and
    // outlives main() (see stopOnSignals).
    static auto* decodeQueue = new app::DecodeQueue(1024);
    app::DecodeQueue& decodes = *decodeQueue;
    stopOnSignals(decodes);

    ctx.setupBoard();

    static Ondrel receiver;
    if (o.tolerance != 0) {
        receiver.setReceiveTolerance(o.tolerance);
    }
    app::DecodeSource source(decodes);
    receiver.enableReceive(ctx.rxPin);
    // The class ignores what the board says of the registration.
    std::string fault = board::receiverFault();
    if (!fault.empty()) {
        throw RunError(fault);
    }
    if (isatty(STDERR_FILENO) != 0) {
        ctx.warn("listening on pin " + std::to_string(ctx.rxPin) + " (GPIO" +
                 std::to_string(board::broadcomForPin(ctx.rxPin)) + ", " + board::backendName() +
                 " " + board::attachedTo() + "); Ctrl-C stops");
    }

    uint64_t droppedSeen = 0;
    uint64_t lostSeen = board::lostEdges();
    std::vector<app::Event> events;
    // A full disk or a closed pipe (with SIGPIPE ignored) must not turn into
    // a listener that goes on printing into nothing: main() says why it ended.
    while (!stopRequested() && !outputFailed() && fault.empty()) {
        // A second at most: a receive side that stopped (its handler thread
        // ended) wakes nobody, and is looked for here.
        const auto left = tracker.untilDeadline(micros());
        decodes.wait(left ? static_cast<int>(std::min<uint32_t>((*left + 999) / 1000, 1000))
                          : 1000);

        app::Received item;
        while (decodes.pop(item)) {
            tracker.onDecode(item, events);
        }
        tracker.onTime(micros(), events);
        if (!events.empty()) {
            codes.refresh();
        }
        for (app::Event& e : events) {
            codes.name(e);
            print(ctx, e, o.raw);
        }
        events.clear();

        const uint64_t dropped = decodes.dropped();
        if (dropped != droppedSeen) {
            ctx.warn(std::to_string(dropped - droppedSeen) +
                     " decodes dropped: the queue was full while the output was held up");
            droppedSeen = dropped;
        }
        const uint64_t lost = board::lostEdges();
        if (lost != lostSeen) {
            ctx.warn("the receiver lost " + std::to_string(lost - lostSeen) + " edges");
            lostSeen = lost;
        }
        fault = board::receiverFault();
    }
    if (outputFailed()) {
        return;
    }
    tracker.finish(events);
    for (app::Event& e : events) {
        codes.name(e);
        print(ctx, e, o.raw);
    }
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
    sub->footer(
        "One event per press: the first decode of a code at once, identical decodes within the\n"
        "window counted. Text on a terminal, JSON lines otherwise; each JSON line is a command\n"
        "for 'ondrel send -'. Ctrl-C or SIGTERM ends it (status 0); a receive side that\n"
        "stops working (the board's edge handler ended) ends it with status 1.\n\n"
        "Examples:\n"
        "  ondrel listen                          one line per press\n"
        "  ondrel listen --release | mosquitto_pub -l -t remotes\n"
        "  ondrel listen --no-dedupe --raw        every frame, with its durations\n"
        "  ondrel listen --rx GPIO22 --protocols 1,2,selflearning");
    sub->callback([&ctx, o] { runListen(ctx, *o); });
}

}  // namespace ondrel::tool
