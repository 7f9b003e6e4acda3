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
#include "service/log.h"
#include "service/notify.h"

namespace ondrel::service {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The queue outlives the engine: an edge handler that was inside the hook
// when it was removed may still push into it.
app::DecodeQueue* decodeQueue() {
    static auto* q = new app::DecodeQueue(1024);
    return q;
}

// Two identical decodes closer than this are one clean press for learning.
constexpr uint32_t kLearnRepeatUs = 1000000;

// The longest wait of the receiver's and the sender's loops.
constexpr auto kLongestWait = std::chrono::seconds(1);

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
    : options_(std::move(options)),
      codes_(std::make_shared<app::Codes>()),
      tracker_(options_.presses),
      clientId_(clientIdFor(options_.topics)) {}

Engine::~Engine() { stop(); }

std::shared_ptr<const app::Codes> Engine::codes() const {
    std::lock_guard<std::mutex> lock(codesMutex_);
    return codes_;
}

void Engine::setCodes(std::shared_ptr<const app::Codes> codes) {
    std::lock_guard<std::mutex> lock(codesMutex_);
    codes_ = std::move(codes);
}

bool Engine::codesFileChanged() {
    std::lock_guard<std::mutex> lock(stampMutex_);
    FileStamp now;
    struct stat st {};
    if (::stat(options_.codesPath.c_str(), &st) == 0) {
        now.exists = true;
        now.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        now.size = st.st_size;
        now.inode = st.st_ino;
    }
    const bool changed = now != stamp_;
    stamp_ = now;
    return changed;
}

bool Engine::start(std::string& error) {
    try {
        codesFileChanged();
        setCodes(std::make_shared<app::Codes>(app::Codes::load(options_.codesPath)));
    } catch (const app::CodesError& e) {
        error = e.what();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(codesMutex_);
        announced_ = configTopics(*codes_);
    }
    {
        std::lock_guard<std::mutex> lock(stampMutex_);
        const size_t n = codes()->entries().size();
        if (stamp_.exists) {
            log::notice("codes: %zu learned in %s", n, options_.codesPath.c_str());
        } else {
            log::notice("codes: none learned yet (no %s; a code learned here creates it)",
                        options_.codesPath.c_str());
        }
    }

    if (options_.board) {
        // Building the readings makes an object of the class, which resets
        // the receive tolerance: first.
        app::warmReadings();
        if (options_.tolerancePercent != 0)
            radio_.setReceiveTolerance(options_.tolerancePercent);
        static app::DecodeSource* source = nullptr;
        if (source == nullptr)
            source = new app::DecodeSource(*decodeQueue());
        radio_.enableTransmit(options_.txPin);
        digitalWrite(options_.txPin, 0);
        radio_.enableReceive(options_.rxPin);
        // The seam says nothing of either; the board does.
        error = board::receiverFault();
        if (!error.empty())
            return false;
        log::notice("receiving on pin %d, sending on pin %d (%s %s)", options_.rxPin,
                    options_.txPin, board::backendName(), board::attachedTo().c_str());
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
                    std::lock_guard<std::mutex> lock(eventsMutex_);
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
            codesFileChanged();
            reload();
            notify::ready();
        }
        if (refusedAtStart_) {
            std::lock_guard<std::mutex> lock(eventsMutex_);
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
        if (now - lastFileCheck >= std::chrono::seconds(1)) {
            lastFileCheck = now;
            if (codesFileChanged()) {
                log::info("%s changed: reading it again", options_.codesPath.c_str());
                reload();
            }
        }
        expireLearn();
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
    decodeQueue()->wake();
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
    {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        if (learn_ && learn_->reply)
            learn_->reply({"the service stopped before a press came", ""});
        learn_.reset();
    }
    if (mqtt_)
        mqtt_->stop(options_.topics.status(), "offline");
}

// --- receiving -------------------------------------------------------------

void Engine::receiverLoop() {
    droppedSeen_ = decodeQueue()->dropped();
    lostSeen_ = board::lostEdges();
    while (!stopping_) {
        receiverBeat_.beat(kLongestWait + options_.beatGrace);
        waitWhileWedged(0);
        try {
            receiveOnce();
        } catch (const std::exception& e) {
            log::error("receiver: %s; going on", whatOf(e).c_str());
        }
    }
    receiverBeat_.retire();
}

void Engine::receiveOnce() {
    app::DecodeQueue& queue = *decodeQueue();
    std::optional<uint32_t> left;
    {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        left = tracker_.untilDeadline(micros());
    }
    queue.wait(left ? static_cast<int>(std::min<uint32_t>((*left + 999) / 1000, 1000)) : 1000);
    app::Received item;
    while (queue.pop(item))
        onDecode(item);
    onTime(micros());
    const uint64_t dropped = queue.dropped();
    if (dropped != droppedSeen_) {
        log::warning("%llu decodes dropped: the receiver's queue was full",
                     static_cast<unsigned long long>(dropped - droppedSeen_));
        droppedSeen_ = dropped;
    }
    const uint64_t lost = board::lostEdges();
    if (lost != lostSeen_) {
        log::warning("the receiver lost %llu edges",
                     static_cast<unsigned long long>(lost - lostSeen_));
        lostSeen_ = lost;
    }
}

void Engine::onDecode(const app::Received& received) {
    // Noise decodes to all zero bits more than to anything else; the class
    // never shows 0 as available either.
    if (received.decode.value == 0)
        return;
    if (echo_.ours(received.boardUs))
        return;
    lastDecodeNs_ = nowNs();
    std::vector<app::Event> events;
    std::lock_guard<std::mutex> lock(eventsMutex_);
    tracker_.onDecode(received, events);
    for (app::Event& e : events)
        emit(e);
    checkLearn(received);
}

void Engine::onTime(uint32_t nowUs) {
    std::vector<app::Event> events;
    std::lock_guard<std::mutex> lock(eventsMutex_);
    tracker_.onTime(nowUs, events);
    for (app::Event& e : events)
        emit(e);
}

// Called with eventsMutex_ held.
void Engine::emit(app::Event& event) {
    const auto known = codes()->lookup(event.protocol, event.bits, event.value);
    if (known) {
        event.name = known->name;
        event.state = known->state;
    }
    const std::string line = app::eventLine(event, options_.rawDurations);
    if (mqtt_) {
        // The code's own copy goes with the shared one, so that --queue
        // counts events, not topics. Triggers act on the code's own topic:
        // a press that waited out a broker's absence there would ring a door
        // bell long after; the shared topic has it, with its time.
        const bool kept = mqtt_->publish(options_.topics.events(), line, 1, false, true);
        if (known && kept) {
            mqtt_->publish(options_.topics.code(known->name, "event"), line, 1, false, false,
                           options_.triggerMaxAge);
        }
    }
    if (known && !known->state.empty() && event.kind != app::EventKind::release) {
        // A hand-held remote switched the socket.
        publishPairState(known->name, upper(known->state));
    }
    printEvent(line);
    {
        std::lock_guard<std::mutex> lock(webMutex_);
        if (web_)
            web_->publishEvent(line, event.durationsUs);
    }
    ++eventsPublished_;
}

// Called with eventsMutex_ held.
void Engine::printEvent(const std::string& line) {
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

// --- learning --------------------------------------------------------------

void Engine::learn(const std::string& name, const std::string& state, const std::string& kind,
                   web::ReplyFn reply) {
    auto fail = [&](const std::string& why) {
        if (reply)
            reply({why, ""});
    };
    if (!app::validName(name)) {
        return fail("name must begin with a letter, then letters, digits, '-' and '_' (got '" +
                    quoted(name) + "')");
    }
    PendingLearn p;
    p.name = name;
    if (!state.empty()) {
        const auto st = app::stateFromText(state);
        if (!st)
            return fail("state must be on or off (got '" + quoted(state) + "')");
        p.state = *st;
    }
    if (kind.empty()) {
        p.kind = p.state.empty() ? app::Kind::button : app::Kind::pair;
    } else if (auto k = app::kindFromName(kind)) {
        p.kind = *k;
    } else {
        return fail("kind must be pair, button or sensor (got '" + quoted(kind) + "')");
    }
    if (p.kind == app::Kind::pair && p.state.empty()) {
        return fail("state: a pair learns on or off, one at a time");
    }
    if (p.kind != app::Kind::pair && !p.state.empty()) {
        return fail("state: a " + std::string(app::kindName(p.kind)) + " has no on or off (got '" +
                    p.state + "')");
    }
    p.reply = std::move(reply);
    p.deadline = Clock::now() + options_.learnTimeout;
    const std::string half = p.state;
    std::optional<PendingLearn> replaced;
    {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        if (learn_)
            replaced = std::move(learn_);
        learn_ = std::move(p);
    }
    if (replaced && replaced->reply) {
        replaced->reply({"replaced by a newer learn (" + name + ")", ""});
    }
    log::info("learning '%s'%s%s: waiting for a clean press", name.c_str(), half.empty() ? "" : " ",
              half.c_str());
}

// Called with eventsMutex_ held.
void Engine::checkLearn(const app::Received& received) {
    if (!learn_)
        return;
    PendingLearn& p = *learn_;
    const Ondrel::Decode& d = received.decode;
    const bool same = p.haveLast && p.lastProtocol == d.protocol && p.lastBits == d.bitLength &&
                      p.lastValue == d.value &&
                      static_cast<uint32_t>(received.boardUs - p.lastUs) < kLearnRepeatUs;
    p.haveLast = true;
    p.lastProtocol = d.protocol;
    p.lastBits = d.bitLength;
    p.lastValue = d.value;
    p.lastUs = received.boardUs;
    if (!same)
        return;
    const PendingLearn done = std::move(p);
    learn_.reset();
    finishLearn(done, received);
}

// Called with eventsMutex_ held: the file is written before the next event.
void Engine::finishLearn(const PendingLearn& p, const app::Received& received) {
    const Ondrel::Decode& d = received.decode;
    bool replacedOld = false;
    try {
        app::updateCodes(options_.codesPath, [&](app::Codes& c) {
            app::LearnedCode entry;
            if (const app::LearnedCode* old = c.find(p.name)) {
                replacedOld = true;
                // The other half of a pair stays, when it is of the same kind
                // of code.
                if (old->kind == app::Kind::pair && p.kind == app::Kind::pair &&
                    old->protocol == static_cast<int>(d.protocol) &&
                    old->bits == static_cast<int>(d.bitLength)) {
                    entry = *old;
                    replacedOld = (p.state == "on" ? old->on : old->off).has_value();
                }
            }
            entry.name = p.name;
            entry.kind = p.kind;
            entry.protocol = static_cast<int>(d.protocol);
            entry.bits = static_cast<int>(d.bitLength);
            entry.pulseUs = static_cast<int>(
                std::clamp<uint32_t>(d.delayUs, app::kMinPulseUs, app::kMaxPulseUs));
            if (p.kind == app::Kind::pair) {
                (p.state == "on" ? entry.on : entry.off) = d.value;
                entry.code.reset();
            } else {
                entry.code = d.value;
                entry.on.reset();
                entry.off.reset();
            }
            c.put(entry);
            return true;
        });
    } catch (const std::exception& e) {
        log::error("learn '%s': %s", p.name.c_str(), whatOf(e).c_str());
        if (p.reply)
            p.reply({whatOf(e), ""});
        return;
    }
    log::notice("learned '%s'%s%s: protocol %u, %u bits, %s%s", p.name.c_str(),
                p.state.empty() ? "" : " ", p.state.c_str(), d.protocol, d.bitLength,
                app::hexCode(d.value, static_cast<int>(d.bitLength)).c_str(),
                replacedOld ? " (replaced the code learned before)" : "");
    codesFileChanged();
    reload();
    app::Event ev = app::eventOf(received, app::EventKind::press, false);
    ev.name = p.name;
    ev.state = p.state;
    Json detail = app::eventJson(ev, false);
    detail["replaced"] = replacedOld;
    if (p.reply)
        p.reply({"", dumpSafe(detail)});
}

void Engine::expireLearn() {
    std::optional<PendingLearn> expired;
    {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        if (learn_ && Clock::now() >= learn_->deadline) {
            expired = std::move(learn_);
            learn_.reset();
        }
    }
    if (!expired)
        return;
    const std::string why =
        "no clean press within " + std::to_string(options_.learnTimeout.count()) + " s";
    log::warning("learn '%s': %s", expired->name.c_str(), why.c_str());
    if (expired->reply)
        expired->reply({why, ""});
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
    codesFileChanged();
    reload();
    if (reply)
        reply({"", ""});
}

// --- codes file ------------------------------------------------------------

std::set<std::string> Engine::configTopics(const app::Codes& codes) const {
    std::set<std::string> topics;
    if (!options_.discovery)
        return topics;
    for (const auto& code : codes.entries()) {
        for (const auto& c : discoveryConfigs(code, options_.topics, options_.discoverySettings)) {
            topics.insert(c.topic);
        }
    }
    return topics;
}

void Engine::reload() {
    // One at a time: the main loop, a learn and a forget may all ask.
    std::lock_guard<std::mutex> reloading(reloadMutex_);
    std::shared_ptr<const app::Codes> fresh;
    try {
        fresh = std::make_shared<app::Codes>(app::Codes::load(options_.codesPath));
    } catch (const app::CodesError& e) {
        log::error("%s; keeping the codes read before", e.what());
        return;
    }
    const auto old = codes();
    setCodes(fresh);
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
    // A pair forgotten (or learned anew as another kind) leaves no switch
    // state behind: the retained one would come back with the name.
    for (const auto& entry : old->entries()) {
        const app::LearnedCode* still = fresh->find(entry.name);
        if (entry.kind != app::Kind::pair || (still != nullptr && still->kind == app::Kind::pair))
            continue;
        std::lock_guard<std::mutex> lock(stateMutex_);
        pairStates_.erase(entry.name);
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
        for (const auto& c : discoveryConfigs(code, options_.topics, options_.discoverySettings)) {
            mqtt_->publish(c.topic, c.payload, 1, true);
        }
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
        if (!stopping_ && jobs_.size() < options_.sendQueue) {
            jobs_.push_back({std::move(command), std::move(reply)});
            sendWake_.notify_one();
            return;
        }
    }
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
    s.lostEdges = board::lostEdges();
    s.droppedEvents += decodeQueue()->dropped();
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
