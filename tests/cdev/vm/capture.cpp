// Records the edges of one line through the kernel's GPIO character device
// (independently of the backend under test) and checks them against the
// nominal protocol-1 waveform of a code: BITS bits then sync, REPEATS times.
//
//   cdev-vm-capture CHIPNODE OFFSET CODE BITS REPEATS PULSE_US TOLERANCE_US [MAX_OUTSIDE]
//
// Prints "ready" once the line is watched, then one line of figures. Status 0
// when every edge came, in order, each phase within the tolerance.
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "args.h"

int main(int argc, char* argv[]) {
    if (argc != 8 && argc != 9) {
        std::fprintf(
            stderr,
            "usage: cdev-vm-capture CHIPNODE OFFSET CODE BITS REPEATS PULSE_US TOLERANCE_US "
            "[MAX_OUTSIDE]\n");
        return 2;
    }
    long long offset = 0, codeArg = 0, bitsArg = 0, repeats = 0, pulse = 0, tolerance = 0;
    if (!numberArg(argv[2], offset) || !numberArg(argv[3], codeArg) ||
        !numberArg(argv[4], bitsArg) || !numberArg(argv[5], repeats) ||
        !numberArg(argv[6], pulse) || !numberArg(argv[7], tolerance)) {
        return 2;
    }
    // Phases that may fall outside the tolerance (none, unless given).
    long long maxOutside = 0;
    if (argc == 9 && !numberArg(argv[8], maxOutside)) {
        return 2;
    }
    const auto code = static_cast<uint32_t>(codeArg);
    const auto bits = static_cast<int>(bitsArg);

    // The phases between edges: every high and low, but the last low, which
    // no edge ends.
    std::vector<int64_t> nominal;
    for (long long r = 0; r < repeats; r++) {
        for (int b = bits - 1; b >= 0; b--) {
            const bool one = ((code >> b) & 1u) != 0;
            nominal.push_back(pulse * (one ? 3 : 1));
            nominal.push_back(pulse * (one ? 1 : 3));
        }
        nominal.push_back(pulse);
        nominal.push_back(pulse * 31);
    }
    nominal.pop_back();
    const size_t expectedEdges = nominal.size() + 1;

    const int chip = open(argv[1], O_RDWR | O_CLOEXEC);
    if (chip < 0) {
        std::fprintf(stderr, "cdev-vm-capture: cannot open %s: %s\n", argv[1],
                     errnoText(errno).c_str());
        return 1;
    }
    gpio_v2_line_request req{};
    req.offsets[0] = static_cast<__u32>(offset);
    req.num_lines = 1;
    std::strcpy(req.consumer, "cdev-vm-capture");
    req.config.flags =
        GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    req.event_buffer_size = 1024;
    if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) != 0) {
        std::fprintf(stderr, "cdev-vm-capture: cannot request line: %s\n",
                     errnoText(errno).c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<gpio_v2_line_event> got;
    // Nothing for 20 s before the first edge, or 2 s after one, ends it.
    int timeoutMs = 20000;
    while (got.size() < expectedEdges) {
        pollfd p{req.fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            break;
        }
        gpio_v2_line_event ev[64];
        const ssize_t n = read(req.fd, ev, sizeof ev);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), ev, ev + static_cast<size_t>(n) / sizeof ev[0]);
        timeoutMs = 2000;
    }

    bool ok = got.size() == expectedEdges;
    size_t wrongOrder = 0, outside = 0;
    int64_t worst = 0;
    std::vector<int64_t> deviations;
    for (size_t i = 0; i < got.size(); i++) {
        const __u32 want =
            i % 2 == 0 ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
        if (got[i].id != want || got[i].line_seqno != i + 1) {
            wrongOrder++;
        }
        if (i + 1 < got.size() && i < nominal.size()) {
            const int64_t us =
                static_cast<int64_t>(got[i + 1].timestamp_ns - got[i].timestamp_ns) / 1000;
            const int64_t d = us - nominal[i];
            deviations.push_back(d < 0 ? -d : d);
            worst = std::max(worst, d < 0 ? -d : d);
            if (d < -tolerance || d > tolerance) {
                outside++;
            }
        }
    }
    std::sort(deviations.begin(), deviations.end());
    const int64_t p50 = deviations.empty() ? 0 : deviations[deviations.size() / 2];
    const int64_t p99 = deviations.empty() ? 0 : deviations[deviations.size() * 99 / 100];
    ok = ok && wrongOrder == 0 && static_cast<long long>(outside) <= maxOutside;
    std::printf(
        "edges %zu of %zu, out of order %zu, phases outside +-%lld us %zu, |deviation| us p50 %lld "
        "p99 %lld max %lld\n",
        got.size(), expectedEdges, wrongOrder, static_cast<long long>(tolerance), outside,
        static_cast<long long>(p50), static_cast<long long>(p99), static_cast<long long>(worst));
    return ok ? 0 : 1;
}
