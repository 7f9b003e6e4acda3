// ondrel replay: transmits the pulses of pulse files on the transmit pin, on
// an absolute schedule from the start.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "gpio/board.h"
#include "gpio/gpio.h"
#include "pulse_files.h"
#include "pulses/recorder.h"

namespace ondrel::tool {
namespace {

struct ReplayOptions {
    std::vector<std::string> files;
    std::string format;
    std::string signal;
    int repeat = 1;
    double pauseMs = 0;
};

std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");

// No SA_RESTART: a signal cuts a read of standard input short, and the reader
// then sees stopSignal.
void onStop(int sig) { stopSignal.store(sig); }

// The pin driven by durations as they come, each level change at its place on
// a schedule that started once: lateness of one change is not carried into
// the next. Empty durations vanish and neighbours of one level merge.
class Schedule {
public:
    explicit Schedule(int pin) : pin_(pin) {
        digitalWrite(pin_, 0);
        last_ = micros();
    }

    // false when a stop signal came first, or the pin stopped driving its
    // line (fault() says why).
    bool add(int level, uint64_t us) {
        if (us == 0) {
            return true;
        }
        if (level != level_) {
            if (!waitUntil(endUs_)) {
                return false;
            }
            digitalWrite(pin_, level);
            level_ = level;
            fault_ = board::outputFault(pin_);
            if (!fault_.empty()) {
                return false;
            }
        }
        endUs_ += us;
        return true;
    }

    const std::string& fault() const { return fault_; }

    void finish() {
        if (stopSignal == 0 && fault_.empty()) {
            waitUntil(endUs_);
        }
        digitalWrite(pin_, 0);
    }

private:
    // The backend's precise wait, in slices short enough for a stop signal
    // to end a long gap promptly.
    bool waitUntil(uint64_t atUs) {
        for (;;) {
            if (stopSignal != 0) {
                return false;
            }
            const uint64_t elapsed = elapsedUs();
            if (elapsed >= atUs) {
                return true;
            }
            delayMicroseconds(static_cast<unsigned>(std::min<uint64_t>(atUs - elapsed, 50'000)));
        }
    }
    // Microseconds since the start, across wraps of the 32-bit clock: it is
    // read at least every 50 ms, far within one wrap.
    uint64_t elapsedUs() {
        const uint32_t now = micros();
        elapsed_ += static_cast<uint32_t>(now - last_);
        last_ = now;
        return elapsed_;
    }

    int pin_;
    uint32_t last_ = 0;
    uint64_t elapsed_ = 0;
    // A lead before the first change, so that it is on time: the backend
    // raises its sending thread at the first wait, which can take over a
    // millisecond (a thread's start, under a sanitizer).
    uint64_t endUs_ = 5000;
    int level_ = 0;
    std::string fault_;
};

void runReplay(Context& ctx, const ReplayOptions& o) {
    std::vector<std::unique_ptr<PulseInput>> inputs;
    for (const auto& f : o.files) {
        inputs.push_back(openPulseInput(f, o.format));
        if (!inputs.back()->regular && o.repeat > 1) {
            throw UsageError("--repeat needs files that can be read again, and " +
                             inputs.back()->shown + " is a stream");
        }
    }
    // Regular files are checked whole first: a bad one sends nothing.
    bool anything = false;
    for (const auto& in : inputs) {
        anything =
            anything || !in->regular || checkPulseInput(*in, o.signal, pulses::kDefaultGapUs) > 0;
    }
    if (!anything) {
        ctx.warn(o.files.size() == 1 ? "the file holds no pulses: nothing to replay"
                                     : "the files hold no pulses: nothing to replay");
        return;
    }

    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    ctx.setupBoard();
    pinMode(ctx.txPin, 1);
    // pinMode() says nothing of a pin that could not be made an output.
    if (const std::string fault = board::outputFault(ctx.txPin); !fault.empty()) {
        throw RunError(fault);
    }
    Schedule schedule(ctx.txPin);
    uint64_t sent = 0;
    for (int r = 0; r < o.repeat && stopSignal == 0 && schedule.fault().empty(); r++) {
        if (r > 0) {
            schedule.add(0, static_cast<uint64_t>(o.pauseMs * 1000.0));
        }
        for (const auto& in : inputs) {
            if (stopSignal != 0 || !schedule.fault().empty()) {
                break;
            }
            if (r > 0 && lseek(in->fd, 0, SEEK_SET) != 0) {
                schedule.finish();
                throw RunError("cannot read " + in->shown + " again");
            }
            auto source = pulses::openSource(in->format, in->fd, o.signal, pulses::kDefaultGapUs,
                                             &stopSignal);
            for (;;) {
                ook::Pulse p{};
                const auto e = source->next(&p);
                if (e == ook::LineParser::Event::Error && source->interrupted()) {
                    break;
                }
                if (e == ook::LineParser::Event::Error) {
                    schedule.finish();
                    // A stream's bad line: what came before it was sent.
                    throw UsageError(readErrorText(*in, *source));
                }
                if (e == ook::LineParser::Event::End || stopSignal != 0) {
                    break;
                }
                if (e == ook::LineParser::Event::Pulse) {
                    sent++;
                    if (!schedule.add(1, p.pulseUs) || !schedule.add(0, p.gapUs)) {
                        break;
                    }
                }
            }
        }
    }
    schedule.finish();
    if (!schedule.fault().empty()) {
        throw RunError(schedule.fault() + " (after " + std::to_string(sent) + " pulses)");
    }
    if (stopSignal != 0) {
        ctx.exitStatus = 128 + stopSignal.load();
    } else if (sent == 0) {
        ctx.warn("no pulses came: nothing was sent");
    }
}

}  // namespace

void addReplayCommand(CLI::App& app, Context& ctx) {
    CLI::App* sub = addSubcommand(app, ctx, "replay",
                                  "Transmit the pulses of pulse files (.ook or .vcd) as recorded");
    auto o = std::make_shared<ReplayOptions>();
    sub->add_option("FILE", o->files, "Pulse files, played as one timeline (- for standard input)")
        ->required();
    sub->add_option("--repeat", o->repeat, "Play the files N times (default 1)")
        ->type_name("N")
        ->check(wholeRange(1, 1000000));
    sub->add_option("--pause", o->pauseMs, "Quiet between repeats, in ms (default 0)")
        ->type_name("MS")
        ->check(CLI::Range(0.0, 3.6e6));
    sub->add_option("--format", o->format, "ook or vcd (default: by each file's extension)")
        ->type_name("FORMAT");
    sub->add_option("--signal", o->signal,
                    "The .vcd signal to play (default: the first one-bit one)")
        ->type_name("NAME");
    sub->footer(
        "A pulse is the carrier on, a gap off; every level change keeps its place on a\n"
        "schedule from the start, with the backend's precise wait. Regular files are read\n"
        "through first, so a bad one sends nothing (exit status 2, naming file and line);\n"
        "standard input or a FIFO is sent as it is read, and a bad line there stops the\n"
        "replay with status 2, what came before it having been sent. Memory stays the same\n"
        "whatever the files' length.");
    sub->callback([&ctx, o] { runReplay(ctx, *o); });
}

}  // namespace ondrel::tool
