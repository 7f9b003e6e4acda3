/*
 * Keeps one MQTT connection to a broker alive on a background thread and feeds it from a queue
 * that other threads fill. start() sets the library up and launches run(), the loop that connects,
 * retries with backoff, hands queued messages to libmosquitto and drives its socket. publish(),
 * subscribe() and stop() only change members under mutex_ and wake the loop through an eventfd,
 * while the library's callbacks run inside the loop's own library calls. stop() has to come before
 * the library handle goes, which the destructor sees to. Built without libmosquitto, the same
 * methods exist but start() fails with a message.
 */
#include "service/mqtt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/text.h"
#include "service/log.h"

#ifdef ONDREL_HAVE_MOSQUITTO
#include <mosquitto.h>
#endif

namespace ondrel::service {

using Clock = std::chrono::steady_clock;

#ifdef ONDREL_HAVE_MOSQUITTO

bool mqttAvailable() { return true; }

namespace {

// Messages handed to the library and not yet acknowledged. The library keeps
// them over a reconnect and sends them again first; the rest wait in our own
// queue, where the event limit can see them.
constexpr size_t kInflightWindow = 100;
// The first delay after a failure, and the value that an accepted login resets the backoff to. A
// connection that opens but never logs in does not reset it.
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLastRetry = std::chrono::seconds(30);
// A broker that takes the connection and never answers the login (a TLS
// port that waits for a handshake, a half-open link) is given up after this.
constexpr auto kLoginTimeout = std::chrono::seconds(20);
// The same reason of a failed attempt is logged again at most this often.
constexpr auto kRepeatLogEvery = std::chrono::seconds(60);
// The longest wait of the loop.
constexpr int kPollMs = 1000;
// Connecting resolves the broker's name first, inside the library: the
// resolver's own timeouts bound how long that blocks.
constexpr auto kResolveAtMost = std::chrono::seconds(60);

// The body of a callback of the library, which is C: whatever the body
// throws is logged and goes no further, and the client goes on.
template <typename Body>
void guarded(const char* where, Body&& body) noexcept {
    try {
        // Two levels, because the handlers below build strings and can throw too. Without the
        // outer try such an exception would meet noexcept and end the process.
        try {
            body();
        } catch (const std::exception& e) {
            log::error("MQTT: %s: %s; going on", where, app::quoteBytes(e.what()).c_str());
        } catch (...) {
            log::error("MQTT: %s: an unknown exception; going on", where);
        }
    } catch (...) {
        // Not even the log line could be made (out of memory): nothing else
        // to do here.
    }
}

// The library's text for rc (errno's for MOSQ_ERR_ERRNO), without its full
// stop, and what to check when it is TLS.
std::string failureText(int rc) {
    // errno is read at this moment, so the text fits only as long as nothing has overwritten errno
    // since the library call.
    if (rc == MOSQ_ERR_ERRNO)
        return errnoText(errno);
    std::string text = mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    if (rc == MOSQ_ERR_TLS) {
        text +=
            " (is --ca the authority that signed the broker's certificate, and the URL's "
            "host a name in it?)";
    }
    return text;
}

// Why a connection ended before the broker answered the login.
std::string closedBeforeLogin(const BrokerUrl& url) {
    return std::string("the broker closed the connection before it answered the login") +
           (url.tls ? " (does it want a client certificate? --cert and --key)"
                    : " (is it a TLS port? then mqtts://)");
}

// Codes 1 to 5 are the CONNACK return codes of MQTT 3.1.1, the protocol version start() asks for.
// onConnack() treats 4 and 5 as a refused login and the rest as an ordinary failed attempt.
std::string connackReason(int rc) {
    switch (rc) {
        case 1:
            return "the broker does not speak this protocol version";
        case 2:
            return "the broker rejected the client id";
        case 3:
            return "the broker is unavailable";
        case 4:
            return "bad user name or password";
        case 5:
            return "not authorised";
        default:
            return "refused (" + std::to_string(rc) + ")";
    }
}

}  // namespace

// The state of the connection. Once the thread runs, these fields are used on it alone and need no
// lock, except wakeFd, which wake() reads from other threads and which stays unchanged until the
// destructor. What other threads ask for (state_, lastFailure_, the counters) lives in MqttClient
// under mutex_ instead.
struct MqttClient::Impl {
    mosquitto* mosq = nullptr;
    int wakeFd = -1;
    bool linkUp = false;    // a socket exists (connecting or connected)
    bool loggedIn = false;  // CONNACK accepted
    // Messages given to the library whose publish callback has not come yet. run() keeps this
    // below kInflightWindow when it takes more from the queue, and stop() waits for it to reach
    // zero.
    size_t inflight = 0;
    std::chrono::seconds backoff = kFirstRetry;
    // The default is the clock's epoch, which is already past, so the loop connects on its first
    // pass.
    Clock::time_point nextAttempt{};
    Clock::time_point attemptStarted{};
    bool firstAttempt = true;
    bool refusedThisAttempt = false;  // the CONNACK said why already
    std::string libraryError;         // the library's first error line of this attempt
    std::string loggedFailure;        // the reason last logged, and when
    Clock::time_point loggedAt{};
    unsigned repeats = 0;          // attempts that failed alike since
    // droppedEvents() and the expiry count only grow; these remember how much of them was already
    // logged, so that each log line gives just the difference.
    uint64_t droppedReported = 0;  // drops said in a reconnect's log line
    uint64_t expiredReported = 0;
};

MqttClient::MqttClient(MqttSettings settings, Callbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)), impl_(new Impl) {}

// The thread uses both the handle and the eventfd, so it is joined first. The null and negative
// checks cover a client that was never started or whose start() failed half way.
MqttClient::~MqttClient() {
    stop();
    if (impl_->mosq != nullptr)
        mosquitto_destroy(impl_->mosq);
    if (impl_->wakeFd >= 0)
        close(impl_->wakeFd);
}

// Records why an attempt failed and decides whether that is worth a warning. It neither changes
// the link state nor schedules the next attempt: the caller does that with linkLost() or
// retryLater(). Must be called without mutex_ held, since it takes it.
void MqttClient::failedAttempt(const std::string& why) {
    Impl& impl = *impl_;
    std::string text = why;
    if (!impl.libraryError.empty())
        text += " (" + impl.libraryError + ")";
    impl.libraryError.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastFailure_ = text;
    }
    log::debug("MQTT: the attempt to reach %s failed: %s", describe(settings_.url).c_str(),
               text.c_str());
    const auto now = Clock::now();
    // The text includes the library's own error line, so a change in either part counts as a new
    // reason and is logged at once. If every attempt fails immediately in the same way, they fall
    // at 0, 1, 3, 7, 15, 31 and 61 s: the first is logged, the next five are only counted, and the
    // one at 61 s logs "6 more attempts".
    if (text == impl.loggedFailure && now - impl.loggedAt < kRepeatLogEvery) {
        ++impl.repeats;
        return;
    }
    if (text == impl.loggedFailure) {
        log::warning("MQTT: still cannot reach %s: %s (%u more attempts failed alike)",
                     describe(settings_.url).c_str(), text.c_str(), impl.repeats + 1);
    } else {
        log::warning("MQTT: cannot reach %s: %s; trying again with backoff up to 30 s",
                     describe(settings_.url).c_str(), text.c_str());
    }
    impl.loggedFailure = text;
    impl.loggedAt = now;
    impl.repeats = 0;
}

// Returns false with error set when something local is unusable; the broker itself is not
// contacted here. An unreachable broker is therefore no failure of start() but a matter for the
// loop's retries. Whatever was created before a failure is released by the destructor.
bool MqttClient::start(std::string& error) {
    // A function-local static runs its initialiser once per process, however many clients are
    // started.
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    // Non-blocking, so that neither a wake() on a full counter nor a read of an empty one can hang
    // its thread.
    impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wakeFd < 0) {
        error = std::string("cannot create an eventfd: ") + errnoText(errno);
        return false;
    }
    // The true asks for a clean session: the broker forgets the subscriptions when the connection
    // ends, which is why onConnack() sends all of them again. The callbacks get this object's
    // address back as self, so it has to stay in place while the handle exists.
    mosquitto* m = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (m == nullptr) {
        error = std::string("cannot create the MQTT client: ") + errnoText(errno);
        return false;
    }
    impl_->mosq = m;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!settings_.url.user.empty()) {
        // A null password sends the user name alone, which differs from sending an empty password.
        const char* password = settings_.password ? settings_.password->c_str() : nullptr;
        if (mosquitto_username_pw_set(m, settings_.url.user.c_str(), password) !=
            MOSQ_ERR_SUCCESS) {
            error = "the MQTT user name or password is not valid UTF-8";
            return false;
        }
    }
    if (settings_.url.tls) {
        const char* ca = settings_.caFile.empty() ? nullptr : settings_.caFile.c_str();
        // The library needs a CA file or a CA directory. Without a configured file the system's
        // certificate directory is used.
        const char* caPath = ca == nullptr ? "/etc/ssl/certs" : nullptr;
        const char* cert = settings_.certFile.empty() ? nullptr : settings_.certFile.c_str();
        const char* key = settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str();
        // An encrypted key would make OpenSSL ask for its passphrase on the
        // terminal, which a service has not: it fails to load instead.
        const int rc =
            mosquitto_tls_set(m, ca, caPath, cert, key, [](char*, int, int, void*) { return 0; });
        if (rc != MOSQ_ERR_SUCCESS) {
            error = ca != nullptr
                        ? "--ca " + settings_.caFile + ": cannot be used: " + failureText(rc)
                        : "TLS cannot be set up: " + failureText(rc);
            if (cert != nullptr)
                error += " (or --cert, --key)";
            return false;
        }
    }
    if (!settings_.willTopic.empty()) {
        // The will travels in the CONNECT packet, so it is set before the thread makes its first
        // attempt. It uses QoS 1 and retain, like the last message that stop() hands over.
        mosquitto_will_set(m, settings_.willTopic.c_str(),
                           static_cast<int>(settings_.willPayload.size()),
                           settings_.willPayload.data(), 1, true);
    }
    mosquitto_log_callback_set(m, [](mosquitto*, void* self, int level, const char* text) {
        guarded("log", [&] {
            auto* c = static_cast<MqttClient*>(self);
            if (text == nullptr)
                return;
            std::string line = app::quoteBytes(text);
            // "Error: something failed." becomes "something failed", so that it reads well in the
            // parentheses failedAttempt() puts around it.
            if (line.rfind("Error: ", 0) == 0)
                line.erase(0, 7);
            if (!line.empty() && line.back() == '.')
                line.pop_back();
            // The library's own words for a TLS or socket failure: the
            // first of an attempt goes with its reason.
            if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 &&
                c->impl_->libraryError.empty()) {
                c->impl_->libraryError = line;
            }
            if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING | MOSQ_LOG_NOTICE)) != 0)
                log::debug("MQTT library: %s", line.c_str());
        });
    });
    mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) {
        guarded("connected", [&] {
            auto* c = static_cast<MqttClient*>(self);
            c->onConnack(rc);
        });
    });
    // Runs when the library ends a connection. It only records that the link is gone; the next
    // attempt is scheduled by linkLost(), once the library call that led here has returned its
    // error to run().
    mosquitto_disconnect_callback_set(m, [](mosquitto*, void* self, int rc) {
        guarded("disconnected", [&] {
            auto* c = static_cast<MqttClient*>(self);
            c->impl_->linkUp = false;
            const bool was = c->impl_->loggedIn;
            c->impl_->loggedIn = false;
            // The library keeps unacknowledged messages and sends them again by itself, without
            // this count, so the window starts anew for messages from our queue.
            c->impl_->inflight = 0;
            {
                std::lock_guard<std::mutex> lock(c->mutex_);
                c->state_ = State::disconnected;
            }
            // An rc of 0 is the disconnect run() asked for at the end, which needs no warning. A
            // link lost before the login is reported by failedAttempt().
            if (was && rc != 0) {
                log::warning(
                    "MQTT: lost the connection to %s; receiving goes on, events are queued",
                    describe(c->settings_.url).c_str());
            }
        });
    });
    mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int) {
        auto* c = static_cast<MqttClient*>(self);
        // Messages the library sends again after a reconnect are acknowledged too, although the
        // count was set to 0 at the disconnect. Without the check the unsigned count would wrap to
        // a huge value and the window would stay shut.
        if (c->impl_->inflight > 0)
            --c->impl_->inflight;
    });
    mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
        guarded("a message", [&] {
            auto* c = static_cast<MqttClient*>(self);
            if (!c->callbacks_.onMessage || msg == nullptr || msg->topic == nullptr)
                return;
            MqttMessage message;
            message.topic = msg->topic;
            if (msg->payloadlen > 0 && msg->payload != nullptr) {
                // The payload is not null-terminated and may hold zero bytes, so it is copied by
                // its length. An empty payload leaves message.payload empty.
                message.payload.assign(static_cast<const char*>(msg->payload),
                                       static_cast<size_t>(msg->payloadlen));
            }
            message.retain = msg->retain;
            c->callbacks_.onMessage(message);
        });
    });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = State::connecting;
    }
    // Beaten before the thread exists, so the span up to the thread's own first beat is covered as
    // well.
    heartbeat_.beat(kResolveAtMost + settings_.beatGrace);
    thread_ = std::thread([this] { run(); });
    return true;
}

// Handles the broker's answer to the login, on the client thread inside a library call. The user's
// callbacks are called with mutex_ released, so they may call publish() or subscribe(); they must
// not call stop(), as a thread cannot join itself.
void MqttClient::onConnack(int rc) {
    Impl& impl = *impl_;
    if (rc != 0) {
        // Tells run() that the reason is already reported; otherwise the error that follows from
        // the closing connection would be logged as a second failure of the same attempt.
        impl.refusedThisAttempt = true;
        const std::string reason = connackReason(rc);
        // Bad credentials are passed to onRefused, so the owner can decide what to do; without
        // that callback they are logged as an error. They skip failedAttempt() and its limit on
        // repeated lines.
        if (rc == 4 || rc == 5) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lastFailure_ = "the login was refused: " + reason;
            }
            const std::string what = describe(settings_.url) + " refused the login: " + reason;
            if (callbacks_.onRefused) {
                callbacks_.onRefused(what);
            } else {
                log::error("MQTT: %s", what.c_str());
            }
        } else {
            failedAttempt("the broker refused the connection: " + reason);
        }
        return;
    }
    impl.loggedIn = true;
    impl.backoff = kFirstRetry;
    impl.loggedFailure.clear();
    impl.libraryError.clear();
    impl.repeats = 0;
    std::vector<std::pair<std::string, int>> subscriptions;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = State::connected;
        lastFailure_.clear();
        ++connections_;
        subscriptions = subscriptions_;
        dropped = dropped_;
        // The whole list is sent below, so the loop need not send it again. A subscribe() that
        // comes after this block sets the flag anew and is picked up by the loop's next pass.
        subscriptionsChanged_ = false;
    }
    log::notice("MQTT: connected to %s", describe(settings_.url).c_str());
    if (dropped > impl.droppedReported) {
        log::warning(
            "MQTT: %llu event(s) were dropped while the broker was away (the "
            "queue holds %zu: --queue)",
            static_cast<unsigned long long>(dropped - impl.droppedReported),
            settings_.eventQueueLimit);
        impl.droppedReported = dropped;
    }
    for (const auto& [pattern, qos] : subscriptions) {
        mosquitto_subscribe(impl.mosq, nullptr, pattern.c_str(), qos);
    }
    // Called last, when state() already says connected and the subscriptions have been handed to
    // the library.
    if (callbacks_.onConnected)
        callbacks_.onConnected();
}

void MqttClient::wake() {
    if (impl_->wakeFd < 0)
        return;
    const uint64_t one = 1;
    // A full counter already wakes the thread.
    ssize_t written = ::write(impl_->wakeFd, &one, sizeof one);
    (void)written;
}

// True means queued, not delivered; false comes only for an event when the queue already holds
// eventQueueLimit of them. It does not wait for the broker, and messages queued before the first
// connection are sent after it.
bool MqttClient::publish(std::string topic, std::string payload, int qos, bool retain, bool event,
                         std::chrono::steady_clock::duration maxAge) {
    // A maxAge of zero or less means the message never expires.
    const auto expires =
        maxAge > Clock::duration::zero() ? Clock::now() + maxAge : Clock::time_point::max();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (event) {
            if (queuedEvents_ >= settings_.eventQueueLimit) {
                ++dropped_;
                // Said once per loss and then at each power of ten, so a long
                // outage does not flood the log.
                const uint64_t n = dropped_;
                // Reports at 1, 10, 100 and so on. For n = 25 the loop tries p = 10, which does
                // not match, and stops at 100, so nothing is logged.
                bool report = n == 1;
                for (uint64_t p = 10; p <= n && !report; p *= 10)
                    report = n == p;
                if (report) {
                    log::warning("MQTT: event queue full (%zu): %llu event(s) dropped so far",
                                 settings_.eventQueueLimit, static_cast<unsigned long long>(n));
                }
                return false;
            }
            ++queuedEvents_;
        }
        if (retain && !event) {
            // A retained topic holds only its last value: one still waiting
            // is replaced, so a long outage cannot pile up a socket's states
            // or the configs announced again.
            for (Outgoing& o : queue_) {
                // If "on" still waits for a topic and "off" is published there, the entry stays in
                // its old place and now carries "off". Only messages still in queue_ can be
                // replaced, not those already given to the library.
                if (o.retain && !o.event && o.topic == topic) {
                    o.payload = std::move(payload);
                    o.qos = qos;
                    o.expires = expires;
                    wake();
                    return true;
                }
            }
        }
        queue_.push_back({std::move(topic), std::move(payload), qos, retain, event, expires});
    }
    wake();
    return true;
}

void MqttClient::subscribe(const std::string& pattern, int qos) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A pattern is held once: asking again only changes its QoS. The list is kept for the
        // client's whole life, because each new connection needs it again.
        for (auto& s : subscriptions_) {
            if (s.first == pattern) {
                s.second = qos;
                subscriptionsChanged_ = true;
                wake();
                return;
            }
        }
        subscriptions_.emplace_back(pattern, qos);
        subscriptionsChanged_ = true;
    }
    wake();
}

MqttClient::State MqttClient::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

std::string MqttClient::stateText() const {
    const std::string url = describe(settings_.url);
    // Both values are copied under one lock, so the text cannot pair a state with the failure of a
    // different moment.
    const auto [now, failure] = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::make_pair(state_, lastFailure_);
    }();
    std::string text = now == State::connected    ? "connected to " + url
                       : now == State::connecting ? "connecting to " + url
                                                  : "not connected to " + url;
    if (now != State::connected && !failure.empty())
        text += " (last attempt: " + failure + ")";
    return text;
}

std::string MqttClient::lastFailure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastFailure_;
}

uint64_t MqttClient::droppedEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

uint64_t MqttClient::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// Asks the loop to send what is queued, then the last message, and waits for the thread to end.
// The timeout bounds the sending, counted from when the loop notices the request; a connect call
// that is blocked on name resolution delays that moment. A second call, or one without a running
// thread, does nothing.
void MqttClient::stop(const std::string& lastTopic, const std::string& lastPayload,
                      std::chrono::milliseconds timeout) {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        lastTopic_ = lastTopic;
        lastPayload_ = lastPayload;
        stopTimeout_ = timeout;
    }
    wake();
    thread_.join();
}

// The body of the client thread. It ends when stop() asked for it and draining is over, or when
// poll() fails.
void MqttClient::run() {
    Impl& impl = *impl_;
    mosquitto* m = impl.mosq;
    bool draining = false;  // stop() asked: send what is queued, then leave
    Clock::time_point drainDeadline{};
    const auto beatEvery = std::chrono::milliseconds(kPollMs) + settings_.beatGrace;

    auto retryLater = [&] {
        impl.nextAttempt = Clock::now() + impl.backoff;
        // Called after each failure, this gives waits of 1, 2, 4, 8, 16 and then 30 s, since 32 is
        // cut to kLastRetry.
        impl.backoff = std::min<std::chrono::seconds>(impl.backoff * 2, kLastRetry);
    };
    auto connectNow = [&] {
        // The connect call can block on the resolver, so the heartbeat gets a longer allowance
        // just for it and goes back to the short one right after.
        heartbeat_.beat(kResolveAtMost + settings_.beatGrace);
        impl.attemptStarted = Clock::now();
        impl.refusedThisAttempt = false;
        impl.libraryError.clear();
        int rc = 0;
        if (impl.firstAttempt) {
            rc = mosquitto_connect_async(m, settings_.url.host.c_str(), settings_.url.port,
                                         static_cast<int>(settings_.keepalive.count()));
            // mosquitto_reconnect_async() reuses the host, port and keepalive stored by the first
            // call. If that call was rejected as invalid they may not have been stored, so the
            // full form is used again.
            impl.firstAttempt = rc == MOSQ_ERR_INVAL;
        } else {
            rc = mosquitto_reconnect_async(m);
        }
        heartbeat_.beat(beatEvery);
        // Success only means the connection is under way. The login is complete when onConnack()
        // runs with rc 0, and kLoginTimeout limits the wait for it.
        if (rc == MOSQ_ERR_SUCCESS) {
            impl.linkUp = true;
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State::connecting;
            return;
        }
        // The handshake may run inside the connect call on a quick link, so
        // a broker's certificate that does not verify can fail here too: that
        // is the broker's side, which may be mended, and is tried again.
        const bool peerFailed =
            impl.libraryError.find("certificate verify failed") != std::string::npos;
        if (rc == MOSQ_ERR_TLS && !impl.libraryError.empty() && !peerFailed) {
            // No byte has come from the broker yet: the certificates and key
            // themselves cannot be used, and trying again will not mend them.
            const std::string why = "the TLS settings cannot be used: " + impl.libraryError;
            impl.libraryError.clear();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lastFailure_ = why;
            }
            const std::string what = describe(settings_.url) + ": " + why;
            if (callbacks_.onRefused) {
                callbacks_.onRefused(what);
            } else {
                log::error("MQTT: %s", what.c_str());
            }
        } else {
            failedAttempt(failureText(rc));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State::disconnected;
        }
        // Reached by both branches: unusable TLS settings are reported through onRefused, but the
        // loop still goes on trying until stop() is called.
        retryLater();
    };
    auto linkLost = [&] {
        // Skipped when the disconnect callback has already cleared the fields. The retry below is
        // scheduled in either case, because the callback does not do it.
        if (impl.linkUp || impl.loggedIn) {
            // The disconnect callback has not run for a failed connect.
            impl.linkUp = false;
            impl.loggedIn = false;
            impl.inflight = 0;
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State::disconnected;
        }
        retryLater();
    };

    for (;;) {
        heartbeat_.beat(beatEvery);
        // While wedged_ is set, the thread neither beats nor serves the connection. The break
        // leaves only this inner loop; the code below then sees stopping_ and starts draining.
        while (wedged_ && !draining) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                break;
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Done once, so the deadline stays fixed and the last message is appended a single
            // time. It goes behind everything already queued and, not being an event, is not
            // subject to the event limit.
            if (stopping_ && !draining) {
                draining = true;
                drainDeadline = Clock::now() + stopTimeout_;
                if (!lastTopic_.empty()) {
                    queue_.push_back(
                        {lastTopic_, lastPayload_, 1, true, false, Clock::time_point::max()});
                }
            }
        }
        if (draining) {
            bool empty = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                empty = queue_.empty();
            }
            // Draining ends when there is no login to send through, when everything is sent and
            // acknowledged, or at the deadline. Without a login the queue is given up at once
            // rather than waiting for a reconnect.
            if (!impl.loggedIn || (empty && impl.inflight == 0) || Clock::now() >= drainDeadline) {
                break;
            }
        }

        if (!impl.linkUp && Clock::now() >= impl.nextAttempt)
            connectNow();
        if (impl.linkUp && !impl.loggedIn && Clock::now() - impl.attemptStarted >= kLoginTimeout) {
            failedAttempt("no answer to the login within " +
                          std::to_string(std::chrono::seconds(kLoginTimeout).count()) + " s");
            // The next attempt closes this socket before it opens another.
            linkLost();
        }

        if (impl.loggedIn) {
            std::vector<std::pair<std::string, int>> subscriptions;
            std::deque<Outgoing> batch;
            uint64_t expired = 0;
            {
                // Messages are moved to a local batch and sent after the lock is released: the
                // library's callbacks take mutex_ themselves, and publishers should not wait for
                // network calls.
                std::lock_guard<std::mutex> lock(mutex_);
                if (subscriptionsChanged_) {
                    subscriptions = subscriptions_;
                    subscriptionsChanged_ = false;
                }
                const auto now = Clock::now();
                // With 97 in flight and 10 unexpired messages waiting, three are taken and seven
                // stay queued, where the event limit still counts them.
                while (!queue_.empty() && impl.inflight + batch.size() < kInflightWindow) {
                    if (queue_.front().event)
                        --queuedEvents_;
                    // An expired message is removed without joining the batch, so it uses no place
                    // in the window. If it was an event, its place under the limit was freed just
                    // above.
                    if (queue_.front().expires < now) {
                        ++expired_;
                    } else {
                        batch.push_back(std::move(queue_.front()));
                    }
                    queue_.pop_front();
                }
                expired = expired_;
            }
            if (expired > impl.expiredReported) {
                log::notice(
                    "MQTT: %llu message(s) waited longer than their limit while the broker "
                    "was away and were not sent (--trigger-max-age)",
                    static_cast<unsigned long long>(expired - impl.expiredReported));
                impl.expiredReported = expired;
            }
            // Subscribing again to a pattern held already is harmless.
            for (const auto& [pattern, qos] : subscriptions) {
                mosquitto_subscribe(m, nullptr, pattern.c_str(), qos);
            }
            while (!batch.empty()) {
                const Outgoing& o = batch.front();
                const int rc = mosquitto_publish(m, nullptr, o.topic.c_str(),
                                                 static_cast<int>(o.payload.size()),
                                                 o.payload.data(), o.qos, o.retain);
                // A link that broke just now has the message queued in the
                // library for the next connection already.
                if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
                    ++impl.inflight;
                } else {
                    // Any other error concerns the message itself. It is logged and dropped, not
                    // queued again, so it cannot hold up those behind it.
                    log::warning("MQTT: cannot publish on %s: %s", app::quoteBytes(o.topic).c_str(),
                                 failureText(rc).c_str());
                }
                batch.pop_front();
            }
        }

        pollfd fds[2] = {{impl.wakeFd, POLLIN, 0}, {-1, 0, 0}};
        nfds_t n = 1;
        // After the login timeout the library may still hold the old socket; linkUp is false by
        // then, so that socket is no longer polled.
        const int sock = impl.linkUp ? mosquitto_socket(m) : -1;
        if (sock >= 0) {
            fds[1].fd = sock;
            fds[1].events = POLLIN;
            if (mosquitto_want_write(m))
                fds[1].events |= POLLOUT;
            n = 2;
        }
        int timeoutMs = kPollMs;
        if (!impl.linkUp) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                impl.nextAttempt - Clock::now());
            // The wait is cut to between 0 and 1000 ms: an attempt due in 30 s is reached in
            // several rounds, each renewing the heartbeat, and one already due does not sleep at
            // all.
            timeoutMs = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, kPollMs));
        }
        // Shorter waits make the loop look at the drain deadline often enough to overshoot it by
        // little.
        if (draining)
            timeoutMs = std::min(timeoutMs, 50);
        const int ready = poll(fds, n, timeoutMs);
        // A signal may interrupt poll(); that counts as an empty round. Any other error ends the
        // thread, since the loop cannot wait without poll().
        if (ready < 0 && errno != EINTR) {
            log::error("MQTT: poll: %s", errnoText(errno).c_str());
            break;
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            // One read sets the counter back to zero, however many wake() calls came before.
            // Without it poll() would return at once every time.
            uint64_t count = 0;
            ssize_t got = ::read(impl.wakeFd, &count, sizeof count);
            (void)got;
        }
        if (sock >= 0 && ready > 0) {
            int rc = MOSQ_ERR_SUCCESS;
            if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0)
                rc = mosquitto_loop_read(m, 1);
            // The read may have run the disconnect callback, so linkUp is checked again before
            // writing.
            if (rc == MOSQ_ERR_SUCCESS && impl.linkUp && (fds[1].revents & POLLOUT) != 0) {
                rc = mosquitto_loop_write(m, 1);
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                // A lost connection was logged by the disconnect callback,
                // and a refused login by the connect callback.
                if (!impl.loggedIn && !impl.refusedThisAttempt) {
                    failedAttempt(rc == MOSQ_ERR_CONN_LOST ? closedBeforeLogin(settings_.url)
                                                           : failureText(rc));
                }
                linkLost();
            }
        }
        if (impl.linkUp) {
            // Keepalive pings and the check for their answers happen here. It needs regular calls
            // even on a silent connection, which the 1000 ms limit on poll() provides.
            if (mosquitto_loop_misc(m) != MOSQ_ERR_SUCCESS) {
                if (!impl.loggedIn && !impl.refusedThisAttempt)
                    failedAttempt("the connection broke before the login was answered");
                linkLost();
            }
        }
    }

    if (impl.loggedIn) {
        // A proper DISCONNECT makes the broker discard the will, so the last message from stop()
        // is what tells subscribers that the client has gone.
        mosquitto_disconnect(m);
        // The DISCONNECT packet out before the socket closes.
        mosquitto_loop_write(m, 1);
    }
    heartbeat_.retire();
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::disconnected;
}

#else  // no libmosquitto

bool mqttAvailable() { return false; }

struct MqttClient::Impl {};

MqttClient::MqttClient(MqttSettings settings, Callbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)), impl_(new Impl) {}
MqttClient::~MqttClient() = default;
bool MqttClient::start(std::string& error) {
    error = "this ondrel was built without MQTT (libmosquitto was not found when it was built)";
    return false;
}
void MqttClient::stop(const std::string&, const std::string&, std::chrono::milliseconds) {}
// The same answer as for a full event queue, but nothing is counted: droppedEvents() stays 0.
bool MqttClient::publish(std::string, std::string, int, bool, bool, Clock::duration) {
    return false;
}
void MqttClient::subscribe(const std::string&, int) {}
MqttClient::State MqttClient::state() const { return State::disconnected; }
std::string MqttClient::stateText() const { return "built without MQTT"; }
std::string MqttClient::lastFailure() const { return {}; }
uint64_t MqttClient::droppedEvents() const { return 0; }
uint64_t MqttClient::connections() const { return 0; }
void MqttClient::run() {}
void MqttClient::wake() {}
void MqttClient::failedAttempt(const std::string&) {}
void MqttClient::onConnack(int) {}

#endif

}  // namespace ondrel::service
