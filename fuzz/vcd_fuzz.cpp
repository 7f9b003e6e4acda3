// The value change dump reader, with arbitrary bytes: it must answer every
// input with either packages or one clear error line, never a crash or a
// hang; what it accepts must survive writing out and reading back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pulses/vcd.h"

namespace {

namespace ook = ondrel::ook;
using Event = ook::LineParser::Event;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "vcd_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

// After a rejection, packages still holds those that ended before the error.
struct Result {
    bool ok = false;
    std::vector<ook::Package> packages;
    unsigned line = 0;
    std::string error;
};

// Runs the bytes through a Reader on an in-memory file and holds its events to a small state
// machine: pulses and an end only inside a package, a start only outside one. Any breach aborts,
// so a returned Result comes from a well-ordered stream of events.
Result read(const uint8_t* data, size_t size) {
    const int fd = memfd_create("vcd_fuzz", 0);
    // Writing leaves the offset at the end of the file, so without the seek the reader would see
    // no input. An empty input passes too, as the 0 bytes written equal its size.
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        fail("memfd", "");
    }
    ondrel::vcd::Reader reader(fd, "", 200'000);
    Result r;
    ook::Package package;
    bool inPackage = false;
    for (;;) {
        ook::Pulse p{};
        const Event e = reader.next(&p);
        if (e == Event::PackageStart) {
            if (inPackage) {
                fail("a package started inside a package", "");
            }
            inPackage = true;
        } else if (e == Event::Pulse) {
            if (!inPackage) {
                fail("a pulse outside a package", "");
            }
            package.push_back(p);
            // Tested after each pulse rather than at the end of the package, so a package that
            // never ends is caught before it fills memory.
            if (package.size() > ook::kMaxPackagePulses) {
                fail("a package beyond the bound", "");
            }
        } else if (e == Event::PackageEnd) {
            if (!inPackage) {
                fail("a package ended that never started", "");
            }
            r.packages.push_back(package);
            package.clear();
            inPackage = false;
        } else if (e == Event::End || e == Event::Error) {
            // Only a regular end must fall between packages. An error may cut one short, and its
            // pulses so far are then dropped with the local package.
            if (e == Event::End && inPackage) {
                fail("the end inside a package", "");
            }
            r.ok = e == Event::End;
            r.line = reader.line();
            r.error = reader.error();
            // The last event has to be sticky, so that a caller who asks once more gets the same
            // answer. Line and error were copied before this extra call.
            if (reader.next(&p) != e) {
                fail("the last event does not repeat", "");
            }
            break;
        } else {
            fail("an event a reader never gives", "");
        }
    }
    // The fuzzer calls this function many times in one process, which would run out of descriptors
    // if they stayed open.
    close(fd);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Result r = read(data, size);
    if (!r.ok) {
        // One more than the newlines, so an error at the end of a dump that closes with a newline
        // can still name a line in range.
        size_t lines = 1;
        for (size_t i = 0; i < size; i++) {
            lines += data[i] == '\n' ? 1 : 0;
        }
        if (r.error.empty()) {
            fail("rejected without a reason", "");
        }
        if (r.line < 1 || r.line > lines) {
            fail("error names no line of the file", std::to_string(r.line));
        }
        for (const char c : r.error) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                fail("error is not one printable line", r.error);
            }
        }
        return 0;
    }
    // Empty durations merge on the way back; only a dump without them reads
    // back as it was.
    for (const auto& p : r.packages) {
        // A single zero duration in any package skips the round trip for the whole input.
        for (const auto& pulse : p) {
            if (pulse.pulseUs == 0 || pulse.gapUs == 0) {
                return 0;
            }
        }
    }
    // The dump is put together in order: header, every package through one and the same writer,
    // then the writer's closing text.
    std::string text = ondrel::vcd::formatHeader("rx", "vcd_fuzz");
    ondrel::vcd::Writer writer{};
    for (const auto& p : r.packages) {
        text += writer.package(p);
    }
    text += writer.end();
    const Result again = read(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (!again.ok || again.packages != r.packages) {
        fail("what was read does not read back", text);
    }
    return 0;
}
