#include "service/notify.h"

#include <cstdlib>
#include <string>

#if ONDREL_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#endif

namespace ondrel::notify {
namespace {

#if ONDREL_HAVE_LIBSYSTEMD

// sd_notify() returns 0 when NOTIFY_SOCKET is unset and a negative number on failure, so only a
// positive result counts as sent.
bool send(const std::string& message) { return sd_notify(0, message.c_str()) > 0; }

#else

// Without libsystemd (a cross build whose sysroot lacks it), the same
// datagram by hand: the protocol is the manager's stable interface, and a
// Type=notify unit whose service never says READY would never start.
bool send(const std::string& message) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
    // Equal length is refused too, which leaves the zeroed address a terminating NUL after the
    // path.
    if (length >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') {
        address.sun_path[0] = '\0';  // an abstract socket
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // In an abstract name every byte counts, so the size stops at the name's end: "@abc" gives the
    // offset plus 4.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    ssize_t n = 0;
    do {
        n = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), size);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(message.size());
}

#endif

}  // namespace

bool enabled() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

bool ready() { return send("READY=1"); }

bool reloading() { return send("RELOADING=1"); }

bool stopping() { return send("STOPPING=1"); }

bool status(std::string_view text) {
    std::string message = "STATUS=";
    // A newline separates assignments in this protocol, so one left in the text would begin
    // another assignment.
    for (char c : text) {
        message += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return send(message);
}

std::chrono::microseconds watchdogInterval() {
#if ONDREL_HAVE_LIBSYSTEMD
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) {
        return std::chrono::microseconds(0);
    }
#else
    const char* value = std::getenv("WATCHDOG_USEC");
    if (value == nullptr) {
        return std::chrono::microseconds(0);
    }
    // The watchdog is this process's only when WATCHDOG_PID, if set, is ours.
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
        char* end = nullptr;
        const long long p = std::strtoll(pid, &end, 10);
        if (end == pid || *end != '\0' || p != static_cast<long long>(getpid())) {
            return std::chrono::microseconds(0);
        }
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long usec = std::strtoull(value, &end, 10);
    // strtoull() accepts a minus sign and wraps the value, so that is tested apart from overflow,
    // which errno shows.
    if (end == value || *end != '\0' || errno != 0 || value[0] == '-') {
        return std::chrono::microseconds(0);
    }
#endif
    // 30000000 gives 15 s.
    return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(usec / 2));
}

bool watchdogPing() { return send("WATCHDOG=1"); }

namespace {
int64_t ns(Heartbeat::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

void Heartbeat::beat(Clock::duration within, Clock::time_point now) {
    const int64_t at = ns(now);
    lastNs_.store(at, std::memory_order_relaxed);
    deadlineNs_.store(at + std::chrono::duration_cast<std::chrono::nanoseconds>(within).count(),
                      std::memory_order_relaxed);
}

void Heartbeat::retire() { deadlineNs_.store(kNone, std::memory_order_relaxed); }

bool Heartbeat::late(Clock::time_point now) const {
    return ns(now) > deadlineNs_.load(std::memory_order_relaxed);
}

Heartbeat::Clock::duration Heartbeat::silentFor(Clock::time_point now) const {
    const int64_t last = lastNs_.load(std::memory_order_relaxed);
    if (last == 0)
        return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns(now) - last));
}

}  // namespace ondrel::notify
