/*
 * Opens pulse inputs for reading and words their failures so that each message names the input.
 * openPulseInput settles the format first, then the descriptor, and records whether it is a
 * regular file. checkPulseInput needs a seekable input: it reads to the end, counts the pulses and
 * seeks back, so that the caller can read the same descriptor again from its start.
 */
#include "pulse_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"

namespace ondrel::tool {
namespace {

std::string errnoText(int err) {
    char buf[128];
    // The GNU strerror_r returns a pointer that may or may not be buf, so the returned text is
    // used and copied out before buf goes.
    return strerror_r(err, buf, sizeof buf);
}

}  // namespace

PulseInput::~PulseInput() {
    // Standard input is left open, and the -1 of a failed open is passed over.
    if (fd > STDERR_FILENO) {
        close(fd);
    }
}

std::unique_ptr<PulseInput> openPulseInput(const std::string& path, const std::string& format) {
    auto in = std::make_unique<PulseInput>();
    in->path = path;
    std::string error;
    if (!pulses::chooseFormat(path, format, &in->format, &error)) {
        throw UsageError(error);
    }
    if (path == "-") {
        in->fd = STDIN_FILENO;
        in->shown = "standard input";
    } else {
        in->shown = "'" + path + "'";
        in->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (in->fd < 0) {
            throw UsageError("cannot read " + in->shown + ": " + errnoText(errno));
        }
    }
    struct stat st {};
    // Opening a directory with O_RDONLY succeeds, so it is refused here, not at the first read.
    if (fstat(in->fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        throw UsageError("cannot read " + in->shown + ": " + errnoText(EISDIR));
    }
    in->regular = fstat(in->fd, &st) == 0 && S_ISREG(st.st_mode);
    return in;
}

std::string readErrorText(const PulseInput& in, const pulses::Source& source) {
    if (source.line() == 0) {
        return "cannot read " + in.shown + ": " + source.error();
    }
    return "cannot read " + in.shown + " line " + std::to_string(source.line()) + ": " +
           source.error();
}

uint64_t checkPulseInput(const PulseInput& in, const std::string& signal, uint64_t gapUs) {
    auto source = pulses::openSource(in.format, in.fd, signal, gapUs);
    uint64_t pulses = 0;
    for (;;) {
        ook::Pulse p{};
        const auto e = source->next(&p);
        if (e == ook::LineParser::Event::Error) {
            throw UsageError(readErrorText(in, *source));
        }
        if (e == ook::LineParser::Event::End) {
            break;
        }
        pulses += e == ook::LineParser::Event::Pulse ? 1 : 0;
    }
    if (lseek(in.fd, 0, SEEK_SET) != 0) {
        throw UsageError("cannot read " + in.shown + " again: " + errnoText(errno));
    }
    return pulses;
}

}  // namespace ondrel::tool
