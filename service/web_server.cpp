// The web page's HTTP server: GNU libmicrohttpd, whose epoll loop runs on one
// thread of the server's own, in front of Api (web_api.h), which makes every
// reply. The page's files and the event streams are served on that thread;
// a request under /api/ is answered by a worker thread meanwhile, its
// connection suspended, so that an engine that is slow to answer never holds
// up another client. A command that waits for its sender suspends its
// connection too, until the engine's reply wakes it.
//
// Limits, for a page that anyone on the network may reach:
//  - a request must arrive whole, head and body, within kRequestTime of its
//    connection's opening or of the previous reply on it, however steadily
//    it trickles in, and a connection that falls silent goes after
//    kIdleSeconds; an open event stream is a request answered, so neither
//    applies to it;
//  - kMaxConnections in all (fewer when the process may open fewer files),
//    and once all but a sixteenth of them are open, a new connection closes
//    the one that has waited longest without a request, so that idle
//    connections cannot lock the page out;
//  - kConnectionMemory per connection, for its headers and buffers.
// There is no limit per address: behind a reverse proxy every client has the
// proxy's.
//
// The watchdog: each of the server's three threads (the network loop, the
// worker, the clock) beats after each round of its loop, and waits at most a
// tick or a second, so an idle page beats as a busy one does. The network
// loop is the server's own, and not the library's internal thread, for that:
// it beats after every round of the library's loop has returned, so a round
// stuck anywhere, in the library or in a callback, stops its beats. Nothing
// a client sends can hold a round up: every callback is bounded and none
// waits for the engine.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/readings.h"
#include "app/text.h"
#include "service/log.h"
#include "service/notify.h"
#include "service/web.h"
#include "service/web_api.h"
#include "service/web_guard.h"

namespace ondrel::web {
namespace {

constexpr auto kRequestTime = std::chrono::seconds(10);
constexpr unsigned kIdleSeconds = 10;
constexpr unsigned kMaxConnections = 512;
constexpr size_t kConnectionMemory = size_t{16} * 1024;
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kTick = std::chrono::milliseconds(200);
// The longest wait of the worker for a request.
constexpr auto kWorkerWait = std::chrono::seconds(1);
// How long stopping waits for the last replies to leave.
constexpr auto kFlushTime = std::chrono::seconds(2);

const char* const kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The connections the process can hold: each is a file, and the rest of the
// service needs some too.
unsigned connectionLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return kMaxConnections;
    }
    const rlim_t spare = files.rlim_cur > 128 ? files.rlim_cur - 64 : files.rlim_cur / 2;
    return static_cast<unsigned>(std::clamp<rlim_t>(spare, 8, kMaxConnections));
}

// One TCP connection, while it is open.
struct Connection {
    int fd = -1;
    bool waiting = true;  // no whole request in hand: its deadline runs
    bool cut = false;     // shut down by the server, closing
    Clock::time_point since;
    std::list<Connection*>::iterator place;  // in Server::waiting_ while waiting
};

// Wakes the network loop from another thread: the library resumes a
// connection only in a round of its loop, and its own wake-up is not used
// when the loop is ours. Shared by everything that may resume a connection,
// so that its descriptor is closed only once none can write to it.
class Waker {
public:
    Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Waker() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    int fd() const { return fd_; }
    void wake() const noexcept {
        const uint64_t one = 1;
        // Fails only when the count would overflow: it is set already.
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }
    void clear() const noexcept {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

// What other threads may touch of a request: whether it is suspended, and a
// reply made off the network thread.
struct Parked {
    std::shared_ptr<const Waker> waker;
    std::mutex mutex;
    MHD_Connection* connection = nullptr;
    bool suspended = false;
    bool gone = false;  // completed: the connection may be gone too
    std::optional<HttpReply> reply;
};

// One request, from its head to its reply.
struct Exchange {
    Connection* conn = nullptr;
    HttpRequest request;
    bool tooLarge = false;
    bool whole = false;     // its body has all arrived
    bool inFlight = false;  // counted in Server::inFlight_
    std::shared_ptr<Later> later;
    std::shared_ptr<Parked> parked = std::make_shared<Parked>();
};

class Server;

// An open event stream: what it has still to write, and whether it waits for
// news.
struct Stream {
    Server* server = nullptr;
    std::shared_ptr<const Waker> waker;
    std::mutex mutex;
    MHD_Connection* connection = nullptr;
    EventHub::Cursor cursor;
    std::string out;
    size_t sent = 0;
    bool suspended = false;
    bool keepAliveDue = false;
    bool gone = false;
};

// Resumes a suspended request or stream; `suspended` is read and cleared
// under the owner's lock, since resuming one that is not suspended is not
// allowed.
template <class T>
void resume(T& owner) {
    if (owner.suspended && !owner.gone) {
        owner.suspended = false;
        MHD_resume_connection(owner.connection);
        owner.waker->wake();
    }
}

std::string errnoText(int err) { return app::errnoText(err); }

class Server final : public WebServer {
public:
    Server(const Options& options, WebBackend& backend, std::string token, ListenAddress bound)
        : options_(options),
          backend_(backend),
          token_(std::move(token)),
          bound_(std::move(bound)) {}

    ~Server() override { stopServing(); }

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool begin(std::string& error) {
        if (waker_->fd() < 0) {
            error = "cannot start the web server: " + errnoText(errno);
            return false;
        }
        if (!listen(error)) {
            return false;
        }
        api_ = std::make_unique<Api>(backend_, token_,
                                     OriginGuard(bound_, options_.allowOrigins, machineName()));
        api_->events().setOnChange([this] { wakeStreams(false); });
        maxConnections_ = connectionLimit();
        evictAbove_ = maxConnections_ - std::max(1U, maxConnections_ / 16);

        // Its epoll loop without a thread of its own: pollLoop() runs it.
        unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
        if (bound_.host.find(':') != std::string::npos) {
            flags |= MHD_USE_IPv6;
        }
        daemon_ = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &Server::onRequest, this, MHD_OPTION_LISTEN_SOCKET,
            listenFd_, MHD_OPTION_CONNECTION_LIMIT, maxConnections_, MHD_OPTION_CONNECTION_TIMEOUT,
            kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
            MHD_OPTION_NOTIFY_CONNECTION, &Server::onConnection, this, MHD_OPTION_NOTIFY_COMPLETED,
            &Server::onCompleted, this, MHD_OPTION_EXTERNAL_LOGGER, &Server::onLibraryMessage, this,
            MHD_OPTION_END);
        if (daemon_ == nullptr) {
            api_->events().setOnChange({});
            error = "cannot start the web server on " + hostPort(bound_.host);
            return false;
        }
        const auto now = Clock::now();
        loopBeat_.beat(kTick + options_.beatGrace, now);
        workerBeat_.beat(kWorkerWait + options_.beatGrace, now);
        timerBeat_.beat(kTick + options_.beatGrace, now);
        poller_ = std::thread([this] { pollLoop(); });
        worker_ = std::thread([this] { workLoop(); });
        timer_ = std::thread([this] { timerLoop(); });
        return true;
    }

    std::string url() const override { return address() + "#token=" + token_; }
    std::string address() const override { return "http://" + hostPort(openHost()) + "/"; }

    void publishEvent(const std::string& eventJson,
                      const std::vector<uint32_t>& frameDurationsUs) override {
        api_->events().publish(eventJson, frameDurationsUs);
    }

    void codesChanged() override { api_->events().notice("codes", "{}"); }

    std::vector<const notify::Heartbeat*> heartbeats() const override {
        return {&loopBeat_, &workerBeat_, &timerBeat_};
    }

    void wedgeForTest(int thread, bool wedged) override {
        if (wedged) {
            wedged_ |= 1 << thread;
        } else {
            wedged_ &= ~(1 << thread);
        }
    }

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
    std::string openHost() const {
        return bound_.host == "0.0.0.0" ? "127.0.0.1" : bound_.host == "::" ? "::1" : bound_.host;
    }

    std::string hostPort(const std::string& host) const {
        const bool v6 = host.find(':') != std::string::npos;
        return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound_.port);
    }

    // The listening socket is the server's own, so that a port in use is
    // named with its cause, and port 0 tells which port it got.
    bool listen(std::string& error) {
        sockaddr_storage where{};
        socklen_t length = 0;
        const bool v6 = bound_.host.find(':') != std::string::npos;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&where);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(bound_.port));
            inet_pton(AF_INET6, bound_.host.c_str(), &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&where);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(bound_.port));
            inet_pton(AF_INET, bound_.host.c_str(), &a->sin_addr);
            length = sizeof *a;
        }
        const int fd = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = "cannot listen on " + hostPort(bound_.host) + ": " + errnoText(errno);
            return false;
        }
        // SO_REUSEADDR lets a restarted service bind while old connections
        // linger; SO_REUSEPORT is left off, under which a second service would
        // bind the same port without an error and share its connections.
        const int yes = 1;
        const int no = 0;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (v6) {
            // "::" takes IPv4 too, as the address that names every one should.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        }
        if (bind(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0 ||
            ::listen(fd, SOMAXCONN) != 0) {
            const int err = errno;
            close(fd);
            error = "cannot listen on " + hostPort(bound_.host) + ": " + errnoText(err) +
                    (err == EADDRINUSE || err == EADDRNOTAVAIL
                         ? " (in use, or not an address of this machine)"
                         : "");
            return false;
        }
        if (bound_.port == 0) {
            sockaddr_storage got{};
            socklen_t gotLength = sizeof got;
            getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotLength);
            bound_.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
        }
        listenFd_ = fd;
        return true;
    }

    void stopServing() {
        if (daemon_ == nullptr) {
            if (listenFd_ >= 0) {
                close(listenFd_);
            }
            return;
        }
        // No new connections; what waits is answered and sent, within reason.
        stopping_ = true;
        const MHD_socket listening = quiesce();
        api_->stop();
        api_->events().stop();
        {
            std::lock_guard<std::mutex> lock(workMutex_);
            workChanged_.notify_all();
        }
        if (worker_.joinable()) {
            worker_.join();
        }
        {
            std::lock_guard<std::mutex> lock(laterMutex_);
            for (auto& weak : laters_) {
                if (auto later = weak.lock()) {
                    later->stop();
                }
            }
            laters_.clear();
        }
        {
            std::unique_lock<std::mutex> lock(flightMutex_);
            flightDone_.wait_for(lock, kFlushTime, [this] { return inFlight_ == 0; });
        }
        api_->events().setOnChange({});
        {
            std::lock_guard<std::mutex> lock(timerMutex_);
            timerStop_ = true;
        }
        timerWake_.notify_all();
        if (timer_.joinable()) {
            timer_.join();
        }
        // Resumes whatever is left suspended (none should be), then closes all,
        // once the loop has ended: the library's calls are then this thread's.
        wakeStreams(false);
        pollStop_ = true;
        waker_->wake();
        if (poller_.joinable()) {
            poller_.join();
        }
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
        if (listening != MHD_INVALID_SOCKET) {
            close(listening);
        }
    }

    // --- connections and their deadlines -----------------------------------

    static void onConnection(void* cls, MHD_Connection* c, void** context,
                             MHD_ConnectionNotificationCode code) noexcept {
        auto* self = static_cast<Server*>(cls);
        try {
            if (code == MHD_CONNECTION_NOTIFY_STARTED) {
                self->opened(c, context);
            } else {
                self->closed(static_cast<Connection*>(*context));
                *context = nullptr;
            }
        } catch (...) {
            // Out of memory at its opening: the connection goes untracked and
            // ends by the idle timeout alone.
        }
    }

    void opened(MHD_Connection* c, void** context) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        auto conn = std::make_unique<Connection>();
        conn->fd = info != nullptr ? info->connect_fd : -1;
        conn->since = Clock::now();
        std::lock_guard<std::mutex> lock(connMutex_);
        conn->place = waiting_.insert(waiting_.end(), conn.get());
        ++live_;
        // Full: the connection that has waited longest without a request
        // makes room, never this new one.
        while (live_ > evictAbove_ && waiting_.front() != conn.get()) {
            cut(*waiting_.front());
        }
        *context = conn.release();
    }

    // Called before the library closes the socket (it does so after the
    // notification), so that a cut never reaches another connection's socket
    // under a reused number.
    void closed(Connection* conn) {
        if (conn == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(connMutex_);
        if (conn->waiting && !conn->cut) {
            waiting_.erase(conn->place);
        }
        if (!conn->cut) {
            --live_;
        }
        delete conn;
    }

    // Called with connMutex_ held, for a waiting connection.
    void cut(Connection& conn) {
        waiting_.erase(conn.place);
        conn.cut = true;
        --live_;
        if (conn.fd >= 0) {
            ::shutdown(conn.fd, SHUT_RDWR);  // the library sees its end and closes it
        }
    }

    void requestArrived(Connection* conn) {
        if (conn == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(connMutex_);
        if (conn->waiting && !conn->cut) {
            waiting_.erase(conn->place);
        }
        conn->waiting = false;
    }

    void replied(Connection* conn) {
        if (conn == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(connMutex_);
        if (!conn->waiting && !conn->cut) {
            conn->since = Clock::now();
            conn->place = waiting_.insert(waiting_.end(), conn);
        }
        conn->waiting = true;
    }

    void reap(Clock::time_point now) {
        std::lock_guard<std::mutex> lock(connMutex_);
        while (!waiting_.empty() && now - waiting_.front()->since >= kRequestTime) {
            cut(*waiting_.front());
        }
    }

    Connection* connectionOf(MHD_Connection* c) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
    }

    // --- requests -------------------------------------------------------------

    static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                                const char* /*version*/, const char* upload, size_t* uploadSize,
                                void** context) noexcept {
        auto* self = static_cast<Server*>(cls);
        try {
            return self->request(c, url, method, upload, uploadSize, context);
        } catch (...) {
            // Out of memory: this connection ends; the server goes on.
            return MHD_NO;
        }
    }

    static MHD_Result collectHeader(void* cls, MHD_ValueKind /*kind*/, const char* key,
                                    size_t keySize, const char* value, size_t valueSize) noexcept {
        auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
        try {
            headers->emplace_back(std::string(key, keySize),
                                  value != nullptr ? std::string(value, valueSize) : std::string());
        } catch (...) {
            return MHD_NO;
        }
        return MHD_YES;
    }

    MHD_Result request(MHD_Connection* c, const char* url, const char* method, const char* upload,
                       size_t* uploadSize, void** context) {
        auto* ex = static_cast<Exchange*>(*context);
        if (ex == nullptr) {
            // The head has arrived: it is checked before any body is read.
            auto owned = std::make_unique<Exchange>();
            owned->conn = connectionOf(c);
            owned->parked->connection = c;
            owned->parked->waker = waker_;
            owned->request.method = method != nullptr ? method : "";
            owned->request.path = url != nullptr ? url : "";
            MHD_get_connection_values_n(c, MHD_HEADER_KIND, &Server::collectHeader,
                                        &owned->request.headers);
            *context = ex = owned.release();
            if (auto refused = api_->refuse(ex->request)) {
                requestArrived(ex->conn);
                return answer(c, *ex, std::move(*refused));
            }
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            if (ex->request.body.size() + *uploadSize > kMaxBody) {
                ex->tooLarge = true;
                std::string().swap(ex->request.body);
            } else if (!ex->tooLarge) {
                ex->request.body.append(upload, *uploadSize);
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        if (!ex->whole) {
            ex->whole = true;
            requestArrived(ex->conn);
            if (ex->tooLarge) {
                return answer(c, *ex,
                              refusal(413, "the body is larger than " +
                                               std::to_string(kMaxBody / 1024) + " KiB"));
            }
            if (Api::needsWorker(ex->request.path) && handOff(*ex)) {
                return MHD_YES;
            }
            return answer(c, *ex, api_->handle(ex->request));
        }
        // Resumed: the worker's reply, or the engine's through `later`.
        std::optional<HttpReply> reply;
        if (ex->later) {
            reply = ex->later->take();
        } else {
            std::lock_guard<std::mutex> lock(ex->parked->mutex);
            reply = std::move(ex->parked->reply);
            ex->parked->reply.reset();
        }
        if (!reply) {
            // Never expected; answered, since a request left as it is would
            // be handed back at once, again and again.
            return answer(c, *ex, refusal(500, "internal error: resumed without a reply"));
        }
        ex->later.reset();
        return answer(c, *ex, std::move(*reply));
    }

    // Suspends the request until its reply is there.
    void park(Exchange& ex) {
        countInFlight(ex);
        std::lock_guard<std::mutex> lock(ex.parked->mutex);
        ex.parked->suspended = true;
        MHD_suspend_connection(ex.parked->connection);
    }

    void countInFlight(Exchange& ex) {
        if (!ex.inFlight) {
            ex.inFlight = true;
            std::lock_guard<std::mutex> lock(flightMutex_);
            ++inFlight_;
        }
    }

    static void wake(const std::shared_ptr<Parked>& parked) noexcept {
        std::lock_guard<std::mutex> lock(parked->mutex);
        resume(*parked);
    }

    MHD_Result answer(MHD_Connection* c, Exchange& ex, HttpReply reply) {
        if (reply.later) {
            // The engine answers later: the connection waits, suspended.
            ex.later = reply.later;
            {
                std::lock_guard<std::mutex> lock(laterMutex_);
                laters_.push_back(reply.later);
            }
            // Made before the connection is suspended: nothing that can fail
            // comes between suspending it and handing over its wake-up.
            std::function<void()> wakeUp = [parked = ex.parked] { wake(parked); };
            park(ex);
            reply.later->onComplete(std::move(wakeUp));
            if (stopping_) {
                reply.later->stop();  // the stop has passed the list already
            }
            return MHD_YES;
        }
        if (reply.stream) {
            return openStream(c, ex, reply);
        }
        MHD_Response* response =
            reply.fixedBody.empty()
                ? MHD_create_response_from_buffer(reply.body.size(), reply.body.data(),
                                                  MHD_RESPMEM_MUST_COPY)
                : MHD_create_response_from_buffer(reply.fixedBody.size(),
                                                  const_cast<char*>(reply.fixedBody.data()),
                                                  MHD_RESPMEM_PERSISTENT);
        if (response == nullptr) {
            return MHD_NO;
        }
        addHeaders(response, reply);
        const MHD_Result queued =
            MHD_queue_response(c, static_cast<unsigned>(reply.status), response);
        MHD_destroy_response(response);
        return queued;
    }

    static void addHeaders(MHD_Response* response, const HttpReply& reply) {
        static const char* const kHeaders[][2] = {
            {"Content-Security-Policy", kSecurityPolicy},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"},
            {"X-Frame-Options", "DENY"},
            {"Cross-Origin-Resource-Policy", "same-origin"},
        };
        for (const auto& h : kHeaders) {
            MHD_add_response_header(response, h[0], h[1]);
        }
        if (!reply.contentType.empty()) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                    reply.contentType.c_str());
        }
        if (!reply.cacheControl.empty()) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL,
                                    reply.cacheControl.c_str());
        }
        if (!reply.allow.empty()) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, reply.allow.c_str());
        }
    }

    static void onCompleted(void* cls, MHD_Connection* c, void** context,
                            MHD_RequestTerminationCode /*code*/) noexcept {
        auto* self = static_cast<Server*>(cls);
        std::unique_ptr<Exchange> ex(static_cast<Exchange*>(*context));
        *context = nullptr;
        if (ex) {
            {
                std::lock_guard<std::mutex> lock(ex->parked->mutex);
                ex->parked->gone = true;
            }
            if (ex->inFlight) {
                std::lock_guard<std::mutex> lock(self->flightMutex_);
                --self->inFlight_;
                self->flightDone_.notify_all();
            }
        }
        try {
            self->replied(ex && ex->conn ? ex->conn : self->connectionOf(c));
        } catch (...) {
            // Out of memory: the connection is left to its idle timeout.
        }
    }

    // --- the worker -------------------------------------------------------------

    // Gives the request to the worker, suspended until its reply is there;
    // false once the worker has ended (stopping), to be answered here.
    bool handOff(Exchange& ex) {
        std::lock_guard<std::mutex> lock(workMutex_);
        if (workerDone_) {
            return false;
        }
        work_.push_back({&ex.request, ex.parked});
        park(ex);
        workChanged_.notify_one();
        return true;
    }

    void workLoop() {
        for (;;) {
            workerBeat_.beat(kWorkerWait + options_.beatGrace);
            waitWhileWedged(1);
            Job job;
            {
                std::unique_lock<std::mutex> lock(workMutex_);
                if (!workChanged_.wait_for(lock, kWorkerWait,
                                           [this] { return stopping_ || !work_.empty(); })) {
                    continue;
                }
                if (work_.empty()) {
                    workerDone_ = true;  // stopping, and nothing left to answer
                    break;
                }
                job = std::move(work_.front());
                work_.pop_front();
            }
            // The request stays as it is while its connection is suspended.
            HttpReply reply = api_->handle(*job.request);
            std::lock_guard<std::mutex> lock(job.parked->mutex);
            job.parked->reply = std::move(reply);
            resume(*job.parked);
        }
        workerBeat_.retire();
    }

    // --- event streams ------------------------------------------------------------

    MHD_Result openStream(MHD_Connection* c, Exchange& ex, const HttpReply& reply) {
        auto stream = std::make_shared<Stream>();
        stream->server = this;
        stream->waker = waker_;
        stream->connection = c;
        auto holder = std::make_unique<std::shared_ptr<Stream>>(stream);
        {
            std::lock_guard<std::mutex> lock(streamsMutex_);
            streams_.push_back(stream);
        }
        MHD_Response* response = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 4096, &Server::readStream, holder.get(), &Server::freeStream);
        if (response == nullptr) {
            freeStream(holder.release());
            return MHD_NO;
        }
        static_cast<void>(holder.release());  // the response owns it now, and frees it
        stream->cursor = api_->events().openStream(reply.streamAfter);
        countInFlight(ex);
        addHeaders(response, reply);
        const MHD_Result queued = MHD_queue_response(c, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return queued;
    }

    static ssize_t readStream(void* cls, uint64_t /*pos*/, char* buf, size_t max) noexcept {
        try {
            Stream& s = **static_cast<std::shared_ptr<Stream>*>(cls);
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.sent == s.out.size()) {
                s.out.clear();
                s.sent = 0;
                const EventHub::Next next =
                    s.server->api_->events().next(s.cursor, s.keepAliveDue, s.out);
                s.keepAliveDue = false;
                if (next == EventHub::Next::end) {
                    return MHD_CONTENT_READER_END_OF_STREAM;
                }
                if (next == EventHub::Next::nothing) {
                    // Until there is news: wakeStreams resumes it.
                    s.suspended = true;
                    MHD_suspend_connection(s.connection);
                    return 0;
                }
            }
            const size_t n = std::min(max, s.out.size() - s.sent);
            s.out.copy(buf, n, s.sent);
            s.sent += n;
            return static_cast<ssize_t>(n);
        } catch (...) {
            return MHD_CONTENT_READER_END_WITH_ERROR;
        }
    }

    static void freeStream(void* cls) noexcept {
        std::unique_ptr<std::shared_ptr<Stream>> holder(static_cast<std::shared_ptr<Stream>*>(cls));
        Stream& s = **holder;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.gone = true;
        }
        Server* self = s.server;
        if (s.cursor.serial != 0) {
            self->api_->events().closeStream(s.cursor);
        }
        std::lock_guard<std::mutex> lock(self->streamsMutex_);
        auto& list = self->streams_;
        list.erase(std::remove(list.begin(), list.end(), *holder), list.end());
    }

    // Lets every waiting stream look for news, and with `keepAlive` write a
    // comment when there is none.
    void wakeStreams(bool keepAlive) noexcept {
        std::vector<std::shared_ptr<Stream>> list;
        try {
            std::lock_guard<std::mutex> lock(streamsMutex_);
            list = streams_;
        } catch (...) {
            return;  // out of memory: the next tick tries again
        }
        for (const auto& s : list) {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->keepAliveDue = s->keepAliveDue || keepAlive;
            resume(*s);
        }
    }

    // --- the network loop --------------------------------------------------------

    // The library's epoll loop, run here: a wait on its epoll descriptor and
    // the waker, no longer than the library's next timeout or a tick, then a
    // round of its work. Every call into the library but a resume is made on
    // this thread. A beat after every round that completes; a round that
    // fails is no progress, and is tried again a tick later, so that a
    // failure that lasts stops the beats.
    void pollLoop() {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
        const int epollFd = info != nullptr ? info->epoll_fd : -1;
        constexpr auto kTickMs = static_cast<MHD_UNSIGNED_LONG_LONG>(kTick.count());
        bool failed = false;
        while (!pollStop_) {
            waitWhileWedged(0);
            quiesceIfAsked();
            MHD_UNSIGNED_LONG_LONG due = kTickMs;
            if (MHD_get_timeout(daemon_, &due) != MHD_YES || due > kTickMs) {
                due = kTickMs;
            }
            pollfd fds[2] = {{epollFd, POLLIN, 0}, {waker_->fd(), POLLIN, 0}};
            const int n = ::poll(fds, 2, static_cast<int>(due));
            if ((fds[1].revents & POLLIN) != 0) {
                waker_->clear();
            }
            if ((n >= 0 || errno == EINTR) && MHD_run(daemon_) == MHD_YES) {
                loopBeat_.beat(kTick + options_.beatGrace);
                failed = false;
                continue;
            }
            if (!failed) {
                log::write(log::Level::error,
                           "web server: a round of its network loop failed; trying again "
                           "(--verbose shows the library's words)");
                failed = true;
            }
            std::this_thread::sleep_for(kTick);
        }
        loopBeat_.retire();
    }

    // Stops accepting connections, on the loop's thread; returns the
    // listening socket, for the caller to close.
    MHD_socket quiesce() {
        std::unique_lock<std::mutex> lock(quiesceMutex_);
        quiesceAsked_ = true;
        waker_->wake();
        quiesceDone_.wait(lock, [this] { return !quiesceAsked_; });
        return quiesced_;
    }

    void quiesceIfAsked() {
        std::lock_guard<std::mutex> lock(quiesceMutex_);
        if (quiesceAsked_) {
            quiesced_ = MHD_quiesce_daemon(daemon_);
            quiesceAsked_ = false;
            quiesceDone_.notify_all();
        }
    }

    // Holds the loop of thread `bit` (0 network, 1 worker, 2 clock) while a
    // test wedges it, until the server stops.
    void waitWhileWedged(int bit) const {
        while ((wedged_.load() & (1 << bit)) != 0 && !stopping_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // --- the clock ------------------------------------------------------------------

    void timerLoop() {
        auto lastKeepAlive = Clock::now();
        std::unique_lock<std::mutex> lock(timerMutex_);
        while (!timerStop_) {
            timerBeat_.beat(kTick + options_.beatGrace);
            waitWhileWedged(2);
            timerWake_.wait_for(lock, kTick);
            const auto now = Clock::now();
            reap(now);
            expireLaters(now);
            if (now - lastKeepAlive >= kKeepAlive) {
                lastKeepAlive = now;
                wakeStreams(true);
            }
        }
        timerBeat_.retire();
    }

    void expireLaters(Clock::time_point now) {
        std::lock_guard<std::mutex> lock(laterMutex_);
        auto& list = laters_;
        for (auto& weak : list) {
            if (auto later = weak.lock(); later && now >= later->deadline()) {
                later->timeOut();
                weak.reset();
            }
        }
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const std::weak_ptr<Later>& w) { return w.expired(); }),
                   list.end());
    }

    // --- the library's own messages -------------------------------------------------

    // What the library reports (a failed accept, say), quoted: its words may
    // carry a client's bytes.
    static void onLibraryMessage(void* /*cls*/, const char* format, va_list args) noexcept {
        try {
            char buf[512];
            va_list copy;
            va_copy(copy, args);
            const int n = std::vsnprintf(buf, sizeof buf, format, copy);
            va_end(copy);
            if (n <= 0) {
                return;
            }
            std::string_view text(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.remove_suffix(1);
            }
            log::write(log::Level::debug, "web server: " + app::quoteBytes(text, 400));
        } catch (...) {
            // A message lost.
        }
    }

    struct Job {
        const HttpRequest* request = nullptr;
        std::shared_ptr<Parked> parked;
    };

    Options options_;
    WebBackend& backend_;
    std::string token_;
    ListenAddress bound_;
    std::unique_ptr<Api> api_;
    int listenFd_ = -1;
    MHD_Daemon* daemon_ = nullptr;
    unsigned maxConnections_ = kMaxConnections;
    unsigned evictAbove_ = kMaxConnections;
    std::atomic<bool> stopping_{false};

    std::mutex connMutex_;
    std::list<Connection*> waiting_;  // oldest first
    unsigned live_ = 0;               // connections open and not cut

    std::mutex workMutex_;
    std::condition_variable workChanged_;
    std::deque<Job> work_;
    bool workerDone_ = false;
    std::thread worker_;

    std::mutex streamsMutex_;
    std::vector<std::shared_ptr<Stream>> streams_;

    std::mutex laterMutex_;
    std::vector<std::weak_ptr<Later>> laters_;

    std::mutex flightMutex_;
    std::condition_variable flightDone_;
    size_t inFlight_ = 0;  // parked requests and open streams, not yet completed

    std::mutex timerMutex_;
    std::condition_variable timerWake_;
    bool timerStop_ = false;
    std::thread timer_;

    std::shared_ptr<const Waker> waker_ = std::make_shared<Waker>();
    std::atomic<bool> pollStop_{false};
    std::thread poller_;
    std::mutex quiesceMutex_;
    std::condition_variable quiesceDone_;
    bool quiesceAsked_ = false;
    MHD_socket quiesced_ = MHD_INVALID_SOCKET;

    notify::Heartbeat loopBeat_{"web server"};
    notify::Heartbeat workerBeat_{"web worker"};
    notify::Heartbeat timerBeat_{"web clock"};
    std::atomic<int> wedged_{0};  // bit per thread, for tests
};

}  // namespace

bool available() { return true; }

std::unique_ptr<WebServer> start(const Options& options, WebBackend& backend, std::string& error) {
    ListenAddress bound;
    std::string why;
    if (!parseListen(options.listen, bound, why)) {
        error = "--http: " + why;
        return nullptr;
    }
    for (const std::string& origin : options.allowOrigins) {
        if (OriginGuard::normalizeOrigin(origin).empty()) {
            error = "--http-allow-origin: '" + app::quoteBytes(origin) +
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
