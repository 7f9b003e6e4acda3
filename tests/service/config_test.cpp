// Broker URLs, serve.conf and topic names: what a user types or writes.
#include "service/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// An option given again and again has a line for each, in order; any other
// key stays once.
TEST(ConfigFile, ARepeatableKeyHasALineForEachValue) {
    std::string error;
    const auto entries = parseConfig("rtl433-option = -R\nhost = a\nrtl433-option = 51\n",
                                     "serve.conf", error, {"rtl433-option", "http-allow-origin"});
    ASSERT_TRUE(entries) << error;
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].value, "-R");
    EXPECT_EQ((*entries)[2].value, "51");
    EXPECT_EQ((*entries)[2].line, 3);
    EXPECT_FALSE(parseConfig("host = a\nhost = b\n", "serve.conf", error, {"rtl433-option"}));
    EXPECT_EQ(error, "serve.conf:2: host given twice (first on line 1)");
}

TEST(ConfigFile, ACommentMayFollowAValue) {
    struct Case {
        const char* line;
        const char* value;
    } const cases[] = {
        {"mqtt = mqtt://127.0.0.1:18830 # the broker", "mqtt://127.0.0.1:18830"},
        {"mqtt = mqtt://127.0.0.1:18830\t# the broker", "mqtt://127.0.0.1:18830"},
        {"base = \"a #b\" # quoted", "a #b"},
        {"base = \"a #b\"#quoted", "a #b"},
        {"http-allow-origin = https://x.example#frag", "https://x.example#frag"},
        {"ca = # none", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        const auto entries = parseConfig(c.line, "serve.conf", error);
        ASSERT_TRUE(entries) << error;
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ((*entries)[0].value, c.value);
    }
    std::string error;
    EXPECT_FALSE(parseConfig("base = \"a\" b\n", "serve.conf", error));
    EXPECT_EQ(error, "serve.conf:1: base: text after the closing quote");
    EXPECT_FALSE(parseConfig("host = \xff\n", "serve.conf", error));
    EXPECT_EQ(error, "serve.conf:1: host: not valid UTF-8 ('\\xff')");
}

// A folder of the test's own, removed at the end.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ondrel-config-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text, mode_t mode) const {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
};

TEST_F(Files, OnlyARegularFileOfSaneSizeIsReadAsServeConf) {
    std::string error;
    EXPECT_FALSE(readConfigFile("/nonexistent/serve.conf", error));
    EXPECT_EQ(error, "/nonexistent/serve.conf: cannot read: No such file or directory");
    EXPECT_FALSE(readConfigFile(dir_, error));
    EXPECT_EQ(error, dir_ + ": not a regular file");
    EXPECT_FALSE(readConfigFile("/dev/zero", error));
    EXPECT_EQ(error, "/dev/zero: not a regular file");
    const std::string big = write("big.conf", std::string(kMaxConfigBytes + 1, '#'), 0644);
    EXPECT_FALSE(readConfigFile(big, error));
    EXPECT_EQ(error, big + ": larger than " + std::to_string(kMaxConfigBytes) + " bytes");
    // The usual "no options file".
    const auto none = readConfigFile("/dev/null", error);
    ASSERT_TRUE(none) << error;
    EXPECT_TRUE(none->empty());
}

TEST_F(Files, APasswordFileMustBePrivateAndSmall) {
    std::string error;
    const auto good = readPasswordFile(write("ok", "s3cret\r\nsecond line\n", 0640), error);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(*good, "s3cret");

    const std::string open = write("open", "s3cret\n", 0644);
    EXPECT_FALSE(readPasswordFile(open, error));
    EXPECT_EQ(error, open + ": other users can read it; make it private: chmod o-rwx " + open);
    EXPECT_FALSE(readPasswordFile(write("empty", "\n", 0600), error));
    EXPECT_NE(error.find("the first line (the password) is empty"), std::string::npos) << error;
    EXPECT_FALSE(readPasswordFile(write("big", std::string(5000, 'x'), 0600), error));
    EXPECT_NE(error.find("larger than 4096 bytes"), std::string::npos) << error;
    EXPECT_FALSE(readPasswordFile("/dev/zero", error));
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

TEST(HttpListen, TakesWhatThePageCanListenOn) {
    for (const char* good : {"8433", "0", "65535", "127.0.0.1:8433", "0.0.0.0:80", "localhost:80",
                             "[::1]:8433", "[::]:0"}) {
        SCOPED_TRACE(good);
        EXPECT_EQ(checkHttpListen(good), "");
    }
    struct Case {
        const char* text;
        const char* reason;
    } const cases[] = {
        {"99999", "port must be 0 to 65535 (got '99999')"},
        {"", "port must be 0 to 65535 (got '')"},
        {"80a", "port must be 0 to 65535 (got '80a')"},
        {"127.0.0.1:", "port must be 0 to 65535 (got '')"},
        {"broker.lan:80", "'broker.lan' is not a numeric IPv4 address"},
        {"::1:80", "an IPv6 address goes in brackets: [::1]:PORT"},
        {"[::1]", "must be [ADDR:]PORT (got '[::1]')"},
        {"[nope]:80", "'nope' is not an IPv6 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(checkHttpListen(c.text), c.reason);
    }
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
