#include "app/wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ondrel::app {

Wake::Wake() {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

Wake::~Wake() { close(fd_); }

void Wake::raise() noexcept {
    // Once raised, the waiter has yet to clear the flag and then look at its
    // queues, so whatever was pushed before this call is seen without a
    // second write.
    if (raised_.exchange(true, std::memory_order_seq_cst)) {
        return;
    }
    const uint64_t one = 1;
    // Only a counter at its limit fails, and then a wake is pending anyway.
    const ssize_t written = write(fd_, &one, sizeof one);
    (void)written;
}

bool Wake::wait(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR && timeoutMs < 0);
    if (n <= 0) {
        // A signal ends a bounded wait early; its handler has called raise()
        // or the caller looks again anyway.
        return n < 0;
    }
    uint64_t count;
    while (read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    // Cleared before the caller looks at its queues: a producer that raises
    // after this writes again, and one that found it still set pushed before
    // it raised. An exchange, so that it reads from that producer's exchange
    // and its push is visible to the caller.
    raised_.exchange(false, std::memory_order_seq_cst);
    return true;
}

}  // namespace ondrel::app
