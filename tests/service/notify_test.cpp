// The manager's notifications, received on a socket that the test binds in
// place of the manager's.
#include "service/notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "fake_manager.h"

namespace {

using ondrel_test::FakeManager;
using ondrel_test::setEnv;

struct Message {
    const char* name;
    std::function<bool()> send;
    const char* datagram;
};

// send makes one call and passes on its result; datagram is the exact text due. A break would
// start another assignment in the datagram, so status() has to turn it into a space.
const Message kMessages[] = {
    {"ready", [] { return ondrel::notify::ready(); }, "READY=1"},
    {"reloading", [] { return ondrel::notify::reloading(); }, "RELOADING=1"},
    {"stopping", [] { return ondrel::notify::stopping(); }, "STOPPING=1"},
    {"watchdogPing", [] { return ondrel::notify::watchdogPing(); }, "WATCHDOG=1"},
    {"status", [] { return ondrel::notify::status("connected\nto mqtt://localhost"); },
     "STATUS=connected to mqtt://localhost"},
};

TEST(Notify, EachMessageReachesTheManagersSocket) {
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
        // Built anew on each pass: its destructor unsets NOTIFY_SOCKET and closes the socket
        // before the next kind is bound.
        const FakeManager manager(abstract);
        EXPECT_TRUE(ondrel::notify::enabled());
        for (const Message& m : kMessages) {
            SCOPED_TRACE(m.name);
            EXPECT_TRUE(m.send());
            EXPECT_EQ(manager.receive(), m.datagram);
        }
    }
}

TEST(Notify, WithoutAManagerNothingIsSentAndEveryCallSaysSo) {
    // The test runner's own environment may hold one.
    setEnv("NOTIFY_SOCKET", nullptr);
    EXPECT_FALSE(ondrel::notify::enabled());
    for (const Message& m : kMessages) {
        SCOPED_TRACE(m.name);
        EXPECT_FALSE(m.send());
    }
}

TEST(Notify, WatchdogIntervalIsHalfTheManagersTimeoutAndOnlyForThisProcess) {
    const std::string self = std::to_string(getpid());
    const std::string other = std::to_string(getpid() + 1);
    struct Case {
        const char* usec;  // nullptr: unset
        const char* pid;   // nullptr: unset
        long long intervalUs;
    };
    // Half in whole microseconds: 20000000 gives 10000000, and 3 gives 1. Without WATCHDOG_PID the
    // timeout counts for this process; another pid, a missing or unreadable number, or 0 gives an
    // interval of 0.
    const Case cases[] = {
        {"20000000", self.c_str(), 10000000},
        {"20000000", nullptr, 10000000},
        {"3", self.c_str(), 1},
        {"20000000", other.c_str(), 0},  // a watchdog meant for the parent
        {nullptr, nullptr, 0},
        {"soon", self.c_str(), 0},
        {"0", self.c_str(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + (c.pid ? c.pid : "-"));
        setEnv("WATCHDOG_USEC", c.usec);
        setEnv("WATCHDOG_PID", c.pid);
        EXPECT_EQ(ondrel::notify::watchdogInterval().count(), c.intervalUs);
    }
    setEnv("WATCHDOG_USEC", nullptr);
    setEnv("WATCHDOG_PID", nullptr);
}

TEST(Heartbeat, APromiseIsBrokenOnlyOnceItsTimeIsOver) {
    using namespace std::chrono_literals;
    using Clock = ondrel::notify::Heartbeat::Clock;
    ondrel::notify::Heartbeat beat("receiver");
    // The times are worked out from t0 and passed in, so the test never sleeps.
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(beat.late(t0 + 1h)) << "no promise made yet";
    beat.beat(1s, t0);
    EXPECT_FALSE(beat.late(t0 + 1s));
    // The deadline itself still counts as kept; one nanosecond later is late.
    EXPECT_TRUE(beat.late(t0 + 1s + 1ns));
    EXPECT_EQ(beat.silentFor(t0 + 3s), std::chrono::seconds(3));
    // A longer promise (a long send) holds for as long as it says.
    beat.beat(20s, t0 + 2s);
    // Counted from the second beat: 2 s + 20 s = 22 s, still kept at that moment and broken at 23
    // s.
    EXPECT_FALSE(beat.late(t0 + 22s));
    EXPECT_TRUE(beat.late(t0 + 23s));
    beat.retire();
    // Far past the 22 s promised, and yet not late: retire() withdraws the promise.
    EXPECT_FALSE(beat.late(t0 + 1h)) << "a thread that ended on purpose";
    EXPECT_STREQ(beat.name(), "receiver");
}

}  // namespace
