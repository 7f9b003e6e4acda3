/*
 * Runs mosquitto as a child process on a config written at each start, and turns a libmosquitto
 * client's callbacks into waits that a test can block on. The callbacks run on the library's
 * thread: under one mutex they record the broker's answer to the login, acknowledged message ids
 * and messages, then wake the test thread, which waits on the same condition variable. Helpers
 * make the certificates and password files that the config names. Failures are fatal gtest
 * assertions, which leave only the function they stand in.
 */
#include "mqtt_harness.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "library/Ondrel.h"

namespace ondrel_test {
namespace {

// Binding to port 0 lets the kernel pick a free one, which getsockname() reads back. The socket is
// closed again because the broker has to bind the number itself. Returns 0 on failure, which
// Broker::start() reports for port_.
int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    close(fd);
    return ntohs(a.sin_port);
}

// A bare TCP connect with no MQTT in it: on loopback it is refused at once while nothing listens,
// so start() can poll with it.
bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::string randomId() {
    std::random_device r;
    return "probe-" + std::to_string(r()) + std::to_string(r());
}

}  // namespace

// The ports are fixed here, before any process runs, so url() and port() already answer for a
// broker that is started later. tlsPort_ 0 means no TLS listener.
Broker::Broker(std::string dir, const Options& options)
    : dir_(std::move(dir)),
      options_(options),
      port_(freeLoopbackPort()),
      tlsPort_(options.certFile.empty() ? 0 : freeLoopbackPort()) {}

Broker::~Broker() {
    if (process_)
        process_->stop(SIGKILL);
}

std::string Broker::url(const std::string& user) const {
    return "mqtt://" + (user.empty() ? "" : user + "@") + "127.0.0.1:" + std::to_string(port_);
}

void Broker::start() {
    ASSERT_NE(port_, 0) << "no free loopback port";
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous " << (options_.anonymous ? "true" : "false") << "\n"
         << "persistence " << (options_.persistence ? "true" : "false") << "\n"
         << "persistence_location " << dir_ << "/\n"
         << "log_dest stderr\n";
    // Run as root, mosquitto would become user mosquitto, who cannot enter
    // the test's private folder; stay whoever we are.
    passwd entry{};
    passwd* me = nullptr;
    char buf[4096];
    // A user without a passwd entry gives 0 and a null me, so both are checked. pw_name points
    // into buf.
    if (getpwuid_r(geteuid(), &entry, buf, sizeof buf, &me) == 0 && me != nullptr)
        conf << "user " << me->pw_name << "\n";
    if (!options_.passwordFile.empty())
        conf << "password_file " << options_.passwordFile << "\n";
    if (!options_.aclFile.empty())
        conf << "acl_file " << options_.aclFile << "\n";
    // certfile, keyfile, cafile and require_certificate apply to the listener named last, so they
    // have to follow this one's line; the plain port stays open beside it.
    if (tlsPort_ != 0) {
        conf << "listener " << tlsPort_ << " 127.0.0.1\n"
             << "certfile " << options_.certFile << "\n"
             << "keyfile " << options_.keyFile << "\n";
        if (!options_.clientCaFile.empty()) {
            conf << "cafile " << options_.clientCaFile << "\n"
                 << "require_certificate true\n";
        }
    }
    // Flushes the file; mosquitto must not read it half written.
    conf.close();
    Process::Options o;
    o.program = ONDREL_MOSQUITTO_BROKER;
    o.args = {"-c", dir_ + "/mosquitto.conf"};
    process_ = std::make_unique<Process>(o);
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!accepts(port_)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "mosquitto did not listen on " << port_ << ": " << process_->err();
        std::this_thread::sleep_for(20ms);
    }
}

// Without a start() there is nothing to end. process_ stays set afterwards, so log() can still be
// read, and the next start() replaces it.
void Broker::stop() {
    if (!process_)
        return;
    const Ending e = process_->stop(SIGTERM);
    EXPECT_TRUE(e.exited) << describe(e);
}

std::string Broker::log() const { return process_ ? process_->err() : std::string(); }

void makeCertificates(const std::string& dir, const std::string& prefix) {
    const std::string ca = dir + "/" + prefix + "ca";
    const std::string server = dir + "/" + prefix + "server";
    // Each signing needs the files made before it: first the self-signed CA, then the server's key
    // and request, then the CA's signature on that request. -nodes leaves the keys without a
    // passphrase.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
         "-keyout", ca + ".key", "-out", ca + ".pem"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
         server + ".key", "-out", server + ".csr"},
        {"x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
         "-CAcreateserial", "-days", "2", "-extfile", dir + "/" + prefix + "san.cnf", "-out",
         server + ".pem"},
    };
    std::ofstream(dir + "/" + prefix + "san.cnf") << "subjectAltName = IP:127.0.0.1\n";
    for (const auto& args : steps) {
        Process::Options o;
        o.program = "/usr/bin/openssl";
        o.args = args;
        const Outcome out = run(o);
        ASSERT_TRUE(out.ending.exited && out.ending.status == 0) << out.err;
    }
}

void addPassword(const std::string& path, const std::string& user, const std::string& password) {
    Process::Options o;
    o.program = ONDREL_MOSQUITTO_PASSWD;
    o.args = {"-b", path, user, password};
    // -c starts a new file and would wipe the users already in an existing one.
    if (access(path.c_str(), F_OK) != 0)
        o.args.insert(o.args.begin(), "-c");
    const Outcome out = run(o);
    ASSERT_TRUE(out.ending.exited && out.ending.status == 0) << out.err;
}

Probe::Probe(int port, const Options& options) {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    const std::string id = options.id.empty() ? randomId() : options.id;
    mosq_ = mosquitto_new(id.c_str(), options.clean, this);
    if (!options.user.empty()) {
        mosquitto_username_pw_set(mosq_, options.user.c_str(), options.password.c_str());
    }
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
        auto* p = static_cast<Probe*>(self);
        std::lock_guard<std::mutex> lock(p->mutex_);
        p->connackRc_ = rc;
        p->changed_.notify_all();
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* p = static_cast<Probe*>(self);
        Message msg;
        msg.topic = m->topic;
        // An empty payload may come with a null pointer. The bytes are copied because the library
        // frees the message after the callback.
        if (m->payloadlen > 0) {
            msg.payload.assign(static_cast<const char*>(m->payload),
                               static_cast<size_t>(m->payloadlen));
        }
        msg.retain = m->retain;
        std::lock_guard<std::mutex> lock(p->mutex_);
        p->messages_.push_back(std::move(msg));
        p->changed_.notify_all();
    });
    auto ack = [](mosquitto*, void* self, int mid) {
        auto* p = static_cast<Probe*>(self);
        std::lock_guard<std::mutex> lock(p->mutex_);
        p->acked_.push_back(mid);
        p->changed_.notify_all();
    };
    mosquitto_publish_callback_set(mosq_, ack);
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto* m, void* self, int mid, int, const int*) {
        auto* p = static_cast<Probe*>(self);
        (void)m;
        std::lock_guard<std::mutex> lock(p->mutex_);
        p->acked_.push_back(mid);
        p->changed_.notify_all();
    });
    // Tries again every second without backing off, so a probe is soon back after a broker
    // restart.
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
    waitConnected();
}

// The disconnect makes the loop thread end; loop_stop() without force would otherwise wait for
// ever. Destroy comes last, as that thread uses mosq_.
Probe::~Probe() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

// A function of its own because gtest's fatal assertions cannot stand in a constructor. connackRc_
// is -1 until the broker answers; 0 is success and a larger value a refusal, which ends the wait
// too.
void Probe::waitConnected() {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ok = changed_.wait_for(lock, kTimeout, [&] { return connackRc_ >= 0; });
    ASSERT_TRUE(ok) << "the probe did not connect";
    ASSERT_EQ(connackRc_, 0) << "the probe's login was refused";
}

void Probe::subscribe(const std::string& pattern, int qos) {
    int mid = 0;
    ASSERT_EQ(mosquitto_subscribe(mosq_, &mid, pattern.c_str(), qos), MOSQ_ERR_SUCCESS);
    // The acknowledgement may come before the lock is taken: acked_ keeps its id and wait_for()
    // checks the condition before it sleeps, so it is not missed. publish() relies on the same.
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(
        lock, kTimeout,
        [&] { return std::find(acked_.begin(), acked_.end(), mid) != acked_.end(); }))
        << "no SUBACK for " << pattern;
}

void Probe::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    int mid = 0;
    ASSERT_EQ(mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), qos, retain),
              MOSQ_ERR_SUCCESS);
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(
        lock, kTimeout,
        [&] { return std::find(acked_.begin(), acked_.end(), mid) != acked_.end(); }))
        << "the broker did not take " << topic;
}

std::vector<Message> Probe::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

size_t Probe::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

// Looks through the stored messages first, so one that came before the call counts as well; take
// count() before an action and pass it as from to exclude older ones. match runs with mutex_ held
// and must not call the probe's own methods.
std::optional<Message> Probe::waitFor(const std::function<bool(const Message&)>& match, size_t from,
                                      std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Message> found;
    changed_.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < messages_.size(); ++i) {
            if (match(messages_[i])) {
                found = messages_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<Message> Probe::waitForTopic(const std::string& topic, size_t from,
                                           std::chrono::milliseconds timeout) {
    return waitFor([&](const Message& m) { return m.topic == topic; }, from, timeout);
}

std::vector<uint32_t> decodedValues(const Recording& recording) {
    // The leading 100000 stands where a gap would, before the first pulse: a pulse of 350 with a
    // gap of 1050 gives 100000, 350, 1050.
    std::vector<uint32_t> durations{100000};
    for (const Package& p : recording) {
        for (const Pulse& pulse : p) {
            durations.push_back(pulse.pulseUs);
            durations.push_back(pulse.gapUs);
        }
    }
    std::vector<uint32_t> values;
    Ondrel::decodeDurations(
        durations.data(), durations.size(), 60,
        [](const Ondrel::Decode& d, void* out) {
            if (d.value != 0)
                static_cast<std::vector<uint32_t>*>(out)->push_back(d.value);
        },
        &values);
    return values;
}

}  // namespace ondrel_test
