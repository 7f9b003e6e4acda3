#include "app/decodes.h"

#include <ctime>
#include <mutex>

#include "gpio/gpio.h"

namespace ondrel::app {

DecodeQueue::DecodeQueue(size_t capacity)
    : slots_(new Received[capacity < 1 ? 1 : capacity]),
      capacity_(capacity < 1 ? 1 : capacity),
      ownWake_(std::make_unique<Wake>()),
      wake_(ownWake_.get()) {}

DecodeQueue::DecodeQueue(size_t capacity, Wake& wake)
    : slots_(new Received[capacity < 1 ? 1 : capacity]),
      capacity_(capacity < 1 ? 1 : capacity),
      wake_(&wake) {}

DecodeQueue::~DecodeQueue() = default;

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

bool DecodeQueue::wait(int timeoutMs) { return wake_->wait(timeoutMs); }

void DecodeQueue::wake() noexcept { wake_->raise(); }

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

// The source whose hook is installed; a source that another replaced leaves
// the hook alone when it ends.
std::mutex decodeSourceMutex;
const DecodeSource* installedDecodeSource = nullptr;

}  // namespace

DecodeSource::DecodeSource(DecodeQueue& queue) {
    const std::lock_guard<std::mutex> lock(decodeSourceMutex);
    Ondrel::setDecodeHook(onDecode, &queue);
    installedDecodeSource = this;
}

DecodeSource::~DecodeSource() {
    const std::lock_guard<std::mutex> lock(decodeSourceMutex);
    if (installedDecodeSource == this) {
        Ondrel::setDecodeHook(nullptr, nullptr);
        installedDecodeSource = nullptr;
    }
}

}  // namespace ondrel::app
