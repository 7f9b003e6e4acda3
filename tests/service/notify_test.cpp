// The manager's notifications, received on a socket that the test binds in
// place of the manager's.
#include "service/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Sets (or, with nullptr, unsets) a variable; the tests run on one thread.
void setEnv(const char* name, const char* value) {
    if (value != nullptr) {
        // The last argument lets the call replace a value already there; the watchdog test sets
        // the same variable case after case.
        setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
        unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
    }
}

// A datagram socket standing in for the manager's; NOTIFY_SOCKET names it.
class FakeManager {
public:
    // Binds first and sets the variable last, so a sender that finds NOTIFY_SOCKET set also finds
    // a socket behind it.
    explicit FakeManager(bool abstract) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        const std::string name = "ondrel-notify-test-" + std::to_string(getpid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t size = 0;
        if (abstract) {
            // An abstract name starts with a zero byte, which the zeroed address already has at
            // sun_path[0]; the name follows it and has no terminator. The length therefore has to
            // end exactly at the name's last byte, as further zeros would count as part of the
            // name. In the variable "@" stands for that first byte.
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            env_ = "@" + name;
        } else {
            path_ = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") + "/" +
                    name + ".sock";
            // bind() fails when the file exists, as it would after a run with the same process id
            // that did not clean up.
            unlink(path_.c_str());
            std::memcpy(address.sun_path, path_.data(), path_.size());
            size = static_cast<socklen_t>(sizeof address);
            env_ = path_;
        }
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), size), 0)
            << "errno " << errno;
        // Without a limit, a message that was never sent would leave recv() blocked and hang the
        // test.
        timeval timeout{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setEnv("NOTIFY_SOCKET", env_.c_str());
    }
    ~FakeManager() {
        setEnv("NOTIFY_SOCKET", nullptr);
        close(fd_);
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    FakeManager(const FakeManager&) = delete;
    FakeManager& operator=(const FakeManager&) = delete;

    // The next datagram, or "(none)" after five seconds.
    std::string receive() const {
        // One recv() takes one whole datagram, so two messages never run together in a result.
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? "(none)" : std::string(buffer, static_cast<size_t>(n));
    }

private:
    int fd_ = -1;
    std::string path_;
    std::string env_;
};

struct Message {
    const char* name;
    std::function<bool()> send;
    const char* datagram;
};

// The status text goes in with a newline and is expected back with a space: a newline separates
// assignments in a notification, so the rest would read as a second one.
const Message kMessages[] = {
    {"ready", [] { return ondrel::notify::ready(); }, "READY=1"},
    {"reloading", [] { return ondrel::notify::reloading(); }, "RELOADING=1"},
    {"stopping", [] { return ondrel::notify::stopping(); }, "STOPPING=1"},
    {"watchdogPing", [] { return ondrel::notify::watchdogPing(); }, "WATCHDOG=1"},
    {"status", [] { return ondrel::notify::status("connected\nto mqtt://localhost"); },
     "STATUS=connected to mqtt://localhost"},
};

TEST(Notify, EachMessageReachesTheManagersSocket) {
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
        // Scoped to the loop body, so the first socket is closed and the variable unset before the
        // next one is bound.
        const FakeManager manager(abstract);
        EXPECT_TRUE(ondrel::notify::enabled());
        for (const Message& m : kMessages) {
            SCOPED_TRACE(m.name);
            EXPECT_TRUE(m.send());
            // Received straight after its own send, so a wrong or additional datagram shows up at
            // this message or the one after it.
            EXPECT_EQ(manager.receive(), m.datagram);
        }
    }
}

TEST(Notify, WithoutAManagerNothingIsSentAndEveryCallSaysSo) {
    setEnv("NOTIFY_SOCKET", nullptr);
    EXPECT_FALSE(ondrel::notify::enabled());
    for (const Message& m : kMessages) {
        SCOPED_TRACE(m.name);
        EXPECT_FALSE(m.send());
    }
}

TEST(Notify, WatchdogIntervalIsHalfTheManagersTimeoutAndOnlyForThisProcess) {
    const std::string self = std::to_string(getpid());
    const std::string other = std::to_string(getpid() + 1);
    struct Case {
        const char* usec;  // nullptr: unset
        const char* pid;   // nullptr: unset
        long long intervalUs;
    };
    // Half of 20000000 is 10000000, and half of 3 rounds down to 1. A missing pid counts as meant
    // for this process; a foreign pid, a missing or zero timeout and text that is no number give
    // 0.
    const Case cases[] = {
        {"20000000", self.c_str(), 10000000},
        {"20000000", nullptr, 10000000},
        {"3", self.c_str(), 1},
        {"20000000", other.c_str(), 0},  // a watchdog meant for the parent
        {nullptr, nullptr, 0},
        {"soon", self.c_str(), 0},
        {"0", self.c_str(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + (c.pid ? c.pid : "-"));
        setEnv("WATCHDOG_USEC", c.usec);
        setEnv("WATCHDOG_PID", c.pid);
        EXPECT_EQ(ondrel::notify::watchdogInterval().count(), c.intervalUs);
    }
    // The environment belongs to the whole process, so the last case must not leak into tests that
    // run later.
    setEnv("WATCHDOG_USEC", nullptr);
    setEnv("WATCHDOG_PID", nullptr);
}

}  // namespace
