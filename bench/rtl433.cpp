// rtl_433 behind the packager: what it decodes, how soon, and what it costs.
// It runs the real rtl_433 (on PATH) as the receive stream does: edges into
// the packager, packages into one long-lived child, its readings through the
// press logic of device readings.
//
//   build/bin/bench_rtl433 [--seconds N] [--seeds N]   (defaults 10 and 10; CI: 1 and 2)
//
// 1. The device captures of ../shared/captures/devices: how many give
//    exactly the distinct readings that `rtl_433 -F json -M time:off -r FILE`
//    prints, in order: played after a quiet air; right after 0.3 s of
//    receiver noise (pulses 40-400 us, gaps 40-3000 us), one run per seed;
//    after 0.3 s of dense noise (10,000 edges a second); after the noise with
//    every edge moved by up to 30 us. Beside it the same fed cut at gaps only
//    (12 ms, and 1000 pulses), with no noise left out.
// 2. Latency: board time from the falling edge of a transmission's last
//    pulse to its package going out (on a quiet air 20 ms by design: the
//    cut and the margin for edges handed over late; when noise follows it,
//    measured), and wall time from the package handed to
//    the child to its readings back, p50 and p99.
// 3. CPU over N seconds, fed in real time (every 5 ms, the edges of the time
//    that passed, as the simulated board's handler gets them): this process
//    (packager, the child's pipes, parsing; not the edge tap or the class)
//    and the child, in percent of one core: quiet; 10,000 noise edges a second (intervals of 30-170
//    us); the same with a sensor's transmission every 2 s; and that noise fed cut at gaps only.
//
// The figures of `ondrel listen` itself come from the same scenarios on the
// simulated air, once listen runs this stream: a transmitter thread plays
// the noise and the captures (as bench_ondrel_cpu plays its noise), the CPU
// of listen and of its rtl_433 child come from /proc/PID/stat, and the
// latency is from the end of a capture's play to its JSON line on listen's
// output. Figures only, never a verdict.
#include "app/rtl433.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/devices.h"
#include "app/packager.h"
#include "pulses/ook.h"

extern char** environ;

namespace {

using namespace ondrel;
using app::Edge;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const std::string kDevices = std::string(ONDREL_CAPTURES_DIR) + "/devices";

// ---- input ---------------------------------------------------------------

class Timeline {
public:
    explicit Timeline(uint32_t startUs) : nowUs_(startUs) {}
    void pulse(uint32_t highUs, uint32_t gapUs) {
        nowUs_ += highUs;
        edges_.push_back(Edge{nowUs_, highUs, 1});
        nowUs_ += gapUs;
        edges_.push_back(Edge{nowUs_, gapUs, 0});
    }
    void silence(uint32_t us) {
        nowUs_ += us;
        edges_.push_back(Edge{nowUs_, us, 0});
    }
    void pulses(const std::vector<ook::Package>& packages, std::mt19937* jitter = nullptr) {
        for (const ook::Package& p : packages) {
            for (const ook::Pulse& q : p) {
                // A jittered edge moves the boundary between a high and its gap.
                const int32_t d =
                    jitter != nullptr ? static_cast<int32_t>((*jitter)() % 61) - 30 : 0;
                pulse(static_cast<uint32_t>(std::max<int64_t>(10, int64_t{q.pulseUs} + d)),
                      static_cast<uint32_t>(std::max<int64_t>(10, int64_t{q.gapUs} - d)));
            }
        }
    }
    // cppcheck-suppress constParameter ; the generator moves on with each draw
    void noise(uint32_t durationUs, std::mt19937& random, uint32_t minHighUs, uint32_t maxHighUs,
               uint32_t minGapUs, uint32_t maxGapUs) {
        uint64_t elapsed = 0;
        while (elapsed < durationUs) {
            const uint32_t high = minHighUs + random() % (maxHighUs - minHighUs + 1);
            const uint32_t gap = minGapUs + random() % (maxGapUs - minGapUs + 1);
            pulse(high, gap);
            elapsed += uint64_t{high} + gap;
        }
    }
    const std::vector<Edge>& edges() const { return edges_; }
    uint32_t nowUs() const { return nowUs_; }

private:
    std::vector<Edge> edges_;
    uint32_t nowUs_;
};

void wideNoise(Timeline& t, uint32_t us, std::mt19937& r) { t.noise(us, r, 40, 400, 40, 3000); }
void denseNoise(Timeline& t, uint32_t us, std::mt19937& r) { t.noise(us, r, 30, 170, 30, 170); }

std::vector<ook::Package> readCapture(const std::string& path) {
    std::ifstream in(path);
    ook::ParseResult r = ook::parse(in);
    if (!r.ok) {
        throw std::runtime_error(path + ":" + std::to_string(r.line) + ": " + r.error);
    }
    return r.packages;
}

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

std::vector<std::string> distinct(const std::vector<ordered_json>& readings) {
    std::vector<std::string> out;
    for (const ordered_json& r : readings) {
        std::string s = app::steadyFields(r).dump();
        if (out.empty() || out.back() != s) {
            out.push_back(std::move(s));
        }
    }
    return out;
}

// What rtl_433 prints for the file, read from the file's own folder (it
// reads a sample rate out of a path).
std::vector<std::string> reference(const std::string& name) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, kDevices.c_str());
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"rtl_433", "-F", "json", "-M", "time:off", "-r", name};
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
        int status = 0;
        waitpid(pid, &status, 0);
    }
    std::vector<ordered_json> readings;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string::npos ? text.size() : nl;
        readings.push_back(ordered_json::parse(text.substr(pos, end - pos), nullptr, false));
        pos = end + 1;
    }
    return distinct(readings);
}

// ---- the chain -----------------------------------------------------------

// Cuts at gaps and at a size only: what feeding rtl_433 without the
// packager's noise rule gives.
class GapCutter final : public app::EdgeSink {
public:
    explicit GapCutter(app::Packager::Output out) : out_(std::move(out)) {}
    void onEdge(const Edge& e) override {
        if (e.level != 0) {
            high_ = e.durationUs;
            highEnd_ = e.endUs;
            have_ = true;
            return;
        }
        if (!have_) {
            return;
        }
        have_ = false;
        if (package_.pulses.empty()) {
            package_.startUs = highEnd_ - high_;
        }
        package_.pulses.push_back(ook::Pulse{high_, e.durationUs});
        package_.endUs = highEnd_;
        if (e.durationUs >= 12000 || package_.pulses.size() >= 1000) {
            out_(std::move(package_));
            package_ = app::Package{};
        }
    }
    void onIdle(uint32_t) override {}

private:
    app::Packager::Output out_;
    app::Package package_;
    uint32_t high_ = 0;
    uint32_t highEnd_ = 0;
    bool have_ = false;
};

struct Chain {
    app::Rtl433 child;
    app::Packager packager;
    GapCutter cutter;
    app::DevicePressTracker presses;
    bool gapsOnly;
    std::vector<app::Rtl433Reading> readings;
    std::vector<app::Event> events;
    std::map<uint32_t, Clock::time_point> sentAt;  // by package end
    std::vector<double> childLatencyMs;
    std::vector<double> packageWaitMs;
    uint32_t boardNowUs = 0;

    explicit Chain(bool gapsOnlyCut)
        : child(
              app::Rtl433Options{},
              [](const std::string& s) { std::fprintf(stderr, "bench_rtl433: %s\n", s.c_str()); }),
          packager({}, [this](app::Package&& p) { hand(std::move(p)); }),
          cutter([this](app::Package&& p) { hand(std::move(p)); }),
          presses(app::PressOptions{}),
          gapsOnly(gapsOnlyCut) {
        if (!child.start()) {
            throw std::runtime_error(app::kRtl433NotFound);
        }
    }
    void hand(app::Package&& p) {
        packageWaitMs.push_back(static_cast<int32_t>(boardNowUs - p.endUs) / 1000.0);
        if (child.send(p)) {
            sentAt[p.endUs] = Clock::now();
        }
    }
    app::EdgeSink& sink() {
        if (gapsOnly) {
            return cutter;
        }
        return packager;
    }
    void edge(const Edge& e) {
        boardNowUs = e.endUs;
        sink().onEdge(e);
    }
    void idle(uint32_t nowUs) {
        boardNowUs = nowUs;
        sink().onIdle(nowUs);
    }
    void service(int timeoutMs) {
        std::vector<pollfd> fds;
        child.pollFds(fds);
        poll(fds.data(), fds.size(), timeoutMs);
        const size_t before = readings.size();
        child.service(readings);
        for (size_t i = before; i < readings.size(); ++i) {
            if (const auto it = sentAt.find(readings[i].endUs); it != sentAt.end()) {
                childLatencyMs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
            }
            presses.onReading(readings[i], events);
        }
    }
    void settle() {
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (child.outstanding() > 0 && Clock::now() < until) {
            service(20);
        }
        sentAt.clear();
    }
    std::vector<std::string> pressedSince(size_t from) const {
        std::vector<ordered_json> f;
        for (size_t i = from; i < events.size(); ++i) {
            f.push_back(events[i].fields);
        }
        return distinct(f);
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---- 1 and 2: captures and latency ---------------------------------------

enum class Scene { clean, wide, dense, jitter };

int capturesThatMatch(Chain& c, Scene scene, uint32_t seed, const std::vector<std::string>& names,
                      const std::vector<std::vector<std::string>>& want) {
    int ok = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        std::mt19937 random(seed * 1000 + static_cast<uint32_t>(i));
        Timeline t(c.boardNowUs + 2000000);
        switch (scene) {
            case Scene::clean:
                t.silence(100000);
                break;
            case Scene::wide:
            case Scene::jitter:
                wideNoise(t, 300000, random);
                break;
            case Scene::dense:
                denseNoise(t, 300000, random);
                break;
        }
        t.pulses(readCapture(kDevices + "/" + names[i]),
                 scene == Scene::jitter ? &random : nullptr);
        c.presses.finish(c.events);
        const size_t from = c.events.size();
        for (const Edge& e : t.edges()) {
            c.edge(e);
        }
        c.idle(t.nowUs() + 20000);
        c.settle();
        c.presses.finish(c.events);
        ok += c.pressedSince(from) == want[i] ? 1 : 0;
    }
    return ok;
}

void captures(uint32_t seeds) {
    const std::vector<std::string> names = captureNames();
    std::vector<std::vector<std::string>> want;
    want.reserve(names.size());
    for (const std::string& n : names) {
        want.push_back(reference(n));
    }
    std::printf("1. device captures giving exactly rtl_433's readings of the file (%zu files)\n",
                names.size());
    std::printf("                                     packager       gaps only\n");
    struct Row {
        const char* what;
        Scene scene;
        uint32_t runs;
    };
    const Row rows[] = {{"after a quiet air", Scene::clean, 1},
                        {"after 0.3 s of noise", Scene::wide, seeds},
                        {"after 0.3 s of dense noise", Scene::dense, seeds},
                        {"after noise, edges +-30 us", Scene::jitter, seeds}};
    Chain packaged(false);
    Chain cut(true);
    for (const Row& r : rows) {
        int a = 0;
        int b = 0;
        for (uint32_t s = 1; s <= r.runs; ++s) {
            a += capturesThatMatch(packaged, r.scene, s, names, want);
            b += capturesThatMatch(cut, r.scene, s, names, want);
        }
        const auto total = static_cast<int>(names.size() * r.runs);
        std::printf("  %-32s %5d/%-5d     %5d/%-5d  (%u run%s)\n", r.what, a, total, b, total,
                    r.runs, r.runs == 1 ? "" : "s");
    }

    // 2. Latency; the quiet case waits for the cut by design.
    Chain c(false);
    c.packageWaitMs.clear();
    for (uint32_t s = 1; s <= seeds; ++s) {
        for (size_t i = 0; i < names.size(); ++i) {
            std::mt19937 random(s * 7919 + static_cast<uint32_t>(i));
            // Noise before, and noise right after: the capture's last gap,
            // its silence, gives way to it.
            std::vector<ook::Package> capture = readCapture(kDevices + "/" + names[i]);
            capture.back().back().gapUs = 500;
            Timeline t(c.boardNowUs + 2000000);
            wideNoise(t, 300000, random);
            t.pulses(capture);
            wideNoise(t, 300000, random);
            const std::vector<Edge>& edges = t.edges();
            for (const Edge& e : edges) {
                c.edge(e);
            }
            c.idle(edges.back().endUs + 20000);
            c.settle();
        }
    }
    // Only the packages of the captures: those that ended where noise came back.
    std::vector<double> waits;
    for (const double w : c.packageWaitMs) {
        if (w < 12.0) {
            waits.push_back(w);
        }
    }
    std::printf("\n2. latency, p50 / p99 (%zu packages through the child)\n",
                c.childLatencyMs.size());
    const app::PackagerOptions options;
    const double waitMs = (options.cutGapUs + options.lateEdgeUs) / 1000.0;
    std::printf(
        "  last pulse to package out, quiet air after it:  %4.1f / %4.1f ms (the cut, and "
        "the margin for late edges)\n",
        waitMs, waitMs);
    std::printf("  last pulse to package out, noise after it:      %4.1f / %4.1f ms (%zu)\n",
                percentile(waits, 0.5), percentile(waits, 0.99), waits.size());
    std::printf("  package handed to rtl_433 to its readings back: %4.1f / %4.1f ms\n",
                percentile(c.childLatencyMs, 0.5), percentile(c.childLatencyMs, 0.99));
}

// ---- 3: CPU ----------------------------------------------------------------

double cpuSecondsSelf() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // Fields after the command's ')': state is the 3rd, utime the 14th.
    std::vector<std::string> f;
    size_t pos = close + 2;
    while (pos < s.size()) {
        const size_t sp = s.find(' ', pos);
        f.push_back(s.substr(pos, sp - pos));
        if (sp == std::string::npos) {
            break;
        }
        pos = sp + 1;
    }
    if (f.size() < 13) {
        return 0;
    }
    return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Cpu {
    double selfPercent;
    double childPercent;
    uint64_t edges;
    uint64_t packages;
    size_t events;
};

Cpu cpuRun(double seconds, bool noise, bool sensor, bool gapsOnly) {
    Chain c(gapsOnly);
    const std::vector<ook::Package> capture = readCapture(kDevices + "/fineoffset_01_gfile002.ook");
    std::mt19937 random(433);  // NOLINT(cert-msc51-cpp): the same noise in every run
    uint32_t boardUs = 1000000;
    // The next noise edge, and the transmission to put in its place.
    std::vector<Edge> pending;
    size_t next = 0;
    double nextSensorS = 0.5;
    uint64_t edges = 0;
    const pid_t child = c.child.pid();
    const double self0 = cpuSecondsSelf();
    const double child0 = cpuSecondsOf(child);
    const auto start = Clock::now();
    for (;;) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed >= seconds) {
            break;
        }
        const auto targetUs = static_cast<uint32_t>(1000000 + elapsed * 1e6);
        while (static_cast<int32_t>(targetUs - boardUs) > 0) {
            if (next == pending.size()) {
                pending.clear();
                next = 0;
                Timeline t(boardUs);
                if (sensor && elapsed >= nextSensorS) {
                    t.pulses(capture);
                    nextSensorS += 2.0;
                } else if (noise) {
                    denseNoise(t, 5000, random);
                } else {
                    break;
                }
                pending = t.edges();
            }
            const Edge& e = pending[next++];
            boardUs = e.endUs;
            c.edge(e);
            ++edges;
        }
        if (!noise && !sensor) {
            boardUs = targetUs;
        }
        c.idle(boardUs);
        c.service(5);
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    Cpu r{};
    r.selfPercent = 100 * (cpuSecondsSelf() - self0) / took;
    r.childPercent = 100 * (cpuSecondsOf(child) - child0) / took;
    r.edges = static_cast<uint64_t>(static_cast<double>(edges) / took);
    r.packages = c.child.stats().packagesSent;
    c.presses.finish(c.events);
    r.events = c.events.size();
    return r;
}

// The packager alone over 10 s of noise, as fast as it goes.
double packagerNsPerEdge(bool dense) {
    std::mt19937 random(5);  // NOLINT(cert-msc51-cpp): the same noise in every run
    Timeline t(1000000);
    if (dense) {
        denseNoise(t, 10000000, random);
    } else {
        wideNoise(t, 10000000, random);
    }
    uint64_t packages = 0;
    app::Packager packager({}, [&packages](app::Package&&) { ++packages; });
    const double before = cpuSecondsSelf();
    for (const Edge& e : t.edges()) {
        packager.onEdge(e);
    }
    const double took = cpuSecondsSelf() - before;
    return packages == 0 ? took * 1e9 / static_cast<double>(t.edges().size()) : -1;
}

void cpu(double seconds) {
    std::printf("\n3. CPU over %.0f s each, percent of one core, fed in real time\n", seconds);
    std::printf(
        "  (the packager alone, fed as fast as it goes: %.0f ns an edge of dense noise, "
        "%.0f of wide noise)\n",
        packagerNsPerEdge(true), packagerNsPerEdge(false));
    std::printf("                                 edges/s  packages   ours  rtl_433  events\n");
    struct Row {
        const char* what;
        bool noise, sensor, gapsOnly;
    };
    const Row rows[] = {{"quiet", false, false, false},
                        {"noise", true, false, false},
                        {"noise, a sensor every 2 s", true, true, false},
                        {"noise, cut at gaps only", true, false, true}};
    for (const Row& r : rows) {
        const Cpu c = cpuRun(seconds, r.noise, r.sensor, r.gapsOnly);
        std::printf("  %-30s %7llu  %8llu  %4.1f%%  %5.1f%%  %6zu\n", r.what,
                    static_cast<unsigned long long>(c.edges),
                    static_cast<unsigned long long>(c.packages), c.selfPercent, c.childPercent,
                    c.events);
    }
}

}  // namespace

int main(int argc, char** argv) try {
    double seconds = 10;
    uint32_t seeds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else if (std::strcmp(argv[i], "--seeds") == 0 && i + 1 < argc) {
            seeds = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: bench_rtl433 [--seconds N] [--seeds N]\n");
            return 2;
        }
    }
    if (app::findProgram("rtl_433").empty()) {
        std::fprintf(stderr, "bench_rtl433: %s\n", app::kRtl433NotFound);
        return 1;
    }
    captures(std::max<uint32_t>(seeds, 1));
    cpu(std::max(seconds, 0.1));
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_rtl433: %s\n", e.what());
    return 1;
}
