// The service's connection to an MQTT broker, on libmosquitto.
//
// One thread of its own owns the library's client and drives it from a
// poll() loop, so no libmosquitto call is ever made from two threads. Other
// threads hand it messages through publish(), which only queues them: the
// queue keeps their order, holds them while the broker is away and sends them
// when it is back. Subscriptions are made again after every reconnect.
//
// While the broker cannot be reached, the client tries again after 1 s, then
// after twice as long each time, up to 30 s between tries; a connection that
// is accepted starts the next loss at 1 s again. Each failed attempt's reason
// is logged (a new reason at once, the same one again at most once a minute)
// and kept for state(). A broker that refuses the login (wrong user or
// password, not authorised), and TLS settings that cannot be used (a client
// key that does not load), are reported through Callbacks::onRefused and
// tried again like a lost connection: the owner decides whether that ends the
// service.
//
// Nothing thrown inside a callback of the library crosses back into it: each
// one catches, logs and goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/config.h"
#include "service/notify.h"

namespace ondrel::service {

// True when this build has MQTT (libmosquitto was found).
bool mqttAvailable();

struct MqttSettings {
    BrokerUrl url;
    std::optional<std::string> password;  // only with url.user
    std::string caFile;                   // mqtts: the CA bundle; empty: the system's
    std::string certFile;                 // mqtts: a client certificate and its key, or none
    std::string keyFile;
    std::string clientId;
    std::string willTopic;  // gets willPayload, retained, when the link dies
    std::string willPayload = "offline";
    std::chrono::seconds keepalive{30};
    // Events (publish(..., event = true)) queued beyond this are dropped.
    size_t eventQueueLimit = 1000;
    // The client's thread promises its heartbeat a beat within its longest
    // wait and this much more.
    std::chrono::milliseconds beatGrace{10000};
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retain = false;
};

class MqttClient {
public:
    enum class State { disconnected, connecting, connected };

    // All called on the client's own thread. They may call publish() and
    // subscribe(), and must not block.
    struct Callbacks {
        std::function<void()> onConnected;                  // after each accepted login
        std::function<void(const MqttMessage&)> onMessage;  // a message of a subscription
        // The login was refused, or the TLS settings cannot be used: one
        // line that names the broker and says why ("mqtt://host:1883
        // refused the login: not authorised").
        std::function<void(const std::string&)> onRefused;
    };

    MqttClient(MqttSettings settings, Callbacks callbacks);
    ~MqttClient();  // stop(), without a last message
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Sets the client up and starts its thread, which connects at once.
    // False with error set when the settings cannot be used (a CA file that
    // cannot be read, say); a broker that is away is not an error.
    bool start(std::string& error);

    // Sends what is queued (and `lastTopic` = `lastPayload`, retained, when
    // lastTopic is not empty), waits up to `timeout` for the broker to take it,
    // disconnects cleanly (so the last will is not sent) and ends the thread.
    void stop(const std::string& lastTopic = {}, const std::string& lastPayload = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // Queues a message; thread-safe, never blocks on the network. An event
    // beyond the event queue's limit is dropped and counted (false). A
    // retained message replaces one of the same topic that is still queued.
    // A message with a maxAge that waited longer than that in the queue (the
    // broker was away) is not sent: counted, and said after the reconnect.
    bool publish(std::string topic, std::string payload, int qos, bool retain, bool event = false,
                 std::chrono::steady_clock::duration maxAge = {});

    // Subscribes now if connected, and again after every reconnect.
    void subscribe(const std::string& pattern, int qos);

    State state() const;
    // For people (systemd's status line, the page): "connected to
    // mqtt://host:1883", "connecting to ...", with the last failed attempt's
    // reason while there is no connection.
    std::string stateText() const;
    // The reason the last attempt failed; empty once connected.
    std::string lastFailure() const;
    uint64_t droppedEvents() const;
    uint64_t connections() const;  // accepted logins so far

    // The client's thread beats it at every turn of its loop.
    const notify::Heartbeat& heartbeat() const { return heartbeat_; }
    // Holds the client's thread (it stops beating) until called with false:
    // for the test that the watchdog sees a wedged thread.
    void wedgeForTest(bool wedged) { wedged_ = wedged; }

private:
    struct Outgoing {
        std::string topic;
        std::string payload;
        int qos;
        bool retain;
        bool event;
        std::chrono::steady_clock::time_point expires;  // max(): never
    };
    struct Impl;

    void run();
    void wake();
    // A failed attempt before a login was accepted: logged (rate-limited)
    // and kept for stateText().
    void failedAttempt(const std::string& why);
    // The broker's answer to a login.
    void onConnack(int rc);

    MqttSettings settings_;
    Callbacks callbacks_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::deque<Outgoing> queue_;
    size_t queuedEvents_ = 0;
    uint64_t dropped_ = 0;
    uint64_t expired_ = 0;  // messages older than their maxAge, not sent
    uint64_t connections_ = 0;
    State state_ = State::disconnected;
    std::string lastFailure_;
    std::vector<std::pair<std::string, int>> subscriptions_;
    bool subscriptionsChanged_ = false;
    bool stopping_ = false;
    std::string lastTopic_;
    std::string lastPayload_;
    std::chrono::milliseconds stopTimeout_{0};

    notify::Heartbeat heartbeat_{"MQTT"};
    std::atomic<bool> wedged_{false};
};

}  // namespace ondrel::service
