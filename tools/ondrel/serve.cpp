// ondrel serve: listens and sends for as long as it runs, on MQTT (with Home
// Assistant discovery) and on a web page. Options come from the command line
// and from serve.conf (the same names, `key = value`); the command line wins.
#include "service/serve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/codes.h"
#include "app/text.h"
#include "common.h"
#include "service/config.h"
#include "service/log.h"
#include "service/mqtt.h"

namespace ondrel::tool {
namespace {

constexpr const char* kDefaultConfig = "/etc/ondrel/serve.conf";

struct ServeArgs {
    std::string config;
    std::string mqtt;
    std::string ca;
    std::string cert;
    std::string key;
    std::string passwordFile;
    std::string base = "ondrel";
    std::string host;
    size_t queue = 1000;
    size_t sendQueue = 100;
    bool discovery = false;
    std::string discoveryPrefix = "homeassistant";
    int offDelay = 30;
    int expireAfter = 900;
    int triggerMaxAge = 5;
    bool printEvents = false;
    bool raw = false;
    bool release = false;
    uint32_t windowMs = 0;
    int tolerance = 0;
    std::string http;
    std::string httpTokenFile;
    std::vector<std::string> httpAllowOrigin;
    DecoderOptions decoders;
    bool verbose = false;

    // The options that serve.conf set: key -> "FILE:LINE".
    std::map<std::string, std::string> fromFile;

    // A bad value, named where it was given: the option on the command line,
    // or the file and line of serve.conf.
    UsageError bad(const std::string& key, const std::string& why) const {
        const auto it = fromFile.find(key);
        if (it == fromFile.end())
            return UsageError("--" + key + " " + why);
        return UsageError(it->second + ": " + key + ": " + why);
    }
};

// Run as the service, systemd names its state directory (StateDirectory=):
// its codes and token live there. Empty when run by a user.
std::string stateDirectory() {
    const char* dir = std::getenv("STATE_DIRECTORY");
    if (dir == nullptr || dir[0] != '/')
        return {};
    // Several directories are separated by ':'; the unit names one.
    const std::string all(dir);
    return all.substr(0, all.find(':'));
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p, private: the user's own config folder holds the page's token.
void makeDirectories(const std::string& dir) {
    std::vector<std::string> missing;
    struct stat st {};
    for (std::string d = dir; !d.empty() && d != "/" && d != "." && ::stat(d.c_str(), &st) != 0;
         d = directoryOf(d)) {
        missing.push_back(d);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            throw RunError("cannot create " + *it + ": " + service::errnoText(errno));
    }
}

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
void applyConfigFile(CLI::App* sub, const std::string& path, bool mustExist, ServeArgs& a) {
    std::string error;
    if (!mustExist && access(path.c_str(), F_OK) != 0)
        return;
    // An option that takes one value after another (--http-allow-origin,
    // --rtl433-option) has a line for each.
    std::set<std::string> repeatable;
    for (const CLI::Option* opt : sub->get_options()) {
        if (opt->get_expected_max() > 1 && !opt->get_lnames().empty())
            repeatable.insert(opt->get_lnames().front());
    }
    const auto entries = service::readConfigFile(path, error, repeatable);
    if (!entries)
        throw UsageError(error);
    // What the command line gave wins, each line of a repeatable key (two
    // http-allow-origin lines, rtl433-option) adds to what the file gave.
    std::set<std::string> givenOnCommandLine;
    for (const auto& e : *entries) {
        if (!fileMaySet(e.key))
            continue;
        try {
            if (sub->get_option("--" + e.key)->count() > 0)
                givenOnCommandLine.insert(e.key);
        } catch (const CLI::OptionNotFound&) {
        }
    }
    for (const auto& e : *entries) {
        const std::string where = path + ":" + std::to_string(e.line) + ": ";
        CLI::Option* opt = nullptr;
        if (fileMaySet(e.key)) {
            try {
                opt = sub->get_option("--" + e.key);
            } catch (const CLI::OptionNotFound&) {
                opt = nullptr;
            }
        }
        if (opt == nullptr) {
            throw UsageError(where + "unknown key '" + e.key + "' (keys are serve's long options)");
        }
        if (givenOnCommandLine.count(e.key) != 0) {
            continue;  // the command line wins
        }
        if (opt->count() > 0 && opt->get_expected_max() <= 1) {
            continue;  // a key of one value: its first line, as ever
        }
        a.fromFile[e.key] = path + ":" + std::to_string(e.line);
        // A CLI11 message names the option ("--queue: must be ..."); here
        // the key does.
        auto keyed = [&](std::string message) {
            for (const std::string& prefix : {"--" + e.key + ": ", "--" + e.key + " "}) {
                if (message.rfind(prefix, 0) == 0) {
                    message = message.substr(prefix.size());
                    break;
                }
            }
            return where + e.key + ": " + app::quoteBytes(message);
        };
        if (isFlag(e.key)) {
            static const char* const words[] = {"true", "false", "yes", "no",
                                                "on",   "off",   "1",   "0"};
            if (std::find(std::begin(words), std::end(words), e.value) == std::end(words)) {
                throw UsageError(where + e.key + " must be true or false (got '" +
                                 app::quoteBytes(e.value) + "')");
            }
        }
        try {
            opt->add_result(e.value);
            opt->run_callback();
        } catch (const CLI::Error& x) {
            throw UsageError(keyed(x.what()));
        } catch (const UsageError& x) {
            throw UsageError(keyed(x.what()));
        }
    }
}

void runServe(const Context& ctx, CLI::App* sub, ServeArgs& a) {
    applyConfigFile(sub, a.config.empty() ? kDefaultConfig : a.config, !a.config.empty(), a);
    ondrel::log::init("ondrel: serve",
                      a.verbose ? ondrel::log::Level::debug : ondrel::log::Level::info);

    const std::string stateDir = stateDirectory();
    service::ServeOptions o;
    o.rxPin = ctx.rxPin;
    o.txPin = ctx.txPin;
    o.codesPath = ctx.codesGiven || stateDir.empty() ? ctx.codesPath : stateDir + "/codes.toml";
    o.version = ONDREL_VERSION;
    o.tolerancePercent = a.tolerance;
    o.presses.release = a.release;
    o.presses.windowMs = a.windowMs;
    o.presses.durations = true;  // the web page plots them
    o.rawDurations = a.raw;
    o.printEvents = a.printEvents;

    if (auto why = service::checkTopicPrefix(a.base); !why.empty())
        throw a.bad("base", why);
    o.topics.base = a.base;
    o.topics.host = a.host.empty() ? service::defaultHost() : a.host;
    if (auto why = service::checkHost(o.topics.host); !why.empty())
        throw a.bad("host", why);
    if (auto why = service::checkTopicPrefix(a.discoveryPrefix); !why.empty())
        throw a.bad("discovery-prefix", why);
    o.eventQueue = a.queue;
    o.sendQueue = a.sendQueue;
    o.discovery = a.discovery;
    o.discoverySettings.prefix = a.discoveryPrefix;
    o.discoverySettings.version = ONDREL_VERSION;
    o.discoverySettings.offDelaySeconds = a.offDelay;
    o.discoverySettings.expireAfterSeconds = a.expireAfter;
    o.triggerMaxAge = std::chrono::seconds(a.triggerMaxAge);
    {
        app::StreamOptions so;
        std::string key;
        const std::string why = checkDecoderOptions(a.decoders, so, key);
        if (!why.empty())
            throw a.bad(key, why);
        o.decoders = so.decoders;
        o.rtl433Options = so.rtl433.options;
    }

    if (!a.mqtt.empty()) {
        if (!service::mqttAvailable()) {
            throw a.bad("mqtt",
                        "cannot be used: this ondrel was built without MQTT (libmosquitto was "
                        "not found when it was built)");
        }
        std::string error;
        auto url = service::parseBrokerUrl(a.mqtt, error);
        if (!url)
            throw a.bad("mqtt", error);
        if (!a.passwordFile.empty()) {
            auto password = service::readPasswordFile(a.passwordFile, error);
            if (!password)
                throw a.bad("password-file", error);
            o.password = std::move(password);
        } else if (const char* env = std::getenv("ONDREL_MQTT_PASSWORD"); env && *env) {
            o.password = std::string(env);
        }
        if (o.password && url->user.empty()) {
            if (a.passwordFile.empty()) {
                throw UsageError(
                    "ONDREL_MQTT_PASSWORD: a password needs a user name: --mqtt mqtt://USER@host");
            }
            throw a.bad("password-file", "needs a user name in --mqtt: mqtt://USER@host");
        }
        const std::pair<const char*, const std::string*> tlsFiles[] = {
            {"ca", &a.ca}, {"cert", &a.cert}, {"key", &a.key}};
        for (const auto& [key, file] : tlsFiles) {
            if (file->empty())
                continue;
            if (access(file->c_str(), R_OK) != 0)
                throw a.bad(key, *file + ": cannot read: " + service::errnoText(errno));
            // The TLS library reads these itself: a FIFO or a device would
            // hold its connect up for good.
            struct stat st {};
            if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                throw a.bad(key, *file + ": not a regular file");
            if (!url->tls)
                throw a.bad(key, "needs an mqtts:// URL in --mqtt");
        }
        if (a.cert.empty() != a.key.empty())
            throw a.bad(a.cert.empty() ? "key" : "cert", "needs both --cert and --key");
        if (!a.key.empty()) {
            if (auto why = service::checkPrivate(a.key); !why.empty())
                throw a.bad("key", a.key + ": " + why);
        }
        o.broker = std::move(url);
        o.caFile = a.ca;
        o.certFile = a.cert;
        o.keyFile = a.key;
    } else {
        const std::pair<const char*, bool> needBroker[] = {
            {"ca", !a.ca.empty()},
            {"cert", !a.cert.empty()},
            {"key", !a.key.empty()},
            {"password-file", !a.passwordFile.empty()},
            {"discovery", a.discovery}};
        for (const auto& [key, set] : needBroker) {
            if (set)
                throw a.bad(key, "needs --mqtt URL");
        }
    }
    if (!a.http.empty()) {
        if (!web::available()) {
            throw a.bad("http",
                        "cannot be used: this ondrel was built without the web page "
                        "(libmicrohttpd was not found when it was built)");
        }
        if (auto why = service::checkHttpListen(a.http); !why.empty())
            throw a.bad("http", why);
        web::Options w;
        w.listen = a.http;
        if (!a.httpTokenFile.empty()) {
            w.tokenFile = a.httpTokenFile;
        } else if (!stateDir.empty()) {
            w.tokenFile = stateDir + "/http-token";
        } else {
            // The user's own, beside the default codes file: never the
            // service's state, which a user may not write.
            const std::string dir = directoryOf(app::defaultCodesPath());
            makeDirectories(dir);
            w.tokenFile = dir + "/http-token";
        }
        w.allowOrigins = a.httpAllowOrigin;
        o.http = std::move(w);
    }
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
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A broker that goes away mid-write, or a reader of --print-events that
    // stops reading, must not end the service.
    std::signal(SIGPIPE, SIG_IGN);

    // A codes file named on the command line that does not parse is a
    // mistake of the command line; the service's own one is a failure.
    try {
        app::Codes::load(o.codesPath);
    } catch (const app::CodesError& e) {
        if (ctx.codesGiven)
            throw UsageError(e.what());
        throw RunError(e.what());
    }

    ctx.setupBoard();
    service::Engine engine(std::move(o));
    std::string error;
    if (!engine.start(error)) {
        engine.stop();
        throw RunError(error);
    }
    const int status = engine.run(error);
    if (status == 2)
        throw UsageError(error);
    if (status != 0)
        throw RunError(error);
}

}  // namespace

void addServeCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub = addSubcommand(
        app, ctx, "serve",
        "Listen and send for as long as it runs: MQTT, Home Assistant discovery, a web page");
    sub->get_option("--codes")->description(
        "Learned codes file (default $STATE_DIRECTORY/codes.toml under systemd, else "
        "$XDG_CONFIG_HOME/ondrel/codes.toml)");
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
    sub->add_option("--cert", a->cert, "Client certificate (PEM) for a broker that asks for one")
        ->type_name("FILE");
    sub->add_option("--key", a->key,
                    "The client certificate's private key (PEM, unencrypted, not readable by "
                    "other users)")
        ->type_name("FILE");
    sub->add_option("--password-file", a->passwordFile,
                    "Broker password: the file's first line (else $ONDREL_MQTT_PASSWORD)")
        ->type_name("FILE");
    sub->add_option("--base", a->base, "First topic level (default ondrel)")->type_name("TOPIC");
    sub->add_option("--host", a->host, "Second topic level (default this machine's hostname)")
        ->type_name("NAME");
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
    sub->add_option("--expire-after", a->expireAfter,
                    "Seconds without a reading after which a named device's entities show as "
                    "unavailable (default 900; 0: never)")
        ->type_name("S")
        ->check(wholeRange(0, app::kMaxExpireAfterSeconds));
    sub->add_option("--trigger-max-age", a->triggerMaxAge,
                    "Events held while the broker was away that are older than S go to the events "
                    "topic only, not to the code's own, where triggers act (default 5)")
        ->type_name("S")
        ->check(wholeRange(1, 86400));
    sub->add_flag("--print-events", a->printEvents, "Print each event on standard output too");
    sub->add_flag("--raw", a->raw, "Add each frame's durations (durations_us) to events");
    sub->add_flag("--release", a->release, "Add a release event when a code's repeats stop");
    sub->add_option(
           "--window", a->windowMs,
           "Identical decodes closer than MS are one press (default five frame times of the "
           "code, 60 ms to 1 s)")
        ->type_name("MS")
        ->check(wholeRange(1, 60000));
    sub->add_option("--tolerance", a->tolerance,
                    "Receive tolerance in percent of the pulse length (default 60)")
        ->type_name("PERCENT")
        ->check(wholeRange(1, 99));
    sub->add_option("--http", a->http,
                    std::string("Serve the web page on [ADDR:]PORT (default address 127.0.0.1)") +
                        (web::available() ? "" : " (not in this build)"))
        ->type_name("[ADDR:]PORT");
    sub->add_option("--http-token-file", a->httpTokenFile,
                    "The web page's token (default: http-token in $STATE_DIRECTORY under "
                    "systemd, else in ~/.config/ondrel)")
        ->type_name("FILE");
    sub->add_option("--http-allow-origin", a->httpAllowOrigin,
                    "Also accept requests from this origin (a reverse proxy); repeatable")
        ->type_name("URL");
    addDecoderOptions(sub, a->decoders);
    sub->add_flag("--verbose", a->verbose, "Log debug lines too");
    sub->footer(
        "Topics under BASE/HOST: events, <name>/event, status, send, sent, <name>/set,\n"
        "<name>/state, learn, learned, presence. A named device's last reading is retained\n"
        "on <name>/state. SIGHUP reads the codes file again.\n"
        "Exit status: 0 after SIGINT or SIGTERM, 1 failure at run time, 2 a wrong option,\n"
        "serve.conf line or file, or a login the broker refused (not worth a restart).");
    sub->callback([&ctx, sub, a] { runServe(ctx, sub, *a); });
}

}  // namespace ondrel::tool
