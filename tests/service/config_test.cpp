// Broker URLs, serve.conf and topic names: what a user types or writes.
#include "service/config.h"

#include <gtest/gtest.h>

#include <string>

namespace ondrel::service {
namespace {

TEST(BrokerUrl, ReadsEveryFormAUserWrites) {
    struct Case {
        const char* url;
        bool tls;
        const char* user;
        const char* host;
        int port;
    } const cases[] = {
        {"mqtt://localhost", false, "", "localhost", 1883},
        {"mqtt://broker.lan:1884", false, "", "broker.lan", 1884},
        {"mqtt://ondrel@10.0.0.2", false, "ondrel", "10.0.0.2", 1883},
        {"mqtts://me@broker:8884/", true, "me", "broker", 8884},
        {"mqtts://broker", true, "", "broker", 8883},
        {"mqtt://[::1]:1885", false, "", "::1", 1885},
        {"mqtt://[fe80::1]", false, "", "fe80::1", 1883},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        const auto url = parseBrokerUrl(c.url, error);
        ASSERT_TRUE(url) << error;
        EXPECT_EQ(url->tls, c.tls);
        EXPECT_EQ(url->user, c.user);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
    }
}

TEST(BrokerUrl, RefusesWhatIsNotABrokerAddress) {
    struct Case {
        const char* url;
        const char* reason;
    } const cases[] = {
        {"localhost", "must be mqtt://"},
        {"http://localhost", "must be mqtt://"},
        {"mqtt://", "no host"},
        {"mqtt://host:0", "port must be 1 to 65535 (got '0')"},
        {"mqtt://host:65536", "port must be 1 to 65535"},
        {"mqtt://host:12ab", "port must be 1 to 65535"},
        {"mqtt://host:", "empty port"},
        {"mqtt://host/ondrel", "no path"},
        {"mqtt://@host", "empty user"},
        {"mqtt://[::1", "'[' without ']'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        EXPECT_FALSE(parseBrokerUrl(c.url, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(BrokerUrl, APasswordInTheUrlIsRefusedWithoutRepeatingIt) {
    std::string error;
    EXPECT_FALSE(parseBrokerUrl("mqtt://ondrel:hunter2@broker", error));
    EXPECT_NE(error.find("--password-file"), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
}

TEST(ConfigFile, ReadsKeysValuesAndTheirLines) {
    std::string error;
    const auto entries = parseConfig(
        "# serve.conf\n"
        "\n"
        "mqtt = mqtt://ondrel@broker:1883\n"
        "  host=kitchen  \n"
        "base = \"home/ondrel\"\n"
        "discovery = true\r\n"
        "ca =\n",
        "serve.conf", error);
    ASSERT_TRUE(entries) << error;
    ASSERT_EQ(entries->size(), 5u);
    EXPECT_EQ((*entries)[0].key, "mqtt");
    EXPECT_EQ((*entries)[0].value, "mqtt://ondrel@broker:1883");
    EXPECT_EQ((*entries)[0].line, 3);
    EXPECT_EQ((*entries)[1].key, "host");
    EXPECT_EQ((*entries)[1].value, "kitchen");
    EXPECT_EQ((*entries)[2].value, "home/ondrel");
    EXPECT_EQ((*entries)[3].value, "true");
    EXPECT_EQ((*entries)[4].value, "");
}

TEST(ConfigFile, NamesTheLineOfEachMistake) {
    struct Case {
        const char* text;
        const char* error;
    } const cases[] = {
        {"mqtt = x\nhost kitchen\n", "serve.conf:2: expected 'key = value'"},
        {"= x\n", "serve.conf:1: expected 'key = value' (no key before '=')"},
        {"\n\nMQTT = x\n", "serve.conf:3: bad key 'MQTT'"},
        {"host = a\nhost = b\n", "serve.conf:2: host given twice (first on line 1)"},
        {"base = \"ondrel\n", "serve.conf:1: base: unbalanced quote"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(parseConfig(c.text, "serve.conf", error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(ConfigFile, AMissingFileIsNamed) {
    std::string error;
    EXPECT_FALSE(readConfigFile("/nonexistent/serve.conf", error));
    EXPECT_EQ(error, "/nonexistent/serve.conf: cannot read: No such file or directory");
}

TEST(Topics, HostnamesBecomeOneTopicLevel) {
    EXPECT_EQ(topicSafe("raspberrypi"), "raspberrypi");
    EXPECT_EQ(topicSafe("pi 4/#+kitchen"), "pi_4___kitchen");
    EXPECT_EQ(topicSafe("Küche"), "K__che");
    EXPECT_EQ(topicSafe(""), "ondrel");
    EXPECT_EQ(topicSafe("//"), "ondrel");
    EXPECT_TRUE(checkHost(defaultHost()).empty()) << defaultHost();
}

TEST(Topics, HostAndPrefixesAreChecked) {
    EXPECT_EQ(checkHost("kitchen-2_b"), "");
    EXPECT_NE(checkHost(""), "");
    EXPECT_NE(checkHost("a/b"), "");
    EXPECT_NE(checkHost("a+"), "");
    EXPECT_EQ(checkTopicPrefix("home/ondrel"), "");
    for (const char* bad : {"", "/ondrel", "ondrel/", "a//b", "a/+/b", "a#", "a\nb"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(checkTopicPrefix(bad), "");
    }
}

}  // namespace
}  // namespace ondrel::service
