// The simulated air: the seven operations over the shared medium, between
// threads and between processes, and what a crash leaves behind.
#include "gpio/sim/air.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "gpio/common/precise_wait.h"
#include "gpio/gpio.h"
#include "gpio/sim/medium.h"
#include "support.h"

namespace {

using ondrel::air::AirStatus;
using ondrel::air::Edge;
using ondrel::air::Medium;
using ondrel::test::Child;
using ondrel::test::eventually;

class AirTest : public ::testing::Test {
protected:
    void SetUp() override { air_ = ondrel::test::privateAirName(); }
    void TearDown() override { Medium::remove(air_); }

    std::unique_ptr<Medium> join() {
        std::string error;
        auto m = Medium::attach(air_, &error);
        EXPECT_TRUE(m) << error;
        return m;
    }

    // The backend of this process on the test's air. The backend joins one
    // air per process, as a program does: each test runs in a process of its
    // own under CTest.
    bool setUpBackend() {
        const std::string joined = ondrel::air::attachedAir();
        if (!joined.empty() && joined != air_) {
            return false;
        }
        // Before the backend starts any thread.
        setenv("ONDREL_SIM_AIR", air_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
        unsetenv("ONDREL_SIM_SETUP");               // NOLINT(concurrency-mt-unsafe)
        return wiringPiSetup() != -1;
    }

    std::vector<std::string> env() const { return {"ONDREL_SIM_AIR=" + air_}; }

    std::string air_;
};

#define SET_UP_BACKEND_OR_SKIP()                                                       \
    do {                                                                               \
        if (!ondrel::air::attachedAir().empty() && ondrel::air::attachedAir() != air_) \
            GTEST_SKIP() << "needs a process of its own: run it alone, as CTest does"; \
        ASSERT_TRUE(setUpBackend());                                                   \
    } while (0)

// Stamps that a real clock would not give: every microsecond's fraction set,
// so that a handler that read the clock instead would show.
std::vector<uint64_t> oddStamps(size_t n) {
    std::vector<uint64_t> s;
    uint64_t t = (ondrel::timing::monotonicNs() / 1000 + 100) * 1000 + 7;
    for (size_t i = 0; i < n; i++) {
        s.push_back(t);
        t += 350'123 + 1000 * (i % 7);
    }
    return s;
}

// --- within one process ------------------------------------------------------

std::atomic<unsigned> gCalls{0};
unsigned gSeen[1000];

void recordMicros() {
    const unsigned n = gCalls.load(std::memory_order_relaxed);
    if (n < 1000) {
        gSeen[n] = micros();
    }
    gCalls.store(n + 1, std::memory_order_release);
}

TEST_F(AirTest, HandlerSeesEachEdgeStampAsMicros) {
    SET_UP_BACKEND_OR_SKIP();
    // Outside a handler micros() is the monotonic clock (with wrap-around).
    const auto before = static_cast<unsigned>(ondrel::timing::monotonicNs() / 1000);
    EXPECT_LE(micros() - before, 10'000'000u);

    ASSERT_EQ(wiringPiISR(7, 3, recordMicros), 0);
    auto tx = join();
    const int slot = tx->addTransmitter(-1);
    const std::vector<uint64_t> stamps = oddStamps(200);
    for (size_t i = 0; i < stamps.size(); i++) {
        ASSERT_TRUE(tx->setLevel(slot, i % 2 == 0 ? 1 : 0, stamps[i]));
        tx->wakeReaders();
    }
    ASSERT_TRUE(eventually([] { return gCalls.load(std::memory_order_acquire) >= 200; }));
    EXPECT_EQ(gCalls.load(), 200u);
    for (size_t i = 0; i < stamps.size(); i++) {
        EXPECT_EQ(gSeen[i], static_cast<unsigned>(stamps[i] / 1000)) << "edge " << i;
    }
    EXPECT_EQ(ondrel::air::lostEdges(), 0u);
}

std::atomic<int> gInside{0};
std::atomic<bool> gOverlap{false};
std::mutex gTidsMutex;
std::set<long> gTids7;
std::set<long> gTids3;
std::atomic<unsigned> gCalls7{0};
std::atomic<unsigned> gCalls3{0};

void noteCall(std::set<long>* tids, std::atomic<unsigned>* calls) {
    if (gInside.fetch_add(1) != 0) {
        gOverlap = true;
    }
    {
        std::lock_guard<std::mutex> g(gTidsMutex);
        tids->insert(syscall(SYS_gettid));
    }
    ondrel::timing::waitMicroseconds(20);  // long enough for an overlap to show
    gInside.fetch_sub(1);
    calls->fetch_add(1);
}
void onPin7A() { noteCall(&gTids7, &gCalls7); }
void onPin7B() { noteCall(&gTids7, &gCalls7); }
void onPin3() { noteCall(&gTids3, &gCalls3); }

int threadCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
        n += e->d_name[0] != '.';
    }
    closedir(d);
    return n;
}

TEST_F(AirTest, RegisteringAgainKeepsOneThreadPerPinAndCallsNeverOverlap) {
    SET_UP_BACKEND_OR_SKIP();
    ASSERT_EQ(wiringPiISR(7, 3, onPin7A), 0);
    ASSERT_EQ(wiringPiISR(3, 3, onPin3), 0);
    pinMode(1, 1);
    int threads = 0;
    constexpr unsigned kEdges = 400;
    for (unsigned i = 0; i < kEdges; i++) {
        digitalWrite(1, i % 2 == 0 ? 1 : 0);
        delayMicroseconds(30);
        // Counted once sending has begun: the sending thread's keep-awake
        // helper starts with its first wait (where real-time priority is
        // allowed).
        if (i == 1) {
            threads = threadCount();
        }
        if (i % 10 == 0) {
            // As a send does before and after its frames.
            ASSERT_EQ(wiringPiISR(7, 3, i % 20 == 0 ? onPin7B : onPin7A), 0);
        }
    }
    ASSERT_TRUE(eventually([] { return gCalls7 >= kEdges && gCalls3 >= kEdges; }));
    EXPECT_EQ(gCalls7.load(), kEdges);
    EXPECT_EQ(gCalls3.load(), kEdges);
    EXPECT_FALSE(gOverlap.load());
    std::lock_guard<std::mutex> g(gTidsMutex);
    EXPECT_EQ(gTids7.size(), 1u);
    EXPECT_EQ(gTids3.size(), 1u);
    EXPECT_NE(*gTids7.begin(), *gTids3.begin());
    EXPECT_EQ(threadCount(), threads);
    const auto census = ondrel::air::census(air_);
    EXPECT_EQ(census.receivers, 2u);
    EXPECT_EQ(census.transmitters, 1u);
}

std::atomic<bool> gRelease{false};
std::atomic<unsigned> gHeldCalls{0};

void heldUpOnce() {
    if (gHeldCalls.fetch_add(1) == 0) {
        while (!gRelease.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

TEST_F(AirTest, EdgesLostBehindAHeldUpHandlerAreCounted) {
    SET_UP_BACKEND_OR_SKIP();
    ASSERT_EQ(wiringPiISR(7, 3, heldUpOnce), 0);
    auto tx = join();
    const int slot = tx->addTransmitter(-1);
    ASSERT_TRUE(tx->setLevel(slot, 1));
    tx->wakeReaders();
    ASSERT_TRUE(eventually([] { return gHeldCalls.load() == 1; }));
    // A whole ring and more while the handler is stuck in its first call.
    const uint64_t total = 1 + ondrel::air::kRingEntries + 5000;
    for (uint64_t i = 1; i < total; i++) {
        tx->setLevel(slot, i % 2 == 0 ? 1 : 0);
    }
    tx->wakeReaders();
    gRelease = true;
    ASSERT_TRUE(eventually([&] { return gHeldCalls.load() + ondrel::air::lostEdges() >= total; }));
    EXPECT_EQ(gHeldCalls.load() + ondrel::air::lostEdges(), total);
    EXPECT_GE(ondrel::air::lostEdges(), 5000u);
    AirStatus status;
    std::string error;
    ASSERT_TRUE(Medium::inspect(air_, &status, &error)) << error;
    uint64_t lostInTable = 0;
    for (const auto& s : status.slots) {
        if (s.role == ondrel::air::Role::Receiver) {
            lostInTable += s.lost;
        }
    }
    EXPECT_EQ(lostInTable, ondrel::air::lostEdges());
}

TEST_F(AirTest, WithNoThreadToBeHadAHandlerFailsAndASendGoesOnPlainly) {
    // In a process of its own, where no new thread can start: the handler's
    // and the sender's keep-awake spinner's failures are reported or worked
    // round, never thrown through the C functions.
    const auto r = ondrel::test::run({AIR_PEER, "starved", "7"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "isr -1\nsent, policy " + std::to_string(SCHED_OTHER) + "\n")
        << "back to ordinary scheduling once it sent";
    EXPECT_NE(r.err.find("simulated board: cannot start the handler thread of pin 7: "),
              std::string::npos)
        << r.err;
}

// --- between processes ---------------------------------------------------------

TEST_F(AirTest, AnotherProcessHearsEveryEdgeWithItsStamp) {
    Child listener({AIR_PEER, "listen", "7"}, env());
    std::string line;
    ASSERT_TRUE(listener.readLine(&line));
    ASSERT_EQ(line, "ready");
    auto tx = join();
    const int slot = tx->addTransmitter(1);
    const std::vector<uint64_t> stamps = oddStamps(300);
    for (size_t i = 0; i < stamps.size(); i++) {
        ASSERT_TRUE(tx->setLevel(slot, i % 2 == 0 ? 1 : 0, stamps[i]));
        tx->wakeReaders();
    }
    for (size_t i = 0; i < stamps.size(); i++) {
        ASSERT_TRUE(listener.readLine(&line)) << "edge " << i;
        EXPECT_EQ(line, std::to_string(i % 2 == 0 ? 1 : 0) + " " +
                            std::to_string(static_cast<unsigned>(stamps[i] / 1000)));
    }
    AirStatus status;
    std::string error;
    ASSERT_TRUE(Medium::inspect(air_, &status, &error));
    ASSERT_EQ(status.count(ondrel::air::Role::Receiver), 1u);
    EXPECT_EQ(status.slots.size(), 4u);  // two processes, each a member and one role
}

// Reads edges until one of the given level, or the patience runs out.
bool awaitLevel(Medium* rx, int slot, uint64_t* cursor, int level, Edge* seen = nullptr) {
    uint64_t lost = 0;
    const auto until = std::chrono::steady_clock::now() + ondrel::test::kPatience;
    while (std::chrono::steady_clock::now() < until) {
        Edge e{};
        while (rx->next(slot, cursor, &e, &lost)) {
            if (e.level == level) {
                if (seen != nullptr)
                    *seen = e;
                return true;
            }
        }
        rx->waitForEdges(slot, *cursor, 20);
    }
    return false;
}

TEST_F(AirTest, ATransmitterKilledWhileHighLeavesNothingWedged) {
    auto rx = join();
    const int rxSlot = rx->addReceiver(-1);
    uint64_t cursor = rx->writeIndex();
    Child holder({AIR_PEER, "hold", "1"}, env());
    std::string line;
    ASSERT_TRUE(holder.readLine(&line));
    ASSERT_EQ(line, "high");
    ASSERT_TRUE(awaitLevel(rx.get(), rxSlot, &cursor, 1));
    AirStatus status;
    std::string error;
    ASSERT_TRUE(Medium::inspect(air_, &status, &error));
    EXPECT_EQ(status.carrier, 1);

    kill(holder.pid(), SIGKILL);
    holder.wait();
    // The next process to join purges the dead one: its carrier falls.
    auto next = join();
    Edge fall{};
    ASSERT_TRUE(awaitLevel(rx.get(), rxSlot, &cursor, 0, &fall));
    ASSERT_TRUE(Medium::inspect(air_, &status, &error));
    EXPECT_EQ(status.carrier, 0);
    EXPECT_EQ(status.count(ondrel::air::Role::Transmitter), 0u);

    const int tx = next->addTransmitter(4);
    ASSERT_TRUE(next->setLevel(tx, 1));
    next->wakeReaders();
    Edge rise{};
    ASSERT_TRUE(awaitLevel(rx.get(), rxSlot, &cursor, 1, &rise));
    EXPECT_GE(rise.stampNs, fall.stampNs);
}

TEST_F(AirTest, AWriterKilledInsideAWriteLeavesNothingWedged) {
    auto rx = join();
    const int rxSlot = rx->addReceiver(-1);
    uint64_t cursor = rx->writeIndex();
    Child crasher({AIR_PEER, "crash-in-write", "1"}, env());
    const int st = crasher.wait();
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;

    // Run where a hang can be seen: a wedged lock would block for ever.
    auto done = std::async(std::launch::async, [this] {
        auto tx = join();
        const int slot = tx->addTransmitter(1);
        const bool rose = tx->setLevel(slot, 1);
        tx->wakeReaders();
        return rose;
    });
    if (done.wait_for(ondrel::test::kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "the writers' lock is wedged";
        std::_Exit(1);
    }
    // The half-written edge never counted: the carrier was off, and the
    // first edge after the crash is the new transmitter's rise.
    EXPECT_TRUE(done.get());
    Edge first{};
    uint64_t lost = 0;
    ASSERT_TRUE(eventually([&] { return rx->next(rxSlot, &cursor, &first, &lost); }));
    EXPECT_EQ(first.level, 1);
    EXPECT_EQ(lost, 0u);
}

TEST_F(AirTest, AnAirThatNobodyUsesIsRemoved) {
    {
        auto m = join();
        EXPECT_TRUE(ondrel::test::shmExists(air_));
    }
    EXPECT_FALSE(ondrel::test::shmExists(air_)) << "left by the last process to leave";

    EXPECT_EQ(ondrel::test::run({AIR_PEER, "setup"}, env()).status, 0);
    EXPECT_FALSE(ondrel::test::shmExists(air_)) << "left by a program at its exit";

    {
        Child holder({AIR_PEER, "hold", "1"}, env());
        std::string line;
        ASSERT_TRUE(holder.readLine(&line));
        kill(holder.pid(), SIGKILL);
        holder.wait();
    }
    // A killed process cannot clean up: whoever of its user looks next does
    // (another test's process, run side by side, may be first).
    EXPECT_EQ(ondrel::air::census(air_).transmitters, 0u);
    EXPECT_FALSE(ondrel::test::shmExists(air_)) << "a look at an air of the dead removes it";

    {
        Child holder({AIR_PEER, "hold", "1"}, env());
        std::string line;
        ASSERT_TRUE(holder.readLine(&line));
        kill(holder.pid(), SIGKILL);
        holder.wait();
    }
    const std::string other = air_.substr(0, ondrel::air::kMaxAirNameLength - 6) + "-other";
    std::string error;
    auto elsewhere = Medium::attach(other, &error);
    ASSERT_TRUE(elsewhere) << error;
    EXPECT_FALSE(ondrel::test::shmExists(air_)) << "joining any air of the user removes the dead's";
    const auto airs = Medium::listAirs();
    EXPECT_NE(std::find(airs.begin(), airs.end(), other), airs.end());
    EXPECT_EQ(std::find(airs.begin(), airs.end(), air_), airs.end());
    elsewhere.reset();
    EXPECT_FALSE(ondrel::test::shmExists(other));
}

// --- damage, other users' files, closed descriptors ---------------------------

TEST_F(AirTest, AProgramWithStandardOutputClosedLeavesTheAirIntact) {
    // It prints "ready" and a line per edge: before anything else was opened
    // as its fd 1, that went into the air.
    Child deaf({AIR_PEER, "listen", "7"}, env(), /*stdoutClosed=*/true);
    Child heard({AIR_PEER, "listen", "7"}, env());
    std::string line;
    ASSERT_TRUE(heard.readLine(&line));
    ASSERT_EQ(line, "ready");
    ASSERT_TRUE(eventually([&] { return ondrel::air::census(air_).receivers == 2; }));
    auto tx = join();
    const int slot = tx->addTransmitter(1);
    const std::vector<uint64_t> stamps = oddStamps(200);
    for (size_t i = 0; i < stamps.size(); i++) {
        ASSERT_TRUE(tx->setLevel(slot, i % 2 == 0 ? 1 : 0, stamps[i]));
        tx->wakeReaders();
    }
    for (size_t i = 0; i < stamps.size(); i++) {
        ASSERT_TRUE(heard.readLine(&line)) << "edge " << i;
        ASSERT_EQ(line, std::to_string(i % 2 == 0 ? 1 : 0) + " " +
                            std::to_string(static_cast<unsigned>(stamps[i] / 1000)));
    }
    const auto census = ondrel::air::census(air_);
    EXPECT_EQ(census.receivers, 2u);
    EXPECT_EQ(census.transmitters, 1u);
    EXPECT_EQ(kill(deaf.pid(), 0), 0) << "the deaf listener is still running";
}

// Writes bytes into an air's file; returns what they replaced.
std::string overwrite(const std::string& path, off_t at, const std::string& bytes) {
    std::string old(bytes.size(), '\0');
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(pread(fd, old.data(), old.size(), at), static_cast<ssize_t>(old.size()));
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return old;
}

std::string word(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

TEST_F(AirTest, ADamagedAirInUseIsRefusedAndNeverRebuilt) {
    Child listener({AIR_PEER, "listen", "7"}, env());
    std::string line;
    ASSERT_TRUE(listener.readLine(&line));
    ASSERT_EQ(line, "ready");
    const std::string path = ondrel::test::shmPath(air_);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    struct Case {
        const char* what;
        off_t at;  // -1: the file grows by a page
        uint32_t value;
        std::string reason;
    };
    const Case cases[] = {
        {"not an air", 0, 0xdeadbeef, "is damaged (it does not start as an air does)"},
        {"another version", 4, 99, "was made by a build of another version (layout 99, "},
        {"never finished", 8, 0, "is damaged (it was never finished)"},
        // The mutex's size, the word that differs between x86-64 and armhf.
        {"another ABI", 16, 4, "was made by a build for another ABI ("},
        {"another size", -1, 0,
         "is damaged (" + std::to_string(st.st_size + 4096) + " bytes, not " +
             std::to_string(st.st_size) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string saved;
        if (c.at >= 0) {
            saved = overwrite(path, c.at, word(c.value));
        } else {
            ASSERT_EQ(truncate(path.c_str(), st.st_size + 4096), 0);
        }
        std::string error;
        EXPECT_FALSE(Medium::attach(air_, &error));
        EXPECT_NE(error.find("air '" + air_ + "' " + c.reason), std::string::npos) << error;
        EXPECT_NE(error.find("processes still use it"), std::string::npos) << error;
        EXPECT_NE(error.find("'rm " + path + "'"), std::string::npos) << error;
        AirStatus status;
        EXPECT_FALSE(Medium::inspect(air_, &status, &error)) << "a look never rebuilds";
        const auto r = ondrel::test::run({AIR_PEER, "setup"}, env());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        ASSERT_TRUE(ondrel::test::shmExists(air_));
        if (c.at >= 0) {
            overwrite(path, c.at, saved);
        } else {
            ASSERT_EQ(truncate(path.c_str(), st.st_size), 0);
        }
    }
    // Never rebuilt under the listener: it still hears the air.
    auto tx = join();
    const int slot = tx->addTransmitter(1);
    const uint64_t stamp = oddStamps(1)[0];
    ASSERT_TRUE(tx->setLevel(slot, 1, stamp));
    tx->wakeReaders();
    ASSERT_TRUE(listener.readLine(&line));
    EXPECT_EQ(line, "1 " + std::to_string(static_cast<unsigned>(stamp / 1000)));

    // Once nobody uses it, the next process to join rebuilds it (or, run
    // beside other tests, another process of the user removes it first).
    tx.reset();
    overwrite(path, 0, word(0xdeadbeef));
    kill(listener.pid(), SIGKILL);
    listener.wait();
    EXPECT_TRUE(join());
}

TEST_F(AirTest, AReceiverWhoseSlotIsTakenStopsAndSaysSoOnce) {
    Child listener({AIR_PEER, "listen", "7"}, env());
    std::string line;
    ASSERT_TRUE(listener.readLine(&line));
    ASSERT_EQ(line, "ready");
    const std::string tasks = "/proc/" + std::to_string(listener.pid()) + "/task";
    auto threads = [&] {
        int n = 0;
        if (DIR* d = opendir(tasks.c_str())) {
            while (const dirent* e = readdir(d)) {
                n += e->d_name[0] != '.';
            }
            closedir(d);
        }
        return n;
    };
    const int before = threads();
    kill(listener.pid(), SIGUSR1);
    ASSERT_TRUE(listener.readLine(&line));
    EXPECT_EQ(line, "isr 0") << "registered again while it hears";
    // The table (and the ring's start) zeroed: as if another process had
    // taken the listener's slot. It lies past byte 128 on every ABI.
    overwrite(ondrel::test::shmPath(air_), 128, std::string(65536, '\0'));
    EXPECT_TRUE(eventually([&] { return threads() == before - 1; }))
        << "the reader thread ends instead of spinning";
    kill(listener.pid(), SIGUSR1);
    ASSERT_TRUE(listener.readLine(&line));
    EXPECT_EQ(line, "isr -1") << "a registration that would hear nothing is no success";
    kill(listener.pid(), SIGKILL);
    listener.wait();
    const std::string err = listener.errors();
    const std::string said = "pin 7 no longer hears air '" + air_ + "'";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << "said once: " << err;
}

// Bytes written over a live segment once made a reader count the nonsense of
// its edge count as lost edges, and ondrel listen said so as a number: the
// count is checked against the ring before anything is counted.
TEST_F(AirTest, AReaderOfANonsenseEdgeCountCountsNothingAndSaysTheAirIsDamaged) {
    struct Case {
        const char* what;
        uint64_t count;  // UINT64_MAX: back to 0 from where the reader is
        const char* reason;
    };
    const Case cases[] = {
        {"far ahead", 0x5deece66d1234567ull, "is not what its ring holds"},
        {"gone back", UINT64_MAX, "went back from 6 to 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Medium::remove(air_);
        auto tx = join();
        auto rx = join();
        const int txSlot = tx->addTransmitter(-1);
        const int rxSlot = rx->addReceiver(-1);
        uint64_t cursor = rx->writeIndex();
        for (int i = 0; i < 6; i++) {
            ASSERT_TRUE(tx->setLevel(txSlot, i % 2 == 0 ? 1 : 0));
        }
        Edge e{};
        uint64_t lost = 0;
        while (rx->next(rxSlot, &cursor, &e, &lost)) {
        }
        ASSERT_EQ(cursor, 6u);
        tx->scribbleEdgeCountForTests(c.count == UINT64_MAX ? 0 : c.count);
        EXPECT_FALSE(rx->next(rxSlot, &cursor, &e, &lost));
        EXPECT_EQ(lost, 0u) << "no nonsense counted as lost";
        EXPECT_NE(rx->damage().find(c.reason), std::string::npos) << rx->damage();
        EXPECT_FALSE(rx->waitForEdges(rxSlot, cursor, 1000)) << "a damaged ring stops its reader";
        if (c.count != UINT64_MAX) {
            // A count of 0 is one an air may have; only its reader knows better.
            AirStatus status;
            std::string error;
            EXPECT_FALSE(Medium::inspect(air_, &status, &error)) << "never shown as a number";
            EXPECT_NE(error.find("air '" + air_ + "' is damaged (its count of edges, " +
                                 std::to_string(c.count) + ", is not what its ring holds)"),
                      std::string::npos)
                << error;
            EXPECT_NE(error.find("processes still use it"), std::string::npos) << error;
        }
    }
}

TEST_F(AirTest, AnAirTruncatedUnderItsUsersCutsThemOffWithAMessage) {
    Child listener({AIR_PEER, "listen", "7"}, env());
    std::string line;
    ASSERT_TRUE(listener.readLine(&line));
    ASSERT_EQ(line, "ready");
    ASSERT_EQ(truncate(ondrel::test::shmPath(air_).c_str(), 0), 0);
    const std::string cut = "air '" + air_ + "' was truncated by another process";
    const std::string stopped = "pin 7 no longer hears air '" + air_ + "'";
    EXPECT_TRUE(eventually([&] {
        const std::string err = listener.errors();
        return err.find(cut) != std::string::npos && err.find(stopped) != std::string::npos;
    })) << listener.errors();
    // Alive, not killed by SIGBUS; and no longer holding the air.
    kill(listener.pid(), SIGTERM);
    const int st = listener.wait();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "status " << st;
    EXPECT_TRUE(join()) << "rebuilt by the next to join";
}

TEST_F(AirTest, AnAirIsItsUsersAloneAndAFileThatIsNotIsRefused) {
    const std::string path = ondrel::test::shmPath(air_);
    {
        const mode_t umaskBefore = umask(0);
        auto m = join();
        umask(umaskBefore);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_NE(path.find("." + std::to_string(geteuid()) + "." + air_), std::string::npos);
    }
    // Files that another user could have put there: each is left as it is.
    struct Case {
        const char* what;
        std::function<bool()> make;  // false: cannot be made here
        std::string reason;
    };
    // Made elsewhere and renamed into place: a plain file of ours under the
    // air's name would be swept away by a test beside this one.
    auto plainFile = [&](mode_t mode, uid_t owner) {
        const std::string made = "/dev/shm/air-test-file." + std::to_string(getpid());
        const int fd = open(made.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        bool ok = fd >= 0 && ftruncate(fd, 4096) == 0 && fchmod(fd, mode) == 0;
        if (ok && owner != geteuid()) {
            ok = fchown(fd, owner, static_cast<gid_t>(-1)) == 0;
        }
        close(fd);
        ok = ok && rename(made.c_str(), path.c_str()) == 0;
        unlink(made.c_str());
        return ok;
    };
    const Case cases[] = {
        {"open to every user", [&] { return plainFile(0666, geteuid()); },
         "can be used by other users (mode 0666, not 0600)"},
        {"another user's", [&] { return plainFile(0600, 65534); }, "belongs to "},
        {"a symbolic link", [&] { return symlink("/dev/null", path.c_str()) == 0; },
         "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.make()) {
            unlink(path.c_str());
            std::printf("not tried (needs root here): %s\n", c.what);
            continue;
        }
        struct stat before {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        std::string error;
        EXPECT_FALSE(Medium::attach(air_, &error));
        EXPECT_NE(error.find("refusing air '" + air_ + "': " + path + " " + c.reason),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find("one user"), std::string::npos) << error;
        AirStatus status;
        EXPECT_FALSE(Medium::inspect(air_, &status, &error));
        const auto r = ondrel::test::run({AIR_PEER, "setup"}, env());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0) << "left where it was";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        unlink(path.c_str());
    }
}

struct SetupCase {
    const char* what;
    std::vector<std::string> env;
    const char* error;  // what stderr holds, "" for nothing
};

TEST_F(AirTest, SetupFailsOnRequestAndForABadAirName) {
    const std::string tooLong(ondrel::air::kMaxAirNameLength + 1, 'a');
    const SetupCase cases[] = {
        {"failure asked for", {"ONDREL_SIM_SETUP=fail"}, ""},
        {"unknown setup setting",
         {"ONDREL_SIM_SETUP=sometimes"},
         "ONDREL_SIM_SETUP='sometimes' is neither"},
        {"slash in the name", {"ONDREL_SIM_AIR=a/b"}, "invalid ONDREL_SIM_AIR 'a/b'"},
        {"space in the name", {"ONDREL_SIM_AIR=a b"}, "invalid ONDREL_SIM_AIR 'a b'"},
        {"name too long", {"ONDREL_SIM_AIR=" + tooLong}, "invalid ONDREL_SIM_AIR"},
        {"empty name", {"ONDREL_SIM_AIR="}, "ONDREL_SIM_AIR is set but empty"},
        {"control characters in the name",
         {"ONDREL_SIM_AIR=a\x1b[2Jb\nc"},
         "invalid ONDREL_SIM_AIR 'a\\x1b[2Jb\\x0ac'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> e = env();
        e.insert(e.end(), c.env.begin(), c.env.end());
        const auto r = ondrel::test::run({AIR_PEER, "setup"}, e);
        EXPECT_EQ(r.status, 1);
        if (c.error[0] == '\0') {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
        EXPECT_FALSE(ondrel::test::shmExists(air_));
    }
    EXPECT_EQ(ondrel::test::run({AIR_PEER, "setup"}, env()).status, 0);
}

}  // namespace
