#include "service/web_api.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "app/event.h"
#include "app/learning.h"
#include "app/readings.h"
#include "app/text.h"
#include "pulses/plot.h"
#include "service/web_assets.h"

namespace ondrel::web {
namespace {

using nlohmann::json;

constexpr size_t kNoticeKeep = 50;
constexpr size_t kMaxName = 64;

// Refuses a request for what it holds: answered 400 with the message.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Text from elsewhere (the engine's words, a name, an air's name) made fit
// for a JSON string.
std::string safe(std::string_view text) {
    return app::validUtf8(text) ? std::string(text) : app::quoteBytes(text, 1024);
}

// Never throws for a string that is not UTF-8: what reaches here has been
// made safe, and a byte that slipped through becomes U+FFFD instead of an
// exception.
std::string dumped(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

HttpReply jsonReply(int status, const json& body) {
    HttpReply r;
    r.status = status;
    r.contentType = "application/json";
    r.cacheControl = "no-store";
    r.body = dumped(body);
    return r;
}

HttpReply errorReply(int status, std::string_view message) {
    return jsonReply(status, json{{"error", safe(message)}});
}

// The reply to a command, a learn or a forget that the engine has answered.
HttpReply outcome(const Reply& reply, json out) {
    if (!reply.error.empty()) {
        out["error"] = safe(reply.error);
        return jsonReply(400, out);
    }
    out["result"] = "ok";
    return jsonReply(200, out);
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

enum class Route { asset, favicon, status, codes, events, plot, send, learn, forget, none };

struct Found {
    Route route = Route::none;
    const Asset* asset = nullptr;
};

Found findRoute(std::string_view path) {
    if (path == "/") {
        path = "/index.html";
    }
    for (size_t i = 0; i < kAssetCount; ++i) {
        if (path == kAssets[i].path) {
            return {Route::asset, &kAssets[i]};
        }
    }
    static const std::pair<std::string_view, Route> kRoutes[] = {
        {"/favicon.ico", Route::favicon}, {"/api/status", Route::status},
        {"/api/codes", Route::codes},     {"/api/events", Route::events},
        {"/api/send", Route::send},       {"/api/learn", Route::learn},
        {"/api/forget", Route::forget},
    };
    for (const auto& [p, route] : kRoutes) {
        if (path == p) {
            return {route, nullptr};
        }
    }
    if (path.rfind("/api/plot/", 0) == 0) {
        return {Route::plot, nullptr};
    }
    return {};
}

bool isPost(Route route) {
    return route == Route::send || route == Route::learn || route == Route::forget;
}

// The methods a route takes, as an Allow header says them.
const char* allowed(Route route) {
    if (isPost(route)) {
        return "POST";
    }
    return route == Route::events ? "GET" : "GET, HEAD";
}

bool methodAllowed(Route route, std::string_view method) {
    if (isPost(route)) {
        return method == "POST";
    }
    return method == "GET" || (method == "HEAD" && route != Route::events);
}

std::string bearerToken(const HttpRequest& req) {
    const std::string prefix = "Bearer ";
    if (const std::string* h = req.header("Authorization");
        h && h->size() > prefix.size() && h->compare(0, prefix.size(), prefix) == 0) {
        return h->substr(prefix.size());
    }
    const std::string* t = req.header("X-Ondrel-Token");
    return t ? *t : std::string();
}

// A POST body: UTF-8 text, or refused with its bad bytes shown.
void requireText(const std::string& body) {
    if (!app::validUtf8(body)) {
        throw BadInput("the body is not valid UTF-8: " + app::quoteBytes(body, 120));
    }
}

json objectBody(const HttpRequest& req) {
    requireText(req.body);
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        throw BadInput("the body must be one JSON object");
    }
    return body;
}

std::string stringField(const json& body, const char* key, size_t maxLength) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        throw BadInput(std::string(key) + " must be a string");
    }
    std::string value = it->get<std::string>();
    if (value.size() > maxLength) {
        throw BadInput(std::string(key) + " is longer than " + std::to_string(maxLength) +
                       " characters");
    }
    return value;
}

// A device reading's event: its keys begin "time", "event", "decoder" (app/
// event.h), and a code's never has a decoder.
bool isDeviceEvent(const std::string& eventJson) {
    const size_t head = 80;  // past the time and the event's kind
    return eventJson.compare(0, 9, "{\"time\":\"") == 0 && eventJson.find(",\"decoder\":\"") < head;
}

// A name for this run of the server, in every event id ("<run>-<n>"): a page
// that reconnects to a restarted service is then given the whole ring, and
// never mistakes a new event for one it has already shown.
std::string runName() {
    std::random_device random;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(random()));
    return buf;
}

}  // namespace

// --- requests and replies -----------------------------------------------------

const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

size_t HttpRequest::headerCount(std::string_view name) const {
    return static_cast<size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
}

Later::Later(HttpReply ifNoAnswer, HttpReply ifStopping, Clock::time_point deadline)
    : ifNoAnswer_(std::move(ifNoAnswer)), ifStopping_(std::move(ifStopping)), deadline_(deadline) {}

void Later::complete(HttpReply reply) noexcept {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (completed_) {
            return;
        }
        completed_ = true;
        reply_ = std::move(reply);
        wake = std::move(wake_);
    }
    if (wake) {
        wake();
    }
}

void Later::timeOut() noexcept {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (completed_) {
            return;
        }
        completed_ = true;
        reply_ = std::move(ifNoAnswer_);
        wake = std::move(wake_);
    }
    if (wake) {
        wake();
    }
}

void Later::stop() noexcept {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (completed_) {
            return;
        }
        completed_ = true;
        reply_ = std::move(ifStopping_);
        wake = std::move(wake_);
    }
    if (wake) {
        wake();
    }
}

void Later::onComplete(std::function<void()> wake) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!completed_) {
            wake_ = std::move(wake);
            return;
        }
    }
    wake();
}

std::optional<HttpReply> Later::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<HttpReply> r = std::move(reply_);
    reply_.reset();
    return r;
}

// --- events -------------------------------------------------------------------

EventHub::EventHub() : run_(runName()) {}

void EventHub::publish(const std::string& eventJson,
                       const std::vector<uint32_t>& durations) noexcept {
    try {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ring_.push_back({nextId_++, eventJson, durations, isDeviceEvent(eventJson)});
            if (ring_.size() > kRingSize) {
                ring_.pop_front();
            }
        }
        changed();
    } catch (...) {
        // Out of memory: the page misses this event; the engine goes on.
    }
}

void EventHub::notice(std::string event, std::string data) noexcept {
    try {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            notices_.push_back({nextNotice_++, std::move(event), std::move(data)});
            if (notices_.size() > kNoticeKeep) {
                notices_.pop_front();
            }
        }
        changed();
    } catch (...) {
        // As for publish.
    }
}

void EventHub::changed() {
    std::lock_guard<std::mutex> lock(changeMutex_);
    if (onChange_) {
        onChange_();
    }
}

void EventHub::setOnChange(std::function<void()> onChange) {
    std::lock_guard<std::mutex> lock(changeMutex_);
    onChange_ = std::move(onChange);
}

std::optional<uint64_t> EventHub::eventNumber(std::string_view id) const {
    const std::string prefix = run_ + "-";
    if (id.size() <= prefix.size() || id.size() > prefix.size() + 19 ||
        id.compare(0, prefix.size(), prefix) != 0 ||
        id.find_first_not_of("0123456789", prefix.size()) != std::string_view::npos) {
        return std::nullopt;
    }
    uint64_t n = 0;
    for (char c : id.substr(prefix.size())) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        n = n * 10 + digit;
    }
    return n;
}

bool EventHub::frame(uint64_t number, std::vector<uint32_t>& durations, std::string& why,
                     bool* package) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : ring_) {
        if (e.id == number) {
            if (e.durations.empty()) {
                why = "the frame of this event was not kept";
                return false;
            }
            durations = e.durations;
            if (package != nullptr) {
                *package = e.package;
            }
            return true;
        }
    }
    why = "no such event among the last " + std::to_string(kRingSize);
    return false;
}

EventHub::Cursor EventHub::openStream(uint64_t after) {
    Cursor c;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (streams_.size() >= kMaxStreams) {
            endBelow_ = *streams_.begin() + 1;
            streams_.erase(streams_.begin());
        }
        c.serial = nextStream_++;
        streams_.insert(c.serial);
        c.lastId = after;
        c.lastNotice = nextNotice_ - 1;
    }
    changed();
    return c;
}

EventHub::Next EventHub::next(Cursor& c, bool keepAlive, std::string& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || c.serial < endBelow_) {
        return Next::end;
    }
    if (!c.opened) {
        // Opens the stream at once, so the page knows it is live.
        out += "retry: 2000\n: ondrel\n\n";
        c.opened = true;
    }
    for (const Entry& e : ring_) {
        if (e.id > c.lastId) {
            out += "id: " + run_ + "-" + std::to_string(e.id) + "\ndata: " + e.json + "\n\n";
            c.lastId = e.id;
        }
    }
    for (const Notice& n : notices_) {
        if (n.seq > c.lastNotice) {
            out += "event: " + n.event + "\ndata: " + n.data + "\n\n";
            c.lastNotice = n.seq;
        }
    }
    if (out.empty() && keepAlive) {
        out = ": keep-alive\n\n";
    }
    return out.empty() ? Next::nothing : Next::text;
}

void EventHub::closeStream(const Cursor& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(c.serial);
}

void EventHub::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed();
}

bool EventHub::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

// --- the routes -----------------------------------------------------------------

Api::Api(WebBackend& backend, std::string token, OriginGuard guard)
    : backend_(backend),
      token_(std::move(token)),
      guard_(std::move(guard)),
      hub_(std::make_shared<EventHub>()) {}

bool Api::needsWorker(std::string_view path) {
    return path.rfind("/api/", 0) == 0 && path != "/api/events";
}

void Api::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
}

std::optional<HttpReply> Api::refuse(const HttpRequest& req) const {
    size_t headerBytes = 0;
    for (const auto& [key, value] : req.headers) {
        headerBytes += key.size() + value.size() + 4;
    }
    if (headerBytes > kMaxHeaderBytes) {
        return errorReply(431, "the request's headers are larger than " +
                                   std::to_string(kMaxHeaderBytes / 1024) + " KiB");
    }
    // Every request: its Host and Origin must be the service's own (a page of
    // another site, or one reached through a rebound DNS name, gets nothing),
    // and everything under /api/ needs the token.
    if (req.headerCount("Host") > 1 || req.headerCount("Origin") > 1) {
        return errorReply(400, "more than one Host or Origin header");
    }
    const std::string* host = req.header("Host");
    if (host == nullptr || !guard_.hostAllowed(*host)) {
        return errorReply(403, "this service is not reached under that host name");
    }
    if (const std::string* origin = req.header("Origin");
        origin && !guard_.originAllowed(*origin)) {
        return errorReply(403, "requests from another origin are refused");
    }
    if (req.path.rfind("/api/", 0) == 0 && !tokensEqual(bearerToken(req), token_)) {
        return errorReply(403, "a valid token is needed (open the address the service printed)");
    }
    const Found found = findRoute(req.path);
    if (found.route == Route::none) {
        return errorReply(404, "no such page");
    }
    if (!methodAllowed(found.route, req.method)) {
        HttpReply r = errorReply(405, "this page takes " + std::string(allowed(found.route)));
        r.allow = allowed(found.route);
        return r;
    }
    if (const std::string* length = req.header("Content-Length")) {
        if (length->empty() || length->size() > 19 ||
            length->find_first_not_of("0123456789") != std::string::npos) {
            return errorReply(400, "Content-Length is not a number");
        }
        if (std::stoull(*length) > kMaxBody) {
            return errorReply(
                413, "the body is larger than " + std::to_string(kMaxBody / 1024) + " KiB");
        }
    }
    return std::nullopt;
}

HttpReply Api::handle(const HttpRequest& request) noexcept {
    try {
        try {
            if (auto refused = refuse(request)) {
                return std::move(*refused);
            }
            if (request.body.size() > kMaxBody) {
                return errorReply(
                    413, "the body is larger than " + std::to_string(kMaxBody / 1024) + " KiB");
            }
            return route(request);
        } catch (const BadInput& e) {
            return errorReply(400, e.what());
        } catch (const json::parse_error& e) {
            return errorReply(400, std::string("not JSON: ") + e.what());
        } catch (const std::exception& e) {
            return errorReply(500, std::string("internal error: ") + e.what());
        } catch (...) {
            return errorReply(500, "internal error");
        }
    } catch (...) {
        // Not even the error could be written (no memory): a bare status.
        HttpReply bare;
        bare.status = 500;
        return bare;
    }
}

HttpReply Api::route(const HttpRequest& req) {
    const Found found = findRoute(req.path);
    if (isPost(found.route)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return errorReply(503, "the service is stopping");
        }
    }
    switch (found.route) {
        case Route::asset: {
            HttpReply r;
            r.contentType = found.asset->contentType;
            r.cacheControl = "no-cache";
            r.fixedBody = std::string_view(reinterpret_cast<const char*>(found.asset->data),
                                           found.asset->size);
            return r;
        }
        case Route::favicon: {
            HttpReply r;
            r.status = 204;
            return r;
        }
        case Route::status:
            return status();
        case Route::codes:
            return codes();
        case Route::events:
            return stream(req);
        case Route::plot:
            return plot(req.path.substr(std::string_view("/api/plot/").size()));
        case Route::send:
            return send(req);
        case Route::learn:
            return learn(req);
        case Route::forget:
            return forget(req);
        case Route::none:
            break;
    }
    return errorReply(404, "no such page");
}

HttpReply Api::status() {
    Status s = backend_.status();
    return jsonReply(200, json{{"backend", safe(s.backend)},
                               {"attached_to", safe(s.attachedTo)},
                               {"rx_pin", s.rxPin},
                               {"tx_pin", s.txPin},
                               {"broker", safe(s.broker)},
                               {"lost_edges", s.lostEdges},
                               {"dropped_events", s.droppedEvents},
                               {"send_queue", s.sendQueue},
                               {"version", safe(s.version)},
                               {"decoders", safe(s.decoders)},
                               {"rtl433", safe(s.rtl433)},
                               {"rtl433_state", safe(s.rtl433State)},
                               {"class_decodes", s.classDecodes},
                               {"row_decodes", s.rowDecodes},
                               {"rtl433_readings", s.rtl433Readings},
                               {"rtl433_restarts", s.rtl433Restarts},
                               {"rtl433_dropped", s.rtl433Dropped}});
}

HttpReply Api::codes() {
    json codes = json::array();
    for (const LearnedCode& c : backend_.learnedCodes()) {
        json states = json::array();
        for (const LearnedState& st : c.states) {
            states.push_back({{"state", safe(st.state)},
                              {"protocol", st.protocol},
                              {"bits", st.bits},
                              {"value", st.value},
                              {"code", app::hexCode(st.value, st.bits)},
                              {"pulse_us", st.pulseUs}});
        }
        json code{{"name", safe(c.name)}, {"kind", safe(c.kind)}, {"states", states}};
        if (!c.model.empty()) {
            code["model"] = safe(c.model);
            code["id"] = safe(c.id);
            code["channel"] = safe(c.channel);
        }
        codes.push_back(std::move(code));
    }
    return jsonReply(200, json{{"codes", codes}});
}

HttpReply Api::stream(const HttpRequest& req) {
    // A page that reconnects says which event it saw last; a new one, or one
    // that saw an earlier run, gets the whole ring.
    HttpReply r;
    r.stream = true;
    r.contentType = "text/event-stream";
    r.cacheControl = "no-store";
    if (const std::string* last = req.header("Last-Event-ID")) {
        r.streamAfter = hub_->eventNumber(*last).value_or(0);
    }
    return r;
}

HttpReply Api::plot(const std::string& id) {
    auto number = hub_->eventNumber(id);
    if (!number) {
        return errorReply(404, "no such event: the service has restarted since");
    }
    std::vector<uint32_t> durations;
    std::string why;
    bool package = false;
    if (!hub_->frame(*number, durations, why, &package)) {
        return errorReply(404, why);
    }
    if (package) {
        // Drawn as a pulse file holds it, from its first pulse to the silence
        // after it, which came first: not a lone gap before a long frame.
        std::rotate(durations.begin(), durations.begin() + 1, durations.end());
    }
    plot::Options options;
    options.describeCode = app::describeCode;
    HttpReply r;
    r.contentType = "image/svg+xml";
    r.cacheControl = "no-store";
    r.body = plot::renderDurations(durations, package, options);
    return r;
}

namespace {

// The reply of an operation that the engine answers through a ReplyFn: at
// once when it answered before `start` returned, else a Later that its answer
// completes (or the server's timeout, or its stopping).
HttpReply waitFor(const json& out, const std::function<void(ReplyFn)>& start) {
    json noAnswer = out;
    noAnswer["error"] = "no answer from the service in 30 s (it may still be done)";
    json stopping = out;
    stopping["error"] = "the service is stopping";
    auto later = std::make_shared<Later>(jsonReply(504, noAnswer), jsonReply(503, stopping),
                                         Clock::now() + kReplyTimeout);
    start([later, out](const Reply& r) {
        // On the engine's thread: nothing may be thrown back into it.
        try {
            later->complete(outcome(r, out));
        } catch (...) {
            HttpReply bare;
            bare.status = 500;
            later->complete(std::move(bare));
        }
    });
    if (auto now = later->take()) {
        return std::move(*now);
    }
    HttpReply r;
    r.later = later;
    return r;
}

}  // namespace

HttpReply Api::send(const HttpRequest& req) {
    requireText(req.body);
    std::string line = req.body;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.find_first_of("\r\n") != std::string::npos) {
        throw BadInput("a command is one line of JSON");
    }
    json out = json::object();
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("id")) {
        out["id"] = parsed["id"];
    }
    return waitFor(out, [&](ReplyFn done) { backend_.submitCommand(line, std::move(done)); });
}

HttpReply Api::learn(const HttpRequest& req) {
    const json body = objectBody(req);
    const std::string name = stringField(body, "name", kMaxName);
    if (name.empty()) {
        throw BadInput("name is missing");
    }
    // The same checks as the engine's and the tool's, and their words.
    const app::LearnCheck check =
        app::checkLearn(name, stringField(body, "state", 8), stringField(body, "kind", 8));
    if (check.problem != app::LearnProblem::none) {
        throw BadInput(check.text);
    }
    const std::string state = check.request.state;
    const std::string kind = app::kindName(check.request.kind);
    // The press may come much later: the page hears the outcome on its event
    // stream, and no request waits for it. A learn refused at once (a bad
    // name, say) is answered here instead, so that the page never shows it as
    // waiting.
    json pending{{"name", name}, {"state", state}, {"kind", kind}};
    struct Early {
        std::mutex mutex;
        bool returned = false;
        std::optional<Reply> reply;
    };
    auto early = std::make_shared<Early>();
    std::weak_ptr<EventHub> weak = hub_;
    backend_.learn(name, state, kind, [weak, pending, early](const Reply& reply) {
        // On the engine's thread: nothing may be thrown back into it.
        try {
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
                out["error"] = safe(reply.error);
            }
            hub->notice("learned", dumped(out));
        } catch (...) {
            // Out of memory: the page is not told; the code is learned or not all the same.
        }
    });
    std::optional<Reply> reply;
    {
        std::lock_guard<std::mutex> lock(early->mutex);
        early->returned = true;
        reply = early->reply;
    }
    if (reply) {
        return outcome(*reply, pending);
    }
    pending["pending"] = true;
    return jsonReply(202, pending);
}

HttpReply Api::forget(const HttpRequest& req) {
    const json body = objectBody(req);
    const std::string name = stringField(body, "name", kMaxName);
    if (name.empty()) {
        throw BadInput("name is missing");
    }
    return waitFor(json{{"name", name}},
                   [&](ReplyFn done) { backend_.forget(name, std::move(done)); });
}

HttpReply refusal(int status, std::string_view message) { return errorReply(status, message); }

}  // namespace ondrel::web
