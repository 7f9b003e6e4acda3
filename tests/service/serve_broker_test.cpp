// `ondrel serve` against a real broker: each test starts its own mosquitto on
// a free loopback port and its own service on a private air, and watches
// both with a client of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/protocols.h"
#include "app/row_decoder.h"
#include "app/rtl433.h"
#include "app/selflearning.h"
#include "gpio/sim/air.h"
#include "harness.h"
#include "mqtt_harness.h"

namespace ondrel_test {
namespace {

using Json = nlohmann::json;

// The kitchen and bell values are the ones the waveman_01 and door_bell_01 captures decode to, so
// playing those files gives events with a learned name. The hall sensor is there for the discovery
// test, which expects a binary_sensor config for it.
const char* kCodes =
    "[kitchen]\n"
    "kind = \"pair\"\nprotocol = 1\nbits = 24\npulse_us = 369\non = 21\noff = 20\n"
    "\n[bell]\n"
    "kind = \"button\"\nprotocol = 1\nbits = 24\npulse_us = 368\ncode = 9524879\n"
    "\n[hall]\n"
    "kind = \"sensor\"\nprotocol = 1\nbits = 24\npulse_us = 494\ncode = 7689557\n";

// Every value decoded from what went on air.
std::set<uint32_t> valuesOnAir(const Recording& recording) {
    // A set drops repeats and order: the tests ask which values were sent, not how many frames
    // carried them. Where order matters, decodedValues() is used directly.
    const std::vector<uint32_t> values = decodedValues(recording);
    return {values.begin(), values.end()};
}

std::string capture(const char* name) { return std::string(Programs::capturesDir()) + "/" + name; }

// Parses without exceptions, so a payload such as "online" is simply no match. An object that has
// no value reads as 0, which makes 0 useless as a value to look for.
bool hasValue(const Message& m, uint32_t value) {
    const Json j = Json::parse(m.payload, nullptr, false);
    return j.is_object() && j.value("value", 0u) == value;
}

// The common setup of the tests: a codes file, a broker and the service's command line. A test
// makes the broker first, since serveArgs() asks it for its URL, and then subscribes a probe
// before it starts the service, so that no early message is missed.
class ServeTest : public AirTest {
protected:
    void SetUp() override {
        AirTest::SetUp();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a service can read it.
        std::ofstream(path("codes.toml")) << kCodes;
    }

    // The fixture keeps the broker, and the reference stays good until broker_ is replaced or the
    // test ends. Stopping and starting the same object is how the tests play an outage.
    Broker& startBroker(const Broker::Options& options = {}) {
        broker_ = std::make_unique<Broker>(path(""), options);
        broker_->start();
        return *broker_;
    }

    // Needs broker_ to be set. The empty config file keeps settings of the machine out of the
    // test, and a user name, if given, travels in the broker's URL.
    std::vector<std::string> serveArgs(const std::string& host, std::vector<std::string> extra,
                                       const std::string& user = "") {
        std::vector<std::string> args = {"serve",  "--config",         "/dev/null",
                                         "--mqtt", broker_->url(user), "--host",
                                         host,     "--codes",          path("codes.toml")};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The service on this test's air; returns once it said it is online.
    Process& startServe(Probe& probe, const std::string& host, std::vector<std::string> extra = {},
                        std::vector<std::string> env = {}, const std::string& user = "") {
        // Counted before the start, so an "online" that the probe saw earlier cannot pass for this
        // service's. The probe must already be subscribed to the host's status topic, or the wait
        // runs out.
        const size_t from = probe.count();
        Process& p = start(ONDREL_TOOL, serveArgs(host, std::move(extra), user), std::move(env));
        const auto online = probe.waitFor(
            [&](const Message& m) {
                return m.topic == "ondrel/" + host + "/status" && m.payload == "online";
            },
            from);
        EXPECT_TRUE(online) << p.err();
        // Being online says nothing about the radio side; a capture played before the service
        // listens would be lost, hence the second wait.
        waitForReceivers(1);
        return p;
    }

    // Waits until the process's standard error holds text.
    static bool waitForErr(const Process& p, const std::string& text,
                           std::chrono::milliseconds timeout = kTimeout) {
        // The text is looked for before the clock is checked, so one that is already there is
        // found whatever the timeout. The search covers the whole output since the start, so a
        // text logged earlier matches too.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (p.err().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Waits for a line of standard error that holds both texts.
    static bool waitForLogLine(const Process& p, const std::string& a, const std::string& b) {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        for (;;) {
            // Split into lines because a search of the whole output could find one text in one
            // message and the other in the next. A last line caught half written is read again in
            // full on the next round.
            std::istringstream lines(p.err());
            for (std::string line; std::getline(lines, line);) {
                if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    // A command on ondrel/HOST/send and its reply. On a host too busy to let
    // the frames out on time the service answers with that error, as it
    // must; a test that needs the send to get through sends again, at most
    // kSendAttempts times in all, and only for that.
    static std::optional<Message> sendOnTime(Probe& probe, const std::string& host,
                                             const std::string& payload) {
        // Gives back nothing when no reply came, and that is not tried again. After the last
        // attempt the reply may still be the held-up error, so callers check it with heldUp() and
        // skip the rest of the test instead of failing.
        std::optional<Message> reply;
        for (int attempt = 1; attempt <= kSendAttempts; attempt++) {
            // Taken anew for each attempt; otherwise the wait would find the previous attempt's
            // error reply again.
            const size_t from = probe.count();
            probe.publish("ondrel/" + host + "/send", payload);
            reply = probe.waitForTopic("ondrel/" + host + "/sent", from);
            // Leaving here on the last attempt also keeps noteRetry() from announcing a retry that
            // does not follow.
            if (!heldUp(reply) || attempt == kSendAttempts) {
                break;
            }
            noteRetry(attempt, "the host held the sender: " + reply->payload);
        }
        return reply;
    }
    // Goes by the wording of the service's error. A missing reply is not held up, so it ends the
    // retries and reaches the caller's own check.
    static bool heldUp(const std::optional<Message>& reply) {
        return reply && reply->payload.find(" frames left on time") != std::string::npos;
    }

    // ON or OFF on ondrel/h1/NAME/set until the state follows. A send that
    // the host held up changes no state and is only logged; it is tried
    // again as sendOnTime() does. "" once the state followed, else the last
    // such log line (and a failure when neither came).
    static std::string setOnTime(Probe& probe, const Process& serve, const std::string& name,
                                 const std::string& payload) {
        // Watches two places at once, as success shows up as a state message and a late send as a
        // line on standard error.
        std::string late;
        for (int attempt = 1; attempt <= kSendAttempts; attempt++) {
            // Both marks are set before publishing: the message count keeps an older state with
            // the same payload from counting, and the log size keeps the previous attempt's line
            // from being found again.
            const size_t from = probe.count();
            const size_t logged = serve.err().size();
            probe.publish("ondrel/h1/" + name + "/set", payload);
            const auto isState = [&](const Message& m) {
                return m.topic == "ondrel/h1/" + name + "/state" && m.payload == payload;
            };
            const auto deadline = std::chrono::steady_clock::now() + kTimeout;
            late.clear();
            while (late.empty() && std::chrono::steady_clock::now() < deadline) {
                // A short wait, so that the loop soon gets round to the log; a full timeout here
                // would use up the deadline before the log was read.
                if (probe.waitFor(isState, from, 50ms)) {
                    return "";
                }
                const std::string err = serve.err();
                const size_t at = err.find(name + "/set: only ", logged);
                if (at != std::string::npos) {
                    // Takes the text up to the end of the line. If the newline has not been
                    // written yet, the length comes out huge and substr() stops at the end of the
                    // text.
                    late = err.substr(at, err.find('\n', at) - at);
                }
            }
            // Neither sign came in time, which is a real failure and not a slow host. It is
            // recorded here, and "" is returned so that the caller does not skip the test.
            if (late.empty()) {
                ADD_FAILURE() << "no state " << payload << "\n" << serve.err();
                return "";
            }
            if (attempt < kSendAttempts) {
                noteRetry(attempt, "the host held the sender: " + late);
            }
        }
        return late;
    }

    // Empty until a test makes its broker, as the options differ from test to test and must be
    // known by then.
    std::unique_ptr<Broker> broker_;
};

// The values of the events on a topic, each once, in the order first seen
// (QoS 1 may deliver one twice).
std::vector<uint32_t> eventValues(const std::vector<Message>& messages, const std::string& topic) {
    // A repeat is dropped wherever it comes: 21, 20, 21 gives 21, 20. Here a payload that is not
    // JSON throws and so fails the test, unlike in hasValue().
    std::vector<uint32_t> values;
    for (const Message& m : messages) {
        if (m.topic != topic)
            continue;
        const uint32_t v = Json::parse(m.payload).value("value", 0u);
        if (std::find(values.begin(), values.end(), v) == values.end())
            values.push_back(v);
    }
    return values;
}

// Goes once round the service: from the air to the broker, from the broker to the air by JSON and
// by set topic, and then a clean end.
TEST_F(ServeTest, CapturesArriveAsEventsAndCommandsGoOnAir) {
    Broker& broker = startBroker();
    Probe probe(broker.port());
    probe.subscribe("ondrel/#");
    Process& serve = startServe(probe, "h1");

    // The socket's remote, pressed: the event on the shared and the code's own
    // topic, and the socket's state.
    playFile(capture("waveman_01_gfile001.ook"));
    const auto event = probe.waitForTopic("ondrel/h1/events");
    ASSERT_TRUE(event) << serve.err();
    const Json e = Json::parse(event->payload);
    EXPECT_EQ(e["event"], "press");
    EXPECT_EQ(e["value"], 21);
    // The value 21 in hexadecimal is 15, padded to the six digits that 24 bits take.
    EXPECT_EQ(e["code"], "0x000015");
    EXPECT_EQ(e["name"], "kitchen");
    EXPECT_EQ(e["state"], "on");
    EXPECT_TRUE(probe.waitFor(
        [](const Message& m) { return m.topic == "ondrel/h1/kitchen/event" && hasValue(m, 21); }));
    EXPECT_TRUE(probe.waitFor([](const Message& m) {
        return m.topic == "ondrel/h1/kitchen/state" && m.payload == "ON";
    }));

    // A JSON command: on air, and answered with its id.
    std::string lateReply;
    Recording sent = record([&] {
        const auto reply = sendOnTime(probe, "h1", R"({"value": 1234567, "bits": 24, "id": "c1"})");
        ASSERT_TRUE(reply) << serve.err();
        if (heldUp(reply)) {
            lateReply = reply->payload;
            return;
        }
        // Compared as parsed JSON, so that spacing and the order of the keys do not matter.
        EXPECT_EQ(Json::parse(reply->payload), Json::parse(R"({"id":"c1","result":"ok"})"));
    });
    if (!lateReply.empty()) {
        GTEST_SKIP() << notJudged(lateReply);
    }
    EXPECT_EQ(valuesOnAir(sent), std::set<uint32_t>{1234567});

    // OFF and ON on the pair's set topic send its two codes; the state follows.
    for (const auto& [payload, value] : {std::pair{"OFF", 20u}, std::pair{"ON", 21u}}) {
        SCOPED_TRACE(payload);
        Recording onAir = record(
            [&, payload = payload] { lateReply = setOnTime(probe, serve, "kitchen", payload); });
        if (!lateReply.empty()) {
            GTEST_SKIP() << notJudged(lateReply);
        }
        // Equality with a one-element set checks both ways: the right code went out, and the
        // pair's other code did not.
        EXPECT_EQ(valuesOnAir(onAir), std::set<uint32_t>{value});
    }

    // A clean stop says offline.
    const size_t from = probe.count();
    const Ending end = serve.stop(SIGTERM);
    // Exited with status 0 means that the service handled SIGTERM itself; a process killed by the
    // signal would not count as exited.
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end) << serve.err();
    EXPECT_TRUE(probe.waitFor(
        [](const Message& m) { return m.topic == "ondrel/h1/status" && m.payload == "offline"; },
        from));
}

// The words of the self-learning family that the row decoder reads in a
// recording of the air.
std::set<uint64_t> familyWordsOnAir(const Recording& recording) {
    std::set<uint64_t> words;
    ondrel::app::RowDecoder decoder(
        {ondrel::app::familyRow()},
        [&](const ondrel::app::RowDecode& d) { words.insert(d.word.value); });
    uint32_t now = 1000000;
    decoder.onEdge({now, now, 0});
    for (const Phase& p : phasesOf(recording)) {
        now += p.us;
        decoder.onEdge({now, p.us, static_cast<uint8_t>(p.high ? 1 : 0)});
    }
    decoder.onIdle(now + 1000000);
    return words;
}

// A learned pair of the self-learning family is a socket like any other:
// Home Assistant's switch, whose set topic sends the family's words and
// whose state follows.
TEST_F(ServeTest, ASelfLearningPairIsASwitchThatSendsTheFamilysWords) {
    ondrel::app::SwitchE lamp;
    lamp.house = 12345678;
    lamp.unit = 3;
    const uint64_t on = ondrel::app::wordOf(lamp).value;
    lamp.action = ondrel::app::SwitchE::Action::off;
    const uint64_t off = ondrel::app::wordOf(lamp).value;
    std::ofstream(path("codes.toml"))
        << "[lamp]\nkind = \"pair\"\nprotocol = \"selflearning\"\nbits = 32\npulse_us = 265\n"
        << "on = " << on << "\noff = " << off << "\n";
    Broker& broker = startBroker();
    Probe probe(broker.port());
    probe.subscribe("homeassistant/#");
    probe.subscribe("ondrel/#");
    Process& serve = startServe(probe, "h1", {"--discovery"});
    const auto config = probe.waitForTopic("homeassistant/switch/ondrel_h1/lamp/config");
    ASSERT_TRUE(config) << serve.err();
    EXPECT_EQ(Json::parse(config->payload).value("command_topic", ""), "ondrel/h1/lamp/set");

    for (const auto& [payload, word] : {std::pair{"ON", on}, std::pair{"OFF", off}}) {
        SCOPED_TRACE(payload);
        std::string late;
        const Recording onAir =
            record([&, payload = payload] { late = setOnTime(probe, serve, "lamp", payload); });
        if (!late.empty()) {
            GTEST_SKIP() << notJudged(late);
        }
        EXPECT_EQ(familyWordsOnAir(onAir), std::set<uint64_t>{word}) << toOok(onAir);
    }
}

// Devices that rtl_433 reads: every reading's event on the events topic, a
// named device's also on its own event topic and, retained, on its state
// topic, which its entities read; a key it sends that it had not is stored
// and announced. A device is learned over MQTT, and never sent. A press of a
// self-learning remote shows as its pair's state.
TEST_F(ServeTest, DevicesAreEventsAndANamedOneIsAnnouncedWithItsLastReading) {
    if (ondrel::app::findProgram("rtl_433").empty()) {
        GTEST_SKIP() << "rtl_433 not found on PATH (Debian package rtl-433; scripts/deps installs "
                        "it)";
    }
    std::ofstream(path("codes.toml"))
        << kCodes << "\n[garden]\nkind = \"device\"\nmodel = \"Nexus-TH\"\nid = 181\n"
        << "channel = 2\nkeys = [\"temperature_C\"]\n"
        << "\n[lamp]\nkind = \"pair\"\nprotocol = \"selflearning\"\nbits = 32\n"
        << "pulse_us = 265\non = 790123410\noff = 790123394\n";
    Broker& broker = startBroker();
    Probe probe(broker.port());
    probe.subscribe("homeassistant/#");
    probe.subscribe("ondrel/#");
    Process& serve = startServe(probe, "h1", {"--discovery"});
    ASSERT_TRUE(probe.waitForTopic("homeassistant/sensor/ondrel_h1/garden-temperature_C/config"))
        << serve.err();

    size_t from = probe.count();
    playFile(capture("devices/nexus_01_gfile001.ook"));
    const auto event = probe.waitForTopic("ondrel/h1/events", from);
    ASSERT_TRUE(event) << serve.err();
    const Json e = Json::parse(event->payload);
    EXPECT_EQ(e["decoder"], "rtl_433");
    EXPECT_EQ(e["model"], "Nexus-TH");
    EXPECT_EQ(e["name"], "garden");
    EXPECT_TRUE(probe.waitForTopic("ondrel/h1/garden/event", from));
    ASSERT_TRUE(probe.waitForTopic("ondrel/h1/garden/state", from)) << serve.err();
    {
        // Retained: what an entity that comes later reads first.
        Probe later(broker.port());
        later.subscribe("ondrel/h1/garden/state");
        const auto state = later.waitForTopic("ondrel/h1/garden/state");
        ASSERT_TRUE(state);
        EXPECT_TRUE(state->retain);
        EXPECT_EQ(Json::parse(state->payload)["temperature_C"], 19.0);
        EXPECT_EQ(Json::parse(state->payload)["name"], "garden");
    }
    // It sent its humidity and battery too: stored, and their entities announced.
    EXPECT_TRUE(probe.waitForTopic("homeassistant/sensor/ondrel_h1/garden-humidity/config", from))
        << serve.err();
    EXPECT_NE(readFile(path("codes.toml"))
                  .find("keys = [\"temperature_C\", \"battery_ok\", \"humidity\"]"),
              std::string::npos)
        << readFile(path("codes.toml"));

    // Another device, not named: the events topic only.
    from = probe.count();
    playFile(capture("devices/lacrosse_01_gfile001.ook"));
    ASSERT_TRUE(probe.waitFor(
        [](const Message& m) {
            return m.topic == "ondrel/h1/events" &&
                   m.payload.find("LaCrosse-TX") != std::string::npos;
        },
        from));

    // Learned over MQTT as any remote is: a device.
    from = probe.count();
    probe.publish("ondrel/h1/learn", R"({"name": "shed", "id": 4})");
    ASSERT_TRUE(waitForErr(serve, "learning 'shed'")) << serve.err();
    playFile(capture("devices/rubicson_01_gfile057.ook"));
    const auto learned = probe.waitForTopic("ondrel/h1/learned", from);
    ASSERT_TRUE(learned) << serve.err();
    const Json reply = Json::parse(learned->payload);
    EXPECT_EQ(reply["result"], "ok") << learned->payload;
    EXPECT_EQ(reply["code"]["model"], "Rubicson-Temperature");
    EXPECT_EQ(reply["code"]["name"], "shed");
    EXPECT_NE(readFile(path("codes.toml"))
                  .find("[shed]\nkind = \"device\"\nmodel = "
                        "\"Rubicson-Temperature\"\nid = 45\n"),
              std::string::npos);
    EXPECT_TRUE(
        probe.waitForTopic("homeassistant/sensor/ondrel_h1/shed-temperature_C/config", from));

    probe.publish("ondrel/h1/garden/set", "ON");
    EXPECT_TRUE(
        waitForErr(serve, "'garden' is a device that rtl_433 reads: it is heard, never sent"))
        << serve.err();

    // The remote of a self-learning socket, pressed: the socket's state.
    from = probe.count();
    const Outcome pressed = runOnAir(
        ONDREL_TOOL, {"switch", "e", "12345678", "3", "off", "--codes", path("other.toml")});
    ASSERT_EQ(pressed.ending.status, 0) << pressed.err;
    EXPECT_TRUE(probe.waitFor(
        [](const Message& m) { return m.topic == "ondrel/h1/lamp/state" && m.payload == "OFF"; },
        from))
        << serve.err();
}

// Both services share the broker and the codes file but not the air, so a mix-up of hosts shows in
// the messages and a mix-up of airs in the recordings.
TEST_F(ServeTest, TwoServicesOnOneBrokerKeepToTheirOwnHostAndAir) {
    Broker& broker = startBroker();
    Probe probe(broker.port());
    // The process id in the name keeps test programs that run at the same time off each other's
    // air.
    probe.subscribe("ondrel/#");
    // h2 on this test's air; h1 on an air of its own.
    const std::string otherAir = "t" + std::to_string(getpid()) + "-other-air";
    // Removed however the test ends, after the service on it (declared below).
    struct AirRemover {
        std::string name;
        ~AirRemover() { ondrel::air::removeAir(name); }
    } remover{otherAir};
    Process::Options o;
    o.program = ONDREL_TOOL;
    o.args = serveArgs("h1", {});
    o.env = {"ONDREL_SIM_AIR=" + otherAir};
    // Started by hand, because startServe() puts the service on this test's own air and waits for
    // a receiver there.
    auto h1 = std::make_unique<Process>(o);
    ASSERT_TRUE(probe.waitFor([](const Message& m) {
        return m.topic == "ondrel/h1/status" && m.payload == "online";
    })) << h1->err();
    Process& h2 = startServe(probe, "h2");

    // A press on h1's air is h1's event alone.
    Process::Options play;
    // Played by the tool with the other air in its environment, as the press has to stay off the
    // air that h2 listens to.
    play.program = Programs::air();
    play.args = {"play", capture("door_bell_01_gfile002.ook")};
    play.env = {"ONDREL_SIM_AIR=" + otherAir};
    ASSERT_EQ(run(play).ending.status, 0);
    ASSERT_TRUE(probe.waitFor([](const Message& m) {
        return m.topic == "ondrel/h1/events" && hasValue(m, 9524879);
    })) << h1->err();

    // A command to h1 goes out on h1's air, not on h2's; one to h2 on h2's.
    size_t from = probe.count();
    Recording quiet = record([&] {
        probe.publish("ondrel/h1/send", R"({"value": 111, "id": 1})");
        // The reply is awaited while the recording still runs, so that a frame sent on the wrong
        // air before the answer would be in it.
        ASSERT_TRUE(probe.waitForTopic("ondrel/h1/sent", from)) << h1->err();
    });
    EXPECT_TRUE(valuesOnAir(quiet).empty());
    // Whether h1's frames left on time does not matter: none may reach h2's
    // air. h2's must, and a host that held them up sends again.
    std::string lateReply;
    Recording heard = record([&] {
        const auto reply = sendOnTime(probe, "h2", R"({"value": 222, "id": 2})");
        ASSERT_TRUE(reply) << h2.err();
        if (heldUp(reply)) {
            lateReply = reply->payload;
        }
    });
    if (!lateReply.empty()) {
        GTEST_SKIP() << notJudged(lateReply);
    }
    EXPECT_EQ(valuesOnAir(heard), std::set<uint32_t>{222});

    // Looks back over the whole exchange. A message on the wrong host's topic would not have
    // disturbed the waits above, so it has to be searched for here.
    for (const Message& m : probe.messages()) {
        if (m.topic == "ondrel/h2/events") {
            EXPECT_FALSE(hasValue(m, 9524879)) << "h2 reported h1's press";
        }
        if (m.topic == "ondrel/h1/sent") {
            EXPECT_EQ(Json::parse(m.payload)["id"], 1) << "h1 answered h2's command";
        }
    }
    h1->stop(SIGTERM);
}

TEST_F(ServeTest, EventsHeardWhileTheBrokerIsAwayArriveInOrderOnceItIsBack) {
    Broker::Options options;
    options.persistence = true;
    Broker& broker = startBroker(options);
    Probe::Options persistent;
    persistent.id = "persistent-subscriber";
    persistent.clean = false;
    Probe subscriber(broker.port(), persistent);
    subscriber.subscribe("ondrel/h1/#", 1);
    Process& serve = startServe(subscriber, "h1", {"--trigger-max-age", "1"});

    playFile(capture("waveman_01_gfile001.ook"));
    ASSERT_TRUE(subscriber.waitFor(
        [](const Message& m) { return m.topic == "ondrel/h1/events" && hasValue(m, 21); }));

    broker.stop();
    const auto away = std::chrono::steady_clock::now();
    const char* meanwhile[] = {"waveman_01_gfile002.ook", "waveman_01_gfile003.ook",
                               "waveman_01_gfile004.ook", "door_bell_01_gfile002.ook"};
    for (const char* file : meanwhile)
        playFile(capture(file));
    std::this_thread::sleep_until(away + 5s);
    broker.start();

    ASSERT_TRUE(subscriber.waitFor([](const Message& m) {
        return m.topic == "ondrel/h1/events" && hasValue(m, 9524879);
    })) << serve.err();
    EXPECT_EQ(eventValues(subscriber.messages(), "ondrel/h1/events"),
              (std::vector<uint32_t>{21, 20, 16405, 16404, 9524879}));
    // Not on the codes' own topics, where a trigger would ring the bell
    // seconds after the press: a press after the outage gets there, and only
    // it.
    playFile(capture("door_bell_01_gfile002.ook"));
    ASSERT_TRUE(subscriber.waitFor([](const Message& m) {
        return m.topic == "ondrel/h1/bell/event" && hasValue(m, 9524879);
    })) << serve.err();
    EXPECT_EQ(eventValues(subscriber.messages(), "ondrel/h1/bell/event"),
              std::vector<uint32_t>{9524879});
    size_t bells = 0;
    for (const Message& m : subscriber.messages())
        bells += m.topic == "ondrel/h1/bell/event" ? 1 : 0;
    EXPECT_EQ(bells, 1u) << "the press made while the broker was away reached the bell's topic";
    EXPECT_EQ(eventValues(subscriber.messages(), "ondrel/h1/kitchen/event"),
              std::vector<uint32_t>{21});
    EXPECT_TRUE(waitForErr(serve, "were not sent (--trigger-max-age)")) << serve.err();
    // Online again: said after the new connection.
    Probe late(broker.port());
    late.subscribe("ondrel/h1/status");
    const auto status = late.waitForTopic("ondrel/h1/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, "online");
    EXPECT_TRUE(waitForErr(serve, "lost the connection")) << serve.err();
}

TEST_F(ServeTest, ABrokerThatIsNotThereAtStartIsReachedWhenItComes) {
    // Made but not started: serveArgs() needs its URL, while nothing may answer there yet.
    broker_ = std::make_unique<Broker>(path(""), Broker::Options{});
    // Not startServe(), which would wait for an "online" that cannot come before the broker runs.
    Process& serve = start(ONDREL_TOOL, serveArgs("h1", {}));
    waitForReceivers(1);  // the board is set up and the service runs
    // The failed attempt must be in the log before the broker starts, or the service might connect
    // at its first try and the test would show nothing about retrying.
    ASSERT_TRUE(waitForErr(serve, "cannot reach")) << serve.err();
    broker_->start();
    Probe probe(broker_->port());
    probe.subscribe("ondrel/h1/status");
    const auto online = probe.waitFor([](const Message& m) { return m.payload == "online"; });
    EXPECT_TRUE(online) << serve.err();
}

TEST_F(ServeTest, APasswordLoginAndAnAclOfItsOwnTopics) {
    const std::string passwords = path("passwd");
    addPassword(passwords, "ondrel", "s3cret-pw");
    addPassword(passwords, "probe", "probe-pw");
    std::ofstream(path("acl")) << "user ondrel\n"
                                  "topic readwrite ondrel/h1/#\n"
                                  "topic readwrite homeassistant/+/ondrel_h1/#\n"
                                  "topic read homeassistant/status\n"
                                  "user probe\n"
                                  "topic readwrite #\n";
    Broker::Options options;
    options.anonymous = false;
    options.passwordFile = passwords;
    options.aclFile = path("acl");
    Broker& broker = startBroker(options);
    Probe::Options login;
    login.user = "probe";
    login.password = "probe-pw";
    Probe probe(broker.port(), login);
    probe.subscribe("#");

    // A wrong password ends the service at start with the status of a
    // configuration error, which the unit does not restart, and says why.
    std::ofstream(path("wrong-password")) << "not-the-password\n";
    chmod(path("wrong-password").c_str(), 0600);
    const Outcome refused = runOnAir(
        ONDREL_TOOL, serveArgs("h1", {"--password-file", path("wrong-password")}, "ondrel"));
    EXPECT_TRUE(refused.ending.exited && refused.ending.status == 2) << describe(refused.ending);
    EXPECT_EQ(refused.err.find("not-the-password"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("ondrel: serve: MQTT: mqtt://ondrel@127.0.0.1:" +
                               std::to_string(broker.port()) + " refused the login: "),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("not tried again"), std::string::npos) << refused.err;

    // The right one, from the environment: events, commands and discovery
    // all within the topics the ACL gives it.
    Process& serve =
        startServe(probe, "h1", {"--discovery"}, {"ONDREL_MQTT_PASSWORD=s3cret-pw"}, "ondrel");
    playFile(capture("door_bell_01_gfile002.ook"));
    EXPECT_TRUE(probe.waitFor([](const Message& m) {
        return m.topic == "ondrel/h1/bell/event" && hasValue(m, 9524879);
    })) << serve.err();
    const auto reply = sendOnTime(probe, "h1", R"({"name": "bell", "id": 5})");
    ASSERT_TRUE(reply) << serve.err();
    if (heldUp(reply)) {
        GTEST_SKIP() << notJudged(reply->payload);
    }
    EXPECT_EQ(Json::parse(reply->payload), Json::parse(R"({"id":5,"result":"ok"})"));
    EXPECT_TRUE(probe.waitForTopic("homeassistant/switch/ondrel_h1/kitchen/config"));
    EXPECT_EQ(serve.err().find("s3cret-pw"), std::string::npos) << serve.err();
}

TEST_F(ServeTest, DiscoveryAnnouncesLearnedCodesAndKeepsThemCurrent) {
    Broker& broker = startBroker();
    Probe probe(broker.port());
    probe.subscribe("homeassistant/#");
    probe.subscribe("ondrel/#");
    // Left by an earlier run, for a code that is no longer learned.
    const std::string stale = "homeassistant/switch/ondrel_h1/garage/config";
    probe.publish(stale, R"({"name":"garage"})", 1, true);
    Process& serve = startServe(probe, "h1", {"--discovery"});

    const std::map<std::string, std::vector<const char*>> required = {
        {"homeassistant/device_automation/ondrel_h1/bell/config",
         {"automation_type", "topic", "type", "subtype", "device"}},
        {"homeassistant/event/ondrel_h1/bell/config",
         {"state_topic", "event_types", "unique_id", "availability_topic", "device"}},
        {"homeassistant/button/ondrel_h1/bell_press/config",
         {"command_topic", "unique_id", "availability_topic", "device"}},
        {"homeassistant/switch/ondrel_h1/kitchen/config",
         {"command_topic", "state_topic", "optimistic", "unique_id", "availability_topic",
          "device"}},
        {"homeassistant/binary_sensor/ondrel_h1/hall/config",
         {"state_topic", "off_delay", "unique_id", "availability_topic", "device"}},
    };
    ASSERT_TRUE(probe.waitFor([&](const Message& m) {
        return m.topic == stale && m.payload.empty();
    })) << serve.err();

    // Retained: a client that comes later gets each config, and no other.
    auto retainedConfigs = [&] {
        Probe later(broker.port());
        later.subscribe("homeassistant/+/ondrel_h1/+/config");
        // The broker sends a subscriber the retained messages of a
        // subscription before anything published after it: once the marker
        // is in, so is every retained config.
        later.subscribe("test/marker");
        later.publish("test/marker", "after the retained");
        EXPECT_TRUE(later.waitForTopic("test/marker"));
        std::map<std::string, Json> configs;
        for (const Message& m : later.messages()) {
            if (m.topic == "test/marker")
                continue;
            EXPECT_TRUE(m.retain) << m.topic;
            configs[m.topic] = Json::parse(m.payload);  // fails the test on bad JSON
        }
        return configs;
    };
    const auto configs = retainedConfigs();
    ASSERT_EQ(configs.size(), required.size());
    for (const auto& [topic, keys] : required) {
        SCOPED_TRACE(topic);
        ASSERT_EQ(configs.count(topic), 1u);
        for (const char* key : keys)
            EXPECT_TRUE(configs.at(topic).contains(key)) << key;
    }

    // Home Assistant restarted: every config again.
    size_t from = probe.count();
    probe.publish("homeassistant/status", "online");
    for (const auto& entry : required) {
        EXPECT_TRUE(probe.waitForTopic(entry.first, from)) << entry.first;
    }

    // A code learned while it runs is announced at once.
    from = probe.count();
    probe.publish("ondrel/h1/learn", R"({"name": "door", "kind": "button", "id": 9})");
    ASSERT_TRUE(waitForErr(serve, "learning 'door'")) << serve.err();
    playFile(capture("silvercrest_02_gfile001_Silvercrest_Z30914.ook"));
    const auto learned = probe.waitForTopic("ondrel/h1/learned", from);
    ASSERT_TRUE(learned) << serve.err();
    const Json reply = Json::parse(learned->payload);
    EXPECT_EQ(reply["id"], 9);
    EXPECT_EQ(reply["result"], "ok");
    EXPECT_EQ(reply["code"]["value"], 15947817);
    EXPECT_TRUE(probe.waitForTopic("homeassistant/device_automation/ondrel_h1/door/config", from));
    EXPECT_NE(readFile(path("codes.toml")).find("[door]"), std::string::npos);

    // Forgotten by the tool beside it: its configs are removed, and a
    // pair's retained state with them.
    playFile(capture("waveman_01_gfile001.ook"));
    ASSERT_TRUE(probe.waitFor([](const Message& m) {
        return m.topic == "ondrel/h1/kitchen/state" && m.payload == "ON";
    })) << serve.err();
    from = probe.count();
    for (const char* name : {"bell", "kitchen"}) {
        const Outcome forget =
            runOnAir(ONDREL_TOOL, {"forget", name, "--codes", path("codes.toml")});
        ASSERT_EQ(forget.ending.status, 0) << forget.err;
    }
    for (const char* topic :
         {"homeassistant/device_automation/ondrel_h1/bell/config",
          "homeassistant/event/ondrel_h1/bell/config",
          "homeassistant/button/ondrel_h1/bell_press/config",
          "homeassistant/switch/ondrel_h1/kitchen/config", "ondrel/h1/kitchen/state"}) {
        EXPECT_TRUE(probe.waitFor(
            [&](const Message& m) { return m.topic == topic && m.payload.empty(); }, from))
            << topic;
    }

    // SIGHUP reads the file again and announces what it holds.
    from = probe.count();
    kill(serve.pid(), SIGHUP);
    EXPECT_TRUE(probe.waitForTopic("homeassistant/binary_sensor/ondrel_h1/hall/config", from));
    EXPECT_TRUE(waitForErr(serve, "SIGHUP")) << serve.err();
}

TEST_F(ServeTest, WithoutDiscoveryItSaysHowToRemoveConfigsLeftByARunWithIt) {
    Broker& broker = startBroker();
    Probe probe(broker.port());
    probe.subscribe("ondrel/#");
    const std::string left = "homeassistant/switch/ondrel_h1/kitchen/config";
    probe.publish(left, R"({"name":"kitchen"})", 1, true);
    Process& serve = startServe(probe, "h1");
    EXPECT_TRUE(waitForLogLine(serve, "from a run with --discovery",
                               "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                                   " -t 'homeassistant/+/ondrel_h1/+/config' --remove-retained"))
        << serve.err();
    // Left alone: another service of this host may run with --discovery.
    Probe later(broker.port());
    later.subscribe("homeassistant/#");
    const auto still = later.waitForTopic(left);
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->payload.empty());
}

TEST_F(ServeTest, BadInputIsLoggedAnsweredAndNothingIsSent) {
    Broker& broker = startBroker();
    Probe probe(broker.port());
    probe.subscribe("ondrel/#");
    Process& serve = startServe(probe, "h1");

    struct Case {
        std::string topic;
        std::string payload;
        std::string reason;  // in the log line, and in the reply where there is one
    };
    const std::string big = R"({"value": 21, "pad": ")" + std::string(70000, 'x') + "\"}";
    const Case cases[] = {
        {"ondrel/h1/send", "switch the kitchen on", "not JSON"},
        {"ondrel/h1/send", R"({"protocol": 1, "id": 1})", "no code: give value, code or name"},
        {"ondrel/h1/send", R"({"value": 21, "code": "0x16", "id": 2})",
         "code \"0x16\" and value 21 differ"},
        {"ondrel/h1/send", R"({"value": 300, "bits": 8, "id": 3})", "does not fit in 8 bits"},
        {"ondrel/h1/send", R"({"value": 21, "bits": 33, "id": 4})",
         "bits must be 1 to 32 (got 33)"},
        {"ondrel/h1/send", R"({"name": "nobody", "id": 5})", "no learned code 'nobody'"},
        {"ondrel/h1/send", R"({"name": "evil\nforged line", "id": 7})", "no learned code 'evil"},
        {"ondrel/h1/send", big, "payload over 64 KiB (70024 bytes)"},
        {"ondrel/h1/kitchen/set", "TOGGLE", "the payload must be ON or OFF"},
        {"ondrel/h1/nobody/set", "ON", "no learned code 'nobody'"},
        {"ondrel/h1/learn", R"({"kind": "button", "id": 6})", "name: missing"},
        // Bytes that are not UTF-8, quoted in the log line and the reply.
        {"ondrel/h1/send", "\xff", "the payload is not valid UTF-8 (\\xff)"},
        {"ondrel/h1/send", "{\"value\": 21, \"id\": \"\xc3\x28\"}",
         "the payload is not valid UTF-8 ({\"value\": 21, \"id\": \"\\xc3(\"})"},
        {"ondrel/h1/kitchen/set", "O\xffN", "the payload is not valid UTF-8 (O\\xffN)"},
        {"ondrel/h1/learn", "{\"name\": \"\xfe\"}", "the payload is not valid UTF-8"},
    };
    std::string lateReply;  // the reply to a send that the host held up every time
    Recording onAir = record([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.topic + " " + c.payload.substr(0, 40));
            const size_t from = probe.count();
            probe.publish(c.topic, c.payload);
            EXPECT_TRUE(waitForLogLine(serve, c.topic + ": ", c.reason)) << serve.err();
            const std::string replyTopic = c.topic == "ondrel/h1/send"    ? "ondrel/h1/sent"
                                           : c.topic == "ondrel/h1/learn" ? "ondrel/h1/learned"
                                                                          : "";
            if (replyTopic.empty())
                continue;
            const auto reply = probe.waitForTopic(replyTopic, from);
            ASSERT_TRUE(reply);
            const Json j = Json::parse(reply->payload);
            EXPECT_NE(j.value("error", "").find(c.reason), std::string::npos) << reply->payload;
            const Json sent = Json::parse(c.payload, nullptr, false);  // discarded: not UTF-8
            if (sent.is_object() && sent.contains("id")) {
                EXPECT_EQ(j["id"], sent["id"]);
            }
        }
        // Still answering.
        const auto reply = sendOnTime(probe, "h1", R"({"value": 4242, "id": 99})");
        ASSERT_TRUE(reply);
        if (heldUp(reply)) {
            lateReply = reply->payload;
            return;
        }
        EXPECT_EQ(Json::parse(reply->payload), Json::parse(R"({"id":99,"result":"ok"})"));
    });
    if (!lateReply.empty()) {
        GTEST_SKIP() << notJudged(lateReply);
    }
    EXPECT_EQ(valuesOnAir(onAir), std::set<uint32_t>{4242});
    EXPECT_EQ(serve.err().find("ondrel: serve: forged line"), std::string::npos)
        << "a payload made a log line of its own";
    EXPECT_EQ(waitpid(serve.pid(), nullptr, WNOHANG), 0) << "the service ended";
}

TEST_F(ServeTest, OptionsComeFromServeConfAndTheCommandLineWins) {
    Broker& broker = startBroker();
    Probe probe(broker.port());
    probe.subscribe("ondrel/+/status");
    // The broker's address is given in this file alone, so going online proves that it was read.
    // The host is given in both places, to see which one counts, and the values are written both
    // with and without quotes.
    std::ofstream(path("serve.conf")) << "# test\n"
                                      << "mqtt = " << broker.url() << "\n"
                                      << "host = from-file\n"
                                      << "base = \"ondrel\"\n";
    Process& serve = start(ONDREL_TOOL, {"serve", "--config", path("serve.conf"), "--host",
                                         "from-cli", "--codes", path("codes.toml")});
    EXPECT_TRUE(probe.waitFor([](const Message& m) {
        return m.topic == "ondrel/from-cli/status" && m.payload == "online";
    })) << serve.err();
    // The wildcard subscription above covers both host names, so a status under the file's host
    // would be among these messages.
    for (const Message& m : probe.messages())
        EXPECT_NE(m.topic, "ondrel/from-file/status");
}

TEST_F(ServeTest, TlsWithTheBrokersCaConnectsAndAnotherCaDoesNot) {
    // Two independent sets in one directory, told apart by the prefix. The broker uses a
    // certificate from the first, so the second CA is valid in itself but did not sign it.
    makeCertificates(path(""), "");
    makeCertificates(path(""), "other-");
    Broker::Options options;
    options.certFile = path("server.pem");
    options.keyFile = path("server.key");
    Broker& broker = startBroker(options);
    // The probe uses the plain port, so what it sees does not depend on the TLS connections under
    // test.
    Probe probe(broker.port());
    probe.subscribe("ondrel/+/status");
    const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.tlsPort());

    // Same broker and URL as the service below, with another CA and host name, so a difference in
    // outcome comes down to the CA.
    Process& stranger =
        start(ONDREL_TOOL, {"serve", "--config", "/dev/null", "--mqtt", url, "--ca",
                            path("other-ca.pem"), "--host", "h2", "--codes", path("codes.toml")});
    Process& serve =
        start(ONDREL_TOOL, {"serve", "--config", "/dev/null", "--mqtt", url, "--ca", path("ca.pem"),
                            "--host", "h1", "--codes", path("codes.toml")});
    EXPECT_TRUE(probe.waitFor([](const Message& m) {
        return m.topic == "ondrel/h1/status" && m.payload == "online";
    })) << serve.err();
    // Waiting for this line first makes sure that the stranger has tried and failed before the
    // check that h2 never came online; otherwise that check could pass because it came too early.
    EXPECT_TRUE(waitForLogLine(stranger, "cannot reach mqtts://127.0.0.1:",
                               "(is --ca the authority that signed the broker's certificate"))
        << stranger.err();
    for (const Message& m : probe.messages())
        EXPECT_NE(m.topic, "ondrel/h2/status");
}

TEST_F(ServeTest, ACommandWaitsUntilTheRemoteInUseIsDone) {
    Broker& broker = startBroker();
    Probe probe(broker.port());
    probe.subscribe("ondrel/#");
    Process& serve = startServe(probe, "h1");
    // A button held for about 1.8 s: 40 frames of 21.
    Package held{idle()};
    const Package press = frames(1, 350, 21, 24, 40);
    held.insert(held.end(), press.begin(), press.end());
    writeFile(path("held.ook"), toOok({held}));
    std::string lateReply;  // the reply to a send that the host held up every time
    Recording onAir = record([&] {
        // Started in the background, because the command has to arrive while the press is still
        // being played; the first event for 21 is the sign that it is under way.
        Process& player = start(Programs::air(), {"play", path("held.ook")});
        ASSERT_TRUE(probe.waitFor([](const Message& m) {
            return m.topic == "ondrel/h1/events" && hasValue(m, 21);
        })) << serve.err();
        const auto reply = sendOnTime(probe, "h1", R"({"value": 4242, "id": 1})");
        ASSERT_TRUE(reply) << serve.err();
        if (heldUp(reply)) {
            // No early return here, unlike in other tests: the player still has to be waited for
            // below.
            lateReply = reply->payload;
        } else {
            EXPECT_EQ(Json::parse(reply->payload)["result"], "ok") << reply->payload;
        }
        // Keeps the recording open until the press has been played out, so that the last 21 is in
        // it.
        ASSERT_TRUE(player.waitExit());
    });
    if (!lateReply.empty()) {
        GTEST_SKIP() << notJudged(lateReply);
    }
    // Not over the remote: every frame of the command after the remote's last.
    const std::vector<uint32_t> values = decodedValues(onAir);
    const auto last21 = std::find(values.rbegin(), values.rend(), 21u);
    const auto first4242 = std::find(values.begin(), values.end(), 4242u);
    // Both must be found before the positions are compared. Without a 21 the left side below would
    // be -1 and the comparison would hold for no reason.
    ASSERT_NE(last21, values.rend());
    ASSERT_NE(first4242, values.end());
    // Turns the reverse iterator into an index from the front. For 21, 21, 4242 the search from
    // the back stops one step in, so 3 - 1 - 1 gives 1, the index of the last 21, which is less
    // than 2, the index of the first 4242.
    EXPECT_LT(values.rend() - last21 - 1, first4242 - values.begin());
    EXPECT_EQ(std::set<uint32_t>(values.begin(), values.end()), (std::set<uint32_t>{21, 4242}));
}

// With room for one event, a press of ON and one of OFF while the broker is away must leave the
// first event delivered and the second dropped, whereas the socket's state must still end at the
// newer value.
TEST_F(ServeTest, EventsBeyondTheQueueAreDroppedCountedAndLogged) {
    Broker::Options options;
    options.persistence = true;
    Broker& broker = startBroker(options);
    Probe::Options persistent;
    persistent.id = "persistent-subscriber";
    persistent.clean = false;
    Probe subscriber(broker.port(), persistent);
    subscriber.subscribe("ondrel/h1/events", 1);
    subscriber.subscribe("ondrel/h1/kitchen/state", 1);
    // A second client for the status, which startServe() waits for; the subscriber is left with
    // the two topics that are judged below.
    Probe watch(broker.port());
    watch.subscribe("ondrel/h1/status");
    Process& serve = startServe(watch, "h1", {"--queue", "1"});

    broker.stop();
    playFile(capture("waveman_01_gfile001.ook"));
    playFile(capture("waveman_01_gfile002.ook"));
    // Both presses have been dealt with once this is logged, so the broker cannot come back before
    // the second one met a full queue.
    ASSERT_TRUE(waitForErr(serve, "MQTT: event queue full (1): 1 event(s) dropped so far"))
        << serve.err();
    broker.start();
    EXPECT_TRUE(waitForErr(serve, "MQTT: 1 event(s) were dropped while the broker was away"))
        << serve.err();
    ASSERT_TRUE(subscriber.waitFor(
        [](const Message& m) { return m.topic == "ondrel/h1/events" && hasValue(m, 21); }));
    // Anything queued is out by the time the status is: the same connection,
    // in order.
    Probe late(broker.port());
    late.subscribe("ondrel/h1/status");
    ASSERT_TRUE(late.waitFor([](const Message& m) { return m.payload == "online"; }));
    // The status reached another client; the subscriber has a connection of its own and gets a
    // moment for anything still on its way to it.
    std::this_thread::sleep_for(200ms);
    // The value 20 must not turn up late: a dropped event is gone, not postponed.
    EXPECT_EQ(eventValues(subscriber.messages(), "ondrel/h1/events"), std::vector<uint32_t>{21});
    // The socket's state was ON, then OFF, while the broker was away: only
    // its last value went out.
    std::vector<std::string> states;
    // No capture was played before the broker stopped, so these states all stem from the outage.
    // That OFF is there although its event was dropped shows that the state does not take a place
    // in the event queue.
    for (const Message& m : subscriber.messages()) {
        if (m.topic == "ondrel/h1/kitchen/state")
            states.push_back(m.payload);
    }
    EXPECT_EQ(states, std::vector<std::string>{"OFF"});
}

TEST_F(ServeTest, ARetainedPayloadThatIsNotUtf8IsAnsweredAtEveryStart) {
    Broker& broker = startBroker();
    Probe probe(broker.port());
    probe.subscribe("ondrel/#");
    probe.publish("ondrel/h1/send", "\xff", 1, true);
    for (int start = 1; start <= 2; start++) {
        SCOPED_TRACE("start " + std::to_string(start));
        const size_t from = probe.count();
        Process& serve = startServe(probe, "h1");
        const auto reply = probe.waitForTopic("ondrel/h1/sent", from);
        ASSERT_TRUE(reply) << serve.err();
        EXPECT_EQ(Json::parse(reply->payload)["error"], "the payload is not valid UTF-8 (\\xff)");
        // Up, and answering.
        const auto ok = sendOnTime(probe, "h1", R"({"value": 4242, "id": 1})");
        ASSERT_TRUE(ok) << serve.err();
        EXPECT_EQ(Json::parse(ok->payload)["id"], 1);
        const Ending end = serve.stop(SIGTERM);
        EXPECT_TRUE(end.exited && end.status == 0) << describe(end) << serve.err();
    }
}

TEST_F(ServeTest, TwoServicesOfOneHostNameStayConnectedAndEachSaysSo) {
    Broker& broker = startBroker();
    Probe probe(broker.port());
    probe.subscribe("ondrel/#");
    Process& first = startServe(probe, "h1");
    Process& second = start(ONDREL_TOOL, serveArgs("h1", {}));
    // Each learns of the other while both are connected: with one client id
    // the broker would have dropped the first as the second came.
    for (Process* p : {&first, &second}) {
        EXPECT_TRUE(waitForLogLine(*p, "another ondrel serve with host 'h1' is online",
                                   "give one of them another --host"))
            << p->err();
    }
    EXPECT_EQ(first.err().find("lost the connection"), std::string::npos) << first.err();
}

TEST_F(ServeTest, ATlsPortOrAMissingClientCertificateIsLoggedWithItsReason) {
    makeCertificates(path(""), "");
    chmod(path("server.key").c_str(), 0600);
    Broker::Options options;
    options.certFile = path("server.pem");
    options.keyFile = path("server.key");
    options.clientCaFile = path("ca.pem");
    Broker& broker = startBroker(options);
    Probe probe(broker.port());
    probe.subscribe("ondrel/+/status");
    const std::string tls = "127.0.0.1:" + std::to_string(broker.tlsPort());

    Process& plain =
        start(ONDREL_TOOL, {"serve", "--config", "/dev/null", "--mqtt", "mqtt://" + tls, "--host",
                            "h2", "--codes", path("codes.toml")});
    EXPECT_TRUE(
        waitForLogLine(plain, "cannot reach mqtt://" + tls, "is it a TLS port? then mqtts://"))
        << plain.err();
    Process& noCert =
        start(ONDREL_TOOL, {"serve", "--config", "/dev/null", "--mqtt", "mqtts://" + tls, "--ca",
                            path("ca.pem"), "--host", "h3", "--codes", path("codes.toml")});
    EXPECT_TRUE(waitForLogLine(noCert, "cannot reach mqtts://" + tls,
                               "(does it want a client certificate? --cert and --key)"))
        << noCert.err();
    // A key that does not load is no reason to try again, and no reason to
    // restart: the status of a configuration error.
    std::ofstream(path("bad.key")) << "not a key\n";
    chmod(path("bad.key").c_str(), 0600);
    const Outcome badKey =
        runOnAir(ONDREL_TOOL, {"serve", "--config", "/dev/null", "--mqtt", "mqtts://" + tls, "--ca",
                               path("ca.pem"), "--cert", path("server.pem"), "--key",
                               path("bad.key"), "--host", "h4", "--codes", path("codes.toml")});
    EXPECT_TRUE(badKey.ending.exited && badKey.ending.status == 2) << describe(badKey.ending);
    EXPECT_NE(badKey.err.find("the TLS settings cannot be used: Unable to load client key file"),
              std::string::npos)
        << badKey.err;
    // The server's own certificate, signed by the same CA, will do as the
    // client's.
    Process& serve =
        start(ONDREL_TOOL, {"serve", "--config", "/dev/null", "--mqtt", "mqtts://" + tls, "--ca",
                            path("ca.pem"), "--cert", path("server.pem"), "--key",
                            path("server.key"), "--host", "h1", "--codes", path("codes.toml")});
    EXPECT_TRUE(probe.waitFor([](const Message& m) {
        return m.topic == "ondrel/h1/status" && m.payload == "online";
    })) << serve.err();
}

}  // namespace
}  // namespace ondrel_test
