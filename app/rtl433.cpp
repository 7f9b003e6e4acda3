#include "app/rtl433.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace ondrel::app {

const char* const kRtl433NotFound =
    "rtl_433 not found: only the remotes' protocols are decoded, no other devices (apt-get install "
    "rtl-433)";

namespace {

// The marker that follows each package: 16 bits 0x4f6e, then the package's
// number in 32 bits, pulse-width coded (200 us high for a 1, 600 us for a 0,
// 800 us a bit). No built-in decoder reads it (checked with all of them on,
// -G 4); the flex decoder below reads it back.
constexpr const char* kMarkModel = "ondrel-package";
constexpr const char* kMarkDecoder =
    "n=ondrel-package,m=OOK_PWM,s=200,l=600,r=3000,t=100,bits=48,match={16}4f6e";
constexpr uint32_t kMarkPrefix = 0x4f6e;

// A line of rtl_433's longer than this is no reading of ours.
constexpr size_t kMaxLineBytes = 65536;
constexpr size_t kErrorLines = 5;
constexpr size_t kMaxClaims = 256;
// Sent packages whose marker is awaited: more means the child lost some.
constexpr size_t kMaxSent = 4096;
// A child that ran this long was healthy: the next death waits the least.
constexpr int64_t kHealthyMs = 60000;

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string markPackage(uint32_t seq) {
    const uint64_t bits = (uint64_t{kMarkPrefix} << 32) | seq;
    std::string s = ";ook 48 pulses\n";
    for (int i = 47; i >= 0; --i) {
        const bool one = ((bits >> i) & 1) != 0;
        s += one ? "200 " : "600 ";
        s += i == 0 ? "20000\n" : (one ? "600\n" : "200\n");
    }
    s += ";end\n";
    return s;
}

bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The decoder number of "-R N" / "-RN" at args[i], advancing i past it; 0
// when it is no positive -R.
int positiveR(const std::vector<std::string>& args, size_t& i) {
    std::string value;
    if (args[i] == "-R" && i + 1 < args.size()) {
        value = args[++i];
    } else if (args[i].size() > 2 && args[i].compare(0, 2, "-R") == 0) {
        value = args[i].substr(2);
    } else {
        return 0;
    }
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    return end != value.c_str() && *end == '\0' && n > 0 && n < 100000 ? static_cast<int>(n) : 0;
}

// What rtl_433 says on standard error at every start: no reason for
// anything.
bool chatter(const std::string& line) {
    for (const char* start : {"rtl_433 version", "Use -h for usage", "Trying conf file",
                              "Registered ", "Test mode active", "Disabling all", "Consider using",
                              "Reading conf", "Use \"-F log\""}) {
        if (line.compare(0, std::strlen(start), start) == 0) {
            return true;
        }
    }
    return line.empty();
}

bool runnable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string checkRtl433Options(const std::vector<std::string>& options) {
    static const char* const kRefused[] = {"-r", "-w", "-W", "-F", "-E", "-T",
                                           "-n", "-d", "-S", "-h", "-V"};
    for (const std::string& o : options) {
        for (const char* r : kRefused) {
            if (o.compare(0, 2, r) == 0) {
                return "rtl_433 option '" + o +
                       "' is not allowed: ondrel feeds its input and reads its output";
            }
        }
    }
    return {};
}

std::string findProgram(const std::string& program) {
    if (program.empty()) {
        return {};
    }
    if (program.find('/') != std::string::npos) {
        return runnable(program) ? program : std::string{};
    }
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    for (;;) {
        const size_t colon = dirs.find(':', pos);
        std::string dir = dirs.substr(pos, colon == std::string::npos ? colon : colon - pos);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (runnable(candidate)) {
            return candidate;
        }
        if (colon == std::string::npos) {
            return {};
        }
        pos = colon + 1;
    }
}

const char* rtl433StateName(Rtl433State state) {
    switch (state) {
        case Rtl433State::stopped:
            return "stopped";
        case Rtl433State::notInstalled:
            return "not installed";
        case Rtl433State::running:
            return "running";
        case Rtl433State::restarting:
            return "restarting";
    }
    return "stopped";
}

Rtl433::Rtl433(Rtl433Options options, Notice notice)
    : options_(std::move(options)), notice_(std::move(notice)) {}

Rtl433::~Rtl433() { stop(); }

std::vector<std::string> Rtl433::buildArgv(const std::string& path) const {
    std::vector<std::string> argv{path};
    std::vector<int> turnedOn;
    for (size_t i = 0; i < options_.options.size(); ++i) {
        if (const int n = positiveR(options_.options, i); n > 0) {
            turnedOn.push_back(n);
        }
    }
    argv.insert(argv.end(), options_.options.begin(), options_.options.end());
    // After the user's: a first -R that selects decoders keeps its meaning
    // (only those), and one turned on stays on.
    for (const int n : options_.offDecoders) {
        if (std::find(turnedOn.begin(), turnedOn.end(), n) == turnedOn.end()) {
            argv.push_back("-R");
            argv.push_back("-" + std::to_string(n));
        }
    }
    for (const char* a : {"-F", "json", "-M", "time:off", "-X", kMarkDecoder, "-r", "OOK:-"}) {
        argv.emplace_back(a);
    }
    return argv;
}

bool Rtl433::start() {
    if (pid_ > 0) {
        return true;
    }
    path_ = findProgram(options_.program);
    if (path_.empty()) {
        state_ = Rtl433State::notInstalled;
        return false;
    }
    argv_ = buildArgv(path_);
    backoffMs_ = options_.firstBackoffMs;
    if (spawn()) {
        return true;
    }
    died("could not be started");
    return false;
}

bool Rtl433::spawn() {
    errors_.clear();
    errLine_.clear();
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0) {
        for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[1], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The caller may block signals for a signalfd, or ignore some: the child
    // starts with the defaults, and in a process group of its own, so that a
    // Ctrl-C reaches us and we stop it.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    args.reserve(argv_.size() + 1);
    for (std::string& a : argv_) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t child = -1;
    const int rc = posix_spawn(&child, path_.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[1]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[0]);
        close(out[0]);
        close(err[0]);
        char text[128];
        errors_.push_back(std::string("cannot run ") + path_ + ": " +
                          strerror_r(rc, text, sizeof text));
        return false;
    }
    pid_ = child;
    in_ = in[0];
    out_ = out[0];
    err_ = err[0];
    setNonBlocking(in_);
    setNonBlocking(out_);
    setNonBlocking(err_);
    outbox_ = ook::formatHeader("");
    outLine_.clear();
    outLineTooLong_ = false;
    errLine_.clear();
    sent_.clear();
    unmarked_.clear();
    startedMs_ = nowMs();
    state_ = Rtl433State::running;
    flushInput();
    return true;
}

void Rtl433::closeFds() {
    for (int* fd : {&in_, &out_, &err_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

namespace {

std::string describeExit(int status) {
    if (WIFSIGNALED(status)) {
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::string Rtl433::reap() {
    if (pid_ <= 0) {
        return "ended";
    }
    // Closing its input ends rtl_433 at once; one that does not end is
    // asked, then made to.
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
    for (const int sig : {0, SIGTERM, SIGKILL}) {
        if (sig != 0) {
            kill(pid_, sig);
            kill(pid_, SIGCONT);  // a stopped child acts on SIGTERM only once it runs
        }
        for (int i = 0; i < 50; ++i) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                const bool exited = r == pid_;
                pid_ = -1;
                closeFds();
                return exited ? describeExit(status) : "ended";
            }
            const timespec pause{0, 10000000L};  // 10 ms
            nanosleep(&pause, nullptr);
        }
    }
    // SIGKILL always ends it: wait as long as that takes.
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    closeFds();
    return "did not end and was killed";
}

void Rtl433::stop() {
    reap();
    closeFds();
    outbox_.clear();
    sent_.clear();
    unmarked_.clear();
    if (state_ != Rtl433State::notInstalled) {
        state_ = Rtl433State::stopped;
    }
}

void Rtl433::died(const std::string& why) {
    const std::string how = reap();
    ++stats_.restarts;
    stats_.packagesDropped += sent_.size();
    sent_.clear();
    unmarked_.clear();
    outbox_.clear();
    if (nowMs() - startedMs_ >= kHealthyMs) {
        backoffMs_ = options_.firstBackoffMs;
    }
    restartAtMs_ = nowMs() + backoffMs_;
    state_ = Rtl433State::restarting;
    if (notice_) {
        std::string text = "rtl_433 " + (why.empty() ? how : why);
        // Its last two lines: an error and the hint that often follows it.
        std::string said;
        for (size_t i = errors_.size() > 2 ? errors_.size() - 2 : 0; i < errors_.size(); ++i) {
            said += (said.empty() ? "" : " / ") + errors_[i];
        }
        if (!said.empty()) {
            text += ": " + said;
        }
        text += "; starting it again in " + std::to_string(backoffMs_) + " ms";
        notice_(text);
    }
    backoffMs_ = std::min(options_.maxBackoffMs, std::max<uint32_t>(1, backoffMs_) * 2);
}

bool Rtl433::send(const Package& package) {
    if (state_ != Rtl433State::running || package.pulses.empty()) {
        ++stats_.packagesDropped;
        return false;
    }
    const uint32_t seq = nextSeq_;
    std::string text = ook::formatPackage(package.pulses) + markPackage(seq);
    if (outbox_.size() + text.size() > options_.maxQueuedBytes || sent_.size() >= kMaxSent) {
        ++stats_.packagesDropped;
        return false;
    }
    ++nextSeq_;
    outbox_ += text;
    sent_.push_back(Sent{seq, package.startUs, package.endUs, package.wallEndUs});
    ++stats_.packagesSent;
    flushInput();
    return true;
}

void Rtl433::flushInput() {
    while (in_ >= 0 && !outbox_.empty()) {
        const ssize_t n = ::send(in_, outbox_.data(), outbox_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            outbox_.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN: full, POLLOUT says when. EPIPE: it died, its output's end
        // says so.
        return;
    }
}

void Rtl433::claim(uint32_t startUs, uint32_t endUs) {
    claims_.emplace_back(startUs, endUs);
    if (claims_.size() > kMaxClaims) {
        claims_.pop_front();
    }
}

bool Rtl433::claimed(uint32_t startUs, uint32_t endUs) const {
    // Board time wraps: each side compared by signed difference.
    for (const auto& [s, e] : claims_) {
        if (static_cast<int32_t>(s - endUs) <= 0 && static_cast<int32_t>(startUs - e) <= 0) {
            return true;
        }
    }
    return false;
}

void Rtl433::pollFds(std::vector<pollfd>& fds) const {
    if (out_ >= 0) {
        fds.push_back(pollfd{out_, POLLIN, 0});
    }
    if (err_ >= 0) {
        fds.push_back(pollfd{err_, POLLIN, 0});
    }
    if (in_ >= 0 && !outbox_.empty()) {
        fds.push_back(pollfd{in_, POLLOUT, 0});
    }
}

int Rtl433::timeoutMs() const {
    if (state_ != Rtl433State::restarting) {
        return -1;
    }
    return static_cast<int>(std::max<int64_t>(0, restartAtMs_ - nowMs()));
}

void Rtl433::service(std::vector<Rtl433Reading>& out) {
    if (state_ == Rtl433State::restarting && nowMs() >= restartAtMs_) {
        if (!spawn()) {
            died("could not be started");
            return;
        }
    }
    if (state_ != Rtl433State::running) {
        return;
    }
    flushInput();
    readErrors();
    readOutput(out);
}

void Rtl433::readErrors() {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(err_, buf, sizeof buf);
        if (n <= 0) {
            return;  // the output's end tells of a death
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (!chatter(errLine_)) {
                    errors_.push_back(errLine_);
                    if (errors_.size() > kErrorLines) {
                        errors_.pop_front();
                    }
                }
                errLine_.clear();
            } else if (errLine_.size() < 512) {
                errLine_ += buf[i];
            }
        }
    }
}

void Rtl433::readOutput(std::vector<Rtl433Reading>& out) {
    char buf[16384];
    for (;;) {
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return;  // EAGAIN: nothing more now
        }
        if (n == 0) {
            readErrors();
            // What it decoded before it died still counts: for the package
            // it was reading.
            if (!unmarked_.empty() && !sent_.empty()) {
                release(sent_.front(), out);
            }
            died("");  // how it ended says why
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (outLineTooLong_) {
                    ++stats_.badLines;
                } else {
                    line(outLine_, out);
                }
                outLine_.clear();
                outLineTooLong_ = false;
            } else if (outLine_.size() < kMaxLineBytes) {
                outLine_ += buf[i];
            } else {
                outLineTooLong_ = true;
            }
        }
    }
}

void Rtl433::line(const std::string& text, std::vector<Rtl433Reading>& out) {
    if (text.empty()) {
        return;
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        ++stats_.badLines;
        return;
    }
    const auto model = j.find("model");
    if (model != j.end() && model->is_string() && *model == kMarkModel) {
        // rows[0].data: 12 hex digits, the prefix then the number.
        uint64_t bits = 0;
        try {
            const std::string data = j.at("rows").at(0).at("data").get<std::string>();
            bits = std::stoull(data, nullptr, 16);
        } catch (const std::exception&) {
            ++stats_.badLines;
            return;
        }
        const auto seq = static_cast<uint32_t>(bits);
        const auto it =
            std::find_if(sent_.begin(), sent_.end(), [seq](const Sent& s) { return s.seq == seq; });
        if (it == sent_.end()) {
            unmarked_.clear();
            return;
        }
        // Packages before it whose marker never came: nothing was read there.
        sent_.erase(sent_.begin(), it);
        release(sent_.front(), out);
        sent_.pop_front();
        return;
    }
    j.erase("time");
    unmarked_.push_back(std::move(j));
}

void Rtl433::release(const Sent& sent, std::vector<Rtl433Reading>& out) {
    if (claimed(sent.startUs, sent.endUs)) {
        stats_.claimed += unmarked_.size();
        unmarked_.clear();
        return;
    }
    for (nlohmann::ordered_json& fields : unmarked_) {
        out.push_back(Rtl433Reading{std::move(fields), sent.startUs, sent.endUs, sent.wallEndUs});
        ++stats_.readings;
    }
    unmarked_.clear();
}

}  // namespace ondrel::app
