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

#include <cstdint>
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

struct ParseResult {
    bool ok = false;
    std::vector<Package> packages;  // when ok
    unsigned line = 0;              // when not: the line at fault, from 1
    std::string error;              // when not: what is wrong there
};

// Reads a whole file's text. Rejects anything but the format above: a
// duration that is not a decimal number from 0 to 4294967295, a data line
// outside a package, a count that does not match, a package left open at
// the end, a version or timescale other than 1 and 1us.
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
