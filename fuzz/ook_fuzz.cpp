// The .ook pulse-file reader, with arbitrary bytes: it must answer
// every input with either packages or one clear error line, never a crash or
// a hang; what it accepts must survive writing out and reading back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "pulses/ook.h"

namespace {

namespace ook = ondrel::ook;

// Aborting raises SIGABRT, which libFuzzer takes as a crash and saves the input for; returning an
// error instead would let the run carry on.
[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "ook_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

// Line and error text count as well as the packages, so two readers that reject the same input
// with different messages do not agree.
bool samePackages(const ook::ParseResult& a, const ook::ParseResult& b) {
    return a.ok == b.ok && a.packages == b.packages && a.line == b.line && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ook::ParseResult result = ook::parse(std::string_view(text));

    // Built from the sized string, so both readers see the same bytes, embedded NULs included.
    std::istringstream stream(text);
    if (!samePackages(result, ook::parse(stream))) {
        fail("the stream and the text reader disagree", text);
    }

    if (!result.ok) {
        // Counts newlines plus one: "a\nb\n" has 3 lines, so an error found at the very end may
        // name the empty last one.
        size_t lines = 1;
        for (const char c : text) {
            lines += c == '\n' ? 1 : 0;
        }
        if (result.error.empty()) {
            fail("rejected without a reason", text);
        }
        if (result.line < 1 || result.line > lines) {
            fail("error names no line of the file", std::to_string(result.line));
        }
        for (const char c : result.error) {
            // The cast keeps bytes from 0x80 up from comparing as negative where char is signed;
            // they are allowed.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                fail("error is not one printable line", result.error);
            }
        }
        if (!result.packages.empty()) {
            fail("rejected, yet packages were returned", result.error);
        }
        return 0;
    }

    const std::string written = ook::format(result.packages, "ook_fuzz");
    const ook::ParseResult again = ook::parse(std::string_view(written));
    if (!again.ok || again.packages != result.packages) {
        fail("what was read does not read back", written);
    }
    // Both calls pass the same name, since the two texts are compared byte for byte.
    if (ook::format(again.packages, "ook_fuzz") != written) {
        fail("writing is not stable", written);
    }
    return 0;
}
