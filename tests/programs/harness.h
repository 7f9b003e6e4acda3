// Runs the built programs as black boxes: each test gets its own simulated
// air, starts processes on it, feeds it pulse files and reads back what the
// processes print and what went out on air.
#ifndef ONDREL_TESTS_PROGRAMS_HARNESS_H
#define ONDREL_TESTS_PROGRAMS_HARNESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ook.h"

namespace ondrel_test {

using namespace std::chrono_literals;

// Generous: a loaded 2-core machine running a sanitizer build must never
// turn a slow start into a failure.
constexpr std::chrono::milliseconds kTimeout = 30s;

// A real-time sender on a busy host now and then has a transmission spoiled
// by a stalled CPU: late phases, and a receiver that decodes nothing. A test
// that depends on one may send that many times in all, and again only when
// the recording shows that the host delayed the sender; a wrong result from
// frames that went out on time fails at once.
constexpr int kSendAttempts = 4;
void noteRetry(int attempt, const std::string& why);
// What a test skips with when the host held every attempt of a send up: the
// sender said so, as it must, and what went on air cannot be judged.
std::string notJudged(const std::string& why);

// Where the build put the programs under test, and the captures folder.
struct Programs {
    static const char* tamblor(int pin);  // 7 or 3
    static const char* vexmond(int pin);  // 1 or 4
    static const char* air();             // ondrel-air
    static const char* capturesDir();
};

// The pause after a report of Tamblor with this receive pin.
inline std::chrono::milliseconds reportPause(int pin) { return pin == 3 ? 300ms : 500ms; }

// How a process ended: an exit status, or the signal that killed it.
struct Ending {
    bool exited = false;
    int status = -1;  // exit status when exited
    int signal = 0;   // terminating signal otherwise
};
std::string describe(const Ending& ending);

// One child process with its standard output and error captured through
// pipes (a thread drains both, so a chatty child never blocks on a full pipe)
// and standard input from /dev/null. The destructor kills a child that is
// still running.
class Process {
public:
    struct Options {
        std::string program;
        std::vector<std::string> args;     // after argv[0]
        std::vector<std::string> env;      // NAME=VALUE, added to or replacing ours
        std::optional<std::string> argv0;  // default: program
        bool emptyArgv = false;            // execve with argv = { NULL }
    };

    explicit Process(const Options& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until standard output contains `text`; false on timeout or when
    // the output ended without it.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = kTimeout);

    // Waits for the process to end and for both pipes to reach their end;
    // nullopt on timeout (the process is then still running).
    std::optional<Ending> waitExit(std::chrono::milliseconds timeout = kTimeout);

    // Sends a signal, then reaps the process (SIGKILL if it outlives the
    // timeout) and returns how it ended.
    Ending stop(int signal = SIGTERM, std::chrono::milliseconds timeout = kTimeout);

    std::string out() const;
    std::string err() const;

private:
    void drain();
    bool reap(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool pipesClosed_ = false;
    std::optional<Ending> ending_;
};

// Runs a program to its end and returns what it printed and how it ended. A
// program that has not ended within the timeout is killed and the test fails.
struct Outcome {
    std::string out;
    std::string err;
    Ending ending;
};
Outcome run(const Process::Options& options, std::chrono::milliseconds timeout = kTimeout);

// rtl_433 with `args`, reading the pulse file `file`. rtl_433 takes a sample
// rate and a frequency out of any part of its input's path that looks like
// one ("4K4" in a temporary folder /tmp/x-4K4 is 4.4 kHz, and no decoder
// works at that rate), so it is started in the file's folder and given the
// bare name, whose letters it leaves alone.
Outcome runRtl433(const std::string& rtl433, std::vector<std::string> args,
                  const std::string& file);

// A private, uniquely named air for one test, removed when the test ends, and
// a private temporary folder for its files. Every process started through
// the fixture runs on this air and is stopped at the end.
class AirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // NAME=VALUE pairs that put a process on this test's air.
    std::vector<std::string> airEnv(std::vector<std::string> extra = {}) const;
    // A path for a file of this test.
    std::string path(const std::string& name) const;
    // The name of this test's air, for a test that joins it itself.
    const std::string& airName() const { return air_; }

    // Starts a program on this air.
    Process& start(const std::string& program, std::vector<std::string> args = {},
                   std::vector<std::string> extraEnv = {});
    // Runs a program on this air to its end.
    Outcome runOnAir(const std::string& program, std::vector<std::string> args = {},
                     std::vector<std::string> extraEnv = {});

    // Processes registered as receivers, and pins set up as transmitters, on
    // this air right now.
    int receivers() const;
    int transmitters() const;
    // Waits until at least `count` receivers listen; fails the test if not.
    void waitForReceivers(int count);

    // Starts Tamblor (pin 7 or 3) and waits until it listens.
    Process& startTamblor(int pin, std::vector<std::string> args = {});

    // Writes the packages to a file and plays it into the air to its end.
    void play(const std::vector<Package>& packages, const std::string& name = "play.ook");
    void playFile(const std::string& file);

    // Records the air while `action` runs and returns what went on air. The
    // recorder listens before `action` starts and stops after it returns.
    template <typename Action>
    Recording record(Action&& action, const std::string& name = "record.ook") {
        beginRecording(name);
        action();
        return endRecording();
    }

    // Lets Tamblor finish with what it heard: waits (generously) until it has
    // printed `awaited`, then for longer than its pause after a report, so
    // that a line too many would be printed by then. Returns what it printed
    // and leaves it running.
    static std::string settle(Process& tamblor, int pin, const std::string& awaited,
                              std::chrono::milliseconds timeout = kTimeout);

private:
    void beginRecording(const std::string& name);
    Recording endRecording();

    std::string air_;
    std::string dir_;
    std::vector<std::unique_ptr<Process>> processes_;
    Process* recorder_ = nullptr;
    std::string recordFile_;
};

}  // namespace ondrel_test

#endif
