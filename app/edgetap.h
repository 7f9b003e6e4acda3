// Every edge of the receive pin, from the class's edge tap to the consumers of
// app/edges.h: a bounded single-producer, single-consumer queue that the tap
// fills on the edge handler's thread, never blocking (a full queue drops the
// edge and counts it), and that one consumer thread drains into its sinks in
// order.
//
// A cheap receiver module puts thousands of noise edges a second on the pin,
// so the consumer is not woken for each. The queue wakes it at once for what
// must not wait: the first edge after it went to sleep, an edge that ends a
// long level (the frame or package before that gap is complete), a queue half
// full, a drop. Otherwise, while edges come and for a while after the last
// one, the consumer looks every few milliseconds (timeoutMs()), so a sink that
// waits for a gap to end a package hears of it through onIdle() in time.
//
// The consumer's loop, waiting for decodes and edges together:
//
//   Wake wake;
//   DecodeQueue decodes(1024, wake);
//   EdgeQueue edges(8192, {}, wake);
//   DecodeSource decodeSource(decodes);
//   EdgeSource edgeSource(edges);
//   for (;;) {
//       wake.wait(edges.timeoutMs(micros()));   // or the sooner of it and another deadline
//       while (decodes.pop(item)) { ... }
//       edges.drain(micros(), sink);
//       if (edges.dropped() != seen) { ... say so ... }
//   }
#ifndef ONDREL_APP_EDGETAP_H
#define ONDREL_APP_EDGETAP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/edges.h"
#include "app/wake.h"

namespace ondrel::app {

// When the queue wakes its consumer, and how often the consumer looks.
struct EdgeWakeRule {
    // An edge that ends a level held longer than this (us) wakes the
    // consumer at once. The default is the class's separation limit: a
    // frame's sync gap, and any longer silence.
    uint32_t gapUs = 4600;
    // While edges come, the consumer looks this often (ms, at least 1)
    // rather than at each edge.
    int batchMs = 5;
    // After the last edge the consumer keeps looking (its sinks get
    // onIdle()) this long (us); then it sleeps until the next edge.
    uint32_t idleForUs = 100000;
};

class EdgeQueue {
public:
    // Room for `capacity` edges (rounded up to a power of two, at least 2),
    // with a wake-up of its own or one shared with other queues (which
    // outlives this one).
    explicit EdgeQueue(size_t capacity = 8192, EdgeWakeRule rule = {});
    EdgeQueue(size_t capacity, EdgeWakeRule rule, Wake& wake);
    ~EdgeQueue();
    EdgeQueue(const EdgeQueue&) = delete;
    EdgeQueue& operator=(const EdgeQueue&) = delete;

    // --- the producer's side: one thread, the edge handler's ---------------

    // False, and the drop counted, when the queue is full. Never blocks.
    bool push(const Edge& edge) noexcept;

    // --- the consumer's side: one other thread ------------------------------

    // Edges dropped so far because the queue was full.
    uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    // False when empty.
    bool pop(Edge& edge) noexcept;
    // Hands every queued edge to the sinks, in order (each edge to every
    // sink before the next edge), then calls onIdle(nowUs) on each, unless
    // nowUs is before the last edge handed over (a clock read before an edge
    // that came meanwhile). nowUs is the board's micros(). The board may
    // still hand the queue an edge stamped before nowUs, as late as its
    // handler runs (on the simulated air up to about 5 ms). Returns the
    // number of edges.
    size_t drain(uint32_t nowUs, EdgeSink& sink);
    size_t drain(uint32_t nowUs, const std::vector<EdgeSink*>& sinks);
    // How long the consumer may sleep after a drain (ms): 0 when edges are
    // waiting; the batch period while edges come and for idleForUs after the
    // last one; else -1, until the next edge, which then wakes it.
    int timeoutMs(uint32_t nowUs) noexcept;
    // wakeup().wait(timeoutMs).
    bool wait(int timeoutMs) { return wake_->wait(timeoutMs); }
    Wake& wakeup() noexcept { return *wake_; }

    size_t capacity() const noexcept { return mask_ + 1; }

private:
    bool idleAt(uint32_t nowUs) noexcept;

    EdgeWakeRule rule_;
    std::unique_ptr<Edge[]> slots_;
    size_t mask_;
    std::unique_ptr<Wake> ownWake_;
    Wake* wake_;
    // Apart, so that the two threads do not share a cache line for them.
    alignas(64) std::atomic<size_t> tail_{0};  // next to push; written by the producer
    std::atomic<uint64_t> dropped_{0};
    alignas(64) std::atomic<size_t> head_{0};  // next to pop; written by the consumer
    // The consumer sleeps until the next edge: that edge wakes it.
    std::atomic<bool> asleep_{false};
    // The consumer's own.
    bool haveLast_ = false;
    uint32_t lastEdgeUs_ = 0;
};

// Installs the class's edge tap into a queue for its lifetime: each edge with
// the level the line held until it (from the board: gpio/board.h
// edgeLevel()). The tap is class-wide: a newer source replaces an older one,
// and an older one's end leaves a newer one's tap in place. Once the
// destructor returns no edge handler is inside the tap, so the queue may go
// at once.
//
// On a board that cannot tell an edge's level (wiringpi), levels alternate
// from the first edge, taken as the end of a low; an edge that board misses
// inverts them until it misses another.
class EdgeSource {
public:
    explicit EdgeSource(EdgeQueue& queue);
    ~EdgeSource();
    EdgeSource(const EdgeSource&) = delete;
    EdgeSource& operator=(const EdgeSource&) = delete;

private:
    static void onTap(uint32_t nowUs, uint32_t durationUs, void* context);

    EdgeQueue& queue_;
    uint8_t lastLevel_ = 0;  // the handler's: what the previous edge changed the line to
};

}  // namespace ondrel::app

#endif
