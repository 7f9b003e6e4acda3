#include "app/decodes.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "gpio/gpio.h"

namespace ondrel::app {

DecodeQueue::DecodeQueue(size_t capacity)
    : slots_(new Received[capacity < 1 ? 1 : capacity]), capacity_(capacity < 1 ? 1 : capacity) {
    eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

DecodeQueue::~DecodeQueue() { close(eventFd_); }

bool DecodeQueue::push(const Received& item) noexcept {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        wake();  // the reader must learn of the drop even if it missed the rest
        return false;
    }
    slots_[tail % capacity_] = item;
    tail_.store(tail + 1, std::memory_order_release);
    wake();
    return true;
}

bool DecodeQueue::pop(Received& item) noexcept {
    const size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) {
        return false;
    }
    item = slots_[head % capacity_];
    head_.store(head + 1, std::memory_order_release);
    return true;
}

bool DecodeQueue::wait(int timeoutMs) {
    pollfd p{eventFd_, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR && timeoutMs < 0);
    if (n <= 0) {
        // A signal ends a bounded wait early; its handler has called wake()
        // or the caller looks again anyway.
        return n < 0;
    }
    uint64_t count;
    while (read(eventFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    return true;
}

void DecodeQueue::wake() noexcept {
    const uint64_t one = 1;
    // Only a counter at its limit fails, and then a wake is pending anyway.
    const ssize_t written = write(eventFd_, &one, sizeof one);
    (void)written;
}

namespace {

void onDecode(const Ondrel::Decode& decode, void* context) {
    Received item;
    item.decode = decode;
    item.boardUs = micros();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    item.wallUs = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    static_cast<DecodeQueue*>(context)->push(item);
}

}  // namespace

DecodeSource::DecodeSource(DecodeQueue& queue) { Ondrel::setDecodeHook(onDecode, &queue); }

DecodeSource::~DecodeSource() { Ondrel::setDecodeHook(nullptr, nullptr); }

}  // namespace ondrel::app
