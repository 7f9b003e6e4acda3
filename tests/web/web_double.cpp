// The web page's server on a small stand-in for the serve engine, so that the
// server's guards, streams and limits are tested without a radio:
//
//   web-double --http [ADDR:]PORT --token-file FILE [--allow-origin URL]... --log FILE
//
// Prints the page's address with its token on standard output. Reads standard
// input, one JSON object a line:
//   {"event": {...}, "durations": [...]}   published as an event
//   {"codes_changed": true}                tells the pages
// Every call of the backend that would send, learn or forget is appended to
// the log file, one line each, so a test sees exactly what got through.
// Learning completes with the next event published, a device's (decoder
// "rtl_433") as a device; a name that begins with "bad" is refused at once.
// A command with a "hold" key is never answered. Ends at end of input.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "service/web.h"

namespace {

using nlohmann::json;
using namespace ondrel::web;

class Double final : public WebBackend {
public:
    explicit Double(std::string logPath) : logPath_(std::move(logPath)) {
        codes_.push_back(code("lamp", "pair", {{"on", 1, 24, 21, 369}, {"off", 1, 24, 20, 369}}));
        codes_.push_back(code("bell", "button", {{"", 1, 24, 9524879, 368}}));
    }

    void setServer(WebServer* server) { server_ = server; }

    Status status() override {
        Status s;
        s.backend = "sim";
        s.attachedTo = "air web-double";
        s.rxPin = 7;
        s.txPin = 1;
        s.broker = "off";
        s.lostEdges = 3;
        s.sendQueue = 0;
        s.version = "test";
        return s;
    }

    std::vector<LearnedCode> learnedCodes() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }

    void submitCommand(const std::string& line, ReplyFn reply) override {
        log("send " + line);
        json cmd = json::parse(line, nullptr, false);
        if (!cmd.is_object()) {
            reply({"not JSON", ""});
            return;
        }
        if (cmd.contains("hold")) {
            // A sender that never finishes: the reply comes never.
            std::lock_guard<std::mutex> lock(mutex_);
            held_.push_back(std::move(reply));
            return;
        }
        reply({});
    }

    void learn(const std::string& name, const std::string& state, const std::string& kind,
               ReplyFn reply) override {
        log("learn " + name + " " + state + " " + kind);
        if (name.rfind("bad", 0) == 0) {
            reply({"a name the backend refuses", ""});
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_) {
            pending_->reply({"replaced by a newer learn", ""});
        }
        pending_ = Pending{name, state, kind, std::move(reply)};
    }

    void forget(const std::string& name, ReplyFn reply) override {
        log("forget " + name);
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = codes_.begin(); it != codes_.end(); ++it) {
                if (it->name == name) {
                    codes_.erase(it);
                    found = true;
                    break;
                }
            }
        }
        reply(found ? Reply{} : Reply{"no code named " + name, ""});
        if (found) {
            server_.load()->codesChanged();
        }
    }

    // An event arrived: it completes a pending learn.
    void heard(const json& event) {
        std::optional<Pending> done;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!pending_) {
                return;
            }
            done = std::move(pending_);
            pending_.reset();
            if (event.value("decoder", "") == "rtl_433") {
                // A device, whatever the learn asked for: what the engine learns from
                // any decoder.
                LearnedCode c = code(done->name, "device", {});
                c.model = event.value("model", "");
                c.id = event.contains("id") ? text(event["id"]) : "";
                c.channel = event.contains("channel") ? text(event["channel"]) : "";
                codes_.push_back(c);
            } else {
                LearnedState st{done->state, event.value("protocol", 1), event.value("bits", 24U),
                                event.value("value", 0U), event.value("pulse_us", 0U)};
                codes_.push_back(code(done->name, done->kind, {st}));
            }
        }
        done->reply({"", event.dump()});
        server_.load()->codesChanged();
    }

private:
    static LearnedCode code(std::string name, std::string kind, std::vector<LearnedState> states) {
        LearnedCode c;
        c.name = std::move(name);
        c.kind = std::move(kind);
        c.states = std::move(states);
        return c;
    }
    static std::string text(const json& v) {
        return v.is_string() ? v.get<std::string>() : v.dump();
    }

    struct Pending {
        std::string name, state, kind;
        ReplyFn reply;
    };

    void log(const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex_);
        std::ofstream(logPath_, std::ios::app) << line << '\n';
    }

    std::string logPath_;
    std::atomic<WebServer*> server_{nullptr};  // set once the server runs
    std::mutex mutex_, logMutex_;
    std::vector<LearnedCode> codes_;
    std::optional<Pending> pending_;
    std::vector<ReplyFn> held_;
};

int run(int argc, char** argv) {
    Options options;
    std::string logPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--http") {
            options.listen = value;
        } else if (key == "--token-file") {
            options.tokenFile = value;
        } else if (key == "--allow-origin") {
            options.allowOrigins.push_back(value);
        } else if (key == "--log") {
            logPath = value;
        } else {
            std::cerr << "web-double: unknown option " << key << '\n';
            return 2;
        }
    }
    Double backend(logPath);
    std::string error;
    auto server = start(options, backend, error);
    if (!server) {
        std::cerr << "web-double: " << error << '\n';
        return 1;
    }
    backend.setServer(server.get());
    std::cout << server->url() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        // In its order, as the engine's events keep rtl_433's keys.
        nlohmann::ordered_json in = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!in.is_object()) {
            continue;
        }
        if (in.contains("event")) {
            std::vector<uint32_t> durations;
            if (in.contains("durations")) {
                durations = in["durations"].get<std::vector<uint32_t>>();
            }
            server->publishEvent(in["event"].dump(), durations);
            backend.heard(json(in["event"]));
        }
        if (in.value("codes_changed", false)) {
            server->codesChanged();
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "web-double: " << e.what() << '\n';
        return 1;
    }
}
