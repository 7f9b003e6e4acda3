// The row decoder (app/row_decoder.h): its receive tolerance beside the
// class's, and its cost per edge.
//
// Tolerance: build/bin/bench_rows --tolerance
//   40 sends of random codes per row and jitter, every phase moved by
//   Gaussian jitter of 20 to 120 us (seeded: the table repeats). A
//   code is read when a decoder reports it at least once in its send; a
//   wrong read is a send in which it reported another value. The class's
//   rows go through the class's own decoder (Ondrel::decodeDurations, as the
//   receiver reads them), the others through the row decoder.
//   `--tolerance --rtl433` adds rtl_433's -R 51 on the very sends of the
//   family's line (rtl_433 on PATH; one run per send, a few seconds).
//
// Time: build/bin/bench_rows (Google Benchmark): BM_OrdinaryEdge is one edge
//   inside a frame, BM_FrameEdge a whole frame of the family (its 132 edges
//   and the one that ends it), with the row decoder set for the family, the
//   issue's X10 row and a 40-bit row of its own.
//
// Instructions: `--instructions` feeds a fixed number of ordinary edges
// through one function and prints the count; callgrind then collects inside
// that function only (valgrind on one line):
//   valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out
//            --toggle-collect='bench::ordinaryEdge(*'
//            build/bin/bench_rows --instructions
//   callgrind_annotate --inclusive=yes /tmp/cg.out | grep -E 'PROGRAM TOTALS|onEdge'
// Divide PROGRAM TOTALS by the count printed. The same with
// 'bench::frameEdges(*' for the cost of a whole frame of the family.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/frames.h"
#include "app/protocols.h"
#include "app/row_decoder.h"
#include "app/selflearning.h"
#include "library/Ondrel.h"
#include "pulses/ook.h"

extern char** environ;

namespace bench {

using ondrel::app::Edge;
using ondrel::app::Row;
using ondrel::app::RowDecoder;
using ondrel::app::Symbol;
using ondrel::app::Waveform;
using ondrel::app::Word;

Row x10Row() {
    Row r;
    r.name = "x10";
    r.pulseUs = 560;
    r.sync = {16, 8};
    r.zero = {1, 1};
    r.one = {1, 3};
    r.syncFirst = true;
    r.bits = 32;
    r.trailer = Symbol{1, 72};
    r.repeat = 5;
    return r;
}

// The sync closes each frame, as in the class's rows, read by its gaps.
Row bellRow() {
    Row r;
    r.name = "bell";
    r.pulseUs = 400;
    r.sync = {1, 20};
    r.zero = {1, 2};
    r.one = {1, 6};
    r.bits = 40;
    r.repeat = 6;
    return r;
}

std::vector<Row> decoderRows() { return {ondrel::app::familyRow(), x10Row(), bellRow()}; }

// cppcheck-suppress constParameter ; drawing a number moves the generator on
uint64_t randomBits(std::mt19937_64& random, unsigned bits) {
    return bits >= 64 ? random() : random() & ((uint64_t{1} << bits) - 1);
}

std::vector<uint32_t> jittered(const Waveform& w, double sigmaUs, std::mt19937_64& random) {
    std::normal_distribution<double> noise(0.0, sigmaUs);
    std::vector<uint32_t> out;
    out.reserve(w.size());
    for (const uint32_t d : w) {
        out.push_back(static_cast<uint32_t>(std::max(1.0, std::round(d + noise(random)))));
    }
    return out;
}

struct Tally {
    int read = 0;
    int wrong = 0;
};

// A send as the receive pin has it: 100 ms of silence, then every phase but
// the last low, which silence continues.
std::vector<uint32_t> received(const std::vector<uint32_t>& send) {
    std::vector<uint32_t> d{100000};
    d.insert(d.end(), send.begin(), send.end() - 1);
    return d;
}

Tally classTally(int protocol, double sigmaUs, std::mt19937_64& random) {
    const Row row = ondrel::app::classRows()[static_cast<size_t>(protocol - 1)];
    Tally t;
    for (int i = 0; i < 40; i++) {
        // Never 0, which the class does not publish.
        const auto value = static_cast<uint32_t>(1 + randomBits(random, 24) % 0xFFFFFF);
        const std::vector<uint32_t> d = received(
            jittered(ondrel::app::sendWaveform(row, Word{value, 24, false}, row.pulseUs, 10),
                     sigmaUs, random));
        struct Seen {
            uint32_t value;
            bool right = false;
            bool wrong = false;
        } seen{value};
        Ondrel::decodeDurations(
            d.data(), d.size(), Ondrel::kDefaultReceiveTolerance,
            [](const Ondrel::Decode& decode, void* context) {
                auto* s = static_cast<Seen*>(context);
                (decode.value == s->value && decode.bitLength == 24 ? s->right : s->wrong) = true;
            },
            &seen);
        t.read += seen.right ? 1 : 0;
        t.wrong += seen.wrong ? 1 : 0;
    }
    return t;
}

Word familyWord(std::mt19937_64& random, bool dim) {
    ondrel::app::SwitchE c;
    c.house = static_cast<uint32_t>(randomBits(random, 26));
    c.unit = static_cast<int>(1 + random() % 16);
    c.group = dim ? false : random() % 2 == 0;
    c.action = dim                 ? ondrel::app::SwitchE::Action::dim
               : random() % 2 == 0 ? ondrel::app::SwitchE::Action::on
                                   : ondrel::app::SwitchE::Action::off;
    c.level = static_cast<int>(random() % 16);
    return ondrel::app::wordOf(c);
}

// Whether rtl_433 -R 51 reads the family's command from the send: a line
// with its house code, state and group, and its unit (rtl_433 shows
// channel * 4 + unit = 16 - UNIT).
bool rtl433Reads(const Waveform& send, const ondrel::app::SwitchE& c) {
    ondrel::ook::Package package;
    for (size_t i = 0; i + 1 < send.size(); i += 2) {
        package.push_back({send[i], send[i + 1]});
    }
    char path[] = "/tmp/ondrel-bench-rows-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return false;
    }
    const std::string text = ondrel::ook::format({package}, "bench_rows");
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    bool read = false;
    // The pulse data on its standard input, so that no file name is read as
    // a sample rate.
    int pipeFds[2];
    if (!written || pipe2(pipeFds, O_CLOEXEC) != 0) {
        unlink(path);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, path, O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string args[] = {"rtl_433", "-R", "51", "-F", "json", "-M", "time:off", "-r", "OOK:-"};
    std::vector<char*> argv;
    argv.reserve(std::size(args) + 1);
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const bool started =
        posix_spawnp(&pid, "rtl_433", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::string output;
    char buf[4096];
    for (ssize_t n; started && (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno != EINTR) {
            break;
        }
        output.append(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    close(pipeFds[0]);
    if (started) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
    size_t from = 0;
    for (size_t end; (end = output.find('\n', from)) != std::string::npos; from = end + 1) {
        const nlohmann::json j =
            nlohmann::json::parse(output.substr(from, end - from), nullptr, false);
        read = read || (!j.is_discarded() && j.value("id", -1) == static_cast<int>(c.house) &&
                        j.value("state", "") ==
                            (c.action == ondrel::app::SwitchE::Action::on ? "ON" : "OFF") &&
                        j.value("group", -1) == (c.group ? 1 : 0) &&
                        j.value("channel", 0) * 4 + j.value("unit", 0) == 16 - c.unit);
    }
    unlink(path);
    return read;
}

// The row decoder's reading of 40 sends; with byRtl433, rtl_433's of the same
// sends (the family's plain form only).
Tally rowTally(const Row& row, bool dim, double sigmaUs, std::mt19937_64& random,
               Tally* byRtl433 = nullptr) {
    Tally t;
    for (int i = 0; i < 40; i++) {
        const Word word = row.coding == ondrel::app::BitCoding::pairs
                              ? familyWord(random, dim)
                              : Word{randomBits(random, row.bits), row.bits, false};
        const std::vector<uint32_t> send = jittered(
            ondrel::app::sendWaveform(row, word, row.pulseUs, row.repeat), sigmaUs, random);
        if (byRtl433 != nullptr) {
            byRtl433->read += rtl433Reads(send, *ondrel::app::readWord(word)) ? 1 : 0;
        }
        const std::vector<uint32_t> d = received(send);
        std::vector<Word> heard;
        RowDecoder decoder({row},
                           [&](const ondrel::app::RowDecode& r) { heard.push_back(r.word); });
        uint32_t now = 0;
        uint8_t level = 0;
        for (const uint32_t us : d) {
            now += us;
            decoder.onEdge(Edge{now, us, level});
            level ^= 1;
        }
        decoder.onIdle(now + 100000);
        const auto same = static_cast<size_t>(std::count(heard.begin(), heard.end(), word));
        t.read += same > 0 ? 1 : 0;
        t.wrong += same < heard.size() ? 1 : 0;
    }
    return t;
}

int printTolerance(bool withRtl433) {
    std::mt19937_64 random(23);  // NOLINT(cert-msc51-cpp): seeded, so the table repeats
    const double sigmas[] = {20, 40, 60, 80, 100, 120};
    std::printf("codes read of 40 (sends with a wrong read), Gaussian jitter per phase\n");
    std::printf("%-30s", "row (decoder)");
    for (const double s : sigmas) {
        std::printf(" %6.0f us", s);
    }
    std::printf("\n");
    const auto cell = [](const Tally& t) {
        char s[32];
        std::snprintf(s, sizeof s, "%d (%d)", t.read, t.wrong);
        return std::string(s);
    };
    for (int p = 1; p <= Ondrel::builtinProtocolCount(); p++) {
        const Ondrel::Protocol row = Ondrel::builtinProtocol(p);
        std::string name = "protocol " + std::to_string(p) + ", " +
                           std::to_string(row.pulseLength) + " us (class)";
        std::printf("%-30s", name.c_str());
        for (const double s : sigmas) {
            std::printf(" %9s", cell(classTally(p, s, random)).c_str());
        }
        std::printf("\n");
    }
    struct Line {
        std::string name;
        Row row;
        bool dim;
    };
    const Row& family = ondrel::app::familyRow();
    const Line lines[] = {
        {"selflearning, 265 us (rows)", family, false},
        {"selflearning dim (rows)", family, true},
        {"x10, 560 us (rows)", x10Row(), false},
        {"bell, 400 us (rows)", bellRow(), false},
    };
    std::vector<Tally> rtl433;
    for (const Line& l : lines) {
        std::printf("%-30s", l.name.c_str());
        const bool compared = withRtl433 && &l == &lines[0];
        for (const double s : sigmas) {
            rtl433.emplace_back();
            std::printf(" %9s",
                        cell(rowTally(l.row, l.dim, s, random, compared ? &rtl433.back() : nullptr))
                            .c_str());
        }
        std::printf("\n");
    }
    if (withRtl433) {
        std::printf("%-30s", "selflearning (rtl_433 -R 51)");
        for (size_t i = 0; i < std::size(sigmas); i++) {
            std::printf(" %9d", rtl433[i].read);
        }
        std::printf("\n");
    }
    return 0;
}

// One function per kind of work, so that callgrind can tell them apart.
__attribute__((noinline)) void ordinaryEdge(RowDecoder& decoder, const Edge& edge) {
    decoder.onEdge(edge);
}
__attribute__((noinline)) void frameEdges(RowDecoder& decoder, const std::vector<Edge>& edges) {
    for (const Edge& e : edges) {
        decoder.onEdge(e);
    }
}

// A family frame with the pause that ends it, its edges from startUs on.
std::vector<Edge> familyFrameEdges(uint32_t startUs) {
    const Row& row = ondrel::app::familyRow();
    ondrel::app::SwitchE c;
    c.house = 12345678;
    const Waveform w = ondrel::app::frameWaveform(row, ondrel::app::wordOf(c), row.pulseUs);
    std::vector<Edge> edges;
    uint32_t now = startUs;
    uint8_t level = 1;
    for (const uint32_t us : w) {
        now += us;
        edges.push_back(Edge{now, us, level});
        level ^= 1;
    }
    return edges;
}

// Durations like a frame's: none is long enough to end one.
uint32_t ordinaryUs(uint32_t i) { return 250 + (i % 8) * 150; }

void BM_OrdinaryEdge(benchmark::State& state) {
    RowDecoder decoder(decoderRows(), nullptr);
    uint32_t now = 0;
    uint32_t i = 0;
    for (auto _ : state) {
        const uint32_t us = ordinaryUs(i);
        now += us;
        ordinaryEdge(decoder, Edge{now, us, static_cast<uint8_t>(i & 1)});
        i++;
    }
}
BENCHMARK(BM_OrdinaryEdge);

void BM_FrameEdge(benchmark::State& state) {
    uint64_t decodes = 0;
    RowDecoder decoder(decoderRows(), [&](const ondrel::app::RowDecode&) { decodes++; });
    std::vector<Edge> edges = familyFrameEdges(0);
    const uint32_t frameUs = edges.back().endUs;
    for (auto _ : state) {
        frameEdges(decoder, edges);
        for (Edge& e : edges) {
            e.endUs += frameUs;
        }
    }
    if (decodes + 1 < static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("the frames did not decode");
    }
    state.counters["edges"] = static_cast<double>(edges.size());
}
BENCHMARK(BM_FrameEdge);

int countInstructions() {
    constexpr uint32_t kOrdinary = 1000000;
    constexpr unsigned kFrames = 1000;
    RowDecoder decoder(decoderRows(), nullptr);
    uint32_t now = 0;
    for (uint32_t i = 0; i < kOrdinary; i++) {
        const uint32_t us = ordinaryUs(i);
        now += us;
        ordinaryEdge(decoder, Edge{now, us, static_cast<uint8_t>(i & 1)});
    }
    uint64_t decodes = 0;
    RowDecoder framed(decoderRows(), [&](const ondrel::app::RowDecode&) { decodes++; });
    std::vector<Edge> edges = familyFrameEdges(0);
    const uint32_t frameUs = edges.back().endUs;
    for (unsigned f = 0; f < kFrames; f++) {
        frameEdges(framed, edges);
        for (Edge& e : edges) {
            e.endUs += frameUs;
        }
    }
    std::printf("bench::ordinaryEdge()  %u calls\n", kOrdinary);
    std::printf("bench::frameEdges()    %u calls of %zu edges each, %llu decodes\n", kFrames,
                edges.size(), static_cast<unsigned long long>(decodes));
    // Each frame's pause is ended by the next frame's first edge; the last
    // one is never ended.
    return decodes + 1 == kFrames ? 0 : 1;
}

}  // namespace bench

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--tolerance") == 0) {
        return bench::printTolerance(argc == 3 && std::strcmp(argv[2], "--rtl433") == 0);
    }
    if (argc == 2 && std::strcmp(argv[1], "--instructions") == 0) {
        return bench::countInstructions();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
