#include "air_input.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace ondrel::app::testing {

std::string capturesDir() { return ONDREL_CAPTURES_DIR; }
std::string devicesDir() { return capturesDir() + "/devices"; }

std::vector<std::string> deviceCaptures() {
    std::vector<std::string> names;
    if (DIR* d = opendir(devicesDir().c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ook") == 0) {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> outputLines(const std::string& dir, const std::vector<std::string>& argv) {
    std::vector<std::string> lines;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return lines;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    args.reserve(copy.size() + 1);
    for (std::string& a : copy) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        ADD_FAILURE() << "cannot run " << argv[0];
        return lines;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string::npos ? text.size() : nl;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::vector<ook::Package> readCapture(const std::string& path) {
    std::ifstream in(path);
    const ook::ParseResult r = ook::parse(in);
    EXPECT_TRUE(r.ok) << path << ":" << r.line << ": " << r.error;
    return r.packages;
}

void Timeline::pulse(uint32_t highUs, uint32_t gapUs) {
    nowUs_ += highUs;
    edges_.push_back(Edge{nowUs_, highUs, 1});
    nowUs_ += gapUs;
    edges_.push_back(Edge{nowUs_, gapUs, 0});
}

void Timeline::silence(uint32_t us) {
    nowUs_ += us;
    edges_.push_back(Edge{nowUs_, us, 0});
}

void Timeline::pulses(const ook::Package& package) {
    for (const ook::Pulse& p : package) {
        pulse(p.pulseUs, p.gapUs);
    }
}

void Timeline::pulses(const std::vector<ook::Package>& packages) {
    for (const ook::Package& p : packages) {
        pulses(p);
    }
}

void Timeline::noise(uint32_t durationUs, uint32_t seed, uint32_t minHighUs, uint32_t maxHighUs,
                     uint32_t minGapUs, uint32_t maxGapUs) {
    // The generator's raw output, not a distribution: those differ between
    // standard libraries.
    std::mt19937 random(seed);
    uint64_t elapsed = 0;
    while (elapsed < durationUs) {
        const uint32_t high = minHighUs + random() % (maxHighUs - minHighUs + 1);
        const uint32_t gap = minGapUs + random() % (maxGapUs - minGapUs + 1);
        pulse(high, gap);
        elapsed += uint64_t{high} + gap;
    }
}

}  // namespace ondrel::app::testing
