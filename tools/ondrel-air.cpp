// ondrel-air: plays OOK pulse files into the simulated air, records the air
// into such files, and shows who is on an air. See usage() for the commands.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpio/common/precise_wait.h"
#include "gpio/sim/medium.h"
#include "pulses/ook.h"

namespace {

using ondrel::air::AirStatus;
using ondrel::air::Edge;
using ondrel::air::Medium;
using ondrel::air::Role;

// A burst ends after this much silence; the recorder starts a new package
// then. Longer than every gap inside a transmission of the five protocols
// (the longest, a sync low, is under 11 ms at their default pulse lengths)
// and than the gaps between the frames of the captured remotes (up to 105 ms),
// shorter than the pause between two presses of a button.
constexpr uint64_t kBurstSilenceUs = 200'000;
constexpr int kReadTimeoutMs = 20;

constexpr int kUsageError = 2;
constexpr int kFailure = 1;

std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

void onStopSignal(int sig) { gStopSignal.store(sig); }

void catchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a signal cuts a sleep short
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int exitStatusAfterSignal() {
    const int sig = gStopSignal.load();
    return sig != 0 ? 128 + sig : 0;
}

// false when a stop signal came first.
bool sleepUntilNs(uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000u);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
    for (;;) {
        if (gStopSignal.load() != 0) {
            return false;
        }
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == 0) {
            return gStopSignal.load() == 0;
        }
    }
}

// strerror() is not thread-safe; the GNU strerror_r returns the text.
std::string errnoText(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}

void usage(FILE* out) {
    std::fputs(
        "Usage: ondrel-air [--air NAME] COMMAND [ARGUMENTS]\n"
        "Plays pulse files into the simulated radio air of Ondrel, records the air\n"
        "into pulse files, and shows who uses an air.\n"
        "\n"
        "Commands:\n"
        "  play FILE.ook...        transmit the pulses of OOK pulse data files in real\n"
        "                          time: a pulse is carrier on, a gap carrier off. The\n"
        "                          files play one after another as one timeline, each\n"
        "                          package's last gap being the silence before the next;\n"
        "                          every edge is stamped with its scheduled time, so a\n"
        "                          replay is exact however late the player wakes.\n"
        "                          All files are read before anything is sent.\n"
        "  record [--seconds N] FILE.ook\n"
        "                          write every change of the air into FILE.ook (- for\n"
        "                          standard output), one package per burst, a burst\n"
        "                          ending after 200 ms of silence; gaps are the true\n"
        "                          silences, and the last gap of the file is the silence\n"
        "                          seen until the recording stopped (a pulse still on\n"
        "                          then ends there, with a gap of 0). Records until\n"
        "                          SIGINT or SIGTERM, or for N seconds; the file is\n"
        "                          complete and valid in either case, written under a\n"
        "                          temporary name and renamed at the end. Listens from\n"
        "                          the moment it starts (a carrier already on then is\n"
        "                          left out) and prints nothing to standard output\n"
        "                          unless FILE is -. A package is written once the next\n"
        "                          one starts or the recording stops. Edges lost because\n"
        "                          the recorder fell behind are reported on standard\n"
        "                          error, and the exit status is then 1.\n"
        "  status                  list the transmitters and receivers on the air\n"
        "                          (pid, pin) and the edges each receiver lost.\n"
        "\n"
        "Options:\n"
        "  --air NAME              the air to use: letters, digits, '-', '_' and '.',\n"
        "                          at most 64 characters (default: $ONDREL_SIM_AIR,\n"
        "                          else 'default')\n"
        "  -h, --help              show this help and exit\n"
        "\n"
        "Exit status: 0 on success, 1 when the air cannot be used or edges were lost,\n"
        "2 for a usage error or a file that cannot be read, 128+N after signal N\n"
        "stopped a play.\n",
        out);
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "ondrel-air: %s\nTry 'ondrel-air --help' for more information.\n",
                 message.c_str());
    return kUsageError;
}

std::unique_ptr<Medium> join(const std::string& air) {
    std::string error;
    auto medium = Medium::attach(air, &error);
    if (!medium) {
        std::fprintf(stderr, "ondrel-air: %s\n", error.c_str());
    }
    return medium;
}

// --- play --------------------------------------------------------------

struct Segment {
    int level;
    uint64_t us;
};

// The files' pulses as one run of levels; empty durations vanish and their
// neighbours of the same level merge.
std::vector<Segment> timeline(const std::vector<ondrel::ook::Package>& packages) {
    std::vector<Segment> t;
    auto add = [&t](int level, uint64_t us) {
        if (us == 0) {
            return;
        }
        if (!t.empty() && t.back().level == level) {
            t.back().us += us;
        } else {
            t.push_back({level, us});
        }
    };
    for (const auto& package : packages) {
        for (const auto& p : package) {
            add(1, p.pulseUs);
            add(0, p.gapUs);
        }
    }
    return t;
}

// Reads a whole file; false with errno set when it cannot.
bool slurp(const std::string& path, std::string* text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        text->append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool readOokFile(const std::string& path, std::vector<ondrel::ook::Package>* packages) {
    std::string text;
    if (!slurp(path, &text)) {
        std::fprintf(stderr, "ondrel-air: cannot read '%s': %s\n", path.c_str(),
                     errnoText(errno).c_str());
        return false;
    }
    const ondrel::ook::ParseResult r = ondrel::ook::parse(text);
    if (!r.ok) {
        std::fprintf(stderr, "ondrel-air: cannot read '%s' line %u: %s\n", path.c_str(), r.line,
                     r.error.c_str());
        return false;
    }
    packages->insert(packages->end(), r.packages.begin(), r.packages.end());
    return true;
}

int play(const std::string& air, const std::vector<std::string>& files) {
    if (files.empty()) {
        return usageError("play: no file given");
    }
    std::vector<ondrel::ook::Package> packages;
    for (const auto& f : files) {
        if (!readOokFile(f, &packages)) {
            return kUsageError;
        }
    }
    const std::vector<Segment> segments = timeline(packages);

    catchStopSignals();
    auto medium = join(air);
    if (!medium) {
        return kFailure;
    }
    const int slot = medium->addTransmitter(-1);
    if (slot < 0) {
        std::fprintf(stderr, "ondrel-air: air '%s' is full\n", air.c_str());
        return kFailure;
    }
    // Whole microseconds from a moment just ahead, so that every stamp is an
    // exact microsecond and the first edge is not late already.
    uint64_t atNs = (ondrel::timing::monotonicNs() / 1000u + 1000u) * 1000u;
    for (const Segment& s : segments) {
        if (!sleepUntilNs(atNs)) {
            break;
        }
        // Stamped with the schedule, not the clock: the player's own lateness
        // never reaches the air.
        if (medium->setLevel(slot, s.level, atNs)) {
            medium->wakeReaders();
        }
        atNs += s.us * 1000u;
    }
    if (gStopSignal.load() == 0) {
        // The last gap is part of the timeline: a next player starts after it.
        sleepUntilNs(atNs);
    }
    if (medium->setLevel(slot, 0)) {
        medium->wakeReaders();
    }
    medium->detach();
    return exitStatusAfterSignal();
}

// --- record ------------------------------------------------------------

class Recorder {
public:
    explicit Recorder(FILE* out) : out_(out) {}

    bool edge(const Edge& e) {
        const uint64_t us = e.stampNs / 1000u;
        if (e.level == 1) {
            if (pendingPulse_) {
                const uint64_t gap = us - lastFallUs_;
                package_.push_back({clamp(pendingPulseUs_), clamp(gap)});
                pendingPulse_ = false;
                if (gap > kBurstSilenceUs && !flush()) {
                    return false;
                }
            }
            high_ = true;
            lastRiseUs_ = us;
        } else if (high_) {
            // A fall with no rise seen (the carrier was on before we listened)
            // has no known length and is left out.
            pendingPulseUs_ = us - lastRiseUs_;
            pendingPulse_ = true;
            high_ = false;
            lastFallUs_ = us;
        }
        return true;
    }

    // The end of the recording at stopNs: the last gap is what was seen.
    bool finish(uint64_t stopNs) {
        const uint64_t us = stopNs / 1000u;
        if (pendingPulse_) {
            package_.push_back(
                {clamp(pendingPulseUs_), clamp(us > lastFallUs_ ? us - lastFallUs_ : 0)});
            pendingPulse_ = false;
        } else if (high_) {
            package_.push_back({clamp(us > lastRiseUs_ ? us - lastRiseUs_ : 0), 0});
            high_ = false;
        }
        return flush();
    }

private:
    static uint32_t clamp(uint64_t us) {
        return static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX));
    }

    bool flush() {
        if (package_.empty()) {
            return true;
        }
        const std::string text = ondrel::ook::formatPackage(package_);
        package_.clear();
        return std::fwrite(text.data(), 1, text.size(), out_) == text.size() &&
               std::fflush(out_) == 0;
    }

    FILE* out_;
    ondrel::ook::Package package_;
    bool high_ = false;
    bool pendingPulse_ = false;
    uint64_t pendingPulseUs_ = 0;
    uint64_t lastRiseUs_ = 0;
    uint64_t lastFallUs_ = 0;
};

int record(const std::string& air, const std::vector<std::string>& args) {
    std::string file;
    double seconds = 0;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a == "--seconds" || a.rfind("--seconds=", 0) == 0) {
            std::string value;
            if (a == "--seconds") {
                if (i + 1 >= args.size()) {
                    return usageError("record: --seconds needs a number");
                }
                value = args[++i];
            } else {
                value = a.substr(std::strlen("--seconds="));
            }
            char* end = nullptr;
            errno = 0;
            seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) ||
                seconds <= 0 || seconds > 1e9) {
                return usageError("record: --seconds takes a positive number, not '" + value + "'");
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return usageError("record: unknown option '" + a + "'");
        } else if (!file.empty()) {
            return usageError("record: only one file can be recorded, got '" + file + "' and '" +
                              a + "'");
        } else {
            file = a;
        }
    }
    if (file.empty()) {
        return usageError("record: no file given (- for standard output)");
    }

    catchStopSignals();
    // Listening starts before anything else, so nothing sent after this
    // point is missed.
    auto medium = join(air);
    if (!medium) {
        return kFailure;
    }
    const int slot = medium->addReceiver(-1);
    if (slot < 0) {
        std::fprintf(stderr, "ondrel-air: air '%s' is full\n", air.c_str());
        return kFailure;
    }
    uint64_t cursor = medium->writeIndex();
    const uint64_t startNs = ondrel::timing::monotonicNs();

    FILE* out = stdout;
    std::string tmp;
    if (file != "-") {
        // Written beside the target and renamed at the end: FILE is either
        // absent or complete, never half-written.
        tmp = file + ".XXXXXX";
        const int fd = mkstemp(tmp.data());
        if (fd < 0 || (out = fdopen(fd, "w")) == nullptr) {
            std::fprintf(stderr, "ondrel-air: cannot write '%s': %s\n", file.c_str(),
                         errnoText(errno).c_str());
            return kFailure;
        }
    }
    bool ok = std::fputs(ondrel::ook::formatHeader("by ondrel-air record").c_str(), out) >= 0;
    std::fflush(out);

    Recorder recorder(out);
    uint64_t lost = 0;
    const uint64_t stopAtNs =
        seconds > 0 ? startNs + static_cast<uint64_t>(std::llround(seconds * 1e9)) : UINT64_MAX;
    uint64_t stopNs = 0;
    while (ok) {
        Edge e{};
        while (ok && medium->next(slot, &cursor, &e, &lost)) {
            ok = recorder.edge(e);
        }
        const uint64_t now = ondrel::timing::monotonicNs();
        if (gStopSignal.load() != 0 || now >= stopAtNs) {
            stopNs = std::min(now, stopAtNs);
            // Edges stamped before the stop that arrived meanwhile still count.
            while (ok && medium->next(slot, &cursor, &e, &lost)) {
                if (e.stampNs <= stopNs) {
                    ok = recorder.edge(e);
                }
            }
            break;
        }
        const uint64_t left = (stopAtNs - now) / 1'000'000u + 1;
        medium->waitForEdges(slot, cursor,
                             static_cast<int>(std::min<uint64_t>(left, kReadTimeoutMs)));
    }
    medium->detach();
    ok = ok && recorder.finish(stopNs);
    ok = ok && std::ferror(out) == 0;
    if (out != stdout) {
        ok = (std::fclose(out) == 0) && ok;
        if (ok && std::rename(tmp.c_str(), file.c_str()) != 0) {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "ondrel-air: cannot write '%s': %s\n", file.c_str(),
                         errnoText(errno).c_str());
            unlink(tmp.c_str());
            return kFailure;
        }
    } else if (!ok) {
        std::fprintf(stderr, "ondrel-air: cannot write to standard output: %s\n",
                     errnoText(errno).c_str());
        return kFailure;
    }
    if (lost != 0) {
        std::fprintf(stderr, "ondrel-air: %llu edges were lost: the recorder fell behind the air\n",
                     static_cast<unsigned long long>(lost));
        return kFailure;
    }
    return 0;
}

// --- status ------------------------------------------------------------

int status(const std::string& air, const std::vector<std::string>& args) {
    if (!args.empty()) {
        return usageError("status takes no arguments, got '" + args.front() + "'");
    }
    AirStatus s;
    std::string error;
    if (!Medium::inspect(air, &s, &error)) {
        std::fprintf(stderr, "ondrel-air: %s\n", error.c_str());
        return kFailure;
    }
    if (!s.exists) {
        std::printf("air '%s': not in use\n", air.c_str());
        return 0;
    }
    std::printf("air '%s': carrier %s, %llu edges so far\n", air.c_str(), s.carrier ? "on" : "off",
                static_cast<unsigned long long>(s.edges));
    auto pin = [](int p) { return p < 0 ? std::string("-") : std::to_string(p); };
    std::printf("transmitters: %u\n", s.count(Role::Transmitter));
    for (const auto& slot : s.slots) {
        if (slot.role == Role::Transmitter) {
            std::printf("  pid %d  pin %s  %s\n", slot.pid, pin(slot.pin).c_str(),
                        slot.level ? "high" : "low");
        }
    }
    std::printf("receivers: %u\n", s.count(Role::Receiver));
    for (const auto& slot : s.slots) {
        if (slot.role == Role::Receiver) {
            std::printf("  pid %d  pin %s  lost %llu\n", slot.pid, pin(slot.pin).c_str(),
                        static_cast<unsigned long long>(slot.lost));
        }
    }
    return 0;
}

}  // namespace

// main's signature is the standard's, not to be made const.
// cppcheck-suppress constParameter
int main(int argc, char* argv[]) {
    const char* env = std::getenv("ONDREL_SIM_AIR");
    std::string air = env != nullptr && env[0] != '\0' ? env : "default";
    std::string command;
    std::vector<std::string> args;
    bool optionsEnded = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (!optionsEnded && (a == "--help" || a == "-h")) {
            usage(stdout);
            return 0;
        }
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (a == "--air" || a.rfind("--air=", 0) == 0)) {
            if (a == "--air") {
                if (i + 1 >= argc) {
                    return usageError("--air needs a name");
                }
                air = argv[++i];
            } else {
                air = a.substr(std::strlen("--air="));
            }
        } else if (command.empty()) {
            if (!optionsEnded && a.size() > 1 && a[0] == '-') {
                return usageError("unknown option '" + a + "'");
            }
            command = a;
        } else {
            args.push_back(a);
        }
    }
    if (!ondrel::air::isValidAirName(air)) {
        return usageError("invalid air name '" + air + "': " + ondrel::air::airNameRule());
    }
    if (command.empty()) {
        return usageError("no command given (play, record or status)");
    }
    if (command == "play") {
        return play(air, args);
    }
    if (command == "record") {
        return record(air, args);
    }
    if (command == "status") {
        return status(air, args);
    }
    return usageError("unknown command '" + command + "' (play, record or status)");
}
