/*
 * Keeps a broker connection on a thread of its own and passes messages between it and the callers.
 * publish(), subscribe() and unsubscribe() change lists under mutex_ and wake the thread through
 * an eventfd; run() takes the changes over, makes the library calls and reconnects with a growing
 * delay. The library's callbacks run inside the calls run() makes, so the owner's callbacks arrive
 * on that thread too. start() launches the thread last, and stop() lets it drain the queue and
 * joins it. Without libmosquitto, the second half supplies a client whose start() fails.
 */
#include "service/mqtt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
// The waits between attempts double up to the last: 1, 2, 4, 8, 16, then 30 seconds. An accepted
// login starts again at 1.
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLastRetry = std::chrono::seconds(30);

// The library's text for rc (errno's for MOSQ_ERR_ERRNO), without its full
// stop, and what to check when it is TLS.
std::string failureText(int rc) {
    // For MOSQ_ERR_ERRNO the cause is in errno, so call this before anything else can change it.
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

// The numbers are the CONNACK return codes of MQTT 3.1.1, the version that start() selects.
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

// What the connection thread works with. start() fills in mosq and wakeFd before the thread
// exists; after that the other fields are touched by run() and the callbacks inside it, which is
// why they need no lock. What callers share with the thread lives in MqttClient under mutex_
// instead.
struct MqttClient::Impl {
    mosquitto* mosq = nullptr;
    int wakeFd = -1;
    bool linkUp = false;    // a socket exists (connecting or connected)
    bool loggedIn = false;  // CONNACK accepted
    bool everConnected = false;
    size_t inflight = 0;
    std::chrono::seconds backoff = kFirstRetry;
    Clock::time_point nextAttempt{};
    bool firstAttempt = true;
    int lastFailure = 0;           // last errno or rc logged, to log a repeat once
    uint64_t droppedReported = 0;  // drops said in a reconnect's log line
};

MqttClient::MqttClient(MqttSettings settings, Callbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)), impl_(new Impl) {}

// The thread uses both the library's client and the eventfd, so it must be joined before either is
// released.
MqttClient::~MqttClient() {
    stop();
    if (impl_->mosq != nullptr)
        mosquitto_destroy(impl_->mosq);
    if (impl_->wakeFd >= 0)
        close(impl_->wakeFd);
}

// Sets up the client completely, then starts the thread. True means that the thread runs, not that
// the broker was reached: connecting, and trying again, is left to run(). On false, error holds
// the reason and no thread was started.
bool MqttClient::start(std::string& error) {
    // The library's global setup must run once per process, however many clients there are; a
    // static local gives that.
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    // Non-blocking, so that neither a write to a full counter nor a read of an empty one can hold
    // up a thread.
    impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wakeFd < 0) {
        error = std::string("cannot create an eventfd: ") + errnoText(errno);
        return false;
    }
    // The true asks for a clean session: the broker forgets the subscriptions when the link ends,
    // so the connect callback sends them again. this comes back as self in the callbacks.
    mosquitto* m = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (m == nullptr) {
        error = std::string("cannot create the MQTT client: ") + errnoText(errno);
        return false;
    }
    impl_->mosq = m;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!settings_.url.user.empty()) {
        const char* password = settings_.password ? settings_.password->c_str() : nullptr;
        if (mosquitto_username_pw_set(m, settings_.url.user.c_str(), password) !=
            MOSQ_ERR_SUCCESS) {
            error = "the MQTT user name or password is not valid UTF-8";
            return false;
        }
    }
    if (settings_.url.tls) {
        const char* ca = settings_.caFile.empty() ? nullptr : settings_.caFile.c_str();
        // The system's certificate directory is used when no CA file was given, never beside one.
        const char* caPath = ca == nullptr ? "/etc/ssl/certs" : nullptr;
        const int rc = mosquitto_tls_set(m, ca, caPath, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = ca != nullptr
                        ? "--ca " + settings_.caFile + ": cannot be used: " + failureText(rc)
                        : "TLS cannot be set up: " + failureText(rc);
            return false;
        }
    }
    // The will travels in the CONNECT packet, so it has to be set before the first attempt. It
    // goes out with QoS 1 and retained, and the broker publishes it when the link ends without a
    // DISCONNECT.
    if (!settings_.willTopic.empty()) {
        mosquitto_will_set(m, settings_.willTopic.c_str(),
                           static_cast<int>(settings_.willPayload.size()),
                           settings_.willPayload.data(), 1, true);
    }
    mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) {
        auto* c = static_cast<MqttClient*>(self);
        Impl& impl = *c->impl_;
        if (rc != 0) {
            const std::string reason = connackReason(rc);
            // A refused login goes to the owner, who can decide whether to go on; without
            // onRefused it is logged. In both cases loggedIn stays false, so run() publishes
            // nothing.
            if (rc == 4 || rc == 5) {
                if (c->callbacks_.onRefused) {
                    c->callbacks_.onRefused(reason);
                } else {
                    log::error("MQTT: %s refused the login: %s", describe(c->settings_.url).c_str(),
                               reason.c_str());
                }
            } else {
                log::warning("MQTT: %s refused the connection: %s",
                             describe(c->settings_.url).c_str(), reason.c_str());
            }
            return;
        }
        impl.loggedIn = true;
        impl.everConnected = true;
        // Reset here and not when the socket opens, so that a broker which accepts connections but
        // refuses the login still meets growing waits.
        impl.backoff = kFirstRetry;
        impl.lastFailure = 0;
        std::vector<std::pair<std::string, int>> subscriptions;
        uint64_t dropped = 0;
        {
            // The lock ends before the library and onConnected are called: onConnected may publish
            // or subscribe, and those lock mutex_ themselves.
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->state_ = State::connected;
            ++c->connections_;
            subscriptions = c->subscriptions_;
            dropped = c->dropped_;
            // The whole list is sent below, so run() need not send it again. Unsubscribes still
            // waiting have lost their purpose, as the new session starts without subscriptions.
            c->subscriptionsChanged_ = false;
            c->pendingUnsubscribes_.clear();
        }
        log::notice("MQTT: connected to %s", describe(c->settings_.url).c_str());
        // dropped_ is a running total, so the line gives the difference: with 25 reported earlier
        // and 40 now, it says 15.
        if (dropped > impl.droppedReported) {
            log::warning(
                "MQTT: %llu event(s) were dropped while the broker was away (the "
                "queue holds %zu: --queue)",
                static_cast<unsigned long long>(dropped - impl.droppedReported),
                c->settings_.eventQueueLimit);
            impl.droppedReported = dropped;
        }
        for (const auto& [pattern, qos] : subscriptions) {
            mosquitto_subscribe(impl.mosq, nullptr, pattern.c_str(), qos);
        }
        if (c->callbacks_.onConnected)
            c->callbacks_.onConnected();
    });
    mosquitto_disconnect_callback_set(m, [](mosquitto*, void* self, int rc) {
        auto* c = static_cast<MqttClient*>(self);
        c->impl_->linkUp = false;
        const bool was = c->impl_->loggedIn;
        c->impl_->loggedIn = false;
        c->impl_->inflight = 0;
        {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->state_ = State::disconnected;
        }
        // rc is 0 for a disconnect this side asked for. A link that never logged in is reported by
        // run() or the connect callback instead.
        if (was && rc != 0) {
            log::warning("MQTT: lost the connection to %s; receiving goes on, events are queued",
                         describe(c->settings_.url).c_str());
        }
    });
    mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int) {
        auto* c = static_cast<MqttClient*>(self);
        // After a reconnect the library may get acknowledgements for messages it sent again, while
        // inflight has restarted at 0; without the test the unsigned count would wrap.
        if (c->impl_->inflight > 0)
            --c->impl_->inflight;
    });
    mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
        auto* c = static_cast<MqttClient*>(self);
        if (!c->callbacks_.onMessage || msg == nullptr || msg->topic == nullptr)
            return;
        // The library's message is valid during this callback alone, so topic and payload are
        // copied. An empty payload stays an empty string.
        MqttMessage message;
        message.topic = msg->topic;
        if (msg->payloadlen > 0) {
            message.payload.assign(static_cast<const char*>(msg->payload),
                                   static_cast<size_t>(msg->payloadlen));
        }
        message.retain = msg->retain;
        c->callbacks_.onMessage(message);
    });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = State::connecting;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// Makes poll() in run() return at once. Before start() there is no eventfd and nothing to wake;
// what was queued by then is found on the first turn with a login.
void MqttClient::wake() {
    if (impl_->wakeFd < 0)
        return;
    const uint64_t one = 1;
    // A full counter already wakes the thread.
    ssize_t written = ::write(impl_->wakeFd, &one, sizeof one);
    (void)written;
}

// True means queued, not sent. False means an event met a full queue; other messages are not held
// to that limit. Callable from other threads and from the callbacks, since it makes no library
// call.
bool MqttClient::publish(std::string topic, std::string payload, int qos, bool retain, bool event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (event) {
            if (queuedEvents_ >= settings_.eventQueueLimit) {
                ++dropped_;
                // Said once per loss and then at each power of ten, so a long
                // outage does not flood the log.
                const uint64_t n = dropped_;
                bool report = n == 1;
                // Looks for n among the powers of ten up to n: 100 is reported, while for 101 the
                // loop passes 10 and 100, stops at 1000 and stays silent.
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
                // The new value takes over the old one's place in the queue. Events are left out,
                // as each of them counts and is to be delivered.
                if (o.retain && !o.event && o.topic == topic) {
                    o.payload = std::move(payload);
                    o.qos = qos;
                    wake();
                    return true;
                }
            }
        }
        queue_.push_back({std::move(topic), std::move(payload), qos, retain, event});
    }
    wake();
    return true;
}

// The list outlives the connection, so a pattern may be added at any time and is sent on each
// login. A pattern already held just gets the new qos, which keeps the list free of duplicates.
void MqttClient::subscribe(const std::string& pattern, int qos) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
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

// The pattern leaves the list, so that a reconnect does not bring it back, and is also noted for
// the broker in case a connection is up now.
void MqttClient::unsubscribe(const std::string& pattern) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                            [&](const auto& s) { return s.first == pattern; }),
                             subscriptions_.end());
        pendingUnsubscribes_.push_back(pattern);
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
    switch (state()) {
        case State::connected:
            return "connected to " + url;
        case State::connecting:
            return "connecting to " + url;
        case State::disconnected:
            break;
    }
    return "not connected to " + url;
}

uint64_t MqttClient::droppedEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

size_t MqttClient::queuedEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queuedEvents_;
}

uint64_t MqttClient::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// Asks run() to send what is queued, with lastTopic's message at the end, and waits for the
// thread. It returns at once when no thread was started or it was joined already. Not to be called
// from a callback: that runs on the very thread joined here.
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

void MqttClient::run() {
    Impl& impl = *impl_;
    mosquitto* m = impl.mosq;
    bool draining = false;  // stop() asked: send what is queued, then leave
    Clock::time_point drainDeadline{};

    // Starts an attempt without waiting for its outcome: success here means a socket is on its
    // way, and the login is confirmed later by the connect callback.
    auto connectNow = [&] {
        int rc = 0;
        if (impl.firstAttempt) {
            rc = mosquitto_connect_async(m, settings_.url.host.c_str(), settings_.url.port,
                                         static_cast<int>(settings_.keepalive.count()));
            // mosquitto_reconnect_async() reuses the host, port and keepalive of the first call.
            // Arguments refused as invalid keep firstAttempt set, so that the next try passes them
            // again.
            impl.firstAttempt = rc == MOSQ_ERR_INVAL;
        } else {
            rc = mosquitto_reconnect_async(m);
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            impl.linkUp = true;
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State::connecting;
            return;
        }
        // errno values stay positive and library codes turn negative, so errno 5 and library code
        // 5 count as different failures and are each logged.
        const int failure = rc == MOSQ_ERR_ERRNO ? errno : -rc;
        const std::string why = failureText(rc);
        if (failure != impl.lastFailure) {
            log::warning("MQTT: cannot reach %s: %s; trying again with backoff up to 30 s",
                         describe(settings_.url).c_str(), why.c_str());
            impl.lastFailure = failure;
        }
        impl.nextAttempt = Clock::now() + impl.backoff;
        impl.backoff = std::min<std::chrono::seconds>(impl.backoff * 2, kLastRetry);
    };
    // Called when the library reports a failure on the open link. The flags may have been cleared
    // by the disconnect callback by then, but the next attempt still has to be scheduled, so that
    // part stands outside the test.
    auto linkLost = [&] {
        if (impl.linkUp || impl.loggedIn) {
            // The disconnect callback has not run for a failed connect.
            impl.linkUp = false;
            impl.loggedIn = false;
            impl.inflight = 0;
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State::disconnected;
        }
        impl.nextAttempt = Clock::now() + impl.backoff;
        impl.backoff = std::min<std::chrono::seconds>(impl.backoff * 2, kLastRetry);
    };

    // One turn: take up a stop request, connect when due, hand over subscriptions and messages,
    // wait in poll(), then let the library read, write and do its housekeeping.
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopping_ && !draining) {
                draining = true;
                drainDeadline = Clock::now() + stopTimeout_;
                // The orderly DISCONNECT at the end makes the broker discard the will, so this
                // retained message is what can tell others that the client left. As a non-event it
                // is queued even when the event limit is reached.
                if (!lastTopic_.empty()) {
                    queue_.push_back({lastTopic_, lastPayload_, 1, true, false});
                }
            }
        }
        if (draining) {
            bool empty = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                empty = queue_.empty();
            }
            // Without a login there is nothing to wait for, so stop() does not sit out a
            // reconnect. Otherwise the loop goes on until the queue is empty and nothing is in
            // flight, or until the deadline.
            if (!impl.loggedIn || (empty && impl.inflight == 0) || Clock::now() >= drainDeadline) {
                break;
            }
        }

        if (!impl.linkUp && Clock::now() >= impl.nextAttempt)
            connectNow();

        if (impl.loggedIn) {
            std::vector<std::pair<std::string, int>> subscriptions;
            std::vector<std::string> unsubscribes;
            std::deque<Outgoing> batch;
            {
                // Work is moved out under the lock and handed to the library after it, because the
                // library's callbacks lock mutex_ themselves.
                std::lock_guard<std::mutex> lock(mutex_);
                if (subscriptionsChanged_) {
                    subscriptions = subscriptions_;
                    unsubscribes.swap(pendingUnsubscribes_);
                    subscriptionsChanged_ = false;
                }
                // The batch counts towards the window before it is sent: with 97 in flight, three
                // more messages leave the queue and the rest wait. An event stops counting against
                // the event limit once it is taken out.
                while (!queue_.empty() && impl.inflight + batch.size() < kInflightWindow) {
                    if (queue_.front().event)
                        --queuedEvents_;
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
            }
            // Unsubscribes go first: a pattern dropped and then added again between two turns is
            // in both lists and must end up subscribed.
            for (const auto& pattern : unsubscribes) {
                mosquitto_unsubscribe(m, nullptr, pattern.c_str());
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
                    log::warning("MQTT: cannot publish on %s: %s", o.topic.c_str(),
                                 failureText(rc).c_str());
                }
                batch.pop_front();
            }
        }

        pollfd fds[2] = {{impl.wakeFd, POLLIN, 0}, {-1, 0, 0}};
        nfds_t n = 1;
        const int sock = impl.linkUp ? mosquitto_socket(m) : -1;
        if (sock >= 0) {
            fds[1].fd = sock;
            fds[1].events = POLLIN;
            // A socket is writable nearly all the time, so POLLOUT is asked for just when the
            // library has data waiting; otherwise poll() would return at once on every turn.
            if (mosquitto_want_write(m))
                fds[1].events |= POLLOUT;
            n = 2;
        }
        int timeoutMs = 1000;
        if (!impl.linkUp) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                impl.nextAttempt - Clock::now());
            // While the link is down, sleep until the next attempt but a second at most: 300 ms to
            // go gives 300, 5 s gives 1000 and another turn, and a time already past gives 0.
            timeoutMs = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 1000));
        }
        // Short waits, so that the drain deadline is noticed within about 50 ms.
        if (draining)
            timeoutMs = std::min(timeoutMs, 50);
        const int ready = poll(fds, n, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            log::error("MQTT: poll: %s", errnoText(errno).c_str());
            break;
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            // Reading sets the counter back to 0; left alone it would keep waking poll(). Several
            // wakes fold into one read.
            ssize_t got = ::read(impl.wakeFd, &count, sizeof count);
            (void)got;
        }
        if (sock >= 0 && ready > 0) {
            int rc = MOSQ_ERR_SUCCESS;
            if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0)
                rc = mosquitto_loop_read(m, 1);
            // The read may have run the disconnect callback, so linkUp is looked at again before
            // writing.
            if (rc == MOSQ_ERR_SUCCESS && impl.linkUp && (fds[1].revents & POLLOUT) != 0) {
                rc = mosquitto_loop_write(m, 1);
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                // A lost connection was logged by the disconnect callback.
                if (!impl.loggedIn && rc != MOSQ_ERR_CONN_REFUSED && rc != MOSQ_ERR_CONN_LOST) {
                    const std::string why = failureText(rc);
                    const int failure = rc == MOSQ_ERR_ERRNO ? errno : -rc;
                    if (failure != impl.lastFailure) {
                        log::warning(
                            "MQTT: cannot reach %s: %s; trying again with backoff up "
                            "to 30 s",
                            describe(settings_.url).c_str(), why.c_str());
                        impl.lastFailure = failure;
                    }
                }
                linkLost();
            }
        }
        // Called on each turn with a link, at least about once a second, as this is where the
        // library sends its keepalive pings and notices a broker that has gone silent.
        if (impl.linkUp) {
            if (mosquitto_loop_misc(m) != MOSQ_ERR_SUCCESS)
                linkLost();
        }
    }

    if (impl.loggedIn) {
        mosquitto_disconnect(m);
        // The DISCONNECT packet out before the socket closes.
        mosquitto_loop_write(m, 1);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::disconnected;
}

#else  // no libmosquitto

bool mqttAvailable() { return false; }

// The constructor below still creates an Impl, so the type has to exist even with nothing in it.
struct MqttClient::Impl {};

MqttClient::MqttClient(MqttSettings settings, Callbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)), impl_(new Impl) {}
MqttClient::~MqttClient() = default;
// The one function here that explains itself; the others do nothing or return fixed values, so
// callers need no #ifdef of their own.
bool MqttClient::start(std::string& error) {
    error = "this ondrel was built without MQTT (libmosquitto was not found when it was built)";
    return false;
}
void MqttClient::stop(const std::string&, const std::string&, std::chrono::milliseconds) {}
// The same answer as for an event that was not queued.
bool MqttClient::publish(std::string, std::string, int, bool, bool) { return false; }
void MqttClient::subscribe(const std::string&, int) {}
void MqttClient::unsubscribe(const std::string&) {}
MqttClient::State MqttClient::state() const { return State::disconnected; }
std::string MqttClient::stateText() const { return "built without MQTT"; }
uint64_t MqttClient::droppedEvents() const { return 0; }
size_t MqttClient::queuedEvents() const { return 0; }
uint64_t MqttClient::connections() const { return 0; }
void MqttClient::run() {}
void MqttClient::wake() {}

#endif

}  // namespace ondrel::service
