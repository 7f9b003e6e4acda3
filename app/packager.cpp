#include "app/packager.h"

#include <time.h>

#include <algorithm>
#include <utility>

namespace ondrel::app {
namespace {

int64_t realtimeUs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

Packager::Packager(const PackagerOptions& options, Output output, WallClock wallClock)
    : options_(options), output_(std::move(output)), wallClock_(std::move(wallClock)) {
    if (!wallClock_) {
        wallClock_ = realtimeUs;
    }
    options_.window = std::max<uint32_t>(options_.window, 4);
    options_.maxPulses = std::max(options_.maxPulses, options_.window);
}

void Packager::onEdge(const Edge& edge) {
    if (edge.level != 0) {
        // A high that ends while one is pending lost the low between them:
        // the two are one high as far as anyone can tell.
        highUs_ = highPending_ ? highUs_ + edge.durationUs : edge.durationUs;
        highEndUs_ = edge.endUs;
        highPending_ = true;
        gapTaken_ = false;
        return;
    }
    if (gapTaken_) {
        // onIdle ended the package inside this gap already.
        gapTaken_ = false;
        highPending_ = false;
        return;
    }
    if (!highPending_) {
        if (edge.durationUs >= options_.cutGapUs) {
            silence(edge.endUs);
        }
        return;
    }
    highPending_ = false;
    onPulse(Pulse{highUs_, edge.durationUs, highEndUs_ - highUs_}, edge.endUs);
}

void Packager::onIdle(uint32_t nowUs) {
    if (!highPending_ || gapTaken_) {
        return;
    }
    // Signed: an idle time sampled before the last edge is no gap at all.
    const auto gapUs = static_cast<int32_t>(nowUs - highEndUs_);
    if (gapUs < 0 ||
        static_cast<uint64_t>(gapUs) < uint64_t{options_.cutGapUs} + options_.lateEdgeUs) {
        return;
    }
    gapTaken_ = true;
    highPending_ = false;
    onPulse(Pulse{highUs_, static_cast<uint32_t>(gapUs), highEndUs_ - highUs_}, nowUs);
}

std::optional<uint32_t> Packager::untilDeadline(uint32_t nowUs) const {
    if (!highPending_ || gapTaken_) {
        return std::nullopt;
    }
    const int64_t waitUs = int64_t{options_.cutGapUs} + options_.lateEdgeUs;
    const int64_t left = waitUs - static_cast<int32_t>(nowUs - highEndUs_);
    return static_cast<uint32_t>(std::clamp<int64_t>(left, 0, waitUs));
}

void Packager::finish() {
    const uint32_t nowUs = highEndUs_;
    if (highPending_ && !gapTaken_) {
        highPending_ = false;
        onPulse(Pulse{highUs_, options_.cutGapUs, highEndUs_ - highUs_}, nowUs);
        return;
    }
    silence(nowUs);
}

void Packager::silence(uint32_t nowUs) {
    if (state_ == State::noise) {
        // A frame too short for a whole window may still end the noise.
        const size_t half = options_.window / 2;
        const size_t n = held_.size();
        const size_t k = std::min<size_t>(n, options_.window);
        if (k >= half && texture(held_, n - k) == Texture::transmission) {
            stats_.noisePulses += n - k;
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n - k));
            emit(held_, held_.size(), nowUs);
        }
        stats_.noisePulses += held_.size();
        held_.clear();
    } else if (!held_.empty()) {
        emit(held_, held_.size(), nowUs);
    }
    state_ = State::quiet;
}

void Packager::onPulse(const Pulse& p, uint32_t nowUs) {
    held_.push_back(p);
    if (p.gapUs >= options_.cutGapUs) {
        silence(nowUs);
        return;
    }
    const size_t w = options_.window;
    const size_t n = held_.size();
    switch (state_) {
        case State::quiet:
            if (n < w) {
                return;
            }
            switch (texture(held_, n - w)) {
                case Texture::transmission:
                    // All of it, from the silence on: no window so far was noise.
                    state_ = State::transmission;
                    return;
                case Texture::unknown:
                    // A coding of more widths than the test knows, on a quiet
                    // receiver: kept whole until its gap.
                    if (n >= options_.maxPulses) {
                        emit(held_, n, nowUs);
                    }
                    return;
                case Texture::noise:
                    // What came before the noise goes out, in case it was
                    // such a coding.
                    endBeforeNoise(nowUs);
                    return;
            }
            return;
        case State::noise:
            if (n > 4 * w) {
                held_.pop_front();
                ++stats_.noisePulses;
            }
            if (held_.size() >= w && texture(held_, held_.size() - w) == Texture::transmission) {
                startFromNoise();
            }
            return;
        case State::transmission:
            if (n >= w && texture(held_, n - w) == Texture::noise) {
                endBeforeNoise(nowUs);
            } else if (n >= options_.maxPulses) {
                emit(held_, n, nowUs);
            }
            return;
    }
}

void Packager::endBeforeNoise(uint32_t nowUs) {
    // Noise came with the pulse that made the window noise: the package
    // ends before it and before the run of pulses just before it that the
    // transmission's widths do not explain either. Those widths are the
    // pulses before this window, none of which made a window noise; noise
    // pulses of the run would explain one another.
    const size_t n = held_.size();
    const size_t refEnd = n - options_.window;
    const size_t refStart = refEnd > 64 ? refEnd - 64 : 0;
    const auto explained = [&](size_t i) {
        return refEnd > refStart ? fits(held_[i], held_, refStart, refEnd)
                                 : fits(held_[i], held_, i > 65 ? i - 65 : 0, i);
    };
    size_t cut = n - 1;
    while (cut > refEnd && !explained(cut - 1)) {
        --cut;
    }
    // The transmission's last pulse is followed by the noise, which cuts its
    // gap short: its high alone says whether it belongs (the package's last
    // gap is written as the cut anyway).
    if (cut < n - 1 && refEnd > refStart) {
        bool high = false;
        for (size_t i = refStart; i < refEnd && !high; ++i) {
            high = similar(held_[cut].highUs, held_[i].highUs);
        }
        if (high) {
            ++cut;
        }
    }
    emit(held_, cut, nowUs);
    state_ = State::noise;
}

void Packager::startFromNoise() {
    const size_t n = held_.size();
    size_t start = n - options_.window;
    // Noise pulses that happen to fit at the head of the window: out.
    while (start + 2 < n && !fits(held_[start], held_, start + 1, n)) {
        ++start;
    }
    const size_t windowStart = start;
    // Pulses before the window that have its widths belong to it.
    while (start > 0 && fits(held_[start - 1], held_, windowStart, n)) {
        --start;
    }
    if (start > 0) {
        uint32_t maxHighUs = 0;
        for (size_t i = windowStart; i < n; ++i) {
            maxHighUs = std::max(maxHighUs, held_[i].highUs);
        }
        const Pulse& leader = held_[start - 1];
        if (uint64_t{leader.highUs} * 2 > uint64_t{maxHighUs} * 3 ||
            leader.gapUs >= options_.longGapUs) {
            --start;
        }
    }
    stats_.noisePulses += start;
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(start));
    state_ = State::transmission;
}

bool Packager::similar(uint32_t a, uint32_t b) const {
    const uint64_t larger = std::max(a, b);
    const uint64_t allowed = larger * options_.tolerancePercent + options_.toleranceUs * 100ULL;
    return (a > b ? a - b : b - a) * 100ULL <= allowed;
}

size_t Packager::bands(std::vector<uint32_t>& values) const {
    std::sort(values.begin(), values.end());
    size_t count = 0;
    size_t i = 0;
    while (i < values.size()) {
        // A band from its smallest value spans twice the tolerance.
        const uint64_t top = uint64_t{values[i]} +
                             uint64_t{values[i]} * 2 * options_.tolerancePercent / 100 +
                             options_.toleranceUs;
        ++count;
        while (i < values.size() && values[i] <= top) {
            ++i;
        }
    }
    return count;
}

Packager::Texture Packager::texture(const std::deque<Pulse>& pulses, size_t from) const {
    for (size_t i = from; i < pulses.size(); ++i) {
        if (pulses[i].highUs < options_.minHighUs) {
            return Texture::noise;  // the cheap test first: most noise fails it
        }
    }
    scratch_.clear();
    for (size_t i = from; i < pulses.size(); ++i) {
        scratch_.push_back(pulses[i].highUs);
    }
    const size_t highBands = bands(scratch_);
    scratch_.clear();
    for (size_t i = from; i < pulses.size(); ++i) {
        if (pulses[i].gapUs < options_.longGapUs) {
            scratch_.push_back(pulses[i].gapUs);
        }
    }
    const size_t gapBands = bands(scratch_);
    if (highBands <= options_.maxHighBands && gapBands <= options_.maxGapBands) {
        return Texture::transmission;
    }
    // One band more of either is a coding with a sync of its own width, not
    // yet noise.
    if (highBands <= options_.maxHighBands + 1 && gapBands <= options_.maxGapBands + 1) {
        return Texture::unknown;
    }
    return Texture::noise;
}

bool Packager::fits(const Pulse& p, const std::deque<Pulse>& ref, size_t from, size_t to) const {
    bool high = false;
    bool gap = p.gapUs >= options_.longGapUs;
    for (size_t i = from; i < to && !(high && gap); ++i) {
        high = high || similar(p.highUs, ref[i].highUs);
        gap = gap || (ref[i].gapUs < options_.longGapUs && similar(p.gapUs, ref[i].gapUs));
    }
    return high && gap;
}

void Packager::emit(std::deque<Pulse>& pulses, size_t count, uint32_t nowUs) {
    if (count == 0) {
        return;
    }
    Package package;
    package.pulses.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        package.pulses.push_back(ook::Pulse{pulses[i].highUs, pulses[i].gapUs});
    }
    package.pulses.back().gapUs = std::max(package.pulses.back().gapUs, options_.cutGapUs);
    const Pulse& last = pulses[count - 1];
    package.startUs = pulses[0].startUs;
    package.endUs = last.startUs + last.highUs;
    package.wallEndUs = wallClock_() - static_cast<int32_t>(nowUs - package.endUs);
    pulses.erase(pulses.begin(), pulses.begin() + static_cast<std::ptrdiff_t>(count));
    ++stats_.packages;
    stats_.pulses += count;
    output_(std::move(package));
}

}  // namespace ondrel::app
