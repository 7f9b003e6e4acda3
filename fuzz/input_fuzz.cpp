// What comes from outside, with arbitrary bytes: every entry point that takes
// text from a user or a peer gets each input whole, and cuts from it the parts
// it needs, so that one corpus serves all of them:
//  - command: the command parser (a line of `ondrel send -`, a payload of MQTT
//    or the web page), the input as it is;
//  - mqtt: the service's routing of a message, as its MQTT client calls it:
//    TOPIC NUL PAYLOAD (the payload may hold NULs; none: an empty payload),
//    retained when the input's length is odd;
//  - http: the web page's handlers, a whole request without a socket:
//    METHOD NUL PATH NUL then NAME NUL VALUE NUL for each header, and after an
//    empty name (a second NUL in a row) the body, NULs and all. Event ids carry
//    a random name of the run: "@run" in the path or a header stands for it.
// The service is the real engine, without a board or a broker, built once.
//
// None may throw (an exception that escapes here is a crash, and one that
// escapes a noexcept entry aborts), and what each says back must be fit for a
// log line and a JSON reply: valid UTF-8, no control characters, one line; a
// JSON reply is valid UTF-8, parses, and its error is fit alike.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/codes.h"
#include "app/command.h"
#include "app/text.h"
#include "service/log.h"
#include "service/serve.h"
#if ONDREL_FUZZ_HTTP
#include "service/web_api.h"
#include "service/web_guard.h"
#endif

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

// Text that goes into a stream of lines (an event stream, an SVG): valid
// UTF-8, and of the control characters only line breaks and tabs.
void checkText(const char* entry, std::string_view text) {
    if (!ondrel::app::validUtf8(text)) {
        fail(entry, "text that is not UTF-8", text);
    }
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\r' && c != '\t') || u == 0x7f) {
            fail(entry, "a control character in text", text);
        }
    }
}

// A pair, a button and a half-learned pair, so that names and states reach
// every branch.
constexpr const char* kCodesText = R"([kitchen]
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
)";

const ondrel::app::Codes& learnedCodes() {
    static const ondrel::app::Codes codes = ondrel::app::Codes::parse(kCodesText, "fuzz.toml");
    return codes;
}

// The service as `ondrel serve --discovery --host h1` runs it, without a
// board, a broker or its page's server: what reaches it from outside is
// answered at once, or (a learn) left waiting for a press that never comes.
// Its codes file is a copy of kCodesText that a forget may change; it is put
// back after each input, so that every input meets the same service.
struct Service {
    std::string dir;
    std::string codesPath;
    std::unique_ptr<ondrel::service::Engine> engine;
    // ONDREL_FUZZ_SHOW=1: what each input got, and the service's log, for
    // whoever writes seeds.
    const bool show = std::getenv("ONDREL_FUZZ_SHOW") != nullptr;
#if ONDREL_FUZZ_HTTP
    std::unique_ptr<ondrel::web::Api> api;
    std::string run;  // the name of the run in event ids
#endif

    Service() {
        ondrel::log::setMaxLevel(show ? ondrel::log::Level::debug : ondrel::log::Level::error);
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ondrel-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("input_fuzz: mkdtemp");
            std::abort();
        }
        dir = pattern;
        codesPath = dir + "/codes.toml";
        restoreCodes();
        ondrel::service::ServeOptions o;
        o.board = false;
        o.discovery = true;
        o.codesPath = codesPath;
        o.topics.host = "h1";
        engine = std::make_unique<ondrel::service::Engine>(o);
        std::string error;
        if (!engine->start(error)) {
            std::fprintf(stderr, "input_fuzz: the engine does not start: %s\n", error.c_str());
            std::abort();
        }
#if ONDREL_FUZZ_HTTP
        ondrel::web::ListenAddress bound{"127.0.0.1", 8433};
        api = std::make_unique<ondrel::web::Api>(
            *engine, kToken,
            ondrel::web::OriginGuard(bound, {"https://ondrel.example.net"}, "board"));
        // Two events for the plots: one with its frame (code 21 of protocol 1
        // at 350 us), one without.
        std::vector<uint32_t> frame = {10850};
        for (int bit = 23; bit >= 0; --bit) {
            const bool one = ((21u >> bit) & 1u) != 0;
            frame.push_back(one ? 1050 : 350);
            frame.push_back(one ? 350 : 1050);
        }
        frame.push_back(350);
        api->events().publish(
            R"({"event":"press","protocol":1,"bits":24,"value":21,"name":"kitchen","state":"on"})",
            frame);
        api->events().publish(R"({"event":"press","protocol":2,"bits":24,"value":9524879})", {});
        auto cursor = api->events().openStream(0);
        std::string out;
        api->events().next(cursor, false, out);
        api->events().closeStream(cursor);
        const size_t at = out.find("id: ");
        run = out.substr(at + 4, out.find('-', at) - at - 4);
#endif
    }
    ~Service() {
#if ONDREL_FUZZ_HTTP
        api.reset();
#endif
        engine.reset();
        unlink(codesPath.c_str());
        rmdir(dir.c_str());
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void restoreCodes() {
        std::ofstream(codesPath, std::ios::trunc) << kCodesText;
        if (engine) {
            engine->reload();
        }
    }

    static constexpr const char* kToken = "fuzz-token-0123456789abcdef0123456789";
};

Service& service() {
    static Service s;
    return s;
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

void mqttRouting(std::string_view input) {
    const size_t nul = input.find('\0');
    const std::string topic(input.substr(0, nul));
    const std::string payload(nul == std::string_view::npos ? std::string_view()
                                                            : input.substr(nul + 1));
    // Noexcept: whatever it would throw ends the process here.
    service().engine->route(topic, payload, input.size() % 2 == 1);
}

#if ONDREL_FUZZ_HTTP

// One field up to the next NUL, taken from the front of `rest`.
std::string_view field(std::string_view& rest) {
    const size_t nul = rest.find('\0');
    const std::string_view f = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return f;
}

std::string withRun(std::string_view text, const std::string& run) {
    std::string out(text);
    for (size_t at = out.find("@run"); at != std::string::npos;
         at = out.find("@run", at + run.size())) {
        out.replace(at, 4, run);
    }
    return out;
}

ondrel::web::HttpRequest requestOf(std::string_view input, const std::string& run) {
    ondrel::web::HttpRequest r;
    r.method = std::string(field(input));
    r.path = withRun(field(input), run);
    while (!input.empty()) {
        const std::string_view name = field(input);
        if (name.empty()) {
            r.body = std::string(input);
            break;
        }
        r.headers.emplace_back(std::string(name), withRun(field(input), run));
    }
    return r;
}

void checkHttpReply(const ondrel::web::HttpReply& r) {
    if (r.later) {
        fail("http", "a reply still to come after it was taken", "");
    }
    if (r.status < 100 || r.status > 599) {
        fail("http", "a status that is none", std::to_string(r.status));
    }
    // These go into the reply's head: a line break there would start a header
    // of the client's making.
    for (const std::string* h : {&r.contentType, &r.cacheControl, &r.allow}) {
        for (const char c : *h) {
            if (c < 0x20 || c > 0x7e) {
                fail("http", "a header value that is not printable ASCII", *h);
            }
        }
    }
    if (!r.body.empty() && !r.fixedBody.empty()) {
        fail("http", "a body and a fixed body", r.body);
    }
    if (!r.fixedBody.empty()) {
        return;  // a page file, the same whatever was asked
    }
    if (r.contentType == "application/json") {
        // What the request itself held may come back in it as data (the name
        // of a refused learn); the service's own words must be fit for a log.
        if (!ondrel::app::validUtf8(r.body)) {
            fail("http", "a JSON reply that is not UTF-8", r.body);
        }
        const auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            fail("http", "a JSON reply that is not one JSON object", r.body);
        }
        const auto e = j.find("error");
        if (e != j.end()) {
            if (!e->is_string() || e->get_ref<const std::string&>().empty()) {
                fail("http", "an error without words", r.body);
            }
            checkReply("http", e->get_ref<const std::string&>());
        } else if (r.status >= 400) {
            fail("http", "a refusal without an error", r.body);
        }
    } else {
        checkText("http", r.body);
    }
}

void httpHandlers(std::string_view input) {
    Service& s = service();
    const ondrel::web::HttpRequest request = requestOf(input, s.run);
    ondrel::web::HttpReply reply = s.api->handle(request);
    if (reply.later) {
        // The engine answers later: as the server's clock does after its wait.
        const std::shared_ptr<ondrel::web::Later> later = reply.later;
        later->timeOut();
        auto taken = later->take();
        if (!taken) {
            fail("http", "a reply to come that never came", request.path);
        }
        reply = std::move(*taken);
    }
    checkHttpReply(reply);
    if (s.show) {
        std::fprintf(stderr, "http: %d %s\n", reply.status,
                     ondrel::app::quoteBytes(reply.body, 300).c_str());
    }
    if (reply.stream) {
        if (reply.contentType != "text/event-stream") {
            fail("http", "a stream that is not an event stream", reply.contentType);
        }
        ondrel::web::EventHub& hub = s.api->events();
        auto cursor = hub.openStream(reply.streamAfter);
        std::string out;
        hub.next(cursor, true, out);
        hub.closeStream(cursor);
        checkText("http", out);
    }
    if (request.path == "/api/forget" && reply.status == 200) {
        s.restoreCodes();
    }
}

#endif

struct EntryPoint {
    const char* name;
    void (*feed)(std::string_view input);
};

const EntryPoint kEntryPoints[] = {
    {"command", commandParser},
    {"mqtt", mqttRouting},
#if ONDREL_FUZZ_HTTP
    {"http", httpHandlers},
#endif
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const EntryPoint& e : kEntryPoints) {
        e.feed(input);
    }
    return 0;
}
