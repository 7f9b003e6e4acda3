// `ondrel listen` and the devices that rtl_433 reads, on the simulated air:
// this program is the devices' transmitter, and reads listen's JSON lines.
//
//   build/bin/bench_listen_devices [--rounds N] [--seeds N]   (defaults 3 and 3)
//
// 1. Of the device captures in ../shared/captures/devices, how many give
//    exactly the events that `rtl_433 -F json -M time:off -r FILE` prints
//    (its distinct readings, in order, each once), played on a quiet air,
//    and played right after 0.3 s of receiver noise (pulses 40-400 us, gaps
//    40-3000 us; one run per seed). The keys that change within a burst
//    (rtl_433's time, mic, seq, ...) are left out of the comparison.
// 2. Latency: from the end of a capture's transmission (its last pulse's
//    falling edge on the air) to its event's line read from listen's
//    standard output, p50 and p99 over every capture and round: with a quiet
//    air after the transmission, and with receiver noise after it (the
//    packager then sees the package end by the noise, not by a silence).
//
// Figures only, never a verdict.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/devices.h"
#include "app/rtl433.h"
#include "gpio/gpio.h"
#include "gpio/sim/air.h"
#include "pulses/ook.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

constexpr int kTxPin = 1;
const std::string kDevices = std::string(ONDREL_CAPTURES_DIR) + "/devices";

std::vector<std::string> captureNames() {
    std::vector<std::string> names;
    if (DIR* d = opendir(kDevices.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".ook") == 0) {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<ondrel::ook::Package> readCapture(const std::string& path) {
    std::ifstream in(path);
    return ondrel::ook::parse(in).packages;
}

// What the comparison looks at of a reading: rtl_433's keys, but those that
// change within a burst.
std::string steady(const ordered_json& reading) {
    return ondrel::app::steadyFields(reading).dump();
}

// The same of listen's event: what came from rtl_433, under rtl_433's names.
std::string steadyOfEvent(ordered_json fields) {
    for (const char* ours : {"time", "event", "decoder", "name", "repeats", "duration_ms"}) {
        fields.erase(ours);
    }
    ordered_json renamed = ordered_json::object();
    for (auto& [key, value] : fields.items()) {
        renamed[key.rfind("rtl_433_", 0) == 0 ? key.substr(8) : key] = value;
    }
    return steady(renamed);
}

std::vector<std::string> distinct(const std::vector<std::string>& readings) {
    std::vector<std::string> out;
    for (const std::string& r : readings) {
        if (out.empty() || out.back() != r) {
            out.push_back(r);
        }
    }
    return out;
}

// The lines a program prints, run in `dir`.
std::vector<std::string> outputOf(const std::string& dir, std::vector<std::string> argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while (rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (rc == 0) {
        waitpid(pid, nullptr, 0);
    }
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string::npos ? text.size() : nl;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::vector<std::string> reference(const std::string& name) {
    std::vector<std::string> readings;
    for (const std::string& line :
         outputOf(kDevices, {"rtl_433", "-F", "json", "-M", "time:off", "-r", name})) {
        const ordered_json j = ordered_json::parse(line, nullptr, false);
        if (j.is_object()) {
            readings.push_back(steady(j));
        }
    }
    return distinct(readings);
}

// --- listen, and its lines as they come ---------------------------------------

struct Line {
    Clock::time_point at;
    ordered_json json;
};

class Listener {
public:
    Listener() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv = {ONDREL_TOOL, "listen", "--json"};
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (std::string& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        fd_ = out[0];
        reader_ = std::thread([this] { read(); });
    }
    ~Listener() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        close(fd_);
    }
    bool running() const { return pid_ > 0; }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    std::vector<Line> since(size_t from) {
        std::lock_guard<std::mutex> lock(mutex_);
        return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines_.size())),
                lines_.end()};
    }

private:
    void read() {
        std::string partial;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                return;
            }
            const auto at = Clock::now();  // the moment the line is there to read
            partial.append(buf, static_cast<size_t>(n));
            size_t nl = 0;
            while ((nl = partial.find('\n')) != std::string::npos) {
                ordered_json j = ordered_json::parse(partial.substr(0, nl), nullptr, false);
                partial.erase(0, nl + 1);
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back({at, std::move(j)});
            }
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// --- the transmitter ----------------------------------------------------------

// Plays on an absolute schedule from now, as the air's own player does; the
// time of the last falling edge.
class Transmitter {
public:
    Transmitter() { next_ = micros(); }
    // The capture; its last gap is the silence that follows.
    Clock::time_point capture(const std::vector<ondrel::ook::Package>& packages) {
        resume();
        uint32_t pendingGap = 0;
        bool first = true;
        for (const ondrel::ook::Package& p : packages) {
            for (const ondrel::ook::Pulse& q : p) {
                if (!first) {
                    wait(pendingGap);
                }
                first = false;
                digitalWrite(kTxPin, 1);
                wait(q.pulseUs);
                digitalWrite(kTxPin, 0);
                endedAt_ = Clock::now();
                pendingGap = q.gapUs;
            }
        }
        return endedAt_;
    }
    // Noise for durationUs: pulses of 40-400 us, gaps of 40-3000 us.
    // cppcheck-suppress constParameter ; drawing from the engine changes it
    void noise(uint32_t durationUs, std::mt19937& rng) {
        resume();
        uint64_t elapsed = 0;
        while (elapsed < durationUs) {
            const uint32_t high = 40 + rng() % 361;
            const uint32_t gap = 40 + rng() % 2961;
            digitalWrite(kTxPin, 1);
            wait(high);
            digitalWrite(kTxPin, 0);
            wait(gap);
            elapsed += uint64_t{high} + gap;
        }
    }
    void quiet(uint32_t us) { wait(us); }

private:
    // After a pause of the transmitter's own, its schedule starts from now.
    void resume() {
        const uint32_t now = micros();
        if (static_cast<int32_t>(now - next_) > 0) {
            next_ = now;
        }
    }
    void wait(uint32_t us) {
        next_ += us;
        const uint32_t now = micros();
        if (static_cast<int32_t>(next_ - now) > 0) {
            delayMicroseconds(next_ - now);
        } else if (static_cast<int32_t>(now - next_) > 100000) {
            next_ = now;  // far behind (a stall): the schedule starts again
        }
    }
    uint32_t next_ = 0;
    Clock::time_point endedAt_{};
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1,
                      static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

// The device events of listen since `from`, until `settle` of silence after
// the last one (or `most`).
std::vector<Line> deviceEvents(Listener& l, size_t from, std::chrono::milliseconds settle,
                               std::chrono::milliseconds most) {
    const auto until = Clock::now() + most;
    size_t seen = l.count();
    auto quietSince = Clock::now();
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (l.count() != seen) {
            seen = l.count();
            quietSince = Clock::now();
        } else if (Clock::now() - quietSince >= settle) {
            break;
        }
    }
    std::vector<Line> out;
    for (Line& line : l.since(from)) {
        if (line.json.is_object() && line.json.value("decoder", "") == "rtl_433") {
            out.push_back(std::move(line));
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    int seeds = 3;
    for (int i = 1; i < argc; i++) {
        const bool more = i + 1 < argc;
        if (std::strcmp(argv[i], "--rounds") == 0 && more) {
            rounds = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--seeds") == 0 && more) {
            seeds = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else {
            rounds = 0;
        }
    }
    if (rounds < 1 || rounds > 100 || seeds < 0 || seeds > 100) {
        std::fprintf(stderr, "usage: bench_listen_devices [--rounds N] [--seeds N]\n");
        return 2;
    }
    if (ondrel::app::findProgram("rtl_433").empty()) {
        std::fprintf(stderr, "bench_listen_devices: rtl_433 not found on PATH\n");
        return 1;
    }
    const std::string air = "bench-listen-devices-" + std::to_string(getpid());
    setenv("ONDREL_SIM_AIR", air.c_str(), 1);      // NOLINT(concurrency-mt-unsafe): no thread yet
    setenv("XDG_CONFIG_HOME", "/nonexistent", 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
    if (wiringPiSetup() == -1) {
        std::fprintf(stderr, "bench_listen_devices: cannot join the air '%s'\n", air.c_str());
        return 1;
    }
    pinMode(kTxPin, 1);
    digitalWrite(kTxPin, 0);
    Listener listen;
    for (int i = 0; i < 500 && ondrel::air::census(air).receivers < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!listen.running() || ondrel::air::census(air).receivers < 1) {
        std::fprintf(stderr, "bench_listen_devices: ondrel listen did not join the air\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const std::vector<std::string> names = captureNames();
    std::vector<std::vector<std::string>> wanted;
    std::vector<std::vector<ondrel::ook::Package>> files;
    for (const std::string& n : names) {
        wanted.push_back(reference(n));
        files.push_back(readCapture(kDevices + "/" + n));
    }

    Transmitter tx;
    int cleanRight = 0;
    std::vector<int> noisyRight(names.size(), 0);
    std::vector<double> quietLatency;
    std::vector<double> noiseLatency;
    size_t quietSent = 0;
    size_t noiseSent = 0;
    std::vector<std::string> missed;
    std::mt19937 random(433);  // NOLINT(cert-msc51-cpp): the same noise in every run
    for (int round = 0; round < rounds; round++) {
        for (size_t i = 0; i < names.size(); i++) {
            // Noise after it on odd rounds: the package ends by the noise.
            const bool noiseAfter = round % 2 == 1;
            const size_t from = listen.count();
            (noiseAfter ? noiseSent : quietSent)++;
            const Clock::time_point end = tx.capture(files[i]);
            if (noiseAfter) {
                tx.noise(1000000, random);
            }
            tx.quiet(200000);
            const auto got = deviceEvents(listen, from, std::chrono::milliseconds(1300),
                                          std::chrono::seconds(5));
            std::vector<std::string> readings;
            for (const Line& l : got) {
                if (l.json.value("event", "") == "press") {
                    readings.push_back(steadyOfEvent(l.json));
                }
            }
            if (got.empty() && noiseAfter) {
                missed.push_back(names[i] + " (noise after it, round " + std::to_string(round + 1) +
                                 ": no event)");
            }
            if (!got.empty()) {
                (noiseAfter ? noiseLatency : quietLatency)
                    .push_back(
                        std::chrono::duration<double, std::milli>(got.front().at - end).count());
            }
            if (round == 0) {
                if (distinct(readings) == wanted[i]) {
                    cleanRight++;
                } else {
                    missed.push_back(names[i] + " (clean)");
                }
            }
        }
    }
    for (int seed = 1; seed <= seeds; seed++) {
        std::mt19937 noise(static_cast<uint32_t>(seed));
        for (size_t i = 0; i < names.size(); i++) {
            const size_t from = listen.count();
            tx.noise(300000, noise);
            tx.capture(files[i]);
            tx.quiet(200000);
            const auto got = deviceEvents(listen, from, std::chrono::milliseconds(1300),
                                          std::chrono::seconds(5));
            std::vector<std::string> readings;
            for (const Line& l : got) {
                if (l.json.value("event", "") == "press") {
                    readings.push_back(steadyOfEvent(l.json));
                }
            }
            if (distinct(readings) == wanted[i]) {
                noisyRight[i]++;
            } else {
                missed.push_back(names[i] + " (after noise, seed " + std::to_string(seed) + ")");
            }
        }
    }
    ondrel::air::removeAir(air);

    int noisyAll = 0;
    for (const int n : noisyRight) {
        noisyAll += n;
    }
    std::printf("ondrel listen and the device captures (%zu), on the simulated air\n",
                names.size());
    std::printf(
        "  exactly rtl_433's events for the file: clean %d/%zu; after 0.3 s of noise "
        "%d/%zu (%d seeds)\n",
        cleanRight, names.size(), noisyAll, names.size() * static_cast<size_t>(seeds), seeds);
    for (const std::string& m : missed) {
        std::printf("    not exactly: %s\n", m.c_str());
    }
    std::printf("  end of transmission to its event on listen's output:\n");
    std::printf("    quiet after it: p50 %.1f ms, p99 %.1f ms (%zu events of %zu transmissions)\n",
                percentile(quietLatency, 50), percentile(quietLatency, 99), quietLatency.size(),
                quietSent);
    std::printf("    noise after it: p50 %.1f ms, p99 %.1f ms (%zu events of %zu transmissions)\n",
                percentile(noiseLatency, 50), percentile(noiseLatency, 99), noiseLatency.size(),
                noiseSent);
    return 0;
}
