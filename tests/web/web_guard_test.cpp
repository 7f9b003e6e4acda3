// The web page's guards: the listen address, the token file, and which Host
// and Origin headers are the service's own.
#include "service/web_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace ondrel::web {
namespace {

TEST(WebListen, ReadsPortAddressAndBracketedIpv6) {
    struct Case {
        const char* listen;
        const char* host;
        int port;
    } const cases[] = {
        {"8433", "127.0.0.1", 8433},           {"0", "127.0.0.1", 0},
        {"0.0.0.0:80", "0.0.0.0", 80},         {"192.168.1.20:8433", "192.168.1.20", 8433},
        {"[::1]:8433", "::1", 8433},           {"[::]:65535", "::", 65535},
        {"localhost:9000", "127.0.0.1", 9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen);
        ListenAddress a;
        std::string error;
        ASSERT_TRUE(parseListen(c.listen, a, error)) << error;
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
    }
}

TEST(WebListen, RefusesWhatIsNotANumericAddressAndPort) {
    struct Case {
        const char* listen;
        const char* says;
    } const cases[] = {
        {"", "not a port"},
        {"65536", "not a port"},
        {"84x3", "not a port"},
        {"1.2.3.4:", "not a port"},
        {"::1:8433", "brackets"},
        {"[::1]8433", "[ADDR]:PORT"},
        {"[1.2.3.4]:80", "not an IPv6"},
        {"router.example:80", "not a numeric IPv4"},
        {"300.1.1.1:80", "not a numeric IPv4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen);
        ListenAddress a;
        std::string error;
        EXPECT_FALSE(parseListen(c.listen, a, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(WebToken, ComparesWholeTokens) {
    EXPECT_TRUE(tokensEqual("0123456789abcdef", "0123456789abcdef"));
    EXPECT_FALSE(tokensEqual("0123456789abcdef", "0123456789abcdeg"));
    EXPECT_FALSE(tokensEqual("0123456789abcdef", "0123456789abcde"));
    EXPECT_FALSE(tokensEqual("0123456789abcde", "0123456789abcdef"));
    EXPECT_FALSE(tokensEqual("0123456789abcdef", ""));
    EXPECT_FALSE(tokensEqual("", "x"));
}

class WebTokenFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ondrel-web-token-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/http-token";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void write(const std::string& text, mode_t mode) {
        std::ofstream(path_) << text;
        chmod(path_.c_str(), mode);
    }
    std::string dir_, path_;
};

TEST_F(WebTokenFile, FirstStartCreatesAPrivateRandomTokenThatLaterStartsRead) {
    std::string error;
    std::string token = loadOrCreateToken(path_, error);
    ASSERT_EQ(token.size(), 64U) << error;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(loadOrCreateToken(path_, error), token);

    unlink(path_.c_str());
    EXPECT_NE(loadOrCreateToken(path_, error), token) << "a new file gets a new token";
}

TEST_F(WebTokenFile, ReadsAGivenTokenWithoutItsLineEnd) {
    write("  correct-horse-battery-staple-0123456789\n", 0600);
    std::string error;
    EXPECT_EQ(loadOrCreateToken(path_, error), "correct-horse-battery-staple-0123456789");
}

TEST_F(WebTokenFile, RefusesAFileOthersCanReadOrThatHoldsNoUsableToken) {
    struct Case {
        const char* text;
        mode_t mode;
        const char* says;
    } const cases[] = {
        {"correct-horse-battery-staple-0123456789", 0644, "chmod 600"},
        {"correct-horse-battery-staple-0123456789", 0660, "chmod 600"},
        {"short", 0600, "32 to 256"},
        {"", 0600, "32 to 256"},
        {"two words are not one token at all, no", 0600, "32 to 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text, c.mode);
        std::string error;
        EXPECT_EQ(loadOrCreateToken(path_, error), "");
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    std::string error;
    EXPECT_EQ(loadOrCreateToken(dir_, error), "");
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_EQ(loadOrCreateToken(dir_ + "/missing/dir/token", error), "");
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

TEST(WebOriginGuard, HostMustNameTheServiceItself) {
    const std::vector<std::string> proxy = {"https://ondrel.example.net/"};
    struct Case {
        const char* bound;
        const char* host;
        bool allowed;
    } const cases[] = {
        {"127.0.0.1:8433", "127.0.0.1:8433", true},
        {"127.0.0.1:8433", "localhost:8433", true},
        {"127.0.0.1:8433", "LOCALHOST:8433", true},
        {"127.0.0.1:8433", "127.0.0.1:8434", false},
        {"127.0.0.1:8433", "127.0.0.1", false},
        {"127.0.0.1:8433", "attacker.example:8433", false},  // a rebound DNS name
        {"127.0.0.1:8433", "board:8433", false},             // loopback: not the LAN name
        {"127.0.0.1:8433", "", false},
        {"127.0.0.1:8433", "[::1]:8433", false},
        {"127.0.0.1:8433", "ondrel.example.net", true},  // through the proxy
        {"127.0.0.1:8433", "ondrel.example.net:443", true},
        {"127.0.0.1:8433", "ondrel.example.net:8433", false},
        {"[::1]:8433", "[::1]:8433", true},
        {"[::1]:8433", "localhost:8433", true},
        {"0.0.0.0:8433", "192.168.1.20:8433", true},
        {"0.0.0.0:8433", "[fe80::1]:8433", true},
        {"0.0.0.0:8433", "board:8433", true},
        {"0.0.0.0:8433", "board.local:8433", true},
        {"0.0.0.0:8433", "attacker.example:8433", false},
        {"192.168.1.20:8433", "192.168.1.20:8433", true},
        {"192.168.1.20:8433", "192.168.1.21:8433", false},
        {"0.0.0.0:80", "192.168.1.20", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bound) + " Host: " + c.host);
        ListenAddress bound;
        std::string error;
        ASSERT_TRUE(parseListen(c.bound, bound, error));
        OriginGuard guard(bound, proxy, "Board");
        EXPECT_EQ(guard.hostAllowed(c.host), c.allowed);
    }
}

TEST(WebOriginGuard, OriginMustBeTheServiceOrAnAllowedProxy) {
    ListenAddress bound;
    std::string error;
    ASSERT_TRUE(parseListen("8433", bound, error));
    OriginGuard guard(bound, {"https://Ondrel.example.net/", "http://10.0.0.5:8080"}, "board");
    struct Case {
        const char* origin;
        bool allowed;
    } const cases[] = {
        {"http://127.0.0.1:8433", true},
        {"http://localhost:8433", true},
        {"https://127.0.0.1:8433", false},  // no TLS of its own
        {"https://ondrel.example.net", true},
        {"https://ondrel.example.net:443", true},
        {"http://ondrel.example.net", false},
        {"https://ondrel.example.net.attacker.example", false},
        {"http://10.0.0.5:8080", true},
        {"http://10.0.0.5", false},
        {"https://evil.example", false},
        {"null", false},
        {"", false},
        {"http://127.0.0.1:8433@evil.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(guard.originAllowed(c.origin), c.allowed);
    }
    EXPECT_EQ(OriginGuard::normalizeOrigin("HTTPS://Proxy.Example:443/"), "https://proxy.example");
    EXPECT_EQ(OriginGuard::normalizeOrigin("https://proxy.example/ondrel"), "");
    EXPECT_EQ(OriginGuard::normalizeOrigin("ftp://proxy.example"), "");
}

}  // namespace
}  // namespace ondrel::web
