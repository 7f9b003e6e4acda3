// `ondrel serve` against a real broker: each test starts its own mosquitto on
// a free loopback port and its own service on a private air, and watches
// both with a client of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gpio/sim/air.h"
#include "harness.h"
#include "mqtt_harness.h"

namespace ondrel_test {
namespace {

using Json = nlohmann::json;

const char* kCodes =
    "[kitchen]\n"
    "kind = \"pair\"\nprotocol = 1\nbits = 24\npulse_us = 369\non = 21\noff = 20\n"
    "\n[bell]\n"
    "kind = \"button\"\nprotocol = 1\nbits = 24\npulse_us = 368\ncode = 9524879\n"
    "\n[hall]\n"
    "kind = \"sensor\"\nprotocol = 1\nbits = 24\npulse_us = 494\ncode = 7689557\n";

// Every value decoded from what went on air.
std::set<uint32_t> valuesOnAir(const Recording& recording) {
    const std::vector<uint32_t> values = decodedValues(recording);
    return {values.begin(), values.end()};
}

std::string capture(const char* name) { return std::string(Programs::capturesDir()) + "/" + name; }

bool hasValue(const Message& m, uint32_t value) {
    const Json j = Json::parse(m.payload, nullptr, false);
    return j.is_object() && j.value("value", 0u) == value;
}

class ServeTest : public AirTest {
protected:
    void SetUp() override {
        AirTest::SetUp();
        std::ofstream(path("codes.toml")) << kCodes;
    }

    Broker& startBroker(Broker::Options options = {}) {
        broker_ = std::make_unique<Broker>(path(""), options);
        broker_->start();
        return *broker_;
    }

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
        const size_t from = probe.count();
        Process& p = start(ONDREL_TOOL, serveArgs(host, std::move(extra), user), std::move(env));
        const auto online = probe.waitFor(
            [&](const Message& m) {
                return m.topic == "ondrel/" + host + "/status" && m.payload == "online";
            },
            from);
        EXPECT_TRUE(online) << p.err();
        waitForReceivers(1);
        return p;
    }

    std::unique_ptr<Broker> broker_;
};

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
    EXPECT_EQ(e["code"], "0x000015");
    EXPECT_EQ(e["name"], "kitchen");
    EXPECT_EQ(e["state"], "on");
    EXPECT_TRUE(probe.waitFor(
        [](const Message& m) { return m.topic == "ondrel/h1/kitchen/event" && hasValue(m, 21); }));
    EXPECT_TRUE(probe.waitFor([](const Message& m) {
        return m.topic == "ondrel/h1/kitchen/state" && m.payload == "ON";
    }));

    // A JSON command: on air, and answered with its id.
    size_t from = probe.count();
    Recording sent = record([&] {
        probe.publish("ondrel/h1/send", R"({"value": 1234567, "bits": 24, "id": "c1"})");
        const auto reply = probe.waitForTopic("ondrel/h1/sent", from);
        ASSERT_TRUE(reply) << serve.err();
        EXPECT_EQ(Json::parse(reply->payload), Json::parse(R"({"id":"c1","result":"ok"})"));
    });
    EXPECT_EQ(valuesOnAir(sent), std::set<uint32_t>{1234567});

    // OFF and ON on the pair's set topic send its two codes; the state follows.
    for (const auto& [payload, value] : {std::pair{"OFF", 20u}, std::pair{"ON", 21u}}) {
        SCOPED_TRACE(payload);
        from = probe.count();
        Recording onAir = record([&, payload = payload] {
            probe.publish("ondrel/h1/kitchen/set", payload);
            ASSERT_TRUE(probe.waitFor(
                [&](const Message& m) {
                    return m.topic == "ondrel/h1/kitchen/state" && m.payload == payload;
                },
                from))
                << serve.err();
        });
        EXPECT_EQ(valuesOnAir(onAir), std::set<uint32_t>{value});
    }

    // A clean stop says offline.
    from = probe.count();
    const Ending end = serve.stop(SIGTERM);
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end) << serve.err();
    EXPECT_TRUE(probe.waitFor(
        [](const Message& m) { return m.topic == "ondrel/h1/status" && m.payload == "offline"; },
        from));
}

TEST_F(ServeTest, TwoServicesOnOneBrokerKeepToTheirOwnHostAndAir) {
    Broker& broker = startBroker();
    Probe probe(broker.port());
    probe.subscribe("ondrel/#");
    // h2 on this test's air; h1 on an air of its own.
    const std::string otherAir = "t" + std::to_string(getpid()) + "-other-air";
    Process::Options o;
    o.program = ONDREL_TOOL;
    o.args = serveArgs("h1", {});
    o.env = {"ONDREL_SIM_AIR=" + otherAir};
    auto h1 = std::make_unique<Process>(o);
    ASSERT_TRUE(probe.waitFor([](const Message& m) {
        return m.topic == "ondrel/h1/status" && m.payload == "online";
    })) << h1->err();
    Process& h2 = startServe(probe, "h2");

    // A press on h1's air is h1's event alone.
    Process::Options play;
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
        ASSERT_TRUE(probe.waitForTopic("ondrel/h1/sent", from)) << h1->err();
    });
    EXPECT_TRUE(valuesOnAir(quiet).empty());
    from = probe.count();
    Recording heard = record([&] {
        probe.publish("ondrel/h2/send", R"({"value": 222, "id": 2})");
        ASSERT_TRUE(probe.waitForTopic("ondrel/h2/sent", from)) << h2.err();
    });
    EXPECT_EQ(valuesOnAir(heard), std::set<uint32_t>{222});

    for (const Message& m : probe.messages()) {
        if (m.topic == "ondrel/h2/events") {
            EXPECT_FALSE(hasValue(m, 9524879)) << "h2 reported h1's press";
        }
        if (m.topic == "ondrel/h1/sent") {
            EXPECT_EQ(Json::parse(m.payload)["id"], 1) << "h1 answered h2's command";
        }
    }
    h1->stop(SIGTERM);
    ondrel::air::removeAir(otherAir);
}

}  // namespace
}  // namespace ondrel_test
