// What comes from outside, with arbitrary bytes: every entry point that takes
// text from a user or a peer gets each input whole. Today that is the command
// parser (a line of `ondrel send -`, a payload of MQTT or the web page); the
// MQTT routing and the web page's handlers join kEntryPoints as functions that
// take a topic and a payload, or a request, without a socket. An entry point
// that takes several parts cuts them out of the input itself (at its NUL
// bytes, say), so that the corpus stays good for every entry point.
//
// None may throw (an exception that escapes here is a crash), and what each
// says back must be fit for a log line and a JSON reply: valid UTF-8, no
// control characters, one line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "app/codes.h"
#include "app/command.h"
#include "app/text.h"

namespace {

[[noreturn]] void fail(const char* entry, const char* what, std::string_view detail) {
    std::fprintf(stderr, "input_fuzz: %s: %s: %s\n", entry, what,
                 ondrel::app::quoteBytes(detail, 400).c_str());
    std::abort();
}

// Text that goes back to whoever sent the input, or into a log.
void checkReply(const char* entry, std::string_view reply) {
    if (!ondrel::app::validUtf8(reply)) {
        fail(entry, "a reply that is not UTF-8", reply);
    }
    for (const char c : reply) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            fail(entry, "a control character in a reply", reply);
        }
    }
}

// A pair, a button and a half-learned pair, so that names and states reach
// every branch.
const ondrel::app::Codes& learnedCodes() {
    static const ondrel::app::Codes codes = ondrel::app::Codes::parse(R"([kitchen]
kind = "pair"
protocol = 1
bits = 24
pulse_us = 369
on = 21
off = 20

[bell]
kind = "button"
protocol = 2
bits = 24
pulse_us = 640
code = 9524879

[porch]
kind = "pair"
protocol = 3
bits = 12
pulse_us = 100
on = 5
)",
                                                                      "fuzz.toml");
    return codes;
}

void commandParser(std::string_view input) {
    using ondrel::app::ParseResult;
    const ParseResult r = ondrel::app::parseCommand(input, learnedCodes());
    switch (r.status) {
        case ParseResult::Status::error:
            if (r.error.empty()) {
                fail("command", "an error without words", input);
            }
            checkReply("command", r.error);
            break;
        case ParseResult::Status::command:
            // What is sent was checked whole.
            if (const auto e = ondrel::app::checkCommand(r.command)) {
                fail("command", ("a command that its own check refuses: " + *e).c_str(), input);
            }
            if (!r.command.state.empty() && r.command.state != "on" && r.command.state != "off") {
                fail("command", "a state that is neither on nor off", r.command.state);
            }
            checkReply("command", r.command.name);
            if (!ondrel::app::validUtf8(r.command.idJson)) {
                fail("command", "an id that is not UTF-8", r.command.idJson);
            }
            break;
        case ParseResult::Status::skip:
            break;
    }
}

struct EntryPoint {
    const char* name;
    void (*feed)(std::string_view input);
};

const EntryPoint kEntryPoints[] = {
    {"command", commandParser},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const EntryPoint& e : kEntryPoints) {
        e.feed(input);
    }
    return 0;
}
