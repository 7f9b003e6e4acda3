// A datagram socket standing in for the service manager's, which
// NOTIFY_SOCKET names while it exists.
#ifndef ONDREL_TESTS_SERVICE_FAKE_MANAGER_H
#define ONDREL_TESTS_SERVICE_FAKE_MANAGER_H

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace ondrel_test {

// Sets (or, with nullptr, unsets) a variable; the tests run on one thread.
inline void setEnv(const char* name, const char* value) {
    if (value != nullptr) {
        setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
        unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
    }
}

// A datagram socket standing in for the manager's; NOTIFY_SOCKET names it.
class FakeManager {
public:
    explicit FakeManager(bool abstract) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        const std::string name = "ondrel-notify-test-" + std::to_string(getpid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t size = 0;
        if (abstract) {
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            env_ = "@" + name;
        } else {
            path_ = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") + "/" +
                    name + ".sock";
            unlink(path_.c_str());
            std::memcpy(address.sun_path, path_.data(), path_.size());
            size = static_cast<socklen_t>(sizeof address);
            env_ = path_;
        }
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), size), 0)
            << "errno " << errno;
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
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? "(none)" : std::string(buffer, static_cast<size_t>(n));
    }

    // The next datagram within timeout, or nothing.
    std::optional<std::string> receiveWithin(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        return std::string(buffer, static_cast<size_t>(n));
    }

private:
    int fd_ = -1;
    std::string path_;
    std::string env_;
};

}  // namespace ondrel_test

#endif
