// ondrel learn: waits for the first clean press of a remote (two identical
// decodes at least), prints it and stores it in the codes file under a name.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/codes.h"
#include "app/command.h"
#include "app/decodes.h"
#include "app/event.h"
#include "app/presses.h"
#include "app/readings.h"
#include "common.h"
#include "gpio/gpio.h"
#include "library/Ondrel.h"

namespace ondrel::tool {
namespace {

// Waits for one press of a remote and stores its code in the codes file under the name given. The
// arguments are checked and the codes file is read before the wait, so that a mistake there is
// reported before anybody presses a button. waitForPress sets up the board and feeds decodes from
// the queue into a tracker until a press, the deadline or a signal ends the wait. runLearn then
// builds the new entry inside the callback of updateCodes, where the entry already stored under
// that name decides what is kept and how the result is worded.
struct LearnOptions {
    std::vector<std::string> args;  // NAME [on|off]
    std::string timeout;
    bool sensor = false;
    std::string kind;
};

// The first press with at least two identical decodes, or nothing when the
// time ran out.
std::optional<app::Event> waitForPress(const Context& ctx, int timeoutS) {
    app::warmReadings();
    // Outlives main() (see stopOnSignals).
    static auto* decodeQueue = new app::DecodeQueue(256);
    app::DecodeQueue& decodes = *decodeQueue;
    // Comes before the board is set up: a signal that arrives during the setup is then seen by the
    // first test of the loop.
    stopOnSignals(decodes);

    ctx.setupBoard();
    static Ondrel receiver;
    // In place before reception starts, so that the first decode already has a queue to go to.
    app::DecodeSource source(decodes);
    receiver.enableReceive(ctx.rxPin);

    app::PressOptions options;
    // A single decode may be noise, so a press needs a second identical one. The durations stay
    // off because just the code, its shape and its pulse are stored.
    options.minRepeats = 2;
    options.durations = false;
    app::PressTracker tracker(options);

    using Clock = std::chrono::steady_clock;
    // The steady clock keeps a change of the system time from moving the deadline. It starts here,
    // after the setup, so the setup takes nothing from the user's time.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutS);
    std::vector<app::Event> events;
    while (!stopRequested()) {
        // Worked out afresh in each round, so decodes that lead to no press do not prolong the
        // wait. The cast cuts off fractions: with 0.4 ms left it gives 0 and the loop ends. The
        // longest timeout, 86400 s, is 86400000 ms and fits the int passed to wait().
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        decodes.wait(static_cast<int>(left));
        app::Received item;
        while (decodes.pop(item)) {
            // A frame of all zero bits is what noise decodes to most.
            if (item.decode.value != 0) {
                tracker.onDecode(item, events);
            }
        }
        for (const app::Event& e : events) {
            if (e.kind == app::EventKind::press) {
                return e;
            }
        }
        events.clear();
    }
    // The loop ends the same way for a signal and for the deadline, so the flag is asked again; a
    // signal wins when both have happened.
    if (stopRequested()) {
        throw RunError("interrupted; nothing learned");
    }
    return std::nullopt;
}

void runLearn(Context& ctx, const LearnOptions& o) {
    if (o.args.empty()) {
        throw UsageError("give the NAME to learn, and on or off for a half of a pair");
    }
    // Counted here because the option takes a list: `learn kitchen on off` is refused with the
    // third word, 'off', in the message.
    if (o.args.size() > 2) {
        throw UsageError("unexpected argument '" + o.args[2] + "'");
    }
    const std::string& name = o.args[0];
    if (!app::validName(name)) {
        throw UsageError("'" + name +
                         "' is not a name: a letter, then letters, digits, '-' and '_' (at most "
                         "64)");
    }
    const std::string state = o.args.size() > 1 ? o.args[1] : "";
    if (!state.empty() && state != "on" && state != "off") {
        throw UsageError("the state must be on or off (got '" + state + "')");
    }
    // The state alone picks the first guess: `bell` is a button, `kitchen on` half of a pair.
    // --sensor or --kind can change the guess below, but not for a pair.
    app::Kind kind = state.empty() ? app::Kind::button : app::Kind::pair;
    if (o.sensor && !o.kind.empty()) {
        throw UsageError("--sensor and --kind: give one of them");
    }
    if (o.sensor || !o.kind.empty()) {
        // An unknown kind name leaves this empty. `--kind pair` is a known name but is refused as
        // well, since a pair needs to be told which half is being learned.
        const auto asked = o.sensor ? app::Kind::sensor : app::kindFromName(o.kind);
        if (!asked || *asked == app::Kind::pair) {
            throw UsageError("--kind must be button or sensor (got '" + o.kind +
                             "'); a pair is learned with on or off");
        }
        // Without this test `kitchen on --kind button` would store a plain button and silently
        // lose the 'on'.
        if (!state.empty()) {
            throw UsageError("a " + std::string(app::kindName(*asked)) +
                             " has no on or off: leave out '" + state + "'");
        }
        kind = *asked;
    }
    int timeoutS = 30;
    if (!o.timeout.empty()) {
        if (auto e = app::readRange("--timeout", o.timeout, 1, 86400, timeoutS)) {
            throw UsageError(*e);
        }
    }

    // A file that does not parse is reported before the wait, not after it.
    (void)openCodes(ctx);

    // The prompt goes to standard error, and just to a terminal, so that standard output carries
    // nothing but the result.
    if (isatty(STDERR_FILENO) != 0) {
        std::fprintf(stderr, "Press the button of the remote (waiting %d s)...\n", timeoutS);
    }
    const std::optional<app::Event> press = waitForPress(ctx, timeoutS);
    if (!press) {
        throw RunError("nothing heard in " + std::to_string(timeoutS) + " s; '" + name +
                       "' not learned");
    }
    std::printf("heard %s\n", app::eventText(*press, false).c_str());

    app::LearnedCode learned;
    learned.name = name;
    learned.kind = kind;
    learned.protocol = static_cast<int>(press->protocol);
    learned.bits = static_cast<int>(press->bits);
    // The measured pulse, within what a send can take.
    learned.pulseUs =
        std::min(std::max(static_cast<int>(press->pulseUs), app::kMinPulseUs), app::kMaxPulseUs);

    std::string said;
    try {
        // Merges with the codes handed in here and not with those read before the wait, which can
        // have lasted a day. The text for the user is built here too, as the old entry is at hand.
        app::updateCodes(ctx.codesPath, [&](app::Codes& codes) {
            const app::LearnedCode* old = codes.find(name);
            app::LearnedCode entry = learned;
            if (kind == app::Kind::pair) {
                (state == "on" ? entry.on : entry.off) = press->value;
                if (old != nullptr && old->kind == app::Kind::pair) {
                    const std::optional<uint32_t>& other = state == "on" ? old->off : old->on;
                    // An entry has one protocol and one bit count for both halves, so the other
                    // half can stay only when these match. With `on` stored as protocol 1, 24
                    // bits, an `off` of protocol 1, 24 bits joins it; an `off` of 32 bits drops
                    // the old `on`.
                    const bool sameShape =
                        old->protocol == entry.protocol && old->bits == entry.bits;
                    if (other && sameShape) {
                        (state == "on" ? entry.off : entry.on) = other;
                    } else if (other) {
                        // This is the tail of the sentence; the branches below put its beginning
                        // in front.
                        said += "; its " + std::string(state == "on" ? "off" : "on") +
                                " code was for protocol " + std::to_string(old->protocol) + ", " +
                                std::to_string(old->bits) + " bits, and is dropped";
                    }
                }
            } else {
                entry.code = press->value;
            }
            const std::string what = name + (state.empty() ? "" : " " + state);
            if (old == nullptr) {
                said = "learned " + what + said;
            } else if (old->kind != entry.kind) {
                // The entry was built from the new press alone, so a change of kind keeps nothing
                // of the old codes.
                said = "replaced " + std::string(app::kindName(old->kind)) + " " + name +
                       " with a " + app::kindName(entry.kind) + ": learned " + what + said;
            } else {
                // The old value that this press replaces. For a pair it is the half being learned,
                // which is empty if just the other half was known; the message then says "learned"
                // and not "replaced". The old bit count goes with the old value when it is
                // printed.
                const std::optional<uint32_t>& was = kind != app::Kind::pair ? old->code
                                                     : state == "on"         ? old->on
                                                                             : old->off;
                said = (was ? "replaced " + what + " (was " +
                                  app::hexCode(*was, static_cast<uint32_t>(old->bits)) + ")"
                            : "learned " + what) +
                       said;
            }
            codes.put(entry);
            return true;
        });
    } catch (const app::CodesError& e) {
        throw RunError(e.what());  // it was read above: writing it failed
    }
    std::printf("%s in %s\n", said.c_str(), ctx.codesPath.c_str());
}

}  // namespace

void addLearnCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub = addSubcommand(app, ctx, "learn",
                                  "Wait for a press of a remote and store its code under a name");
    // Shared with the callback, which runs after this function has returned; CLI11 writes the
    // parsed values into the same object.
    auto o = std::make_shared<LearnOptions>();
    // Not marked as required, so that a missing NAME reaches runLearn and gets its wording there.
    sub->add_option("ARGS", o->args,
                    "NAME (a letter, then letters, digits, '-' and '_'), and on or off to learn "
                    "one half of a socket's pair")
        ->type_name("NAME [on|off]");
    sub->add_option("--timeout", o->timeout, "Give up after SECONDS (default 30)")
        ->type_name("SECONDS");
    sub->add_flag("--sensor", o->sensor, "Store it as a sensor (a PIR, a door contact)");
    sub->add_option("--kind", o->kind, "button (the default without on/off) or sensor")
        ->type_name("KIND");
    sub->footer(
        "Examples:\n"
        "  ondrel learn bell                a button\n"
        "  ondrel learn kitchen on          then: ondrel learn kitchen off\n"
        "  ondrel learn hall-pir --sensor --timeout 60\n"
        "A press counts when two identical frames arrive. Learning a name again\n"
        "replaces its code (or that half of the pair) and says so.");
    sub->callback([&ctx, o] { runLearn(ctx, *o); });
}

}  // namespace ondrel::tool
