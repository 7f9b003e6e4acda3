// Value change dumps (.vcd), as PulseView, GTKWave and sigrok-cli open them:
// the receive line as one one-bit signal, its level changes stamped in us.
//
//   $timescale 1us $end
//   $scope module ondrel $end
//   $var wire 1 ! rx $end
//   $upscope $end
//   $enddefinitions $end
//   #0
//   0!
//   #1000        from here on the line is high...
//   1!
//   #1350        ...and low again: a pulse of 350 us
//   0!
//   #2400        the end of the recording: the last gap is 1050 us
//
// The reader turns one signal of such a file back into pulses, split into
// packages at silences longer than a gap, as the recorders split them.
#ifndef ONDREL_PULSES_VCD_H
#define ONDREL_PULSES_VCD_H

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pulses/ook.h"

namespace ondrel::vcd {

// The header, up to the first time stamp, for one signal named `signal`;
// `createdBy` goes into $version.
std::string formatHeader(std::string_view signal, std::string_view createdBy);

// Writes packages as level changes on an absolute time line that starts at
// 0; the last gap of each package is the time to the next one.
class Writer {
public:
    std::string package(const ook::Package& package);
    // The time stamp that ends the dump, so that the last gap is kept.
    std::string end() const;

private:
    uint64_t nowUs_ = 0;
    bool started_ = false;
};

// Reads the first one-bit signal of a dump, or the one whose name (or
// scope.name) is `signal`, from a file descriptor as it comes: one line at a
// time, lines of at most ook::kMaxLineBytes. Events as ook::Reader's; any
// value but 1 (0, x, z) counts as carrier off.
class Reader {
public:
    Reader(int fd, std::string signal, uint64_t gapUs, const std::atomic<int>* stop = nullptr);

    ook::LineParser::Event next(ook::Pulse* pulse);
    unsigned line() const { return line_; }
    const std::string& error() const { return error_; }
    bool interrupted() const { return interrupted_; }

private:
    struct Out {
        ook::LineParser::Event event;
        ook::Pulse pulse;
    };
    ook::LineParser::Event fail(unsigned line, std::string message);
    // The next line into *line; false at the end or on an error.
    bool readLine(std::string_view* line);
    bool headerToken(std::string_view token);
    bool bodyToken(std::string_view token);
    void level(bool high);
    void finishInput();
    void emit(ook::LineParser::Event e, ook::Pulse p = {});

    int fd_;
    std::string signal_;
    uint64_t gapUs_;
    const std::atomic<int>* stop_;
    std::string buffer_;
    size_t pos_ = 0;
    bool eof_ = false;
    unsigned line_ = 0;
    std::string error_;
    bool failed_ = false;
    bool interrupted_ = false;
    bool done_ = false;

    // The header.
    bool inDefinitions_ = true;
    std::vector<std::string> scopes_;
    std::string section_;             // the $ section being read, without '$'
    std::vector<std::string> words_;  // its words so far
    std::string id_;                  // the chosen signal's identifier
    std::string firstName_;
    // A stamp t is t * num_ / den_ us.
    uint64_t num_ = 1;
    uint64_t den_ = 1;

    // The body.
    std::string vectorValue_;  // a 'b' value waiting for its identifier
    bool vectorPending_ = false;
    uint64_t nowUs_ = 0;
    bool high_ = false;
    bool sawRise_ = false;
    uint64_t riseUs_ = 0;
    uint64_t fallUs_ = 0;
    bool pendingPulse_ = false;
    uint32_t pulseUs_ = 0;
    bool inPackage_ = false;
    uint32_t packagePulses_ = 0;
    std::vector<Out> out_;
    size_t outPos_ = 0;
};

}  // namespace ondrel::vcd

#endif
