// What `ondrel serve` refuses before it touches the board or a broker: each
// mistake is one line naming the option, the file and line, with status 2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace ondrel_test {
namespace {

class ServeOptionsTest : public AirTest {};

TEST_F(ServeOptionsTest, EachMistakeIsOneLineWithStatusTwo) {
    std::ofstream(path("unknown.conf")) << "mqtt = mqtt://broker\ncolour = blue\n";
    std::ofstream(path("range.conf")) << "queue = 0\n";
    std::ofstream(path("secret.conf")) << "password = hunter2\n";
    std::ofstream(path("flag.conf")) << "mqtt = mqtt://broker\ndiscovery = maybe\n";
    std::ofstream(path("bad-codes.toml")) << "[kitchen]\nkind = \"pair\"\nbits = 40\n";
    std::ofstream(path("comment.conf")) << "# a broker\nmqtt = ftp://broker # ours\n";
    std::ofstream(path("http.conf")) << "http = 99999\n";
    std::ofstream(path("open-password")) << "hunter2\n";
    chmod(path("open-password").c_str(), 0644);
    std::ofstream(path("file-password.conf"))
        << "mqtt = mqtt://me@broker\npassword-file = " << path("open-password") << "\n";
    std::ofstream(path("client.pem")) << "-----BEGIN CERTIFICATE-----\n";
    std::ofstream(path("client.key")) << "-----BEGIN PRIVATE KEY-----\n";
    chmod(path("client.key").c_str(), 0644);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string error;
    } const cases[] = {
        {{}, {}, "nothing to serve: give --mqtt URL, --http [ADDR:]PORT or --print-events"},
        {{"--mqtt", "http://broker"},
         {},
         "--mqtt must be mqtt://[user@]host[:port] or mqtts://[user@]host[:port] (got "
         "'http://broker')"},
        {{"--mqtt", "mqtt://me:hunter2@broker"},
         {},
         "--mqtt holds a password; give it with --password-file FILE or ONDREL_MQTT_PASSWORD, "
         "never on the command line"},
        {{"--mqtt", "mqtt://broker", "--ca", "/etc/ssl/certs/ca-certificates.crt"},
         {},
         "--ca needs an mqtts:// URL in --mqtt"},
        {{"--mqtt", "mqtts://broker", "--ca", "/nonexistent.pem"},
         {},
         "--ca /nonexistent.pem: cannot read: No such file or directory"},
        {{"--mqtt", "mqtts://broker", "--ca", "/dev/zero"},
         {},
         "--ca /dev/zero: not a regular file"},
        {{"--mqtt", "mqtt://broker"},
         {"ONDREL_MQTT_PASSWORD=hunter2"},
         "ONDREL_MQTT_PASSWORD: a password needs a user name: --mqtt mqtt://USER@host"},
        {{"--mqtt", "mqtt://me@broker", "--password-file", "/nonexistent"},
         {},
         "--password-file /nonexistent: cannot read: No such file or directory"},
        {{"--mqtt", "mqtt://broker", "--host", "a/b"},
         {},
         "--host may hold letters, digits, '-' and '_' only (got 'a/b')"},
        {{"--mqtt", "mqtt://broker", "--base", "ondrel/#"},
         {},
         "--base must not hold '+', '#' or control characters (got 'ondrel/#')"},
        {{"--discovery"}, {}, "--discovery needs --mqtt URL"},
        {{"--print-events", "--codes", path("bad-codes.toml")},
         {},
         path("bad-codes.toml") + " line 3: kitchen: bits must be 1 to 32 (got 40)"},
        {{"--config", "/nonexistent"}, {}, "/nonexistent: cannot read: No such file or directory"},
        {{"--config", path("unknown.conf")},
         {},
         path("unknown.conf") + ":2: unknown key 'colour' (keys are serve's long options)"},
        {{"--config", path("secret.conf")},
         {},
         path("secret.conf") + ":1: unknown key 'password' (keys are serve's long options)"},
        {{"--config", path("range.conf")},
         {},
         path("range.conf") + ":1: queue: must be 1 to 1000000 (got 0)"},
        {{"--config", path("flag.conf")},
         {},
         path("flag.conf") + ":2: discovery must be true or false (got 'maybe')"},
        // A value checked after the file was read is named by its line too.
        {{"--config", path("comment.conf")},
         {},
         path("comment.conf") +
             ":2: mqtt: must be mqtt://[user@]host[:port] or mqtts://[user@]host[:port] (got "
             "'ftp://broker')"},
#if ONDREL_TEST_HAVE_WEB
        {{"--config", path("http.conf")},
         {},
         path("http.conf") + ":1: http: port must be 0 to 65535 (got '99999')"},
        {{"--http", "99999"}, {}, "--http port must be 0 to 65535 (got '99999')"},
#else
        // Not worth a restart: the build, not the moment, lacks the page.
        {{"--http", "0"},
         {},
         "--http cannot be used: this ondrel was built without the web page (libmicrohttpd was "
         "not found when it was built)"},
#endif
        {{"--config", path("")}, {}, path("") + ": not a regular file"},
        {{"--mqtt", "mqtt://me@broker", "--password-file", path("open-password")},
         {},
         "--password-file " + path("open-password") +
             ": other users can read it; make it private: chmod o-rwx " + path("open-password")},
        {{"--config", path("file-password.conf")},
         {},
         path("file-password.conf") + ":2: password-file: " + path("open-password") +
             ": other users can read it; make it private: chmod o-rwx " + path("open-password")},
        {{"--mqtt", "mqtts://broker", "--cert", path("client.pem")},
         {},
         "--cert needs both --cert and --key"},
        {{"--mqtt", "mqtt://broker", "--cert", path("client.pem"), "--key", path("client.key")},
         {},
         "--cert needs an mqtts:// URL in --mqtt"},
        {{"--mqtt", "mqtts://broker", "--cert", path("client.pem"), "--key", path("client.key")},
         {},
         "--key " + path("client.key") +
             ": other users can read it; make it private: chmod o-rwx " + path("client.key")},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"serve"};
        if (std::find(c.args.begin(), c.args.end(), "--codes") == c.args.end())
            args.insert(args.end(), {"--codes", path("codes.toml")});
        const bool ownConfig = !c.args.empty() && c.args.front() == "--config";
        if (!ownConfig)
            args.insert(args.end(), {"--config", "/dev/null"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.error);
        const Outcome out = runOnAir(ONDREL_TOOL, args, c.env);
        EXPECT_TRUE(out.ending.exited && out.ending.status == 2) << describe(out.ending);
        EXPECT_EQ(out.err, "ondrel: serve: " + c.error + "\n");
        EXPECT_EQ(out.err.find("hunter2"), std::string::npos);
        EXPECT_EQ(out.out, "");
    }
    EXPECT_EQ(receivers(), 0) << "a refused start set up the board";
}

}  // namespace
}  // namespace ondrel_test
