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

struct LearnOptions {
    std::vector<std::string> args;  // NAME [on|off]
    std::string timeout;
    bool sensor = false;
    std::string kind;
    bool replace = false;
};

std::string hex(uint64_t value, int bits) {
    return app::hexCode(value, static_cast<uint32_t>(bits));
}

// "a pair (on 0x000015, off 0x000014)", "a button (0x91568F)".
std::string describe(const app::LearnedCode& c) {
    std::string codes;
    if (c.kind == app::Kind::pair) {
        codes = (c.on ? "on " + hex(*c.on, c.bits) : "") + (c.on && c.off ? ", " : "") +
                (c.off ? "off " + hex(*c.off, c.bits) : "");
    } else if (c.code) {
        codes = hex(*c.code, c.bits);
    }
    return std::string("a ") + app::kindName(c.kind) + " (" + codes + ")";
}

// Why learning `kind` (and `state`, for a half of a pair) under the name of
// `old` would drop what old holds; nothing when it would not.
std::optional<std::string> kindChange(const app::LearnedCode& old, app::Kind kind,
                                      const std::string& state) {
    if (old.kind == kind) {
        return std::nullopt;
    }
    const bool both = old.kind == app::Kind::pair && old.on && old.off;
    const std::string learning = kind == app::Kind::pair ? "the " + state + " half of a pair"
                                                         : std::string("a ") + app::kindName(kind);
    return old.name + " is " + describe(old) + ": learning " + learning + " there drops " +
           (both ? "both" : "it") + "; give --replace to do it";
}

// Why learning one half of a pair with another protocol or bit count than the
// other half would drop that half; nothing when it would not.
std::optional<std::string> shapeChange(const app::LearnedCode& old, const app::LearnedCode& half,
                                       const std::string& state) {
    const std::string other = state == "on" ? "off" : "on";
    const std::optional<uint64_t>& kept = state == "on" ? old.off : old.on;
    if (old.kind != app::Kind::pair || !kept ||
        (old.protocol == half.protocol && old.bits == half.bits)) {
        return std::nullopt;
    }
    return old.name + " is a pair of protocol " + old.protocol.text() + ", " +
           std::to_string(old.bits) + " bits (" + other + " " + hex(*kept, old.bits) +
           "): learning an " + state + " code of protocol " + half.protocol.text() + ", " +
           std::to_string(half.bits) + " bits there drops " + other + "; give --replace to do it";
}

// The other names the code of `press` is learned under already ("kitchen
// on"), leaving out what learning it as `name` replaces.
std::vector<std::string> alsoLearnedAs(const app::Codes& codes, const app::Event& press,
                                       const std::string& name, app::Kind kind,
                                       const std::string& state) {
    std::vector<std::string> names;
    for (const app::LearnedCode& c : codes.entries()) {
        const bool replacedWhole = c.name == name && (c.kind != kind || kind != app::Kind::pair);
        if (replacedWhole || c.protocol != press.protocol ||
            static_cast<uint32_t>(c.bits) != press.bits) {
            continue;
        }
        const std::pair<std::string, std::optional<uint64_t>> halves[] = {
            {"on", c.on}, {"off", c.off}, {"", c.code}};
        for (const auto& [half, value] : halves) {
            if (value == press.value && !(c.name == name && half == state)) {
                names.push_back(c.name + (half.empty() ? "" : " " + half));
            }
        }
    }
    return names;
}

// The first press with at least two identical decodes, or nothing when the
// time ran out.
std::optional<app::Event> waitForPress(const Context& ctx, int timeoutS) {
    app::warmReadings();
    // Outlives main() (see stopOnSignals).
    static auto* decodeQueue = new app::DecodeQueue(256);
    app::DecodeQueue& decodes = *decodeQueue;
    stopOnSignals(decodes);

    ctx.setupBoard();
    static Ondrel receiver;
    app::DecodeSource source(decodes);
    receiver.enableReceive(ctx.rxPin);

    app::PressOptions options;
    options.minRepeats = 2;
    options.durations = false;
    app::PressTracker tracker(options);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutS);
    std::vector<app::Event> events;
    while (!stopRequested()) {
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
    if (stopRequested()) {
        throw RunError("interrupted; nothing learned");
    }
    return std::nullopt;
}

void runLearn(Context& ctx, const LearnOptions& o) {
    if (o.args.empty()) {
        throw UsageError("give the NAME to learn, and on or off for a half of a pair");
    }
    if (o.args.size() > 2) {
        throw UsageError("unexpected argument '" + o.args[2] + "'");
    }
    const std::string& name = o.args[0];
    if (name == "protocols") {
        throw UsageError(app::notANameText(name));
    }
    if (!app::validName(name)) {
        throw UsageError("'" + name +
                         "' is not a name: a letter, then letters, digits, '-' and '_' (at most "
                         "64)");
    }
    std::string state;
    if (o.args.size() > 1) {
        state = app::stateFromText(o.args[1]).value_or("");
        if (state.empty()) {
            throw UsageError("the state must be on or off (got '" + o.args[1] + "')");
        }
    }
    app::Kind kind = state.empty() ? app::Kind::button : app::Kind::pair;
    if (o.sensor && !o.kind.empty()) {
        throw UsageError("--sensor and --kind: give one of them");
    }
    if (o.sensor || !o.kind.empty()) {
        const auto asked = o.sensor ? app::Kind::sensor : app::kindFromName(o.kind);
        if (!asked || *asked == app::Kind::pair) {
            throw UsageError("--kind must be button or sensor (got '" + o.kind +
                             "'); a pair is learned with on or off");
        }
        if (!state.empty()) {
            throw UsageError("a " + std::string(app::kindName(*asked)) +
                             " has no on or off: leave out '" + o.args[1] + "'");
        }
        kind = *asked;
    }
    int timeoutS = 30;
    if (!o.timeout.empty()) {
        if (auto e = app::readRange("--timeout", o.timeout, 1, 86400, timeoutS)) {
            throw UsageError(*e);
        }
    }

    // What would stop the code from being stored is said before the wait,
    // not after the press: a file that does not parse, a name that holds
    // another kind of code, a file that cannot be written.
    const app::Codes before = openCodes(ctx);
    if (const app::LearnedCode* old = before.find(name); old != nullptr && !o.replace) {
        if (auto e = kindChange(*old, kind, state)) {
            throw UsageError(*e);
        }
    }
    if (auto e = app::codesNotWritable(ctx.codesPath)) {
        if (ctx.codesGiven) {
            throw UsageError(*e);
        }
        throw RunError(*e);
    }

    if (isatty(STDERR_FILENO) != 0) {
        std::fprintf(stderr, "Press the button of the remote (waiting %d s)...\n", timeoutS);
    }
    const std::optional<app::Event> press = waitForPress(ctx, timeoutS);
    if (!press) {
        throw RunError("nothing heard in " + std::to_string(timeoutS) + " s; '" + name +
                       "' not learned");
    }
    writeOut("heard " + app::eventText(*press, false) + "\n");

    app::LearnedCode learned;
    learned.name = name;
    learned.kind = kind;
    learned.protocol = press->protocol;
    learned.bits = static_cast<int>(press->bits);
    // The measured pulse, within what a send can take.
    learned.pulseUs =
        std::min(std::max(static_cast<int>(press->pulseUs), app::kMinPulseUs), app::kMaxPulseUs);

    std::string said;
    std::vector<std::string> also;
    try {
        app::updateCodes(ctx.codesPath, [&](app::Codes& codes) {
            const app::LearnedCode* old = codes.find(name);
            // Checked again on the file as it is now: another learn may have
            // changed it during the wait.
            if (old != nullptr && !o.replace) {
                if (auto e = kindChange(*old, kind, state)) {
                    throw RunError(*e);
                }
                if (auto e = shapeChange(*old, learned, state)) {
                    throw RunError(*e);
                }
            }
            also = alsoLearnedAs(codes, *press, name, kind, state);
            app::LearnedCode entry = learned;
            if (kind == app::Kind::pair) {
                (state == "on" ? entry.on : entry.off) = press->value;
                if (old != nullptr && old->kind == app::Kind::pair) {
                    const std::optional<uint64_t>& other = state == "on" ? old->off : old->on;
                    const bool sameShape =
                        old->protocol == entry.protocol && old->bits == entry.bits;
                    if (other && sameShape) {
                        (state == "on" ? entry.off : entry.on) = other;
                    } else if (other) {
                        said += "; its " + std::string(state == "on" ? "off" : "on") +
                                " code was for protocol " + old->protocol.text() + ", " +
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
                said = "replaced " + std::string(app::kindName(old->kind)) + " " + name +
                       " with a " + app::kindName(entry.kind) + ": learned " + what + said;
            } else {
                const std::optional<uint64_t>& was = kind != app::Kind::pair ? old->code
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
    for (const std::string& other : also) {
        ctx.warn("the code " + hex(press->value, learned.bits) + " is learned as " + other +
                 " too");
    }
    writeOut(said + " in " + ctx.codesPath + "\n");
}

}  // namespace

void addLearnCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub = addSubcommand(app, ctx, "learn",
                                  "Wait for a press of a remote and store its code under a name");
    auto o = std::make_shared<LearnOptions>();
    sub->add_option("ARGS", o->args,
                    "NAME (a letter, then letters, digits, '-' and '_'), and on or off to learn "
                    "one half of a socket's pair")
        ->type_name("NAME [on|off]");
    sub->add_option("--timeout", o->timeout, "Give up after SECONDS (default 30)")
        ->type_name("SECONDS");
    sub->add_flag("--sensor", o->sensor, "Store it as a sensor (a PIR, a door contact)");
    sub->add_option("--kind", o->kind, "button (the default without on/off) or sensor")
        ->type_name("KIND");
    sub->add_flag("--replace", o->replace, "Store it even where that drops codes (see below)");
    sub->footer(
        "Examples:\n"
        "  ondrel learn bell                a button\n"
        "  ondrel learn kitchen on          then: ondrel learn kitchen off\n"
        "  ondrel learn hall-pir --sensor --timeout 60\n"
        "A press counts when two identical frames arrive. Learning a name again\n"
        "replaces its code (or that half of the pair) and says so; where that would\n"
        "drop other codes (another kind, or a pair's other half of another protocol\n"
        "or bit count) it is refused unless --replace is given.");
    sub->callback([&ctx, o] { runLearn(ctx, *o); });
}

}  // namespace ondrel::tool
