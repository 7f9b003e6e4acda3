// The service's settings that do not come from the board: the broker's
// address, the configuration file (serve.conf) and the topic names.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::service {

// mqtt://[user@]host[:port] or mqtts://[user@]host[:port].
struct BrokerUrl {
    bool tls = false;
    std::string user;  // empty: no login
    std::string host;  // an IPv6 address without its brackets
    int port = 0;      // 1883, or 8883 with TLS, when the URL names none
};

// Parses a broker URL. On failure returns nullopt and sets error to a reason
// fit to follow the option's name ("must be mqtt://[user@]host[:port] ...").
// A password in the URL (user:secret@) is refused: it would be readable by
// every user in the process list.
std::optional<BrokerUrl> parseBrokerUrl(std::string_view url, std::string& error);

// The URL again, for messages: never with a password, which it cannot hold.
std::string describe(const BrokerUrl& url);

// One `key = value` line of a configuration file.
struct ConfigEntry {
    std::string key;
    std::string value;
    int line = 0;  // 1-based
};

// A configuration file larger than this is refused unread.
constexpr size_t kMaxConfigBytes = 64 * 1024;

// Reads a configuration file: one `key = value` a line, keys as the long
// options are spelt (without "--"), blank lines and lines starting with '#'
// ignored, a '#' after a space (outside double quotes) starts a comment,
// spaces around key and value dropped, a value optionally in double quotes. A
// key may appear once, but those of `repeatable` (an option given again and
// again, one value a line). Only a regular file of at most kMaxConfigBytes is
// read (and /dev/null, as an empty one). Returns nullopt and sets error to
// "FILE:LINE: reason" (or "FILE: reason" when it cannot be read).
std::optional<std::vector<ConfigEntry>> readConfigFile(
    const std::string& path, std::string& error, const std::set<std::string>& repeatable = {});

// The same, from text already read; `name` is what messages call it.
std::optional<std::vector<ConfigEntry>> parseConfig(std::string_view text, std::string_view name,
                                                    std::string& error,
                                                    const std::set<std::string>& repeatable = {});

// A machine name made fit for one topic level and for Home Assistant's
// identifiers: every character other than a letter, digit, '-' or '_'
// becomes '_'; a name with nothing left becomes "ondrel".
std::string topicSafe(std::string_view name);

// This machine's hostname, topic-safe (the default --host).
std::string defaultHost();

// Empty when s can be a --host (one topic level: letters, digits, '-', '_'),
// else the reason.
std::string checkHost(std::string_view s);

// Empty when s can be a --base or --discovery-prefix: topic levels separated
// by '/', none empty, no '+', '#' or control characters. Else the reason.
std::string checkTopicPrefix(std::string_view s);

// strerror(err), safe to call from any thread.
std::string errnoText(int err);

// Empty when s can be a --http value ([ADDR:]PORT: a numeric IPv4 address,
// localhost or a bracketed IPv6 address, and a port 0 to 65535), else the
// reason.
std::string checkHttpListen(std::string_view s);

// Empty when the file at path holds a secret that only its owner and group
// can read, else the reason and how to mend it ("other users can read it;
// make it private: chmod o-rwx FILE"). A file that cannot be looked at is no
// reason here: reading it says why.
std::string checkPrivate(const std::string& path);

// Reads a password file: its first line without the line break. A file that
// other users can read, or that is not a regular file of at most 4 KiB, is
// refused. Nothing of the content goes into an error message.
std::optional<std::string> readPasswordFile(const std::string& path, std::string& error);

}  // namespace ondrel::service
