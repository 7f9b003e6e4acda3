// The wake-up of a consumer thread that sleeps until a producer (the edge
// handler's thread, a signal handler) has something for it: an eventfd. One
// Wake may serve several queues, so that one thread waits for all of them.
#ifndef ONDREL_APP_WAKE_H
#define ONDREL_APP_WAKE_H

#include <atomic>

namespace ondrel::app {

class Wake {
public:
    // Throws std::system_error when no eventfd can be had.
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    // Wakes wait(), now or at its next call. Never blocks, and makes one
    // system call per wait at most however often it is raised meanwhile.
    // Async-signal-safe.
    void raise() noexcept;

    // Sleeps until raise() was called since the last wait, or for timeoutMs
    // (-1: no limit; a signal ends a bounded wait early). True when raised.
    // One thread waits; after it returns, that thread looks at every queue
    // this Wake serves.
    bool wait(int timeoutMs);

    // Readable while raised, for a poll() of the caller's own; wait(0)
    // then takes the wake-up.
    int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> raised_{false};
};

}  // namespace ondrel::app

#endif
