#include "gpio/common/precise_wait.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

namespace ondrel::timing {
namespace {

// Sleep to this far before the deadline, then spin: a wake-up from sleep is
// late by tens of us on a virtual machine, and the spin absorbs that.
constexpr uint64_t kSpinNs = 100'000;

// A sending thread that has not waited for this long has stopped sending
// (the longest phase of the protocols is 10.85 ms): it goes back to ordinary
// scheduling and the spinner below stops.
constexpr uint64_t kSendingNs = 50'000'000;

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

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// While a thread sends, it runs at real-time priority, pinned to its CPU,
// and a lowest-priority (SCHED_IDLE) thread spins on that CPU. On a virtual
// machine an idle vCPU halts, and its timer wake-up then goes through the
// host, late by up to milliseconds; the spinner keeps the CPU running and
// costs the sender nothing, since any other thread preempts it. Once the
// sender has not waited for kSendingNs, the spinner puts it back as it was
// and sleeps until the next transmission: nothing stays real-time or spins
// between transmissions, so a program that busy-polls after sending does not
// hog a CPU at real-time priority.
struct Sending {
    std::mutex mutex;      // starting and stopping; the fields below without atomics
    pid_t tid = 0;         // the sending thread
    cpu_set_t original{};  // its CPUs before it was pinned
    bool haveOriginal = false;
    bool spinnerStarted = false;

    std::atomic<pid_t> senderTid{0};  // the thread that sends, once one has written
    std::atomic<bool> realtimeRefused{false};
    std::atomic<bool> active{false};  // the sender is raised and pinned
    std::atomic<int> cpu{-1};
    std::atomic<bool> keepAwake{true};
    std::atomic<uint64_t> lastWaitNs{0};
    std::atomic<uint32_t> spinnerSleeping{0};  // futex word
};

// Held while a thread holds Sending::mutex: a signal handler that writes a
// pin (a program that drives its transmitter low before it ends) comes here
// through noteSendingThread(), and must not find the mutex taken by the
// thread it interrupted. Faults stay deliverable.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t held;
        sigfillset(&held);
        for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
            sigdelset(&held, fault);
        }
        pthread_sigmask(SIG_BLOCK, &held, &before_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before_{};
};

// Leaked: the spinner uses it until the process ends.
Sending& sending() {
    static Sending* s = new Sending;
    return *s;
}

// The calling thread's id, asked of the kernel once per thread.
pid_t myTid() {
    thread_local pid_t tid = 0;
    if (tid == 0) {
        tid = threadId();
    }
    return tid;
}

bool isSendingThread() { return sending().senderTid.load(std::memory_order_relaxed) == myTid(); }

void* spinThread(void* s);

// On the sending thread, under s.mutex.
void startSending(Sending& s) {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
        s.realtimeRefused.store(true);  // measured: without it the spinner does not help
        return;
    }
    s.tid = threadId();
    const int cpu = sched_getcpu();
    if (cpu >= 0 && sched_getaffinity(0, sizeof s.original, &s.original) == 0) {
        s.haveOriginal = true;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        s.cpu.store(cpu);
    }
    s.lastWaitNs.store(monotonicNs(), std::memory_order_seq_cst);
    s.active.store(true, std::memory_order_seq_cst);
    if (!s.spinnerStarted) {
        // pthread_create, not std::thread, whose failure (EAGAIN at a thread
        // limit) would throw through the C seam. Without the spinner nothing
        // would put the sender back after sending: it goes back at once and
        // sends as it would without real-time priority.
        pthread_t thread{};
        if (pthread_create(&thread, nullptr, spinThread, &s) != 0) {
            sched_param normal{};
            sched_setscheduler(0, SCHED_OTHER, &normal);
            if (s.haveOriginal) {
                sched_setaffinity(0, sizeof s.original, &s.original);
            }
            s.active.store(false, std::memory_order_seq_cst);
            s.realtimeRefused.store(true);
            return;
        }
        pthread_detach(thread);
        s.spinnerStarted = true;
    } else if (s.spinnerSleeping.load(std::memory_order_seq_cst) != 0) {
        s.spinnerSleeping.store(0, std::memory_order_seq_cst);
        futex(&s.spinnerSleeping, FUTEX_WAKE_PRIVATE, 1, nullptr);
    }
}

// Under s.mutex, on the spinner's thread, or on a thread that takes the role.
void stopSending(Sending& s) {
    sched_param param{};
    sched_setscheduler(s.tid, SCHED_OTHER, &param);
    if (s.haveOriginal) {
        sched_setaffinity(s.tid, sizeof s.original, &s.original);
    }
    s.active.store(false, std::memory_order_seq_cst);
}

bool idle(const Sending& s) {
    const uint64_t now = monotonicNs();
    return now - std::min(now, s.lastWaitNs.load(std::memory_order_seq_cst)) >= kSendingNs;
}

void spin(Sending* s) {
    // A program's signal handler (one that drives its pin low, say) runs on
    // its own threads, never here, where it could find s->mutex held.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    sched_param param{};
    sched_setscheduler(0, SCHED_IDLE, &param);
    for (;;) {
        int pinnedTo = -1;
        while (!idle(*s)) {
            const int cpu = s->cpu.load();
            if (cpu >= 0 && cpu != pinnedTo) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                sched_setaffinity(0, sizeof one, &one);
                pinnedTo = cpu;
            }
            if (s->keepAwake.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 256; i++) {
                    cpuPause();
                }
            } else {
                const timespec tick{0, 10'000'000};
                nanosleep(&tick, nullptr);
            }
        }
        {
            std::lock_guard<std::mutex> guard(s->mutex);
            if (idle(*s) && s->active.load()) {
                stopSending(*s);
            }
        }
        // Until the next transmission starts.
        s->spinnerSleeping.store(1, std::memory_order_seq_cst);
        while (!s->active.load(std::memory_order_seq_cst) &&
               s->spinnerSleeping.load(std::memory_order_seq_cst) != 0) {
            futex(&s->spinnerSleeping, FUTEX_WAIT_PRIVATE, 1, nullptr);
        }
        s->spinnerSleeping.store(0, std::memory_order_seq_cst);
    }
}

void* spinThread(void* s) {
    spin(static_cast<Sending*>(s));
    return nullptr;
}

// Each wait of the sending thread keeps the transmission going, or starts a
// new one: after the deadline was taken, so the system calls cost nothing.
void noteSenderWait() {
    Sending& s = sending();
    s.lastWaitNs.store(monotonicNs(), std::memory_order_seq_cst);
    if (!s.active.load(std::memory_order_seq_cst) &&
        !s.realtimeRefused.load(std::memory_order_relaxed)) {
        const SignalsHeld held;
        std::lock_guard<std::mutex> guard(s.mutex);
        // Still the sender: a thread that has just handed the role on may
        // come here from a wait that began before, and would take the
        // real-time priority back from the thread that sends now.
        if (!s.active.load() && s.senderTid.load() == myTid()) {
            startSending(s);
        }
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
    if (isSendingThread()) {
        noteSenderWait();
    }
    if (monotonicNs() >= deadlineNs) {
        return;
    }
    const uint64_t now = monotonicNs();
    if (deadlineNs - now > kSpinNs) {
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

namespace {

// The calling thread takes the sending role; the thread that had it, raised
// and pinned while it sent, goes back as it was.
void takeSendingRole() {
    Sending& s = sending();
    const pid_t me = myTid();
    if (s.senderTid.load() == me) {
        return;
    }
    const SignalsHeld held;
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.active.load() && s.tid != me) {
        stopSending(s);
    }
    s.senderTid.store(me);
}

}  // namespace

void prepareSendingThread() {
    tightenTimerSlack();
    takeSendingRole();
    noteSenderWait();
}

void noteSendingThread() {
    if (!isSendingThread()) {
        takeSendingRole();
    }
}

void keepSenderCpuAwake(bool on) { sending().keepAwake.store(on); }

void releaseThreadFromSender() {
    Sending& s = sending();
    {
        const SignalsHeld held;
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.haveOriginal) {
            sched_setaffinity(0, sizeof s.original, &s.original);
        }
    }
    if (sched_getscheduler(0) == SCHED_FIFO) {
        sched_param param{};
        sched_setscheduler(0, SCHED_OTHER, &param);
    }
}

}  // namespace ondrel::timing
