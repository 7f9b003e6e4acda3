// The web page's requests without a socket: every route, guard and reply of
// `ondrel serve --http` as one function of a whole request (Api::handle),
// which the HTTP server calls for each request it has read and which a fuzzer
// or a test calls alone. The events that the page streams are kept here too
// (EventHub), since the plots read them; the server only moves bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/web.h"
#include "service/web_guard.h"

namespace ondrel::web {

using Clock = std::chrono::steady_clock;

// Bodies of requests, at most.
constexpr size_t kMaxBody = size_t{64} * 1024;
// A request's headers, all together, at most.
constexpr size_t kMaxHeaderBytes = size_t{8} * 1024;
// How long a command, a learn's first answer or a forget may keep its request
// waiting for the engine.
constexpr auto kReplyTimeout = std::chrono::seconds(30);

struct HttpRequest {
    std::string method;                                        // "GET", "POST", ...
    std::string path;                                          // decoded, without the query
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;
    // The first header of that name, in any case; nullptr when there is none.
    const std::string* header(std::string_view name) const;
    size_t headerCount(std::string_view name) const;
};

class Later;

struct HttpReply {
    int status = 200;
    std::string contentType;  // "" when there is no body
    std::string body;
    std::string_view fixedBody;  // in place of body: bytes that outlive the reply (a page file)
    std::string cacheControl;    // "" for none
    std::string allow;           // the Allow header of a 405
    // GET /api/events: the server opens the stream, starting after the event
    // numbered `streamAfter` of this run (0: the whole ring).
    bool stream = false;
    uint64_t streamAfter = 0;
    // Set when the engine answers later (a command waits for its sender): the
    // other fields are then unused, and the reply is the one `later` gets.
    std::shared_ptr<Later> later;
};

// A reply that another thread gives later. Whoever holds it may complete it;
// the first completion counts.
class Later {
public:
    Later(HttpReply ifNoAnswer, HttpReply ifStopping, Clock::time_point deadline);
    // Stores the reply unless one is stored already, then runs the waiter set
    // by onComplete. Any thread; never throws.
    void complete(HttpReply reply) noexcept;
    // The engine did not answer in time / the server is stopping.
    void timeOut() noexcept;
    void stop() noexcept;
    // Runs `wake` once a reply is stored: at once, on this thread, when one is
    // stored already.
    void onComplete(std::function<void()> wake);
    // The stored reply, once; nullopt while there is none.
    std::optional<HttpReply> take();
    Clock::time_point deadline() const { return deadline_; }

private:
    std::mutex mutex_;
    std::optional<HttpReply> reply_;
    bool completed_ = false;
    std::function<void()> wake_;
    HttpReply ifNoAnswer_, ifStopping_;
    Clock::time_point deadline_;
};

// The last events, for the page's stream and its waveform plots, and the
// notices (codes changed, a learn's outcome) that open pages are told.
class EventHub {
public:
    static constexpr size_t kRingSize = 100;
    // Open streams, at most; a new one beyond ends the oldest. A page that
    // went away is only noticed at the next write, up to a keep-alive later,
    // so refusing instead would lock out a page that is reloaded.
    static constexpr size_t kMaxStreams = 12;

    EventHub();

    // Cheap, never blocks on a client; never throws.
    void publish(const std::string& eventJson, const std::vector<uint32_t>& durations) noexcept;
    void notice(std::string event, std::string data) noexcept;

    // The number of an event id of this run ("<run>-<n>"); none for another
    // run's or a malformed one.
    std::optional<uint64_t> eventNumber(std::string_view id) const;
    // The frame of event `number`: true with `durations`, else false with
    // `why` set. `package` tells a device reading's package (packageDurations())
    // from a code's frame.
    bool frame(uint64_t number, std::vector<uint32_t>& durations, std::string& why,
               bool* package = nullptr) const;

    struct Cursor {
        uint64_t serial = 0;
        uint64_t lastId = 0;
        uint64_t lastNotice = 0;
        bool opened = false;
    };
    Cursor openStream(uint64_t after);
    enum class Next { text, nothing, end };
    // What a stream sends next into `out`: its opening lines, the events and
    // notices it has not had, else a comment when `keepAlive`; `end` when the
    // stream was ended (the cap, or stopping).
    Next next(Cursor& cursor, bool keepAlive, std::string& out);
    void closeStream(const Cursor& cursor);
    void stop();
    bool stopping() const;

    // Runs after every change (outside the hub's lock), so that the server can
    // wake the streams that wait. Set it to an empty function before the
    // server goes; that waits for a call in progress.
    void setOnChange(std::function<void()> onChange);

private:
    struct Entry {
        uint64_t id;
        std::string json;
        std::vector<uint32_t> durations;
        bool package;  // a device reading's
    };
    struct Notice {
        uint64_t seq;
        std::string event;
        std::string data;
    };
    void changed();

    mutable std::mutex mutex_;
    std::deque<Entry> ring_;
    std::deque<Notice> notices_;
    const std::string run_;
    uint64_t nextId_ = 1;
    uint64_t nextNotice_ = 1;
    std::set<uint64_t> streams_;  // open streams by serial, oldest first
    uint64_t nextStream_ = 1;
    uint64_t endBelow_ = 0;  // streams with a smaller serial end
    bool stopping_ = false;

    std::mutex changeMutex_;
    std::function<void()> onChange_;
};

// A JSON error reply, {"error": message}, as every refusal is.
HttpReply refusal(int status, std::string_view message);

class Api {
public:
    Api(WebBackend& backend, std::string token, OriginGuard guard);

    // The checks that need only a request's head (its body may be empty):
    // the size of its headers, Host and Origin, the token under /api/, the
    // route and its method, the size the body announces. A reply when the
    // request is refused, so that the server reads no body for it.
    std::optional<HttpReply> refuse(const HttpRequest& head) const;

    // One whole request: refuse() first, then the route's reply. Never throws:
    // a fault becomes a JSON error ({"error": "..."}: 400 for bad input, 500
    // otherwise). Under /api/ it asks the engine or draws a plot, which may
    // take a moment: the server calls it for those paths (needsWorker) off
    // its network thread.
    HttpReply handle(const HttpRequest& request) noexcept;
    static bool needsWorker(std::string_view path);

    // From now on, a request that would reach the engine is answered 503.
    void stop();

    EventHub& events() { return *hub_; }

private:
    HttpReply route(const HttpRequest& request);
    HttpReply status();
    HttpReply codes();
    HttpReply stream(const HttpRequest& request);
    HttpReply plot(const std::string& id);
    HttpReply send(const HttpRequest& request);
    HttpReply learn(const HttpRequest& request);
    HttpReply forget(const HttpRequest& request);

    WebBackend& backend_;
    const std::string token_;
    const OriginGuard guard_;
    std::shared_ptr<EventHub> hub_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
};

}  // namespace ondrel::web
