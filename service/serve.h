// The engine of `ondrel serve`: a sink of the receive stream (app/stream.h),
// which hears the remotes and devices, names their events and learns; the
// engine hands each event to every front end (MQTT, Home Assistant's
// discovery, the web page, standard output), sends the commands those front
// ends submit one at a time, and forgets codes.
//
// Threads: the receiver's (it runs the stream: decodes into events), the
// sender's (one command at a time, after the air has been quiet), the MQTT
// client's, the web server's, and the caller's, which runs run(): signals,
// the watchdog, the codes file. The receiver's, the sender's, the MQTT
// client's and the web server's each beat a heartbeat; the watchdog is fed
// only while every one of them keeps its promise.
//
// Nothing that comes from outside (a topic, a payload, a request, what
// rtl_433 reads from any transmitter) may end the service: text is checked
// for UTF-8 where it enters, and shown with its bad bytes quoted (\xHH) in
// every reply and log line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/codes.h"
#include "app/command.h"
#include "app/decodes.h"
#include "app/learning.h"
#include "app/presses.h"
#include "app/stream.h"
#include "library/Ondrel.h"
#include "service/config.h"
#include "service/discovery.h"
#include "service/mqtt.h"
#include "service/notify.h"
#include "service/web.h"

namespace ondrel::service {

// A payload larger than this is refused unread.
constexpr size_t kMaxPayloadBytes = app::kMaxCommandBytes;

struct ServeOptions {
    bool board = true;  // false: no receiver and no sender (benchmarks feed decodes)
    int rxPin = 7;
    int txPin = 1;
    int tolerancePercent = 0;  // 0: the class's own
    std::string codesPath = app::defaultCodesPath();

    std::optional<BrokerUrl> broker;  // none: no MQTT
    std::optional<std::string> password;
    std::string caFile;
    std::string certFile;  // a client certificate and its key, for mqtts://
    std::string keyFile;
    Topics topics;
    size_t eventQueue = 1000;  // events held while the broker is away
    size_t sendQueue = 100;    // commands waiting to be sent
    // Events queued while the broker was away go to the code's own event
    // topic (what Home Assistant's triggers act on) only while younger than
    // this; the shared events topic gets every one, with its time.
    std::chrono::seconds triggerMaxAge{5};
    bool discovery = false;
    DiscoverySettings discoverySettings;

    app::PressOptions presses;
    // The receive stream's decoders, and rtl_433's own options.
    app::Decoders decoders;
    std::vector<std::string> rtl433Options;
    bool rawDurations = false;  // durations_us in the events published
    bool printEvents = false;   // events on standard output too

    std::optional<web::Options> http;
    std::string version;

    // Careful sending: a command waits until no code has been decoded for
    // `quiet`, and at most `maxQuietWait`.
    std::chrono::milliseconds quiet{250};
    std::chrono::milliseconds maxQuietWait{2000};
    std::chrono::seconds learnTimeout{30};
    // How much later than its longest wait a thread may beat before the
    // watchdog takes it for wedged.
    std::chrono::milliseconds beatGrace{10000};
};

// What the receiver hears of our own sends. A decode completed while a send
// was on air, or within the echo margin after it, is ours. The times are
// those of the decodes themselves (the board's micros() of the edge that
// completed each), not of their handling, so a decode that waited in the
// queue is judged by when it was heard. Thread-safe.
class EchoWindow {
public:
    static constexpr uint32_t kMarginUs = 100000;

    void begin(uint32_t nowUs);
    void end(uint32_t nowUs);
    bool ours(uint32_t decodeUs) const;

private:
    mutable std::mutex mutex_;
    bool any_ = false;
    bool open_ = false;
    uint32_t beginUs_ = 0;
    uint32_t endUs_ = 0;
    // The board's clock wraps every 71 minutes: a window this old is over,
    // whatever its times say.
    std::chrono::steady_clock::time_point endedAt_{};
};

class Engine : public web::WebBackend, private app::StreamSink {
public:
    explicit Engine(ServeOptions options);
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Reads the codes file, starts the receive stream and sets up the
    // receiver and sender on the board (the board itself must be set up
    // already), starts MQTT (which connects in the background: a broker that
    // is away is no failure) and the web page, then tells the manager it is
    // ready. False with error set when the service cannot run (a codes file
    // that does not parse, a web port in use). rtl_433 not installed is no
    // failure: it is logged, and shown in the status.
    bool start(std::string& error);

    // Until SIGINT or SIGTERM (which the caller has blocked in every thread,
    // so that they wait here); SIGHUP reads the codes file again. Returns the
    // exit status: 0 after a clean stop, 2 (with error set) when the broker
    // refused the login, or the TLS settings could not be used, before any
    // connection was accepted: a mistake of the configuration, which
    // starting again does not mend.
    int run(std::string& error);

    // Stops everything; the broker is told "offline". Idempotent.
    void stop();

    // Decodes of the class fed by hand, as the receiver's thread hears them:
    // for a benchmark or a fuzzer that has no air (ServeOptions::board false).
    void onDecode(const app::Received& received);
    // The board's clock moved on: ends presses whose window ran out.
    void onTime(uint32_t nowUs);

    // Reads the codes file again; announces and withdraws what changed.
    void reload();

    // What a message of one of the service's subscriptions does (the send,
    // set, learn and presence topics, Home Assistant's status and configs):
    // the MQTT client's thread calls it for each message. Callable with any
    // bytes and without a broker (a fuzzer): replies then go nowhere, and
    // nothing thrown inside leaves it.
    void route(const std::string& topic, const std::string& payload, bool retain = false) noexcept;

    // The names of the threads that broke their heartbeat's promise at now;
    // empty when the watchdog may be fed.
    std::vector<std::string> stalledThreads(std::chrono::steady_clock::time_point now) const;
    // Holds the receiver's (0), the sender's (1) or the MQTT client's (2)
    // loop, or the web server's network loop (3), worker (4) or clock (5), so
    // that it stops beating, until called with false: for the test that a
    // wedged thread stops the watchdog's pings.
    void wedgeForTest(int thread, bool wedged);

    // web::WebBackend
    web::Status status() override;
    std::vector<web::LearnedCode> learnedCodes() override;
    void submitCommand(const std::string& line, web::ReplyFn reply) override;
    void learn(const std::string& name, const std::string& state, const std::string& kind,
               web::ReplyFn reply) override;
    void forget(const std::string& name, web::ReplyFn reply) override;

    // For tests and benchmarks.
    MqttClient* mqtt() { return mqtt_.get(); }
    uint64_t eventsPublished() const { return eventsPublished_.load(); }

private:
    struct Job {
        app::SendCommand command;
        web::ReplyFn reply;
    };

    // app::StreamSink: on the receiver's thread (onCodesChanged also on the
    // thread of a reload).
    void onEvent(const app::Event& event) override;
    void onNotice(const app::StreamNotice& notice) override;
    void onCodesChanged(const std::shared_ptr<const app::Codes>& before,
                        const std::shared_ptr<const app::Codes>& now) override;
    void onHeard() override;

    std::shared_ptr<const app::Codes> codes() const;
    void finishLearn(const app::LearnRequest& request, const app::LearnOutcome& outcome,
                     const web::ReplyFn& reply);
    void deviceHeard(const app::LearnedCode& device, const app::Event& event);
    // Queues a parsed command, or replies at once with why it cannot be.
    void enqueue(app::SendCommand command, web::ReplyFn reply);
    void submitLine(const std::string& line, const std::string& origin, web::ReplyFn reply);
    void senderLoop();
    void sendOne(Job& job);
    void receiverLoop();
    void waitWhileWedged(int thread);
    void checkWatchdog(std::chrono::steady_clock::time_point now);
    void publishPairState(const std::string& name, const std::string& state);
    void publishDeviceState(const std::string& name, const std::string& line);
    void noteSent(const app::SendCommand& command);

    // MQTT
    void onConnected();
    void onMessage(const MqttMessage& message);
    void onSet(const std::string& name, const std::string& payload);
    void onLearnMessage(const std::string& payload);
    void onPresence(const std::string& payload);
    void sayPresent(bool answer);
    void replyOnTopic(const std::string& topic, const std::string& idJson, const web::Reply& reply,
                      const std::string& resultKey);
    void announceAll();
    std::vector<DiscoveryConfig> configsOf(const app::LearnedCode& code) const;
    std::set<std::string> configTopics(const app::Codes& codes) const;
    void printEvent(const std::string& line);
    void publishStatus();

    ServeOptions options_;
    std::unique_ptr<MqttClient> mqtt_;
    std::unique_ptr<web::WebServer> web_;
    // The receive side: set at start, gone with the engine.
    std::unique_ptr<app::ReceiveStream> stream_;

    mutable std::mutex codesMutex_;
    std::set<std::string> announced_;  // config topics of the codes now learned
    mutable std::mutex webMutex_;      // web_: set at start, taken away at stop

    std::mutex stateMutex_;                            // the states below, and their topics
    std::map<std::string, std::string> pairStates_;    // name -> "ON"/"OFF"
    std::map<std::string, std::string> deviceStates_;  // name -> its last event line

    std::mutex learnMutex_;
    std::string newerLearn_;  // the name of the learn that replaces a pending one

    std::atomic<int64_t> lastDecodeNs_{0};  // steady clock
    EchoWindow echo_;
    std::atomic<uint64_t> eventsPublished_{0};
    std::mutex printMutex_;
    bool printing_ = true;  // guarded by printMutex_: false once stdout failed

    std::string clientId_;
    std::mutex presenceMutex_;
    std::set<std::string> othersSeen_;  // client ids of other services of this host
    std::atomic<bool> staleConfigsSaid_{false};

    notify::Heartbeat receiverBeat_{"receiver"};
    notify::Heartbeat senderBeat_{"sender"};
    std::atomic<int> wedged_{0};  // bit per thread, for tests
    std::string stalledSaid_;     // the main loop's: what it last logged
    std::string statusSaid_;      // the main loop's: systemd's status line

    std::mutex sendMutex_;
    std::condition_variable sendWake_;
    std::deque<Job> jobs_;
    bool sending_ = false;
    Ondrel radio_;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> refusedAtStart_{false};  // a configuration error: status 2
    std::mutex refusalMutex_;
    std::string refusal_;  // guarded by refusalMutex_
    std::thread receiver_;
    std::thread sender_;
    bool started_ = false;
    bool stopped_ = false;
};

// A client id of one service: its host and a random part, so that two
// services of one host name (two boards left at the default hostname, or a
// manual serve beside the service) do not take the connection from each
// other.
std::string clientIdFor(const Topics& topics);

}  // namespace ondrel::service
