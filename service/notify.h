// The service's messages to its manager (systemd's notification protocol).
//
// Each call does nothing and returns false when the process was not started
// by a manager that listens (NOTIFY_SOCKET unset), so a service run from a
// terminal behaves the same. All of them are safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace ondrel::notify {

// True when a manager listens for these messages (NOTIFY_SOCKET is set).
bool enabled();

// READY=1: call once the board is set up (the broker may come later). Also the
// end of a reload started by reloading().
bool ready();

// RELOADING=1, before the codes file and configuration are read again.
bool reloading();

// STOPPING=1, as soon as a clean stop begins.
bool stopping();

// STATUS=<text>: one line that `systemctl status` shows ("connected to
// mqtt://broker:1883"). Line breaks in text are replaced by spaces.
bool status(std::string_view text);

// How often the main loop must call watchdogPing(): half of the manager's
// WatchdogSec= (WATCHDOG_USEC), so that one late ping is not a restart.
// Zero when the manager runs no watchdog for this process.
std::chrono::microseconds watchdogInterval();

// WATCHDOG=1. Call it from the loop whose progress it vouches for, never
// from a thread of its own: a hung loop must stop the pings.
bool watchdogPing();

// One thread's promise to show progress again within a given time. A thread
// that waits with nothing to do still beats, from its wait's timeout; the
// loop that feeds the watchdog pings only while no thread broke its promise,
// so a wedged thread stops the pings as a wedged main loop does.
class Heartbeat {
public:
    using Clock = std::chrono::steady_clock;

    explicit Heartbeat(const char* name) : name_(name) {}
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // Progress at `now`; the next beat comes within `within`. Any thread.
    void beat(Clock::duration within, Clock::time_point now = Clock::now());
    // No promise any more: the thread ended on purpose, or never started.
    void retire();
    // True when a promise is broken at `now`.
    bool late(Clock::time_point now = Clock::now()) const;
    // Time since the last beat (zero before the first).
    Clock::duration silentFor(Clock::time_point now = Clock::now()) const;
    const char* name() const { return name_; }

private:
    static constexpr int64_t kNone = INT64_MAX;
    const char* name_;
    std::atomic<int64_t> lastNs_{0};
    std::atomic<int64_t> deadlineNs_{kNone};
};

}  // namespace ondrel::notify
