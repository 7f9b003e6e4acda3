// ondrel serve: listens and sends for as long as it runs, on MQTT (with Home
// Assistant discovery) and on a web page. Options come from the command line
// and from serve.conf (the same names, `key = value`); the command line wins.
#include "service/serve.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/codes.h"
#include "common.h"
#include "service/config.h"
#include "service/log.h"
#include "service/mqtt.h"

namespace ondrel::tool {
namespace {

constexpr const char* kDefaultConfig = "/etc/ondrel/serve.conf";

// The parser fills these fields, then applyConfigFile fills those the command line left alone. The
// values set here are the defaults that remain when neither gives one.
struct ServeArgs {
    std::string config;
    std::string mqtt;
    std::string ca;
    std::string passwordFile;
    std::string base = "ondrel";
    std::string host;
    size_t queue = 1000;
    size_t sendQueue = 100;
    bool discovery = false;
    std::string discoveryPrefix = "homeassistant";
    int offDelay = 30;
    bool printEvents = false;
    bool raw = false;
    bool release = false;
    uint32_t windowMs = 0;
    int tolerance = 0;
    std::string http;
    std::string httpTokenFile;
    std::vector<std::string> httpAllowOrigin;
    bool verbose = false;
};

// Options that the configuration file may not set.
bool fileMaySet(const std::string& key) {
    // A refused key is reported just like an unknown one.
    return key != "config" && key != "help" && key != "password";
}

// The options that take no value on the command line take true or false in
// the file.
bool isFlag(const std::string& key) {
    // Must list the names registered with add_flag in addServeCommand, without the dashes. A flag
    // missing here would skip the check of its word in applyConfigFile.
    static const char* const flags[] = {"discovery", "print-events", "raw", "release", "verbose"};
    return std::find(std::begin(flags), std::end(flags), key) != std::end(flags);
}

// Sets every option that the command line left alone from the file.
void applyConfigFile(CLI::App* sub, const std::string& path, bool mustExist) {
    std::string error;
    // The default file may be absent, which leaves the options as they are. A file named with
    // --config must exist, so its absence is left for readConfigFile to report.
    if (!mustExist && access(path.c_str(), F_OK) != 0)
        return;
    const auto entries = service::readConfigFile(path, error);
    if (!entries)
        throw UsageError(error);
    for (const auto& e : *entries) {
        const std::string where = path + ":" + std::to_string(e.line) + ": ";
        CLI::Option* opt = nullptr;
        if (fileMaySet(e.key)) {
            // get_option throws for a name it does not know; that becomes a null opt, so both
            // kinds of refused key meet in one error below.
            try {
                opt = sub->get_option("--" + e.key);
            } catch (const CLI::OptionNotFound&) {
                opt = nullptr;
            }
        }
        if (opt == nullptr) {
            throw UsageError(where + "unknown key '" + e.key + "' (keys are serve's long options)");
        }
        if (opt->count() > 0) {
            continue;  // the command line wins
        }
        // A CLI11 message names the option ("--queue: must be ..."); here
        // the key does.
        auto keyed = [&](std::string message) {
            for (const std::string& prefix : {"--" + e.key + ": ", "--" + e.key + " "}) {
                if (message.rfind(prefix, 0) == 0) {
                    message = message.substr(prefix.size());
                    break;
                }
            }
            return where + e.key + ": " + message;
        };
        // Checked before the parser sees the value, so that a flag in the file takes these eight
        // words and nothing else.
        if (isFlag(e.key)) {
            static const char* const words[] = {"true", "false", "yes", "no",
                                                "on",   "off",   "1",   "0"};
            if (std::find(std::begin(words), std::end(words), e.value) == std::end(words)) {
                throw UsageError(where + e.key + " must be true or false (got '" + e.value + "')");
            }
        }
        try {
            // The command line has already been parsed by now, so adding a result alone would
            // change nothing. run_callback runs the option's checks and stores the converted value
            // in ServeArgs.
            opt->add_result(e.value);
            opt->run_callback();
        } catch (const CLI::Error& x) {
            // Both kinds of error leave as UsageError with the file, line and key in front.
            throw UsageError(keyed(x.what()));
        } catch (const UsageError& x) {
            throw UsageError(keyed(x.what()));
        }
    }
}

volatile std::sig_atomic_t unused = 0;

// Merges the file into the arguments, checks them and builds ServeOptions, then blocks signals,
// sets up the board and runs the engine. UsageError stands for a mistake in the options, RunError
// for a failure of the build, the service's own files or the engine.
void runServe(const Context& ctx, CLI::App* sub, ServeArgs& a) {
    // Must come before a is read for anything else, since the file can change nearly every field.
    // That includes verbose, so the log starts after it.
    applyConfigFile(sub, a.config.empty() ? kDefaultConfig : a.config, !a.config.empty());
    ondrel::log::init("ondrel: serve",
                      a.verbose ? ondrel::log::Level::debug : ondrel::log::Level::info);

    service::ServeOptions o;
    o.rxPin = ctx.rxPin;
    o.txPin = ctx.txPin;
    // The service has its own default path; the one in ctx counts only when --codes was given.
    o.codesPath = ctx.codesGiven ? ctx.codesPath : service::kServiceCodesPath;
    o.version = ONDREL_VERSION;
    o.tolerancePercent = a.tolerance;
    o.presses.release = a.release;
    o.presses.windowMs = a.windowMs;
    o.presses.durations = true;  // the web page plots them
    o.rawDurations = a.raw;
    o.printEvents = a.printEvents;

    // The check functions return why a value is bad, or an empty string when it is fine. The
    // reason follows the option's name to make the message.
    if (auto why = service::checkTopicPrefix(a.base); !why.empty()) {
        throw UsageError("--base " + why);
    }
    o.topics.base = a.base;
    o.topics.host = a.host.empty() ? service::defaultHost() : a.host;
    // The default host name is checked as well, since it becomes a topic level just like a typed
    // one.
    if (auto why = service::checkHost(o.topics.host); !why.empty()) {
        throw UsageError("--host " + why);
    }
    if (auto why = service::checkTopicPrefix(a.discoveryPrefix); !why.empty()) {
        throw UsageError("--discovery-prefix " + why);
    }
    o.eventQueue = a.queue;
    o.sendQueue = a.sendQueue;
    o.discovery = a.discovery;
    o.discoverySettings.prefix = a.discoveryPrefix;
    o.discoverySettings.version = ONDREL_VERSION;
    o.discoverySettings.offDelaySeconds = a.offDelay;

    if (!a.mqtt.empty()) {
        if (!service::mqttAvailable()) {
            throw RunError(
                "--mqtt: this ondrel was built without MQTT (libmosquitto was not "
                "found when it was built)");
        }
        std::string error;
        auto url = service::parseBrokerUrl(a.mqtt, error);
        if (!url)
            throw UsageError("--mqtt " + error);
        // The password file wins over the environment variable, and a variable that is set but
        // empty counts as not set. If neither applies, o.password stays unset.
        if (!a.passwordFile.empty()) {
            auto password = service::readPasswordFile(a.passwordFile, error);
            if (!password)
                throw UsageError("--password-file " + error);
            o.password = std::move(password);
        } else if (const char* env = std::getenv("ONDREL_MQTT_PASSWORD"); env && *env) {
            o.password = std::string(env);
        }
        if (o.password && url->user.empty()) {
            // Names the source that supplied the password, so that the user knows which one to
            // change.
            throw UsageError(
                std::string(a.passwordFile.empty() ? "ONDREL_MQTT_PASSWORD" : "--password-file") +
                ": a password needs a user name: --mqtt mqtt://USER@host");
        }
        if (!a.ca.empty() && access(a.ca.c_str(), R_OK) != 0)
            throw UsageError("--ca " + a.ca + ": cannot read: " + service::errnoText(errno));
        if (!a.ca.empty() && !url->tls)
            throw UsageError("--ca needs an mqtts:// URL in --mqtt");
        // url is moved from here, so the checks that read its user and tls come first. A set
        // o.broker is what later marks MQTT as wanted.
        o.broker = std::move(url);
        o.caFile = a.ca;
    } else {
        // These options do nothing without a broker, so they are refused rather than ignored.
        // --discovery-prefix, --base and --host have defaults or may be left empty, and are let
        // through.
        for (const auto& [set, name] : {std::pair{!a.ca.empty(), "--ca"},
                                        std::pair{!a.passwordFile.empty(), "--password-file"},
                                        std::pair{a.discovery, "--discovery"}}) {
            if (set)
                throw UsageError(std::string(name) + " needs --mqtt URL");
        }
    }
    if (!a.http.empty()) {
        web::Options w;
        w.listen = a.http;
        // Keeps the codes path up to and including its last slash: "/a/b/codes" gives
        // "/a/b/http-token". Without a slash, find_last_of returns npos, adding 1 wraps it to 0,
        // and the result is plain "http-token" in the working directory.
        w.tokenFile = a.httpTokenFile.empty()
                          ? o.codesPath.substr(0, o.codesPath.find_last_of('/') + 1) + "http-token"
                          : a.httpTokenFile;
        w.allowOrigins = a.httpAllowOrigin;
        o.http = std::move(w);
    }
    // Printing events is enough by itself: the service can run with neither a broker nor a web
    // page.
    if (!o.broker && !o.http && !o.printEvents) {
        throw UsageError("nothing to serve: give --mqtt URL, --http [ADDR:]PORT or --print-events");
    }

    // Every thread started from here on inherits the mask, so the signals
    // reach the engine's sigtimedwait() and no other thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // A new thread takes its mask from the thread that creates it, so this has to stay ahead of
    // setupBoard and the engine.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A broker that goes away mid-write must not end the service.
    std::signal(SIGPIPE, SIG_IGN);

    // A codes file named on the command line that does not parse is a
    // mistake of the command line; the service's own one is a failure.
    try {
        // The loaded codes are dropped: this call only finds a bad file before the board is
        // touched. The engine is given the path, not the codes.
        app::Codes::load(o.codesPath);
    } catch (const app::CodesError& e) {
        if (ctx.codesGiven)
            throw UsageError(e.what());
        throw RunError(e.what());
    }

    ctx.setupBoard();
    // o is moved into the engine and must not be read after this.
    service::Engine engine(std::move(o));
    std::string error;
    if (!engine.start(error)) {
        // start may fail part of the way through, so the engine is stopped before the error
        // leaves.
        engine.stop();
        throw RunError(error);
    }
    // Holds this thread for the life of the service; a result other than 0 comes with its reason
    // in error.
    if (engine.run(error) != 0)
        throw RunError(error);
}

}  // namespace

void addServeCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub = addSubcommand(
        app, ctx, "serve",
        "Listen and send for as long as it runs: MQTT, Home Assistant discovery, a web page");
    // --codes already exists on the subcommand, put there by addSubcommand. Only its help text is
    // replaced, because serve's default path differs.
    sub->get_option("--codes")->description(std::string("Learned codes file (default ") +
                                            service::kServiceCodesPath + ")");
    // Shared with the callback, because the parser and applyConfigFile write to it after this
    // function has returned.
    auto a = std::make_shared<ServeArgs>();
    sub->add_option("--config", a->config,
                    std::string("Options file, `key = value` lines with the long options' names "
                                "(default ") +
                        kDefaultConfig + " when it exists)")
        ->type_name("FILE");
    sub->add_option("--mqtt", a->mqtt,
                    std::string("Broker: mqtt://[user@]host[:port] or mqtts://...") +
                        (service::mqttAvailable() ? "" : " (not in this build)"))
        ->type_name("URL");
    sub->add_option("--ca", a->ca, "CA certificates for mqtts:// (default: the system's)")
        ->type_name("FILE");
    sub->add_option("--password-file", a->passwordFile,
                    "Broker password: the file's first line (else $ONDREL_MQTT_PASSWORD)")
        ->type_name("FILE");
    sub->add_option("--base", a->base, "First topic level (default ondrel)")->type_name("TOPIC");
    sub->add_option("--host", a->host, "Second topic level (default this machine's hostname)")
        ->type_name("NAME");
    // The checks given here also hold for values from the configuration file, since
    // applyConfigFile goes through the same option objects.
    sub->add_option("--queue", a->queue, "Events held while the broker is away (default 1000)")
        ->type_name("N")
        ->check(wholeRange(1, 1000000));
    sub->add_option("--send-queue", a->sendQueue, "Commands waiting to be sent (default 100)")
        ->type_name("N")
        ->check(wholeRange(1, 10000));
    sub->add_flag("--discovery", a->discovery, "Announce the learned codes to Home Assistant");
    sub->add_option("--discovery-prefix", a->discoveryPrefix,
                    "Home Assistant's discovery prefix (default homeassistant)")
        ->type_name("TOPIC");
    sub->add_option("--off-delay", a->offDelay,
                    "Seconds a sensor stays on after its last press (default 30)")
        ->type_name("S")
        ->check(wholeRange(1, 86400));
    sub->add_flag("--print-events", a->printEvents, "Print each event on standard output too");
    sub->add_flag("--raw", a->raw, "Add each frame's durations (durations_us) to events");
    sub->add_flag("--release", a->release, "Add a release event when a code's repeats stop");
    // The range starts at 1 and is checked only for a value that was given, so the 0 in ServeArgs
    // still means that no window was chosen. --tolerance works the same way.
    sub->add_option("--window", a->windowMs,
                    "Identical decodes closer than MS are one press (default about three frames)")
        ->type_name("MS")
        ->check(wholeRange(1, 60000));
    sub->add_option("--tolerance", a->tolerance,
                    "Receive tolerance in percent of the pulse length (default 60)")
        ->type_name("PERCENT")
        ->check(wholeRange(1, 99));
    sub->add_option("--http", a->http,
                    "Serve the web page on [ADDR:]PORT (default address 127.0.0.1)")
        ->type_name("[ADDR:]PORT");
    sub->add_option("--http-token-file", a->httpTokenFile,
                    "The web page's token (default: http-token beside the codes file)")
        ->type_name("FILE");
    sub->add_option("--http-allow-origin", a->httpAllowOrigin,
                    "Also accept requests from this origin (a reverse proxy); repeatable")
        ->type_name("URL");
    sub->add_flag("--verbose", a->verbose, "Log debug lines too");
    sub->footer(
        "Topics under BASE/HOST: events, <name>/event, status, send, sent, <name>/set,\n"
        "<name>/state, learn, learned. SIGHUP reads the codes file again.");
    // sub is passed along because applyConfigFile looks up options by name on it and asks which
    // ones the command line has set.
    sub->callback([&ctx, sub, a] { runServe(ctx, sub, *a); });
}

}  // namespace ondrel::tool
