// ondrel learn: waits for the first clean press of a remote (two identical
// decodes at least), prints it and stores it in the codes file under a name.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/codes.h"
#include "app/command.h"
#include "app/event.h"
#include "app/learning.h"
#include "app/readings.h"
#include "app/stream.h"
#include "common.h"
#include "library/Ondrel.h"
#include "service/device_keys.h"

namespace ondrel::tool {
namespace {

struct LearnOptions {
    std::vector<std::string> args;  // NAME [on|off]
    std::string timeout;
    bool sensor = false;
    std::string kind;
    bool replace = false;
    DecoderOptions decoders;
};

// The stream's learn has nothing to print but what it has to say.
class Quiet final : public app::StreamSink {
public:
    explicit Quiet(const Context& ctx) : ctx_(ctx) {}
    void onEvent(const app::Event&) override {}
    void onNotice(const app::StreamNotice& notice) override { ctx_.warn(notice.text); }

private:
    const Context& ctx_;
};

// The first clean press that the request takes, or nothing when the time ran
// out.
std::optional<app::Event> waitForPress(const Context& ctx, const app::LearnRequest& request,
                                       int timeoutS, const app::StreamOptions& options) {
    app::warmReadings();
    // Outlives main() (see stopOnSignals).
    static auto* wake = new app::Wake;
    stopOnSignals(*wake);
    app::StreamOptions so = options;
    so.wake = wake;
    so.codesPath = ctx.codesPath;
    so.presses.durations = false;

    ctx.setupBoard();
    static Ondrel receiver;
    Quiet quiet(ctx);
    app::ReceiveStream stream(so, quiet);
    bool found = true;
    try {
        found = stream.start();
    } catch (const app::CodesError& e) {
        throw RunError(e.what());  // it was read before: it changed since
    }
    receiver.enableReceive(ctx.rxPin);
    if (!found && isatty(STDERR_FILENO) != 0) {
        ctx.warn(app::kRtl433NotFound);
    }

    std::optional<app::Event> press;
    bool ended = false;
    stream.learn(request, std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS),
                 [&](const app::LearnOutcome& outcome) {
                     ended = true;
                     press = outcome.press;
                 });
    while (!stopRequested() && !ended) {
        stream.poll(1000);
    }
    if (!press && stopRequested()) {
        throw RunError("interrupted; nothing learned");
    }
    return press;
}

void runLearn(const Context& ctx, const LearnOptions& o) {
    if (o.args.empty()) {
        throw UsageError("give the NAME to learn, and on or off for a half of a pair");
    }
    if (o.args.size() > 2) {
        throw UsageError("unexpected argument '" + o.args[2] + "'");
    }
    const std::string& name = o.args[0];
    const std::string typedState = o.args.size() > 1 ? o.args[1] : "";
    // The name and the state first, then what kind of code.
    app::LearnCheck check = app::checkLearn(name, typedState, "");
    if (check.problem == app::LearnProblem::name) {
        throw UsageError(name == "protocols" ? check.text : check.text + " (at most 64)");
    }
    if (check.problem == app::LearnProblem::state) {
        throw UsageError("the state must be on or off (got '" + typedState + "')");
    }
    if (o.sensor && !o.kind.empty()) {
        throw UsageError("--sensor and --kind: give one of them");
    }
    if (o.sensor || !o.kind.empty()) {
        const std::string kind = o.sensor ? "sensor" : o.kind;
        check = app::checkLearn(name, typedState, kind);
        if (kind == "pair" || check.problem == app::LearnProblem::kind) {
            throw UsageError("--kind must be button or sensor (got '" + o.kind +
                             "'); a pair is learned with on or off");
        }
        if (check.problem == app::LearnProblem::stateOfSingle) {
            throw UsageError("a " + kind + " has no on or off: leave out '" + typedState + "'");
        }
    }
    const app::LearnRequest& request = check.request;
    int timeoutS = 30;
    if (!o.timeout.empty()) {
        if (auto e = app::readRange("--timeout", o.timeout, 1, 86400, timeoutS)) {
            throw UsageError(*e);
        }
    }
    app::StreamOptions so;
    readDecoderOptions(o.decoders, so);

    // What would stop the code from being stored is said before the wait,
    // not after the press: a file that does not parse, a name that holds
    // another kind of code, a file that cannot be written.
    const app::Codes before = openCodes(ctx);
    if (!o.replace) {
        if (auto e = app::learnDrops(before, request)) {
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
    const std::optional<app::Event> press = waitForPress(ctx, request, timeoutS, so);
    if (!press) {
        throw RunError("nothing heard in " + std::to_string(timeoutS) + " s; '" + name +
                       "' not learned");
    }
    app::Event heard = *press;
    heard.name.clear();  // what it is called is about to change
    heard.state.clear();
    writeOut("heard " + app::eventText(heard, false) + "\n");

    app::Learned learned;
    try {
        app::updateCodes(ctx.codesPath, [&](app::Codes& codes) {
            // On the file as it is now: another learn may have changed it
            // during the wait.
            learned = app::learnPress(codes, request, *press, o.replace,
                                      service::announcedKeys(press->fields));
            return true;
        });
    } catch (const app::LearnRefused& e) {
        throw RunError(e.what());
    } catch (const app::CodesError& e) {
        throw RunError(e.what());  // it was read above: writing it failed
    } catch (const std::invalid_argument& e) {
        throw RunError(e.what());
    }
    for (const std::string& warning : learned.warnings) {
        ctx.warn(warning);
    }
    writeOut(learned.said + " in " + ctx.codesPath + "\n");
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
    addDecoderOptions(sub, o->decoders);
    sub->footer(
        "Examples:\n"
        "  ondrel learn bell                a button\n"
        "  ondrel learn kitchen on          then: ondrel learn kitchen off\n"
        "  ondrel learn hall-pir --sensor --timeout 60\n"
        "  ondrel learn garden              a thermometer that rtl_433 reads\n"
        "A press counts when two identical frames arrive, or a device's reading once. A\n"
        "remote of the self-learning family is learned as a pair, both buttons of its\n"
        "house and unit (as a sensor: the code heard); a device as a device, by its model,\n"
        "id and channel. Learning a\n"
        "name again replaces its code (or that half of the pair) and says so; where that\n"
        "would drop other codes (another kind, or a pair's other half of another protocol\n"
        "or bit count) it is refused unless --replace is given.");
    sub->callback([&ctx, o] { runLearn(ctx, *o); });
}

}  // namespace ondrel::tool
