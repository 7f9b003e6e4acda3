#include "app/edgetap.h"

#include <mutex>

#include "gpio/board.h"
#include "library/Ondrel.h"

namespace ondrel::app {

namespace {

// A batch period under 1 ms would have the consumer spin.
EdgeWakeRule checked(EdgeWakeRule rule) {
    rule.batchMs = rule.batchMs < 1 ? 1 : rule.batchMs;
    return rule;
}

size_t roundedCapacity(size_t capacity) {
    size_t c = 2;
    while (c < capacity && c <= (SIZE_MAX >> 1)) {
        c <<= 1;
    }
    return c;
}

}  // namespace

EdgeQueue::EdgeQueue(size_t capacity, EdgeWakeRule rule)
    : rule_(checked(rule)),
      slots_(new Edge[roundedCapacity(capacity)]),
      mask_(roundedCapacity(capacity) - 1),
      ownWake_(std::make_unique<Wake>()),
      wake_(ownWake_.get()) {}

EdgeQueue::EdgeQueue(size_t capacity, EdgeWakeRule rule, Wake& wake)
    : rule_(checked(rule)),
      slots_(new Edge[roundedCapacity(capacity)]),
      mask_(roundedCapacity(capacity) - 1),
      wake_(&wake) {}

EdgeQueue::~EdgeQueue() = default;

bool EdgeQueue::push(const Edge& edge) noexcept {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    const size_t used = tail - head_.load(std::memory_order_acquire);
    if (used > mask_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        wake_->raise();  // the consumer must learn of the drop, and make room
        return false;
    }
    slots_[tail & mask_] = edge;
    // Sequentially consistent, with the load of asleep_ after it: either the
    // consumer that is going to sleep sees this edge, or this sees it asleep.
    tail_.store(tail + 1, std::memory_order_seq_cst);
    const bool asleep = asleep_.load(std::memory_order_seq_cst) &&
                        asleep_.exchange(false, std::memory_order_seq_cst);
    if (asleep || edge.durationUs > rule_.gapUs || used + 1 == (mask_ + 1) / 2) {
        wake_->raise();
    }
    return true;
}

bool EdgeQueue::pop(Edge& edge) noexcept {
    const size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) {
        return false;
    }
    edge = slots_[head & mask_];
    head_.store(head + 1, std::memory_order_release);
    return true;
}

size_t EdgeQueue::drain(uint32_t nowUs, EdgeSink& sink) {
    size_t n = 0;
    Edge e;
    while (pop(e)) {
        sink.onEdge(e);
        lastEdgeUs_ = e.endUs;
        n++;
    }
    haveLast_ = haveLast_ || n != 0;
    if (idleAt(nowUs)) {
        sink.onIdle(nowUs);
    }
    return n;
}

size_t EdgeQueue::drain(uint32_t nowUs, const std::vector<EdgeSink*>& sinks) {
    size_t n = 0;
    Edge e;
    while (pop(e)) {
        for (EdgeSink* s : sinks) {
            s->onEdge(e);
        }
        lastEdgeUs_ = e.endUs;
        n++;
    }
    haveLast_ = haveLast_ || n != 0;
    if (idleAt(nowUs)) {
        for (EdgeSink* s : sinks) {
            s->onIdle(nowUs);
        }
    }
    return n;
}

// False when nowUs is before the last edge handed over. An edge idleForUs
// back or more is forgotten, so that the clock's wrap never makes an old
// edge look ahead.
bool EdgeQueue::idleAt(uint32_t nowUs) noexcept {
    if (!haveLast_) {
        return true;
    }
    const uint32_t since = nowUs - lastEdgeUs_;
    if (since >= 0x80000000u) {
        return false;
    }
    if (since >= rule_.idleForUs) {
        haveLast_ = false;
    }
    return true;
}

int EdgeQueue::timeoutMs(uint32_t nowUs) noexcept {
    if (head_.load(std::memory_order_relaxed) != tail_.load(std::memory_order_acquire)) {
        return 0;
    }
    // A clock read before the last edge counts as recent too.
    const uint32_t since = nowUs - lastEdgeUs_;
    if (haveLast_ && (since < rule_.idleForUs || since >= 0x80000000u)) {
        return rule_.batchMs;
    }
    haveLast_ = false;
    asleep_.store(true, std::memory_order_seq_cst);
    if (head_.load(std::memory_order_relaxed) != tail_.load(std::memory_order_seq_cst)) {
        asleep_.store(false, std::memory_order_relaxed);
        return 0;
    }
    return -1;
}

namespace {

// The source whose tap is installed; a source that another replaced leaves
// the tap alone when it ends.
std::mutex edgeSourceMutex;
const EdgeSource* installedEdgeSource = nullptr;

}  // namespace

EdgeSource::EdgeSource(EdgeQueue& queue) : queue_(queue) {
    const std::lock_guard<std::mutex> lock(edgeSourceMutex);
    Ondrel::setEdgeTap(onTap, this);
    installedEdgeSource = this;
}

EdgeSource::~EdgeSource() {
    const std::lock_guard<std::mutex> lock(edgeSourceMutex);
    if (installedEdgeSource == this) {
        Ondrel::setEdgeTap(nullptr, nullptr);
        installedEdgeSource = nullptr;
    }
}

void EdgeSource::onTap(uint32_t nowUs, uint32_t durationUs, void* context) {
    auto* self = static_cast<EdgeSource*>(context);
    const int changedTo = board::edgeLevel();
    // The level the edge changed the line to; the line held the other one.
    const uint8_t to = changedTo >= 0 ? static_cast<uint8_t>(changedTo != 0)
                                      : static_cast<uint8_t>(self->lastLevel_ ^ 1u);
    self->lastLevel_ = to;
    Edge e;
    e.endUs = nowUs;
    e.durationUs = durationUs;
    e.level = static_cast<uint8_t>(to ^ 1u);
    self->queue_.push(e);
}

}  // namespace ondrel::app
