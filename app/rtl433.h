// rtl_433 as the decoder of every device the class does not know: one
// long-lived child that reads the packages of the receive pin as OOK pulse
// data on its standard input and writes a JSON line per reading.
//
// The child runs `rtl_433 OPTIONS... -R -N... -F json -M time:off -X MARK -r OOK:-`:
// the user's options as separate arguments (never through a shell), then the
// decoders that read the class's frames turned off (those in offDecoders that
// the options do not turn on with -R N). rtl_433 stamps a reading of pulse
// data with no time of its own, so after each package a marker package follows
// that a flex decoder of ours (MARK) reads back with the package's number: the
// lines before marker N are the readings of package N, which knows its
// board-time span and the wall-clock time of its end.
//
// Nothing here blocks: a package goes into a bounded buffer and from there
// into the child's input as fast as it takes it; when the buffer is full the
// package is dropped and counted. A line that is not a JSON object is counted
// and skipped. The child's standard error is read and its last lines kept for
// the message when it dies. It is restarted after a pause that doubles at
// each death (from firstBackoffMs to maxBackoffMs, back to the first once it
// ran for a minute), and stopped with this object: its input is closed, then
// SIGTERM, then SIGKILL, and it is always reaped.
//
// One thread owns an object and calls everything on it; it polls pollFds()
// beside its other descriptors and calls service() when one is ready, or
// after timeoutMs().
#ifndef ONDREL_APP_RTL433_H
#define ONDREL_APP_RTL433_H

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/packager.h"

namespace ondrel::app {

// What the front ends say when rtl_433 is not there.
extern const char* const kRtl433NotFound;

struct Rtl433Options {
    // The program: a name looked up on PATH, or a path with a '/'.
    std::string program = "rtl_433";
    // The user's own options (-X flex decoders, -R choices, -C units...).
    std::vector<std::string> options;
    // Decoders that claim the class's frames, off unless `options` has -R N:
    // Silvercrest Remote, Waveman Switch, Chuango, Generic Remote SC226x
    // EV1527, HT680, Akhan 100F14, GS 558 smoke detector.
    std::vector<int> offDecoders = {1, 4, 29, 30, 46, 48, 86};
    // Bytes waiting for the child beyond what its pipe holds.
    size_t maxQueuedBytes = 65536;
    uint32_t firstBackoffMs = 1000;
    uint32_t maxBackoffMs = 60000;
};

// An option that would take rtl_433's input or output away from us, or stop
// it (-r, -w, -W, -F, -E, -T, -n, -d, -S, -h, -V): its one-line reason, or
// empty when every option may be passed on.
std::string checkRtl433Options(const std::vector<std::string>& options);

// The program's path: `program` itself when it has a '/' and can be run,
// else the first match on PATH; empty when there is none.
std::string findProgram(const std::string& program);

enum class Rtl433State {
    stopped,       // not started, or stopped
    notInstalled,  // the program is not there: kRtl433NotFound
    running,
    restarting,  // it died; started again after the backoff
};

const char* rtl433StateName(Rtl433State state);

// One reading, with the package it came from.
struct Rtl433Reading {
    nlohmann::ordered_json fields;  // rtl_433's keys in its order, without its time
    uint32_t startUs = 0;           // the package's board-time span
    uint32_t endUs = 0;
    int64_t wallEndUs = 0;  // UTC of the package's end
};

struct Rtl433Stats {
    uint64_t packagesSent = 0;
    uint64_t packagesDropped = 0;  // its input was full, or no child ran
    uint64_t readings = 0;         // handed out
    uint64_t claimed = 0;          // left out: another decoder had the span
    uint64_t badLines = 0;         // not a JSON object
    uint64_t restarts = 0;         // deaths of the child
};

class Rtl433 {
public:
    using Notice = std::function<void(const std::string&)>;

    // notice: one line per event worth telling (the child died, with why).
    explicit Rtl433(Rtl433Options options, Notice notice = {});
    ~Rtl433();
    Rtl433(const Rtl433&) = delete;
    Rtl433& operator=(const Rtl433&) = delete;

    // Finds the program and starts it. False when it is not installed
    // (state notInstalled) or could not start (state restarting: it is tried
    // again after the backoff).
    bool start();
    // Stops the child and forgets what it had not read yet.
    void stop();

    // Hands a package to the child. Never blocks; false, and counted, when it
    // is dropped.
    bool send(const Package& package);
    // Another decoder read the board-time span [startUs, endUs]: readings of
    // packages that overlap it are left out, so that a press is reported once.
    void claim(uint32_t startUs, uint32_t endUs);

    // The descriptors to wait on, appended.
    void pollFds(std::vector<pollfd>& fds) const;
    // Reads, writes and restarts what is due; never blocks. Appends readings.
    void service(std::vector<Rtl433Reading>& out);
    // Milliseconds until service() has something to do that no descriptor
    // shows (a restart); -1 for none.
    int timeoutMs() const;

    Rtl433State state() const { return state_; }
    pid_t pid() const { return pid_; }
    const Rtl433Stats& stats() const { return stats_; }
    // Packages sent whose readings have not all come back yet.
    size_t outstanding() const { return sent_.size(); }
    // The command line the child runs (after start()).
    const std::vector<std::string>& commandLine() const { return argv_; }
    // The child's last lines on standard error, oldest first, without what
    // it says at every start.
    const std::deque<std::string>& lastErrors() const { return errors_; }

private:
    struct Sent {
        uint32_t seq;
        uint32_t startUs;
        uint32_t endUs;
        int64_t wallEndUs;
    };

    bool spawn();
    // why: what went wrong; empty: how the child ended says it.
    void died(const std::string& why);
    // Ends and waits for the child; how it ended.
    std::string reap();
    void closeFds();
    void flushInput();
    void readOutput(std::vector<Rtl433Reading>& out);
    void readErrors();
    void line(const std::string& text, std::vector<Rtl433Reading>& out);
    void release(const Sent& sent, std::vector<Rtl433Reading>& out);
    bool claimed(uint32_t startUs, uint32_t endUs) const;
    std::vector<std::string> buildArgv(const std::string& path) const;

    Rtl433Options options_;
    Notice notice_;
    Rtl433State state_ = Rtl433State::stopped;
    std::string path_;
    std::vector<std::string> argv_;
    pid_t pid_ = -1;
    int in_ = -1;   // the child's standard input (a socket: no SIGPIPE)
    int out_ = -1;  // its standard output
    int err_ = -1;  // its standard error
    std::string outbox_;
    std::string outLine_;
    bool outLineTooLong_ = false;
    std::string errLine_;
    std::deque<std::string> errors_;
    std::deque<Sent> sent_;                         // packages whose marker has not come back
    std::vector<nlohmann::ordered_json> unmarked_;  // readings before the next marker
    std::deque<std::pair<uint32_t, uint32_t>> claims_;
    uint32_t nextSeq_ = 0;
    int64_t startedMs_ = 0;
    int64_t restartAtMs_ = 0;
    uint32_t backoffMs_ = 0;
    Rtl433Stats stats_;
};

}  // namespace ondrel::app

#endif
