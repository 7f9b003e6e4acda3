// The precise wait's sending mode: real-time priority, the pin and the
// spinner last only while a thread sends.
#include "gpio/common/precise_wait.h"

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support.h"

namespace {

using ondrel::test::eventually;
using ondrel::timing::monotonicNs;

double processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int cpusAllowed() {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    return CPU_COUNT(&set);
}

TEST(PreciseWait, IsNeverShort) {
    for (const unsigned us : {0u, 1u, 99u, 100u, 101u, 350u, 1050u}) {
        const uint64_t start = monotonicNs();
        ondrel::timing::waitMicroseconds(us);
        EXPECT_GE(monotonicNs() - start, us * 1000ull) << us << " us";
    }
}

TEST(PreciseWait, TheSendingThreadIsRealTimeAndPinnedOnlyWhileItSends) {
    // On a thread of its own: the test's main thread keeps its scheduling.
    std::thread([] {
        const int cpus = cpusAllowed();
        ondrel::timing::prepareSendingThread();
        for (int i = 0; i < 20; i++) {
            ondrel::timing::waitMicroseconds(350);
        }
        if (sched_getscheduler(0) != SCHED_FIFO) {
            GTEST_SKIP() << "real-time priority refused here (needs root or CAP_SYS_NICE)";
        }
        EXPECT_EQ(cpusAllowed(), 1);
        // No wait for a while: back as it was, and no CPU is burnt.
        EXPECT_TRUE(eventually([] { return sched_getscheduler(0) == SCHED_OTHER; }));
        EXPECT_EQ(cpusAllowed(), cpus);
        EXPECT_TRUE(eventually([] {
            const double before = processCpuMs();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return processCpuMs() - before < 20;
        })) << "the spinner still spins";
        // The next transmission raises it again.
        ondrel::timing::waitMicroseconds(350);
        EXPECT_EQ(sched_getscheduler(0), SCHED_FIFO);
        EXPECT_EQ(cpusAllowed(), 1);
    }).join();
}

// A program may set its pins up on one thread and send from another: the
// thread that writes the pin is the one raised, and the one that had the
// role goes back as it was at once, though it still waits.
TEST(PreciseWait, TheRoleMovesToTheThreadThatWritesThePin) {
    std::atomic<pid_t> firstTid{0};
    std::atomic<int> firstPolicy{-1};
    std::atomic<int> firstPolicyAfter{-1};
    std::atomic<bool> moved{false};
    std::thread first([&] {
        ondrel::timing::noteSendingThread();  // what a backend's write does
        ondrel::timing::waitMicroseconds(350);
        firstPolicy = sched_getscheduler(0);
        firstTid = static_cast<pid_t>(syscall(SYS_gettid));
        while (!moved) {
            ondrel::timing::waitMicroseconds(350);
        }
        ondrel::timing::waitMicroseconds(350);
        firstPolicyAfter = sched_getscheduler(0);
    });
    while (firstTid == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (firstPolicy != SCHED_FIFO) {
        moved = true;
        first.join();
        GTEST_SKIP() << "real-time priority refused here (needs root or CAP_SYS_NICE)";
    }
    int secondPolicy = -1;
    int secondCpus = -1;
    int firstWhileSecondSends = -1;
    std::thread second([&] {
        ondrel::timing::noteSendingThread();
        ondrel::timing::waitMicroseconds(350);
        secondPolicy = sched_getscheduler(0);
        secondCpus = cpusAllowed();
        firstWhileSecondSends = sched_getscheduler(firstTid);
    });
    second.join();
    moved = true;
    first.join();
    EXPECT_EQ(secondPolicy, SCHED_FIFO);
    EXPECT_EQ(secondCpus, 1);
    EXPECT_EQ(firstWhileSecondSends, SCHED_OTHER) << "the thread that sent before";
    EXPECT_EQ(firstPolicyAfter, SCHED_OTHER);
}

}  // namespace
