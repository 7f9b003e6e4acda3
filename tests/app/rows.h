// What the tests of protocol rows share: rows written out for the tests, the
// edges of a waveform, timing jitter, and a decoder that records what it
// reports.
#ifndef ONDREL_TESTS_APP_ROWS_H
#define ONDREL_TESTS_APP_ROWS_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "app/edges.h"
#include "app/frames.h"
#include "app/protocols.h"
#include "app/row_decoder.h"

namespace ondrel::test {

using app::Edge;
using app::Row;
using app::Symbol;

// The X10 row: sync first, a trailer, read by its gaps.
inline Row x10Row() {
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

// A doorbell of 40 bits read by its gaps, its sync closing each frame, with
// no trailer, complemented.
inline Row bellRow() {
    Row r;
    r.name = "bell";
    r.pulseUs = 400;
    r.sync = {1, 20};
    r.zero = {1, 2};
    r.one = {1, 6};
    r.bits = 40;
    r.repeat = 6;
    r.inverted = true;
    return r;
}

// A gate remote of 12 bits read by its pulse widths, sync first, with a
// trailer.
inline Row gateRow() {
    Row r;
    r.name = "gate";
    r.pulseUs = 320;
    r.sync = {1, 36};
    r.zero = {1, 2};
    r.one = {2, 1};
    r.syncFirst = true;
    r.bits = 12;
    r.trailer = Symbol{1, 60};
    r.repeat = 4;
    return r;
}

// 64 bits, sync first and no trailer: the sync straddles two frames.
inline Row wideRow() {
    Row r;
    r.name = "wide";
    r.pulseUs = 300;
    r.sync = {2, 12};
    r.zero = {1, 1};
    r.one = {1, 3};
    r.syncFirst = true;
    r.bits = 64;
    r.repeat = 4;
    return r;
}

// The edges of consecutive phases from startUs on: the first phase has
// firstLevel, each next one the other level.
inline std::vector<Edge> edgesOf(const std::vector<uint32_t>& phases, uint8_t firstLevel = 1,
                                 uint32_t startUs = 0) {
    std::vector<Edge> edges;
    uint32_t t = startUs;
    uint8_t level = firstLevel;
    for (const uint32_t d : phases) {
        t += d;
        edges.push_back(Edge{t, d, level});
        level ^= 1;
    }
    return edges;
}

// What the receive pin sees of a send: leadInUs of silence, then every phase
// but the send's last low, which no edge ends.
inline std::vector<uint32_t> received(const app::Waveform& send, uint32_t leadInUs = 100000) {
    std::vector<uint32_t> d{leadInUs};
    d.insert(d.end(), send.begin(), send.end() - 1);
    return d;
}

// Gaussian timing jitter of sigmaUs on every phase, never below 1 us.
inline std::vector<uint32_t> jittered(std::vector<uint32_t> phases, double sigmaUs,
                                      std::mt19937& random) {
    std::normal_distribution<double> noise(0.0, sigmaUs);
    for (uint32_t& d : phases) {
        d = static_cast<uint32_t>(std::max(1.0, std::round(d + noise(random))));
    }
    return phases;
}

// A decoder that keeps every report, with the number of edges it had been
// given when it reported.
struct Recorder {
    struct Report {
        app::RowDecode decode;
        size_t edges;
    };
    explicit Recorder(std::vector<Row> rows, int tolerance = 60)
        : decoder(
              std::move(rows),
              [this](const app::RowDecode& d) {
                  reports.push_back({d, fed});
              },
              tolerance) {}
    // The decoder reports to this very object.
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void feed(const std::vector<Edge>& edges) {
        for (const Edge& e : edges) {
            fed++;
            decoder.onEdge(e);
        }
    }
    // The edges of the phases after the last one fed, starting with the
    // level after it; returns the time at the last edge.
    uint32_t feedPhases(const std::vector<uint32_t>& phases) {
        const std::vector<Edge> edges = edgesOf(phases, nextLevel, nowUs);
        feed(edges);
        if (!edges.empty()) {
            nowUs = edges.back().endUs;
            nextLevel = static_cast<uint8_t>(edges.back().level ^ 1);
        }
        return nowUs;
    }

    std::vector<Report> reports;
    size_t fed = 0;
    uint32_t nowUs = 0;
    uint8_t nextLevel = 0;  // a send's lead-in silence comes first
    app::RowDecoder decoder;
};

}  // namespace ondrel::test

#endif
