#include "gpio/common/precise_wait.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>

namespace ondrel::timing {
namespace {

// Sleep to this far before the deadline, then spin: a wake-up from sleep is
// late by tens of us on a virtual machine, and the spin absorbs that.
constexpr uint64_t kSpinNs = 100'000;

// Timer slack is per thread: every thread that waits asks for the tightest.
void tightenTimerSlack() {
    thread_local bool done = false;
    if (!done) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        done = true;
    }
}

void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    asm volatile("yield");
#endif
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// Keeping the sender's CPU awake. On a virtual machine an idle vCPU halts,
// and its timer wake-up then goes through the host, late by up to
// milliseconds; a lowest-priority thread spinning on the same CPU keeps it
// running and costs the sender nothing, since any other thread preempts it.
// It spins only while the sender waits (until kAwakeNs after its last wait),
// then sleeps until the next one.
constexpr uint64_t kAwakeNs = 50'000'000;

struct KeepAwake {
    std::atomic<bool> enabled{false};  // the spinner runs
    std::atomic<bool> wanted{true};    // keepSenderCpuAwake()
    std::atomic<uint64_t> lastWaitNs{0};
    std::atomic<uint32_t> sleeping{0};  // futex word: 1 while the spinner sleeps
    int cpu = -1;                       // written before enabled, read after
};

KeepAwake& keepAwake() {
    static KeepAwake* k = new KeepAwake;  // the spinner uses it until the process ends
    return *k;
}

thread_local bool tSender = false;

cpu_set_t* originalCpus() {
    static cpu_set_t* set = new cpu_set_t;
    return set;
}
std::atomic<bool> gPinned{false};

void spin(KeepAwake* k) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(k->cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
    for (;;) {
        uint64_t now = 0;
        do {
            for (int i = 0; i < 256; i++) {
                cpuPause();
            }
            now = monotonicNs();
        } while (now - std::min(now, k->lastWaitNs.load(std::memory_order_relaxed)) < kAwakeNs);
        k->sleeping.store(1, std::memory_order_seq_cst);
        // A wait that began meanwhile saw sleeping == 0 and did not wake us:
        // look once more before sleeping.
        if (monotonicNs() - std::min(monotonicNs(), k->lastWaitNs.load(std::memory_order_seq_cst)) >=
            kAwakeNs) {
            while (k->sleeping.load(std::memory_order_seq_cst) == 1) {
                futex(&k->sleeping, FUTEX_WAIT_PRIVATE, 1);
            }
        }
        k->sleeping.store(0, std::memory_order_relaxed);
    }
}

void noteSenderWait() {
    KeepAwake& k = keepAwake();
    if (!tSender || !k.enabled.load(std::memory_order_relaxed) ||
        !k.wanted.load(std::memory_order_relaxed)) {
        return;
    }
    k.lastWaitNs.store(monotonicNs(), std::memory_order_seq_cst);
    if (k.sleeping.load(std::memory_order_seq_cst) == 1) {
        k.sleeping.store(0, std::memory_order_seq_cst);
        futex(&k.sleeping, FUTEX_WAKE_PRIVATE, 1);
    }
}

void sleepUntil(uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000u);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void waitUntilNs(uint64_t deadlineNs) {
    tightenTimerSlack();
    uint64_t now = monotonicNs();
    if (now >= deadlineNs) {
        return;
    }
    if (deadlineNs - now > kSpinNs) {
        noteSenderWait();
        sleepUntil(deadlineNs - kSpinNs);
    }
    while (monotonicNs() < deadlineNs) {
        cpuPause();
    }
}

void waitMicroseconds(unsigned int us) {
    // The deadline is taken at each call, so a late return never shortens the
    // next phase: the sum of the phases is never short either.
    waitUntilNs(monotonicNs() + static_cast<uint64_t>(us) * 1000u);
}

void prepareSendingThread() {
    tightenTimerSlack();
    // Real-time priority removes the remaining slack and keeps other work off
    // the sender's CPU while it sleeps; without the right to it we carry on.
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
        return;  // measured: the spinner below helps only a real-time sender
    }
    tSender = true;
    static std::mutex mutex;
    std::lock_guard<std::mutex> guard(mutex);
    KeepAwake& k = keepAwake();
    if (k.enabled.load()) {
        return;
    }
    // Pinned, so that the spinner keeps awake the CPU that the sender sleeps on.
    const int cpu = sched_getcpu();
    if (cpu < 0 || gPinned.load() ||
        pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), originalCpus()) != 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
        return;
    }
    gPinned.store(true);
    k.cpu = cpu;
    k.lastWaitNs.store(monotonicNs());
    k.enabled.store(true);
    std::thread(spin, &k).detach();
}

void keepSenderCpuAwake(bool on) { keepAwake().wanted.store(on); }

void releaseThreadFromSender() {
    if (gPinned.load()) {
        pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), originalCpus());
    }
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy == SCHED_FIFO) {
        param.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
}

}  // namespace ondrel::timing
