// A broker of the test's own and a client that watches it: each test starts
// a mosquitto on a free loopback port with a config file of its own, and
// stops it at the end. The client is libmosquitto, as the service's is, but
// driven by the library's own thread.
#ifndef ONDREL_TESTS_SERVICE_MQTT_HARNESS_H
#define ONDREL_TESTS_SERVICE_MQTT_HARNESS_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

struct mosquitto;

namespace ondrel_test {

// mosquitto on 127.0.0.1 only; its files (config, persistence, password and
// ACL files) in `dir`. The port is chosen once and kept over restarts.
class Broker {
public:
    struct Options {
        bool persistence = false;
        bool anonymous = true;
        std::string passwordFile;  // mosquitto's password_file
        std::string aclFile;       // acl_file
        // A second listener with TLS, on tlsPort(), when certFile is set.
        std::string certFile;
        std::string keyFile;
        // Set: the TLS listener asks every client for a certificate that
        // this CA signed.
        std::string clientCaFile;
    };
    Broker(std::string dir, const Options& options);
    ~Broker();

    // Starts it and waits until it takes connections. Fails the test if not.
    void start();
    // SIGTERM, and waits for it to end (a broker with persistence saves then).
    void stop();
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    std::string url(const std::string& user = "") const;
    std::string log() const;

private:
    std::string dir_;
    Options options_;
    int port_ = 0;
    int tlsPort_ = 0;
    std::unique_ptr<Process> process_;
};

// Adds a user to a mosquitto password file, creating it when missing.
void addPassword(const std::string& path, const std::string& user, const std::string& password);

// Makes a certificate authority (ca.pem) and a certificate for 127.0.0.1
// that it signed (server.pem, server.key) in dir, with openssl.
void makeCertificates(const std::string& dir, const std::string& prefix);

struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
};

// A client that records every message of its subscriptions.
class Probe {
public:
    struct Options {
        std::string id;     // empty: a random one
        bool clean = true;  // false: a persistent session
        std::string user;   // empty: anonymous
        std::string password;
    };
    Probe(int port, const Options& options);
    explicit Probe(int port) : Probe(port, Options{}) {}
    ~Probe();

    // Subscribes and waits for the broker's acknowledgement.
    void subscribe(const std::string& pattern, int qos = 1);
    // Publishes and waits until the broker took it.
    void publish(const std::string& topic, const std::string& payload, int qos = 1,
                 bool retain = false);

    std::vector<Message> messages() const;
    // The first message from index `from` on that matches; nullopt on timeout.
    std::optional<Message> waitFor(const std::function<bool(const Message&)>& match,
                                   size_t from = 0, std::chrono::milliseconds timeout = kTimeout);
    std::optional<Message> waitForTopic(const std::string& topic, size_t from = 0,
                                        std::chrono::milliseconds timeout = kTimeout);
    size_t count() const;

private:
    void waitConnected();

    mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    std::vector<int> acked_;  // mids of SUBACKs and PUBACKs
    int connackRc_ = -1;
};

// Decodes what went on air with the class's own decoder: every value
// published, in order.
std::vector<uint32_t> decodedValues(const Recording& recording);

}  // namespace ondrel_test

#endif
