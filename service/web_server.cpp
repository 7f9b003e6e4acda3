// The web page's HTTP server (cpp-httplib): the page's own files, a JSON API
// behind the token, and the events as a Server-Sent Events stream.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "app/event.h"
#include "app/readings.h"
#include "pulses/plot.h"
#include "service/web.h"
#include "service/web_assets.h"
#include "service/web_guard.h"

namespace ondrel::web {
namespace {

using nlohmann::json;

// Events kept for pages that reconnect and for /api/plot/; once the 101st arrives, the first is
// gone from both.
constexpr size_t kRingSize = 100;
constexpr size_t kNoticeKeep = 50;
// Each open page holds one worker for its stream, and a browser keeps a few
// more connections alive beside it: enough workers for a handful of pages,
// and a cap on streams so that requests always find one free.
constexpr size_t kWorkers = 24;
constexpr size_t kMaxStreams = 12;
constexpr size_t kMaxBody = size_t{64} * 1024;
constexpr size_t kMaxName = 64;
constexpr auto kKeepAlive = std::chrono::seconds(15);
// answer names 30 s in its message to the page, so the two have to change together.
constexpr auto kReplyTimeout = std::chrono::seconds(30);

const char* const kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Entry {
    uint64_t id;
    // Sent behind a single data: field, so it must not contain a line break, which would end the
    // field early.
    std::string json;
    std::vector<uint32_t> durations;
};

struct Notice {
    uint64_t seq;
    std::string event;  // SSE event name
    std::string data;   // one JSON object
};

// A name for this run of the server, in every event id ("<run>-<n>"): a page
// that reconnects to a restarted service is then given the whole ring, and
// never mistakes a new event for one it has already shown.
std::string runName() {
    std::random_device random;
    char buf[16];
    // A 32-bit value always fills exactly eight digits (0x2a gives 0000002a), which is what the
    // pattern of the plot route expects.
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(random()));
    return buf;
}

// What the streams wait on. Shared with the backend's reply callbacks, which
// may run after the server is gone.
struct Hub {
    // Guards the members below that change; run is const and is read without it.
    std::mutex mutex;
    // Streams, reply waits and shutdown share this one signal, so senders use notify_all: waking a
    // single waiter could pick one whose condition has not come true.
    std::condition_variable changed;
    // Ids ascend towards the back, so a look at the last entry tells a stream whether there is
    // something new.
    std::deque<Entry> ring;
    std::deque<Notice> notices;
    const std::string run = runName();
    // Starts at 1 so that 0 can stand for a stream that has seen no event.
    uint64_t nextId = 1;
    uint64_t nextNotice = 1;
    // Open streams by serial, oldest first. A page that went away is only
    // noticed at the next write, up to a keep-alive later, so a new stream
    // beyond the cap ends the oldest one instead of being refused: reloading
    // a page never locks it out.
    std::set<uint64_t> streams;
    uint64_t nextStream = 1;
    uint64_t endBelow = 0;  // streams with a smaller serial end
    bool stopping = false;

    // Takes the mutex itself, which is not recursive, so it must not be called with the lock held.
    // A stream that falls more than 50 notices behind misses the oldest of them.
    void notice(std::string event, std::string data) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            notices.push_back({nextNotice++, std::move(event), std::move(data)});
            if (notices.size() > kNoticeKeep) {
                notices.pop_front();
            }
        }
        changed.notify_all();
    }
};

void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, status, json{{"error", message}});
}

// Falls back to the X-Ondrel-Token header when Authorization is absent, has another scheme or has
// nothing after Bearer. With neither header the result is empty, which cannot equal a token of at
// least 32 characters.
std::string bearerToken(const httplib::Request& req) {
    std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.size() > prefix.size() && header.compare(0, prefix.size(), prefix) == 0) {
        return header.substr(prefix.size());
    }
    return req.get_header_value("X-Ondrel-Token");
}

// The body as a JSON object, or an error message.
std::optional<json> objectBody(const httplib::Request& req, std::string& error) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        error = "the body must be one JSON object";
        return std::nullopt;
    }
    return body;
}

// A missing or null field comes back as an empty string, and nullopt is kept for a wrong type or
// length, with error set. Callers therefore need a test of their own for a field they require. The
// length is counted in bytes, so a letter outside ASCII takes more than one.
std::optional<std::string> stringField(const json& body, const char* key, size_t maxLength,
                                       std::string& error) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return std::string();
    }
    if (!it->is_string()) {
        error = std::string(key) + " must be a string";
        return std::nullopt;
    }
    std::string value = it->get<std::string>();
    if (value.size() > maxLength) {
        error = std::string(key) + " is longer than " + std::to_string(maxLength) + " characters";
        return std::nullopt;
    }
    return value;
}

// Handlers run on the library's worker threads and meet the backend's events and replies in the
// shared Hub. After construction begin has to succeed before the server answers requests; the
// destructor then ends the waits and joins the serving thread.
class Server final : public WebServer {
public:
    Server(const Options& options, WebBackend& backend, std::string token, ListenAddress bound)
        : backend_(backend),
          token_(std::move(token)),
          bound_(std::move(bound)),
          allowOrigins_(options.allowOrigins),
          guard_(bound_, allowOrigins_, machineName()),
          hub_(std::make_shared<Hub>()) {}

    ~Server() override {
        {
            // Stopping is announced before the library is told to stop: workers asleep in a stream
            // or in await wake at once, where they would otherwise hold up the join for up to 15
            // or 30 seconds. The thread is joinable only if begin succeeded.
            std::lock_guard<std::mutex> lock(hub_->mutex);
            hub_->stopping = true;
        }
        hub_->changed.notify_all();
        http_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds, then serves on a thread of its own. False with `error` set when
    // the address cannot be bound.
    bool begin(std::string& error) {
        // Routes and socket options have to be in place before the bind, since the library applies
        // the options while it creates the socket.
        setup();
        bool ok;
        if (bound_.port == 0) {
            int port = http_.bind_to_any_port(bound_.host);
            ok = port > 0;
            if (ok) {
                bound_.port = port;
            }
        } else {
            ok = http_.bind_to_port(bound_.host, bound_.port);
        }
        if (!ok) {
            bool v6 = bound_.host.find(':') != std::string::npos;
            error = "cannot listen on " + (v6 ? "[" + bound_.host + "]" : bound_.host) + ":" +
                    std::to_string(bound_.port) + " (in use, or not an address of this machine)";
            return false;
        }
        guard_ = OriginGuard(bound_, allowOrigins_, machineName());
        thread_ = std::thread([this] { http_.listen_after_bind(); });
        return true;
    }

    // The token sits in the fragment, which a browser keeps to itself instead of sending it with
    // the request.
    std::string url() const override { return address() + "#token=" + token_; }
    std::string address() const override { return "http://" + hostPort() + "/"; }

    void publishEvent(const std::string& eventJson,
                      const std::vector<uint32_t>& frameDurationsUs) override {
        {
            // Numbering and appending under one lock keep the ring in id order, which the streams
            // rely on.
            std::lock_guard<std::mutex> lock(hub_->mutex);
            hub_->ring.push_back({hub_->nextId++, eventJson, frameDurationsUs});
            if (hub_->ring.size() > kRingSize) {
                hub_->ring.pop_front();
            }
        }
        hub_->changed.notify_all();
    }

    void codesChanged() override { hub_->notice("codes", "{}"); }

private:
    static std::string machineName() {
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0) {
            return {};
        }
        return name;
    }

    // Where a browser on this machine finds the page: a wildcard address is no
    // address to open, so the loopback one stands for it.
    std::string hostPort() const {
        std::string host = bound_.host == "0.0.0.0" ? "127.0.0.1"
                           : bound_.host == "::"    ? "::1"
                                                    : bound_.host;
        bool v6 = host.find(':') != std::string::npos;
        return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound_.port);
    }

    void setup() {
        http_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
        // The library's default is SO_REUSEPORT, under which a second service
        // binds the same port without an error and the kernel shares the
        // connections out between the two. SO_REUSEADDR alone still lets a
        // restarted service bind while old connections linger.
        http_.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        http_.set_payload_max_length(kMaxBody);
        http_.set_read_timeout(10);
        http_.set_write_timeout(10);
        http_.set_keep_alive_timeout(5);
        http_.set_default_headers({
            {"Content-Security-Policy", kSecurityPolicy},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"},
            {"X-Frame-Options", "DENY"},
            {"Cross-Origin-Resource-Policy", "same-origin"},
        });
        http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return guard(req, res);
        });

        for (size_t i = 0; i < kAssetCount; ++i) {
            const Asset& asset = kAssets[i];
            std::string path = asset.path;
            auto serve = [&asset](const httplib::Request&, httplib::Response& res) {
                res.set_header("Cache-Control", "no-cache");
                res.set_content(reinterpret_cast<const char*>(asset.data), asset.size,
                                asset.contentType);
            };
            http_.Get(path, serve);
            if (path == "/index.html") {
                http_.Get("/", serve);
            }
        }
        http_.Get("/favicon.ico",
                  [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

        http_.Get("/api/status",
                  [this](const httplib::Request&, httplib::Response& res) { sendStatus(res); });
        http_.Get("/api/codes",
                  [this](const httplib::Request&, httplib::Response& res) { sendCodes(res); });
        http_.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
            stream(req, res);
        });
        // Nineteen digits at most fit in 64 bits, and group 1 is the whole event id that plot
        // hands to eventNumber.
        http_.Get(R"(/api/plot/([0-9a-f]{8}-\d{1,19}))",
                  [this](const httplib::Request& req, httplib::Response& res) { plot(req, res); });
        http_.Post("/api/send",
                   [this](const httplib::Request& req, httplib::Response& res) { send(req, res); });
        http_.Post("/api/learn", [this](const httplib::Request& req, httplib::Response& res) {
            learn(req, res);
        });
        http_.Post("/api/forget", [this](const httplib::Request& req, httplib::Response& res) {
            forget(req, res);
        });
    }

    // Every request: its Host and Origin must be the service's own (a page of
    // another site, or one reached through a rebound DNS name, gets nothing),
    // and everything under /api/ needs the token.
    httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
        if (!guard_.hostAllowed(req.get_header_value("Host"))) {
            sendError(res, 403, "this service is not reached under that host name");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Origin is checked when present, as browsers leave it out of ordinary navigation. The
        // value null, sent for an opaque origin, is no http origin and is refused.
        if (req.has_header("Origin") && !guard_.originAllowed(req.get_header_value("Origin"))) {
            sendError(res, 403, "requests from another origin are refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        // The page's own files go out without a token, since the browser has to load them before a
        // script can send one.
        if (req.path.rfind("/api/", 0) == 0 && !tokensEqual(bearerToken(req), token_)) {
            sendError(res, 403, "a valid token is needed (open the address the service printed)");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void sendStatus(httplib::Response& res) {
        Status s = backend_.status();
        sendJson(res, 200,
                 json{{"backend", s.backend},
                      {"attached_to", s.attachedTo},
                      {"rx_pin", s.rxPin},
                      {"tx_pin", s.txPin},
                      {"broker", s.broker},
                      {"lost_edges", s.lostEdges},
                      {"dropped_events", s.droppedEvents},
                      {"send_queue", s.sendQueue},
                      {"version", s.version}});
    }

    void sendCodes(httplib::Response& res) {
        json codes = json::array();
        for (const LearnedCode& c : backend_.learnedCodes()) {
            json states = json::array();
            for (const LearnedState& st : c.states) {
                states.push_back({{"state", st.state},
                                  {"protocol", st.protocol},
                                  {"bits", st.bits},
                                  {"value", st.value},
                                  {"code", app::hexCode(st.value, st.bits)},
                                  {"pulse_us", st.pulseUs}});
            }
            codes.push_back({{"name", c.name}, {"kind", c.kind}, {"states", states}});
        }
        sendJson(res, 200, json{{"codes", codes}});
    }

    // Registers the stream under a new serial, then leaves the work to a provider that the library
    // calls again and again on the same worker. One call waits for news, sends a single chunk and
    // remembers in lastId and lastNotice how far it got.
    void stream(const httplib::Request& req, httplib::Response& res) {
        uint64_t serial;
        {
            std::lock_guard<std::mutex> lock(hub_->mutex);
            if (hub_->streams.size() >= kMaxStreams) {
                // With streams 3 to 14 open, a new one sets endBelow to 4, so that 3 ends, and
                // gets serial 15. Serials only grow and the set is sorted, so streams still listed
                // are never below endBelow.
                hub_->endBelow = *hub_->streams.begin() + 1;
                hub_->streams.erase(hub_->streams.begin());
            }
            serial = hub_->nextStream++;
            hub_->streams.insert(serial);
        }
        hub_->changed.notify_all();
        // A page that reconnects says which event it saw last; a new one, or
        // one that saw an earlier run, gets the whole ring.
        auto hub = hub_;
        uint64_t lastId = eventNumber(req.get_header_value("Last-Event-ID")).value_or(0);
        uint64_t lastNotice = 0;
        {
            std::lock_guard<std::mutex> lock(hub->mutex);
            // Notices from before the connection are skipped; unlike events, they are not
            // replayed.
            lastNotice = hub->nextNotice - 1;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [hub, serial, lastId, lastNotice, first = true](size_t,
                                                            httplib::DataSink& sink) mutable {
                std::string chunk;
                if (first) {
                    // Opens the stream at once, so the page knows it is live.
                    chunk = "retry: 2000\n: ondrel\n\n";
                    first = false;
                }
                {
                    std::unique_lock<std::mutex> lock(hub->mutex);
                    // Has to cover the cases handled below it: a missing one would leave its news
                    // lying until the keep-alive.
                    auto ready = [&] {
                        return hub->stopping || serial < hub->endBelow ||
                               (!hub->ring.empty() && hub->ring.back().id > lastId) ||
                               hub->nextNotice - 1 > lastNotice;
                    };
                    // The first call already has text and skips the wait, so the opening goes out
                    // together with the backlog. A timeout sends a comment, which event stream
                    // clients ignore, but the write reveals a connection that has closed.
                    if (chunk.empty() && !hub->changed.wait_for(lock, kKeepAlive, ready)) {
                        chunk = ": keep-alive\n\n";
                    }
                    if (hub->stopping || serial < hub->endBelow) {
                        // The lock is released first, as done may write to the socket.
                        lock.unlock();
                        sink.done();
                        return true;
                    }
                    for (const Entry& e : hub->ring) {
                        if (e.id > lastId) {
                            // Entry 7 of run 0000002a goes out as id 0000002a-7, which the browser
                            // returns in Last-Event-ID when it reconnects. Entries pushed out of
                            // the ring before a slow stream got here are skipped.
                            chunk += "id: " + hub->run + "-" + std::to_string(e.id) +
                                     "\ndata: " + e.json + "\n\n";
                            lastId = e.id;
                        }
                    }
                    for (const Notice& n : hub->notices) {
                        if (n.seq > lastNotice) {
                            // No id line, so the browser's last event id stays that of an event.
                            chunk += "event: " + n.event + "\ndata: " + n.data + "\n\n";
                            lastNotice = n.seq;
                        }
                    }
                }
                // Outside the lock, so a slow page holds up neither publishEvent nor the other
                // streams. A false result from the write ends this one.
                return sink.write(chunk.data(), chunk.size());
            },
            [hub, serial](bool) {
                std::lock_guard<std::mutex> lock(hub->mutex);
                // Does nothing if the stream was already taken out to make room for a newer one.
                hub->streams.erase(serial);
            });
    }

    // The number of an event id of this run ("<run>-<n>"); none for another
    // run's or a malformed one.
    std::optional<uint64_t> eventNumber(const std::string& id) const {
        const std::string prefix = hub_->run + "-";
        // The prefix is nine characters, so an id has 10 to 28. The cap of 19 digits also keeps
        // stoull within 64 bits, where it would otherwise throw.
        if (id.size() <= prefix.size() || id.size() > prefix.size() + 19 ||
            id.compare(0, prefix.size(), prefix) != 0 ||
            id.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
            return std::nullopt;
        }
        return std::stoull(id.substr(prefix.size()));
    }

    void plot(const httplib::Request& req, httplib::Response& res) {
        auto number = eventNumber(req.matches[1].str());
        if (!number) {
            sendError(res, 404, "no such event: the service has restarted since");
            return;
        }
        uint64_t id = *number;
        std::vector<uint32_t> durations;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(hub_->mutex);
            for (const Entry& e : hub_->ring) {
                if (e.id == id) {
                    durations = e.durations;
                    found = true;
                }
            }
        }
        if (!found) {
            sendError(res, 404, "no such event among the last " + std::to_string(kRingSize));
            return;
        }
        if (durations.empty()) {
            sendError(res, 404, "the frame of this event was not kept");
            return;
        }
        plot::Options options;
        options.describeCode = app::describeCode;
        std::string svg = plot::renderDurations(durations, false, options);
        res.set_header("Cache-Control", "no-store");
        res.set_content(svg, "image/svg+xml");
    }

    // Waits for the backend's reply to an operation started by `start`, on the
    // hub's lock and signal, so that stopping the server ends the wait too.
    std::optional<Reply> await(const std::function<void(ReplyFn)>& start) {
        auto hub = hub_;
        // Shared with the callback, because a reply may come after the timeout, when this call's
        // own variables are gone.
        auto reply = std::make_shared<std::optional<Reply>>();
        // Called without the lock, since a reply given during the call takes the same mutex.
        start([hub, reply](const Reply& r) {
            {
                std::lock_guard<std::mutex> lock(hub->mutex);
                *reply = r;
            }
            hub->changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(hub->mutex);
        // Events and notices signal too, so the wait tests its condition after each wake-up. The
        // result is empty if a timeout or a stop came first.
        hub->changed.wait_for(lock, kReplyTimeout,
                              [&] { return reply->has_value() || hub->stopping; });
        return *reply;
    }

    // Takes out by value with the fields to echo, then adds result or error. No reply gives 503
    // when stopping and 504 on a timeout, a reply with an error 400, the rest 200.
    void answer(httplib::Response& res, const std::optional<Reply>& reply, json out) {
        if (!reply) {
            bool stopping;
            {
                std::lock_guard<std::mutex> lock(hub_->mutex);
                stopping = hub_->stopping;
            }
            out["error"] = stopping ? "the service is stopping"
                                    : "no answer from the service in 30 s (it may still be done)";
            sendJson(res, stopping ? 503 : 504, out);
        } else if (!reply->error.empty()) {
            out["error"] = reply->error;
            sendJson(res, 400, out);
        } else {
            out["result"] = "ok";
            sendJson(res, 200, out);
        }
    }

    void send(const httplib::Request& req, httplib::Response& res) {
        std::string line = req.body;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        // Trailing line ends are gone, so one left here would split the command in two.
        if (line.find_first_of("\r\n") != std::string::npos) {
            sendError(res, 400, "a command is one line of JSON");
            return;
        }
        json out = json::object();
        // Parsed just to echo the id. A line that isn't valid JSON still goes to the backend,
        // which has the say on it.
        json parsed = json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.contains("id")) {
            out["id"] = parsed["id"];
        }
        answer(res, await([&](ReplyFn done) { backend_.submitCommand(line, std::move(done)); }),
               out);
    }

    void learn(const httplib::Request& req, httplib::Response& res) {
        std::string error;
        auto body = objectBody(req, error);
        std::optional<std::string> name, state, kind;
        if (body) {
            name = stringField(*body, "name", kMaxName, error);
        }
        if (name) {
            state = stringField(*body, "state", 8, error);
        }
        if (state) {
            kind = stringField(*body, "kind", 8, error);
        }
        // The fields are read in a chain in which a failure leaves the later ones unset, so an
        // empty kind covers any earlier error and the text in error tells which. Past this point
        // name, state and kind hold values.
        if (!kind) {
            sendError(res, 400, error);
            return;
        }
        if (name->empty()) {
            sendError(res, 400, "name is missing");
            return;
        }
        if (!state->empty() && *state != "on" && *state != "off") {
            sendError(res, 400, "state must be on or off, or left out");
            return;
        }
        if (kind->empty()) {
            *kind = state->empty() ? "button" : "pair";
        }
        if (*kind != "pair" && *kind != "button" && *kind != "sensor") {
            sendError(res, 400, "kind must be pair, button or sensor");
            return;
        }
        // Also refuses the reverse. For pair with no state both sides are true, for button with on
        // both are false, and either way they are equal; a state belongs to a pair and to nothing
        // else.
        if ((*kind == "pair") == state->empty()) {
            sendError(res, 400, "a pair learns its on or its off code: give state on or off");
            return;
        }
        // The press may come much later: the page hears the outcome on its
        // event stream, and no worker waits for it. A learn refused at once (a
        // bad name, say) is answered here instead, so that the page never
        // shows it as waiting.
        json pending{{"name", *name}, {"state", *state}, {"kind", *kind}};
        // Settles who reports the outcome. While returned is false the callback stores its reply
        // for the handler; afterwards it sends a notice to the streams.
        struct Early {
            std::mutex mutex;
            bool returned = false;
            std::optional<Reply> reply;
        };
        auto early = std::make_shared<Early>();
        // Weak, as a learn may wait long after the server is gone and should not keep the hub
        // alive.
        std::weak_ptr<Hub> weak = hub_;
        backend_.learn(*name, *state, *kind, [weak, pending, early](const Reply& reply) {
            {
                std::lock_guard<std::mutex> lock(early->mutex);
                if (!early->returned) {
                    early->reply = reply;
                    return;
                }
            }
            auto hub = weak.lock();
            if (!hub) {
                return;
            }
            json out = pending;
            if (reply.error.empty()) {
                out["result"] = "ok";
                json event = json::parse(reply.detail, nullptr, false);
                if (event.is_object()) {
                    out["event"] = event;
                }
            } else {
                out["error"] = reply.error;
            }
            hub->notice("learned", out.dump());
        });
        std::optional<Reply> reply;
        {
            std::lock_guard<std::mutex> lock(early->mutex);
            // Set and read under one lock, so a reply is either answered here or sent as a notice,
            // not both.
            early->returned = true;
            reply = early->reply;
        }
        if (reply) {
            answer(res, reply, pending);
            return;
        }
        pending["pending"] = true;
        sendJson(res, 202, pending);
    }

    void forget(const httplib::Request& req, httplib::Response& res) {
        std::string error;
        auto body = objectBody(req, error);
        std::optional<std::string> name;
        if (body) {
            name = stringField(*body, "name", kMaxName, error);
        }
        // Covers a bad body and a bad name alike. A missing name is not an error to stringField
        // and is caught by the next test.
        if (!name) {
            sendError(res, 400, error);
            return;
        }
        if (name->empty()) {
            sendError(res, 400, "name is missing");
            return;
        }
        answer(res, await([&](ReplyFn done) { backend_.forget(*name, std::move(done)); }),
               json{{"name", *name}});
    }

    // Held by reference, so the backend has to outlive the server.
    WebBackend& backend_;
    std::string token_;
    ListenAddress bound_;
    std::vector<std::string> allowOrigins_;
    // Initialized from bound_ and allowOrigins_, so it has to stay declared after them.
    OriginGuard guard_;
    std::shared_ptr<Hub> hub_;
    httplib::Server http_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<WebServer> start(const Options& options, WebBackend& backend, std::string& error) {
    ListenAddress bound;
    std::string why;
    if (!parseListen(options.listen, bound, why)) {
        error = "--http: " + why;
        return nullptr;
    }
    // Refused here because the OriginGuard constructor skips such values without a word. The check
    // also comes before the token file, so a mistyped option doesn't leave a new file behind.
    for (const std::string& origin : options.allowOrigins) {
        if (OriginGuard::normalizeOrigin(origin).empty()) {
            error = "--http-allow-origin: '" + origin +
                    "' is not an origin such as https://ondrel.example.net";
            return nullptr;
        }
    }
    if (options.tokenFile.empty()) {
        error = "--http-token-file: no file named";
        return nullptr;
    }
    std::string token = loadOrCreateToken(options.tokenFile, why);
    if (token.empty()) {
        error = "--http-token-file: " + why;
        return nullptr;
    }
    // The readings' table is built once, before any worker reads it.
    app::warmReadings();
    auto server = std::make_unique<Server>(options, backend, std::move(token), bound);
    if (!server->begin(why)) {
        error = "--http: " + why;
        return nullptr;
    }
    return server;
}

}  // namespace ondrel::web
