// Clean-frame sending on the simulated air, whose board raises the sending
// thread to real-time priority while it sends (where the system allows it):
// a send leaves that as the board set it, so that the next one, on the same
// thread or another, is raised too.
#include "app/sender.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "gpio/gpio.h"
#include "library/Ondrel.h"

namespace {

bool realtimeAllowed() {
    bool allowed = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        allowed = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    }).join();
    return allowed;
}

class SenderOnTheAir : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string air = "sender-test-" + std::to_string(getpid());
        setenv("ONDREL_SIM_AIR", air.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
        ASSERT_EQ(wiringPiSetup(), 0);
    }
};

TEST_F(SenderOnTheAir, EverySendOnAnyThreadRunsAtTheBoardsRealTimePriority) {
    if (!realtimeAllowed()) {
        GTEST_SKIP() << "real-time priority refused here (needs root or CAP_SYS_NICE)";
    }
    Ondrel radio;
    // Set up on this thread, sent from others: the thread that writes sends.
    radio.enableTransmit(1);
    ondrel::app::SendCommand command;
    command.value = 21;
    command.repeat = 2;
    for (int i = 0; i < 3; i++) {
        int policy = -1;
        std::thread([&] {
            const ondrel::app::SendReport report = ondrel::app::sendClean(radio, command, 1);
            EXPECT_GT(report.sent, 0);
            // Within 50 ms of its last wait the thread is still sending.
            policy = sched_getscheduler(0);
        }).join();
        EXPECT_EQ(policy, SCHED_FIFO) << "send " << i + 1;
    }
}

}  // namespace
