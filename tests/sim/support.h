// Helpers for the tests of the simulated air: private air names, child
// processes with their output, and waiting with generous timeouts.
#ifndef ONDREL_TESTS_SIM_SUPPORT_H
#define ONDREL_TESTS_SIM_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gpio/sim/medium.h"

extern char** environ;

namespace ondrel::test {

// Long enough for a loaded machine; nothing here asserts a duration.
constexpr auto kPatience = std::chrono::seconds(30);

// A name of its own for each test, so that tests run in parallel.
inline std::string privateAirName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("t") + std::to_string(getpid()) + "-" + info->name();
    for (char& c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
            c = '_';
        }
    }
    return name.substr(0, ondrel::air::kMaxAirNameLength);
}

// The file of an air of this user.
inline std::string shmPath(const std::string& air) {
    return "/dev/shm" + ondrel::air::shmName(air);
}

inline bool shmExists(const std::string& air) { return access(shmPath(air).c_str(), F_OK) == 0; }

// Polls until done() or the patience runs out; returns done().
inline bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A child process with its standard output (and error) readable line by line;
// or, with stdoutClosed, started with its standard output closed, as `>&-`.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          bool stdoutClosed = false) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed, errno " << errno;
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdoutClosed) {
            posix_spawn_file_actions_addclose(&actions, 1);
        } else {
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        }
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // The environment, with each NAME=value of env replacing the NAME
        // before it.
        std::vector<std::string> envStrings;
        envStrings.reserve(env.size() + 64);
        for (char** e = environ; *e != nullptr; e++) {
            envStrings.emplace_back(*e);
        }
        for (const auto& e : env) {
            const std::string key = e.substr(0, e.find('=') + 1);
            envStrings.erase(
                std::remove_if(envStrings.begin(), envStrings.end(),
                               [&](const std::string& s) { return s.rfind(key, 0) == 0; }),
                envStrings.end());
            envStrings.push_back(e);
        }
        std::vector<char*> envp;
        envp.reserve(envStrings.size() + 1);
        for (auto& e : envStrings) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argvp;
        argvp.reserve(args.size() + 1);
        for (auto& a : args) {
            argvp.push_back(a.data());
        }
        argvp.push_back(nullptr);
        if (posix_spawnp(&pid_, argvp[0], &actions, nullptr, argvp.data(), envp.data()) != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (outFd_ >= 0)
            close(outFd_);
        if (errFd_ >= 0)
            close(errFd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output, without its newline; false at the
    // end of the output or when the patience runs out.
    bool readLine(std::string* line) {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            const size_t nl = outBuf_.find('\n');
            if (nl != std::string::npos) {
                *line = outBuf_.substr(0, nl);
                outBuf_.erase(0, nl + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readMore(outFd_, &outBuf_, static_cast<int>(left.count()))) {
                return false;
            }
        }
    }

    // Waits for the exit (patience, then SIGKILL); returns the wait status.
    int wait() {
        if (reaped_) {
            return status_;
        }
        const auto until = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            const pid_t r = waitpid(pid_, &status_, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return status_;
            }
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "child " << pid_ << " did not exit; killing it";
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                reaped_ = true;
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Everything left on standard output and error, after the exit.
    std::string restOfOutput() {
        while (readMore(outFd_, &outBuf_, 1000)) {
        }
        std::string s = outBuf_;
        outBuf_.clear();
        return s;
    }
    std::string errors() {
        while (readMore(errFd_, &errBuf_, 1000)) {
        }
        return errBuf_;
    }

private:
    static bool readMore(int fd, std::string* buf, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        buf->append(chunk, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string outBuf_;
    std::string errBuf_;
};

struct Run {
    int status;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program to its end and collects what it printed.
inline Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    Child child(argv, env);
    Run r{};
    r.out = child.restOfOutput();
    const int st = child.wait();
    r.out += child.restOfOutput();
    r.err = child.errors();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace ondrel::test

#endif
