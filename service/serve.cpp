#include "service/serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "app/event.h"
#include "app/readings.h"
#include "app/sender.h"
#include "app/text.h"
#include "gpio/board.h"
#include "gpio/gpio.h"
#include "service/device_keys.h"
#include "service/log.h"
#include "service/notify.h"

namespace ondrel::service {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Steady time, so a change of the wall clock can neither stretch nor cut the echo window and the
// quiet wait that are measured with it.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A device of the codes file as discovery announces it.
NamedDevice namedDevice(const app::LearnedCode& c) {
    NamedDevice d;
    d.name = c.name;
    d.model = c.model;
    d.id = c.id ? c.id->text : "";
    d.channel = c.channel ? c.channel->text : "";
    d.keys = c.keys;
    d.expireAfterSeconds = c.expireAfterSeconds;
    return d;
}

// The longest wait of the receiver's and the sender's loops.
constexpr auto kLongestWait = std::chrono::seconds(1);

// Changes ASCII letters only, whatever the locale. It turns the stored state "on" into the "ON"
// that is published, and lets a set payload come in either case.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// JSON text of what may hold text from outside: a byte that is not UTF-8
// becomes U+FFFD instead of an exception.
std::string dumpSafe(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The id of a payload that may not be a good command, to answer it by.
std::string idOf(const std::string& payload) {
    if (payload.size() > kMaxPayloadBytes || !app::validUtf8(payload))
        return {};
    const Json j = Json::parse(payload, nullptr, false);
    if (j.is_object()) {
        const auto it = j.find("id");
        if (it != j.end())
            return dumpSafe(*it);
    }
    return {};
}

// Text from outside, fit for one log line and for JSON: control characters
// and bytes that are not UTF-8 as \xHH, so that a hostile topic or payload
// can neither forge lines nor break an encoder.
std::string quoted(const std::string& text) { return app::quoteBytes(text); }

// A log line shows at most this much of a payload.
std::string shown(const std::string& payload) { return app::quoteBytes(payload, 80); }

std::string notUtf8(const std::string& payload) {
    return "the payload is not valid UTF-8 (" + shown(payload) + ")";
}

// What a message or a reply says of an exception, which may quote anything.
std::string whatOf(const std::exception& e) { return app::quoteBytes(e.what()); }

std::string machineName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "?";
    return quoted(name);
}

}  // namespace

std::string clientIdFor(const Topics& topics) {
    std::random_device random;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(random()));
    return "ondrel-" + topics.host + suffix;
}

// --- our own sends, as the receiver hears them -------------------------------

void EchoWindow::begin(uint32_t nowUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    any_ = true;
    open_ = true;
    beginUs_ = nowUs;
}

void EchoWindow::end(uint32_t nowUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    endUs_ = nowUs;
    endedAt_ = std::chrono::steady_clock::now();
}

bool EchoWindow::ours(uint32_t decodeUs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!any_)
        return false;
    // Unsigned differences: right across the clock's wrap.
    const uint32_t sinceBegin = decodeUs - beginUs_;
    if (open_)
        return sinceBegin < 0x80000000u;
    if (std::chrono::steady_clock::now() - endedAt_ > std::chrono::minutes(10))
        return false;
    return sinceBegin <= endUs_ + kMarginUs - beginUs_;
}

// --- the engine ----------------------------------------------------------------

Engine::Engine(ServeOptions options)
    : options_(std::move(options)), clientId_(clientIdFor(options_.topics)) {}

Engine::~Engine() {
    stop();
    stream_.reset();  // its rtl_433 child with it
}

std::shared_ptr<const app::Codes> Engine::codes() const {
    if (!stream_)
        return std::make_shared<app::Codes>();
    return stream_->codes();
}

bool Engine::start(std::string& error) {
    app::StreamOptions so;
    so.decoders = options_.decoders;
    so.rtl433.options = options_.rtl433Options;
    so.presses = options_.presses;
    so.tolerancePercent = options_.tolerancePercent;
    so.codesPath = options_.codesPath;
    so.sources = options_.board;
    // Our own frames are no remote's: what the receiver decodes while they
    // go out (and just after) is dropped.
    so.ownSend = [this](uint32_t boardUs) { return echo_.ours(boardUs); };
    if (options_.board) {
        // Building the readings makes an object of the class, which resets
        // the receive tolerance: first.
        app::warmReadings();
        if (options_.tolerancePercent != 0)
            radio_.setReceiveTolerance(options_.tolerancePercent);
    }
    app::StreamSink& sink = *this;
    stream_ = std::make_unique<app::ReceiveStream>(so, sink);
    bool found = true;
    try {
        found = stream_->start();
    } catch (const app::CodesError& e) {
        error = e.what();
        return false;
    }
    const auto known = codes();
    {
        std::lock_guard<std::mutex> lock(codesMutex_);
        announced_ = configTopics(*known);
    }
    struct stat st {};
    if (::stat(options_.codesPath.c_str(), &st) == 0) {
        log::notice("codes: %zu learned in %s", known->entries().size(),
                    options_.codesPath.c_str());
    } else {
        log::notice("codes: none learned yet (no %s; a code learned here creates it)",
                    options_.codesPath.c_str());
    }

    if (options_.board) {
        radio_.enableTransmit(options_.txPin);
        digitalWrite(options_.txPin, 0);
        radio_.enableReceive(options_.rxPin);
        // The seam says nothing of either; the board does.
        error = board::receiverFault();
        if (!error.empty())
            return false;
        log::notice("receiving on pin %d, sending on pin %d (%s %s); decoders %s", options_.rxPin,
                    options_.txPin, board::backendName(), board::attachedTo().c_str(),
                    app::decodersText(stream_->counters().decoders).c_str());
        if (!found)
            log::warning("%s", app::kRtl433NotFound);
        const std::string tx = board::outputFault(options_.txPin);
        if (!tx.empty())
            log::error("%s: every send will fail", tx.c_str());
    }
    if (options_.broker) {
        MqttSettings s;
        s.url = *options_.broker;
        s.password = options_.password;
        s.caFile = options_.caFile;
        s.certFile = options_.certFile;
        s.keyFile = options_.keyFile;
        s.clientId = clientId_;
        s.willTopic = options_.topics.status();
        s.eventQueueLimit = options_.eventQueue;
        s.beatGrace = options_.beatGrace;
        MqttClient::Callbacks callbacks;
        callbacks.onConnected = [this] { onConnected(); };
        callbacks.onMessage = [this](const MqttMessage& m) { route(m.topic, m.payload, m.retain); };
        callbacks.onRefused = [this](const std::string& what) {
            if (mqtt_->connections() == 0) {
                {
                    std::lock_guard<std::mutex> lock(refusalMutex_);
                    refusal_ = what;
                }
                refusedAtStart_ = true;
            } else {
                log::error("MQTT: %s; trying again", what.c_str());
            }
        };
        mqtt_ = std::make_unique<MqttClient>(s, callbacks);
        const Topics& t = options_.topics;
        mqtt_->subscribe(t.send(), 1);
        mqtt_->subscribe(t.learn(), 1);
        mqtt_->subscribe(t.root() + "/+/set", 1);
        mqtt_->subscribe(t.presence(), 1);
        // Without --discovery too: configs left by a run with it are found,
        // and the log says how to remove them.
        mqtt_->subscribe(discoveryPattern(t, options_.discoverySettings), 1);
        if (options_.discovery)
            mqtt_->subscribe(assistantStatusTopic(options_.discoverySettings), 1);
        if (!mqtt_->start(error))
            return false;
    }

    if (options_.http) {
        options_.http->beatGrace = options_.beatGrace;
        auto server = web::start(*options_.http, *this, error);
        if (!server)
            return false;
        log::notice("web page at %s", server->address().c_str());
        // The one place the token is shown: the address to open.
        std::printf("%s\n", server->url().c_str());
        std::fflush(stdout);
        std::lock_guard<std::mutex> lock(webMutex_);
        web_ = std::move(server);
    }

    // The threads that use the broker and the page last: both exist now.
    if (options_.board) {
        const auto promise = kLongestWait + options_.beatGrace;
        receiverBeat_.beat(promise);
        senderBeat_.beat(promise);
        receiver_ = std::thread([this] { receiverLoop(); });
        sender_ = std::thread([this] { senderLoop(); });
    }
    started_ = true;
    notify::ready();
    return true;
}

int Engine::run(std::string& error) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    const auto watchdog = notify::watchdogInterval();
    auto lastPing = Clock::now();
    auto lastFileCheck = Clock::now();
    int exitStatus = 0;
    for (;;) {
        timespec wait{0, 200L * 1000 * 1000};
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) {
            log::notice("stopping (%s)", sig == SIGINT ? "SIGINT" : "SIGTERM");
            break;
        }
        if (sig == SIGHUP) {
            log::notice("SIGHUP: reading %s again", options_.codesPath.c_str());
            notify::reloading();
            reload();
            notify::ready();
        }
        if (refusedAtStart_) {
            std::lock_guard<std::mutex> lock(refusalMutex_);
            error = "MQTT: " + refusal_ +
                    "; not tried again, since it would be refused alike: mend the settings "
                    "(user, --password-file, --cert, --key) and start again";
            exitStatus = 2;
            break;
        }
        // A receive side that stopped (the board's handler thread ended)
        // hears nothing again: the service ends, and systemd starts it anew.
        if (options_.board) {
            error = board::receiverFault();
            if (!error.empty())
                break;
        }
        const auto now = Clock::now();
        checkWatchdog(now);
        if (watchdog.count() > 0 && now - lastPing >= watchdog && stalledSaid_.empty()) {
            notify::watchdogPing();
            lastPing = now;
        }
        publishStatus();
        // The receiver's thread watches the codes file; without a board
        // nothing else looks at it.
        if (!options_.board && now - lastFileCheck >= std::chrono::seconds(1)) {
            lastFileCheck = now;
            stream_->poll(0);
        }
        stream_->expireLearn();
    }
    notify::stopping();
    stop();
    return exitStatus;
}

std::vector<std::string> Engine::stalledThreads(Clock::time_point now) const {
    std::vector<std::string> stalled;
    auto check = [&](const notify::Heartbeat& beat) {
        if (!beat.late(now))
            return;
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(beat.silentFor(now));
        stalled.push_back(std::string(beat.name()) + " (silent for " +
                          std::to_string(silent.count()) + " s)");
    };
    if (options_.board) {
        check(receiverBeat_);
        check(senderBeat_);
    }
    if (mqtt_)
        check(mqtt_->heartbeat());
    std::lock_guard<std::mutex> lock(webMutex_);
    if (web_) {
        for (const notify::Heartbeat* beat : web_->heartbeats())
            check(*beat);
    }
    return stalled;
}

void Engine::checkWatchdog(Clock::time_point now) {
    std::string said;
    for (const std::string& s : stalledThreads(now))
        said += (said.empty() ? "" : ", ") + s;
    if (said == stalledSaid_)
        return;
    if (!said.empty()) {
        log::error(
            "a thread makes no progress: %s; the watchdog is not fed while it stays so (under "
            "systemd the service is restarted)",
            said.c_str());
    } else {
        log::notice("every thread makes progress again");
    }
    stalledSaid_ = said;
}

void Engine::publishStatus() {
    std::string text = mqtt_ ? "MQTT: " + mqtt_->stateText() : "no MQTT";
    const app::StreamCounters c = stream_->counters();
    if (options_.board && options_.decoders.rtl433) {
        text += std::string("; rtl_433: ") + app::rtl433StateName(c.rtl433State);
        if (c.rtl433Stats.restarts > 0)
            text += " (died " + std::to_string(c.rtl433Stats.restarts) + " times)";
        if (c.rtl433Stats.packagesDropped > 0)
            text += ", " + std::to_string(c.rtl433Stats.packagesDropped) + " packages dropped";
    }
    if (!stalledSaid_.empty())
        text += "; no progress: " + stalledSaid_;
    if (text == statusSaid_)
        return;
    statusSaid_ = text;
    notify::status(text);
}

void Engine::wedgeForTest(int thread, bool wedged) {
    if (thread == 2) {
        if (mqtt_)
            mqtt_->wedgeForTest(wedged);
        return;
    }
    if (thread >= 3) {
        std::lock_guard<std::mutex> lock(webMutex_);
        if (web_)
            web_->wedgeForTest(thread - 3, wedged);
        return;
    }
    if (wedged) {
        wedged_ |= 1 << thread;
    } else {
        wedged_ &= ~(1 << thread);
    }
}

void Engine::waitWhileWedged(int thread) {
    while ((wedged_.load() & (1 << thread)) != 0 && !stopping_)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Engine::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    stopping_ = true;
    // Out of reach first, then destroyed, while its threads may still call
    // in here.
    std::unique_ptr<web::WebServer> web;
    {
        std::lock_guard<std::mutex> lock(webMutex_);
        web = std::move(web_);
    }
    web.reset();
    if (stream_)
        stream_->wake();
    if (receiver_.joinable())
        receiver_.join();
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        sendWake_.notify_all();
    }
    if (sender_.joinable())
        sender_.join();
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        left.swap(jobs_);
    }
    for (const Job& job : left) {
        if (job.reply)
            job.reply({"the service stopped before it was sent", ""});
    }
    if (stream_)
        stream_->cancelLearn();
    if (mqtt_)
        mqtt_->stop(options_.topics.status(), "offline");
}

// --- receiving -------------------------------------------------------------

void Engine::receiverLoop() {
    while (!stopping_) {
        receiverBeat_.beat(kLongestWait + options_.beatGrace);
        waitWhileWedged(0);
        try {
            stream_->poll(static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWait).count()));
        } catch (const std::exception& e) {
            log::error("receiver: %s; going on", whatOf(e).c_str());
        }
    }
    receiverBeat_.retire();
}

void Engine::onDecode(const app::Received& received) { stream_->feedDecode(received); }

void Engine::onTime(uint32_t nowUs) { stream_->feedTime(nowUs); }

void Engine::onHeard() { lastDecodeNs_ = nowNs(); }

void Engine::onNotice(const app::StreamNotice& notice) {
    const std::string text = app::quoteBytes(notice.text);
    switch (notice.level) {
        case app::StreamNotice::Level::info:
            log::info("%s", text.c_str());
            break;
        case app::StreamNotice::Level::warning:
            log::warning("%s", text.c_str());
            break;
        case app::StreamNotice::Level::error:
            log::error("%s", text.c_str());
            break;
    }
}

// On the receiver's thread: the event is named already.
void Engine::onEvent(const app::Event& event) {
    const std::string line = app::eventLine(event, options_.rawDurations);
    const bool named = !event.name.empty();
    if (mqtt_) {
        // The code's own copy goes with the shared one, so that --queue
        // counts events, not topics. Triggers act on the code's own topic:
        // a press that waited out a broker's absence there would ring a door
        // bell long after; the shared topic has it, with its time.
        const bool kept = mqtt_->publish(options_.topics.events(), line, 1, false, true);
        if (named && kept) {
            mqtt_->publish(options_.topics.code(event.name, "event"), line, 1, false, false,
                           options_.triggerMaxAge);
        }
    }
    if (named && app::isDeviceReading(event)) {
        if (const app::LearnedCode* device = codes()->find(event.name))
            deviceHeard(*device, event);
        publishDeviceState(event.name, line);
    } else if (named && !event.state.empty() && event.kind != app::EventKind::release) {
        // A hand-held remote switched the socket.
        publishPairState(event.name, upper(event.state));
    }
    printEvent(line);
    {
        std::lock_guard<std::mutex> lock(webMutex_);
        if (web_)
            web_->publishEvent(line, event.durationsUs);
    }
    ++eventsPublished_;
}

// A named device sent a key it had not: stored, and (through the reload)
// announced.
void Engine::deviceHeard(const app::LearnedCode& device, const app::Event& event) {
    std::vector<std::string> keys = device.keys;
    if (!addAnnouncedKeys(keys, event.fields))
        return;
    try {
        app::updateCodes(options_.codesPath, [&](app::Codes& c) {
            const app::LearnedCode* now = c.find(device.name);
            if (now == nullptr || now->kind != app::Kind::device)
                return false;  // forgotten meanwhile
            app::LearnedCode changed = *now;
            if (!addAnnouncedKeys(changed.keys, event.fields))
                return false;
            c.put(changed);
            return true;
        });
    } catch (const std::exception& e) {
        log::error("%s: the keys of its readings: %s", quoted(device.name).c_str(),
                   whatOf(e).c_str());
        return;
    }
    log::info("%s sends more keys: announcing them", quoted(device.name).c_str());
    reload();
}

void Engine::printEvent(const std::string& line) {
    std::lock_guard<std::mutex> lock(printMutex_);
    if (!options_.printEvents || !printing_)
        return;
    errno = 0;
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                         std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
    if (written)
        return;
    // A reader that went away (`serve --print-events | head -1`): said once,
    // and the service goes on without it.
    const int err = errno;
    printing_ = false;
    log::warning("--print-events: standard output failed (%s); no more events are printed there",
                 err != 0 ? errnoText(err).c_str() : "write error");
    // What is left in the stream's buffer goes nowhere, so that the exit's
    // final flush does not report the failure a second time.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, STDOUT_FILENO);
        ::close(devNull);
    }
    std::clearerr(stdout);
}

void Engine::publishPairState(const std::string& name, const std::string& state) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    pairStates_[name] = state;
    if (mqtt_)
        mqtt_->publish(options_.topics.code(name, "state"), state, 1, true);
}

// A named device's last reading, retained: every one of its entities reads it.
void Engine::publishDeviceState(const std::string& name, const std::string& line) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    deviceStates_[name] = line;
    if (mqtt_)
        mqtt_->publish(options_.topics.code(name, "state"), line, 1, true);
}

// --- learning --------------------------------------------------------------

void Engine::learn(const std::string& name, const std::string& state, const std::string& kind,
                   web::ReplyFn reply) {
    const app::LearnCheck check = app::checkLearn(name, state, kind);
    if (check.problem != app::LearnProblem::none) {
        if (reply)
            reply({check.text, ""});
        return;
    }
    const app::LearnRequest request = check.request;
    {
        std::lock_guard<std::mutex> lock(learnMutex_);
        newerLearn_ = request.name;
    }
    log::info("learning '%s'%s%s: waiting for a clean press", request.name.c_str(),
              request.state.empty() ? "" : " ", request.state.c_str());
    stream_->learn(request, Clock::now() + options_.learnTimeout,
                   [this, request, reply](const app::LearnOutcome& outcome) {
                       finishLearn(request, outcome, reply);
                   });
}

// On the receiver's thread for a press (the file is written before the next
// event), else where the learn ended.
void Engine::finishLearn(const app::LearnRequest& request, const app::LearnOutcome& outcome,
                         const web::ReplyFn& reply) {
    auto fail = [&](const std::string& why) {
        if (reply)
            reply({why, ""});
    };
    switch (outcome.end) {
        case app::LearnOutcome::End::press:
            break;
        case app::LearnOutcome::End::timedOut: {
            const std::string why =
                "no clean press within " + std::to_string(options_.learnTimeout.count()) + " s";
            log::warning("learn '%s': %s", request.name.c_str(), why.c_str());
            return fail(why);
        }
        case app::LearnOutcome::End::replaced: {
            std::string newer;
            {
                std::lock_guard<std::mutex> lock(learnMutex_);
                newer = newerLearn_;
            }
            return fail("replaced by a newer learn (" + newer + ")");
        }
        case app::LearnOutcome::End::cancelled:
            return fail("the service stopped before a press came");
    }
    const app::Event& press = *outcome.press;
    app::Learned learned;
    try {
        app::updateCodes(options_.codesPath, [&](app::Codes& c) {
            learned = app::learnPress(c, request, press, true, announcedKeys(press.fields));
            return true;
        });
    } catch (const std::exception& e) {
        log::error("learn '%s': %s", request.name.c_str(), whatOf(e).c_str());
        return fail(whatOf(e));
    }
    const app::LearnedCode& entry = learned.entry;
    std::string what;
    if (entry.kind == app::Kind::device) {
        what = app::deviceText(entry);
    } else {
        what = "protocol " + entry.protocol.text() + ", " + std::to_string(entry.bits) + " bits, ";
        if (entry.kind == app::Kind::pair && request.state.empty()) {
            what += "on " + app::hexCode(*entry.on, static_cast<uint32_t>(entry.bits)) + ", off " +
                    app::hexCode(*entry.off, static_cast<uint32_t>(entry.bits));
        } else {
            what += app::hexCode(press.value, press.bits);
        }
    }
    log::notice("learned '%s'%s%s: %s%s", request.name.c_str(), request.state.empty() ? "" : " ",
                request.state.c_str(), app::quoteBytes(what).c_str(),
                learned.replaced ? " (replaced the code learned before)" : "");
    for (const std::string& w : learned.warnings)
        log::warning("learn '%s': %s", request.name.c_str(), app::quoteBytes(w).c_str());
    reload();
    app::Event ev = press;
    ev.name = request.name;
    ev.state = request.state;
    if (entry.kind == app::Kind::device) {
        // Its entities show a value at once.
        publishDeviceState(request.name, app::eventLine(ev, false));
    }
    Json detail = app::eventJson(ev, false);
    detail["replaced"] = learned.replaced;
    if (reply)
        reply({"", dumpSafe(detail)});
}

void Engine::forget(const std::string& name, web::ReplyFn reply) {
    bool found = false;
    try {
        app::updateCodes(options_.codesPath, [&](app::Codes& c) {
            found = c.remove(name);
            return found;
        });
    } catch (const std::exception& e) {
        if (reply)
            reply({whatOf(e), ""});
        return;
    }
    if (!found) {
        if (reply)
            reply({"no learned code '" + quoted(name) + "'", ""});
        return;
    }
    log::notice("forgot '%s'", quoted(name).c_str());
    reload();
    if (reply)
        reply({"", ""});
}

// --- codes file ------------------------------------------------------------

std::vector<DiscoveryConfig> Engine::configsOf(const app::LearnedCode& code) const {
    if (code.kind == app::Kind::device)
        return discoveryConfigs(namedDevice(code), options_.topics, options_.discoverySettings);
    return discoveryConfigs(code, options_.topics, options_.discoverySettings);
}

std::set<std::string> Engine::configTopics(const app::Codes& codes) const {
    std::set<std::string> topics;
    if (!options_.discovery)
        return topics;
    for (const auto& code : codes.entries()) {
        for (const auto& c : configsOf(code))
            topics.insert(c.topic);
    }
    return topics;
}

void Engine::reload() {
    if (stream_)
        stream_->reload();  // onCodesChanged announces; a file that does not parse is said
}

// The file was read again (a learn, a forget, SIGHUP, an edit).
void Engine::onCodesChanged(const std::shared_ptr<const app::Codes>& old,
                            const std::shared_ptr<const app::Codes>& fresh) {
    const std::set<std::string> now = configTopics(*fresh);
    std::set<std::string> gone;
    {
        std::lock_guard<std::mutex> lock(codesMutex_);
        for (const auto& t : announced_) {
            if (now.count(t) == 0)
                gone.insert(t);
        }
        announced_ = now;
    }
    // A pair or a device forgotten (or learned anew as another kind) leaves
    // no state behind: the retained one would come back with the name.
    for (const auto& entry : old->entries()) {
        const app::LearnedCode* still = fresh->find(entry.name);
        if ((entry.kind != app::Kind::pair && entry.kind != app::Kind::device) ||
            (still != nullptr && still->kind == entry.kind))
            continue;
        std::lock_guard<std::mutex> lock(stateMutex_);
        pairStates_.erase(entry.name);
        deviceStates_.erase(entry.name);
        if (mqtt_)
            mqtt_->publish(options_.topics.code(entry.name, "state"), "", 1, true);
    }
    if (mqtt_ && options_.discovery) {
        for (const auto& t : gone)
            mqtt_->publish(t, "", 1, true);
        // Whatever changed in an entry is in its configs: send them all again.
        announceAll();
    }
    std::lock_guard<std::mutex> lock(webMutex_);
    if (web_)
        web_->codesChanged();
}

void Engine::announceAll() {
    if (!mqtt_ || !options_.discovery)
        return;
    for (const auto& code : codes()->entries()) {
        for (const auto& c : configsOf(code))
            mqtt_->publish(c.topic, c.payload, 1, true);
    }
}

// --- sending ---------------------------------------------------------------

void Engine::submitCommand(const std::string& line, web::ReplyFn reply) {
    submitLine(line, "web", std::move(reply));
}

void Engine::submitLine(const std::string& line, const std::string& origin, web::ReplyFn reply) {
    auto refuse = [&](const std::string& why) {
        const std::string text = quoted(why);
        log::warning("%s: %s (payload: %s)", quoted(origin).c_str(), text.c_str(),
                     shown(line).c_str());
        if (reply)
            reply({text, ""});
    };
    if (line.size() > kMaxPayloadBytes) {
        return refuse("payload over 64 KiB (" + std::to_string(line.size()) + " bytes)");
    }
    if (!app::validUtf8(line))
        return refuse(notUtf8(line));
    const app::ParseResult r = app::parseCommand(line, *codes());
    switch (r.status) {
        case app::ParseResult::Status::error:
            return refuse(r.error);
        case app::ParseResult::Status::skip:
            if (reply)
                reply({"", "skipped"});
            return;
        case app::ParseResult::Status::command:
            break;
    }
    enqueue(r.command, std::move(reply));
}

void Engine::enqueue(app::SendCommand command, web::ReplyFn reply) {
    if (!options_.board) {
        if (reply)
            reply({"this service has no transmitter", ""});
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        // The limit counts waiting jobs only; the one being sent has already left the deque. When
        // there is no room the new command is refused, and those already waiting keep their
        // places.
        if (!stopping_ && jobs_.size() < options_.sendQueue) {
            jobs_.push_back({std::move(command), std::move(reply)});
            sendWake_.notify_one();
            return;
        }
    }
    // Reached with sendMutex_ released, so neither the log call nor the reply callback holds up
    // the sender.
    const std::string why =
        stopping_ ? "the service is stopping"
                  : "the send queue is full (" + std::to_string(options_.sendQueue) + " commands)";
    log::warning("send: %s", why.c_str());
    if (reply)
        reply({why, ""});
}

void Engine::senderLoop() {
    for (;;) {
        senderBeat_.beat(kLongestWait + options_.beatGrace);
        waitWhileWedged(1);
        Job job;
        {
            std::unique_lock<std::mutex> lock(sendMutex_);
            // Waits with a timeout, so that an idle sender still beats.
            if (!sendWake_.wait_for(lock, kLongestWait,
                                    [&] { return stopping_ || !jobs_.empty(); })) {
                continue;
            }
            if (stopping_)
                break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            sending_ = true;
        }
        try {
            sendOne(job);
        } catch (const std::exception& e) {
            const std::string why = "the send failed: " + whatOf(e);
            log::error("send %s: %s", app::hexCode(job.command.value, job.command.bits).c_str(),
                       why.c_str());
            if (job.reply) {
                auto reply = std::move(job.reply);
                job.reply = nullptr;
                reply({why, ""});
            }
        }
        std::lock_guard<std::mutex> lock(sendMutex_);
        sending_ = false;
    }
    senderBeat_.retire();
}

void Engine::sendOne(Job& job) {
    // Each reply once: whatever throws after it must not answer again.
    auto answer = [&job](const web::Reply& r) {
        if (!job.reply)
            return;
        auto reply = std::move(job.reply);
        job.reply = nullptr;
        reply(r);
    };
    // Not over a remote in use: wait until the air has been free of
    // codes for a while. Noise never stops, so only decodes count, and
    // only for so long.
    const auto begin = Clock::now();
    for (;;) {
        const auto sinceDecode = std::chrono::nanoseconds(nowNs() - lastDecodeNs_.load());
        if (sinceDecode >= options_.quiet)
            break;
        const auto waited = Clock::now() - begin;
        if (waited >= options_.maxQuietWait)
            break;
        const auto left =
            std::min<Clock::duration>(options_.quiet - sinceDecode, options_.maxQuietWait - waited);
        senderBeat_.beat(left + options_.beatGrace);
        std::unique_lock<std::mutex> lock(sendMutex_);
        if (sendWake_.wait_for(lock, left, [&] { return stopping_.load(); }))
            break;
    }
    if (stopping_) {
        answer({"the service stopped before it was sent", ""});
        return;
    }
    // However long the send may take: each of up to three times its frames
    // late by a whole frame.
    const app::SendCommand& c = job.command;
    const uint64_t frameUs = app::nominalFrameUs(c);
    senderBeat_.beat(std::chrono::microseconds(6 * static_cast<uint64_t>(c.repeat) * frameUs) +
                     kLongestWait + options_.beatGrace);
    // Our own frames are no remote's: what the receiver decodes while they
    // go out (and just after) is dropped.
    echo_.begin(micros());
    // A stop ends the send after the frame on air: the line is low then.
    const app::SendReport report = app::sendClean(radio_, job.command, options_.txPin, &stopping_);
    // A receiver decodes a frame at the edge after its closing gap; with
    // no noise on the air that edge would be whatever comes next, and our
    // last frame would be heard then, as if a remote had sent it. One
    // short stray pulse closes it now; receivers ignore the pulse itself.
    if (report.sent > 0 && report.fault.empty() && !report.interrupted) {
        digitalWrite(options_.txPin, 1);
        delayMicroseconds(static_cast<unsigned>(job.command.pulseUs));
        digitalWrite(options_.txPin, 0);
    }
    echo_.end(micros());
    senderBeat_.beat(kLongestWait + options_.beatGrace);
    if (!report.ok()) {
        // Never a success: a send that a receiver may not hear is an error
        // on every front end.
        const std::string why = report.interrupted
                                    ? "the service stopped while it was being sent (after " +
                                          std::to_string(report.sent) + " frames)"
                                    : app::describeFailure(report);
        log::warning("send %s: %s", app::hexCode(c.value, c.bits).c_str(), why.c_str());
        answer({why, ""});
        return;
    }
    log::info("sent %s%s%s%s%s%s", app::hexCode(c.value, c.bits).c_str(),
              c.name.empty() ? "" : " (", c.name.c_str(), c.state.empty() ? "" : " ",
              c.state.c_str(), c.name.empty() ? "" : ")");
    noteSent(c);
    answer({"", ""});
}

void Engine::noteSent(const app::SendCommand& command) {
    const auto known =
        codes()->lookup(command.protocol, static_cast<uint32_t>(command.bits), command.value);
    if (known && !known->state.empty())
        publishPairState(known->name, upper(known->state));
}

// --- MQTT ------------------------------------------------------------------

void Engine::onConnected() {
    mqtt_->publish(options_.topics.status(), "online", 1, true);
    sayPresent(false);
    announceAll();
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (const auto& [name, state] : pairStates_) {
        mqtt_->publish(options_.topics.code(name, "state"), state, 1, true);
    }
    for (const auto& [name, line] : deviceStates_) {
        mqtt_->publish(options_.topics.code(name, "state"), line, 1, true);
    }
}

void Engine::replyOnTopic(const std::string& topic, const std::string& idJson,
                          const web::Reply& reply, const std::string& resultKey) {
    Json j = Json::object();
    if (!idJson.empty())
        j["id"] = Json::parse(idJson, nullptr, false);
    if (reply.error.empty()) {
        if (resultKey == "learned" && !reply.detail.empty()) {
            j["result"] = "ok";
            j["code"] = Json::parse(reply.detail, nullptr, false);
        } else {
            j["result"] = reply.detail == "skipped" ? "skipped" : "ok";
        }
    } else {
        j["error"] = quoted(reply.error);
    }
    if (mqtt_)
        mqtt_->publish(topic, dumpSafe(j), 1, false);
}

void Engine::route(const std::string& topic, const std::string& payload, bool retain) noexcept {
    try {
        try {
            onMessage(MqttMessage{topic, payload, retain});
        } catch (const std::exception& e) {
            log::error("%s: %s; going on", quoted(topic).c_str(), whatOf(e).c_str());
        } catch (...) {
            log::error("%s: an unknown exception; going on", quoted(topic).c_str());
        }
    } catch (...) {
        // Not even the log line could be made (out of memory).
    }
}

void Engine::onMessage(const MqttMessage& m) {
    const Topics& t = options_.topics;
    if (!app::validUtf8(m.topic)) {
        log::warning("a message on a topic that is not valid UTF-8 (%s): ignored",
                     quoted(m.topic).c_str());
        return;
    }
    if (m.topic == t.send()) {
        const std::string id = idOf(m.payload);
        const std::string sent = t.sent();
        submitLine(m.payload, m.topic,
                   [this, sent, id](const web::Reply& r) { replyOnTopic(sent, id, r, "sent"); });
        return;
    }
    if (m.topic == t.learn()) {
        onLearnMessage(m.payload);
        return;
    }
    if (m.topic == t.presence()) {
        onPresence(m.payload);
        return;
    }
    const std::string setPrefix = t.root() + "/";
    const std::string setSuffix = "/set";
    if (m.topic.size() > setPrefix.size() + setSuffix.size() &&
        m.topic.compare(0, setPrefix.size(), setPrefix) == 0 &&
        m.topic.compare(m.topic.size() - setSuffix.size(), setSuffix.size(), setSuffix) == 0) {
        const std::string name =
            m.topic.substr(setPrefix.size(), m.topic.size() - setPrefix.size() - setSuffix.size());
        if (name.find('/') == std::string::npos) {
            onSet(name, m.payload);
            return;
        }
    }
    if (options_.discovery && m.topic == assistantStatusTopic(options_.discoverySettings)) {
        if (trimmed(m.payload) == "online") {
            log::info("Home Assistant is online: announcing the learned codes again");
            announceAll();
        }
        return;
    }
    if (m.payload.empty() || !isOwnConfigTopic(m.topic, t, options_.discoverySettings))
        return;
    if (!options_.discovery) {
        // Left by a run with --discovery: Home Assistant still shows them.
        // Removing them here would also take them from a service of this
        // host name that runs with it; the user decides.
        if (m.retain && !staleConfigsSaid_.exchange(true)) {
            const BrokerUrl& url = options_.broker.value_or(BrokerUrl{});
            log::notice(
                "Home Assistant still holds configs of host '%s' from a run with --discovery "
                "(%s, ...); to remove them all: mosquitto_sub -h %s -p %d -t '%s' "
                "--remove-retained --retained-only -W 2",
                t.host.c_str(), quoted(m.topic).c_str(), url.host.c_str(), url.port,
                discoveryPattern(t, options_.discoverySettings).c_str());
        }
        return;
    }
    bool current = false;
    {
        std::lock_guard<std::mutex> lock(codesMutex_);
        current = announced_.count(m.topic) != 0;
    }
    if (!current && mqtt_) {
        // Announced by an earlier run for a code that is no longer learned.
        log::info("withdrawing %s: no such learned code now", quoted(m.topic).c_str());
        mqtt_->publish(m.topic, "", 1, true);
    }
}

void Engine::onSet(const std::string& name, const std::string& payload) {
    const std::string topic = quoted(options_.topics.code(name, "set"));
    auto refuse = [&](const std::string& why) {
        log::warning("%s: %s (payload: %s)", topic.c_str(), quoted(why).c_str(),
                     shown(payload).c_str());
    };
    if (payload.size() > kMaxPayloadBytes) {
        return refuse("payload over 64 KiB (" + std::to_string(payload.size()) + " bytes)");
    }
    if (!app::validUtf8(payload))
        return refuse(notUtf8(payload));
    const auto all = codes();
    const app::LearnedCode* code = all->find(name);
    if (code == nullptr)
        return refuse("no learned code '" + quoted(name) + "'");
    const std::string word = trimmed(payload);
    std::string state;
    if (code->kind == app::Kind::device)
        return refuse("'" + name + "' is a device that rtl_433 reads: it is heard, never sent");
    if (code->kind == app::Kind::pair) {
        // Home Assistant says ON and OFF; people and scripts may say on.
        const auto st = app::stateFromText(word);
        if (!st)
            return refuse("'" + name + "' is a pair: the payload must be ON or OFF");
        state = *st;
    } else if (upper(word) != "PRESS") {
        return refuse("'" + name + "' is a " + app::kindName(code->kind) +
                      ": the payload must be PRESS");
    }
    app::SendCommand command;
    if (auto e = app::fromLearned(*code, state, command, all->protocols()))
        return refuse(*e);
    enqueue(command, [topic](const web::Reply& r) {
        if (!r.error.empty())
            log::warning("%s: %s", topic.c_str(), quoted(r.error).c_str());
    });
}

void Engine::onLearnMessage(const std::string& payload) {
    const std::string topic = options_.topics.learned();
    const std::string id = idOf(payload);
    auto reply = [this, topic, id](const web::Reply& r) { replyOnTopic(topic, id, r, "learned"); };
    auto refuse = [&](const std::string& why) {
        log::warning("%s: %s (payload: %s)", options_.topics.learn().c_str(), quoted(why).c_str(),
                     shown(payload).c_str());
        reply({why, ""});
    };
    if (payload.size() > kMaxPayloadBytes) {
        return refuse("payload over 64 KiB (" + std::to_string(payload.size()) + " bytes)");
    }
    if (!app::validUtf8(payload))
        return refuse(notUtf8(payload));
    const Json j = Json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return refuse("not a JSON object");
    std::string fields[3];
    const char* keys[3] = {"name", "state", "kind"};
    for (int i = 0; i < 3; ++i) {
        const auto it = j.find(keys[i]);
        if (it == j.end() || it->is_null())
            continue;
        if (!it->is_string())
            return refuse(std::string(keys[i]) + " must be a string");
        fields[i] = it->get<std::string>();
    }
    if (fields[0].empty())
        return refuse("name: missing");
    learn(fields[0], fields[1], fields[2], reply);
}

// Each service says who it is on the presence topic when it connects, and
// answers another's word with its own: two services of one host name both
// take the same commands and send them, and each of them says so.
void Engine::sayPresent(bool answer) {
    if (!mqtt_)
        return;
    const Json j = {{"client_id", clientId_},
                    {"machine", machineName()},
                    {"pid", static_cast<long long>(getpid())},
                    {"answer", answer}};
    mqtt_->publish(options_.topics.presence(), dumpSafe(j), 1, false);
}

void Engine::onPresence(const std::string& payload) {
    if (payload.size() > kMaxPayloadBytes || !app::validUtf8(payload))
        return;
    const Json j = Json::parse(payload, nullptr, false);
    if (!j.is_object())
        return;
    auto text = [&](const char* key) {
        const auto it = j.find(key);
        return it != j.end() && it->is_string() ? quoted(it->get<std::string>()) : std::string("?");
    };
    const std::string id = text("client_id");
    if (id == "?" || id == clientId_)
        return;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(presenceMutex_);
        // Bounded: a flood of made-up ids is said a few times, not stored.
        if (othersSeen_.size() < 64)
            first = othersSeen_.insert(id).second;
    }
    if (first) {
        const auto pid = j.find("pid");
        log::warning(
            "another ondrel serve with host '%s' is online (client id %s on machine %s, pid %s): "
            "both take the commands on %s/... and send them; give one of them another --host",
            options_.topics.host.c_str(), id.c_str(), text("machine").c_str(),
            pid != j.end() && pid->is_number_integer() ? pid->dump().c_str() : "?",
            options_.topics.root().c_str());
    }
    const auto answer = j.find("answer");
    if (answer == j.end() || !answer->is_boolean() || !answer->get<bool>())
        sayPresent(true);
}

// --- status ----------------------------------------------------------------

web::Status Engine::status() {
    web::Status s;
    s.backend = board::backendName();
    s.attachedTo = board::attachedTo();
    s.rxPin = options_.board ? options_.rxPin : -1;
    s.txPin = options_.board ? options_.txPin : -1;
    if (!mqtt_) {
        s.broker = "off";
    } else {
        switch (mqtt_->state()) {
            case MqttClient::State::connected:
                s.broker = "connected";
                break;
            case MqttClient::State::connecting:
                s.broker = "connecting";
                break;
            case MqttClient::State::disconnected:
                s.broker = "disconnected";
                break;
        }
        if (s.broker != "connected") {
            const std::string failure = mqtt_->lastFailure();
            if (!failure.empty())
                s.broker += " (last attempt: " + failure + ")";
        }
        s.droppedEvents = mqtt_->droppedEvents();
    }
    const app::StreamCounters c = stream_ ? stream_->counters() : app::StreamCounters{};
    s.lostEdges = board::lostEdges();
    s.droppedEvents += c.droppedDecodes + c.droppedEdges;
    s.decoders = app::decodersText(c.decoders);
    if (!options_.board || !options_.decoders.rtl433) {
        s.rtl433 = "off";
    } else if (c.rtl433State == app::Rtl433State::notInstalled) {
        s.rtl433 = "not installed (apt-get install rtl-433)";
    } else {
        const app::Rtl433Stats& r = c.rtl433Stats;
        s.rtl433 = std::string(app::rtl433StateName(c.rtl433State)) + ": " +
                   std::to_string(r.packagesSent) + " packages, " + std::to_string(r.readings) +
                   " readings, " + std::to_string(r.packagesDropped) + " dropped, " +
                   std::to_string(r.restarts) + " restarts";
    }
    s.rtl433State =
        options_.board && options_.decoders.rtl433 ? app::rtl433StateName(c.rtl433State) : "off";
    s.classDecodes = c.classDecoder.decodes;
    s.rowDecodes = c.rows.decodes;
    s.rtl433Readings = c.rtl433.decodes;
    s.rtl433Restarts = c.rtl433Stats.restarts;
    s.rtl433Dropped = c.rtl433Stats.packagesDropped;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        s.sendQueue = jobs_.size() + (sending_ ? 1 : 0);
    }
    s.version = options_.version;
    return s;
}

std::vector<web::LearnedCode> Engine::learnedCodes() {
    std::vector<web::LearnedCode> list;
    for (const auto& c : codes()->entries()) {
        web::LearnedCode l;
        l.name = c.name;
        l.kind = app::kindName(c.kind);
        if (c.kind == app::Kind::device) {
            l.model = c.model;
            l.id = c.id ? c.id->text : "";
            l.channel = c.channel ? c.channel->text : "";
            list.push_back(std::move(l));
            continue;
        }
        auto add = [&](const char* state, const std::optional<uint64_t>& v) {
            if (!v)
                return;
            web::LearnedState s;
            s.state = state;
            s.protocol = c.protocol;
            s.bits = static_cast<uint32_t>(c.bits);
            s.value = *v;
            s.pulseUs = static_cast<uint32_t>(c.pulseUs);
            l.states.push_back(s);
        };
        if (c.kind == app::Kind::pair) {
            add("on", c.on);
            add("off", c.off);
        } else {
            add("", c.code);
        }
        list.push_back(std::move(l));
    }
    return list;
}

}  // namespace ondrel::service
