// The web page's routes without a socket (Api::handle): what comes from
// outside, however malformed, gets a JSON reply and never an exception, and
// nothing that is not UTF-8 reaches a reply unquoted.
#include "service/web_api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/text.h"
#include "pulses/ook.h"

namespace ondrel::web {
namespace {

using nlohmann::json;

const char* const kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A backend whose every call can be made to fail, and that records what
// reached it.
class Backend final : public WebBackend {
public:
    // The three throwing kinds differ in what a handler can learn: an exception with a message,
    // one raised for lack of memory, and a value that is no std::exception at all.
    enum class Fault { none, runtimeError, badAlloc, notAnException };
    Fault fault = Fault::none;
    std::string replyError;   // what a command, a learn or a forget is answered
    bool replyLater = false;  // keeps the reply for the test to give
    std::string attachedTo = "air test";
    std::vector<std::string> calls;
    // Holds one reply, so a second deferred command replaces the first. A test that leaves it
    // uncalled plays an engine that does not answer.
    ReplyFn kept;

    // Not recorded in calls, and neither is learnedCodes(): an empty calls list shows that no
    // send, learn or forget came through, but says nothing of these two.
    Status status() override {
        fail();
        Status s;
        s.backend = "sim";
        s.attachedTo = attachedTo;
        return s;
    }
    // Two shapes of entry: a pair with a state and no model, and a device with a model, id and
    // channel but no states. The listing test relies on this order and on these fields staying
    // unset.
    std::vector<LearnedCode> learnedCodes() override {
        fail();
        LearnedCode lamp;
        lamp.name = "lamp";
        lamp.kind = "pair";
        lamp.states = {{"on", 1, 24, 21, 350}};
        LearnedCode garden;
        garden.name = "garden";
        garden.kind = "device";
        garden.model = "Nexus-TH";
        garden.id = "181";
        garden.channel = "2";
        return {lamp, garden};
    }
    // The call is noted before fail() can throw, so even a failing call leaves its trace. The same
    // holds for learn() and forget().
    void submitCommand(const std::string& line, ReplyFn reply) override {
        calls.push_back("send " + line);
        fail();
        answer(std::move(reply));
    }
    void learn(const std::string& name, const std::string&, const std::string&,
               ReplyFn reply) override {
        calls.push_back("learn " + name);
        fail();
        answer(std::move(reply));
    }
    void forget(const std::string& name, ReplyFn reply) override {
        calls.push_back("forget " + name);
        fail();
        answer(std::move(reply));
    }

private:
    // Throws out of the backend call itself, before answer() runs, so the reply function is not
    // called and the exception lands in the Api's hands.
    void fail() const {
        switch (fault) {
            case Fault::none:
                return;
            case Fault::runtimeError:
                // The bytes ff and fe cannot occur in UTF-8, so this message has to be quoted
                // before it can stand in a JSON reply.
                throw std::runtime_error("the codes file vanished: \xff\xfe");
            case Fault::badAlloc:
                throw std::bad_alloc();
            case Fault::notAnException:
                // An int passes by a handler for std::exception; it takes a catch-all to turn this
                // into a reply.
                throw 42;
        }
    }
    // Without replyLater the reply function runs before submitCommand(), learn() or forget()
    // returns, so handle() has its answer at once; with it, the function is moved to kept and
    // outlives the call.
    void answer(ReplyFn reply) {
        if (replyLater) {
            kept = std::move(reply);
        } else {
            reply({replyError, ""});
        }
    }
};

class WebApi : public ::testing::Test {
protected:
    WebApi() : api_(backend_, kToken, guard()) {}

    // Static, because the constructor's initializer list calls it while the fixture is still being
    // built.
    static OriginGuard guard() {
        ListenAddress bound;
        std::string error;
        parseListen("127.0.0.1:8433", bound, error);
        return OriginGuard(bound, {}, "board");
    }

    static HttpRequest request(std::string method, std::string path, std::string body = {}) {
        HttpRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        // The order matters: tests reach Host as headers[0] and Authorization as headers[1], and
        // headers added later go behind them.
        r.headers = {{"Host", "127.0.0.1:8433"},
                     {"Authorization", std::string("Bearer ") + kToken}};
        r.body = std::move(body);
        return r;
    }

    // The reply's body as JSON; fails the test when it is not UTF-8 JSON.
    static json body(const HttpReply& reply) {
        // Checked before the parse, which throws on bad UTF-8: the failure with the quoted bytes
        // is then already reported.
        EXPECT_TRUE(app::validUtf8(reply.body)) << app::quoteBytes(reply.body);
        EXPECT_EQ(reply.contentType, "application/json");
        return json::parse(reply.body);
    }

    // Declared before api_, which is constructed from it: members are built in this order and
    // destroyed in reverse, so the backend outlives the Api that calls it.
    Backend backend_;
    Api api_;
};

TEST_F(WebApi, ABodyThatIsNotUtf8IsRefusedWithItsBytesQuotedAndReachesNothing) {
    for (const char* path : {"/api/send", "/api/learn", "/api/forget"}) {
        // Three ways to break UTF-8: a byte that cannot occur, a two-byte lead (c3) followed by a
        // plain parenthesis, and ed a0 80, which would encode the surrogate U+D800. The last two
        // sit inside otherwise well-formed JSON, so the bytes are all there is to object to.
        for (const std::string& text :
             {std::string("\xff"), std::string("{\"name\": \"\xc3\x28\"}"),
              std::string("{\"value\": 21, \"id\": \"\xed\xa0\x80\"}")}) {
            SCOPED_TRACE(std::string(path) + " " + app::quoteBytes(text));
            HttpReply reply = api_.handle(request("POST", path, text));
            EXPECT_EQ(reply.status, 400);
            const std::string error = body(reply).at("error");
            EXPECT_NE(error.find("not valid UTF-8"), std::string::npos) << error;
            // Looks for a literal backslash and x, the form in which a quoted byte is shown.
            EXPECT_NE(error.find("\\x"), std::string::npos) << error;
        }
    }
    EXPECT_TRUE(backend_.calls.empty());
}

TEST_F(WebApi, MalformedRequestsGetAJsonErrorBeforeAnythingIsCalled) {
    struct Case {
        const char* what;
        HttpRequest req;
        int status;
    };
    auto with = [](HttpRequest r, const std::string& key, const std::string& value) {
        r.headers.emplace_back(key, value);
        return r;
    };
    HttpRequest badHost = request("GET", "/api/status");
    badHost.headers[0].second = "\xff:8433";
    HttpRequest badToken = request("POST", "/api/send", "{}");
    // The first character of the token is replaced, not added to, so the length stays at 64 and a
    // comparison of lengths cannot tell the two apart.
    badToken.headers[1].second = "Bearer \xff" + std::string(kToken + 1);
    HttpRequest noHost = request("GET", "/");
    noHost.headers.erase(noHost.headers.begin());
    // Some cases turn on a detail: the second Host is spelled in lower case, so header names must
    // match whatever their case; twenty nines exceed the largest 64-bit number,
    // 18446744073709551615, which also has 20 digits; 9000 and 70000 bytes lie just past 8192 and
    // 65536.
    const Case cases[] = {
        {"a Host not UTF-8", badHost, 403},
        {"a token not UTF-8", badToken, 403},
        {"no Host", noHost, 403},
        {"two Hosts", with(request("GET", "/"), "host", "127.0.0.1:8433"), 400},
        {"an Origin not UTF-8", with(request("POST", "/api/send", "{}"), "Origin", "http://\xff"),
         403},
        {"headers over 8 KiB", with(request("GET", "/"), "X-Pad", std::string(9000, 'p')), 431},
        {"a Content-Length not a number",
         with(request("POST", "/api/send"), "Content-Length", "2x"), 400},
        {"a Content-Length of 20 digits",
         with(request("POST", "/api/send"), "Content-Length", std::string(20, '9')), 400},
        {"a body over 64 KiB", request("POST", "/api/send", std::string(70000, ' ')), 413},
        {"a path not UTF-8", request("GET", "/api/plot/\xff\xfe"), 404},
        {"an unknown page", request("GET", "/etc/passwd"), 404},
        {"GET of a POST route", request("GET", "/api/send"), 405},
        {"POST of a page", request("POST", "/", "x"), 405},
        {"an unknown method", request("\xff\x01", "/api/status"), 405},
        {"two lines", request("POST", "/api/send", "{}\n{}"), 400},
        {"learn without a name", request("POST", "/api/learn", "{\"kind\": \"button\"}"), 400},
        {"forget a name too long",
         request("POST", "/api/forget", json{{"name", std::string(65, 'n')}}.dump()), 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply reply = api_.handle(c.req);
        EXPECT_EQ(reply.status, c.status);
        // body() also demands the JSON content type, so even a refused page such as / must answer
        // with a JSON error.
        EXPECT_TRUE(body(reply).contains("error"));
        EXPECT_FALSE(reply.stream);
    }
    EXPECT_TRUE(backend_.calls.empty());
    // HTTP wants a 405 to name the methods that the route does take.
    HttpReply refused = api_.handle(request("GET", "/api/send"));
    EXPECT_EQ(refused.allow, "POST");
}

TEST_F(WebApi, ABackendThatThrowsGivesA500JsonErrorWithItsWordsQuoted) {
    using Fault = Backend::Fault;
    for (Fault fault : {Fault::runtimeError, Fault::badAlloc, Fault::notAnException}) {
        backend_.fault = fault;
        for (const HttpRequest& req : {request("GET", "/api/status"), request("GET", "/api/codes"),
                                       request("POST", "/api/send", "{\"value\": 21}"),
                                       request("POST", "/api/learn", "{\"name\": \"porch\"}"),
                                       request("POST", "/api/forget", "{\"name\": \"lamp\"}")}) {
            SCOPED_TRACE(req.path + " fault " + std::to_string(static_cast<int>(fault)));
            HttpReply reply = api_.handle(req);
            EXPECT_EQ(reply.status, 500);
            const std::string error = body(reply).at("error");
            EXPECT_EQ(error.rfind("internal error", 0), 0U) << error;
            // Just this fault has words chosen by the test; the text of bad_alloc is up to the
            // library, and an int has none.
            if (fault == Fault::runtimeError) {
                EXPECT_NE(error.find("vanished: \\xff\\xfe"), std::string::npos) << error;
            }
        }
    }
}

TEST_F(WebApi, TheEnginesWordsAreQuotedWhenTheyAreNotUtf8) {
    // A lone e4 opens a three-byte sequence that the letter m does not continue, and the e9 below
    // is cut off by the end of the text. The first travels in an error reply, the second in a
    // successful one, and both must come out quoted.
    backend_.replyError = "no learned code 'l\xe4mp'";
    HttpReply reply = api_.handle(request("POST", "/api/forget", "{\"name\": \"lamp\"}"));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(body(reply).at("error"), "no learned code 'l\\xe4mp'");

    backend_.attachedTo = "air caf\xe9";
    reply = api_.handle(request("GET", "/api/status"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(body(reply).at("attached_to"), "air caf\\xe9");
}

TEST_F(WebApi, ADeviceIsListedWithItsModelIdAndChannel) {
    const json codes = body(api_.handle(request("GET", "/api/codes"))).at("codes");
    ASSERT_EQ(codes.size(), 2U);
    EXPECT_FALSE(codes[0].contains("model"));
    // Compares the whole object, so a surplus key fails as a missing one does, and states must be
    // present as an empty array.
    EXPECT_EQ(codes[1], (json{{"name", "garden"},
                              {"kind", "device"},
                              {"states", json::array()},
                              {"model", "Nexus-TH"},
                              {"id", "181"},
                              {"channel", "2"}}));
}

// The ids the event stream gives the events published so far.
std::vector<std::string> streamedIds(EventHub& hub) {
    EventHub::Cursor cursor = hub.openStream(0);
    std::string text;
    hub.next(cursor, false, text);
    hub.closeStream(cursor);
    std::vector<std::string> ids;
    // The payload's own "id":181 has a quote after the letters and no space, so it does not match.
    // For "id: 7" the text starts 4 characters on and runs to the newline, giving "7".
    for (size_t at = text.find("id: "); at != std::string::npos; at = text.find("id: ", at + 1)) {
        ids.push_back(text.substr(at + 4, text.find('\n', at) - at - 4));
    }
    return ids;
}

TEST_F(WebApi, ADeviceReadingPlotsItsPackageAndOneWithoutItSaysSo) {
    const ook::Package package = {{500, 1000}, {500, 2000}, {1000, 15000}};
    // Three pulse and gap pairs give six durations: the last gap, 15000, moves to the front and
    // the rest keep their order.
    const std::vector<uint32_t> durations = packageDurations(package);
    // The silence that ended it is the gap before it, as a code's frame has.
    EXPECT_EQ(durations, (std::vector<uint32_t>{15000, 500, 1000, 500, 2000, 1000}));
    // With no pulses there is no last gap to move, and the result must be empty too.
    EXPECT_TRUE(packageDurations(ook::Package{}).empty());

    const std::string reading =
        R"({"time":"2026-12-18T10:00:00.000001Z","event":"press","decoder":"rtl_433",)"
        R"("model":"Nexus-TH","id":181,"channel":2,"temperature_C":19.0})";
    // A sensor's repeats, the first of them nearly a row of the plot long.
    ook::Package repeats(135, {500, 500});
    // The 10000 gap divides the 195 pulses into 135 and 60, the two counts looked for in the plot
    // below. The closing 15000 becomes the leading silence, which must not show up as a row of 0
    // pulses.
    repeats.back().gapUs = 10000;
    repeats.insert(repeats.end(), 60, {500, 500});
    repeats.back().gapUs = 15000;
    api_.events().publish(reading, packageDurations(repeats));
    api_.events().publish(reading, {});
    // A code's frame, gap first: drawn the way it always was.
    api_.events().publish(R"({"time":"2026-12-18T10:00:01.000001Z","event":"press","value":21})",
                          {10850, 350, 1050, 1050, 350});
    // The hub hands out the ids, so they are read back from the stream rather than assumed; they
    // come in the order of publishing.
    const auto ids = streamedIds(api_.events());
    ASSERT_EQ(ids.size(), 3U);

    HttpReply plot = api_.handle(request("GET", "/api/plot/" + ids[0]));
    EXPECT_EQ(plot.status, 200);
    EXPECT_EQ(plot.contentType, "image/svg+xml");
    // From its first pulse: not a row of the silence before it alone.
    EXPECT_NE(plot.body.find("(135 pulses)"), std::string::npos);
    EXPECT_NE(plot.body.find("(60 pulses)"), std::string::npos);
    EXPECT_EQ(plot.body.find("(0 pulses)"), std::string::npos);

    plot = api_.handle(request("GET", "/api/plot/" + ids[1]));
    EXPECT_EQ(plot.status, 404);
    EXPECT_EQ(body(plot).at("error"), "the frame of this event was not kept");

    EXPECT_EQ(api_.handle(request("GET", "/api/plot/" + ids[2])).status, 200);
}

TEST_F(WebApi, ACommandAnsweredLaterIsAnsweredOnceWithItsId) {
    backend_.replyLater = true;
    HttpReply reply = api_.handle(request("POST", "/api/send", "{\"value\": 21, \"id\": 7}"));
    ASSERT_TRUE(reply.later);
    EXPECT_FALSE(reply.later->take()) << "no answer yet";
    bool woken = false;
    // Registered before the answer is given, since the test checks that the answer itself wakes
    // the waiter.
    reply.later->onComplete([&] { woken = true; });
    std::thread engine([&] { backend_.kept({"", ""}); });
    // Joining first makes the other thread's write to woken visible here without a lock.
    engine.join();
    EXPECT_TRUE(woken);
    reply.later->timeOut();  // too late: the engine's answer stands
    auto done = reply.later->take();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    EXPECT_EQ(body(*done), (json{{"id", 7}, {"result", "ok"}}));
}

TEST_F(WebApi, ACommandNotAnsweredInTimeOrAtStopSaysSoWithItsId) {
    backend_.replyLater = true;
    struct Case {
        // Since C++17 noexcept is part of the type, so both functions must be declared so to fit
        // in this table.
        void (Later::*end)() noexcept;
        int status;
        const char* says;
    } const cases[] = {
        {&Later::timeOut, 504, "no answer from the service in 30 s"},
        {&Later::stop, 503, "the service is stopping"},
    };
    for (const Case& c : cases) {
        HttpReply reply =
            api_.handle(request("POST", "/api/send", "{\"value\": 21, \"id\": \"x\"}"));
        ASSERT_TRUE(reply.later);
        ((*reply.later).*c.end)();
        auto done = reply.later->take();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, c.status);
        const json j = body(*done);
        EXPECT_EQ(j.at("id"), "x");
        EXPECT_NE(j.at("error").get<std::string>().find(c.says), std::string::npos);
    }
    // Once the server stops, a new command is not handed to the engine.
    api_.stop();
    // The two cases above have already been recorded, so the count is compared instead of
    // expecting an empty list.
    const size_t before = backend_.calls.size();
    HttpReply late = api_.handle(request("POST", "/api/send", "{\"value\": 21}"));
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(backend_.calls.size(), before);
}

// Bytes of every kind in every part of a request: each reply is one of the
// statuses the routes give, and a JSON one is UTF-8 JSON.
TEST_F(WebApi, ArbitraryBytesInEveryPartGetAReplyAndNeverAnException) {
    std::mt19937 random(2026);  // NOLINT(cert-msc51-cpp): the same inputs on every run
    // Gives 0 to most bytes, zero bytes included; an empty result leaves that part of the request
    // as it was.
    auto bytes = [&](size_t most) {
        std::string s(random() % (most + 1), '\0');
        for (char& c : s) {
            c = static_cast<char>(random() % 256);
        }
        return s;
    };
    const char* paths[] = {"/",           "/api/send",  "/api/learn",  "/api/forget",
                           "/api/status", "/api/codes", "/api/events", "/api/plot/"};
    const char* methods[] = {"GET", "POST", "HEAD", "PUT"};
    const char* bodies[] = {"{\"value\": 21}", "{\"name\": \"lamp\", \"state\": \"on\"}",
                            "{\"name\": \"kitchen\", \"kind\": \"pair\", \"state\": \"off\"}"};
    for (int i = 0; i < 3000; ++i) {
        // The divisors 4 and 8, like the 3 for the bodies, are the sizes of the arrays and must
        // change along with them.
        HttpRequest req = request(methods[random() % 4], paths[random() % 8]);
        if (random() % 4 == 0) {
            req.path += bytes(12);
        }
        std::string b = bodies[random() % 3];
        if (random() % 2 == 0) {
            // The position may equal the size, so bytes can also land behind the last character.
            b.insert(random() % (b.size() + 1), bytes(6));
        }
        req.body = b;
        if (random() % 3 == 0) {
            req.headers.emplace_back(bytes(8), bytes(16));
        }
        if (random() % 5 == 0) {
            // Spoils the value of Host or Authorization, which request() has put in the first two
            // places.
            req.headers[random() % 2].second += bytes(4);
        }
        HttpReply reply = api_.handle(req);
        ASSERT_GE(reply.status, 200);
        ASSERT_LT(reply.status, 600);
        if (reply.contentType == "application/json") {
            ASSERT_TRUE(app::validUtf8(reply.body)) << app::quoteBytes(reply.body);
            // Parsing without exceptions yields a discarded value on bad JSON, which the assertion
            // can report. body() would not do here, because it insists on JSON and pages or plots
            // are other types.
            ASSERT_FALSE(json::parse(reply.body, nullptr, false).is_discarded());
        }
    }
}

}  // namespace
}  // namespace ondrel::web
