/*
 * Runs the programs under test as child processes and gives each test a simulated air and a
 * scratch folder of its own. A Process spawns its child with a filtered environment, and a reader
 * thread collects both output streams under a mutex, so that waiting callers wake on new text or
 * on the end of the pipes. AirTest creates the air's name and the folder in SetUp, hands the name
 * to each program it starts through ONDREL_SIM_AIR, and in TearDown stops the processes before it
 * removes either. Receivers and recorders must be on air before anything is sent, so the start
 * helpers wait until the air's census shows them.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "gpio/sim/air.h"

extern char** environ;

namespace ondrel_test {

namespace {

// Keeps ASCII letters and digits and turns the rest into dashes: "Remotes/CaptureReplay" becomes
// "Remotes-CaptureReplay".
std::string sanitized(const std::string& name) {
    std::string out;
    for (char c : name) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out += plain ? c : '-';
    }
    return out;
}

// Takes the code as an argument because posix_spawn returns its error instead of setting errno.
std::string errorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// An entry without '=' makes find return npos, and the whole string counts as the name.
std::string nameOf(const std::string& assignment) {
    return assignment.substr(0, assignment.find('='));
}

}  // namespace

// Any pin other than 3 selects the Tamblor-7 build; likewise below, any pin other than 4 selects
// Vexmond-1.
const char* Programs::tamblor(int pin) { return pin == 3 ? ONDREL_TAMBLOR_3 : ONDREL_TAMBLOR_7; }
const char* Programs::vexmond(int pin) { return pin == 4 ? ONDREL_VEXMOND_4 : ONDREL_VEXMOND_1; }
const char* Programs::air() { return ONDREL_AIR_TOOL; }
const char* Programs::capturesDir() { return ONDREL_CAPTURES_DIR; }

void noteRetry(int attempt, const std::string& why) {
    std::cout << "[   NOTE   ] attempt " << attempt << " of " << kSendAttempts << ": " << why
              << "; sending again\n"
              << std::flush;
}

std::string notJudged(const std::string& why) {
    return "the host held every send up, not judged: " + why;
}

std::string describe(const Ending& ending) {
    if (ending.exited) {
        return "exit status " + std::to_string(ending.status);
    }
    return "killed by signal " + std::to_string(ending.signal);
}

// Throws when the pipes or the child cannot be made. Once it returns, the object owns the child,
// the two read ends and the reader thread.
Process::Process(const Options& options) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps these ends out of other children started meanwhile; a stray copy of a
    // write end would hold the pipe open after this child is gone. The dup2 actions below make
    // copies without the flag, so the child keeps its own stdout and stderr.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe: " + errorText(errno));
    }

    // Our environment, less every board setting a caller may have left, plus
    // the test's own: each process sees exactly the air and setup it is given.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        const std::string assignment = *e;
        // rfind with position 0 can only match at the start, so this is a prefix test.
        bool replaced = assignment.rfind("ONDREL_SIM_", 0) == 0;
        for (const std::string& mine : options.env) {
            // An inherited variable that the test also sets is dropped, so the child never finds
            // two entries of one name.
            replaced = replaced || nameOf(mine) == nameOf(assignment);
        }
        if (!replaced) {
            env.push_back(assignment);
        }
    }
    env.insert(env.end(), options.env.begin(), options.env.end());

    std::vector<std::string> args;
    // With emptyArgv the child's argument list holds nothing but the terminating null. Otherwise
    // argv0 may differ from the program, which alone decides what is executed.
    if (!options.emptyArgv) {
        args.push_back(options.argv0.value_or(options.program));
        args.insert(args.end(), options.args.begin(), options.args.end());
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // argv and envp point into the strings of `args` and `env`, so neither vector may change from
    // here until posix_spawn has returned.
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads its stdin meets end of file at once instead of waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    const int rc =
        posix_spawn(&pid_, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or drain() would never see end of file on either
    // pipe.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("cannot start " + options.program + ": " + errorText(rc));
    }
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    // Started last, since drain() reads outFd_ and errFd_ as soon as it runs.
    reader_ = std::thread([this] { drain(); });
}

Process::~Process() {
    // A child that is still running is killed and reaped, which also lets its pipes end so that
    // the join below can finish. The join is required: destroying a joinable std::thread
    // terminates the program.
    if (!ending_) {
        kill(pid_, SIGKILL);
        reap(kTimeout);
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

// Runs on the reader thread until both pipes are at their end. Reading both together keeps a child
// from blocking on one full pipe while the other is being awaited.
void Process::drain() {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (pollfd& p : fds) {
            // A closed pipe has fd -1, which poll ignores. A hangup shows in revents without being
            // asked for, and the read below then returns what is left, or 0 at the end.
            if (p.fd < 0 || p.revents == 0) {
                continue;
            }
            const ssize_t n = read(p.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // End of file and any read error other than an interruption both retire the pipe.
            if (n <= 0) {
                close(p.fd);
                p.fd = -1;
                open--;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            (p.fd == outFd_ ? out_ : err_).append(buffer, static_cast<size_t>(n));
            changed_.notify_all();
        }
    }
    // Also reached when poll itself fails, so waiters are released rather than left to their
    // timeouts.
    std::lock_guard<std::mutex> lock(mutex_);
    pipesClosed_ = true;
    changed_.notify_all();
}

// Searches everything printed since the start, so text that came before the call matches at once.
// The wait also ends when the pipes close; the second find then tells a match from a child that
// ended without printing the text.
bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return out_.find(text) != std::string::npos || pipesClosed_;
    }) && out_.find(text) != std::string::npos;
}

// Polls every 5 ms, because waitpid has no timeout of its own. Returns true once ending_ is set,
// false if the child still runs at the deadline; a zero timeout still checks once.
bool Process::reap(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            Ending e;
            e.exited = WIFEXITED(status);
            // A child killed by SIGKILL gives exited false, status -1 and signal 9; one that
            // returns 2 gives exited true, status 2 and signal 0.
            e.status = e.exited ? WEXITSTATUS(status) : -1;
            e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            ending_ = e;
            return true;
        }
        // With no child left to wait for, a default Ending is stored so that later calls neither
        // wait for nor signal this pid again.
        if (r < 0 && errno != EINTR) {
            ending_ = Ending{};
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

std::optional<Ending> Process::waitExit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so a known ending is reused.
    if (!ending_ && !reap(timeout)) {
        return std::nullopt;
    }
    // The output is complete only once both pipes are at their end; a child
    // of the process could hold them open, so this wait is bounded too.
    std::unique_lock<std::mutex> lock(mutex_);
    // The timeout starts afresh here, so the call may take up to twice its value. The ending is
    // returned even if the pipes are still open.
    changed_.wait_for(lock, timeout, [&] { return pipesClosed_; });
    return ending_;
}

// Asks with the given signal first and falls back to SIGKILL after the timeout. A child already
// reaped is not signalled, since its pid may belong to another process by then; the stored ending
// is returned instead.
Ending Process::stop(int signal, std::chrono::milliseconds timeout) {
    if (!ending_) {
        kill(pid_, signal);
        if (!reap(timeout)) {
            kill(pid_, SIGKILL);
            reap(timeout);
        }
    }
    return waitExit(timeout).value_or(Ending{});
}

// Returns a copy made under the lock, because the reader thread may be appending at the same time.
std::string Process::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

Outcome runRtl433(const std::string& rtl433, std::vector<std::string> args,
                  const std::string& file) {
    // "/tmp/x/a.ook" splits into the folder "/tmp/x/" and the name "a.ook"; a bare name is read
    // from the current folder.
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    Process::Options o;
    o.program = "/bin/sh";
    // "sh" fills $0 and the folder $1; after the shift, "$@" is the program and its arguments,
    // each kept whole even with spaces. exec replaces the shell, so the ending reported is the
    // program's own. The program is looked up after the cd, so a relative path to it would be
    // resolved from the recording's folder.
    o.args = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", folder, rtl433};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.args.push_back("-r");
    o.args.push_back("./" + name);
    return run(o);
}

Outcome run(const Process::Options& options, std::chrono::milliseconds timeout) {
    Process p(options);
    Outcome r;
    // waitExit also waits for the pipes to end, so the output copied below is normally complete.
    // On a timeout the test is marked failed, yet the caller still gets whatever was printed
    // before the kill.
    if (const auto ending = p.waitExit(timeout)) {
        r.ending = *ending;
    } else {
        ADD_FAILURE() << options.program << " still running after " << timeout.count() << " ms";
        r.ending = p.stop(SIGKILL);
    }
    r.out = p.out();
    r.err = p.err();
    return r;
}

// --- AirTest -----------------------------------------------------------------

void AirTest::SetUp() {
    static std::atomic<int> serial{0};
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Unique across the parallel test processes (pid) and within one (serial);
    // the test's name only helps a reader of `ondrel-air status`.
    std::string name = sanitized(std::string(info->test_suite_name()) + "-" + info->name());
    // Cutting the name cannot make two airs equal, because the pid and the serial come before it.
    if (name.size() > 40) {
        name.resize(40);
    }
    air_ = "t" + std::to_string(getpid()) + "-" + std::to_string(serial++) + "-" + name;

    std::string dir = (std::filesystem::temp_directory_path() / "ondrel-programs-XXXXXX").string();
    // mkdtemp replaces the X's in place. dir_ is set only on success, so after a failure TearDown
    // finds it empty and removes no folder.
    if (mkdtemp(dir.data()) == nullptr) {
        FAIL() << "mkdtemp: " << errorText(errno);
    }
    dir_ = dir;
}

void AirTest::TearDown() {
    // recorder_ points at an element of processes_, so it is cleared before that vector is.
    if (recorder_ != nullptr) {
        recorder_->stop(SIGINT);
        recorder_ = nullptr;
    }
    for (auto& p : processes_) {
        p->stop(SIGKILL);
    }
    processes_.clear();
    ondrel::air::removeAir(air_);
    if (!dir_.empty()) {
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument instead of
        // throwing from TearDown.
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::vector<std::string> AirTest::airEnv(std::vector<std::string> extra) const {
    extra.push_back("ONDREL_SIM_AIR=" + air_);
    return extra;
}

std::string AirTest::path(const std::string& name) const { return dir_ + "/" + name; }

Process& AirTest::start(const std::string& program, std::vector<std::string> args,
                        std::vector<std::string> extraEnv) {
    Process::Options o;
    o.program = program;
    o.args = std::move(args);
    o.env = airEnv(std::move(extraEnv));
    // Held by pointer so that references returned earlier stay valid when the vector grows; they
    // end with TearDown.
    processes_.push_back(std::make_unique<Process>(o));
    return *processes_.back();
}

Outcome AirTest::runOnAir(const std::string& program, std::vector<std::string> args,
                          std::vector<std::string> extraEnv) {
    Process::Options o;
    o.program = program;
    o.args = std::move(args);
    o.env = airEnv(std::move(extraEnv));
    return run(o);
}

int AirTest::receivers() const { return static_cast<int>(ondrel::air::census(air_).receivers); }

int AirTest::transmitters() const {
    return static_cast<int>(ondrel::air::census(air_).transmitters);
}

// FAIL returns from this function alone, so a test has to check HasFatalFailure() after calling a
// helper that waits here.
void AirTest::waitForReceivers(int count) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (receivers() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            FAIL() << "fewer than " << count << " receivers on air " << air_ << " after "
                   << kTimeout.count() << " ms";
        }
        std::this_thread::sleep_for(10ms);
    }
}

Process& AirTest::startTamblor(int pin, std::vector<std::string> args) {
    // Counted before the start, or a quick receiver would already be included and the wait would
    // be for one too many. With a recorder on air, this is 1 and the wait is for 2.
    const int before = receivers();
    Process& p = start(Programs::tamblor(pin), std::move(args));
    waitForReceivers(before + 1);
    return p;
}

// Returns all that the receiver has printed, whether or not the awaited text came; judging it is
// left to the caller. With a pause of 500 ms it lingers 800 ms after the awaited text, or 1200 ms
// when nothing is awaited.
std::string AirTest::settle(Process& tamblor, int pin, const std::string& awaited,
                            std::chrono::milliseconds timeout) {
    if (!awaited.empty()) {
        tamblor.waitForOutput(awaited, timeout);
    }
    // Only a line too many can come late: a short wait lets one slip through
    // unseen, never fails a test that should pass.
    std::this_thread::sleep_for(reportPause(pin) + (awaited.empty() ? 700ms : 300ms));
    return tamblor.out();
}

void AirTest::play(const std::vector<Package>& packages, const std::string& name) {
    const std::string file = path(name);
    writeFile(file, toOok(packages));
    playFile(file);
}

// Returns only when the player has exited.
void AirTest::playFile(const std::string& file) {
    const Outcome r = runOnAir(Programs::air(), {"play", file});
    ASSERT_TRUE(r.ending.exited && r.ending.status == 0)
        << "ondrel-air play " << file << ": " << describe(r.ending) << "\n"
        << r.err;
}

void AirTest::beginRecording(const std::string& name) {
    recordFile_ = path(name);
    // The recorder counts as a receiver on the air, so the same wait ensures it is listening
    // before the test sends anything.
    const int before = receivers();
    recorder_ = &start(Programs::air(), {"record", recordFile_});
    waitForReceivers(before + 1);
}

Recording AirTest::endRecording() {
    if (recorder_ == nullptr) {
        ADD_FAILURE() << "no recording running";
        return {};
    }
    Process* r = recorder_;
    // Cleared first so that TearDown does not stop the recorder a second time; `r` stays valid
    // because processes_ still owns it.
    recorder_ = nullptr;
    const Ending e = r->stop(SIGINT);
    EXPECT_TRUE(e.exited && e.status == 0) << "ondrel-air record: " << describe(e) << "\n"
                                           << r->err();
    std::string error;
    // Read only after the recorder has ended. A parse error fails the test but not fatally, and
    // what was parsed is still returned.
    Recording rec = parseOok(readFile(recordFile_), &error);
    EXPECT_TRUE(error.empty()) << recordFile_ << " " << error;
    return rec;
}

}  // namespace ondrel_test
