// Either pulse file format, chosen by name or by option, read the same way:
// for the programs that take .ook and .vcd alike.
#ifndef ONDREL_PULSES_SOURCE_H
#define ONDREL_PULSES_SOURCE_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pulses/ook.h"

namespace ondrel::pulses {

enum class Format { Ook, Vcd };

// The format that `option` names ("ook" or "vcd"), or, when it is empty, the
// one of the path's extension; "-" is .ook. false with a one-line reason.
bool chooseFormat(const std::string& path, const std::string& option, Format* format,
                  std::string* error);

class Source {
public:
    virtual ~Source() = default;
    // As ook::Reader::next.
    virtual ook::LineParser::Event next(ook::Pulse* pulse) = 0;
    virtual unsigned line() const = 0;  // 0 for an error of the whole input
    virtual const std::string& error() const = 0;
    virtual bool interrupted() const = 0;
};

// A reader of fd (not owned). A .vcd is read for its first one-bit signal or
// the one named `signal`, split into packages at silences above gapUs.
std::unique_ptr<Source> openSource(Format format, int fd, const std::string& signal, uint64_t gapUs,
                                   const std::atomic<int>* stop = nullptr);

// Every package of a source; false with the source's error left in it.
bool readAll(Source& source, std::vector<ook::Package>* packages);

}  // namespace ondrel::pulses

#endif
