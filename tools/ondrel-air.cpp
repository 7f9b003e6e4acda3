// ondrel-air: plays OOK pulse files into the simulated air, records the air
// into such files, and shows who is on an air. See usage() for the commands.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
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
#include "pulses/output.h"
#include "pulses/recorder.h"

namespace {

using ondrel::air::AirStatus;
using ondrel::air::Edge;
using ondrel::air::Medium;
using ondrel::air::Role;
using ondrel::air::WakePolicy;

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
        "                          time (- for standard input): a pulse is carrier on,\n"
        "                          a gap carrier off. The files play one after another\n"
        "                          as one timeline, each package's last gap being the\n"
        "                          silence before the next; every edge is stamped with\n"
        "                          its scheduled time, so a replay is exact however late\n"
        "                          the player wakes. Regular files are all checked\n"
        "                          before anything is sent, so a bad one sends nothing;\n"
        "                          standard input, a FIFO or a device is played as it is\n"
        "                          read, and a bad line there stops the play with status\n"
        "                          2, what came before it having been sent. A line of\n"
        "                          more than 4096 bytes or a package of more than 100000\n"
        "                          pulses is an error. A file with no pulses plays\n"
        "                          nothing, which is said on standard error.\n"
        "  record [--seconds N] [--gap MS] FILE.ook\n"
        "                          write every change of the air into FILE.ook (- for\n"
        "                          standard output), one package per burst, a burst\n"
        "                          ending after MS milliseconds of silence (default\n"
        "                          200). Records until SIGINT or SIGTERM, or for N\n"
        "                          seconds; the file is complete and valid in either\n"
        "                          case. Into a regular file, every gap is the true\n"
        "                          silence, and the last one of the file the silence\n"
        "                          seen until the recording stopped (a pulse still on\n"
        "                          then ends there, with a gap of 0); the file is\n"
        "                          written under a temporary name and renamed at the\n"
        "                          end, keeping the mode of the file it replaces. Into\n"
        "                          a pipe, FIFO, terminal or device, which is written\n"
        "                          as it is (a symlink is followed), each package goes\n"
        "                          out as soon as its burst has ended, its last gap\n"
        "                          being the silence seen then. Listens from the moment\n"
        "                          it starts (a carrier already on then is left out)\n"
        "                          and prints nothing to standard output unless FILE is\n"
        "                          -. Edges lost because the recorder fell behind are\n"
        "                          reported on standard error, and the exit status is\n"
        "                          then 1; so is an air found damaged, or cut off under\n"
        "                          the recorder, which ends the recording with what it\n"
        "                          holds.\n"
        "  status                  list the transmitters and receivers on the air\n"
        "                          (pid, pin, command), which of them holds the\n"
        "                          carrier on, the edges each receiver lost, and the\n"
        "                          airs of this user in use: an air joins the\n"
        "                          processes of one user only. It never changes an\n"
        "                          air that a process uses, and shows no count of a\n"
        "                          damaged one: it says that it is damaged.\n"
        "\n"
        "Options:\n"
        "  --air NAME              the air to use: letters, digits, '-', '_' and '.',\n"
        "                          at most 64 characters (default: $ONDREL_SIM_AIR,\n"
        "                          which must not be set empty, else 'default'). Each\n"
        "                          user's airs are their own, whatever their names.\n"
        "  -h, --help              show this help and exit\n"
        "\n"
        "Exit status: 0 on success, 1 when the air cannot be used or stops being\n"
        "heard, or edges were lost, 2 for a usage error or a file that cannot be\n"
        "read, 128+N after signal N stopped a play.\n",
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

// A pulse file to play: a regular file, read twice (checked whole, then
// played), or a stream (standard input, a FIFO, a device), played as it comes.
struct Input {
    std::string path;   // as given; "-" for standard input
    std::string shown;  // in messages
    int fd = -1;
    bool regular = false;
    uint64_t pulses = 0;  // of a regular file, counted when it was checked
};

void readError(const Input& in, const ondrel::ook::Reader& r) {
    if (r.line() == 0) {
        std::fprintf(stderr, "ondrel-air: cannot read %s: %s\n", in.shown.c_str(),
                     r.error().c_str());
    } else {
        std::fprintf(stderr, "ondrel-air: cannot read %s line %u: %s\n", in.shown.c_str(), r.line(),
                     r.error().c_str());
    }
}

bool openInput(Input* in) {
    if (in->path == "-") {
        in->fd = STDIN_FILENO;
        in->shown = "standard input";
    } else {
        in->shown = "'" + in->path + "'";
        in->fd = open(in->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (in->fd < 0) {
            std::fprintf(stderr, "ondrel-air: cannot read %s: %s\n", in->shown.c_str(),
                         errnoText(errno).c_str());
            return false;
        }
    }
    struct stat st {};
    if (fstat(in->fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "ondrel-air: cannot read %s: %s\n", in->shown.c_str(),
                     errnoText(EISDIR).c_str());
        return false;
    }
    in->regular = fstat(in->fd, &st) == 0 && S_ISREG(st.st_mode);
    return true;
}

// The validating first pass over a regular file, as streaming as the play.
bool checkInput(Input* in) {
    ondrel::ook::Reader reader(in->fd);
    ondrel::ook::Pulse p{};
    for (;;) {
        const auto e = reader.next(&p);
        if (e == ondrel::ook::LineParser::Event::Error) {
            readError(*in, reader);
            return false;
        }
        if (e == ondrel::ook::LineParser::Event::End) {
            break;
        }
        in->pulses += e == ondrel::ook::LineParser::Event::Pulse ? 1 : 0;
    }
    if (lseek(in->fd, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "ondrel-air: cannot read %s again: %s\n", in->shown.c_str(),
                     errnoText(errno).c_str());
        return false;
    }
    return true;
}

// The air driven by durations as they come, on an absolute schedule: empty
// durations vanish and neighbours of the same level merge. Sleeping readers
// are woken as a program's sender wakes them (WakePolicy), not at each edge:
// a capture of noise played costs a listener what live noise does.
class Player {
public:
    Player(Medium* medium, int slot) : medium_(medium), slot_(slot) {
        // Whole microseconds from a moment just ahead, so that every stamp is
        // an exact microsecond and the first edge is not late already.
        endNs_ = (ondrel::timing::monotonicNs() / 1000u + 1000u) * 1000u;
    }

    // false when a stop signal came first.
    bool add(int level, uint64_t us) {
        if (us == 0) {
            return true;
        }
        if (level != level_) {
            wakeIfDue();
            if (!sleepUntilNs(endNs_)) {
                return false;
            }
            // Stamped with the schedule, not the clock: the player's own
            // lateness never reaches the air.
            if (medium_->setLevel(slot_, level, endNs_)) {
                wakes_.noteEdge(ondrel::timing::monotonicNs());
            }
            level_ = level;
        }
        endNs_ += us * 1000u;
        // Before the next line is read, which may wait for a stream: a long
        // quiet stretch ahead is a wait the readers may have now.
        wakeIfDue();
        return true;
    }

    void finish() {
        if (gStopSignal.load() == 0) {
            // The last gap is part of the timeline: a next player starts after it.
            wakeIfDue();
            sleepUntilNs(endNs_);
        }
        medium_->setLevel(slot_, 0);
        medium_->wakeReaders();  // whatever is pending: nothing follows
    }

private:
    // The wait ahead lasts until endNs_.
    void wakeIfDue() {
        const uint64_t now = ondrel::timing::monotonicNs();
        if (wakes_.due(now, endNs_ > now ? endNs_ - now : 0)) {
            medium_->wakeReaders();
        }
    }

    Medium* medium_;
    int slot_;
    int level_ = 0;
    uint64_t endNs_;
    WakePolicy wakes_;
};

// Plays one input; kUsageError for a bad line of a stream (what was sent
// stays sent), kFailure when a stop signal came.
int playInput(const Input& in, Player* player, bool* empty) {
    ondrel::ook::Reader reader(in.fd, &gStopSignal);
    ondrel::ook::Pulse p{};
    uint64_t pulses = 0;
    for (;;) {
        const auto e = reader.next(&p);
        if (e == ondrel::ook::LineParser::Event::Error) {
            if (reader.interrupted() || gStopSignal.load() != 0) {
                return kFailure;
            }
            readError(in, reader);
            return kUsageError;
        }
        if (e == ondrel::ook::LineParser::Event::End) {
            break;
        }
        if (e == ondrel::ook::LineParser::Event::Pulse) {
            pulses++;
            if (!player->add(1, p.pulseUs) || !player->add(0, p.gapUs)) {
                return kFailure;
            }
        }
    }
    *empty = pulses == 0;
    return 0;
}

void sayEmpty(const Input& in) {
    std::fprintf(stderr, "ondrel-air: %s holds no pulses: nothing to play\n", in.shown.c_str());
}

int play(const std::string& air, const std::vector<std::string>& files) {
    if (files.empty()) {
        return usageError("play: no file given (- for standard input)");
    }
    std::vector<Input> inputs(files.size());
    auto closeAll = [&inputs] {
        for (Input& in : inputs) {
            if (in.fd > STDERR_FILENO) {
                close(in.fd);
            }
            in.fd = -1;
        }
    };
    bool anything = false;
    for (size_t i = 0; i < files.size(); i++) {
        inputs[i].path = files[i];
        if (!openInput(&inputs[i]) || (inputs[i].regular && !checkInput(&inputs[i]))) {
            closeAll();
            return kUsageError;
        }
        anything = anything || !inputs[i].regular || inputs[i].pulses > 0;
    }
    if (!anything) {
        for (const Input& in : inputs) {
            sayEmpty(in);
        }
        closeAll();
        return 0;
    }

    catchStopSignals();
    auto medium = join(air);
    if (!medium) {
        closeAll();
        return kFailure;
    }
    const int slot = medium->addTransmitter(-1);
    if (slot < 0) {
        std::fprintf(stderr, "ondrel-air: air '%s' is full\n", air.c_str());
        closeAll();
        return kFailure;
    }
    Player player(medium.get(), slot);
    int result = 0;
    for (const Input& in : inputs) {
        bool empty = false;
        result = playInput(in, &player, &empty);
        if (result != 0) {
            break;
        }
        if (empty) {
            sayEmpty(in);
        }
    }
    player.finish();
    medium->detach();
    closeAll();
    if (gStopSignal.load() != 0) {
        return exitStatusAfterSignal();
    }
    return result;
}

// --- record ------------------------------------------------------------

// Reads a positive number of --NAME, in units of `scale` microseconds.
bool positiveOption(const std::string& name, const std::string& value, double scale, double* out) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0 ||
        v * scale > 1e15) {
        usageError("record: --" + name + " takes a positive number, not '" + value + "'");
        return false;
    }
    *out = v;
    return true;
}

int record(const std::string& air, const std::vector<std::string>& args) {
    std::string file;
    double seconds = 0;
    double gapMs = static_cast<double>(ondrel::pulses::kDefaultGapUs) / 1000.0;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        bool matched = false;
        for (const char* name : {"seconds", "gap"}) {
            const std::string flag = std::string("--") + name;
            if (a != flag && a.rfind(flag + "=", 0) != 0) {
                continue;
            }
            matched = true;
            std::string value;
            if (a == flag) {
                if (i + 1 >= args.size()) {
                    return usageError("record: " + flag + " needs a number");
                }
                value = args[++i];
            } else {
                value = a.substr(flag.size() + 1);
            }
            const bool isSeconds = std::strcmp(name, "seconds") == 0;
            if (!positiveOption(name, value, isSeconds ? 1e6 : 1e3,
                                isSeconds ? &seconds : &gapMs)) {
                return kUsageError;
            }
        }
        if (matched) {
            continue;
        }
        if (a.size() > 1 && a[0] == '-') {
            return usageError("record: unknown option '" + a + "'");
        }
        if (!file.empty()) {
            return usageError("record: only one file can be recorded, got '" + file + "' and '" +
                              a + "'");
        }
        file = a;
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

    ondrel::pulses::Output out;
    std::string error;
    if (!out.open(file, &error)) {
        std::fprintf(stderr, "ondrel-air: %s\n", error.c_str());
        return kFailure;
    }
    bool ok = out.write(ondrel::ook::formatHeader("by ondrel-air record"), &error);

    ondrel::pulses::Recorder recorder(static_cast<uint64_t>(std::llround(gapMs * 1000.0)),
                                      out.streams(), [&out, &error](const ondrel::ook::Package& p) {
                                          return out.write(ondrel::ook::formatPackage(p), &error);
                                      });
    uint64_t lost = 0;
    const uint64_t stopAtNs =
        seconds > 0 ? startNs + static_cast<uint64_t>(std::llround(seconds * 1e9)) : UINT64_MAX;
    uint64_t stopNs = 0;
    std::string cutOff;  // why the air stopped being heard
    while (ok) {
        Edge e{};
        while (ok && medium->next(slot, &cursor, &e, &lost)) {
            ok = recorder.edge(e.stampNs / 1000u, e.level);
        }
        const uint64_t now = ondrel::timing::monotonicNs();
        if (gStopSignal.load() != 0 || now >= stopAtNs) {
            stopNs = std::min(now, stopAtNs);
            // Edges stamped before the stop that arrived meanwhile still count.
            while (ok && medium->next(slot, &cursor, &e, &lost)) {
                if (e.stampNs <= stopNs) {
                    ok = recorder.edge(e.stampNs / 1000u, e.level);
                }
            }
            break;
        }
        ok = ok && recorder.quiet(now / 1000u);
        uint64_t waitNs = std::min<uint64_t>(stopAtNs - now, kReadTimeoutMs * 1'000'000ull);
        const uint64_t deadlineUs = recorder.deadlineUs();
        if (deadlineUs != UINT64_MAX) {
            waitNs = std::min(waitNs, deadlineUs * 1000u > now ? deadlineUs * 1000u - now : 0);
        }
        if (!medium->waitForEdges(slot, cursor, static_cast<int>(waitNs / 1'000'000u + 1))) {
            // Nothing more can be heard: what was recorded is kept.
            const std::string damage = medium->damage();
            cutOff = "air '" + air + "' " +
                     (damage.empty() ? "no longer holds the recorder's place in its table (it "
                                       "was damaged or cut off)"
                                     : "is damaged (" + damage + ")") +
                     ": the recording stops";
            stopNs = ondrel::timing::monotonicNs();
            break;
        }
    }
    medium->detach();
    ok = ok && recorder.finish(stopNs / 1000u);
    ok = ok && out.commit(&error);
    if (!ok) {
        out.abandon();
        std::fprintf(stderr, "ondrel-air: %s\n", error.c_str());
        return kFailure;
    }
    if (!cutOff.empty()) {
        std::fprintf(stderr, "ondrel-air: %s\n", cutOff.c_str());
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

// The command name of a process, for a person to recognise it; "" if gone.
std::string commandOf(int pid) {
    std::string name;
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    if (FILE* f = std::fopen(path.c_str(), "re")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f) != nullptr) {
            name = buf;
            if (!name.empty() && name.back() == '\n') {
                name.pop_back();
            }
        }
        std::fclose(f);
    }
    return ondrel::air::shownName(name);
}

std::string userName() {
    std::string text = "uid " + std::to_string(geteuid());
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        text = ondrel::air::shownName(found->pw_name) + " (" + text + ")";
    }
    return text;
}

// Airs are per user: another user's processes never share one with ours.
void printUsersAirs() {
    const std::vector<std::string> airs = Medium::listAirs();
    std::printf("airs of user %s in use: %zu (an air joins the processes of one user only)\n",
                userName().c_str(), airs.size());
    for (const auto& a : airs) {
        std::printf("  %s\n", a.c_str());
    }
}

int status(const std::string& air, const std::vector<std::string>& args) {
    if (!args.empty()) {
        return usageError("status takes no arguments, got '" +
                          ondrel::air::shownName(args.front()) + "'");
    }
    AirStatus s;
    std::string error;
    if (!Medium::inspect(air, &s, &error)) {
        std::fprintf(stderr, "ondrel-air: %s\n", error.c_str());
        return kFailure;
    }
    if (!s.exists) {
        std::printf("air '%s': not in use\n", air.c_str());
        printUsersAirs();
        return 0;
    }
    auto pin = [](int p) { return p < 0 ? std::string("-") : std::to_string(p); };
    // Who holds the carrier on: a transmitter left high jams the air.
    std::string holders;
    for (const auto& slot : s.slots) {
        if (slot.role == Role::Transmitter && slot.level != 0) {
            holders += std::string(holders.empty() ? ", held by " : " and ") + "pid " +
                       std::to_string(slot.pid) + " (" + commandOf(slot.pid) + ") pin " +
                       pin(slot.pin);
        }
    }
    std::printf("air '%s': carrier %s%s, %llu edges so far\n", air.c_str(),
                s.carrier ? "on" : "off", holders.c_str(),
                static_cast<unsigned long long>(s.edges));
    std::printf("transmitters: %u\n", s.count(Role::Transmitter));
    for (const auto& slot : s.slots) {
        if (slot.role == Role::Transmitter) {
            std::printf("  pid %d  pin %s  %s  %s\n", slot.pid, pin(slot.pin).c_str(),
                        slot.level ? "high" : "low", commandOf(slot.pid).c_str());
        }
    }
    std::printf("receivers: %u\n", s.count(Role::Receiver));
    for (const auto& slot : s.slots) {
        if (slot.role == Role::Receiver) {
            std::printf("  pid %d  pin %s  lost %llu  %s\n", slot.pid, pin(slot.pin).c_str(),
                        static_cast<unsigned long long>(slot.lost), commandOf(slot.pid).c_str());
        }
    }
    printUsersAirs();
    return 0;
}

}  // namespace

// main's signature is the standard's, not to be made const.
// cppcheck-suppress constParameter
int main(int argc, char* argv[]) {
    const char* env = std::getenv("ONDREL_SIM_AIR");
    std::string air = env != nullptr ? env : "default";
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
    if (env != nullptr && env[0] == '\0' && air.empty()) {
        return usageError(
            "ONDREL_SIM_AIR is set but empty: name an air, or unset it for 'default'");
    }
    if (!ondrel::air::isValidAirName(air)) {
        return usageError("invalid air name '" + ondrel::air::shownName(air) +
                          "': " + ondrel::air::airNameRule());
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
