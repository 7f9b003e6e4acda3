// The web page of `ondrel serve`: what the HTTP server needs from the service's
// engine, and how the engine starts it and feeds it events.
//
// Two directions:
//  - The engine implements WebBackend (status, learned codes, commands, learn,
//    forget). The server calls it from its own worker threads, so every member
//    must be safe to call from any thread at any time while the server runs.
//  - The engine calls WebServer::publishEvent for every event it publishes
//    (the same object `ondrel listen --json` prints). The server keeps the last
//    100 in a ring for the page and its waveform plots; publishEvent never
//    blocks on a browser.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/protocols.h"
#include "service/notify.h"

namespace ondrel::web {

// A snapshot of what the page's status panel shows.
struct Status {
    std::string backend;     // ondrel::board::backendName(): "sim", "cdev", ...
    std::string attachedTo;  // ondrel::board::attachedTo(): the air's name or the chip
    int rxPin = -1;          // programs' numbering; -1 when not receiving
    int txPin = -1;          // -1 when not sending
    std::string broker;      // "connected", "connecting", "disconnected", "off" (no --mqtt), ...
    uint64_t lostEdges = 0;  // ondrel::board::lostEdges()
    uint64_t droppedEvents = 0;  // events the engine dropped (a full queue)
    size_t sendQueue = 0;        // commands waiting to be sent, the one on air included
    std::string version;         // the program's version
    // The receive stream: its decoders ("class,rows,rtl_433"), rtl_433's
    // state in a line for people ("running: 12 packages, 9 readings, 0
    // dropped, 0 restarts", "not installed (...)", "off") and as a word
    // (app::rtl433StateName(), or "off"), and what each decoder decoded.
    std::string decoders;
    std::string rtl433;
    std::string rtl433State;
    uint64_t classDecodes = 0;
    uint64_t rowDecodes = 0;
    uint64_t rtl433Readings = 0;
    uint64_t rtl433Restarts = 0;
    uint64_t rtl433Dropped = 0;  // packages it could not take
};

// One learned code as the page lists it. A pair has a state for each half it
// has learned ("on", "off"); a button or a sensor one state with an empty name.
struct LearnedState {
    std::string state;                // "on", "off", or "" for a single code
    app::ProtocolLabel protocol = 1;  // a number (the class's) or a name: JSON keeps which
    uint32_t bits = 24;
    uint64_t value = 0;
    uint32_t pulseUs = 0;  // 0: the protocol's default
};
struct LearnedCode {
    std::string name;
    std::string kind;                  // app::kindName(): "pair", "button", "sensor" or "device"
    std::vector<LearnedState> states;  // none for a device
    // A device that rtl_433 decodes: its model, and its id and channel as
    // rtl_433 prints them (empty when it has none).
    std::string model;
    std::string id;
    std::string channel;
};

// The outcome of a command, a learn or a forget: empty error means success.
// For a learn, `detail` holds the learned code's event JSON object when known.
struct Reply {
    std::string error;
    std::string detail;
};
using ReplyFn = std::function<void(const Reply&)>;

class WebBackend {
public:
    virtual ~WebBackend() = default;
    virtual Status status() = 0;
    virtual std::vector<LearnedCode> learnedCodes() = 0;
    // One JSON command line exactly as `ondrel send -` and the MQTT send topic
    // take it. `reply` is called once, on any thread, when the command was sent
    // or refused (a bad line, a full queue): the same result the sent topic
    // reports. The server also uses this for the code buttons, with
    // {"name": ..., "state": ...}.
    virtual void submitCommand(const std::string& line, ReplyFn reply) = 0;
    // Learns the next clean press under `name` (with `state` "on"/"off" for one
    // half of a pair, "" otherwise; `kind` "pair", "button" or "sensor"), as
    // `ondrel learn` does. `reply` is called once when the code was stored,
    // refused, or the wait timed out. A second learn replaces a pending one (its
    // reply says so).
    virtual void learn(const std::string& name, const std::string& state, const std::string& kind,
                       ReplyFn reply) = 0;
    // Forgets a learned code (both halves of a pair). `reply` as above.
    virtual void forget(const std::string& name, ReplyFn reply) = 0;
};

struct Options {
    // The address to listen on, as `--http [ADDR:]PORT` gives it: "8433",
    // "127.0.0.1:8433", "0.0.0.0:8433", "[::1]:8433". No address: 127.0.0.1.
    // Port 0 picks a free one (tests); url() tells which.
    std::string listen;
    // --http-token-file: read if it exists (a token of at least 32 characters);
    // else created with a fresh random token, mode 0600. Never empty.
    std::string tokenFile;
    // --http-allow-origin URL (repeatable): origins such as
    // "https://ondrel.example.net" that a reverse proxy serves the page under.
    std::vector<std::string> allowOrigins;
    // How much later than its longest wait a thread of the server may beat
    // before the watchdog takes it for wedged.
    std::chrono::milliseconds beatGrace{10000};
};

class WebServer {
public:
    virtual ~WebServer() = default;  // stops listening and ends every stream
    // The page's address with the token in its fragment,
    // "http://127.0.0.1:8433/#token=...": print it once at start (standard
    // output or the log), nowhere else.
    virtual std::string url() const = 0;
    // The address without the token, for every other message.
    virtual std::string address() const = 0;
    // `eventJson` is one event object (no newline) as `ondrel listen --json`
    // prints it; `frameDurationsUs` the durations of the frame that decided it
    // (entry 0 the gap before it), empty when unknown; for a device reading,
    // those of the package it was read from (packageDurations()). Cheap; never
    // blocks on a client.
    virtual void publishEvent(const std::string& eventJson,
                              const std::vector<uint32_t>& frameDurationsUs) = 0;
    // Tells open pages to fetch the learned codes again (a learn, a forget, a
    // reloaded codes file).
    virtual void codesChanged() = 0;
    // The heartbeats of the server's own threads (its network loop, its
    // worker, its clock), for the watchdog. Each beats from its loop and its
    // waits' timeouts: an idle page beats, and no client can hold a beat up;
    // only a thread that is stuck stops beating.
    virtual std::vector<const notify::Heartbeat*> heartbeats() const = 0;
    // Holds the network loop (0), the worker (1) or the clock (2) where it
    // beats, until called with false or the server stops: for the test that
    // a wedged thread stops the watchdog's pings.
    virtual void wedgeForTest(int thread, bool wedged) = 0;
};

// A package of pulses (each with pulseUs and gapUs, as ook::Package holds
// them) as an event's durations: its last gap, the silence that ended it, in
// entry 0 as the gap before it, then each pulse and the gap after it.
template <class Pulses>
std::vector<uint32_t> packageDurations(const Pulses& pulses) {
    std::vector<uint32_t> durations;
    if (pulses.empty()) {
        return durations;
    }
    durations.reserve(2 * pulses.size());
    durations.push_back(pulses.back().gapUs);
    for (const auto& p : pulses) {
        durations.push_back(p.pulseUs);
        durations.push_back(p.gapUs);
    }
    durations.pop_back();  // entry 0 holds it
    return durations;
}

// True when this build has the web page: false where its HTTP library was
// not found when it was built, and start() always fails.
bool available();

// Starts the server on its own threads. On failure (a bad address, a port in
// use, an unreadable or unwritable token file) returns nullptr and sets
// `error` to one line naming the option and the cause.
std::unique_ptr<WebServer> start(const Options& options, WebBackend& backend, std::string& error);

}  // namespace ondrel::web
