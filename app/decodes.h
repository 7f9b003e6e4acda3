// Decodes taken from the class the moment it publishes them, through its
// opt-in decode hook, into a bounded queue that the tool's own thread reads.
// The hook runs on the board's edge-handler thread and must never block:
// it copies the decode into a free slot, or counts a drop when there is none,
// and wakes the reader through an eventfd (app/wake.h), so the reader sleeps
// in poll() instead of polling the class.
#ifndef ONDREL_APP_DECODES_H
#define ONDREL_APP_DECODES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/wake.h"
#include "library/Ondrel.h"

namespace ondrel::app {

// One decode with the times it was published at.
struct Received {
    Ondrel::Decode decode;
    int64_t wallUs = 0;    // UTC, us since 1970
    uint32_t boardUs = 0;  // micros() of the edge that completed it
};

// A bounded single-producer, single-consumer queue of decodes. push() is for
// one thread (the edge handler's), pop() and wait() for one other.
class DecodeQueue {
public:
    // With a wake-up of its own.
    explicit DecodeQueue(size_t capacity = 256);
    // Raising `wake`, which outlives the queue; a consumer that waits for
    // this queue and others (app::EdgeQueue) gives them all the same one.
    DecodeQueue(size_t capacity, Wake& wake);
    ~DecodeQueue();
    DecodeQueue(const DecodeQueue&) = delete;
    DecodeQueue& operator=(const DecodeQueue&) = delete;

    // False, and the drop counted, when the queue is full. Never blocks.
    bool push(const Received& item) noexcept;
    // False when empty.
    bool pop(Received& item) noexcept;
    // Decodes dropped so far because the queue was full.
    uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

    // Sleeps until something was pushed or wake() was called since the last
    // wait, or for timeoutMs (-1: no limit). True when woken.
    bool wait(int timeoutMs);
    // Wakes wait(). Async-signal-safe, so a signal handler may call it.
    void wake() noexcept;
    // The wake-up that push() raises (the queue's own, or the one given).
    Wake& wakeup() noexcept { return *wake_; }

private:
    std::unique_ptr<Received[]> slots_;
    size_t capacity_;
    std::atomic<size_t> head_{0};  // next to pop; written by the consumer
    std::atomic<size_t> tail_{0};  // next to push; written by the producer
    std::atomic<uint64_t> dropped_{0};
    std::unique_ptr<Wake> ownWake_;
    Wake* wake_;
};

// Installs the class's decode hook into a queue for its lifetime. The hook is
// class-wide: a newer source replaces an older one, and an older one's end
// leaves a newer one's hook in place. Once the destructor returns, no edge
// handler is inside the hook, so the queue may go at once.
class DecodeSource {
public:
    explicit DecodeSource(DecodeQueue& queue);
    ~DecodeSource();
    DecodeSource(const DecodeSource&) = delete;
    DecodeSource& operator=(const DecodeSource&) = delete;
};

}  // namespace ondrel::app

#endif
