// OOK pulse data (.ook), the text format of the rtl_433 decoder suite:
//
//   ;pulse data
//   ;version 1
//   ;timescale 1us
//   ;ook 2 pulses        a package: its pulse count, then one line per pulse
//   350 1050             high time, then the low time after it, in us
//   1050 350
//   ;end
//
// Any other line that starts with ';' is a comment. A file is one timeline:
// the last gap of a package is the silence before the next package.
#ifndef ONDREL_PULSES_OOK_H
#define ONDREL_PULSES_OOK_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::ook {

struct Pulse {
    uint32_t pulseUs;  // carrier on
    uint32_t gapUs;    // carrier off, after it
    bool operator==(const Pulse& o) const { return pulseUs == o.pulseUs && gapUs == o.gapUs; }
};

using Package = std::vector<Pulse>;

// Bounds on what a reader takes, so that memory never grows with the input:
// a longer line or a larger package is an error at its line.
constexpr size_t kMaxLineBytes = 4096;
constexpr uint32_t kMaxPackagePulses = 100000;

// The rules of the format, one line at a time: the one copy that every
// reader here uses.
class LineParser {
public:
    enum class Event { None, PackageStart, Pulse, PackageEnd, End, Error };

    // One line, without its '\n'. After an Error, error() says what and
    // line() where; the parser takes nothing more.
    Event line(std::string_view text, Pulse* pulse);
    // The end of the input: End, or Error for a package left open.
    Event end();
    // A line longer than kMaxLineBytes, seen by a reader that never holds it.
    Event lineTooLong();
    // The input could not be read: an Error at line 0.
    Event readFailed(std::string reason);

    unsigned line() const { return line_; }  // the line last seen, from 1
    const std::string& error() const { return error_; }
    // Once a package has started: the pulse count its ';ook' line says.
    uint32_t declaredPulses() const { return expected_; }

private:
    Event fail(unsigned line, std::string message);

    unsigned line_ = 0;
    bool inPackage_ = false;
    bool failed_ = false;
    unsigned packageLine_ = 0;
    uint32_t expected_ = 0;
    uint32_t seen_ = 0;
    std::string error_;
};

// Reads a file descriptor as it comes (a regular file, a pipe, a FIFO, a
// terminal), holding one line and one chunk at a time. A read error ends it
// with an Error at line 0 and the system's reason; a read cut short by a
// signal is retried unless *stop is non-zero, then it is that Error with
// interrupted() true.
class Reader {
public:
    explicit Reader(int fd, const std::atomic<int>* stop = nullptr);
    // A stream: a read error is an Error "read error" at line 0.
    explicit Reader(std::istream& in);

    // PackageStart, Pulse, PackageEnd, then End or Error, which repeat from
    // then on.
    LineParser::Event next(Pulse* pulse);
    unsigned line() const { return parser_.line(); }
    const std::string& error() const { return parser_.error(); }
    uint32_t declaredPulses() const { return parser_.declaredPulses(); }
    bool interrupted() const { return interrupted_; }

private:
    // The bytes read into buf, 0 at the end, -1 with *error set.
    using ReadFn = std::function<long(char* buf, size_t size, std::string* error)>;
    LineParser::Event finish(LineParser::Event e);

    ReadFn read_;
    LineParser parser_;
    std::string buffer_;
    size_t pos_ = 0;
    bool eof_ = false;
    bool done_ = false;
    bool interrupted_ = false;
    LineParser::Event last_ = LineParser::Event::End;
};

struct ParseResult {
    bool ok = false;
    std::vector<Package> packages;  // when ok
    unsigned line = 0;              // when not: the line at fault, from 1
    std::string error;              // when not: what is wrong there
};

// Reads a whole file's text. Rejects anything but the format above: a
// duration that is not a decimal number from 0 to 4294967295, a data line
// outside a package, a count that does not match, a package left open at
// the end, a version or timescale other than 1 and 1us, a line or a package
// beyond the bounds above.
ParseResult parse(std::string_view text);
// A stream that cannot be read gives line 0 and "read error".
ParseResult parse(std::istream& in);

// The file text of packages, with a ;created comment line naming the writer.
std::string format(const std::vector<Package>& packages, std::string_view createdBy);
// One package's lines, ";ook N pulses" to ";end".
std::string formatPackage(const Package& package);
// The header lines, up to the first package.
std::string formatHeader(std::string_view createdBy);

}  // namespace ondrel::ook

#endif
