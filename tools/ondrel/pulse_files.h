// What capture, replay and plot share: opening a pulse file to read, and the
// wording of its errors.
#ifndef ONDREL_TOOLS_ONDREL_PULSE_FILES_H
#define ONDREL_TOOLS_ONDREL_PULSE_FILES_H

#include <atomic>
#include <memory>
#include <string>

#include "pulses/source.h"

namespace ondrel::tool {

// A pulse file open for reading: "-" is standard input.
struct PulseInput {
    PulseInput() = default;
    PulseInput(const PulseInput&) = delete;
    PulseInput& operator=(const PulseInput&) = delete;
    ~PulseInput();

    std::string path;
    std::string shown;  // 'PATH' or "standard input", for messages
    int fd = -1;
    bool regular = false;  // can be read twice (checked, then used)
    pulses::Format format = pulses::Format::Ook;
};

// Opens path; throws UsageError for a file that cannot be opened or whose
// format cannot be told.
std::unique_ptr<PulseInput> openPulseInput(const std::string& path, const std::string& format);

// "cannot read 'F' line N: what" (no line for an error of the whole file).
std::string readErrorText(const PulseInput& in, const pulses::Source& source);

// Reads a regular file through to check it, then rewinds it; throws
// UsageError naming the file and line. Returns the pulses it holds.
uint64_t checkPulseInput(const PulseInput& in, const std::string& signal, uint64_t gapUs);

}  // namespace ondrel::tool

#endif
