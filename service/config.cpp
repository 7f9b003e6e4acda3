#include "service/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "app/text.h"

namespace ondrel::service {
namespace {

bool isTopicChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Dropping '\r' as well lets files with CRLF line ends parse like others.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool isKeyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::optional<BrokerUrl> parseBrokerUrl(std::string_view url, std::string& error) {
    const std::string shape = "must be mqtt://[user@]host[:port] or mqtts://[user@]host[:port]";
    BrokerUrl result;
    std::string_view rest;
    // Tests for a prefix. The two schemes cannot be confused, since "mqtt:" and "mqtts" differ in
    // the fifth character.
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        result.tls = true;
        rest = url.substr(8);
    } else {
        error = shape + " (got '" + std::string(url) + "')";
        return std::nullopt;
    }
    // A trailing slash is harmless; a path or query is not something a
    // broker address has.
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    // Runs on the user part too, so a user name with '/', '?' or '#' is refused here.
    if (rest.find_first_of("/?#") != std::string_view::npos) {
        error = shape + ": no path after the host";
        return std::nullopt;
    }
    // The last '@' divides, so a user name may hold one: "a@b@host" gives user "a@b" and host
    // "host".
    const auto at = rest.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view user = rest.substr(0, at);
        if (user.find(':') != std::string_view::npos) {
            // Not echoed: it holds the secret.
            error =
                "holds a password; give it with --password-file FILE or ONDREL_MQTT_PASSWORD, "
                "never on the command line";
            return std::nullopt;
        }
        if (user.empty()) {
            error = shape + ": empty user before '@'";
            return std::nullopt;
        }
        result.user = std::string(user);
        rest = rest.substr(at + 1);
    }
    std::string_view portText;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:1884" gives host
    // "::1" and port text "1884".
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            error = shape + ": '[' without ']'";
            return std::nullopt;
        }
        result.host = std::string(rest.substr(1, close - 1));
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                error = shape + ": unexpected text after ']'";
                return std::nullopt;
            }
            portText = rest.substr(1);
            if (portText.empty()) {
                error = shape + ": empty port";
                return std::nullopt;
            }
        }
    } else {
        // The first colon ends the host. An IPv6 address without brackets fails later: "fe80::1"
        // leaves ":1" as the port, which is not a number.
        const auto colon = rest.find(':');
        result.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = rest.substr(colon + 1);
            // Must be refused here, because further down an empty portText stands for a URL
            // without a port and selects the default.
            if (portText.empty()) {
                error = shape + ": empty port";
                return std::nullopt;
            }
        }
    }
    if (result.host.empty()) {
        error = shape + ": no host";
        return std::nullopt;
    }
    for (const char c : result.host) {
        // The cast keeps bytes from 0x80 up out of this test; as a signed char they would be
        // negative and count as control characters.
        if (static_cast<unsigned char>(c) <= ' ' || c == '@') {
            error = shape + ": bad character in host";
            return std::nullopt;
        }
    }
    result.port = result.tls ? 8883 : 1883;
    if (!portText.empty()) {
        long port = 0;
        for (const char c : portText) {
            // Checking the size before each further digit keeps port at 655359 or less, so a long
            // run of digits cannot overflow it.
            if (c < '0' || c > '9' || port > 65535) {
                port = -1;
                break;
            }
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) {
            error = "port must be 1 to 65535 (got '" + std::string(portText) + "')";
            return std::nullopt;
        }
        result.port = static_cast<int>(port);
    }
    return result;
}

std::string describe(const BrokerUrl& url) {
    std::string s = url.tls ? "mqtts://" : "mqtt://";
    if (!url.user.empty())
        s += url.user + "@";
    if (url.host.find(':') != std::string::npos) {
        s += "[" + url.host + "]";
    } else {
        s += url.host;
    }
    return s + ":" + std::to_string(url.port);
}

std::optional<std::vector<ConfigEntry>> parseConfig(std::string_view text, std::string_view name,
                                                    std::string& error,
                                                    const std::set<std::string>& repeatable) {
    std::vector<ConfigEntry> entries;
    int lineNumber = 0;
    size_t pos = 0;
    auto fail = [&](const std::string& why) {
        error = std::string(name) + ":" + std::to_string(lineNumber) + ": " + why;
        return std::nullopt;
    };
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            return fail("expected 'key = value'");
        const std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        if (key.empty())
            return fail("expected 'key = value' (no key before '=')");
        for (const char c : key) {
            if (!isKeyChar(c))
                return fail("bad key '" + app::quoteBytes(key) + "'");
        }
        if (!value.empty() && value.front() == '"') {
            const auto close = value.find('"', 1);
            if (close == std::string_view::npos)
                return fail(std::string(key) + ": unbalanced quote");
            const std::string_view after = trim(value.substr(close + 1));
            if (!after.empty() && after.front() != '#')
                return fail(std::string(key) + ": text after the closing quote");
            value = value.substr(1, close - 1);
        } else {
            // A '#' that follows a space starts a comment; one inside a word
            // (a URL's fragment, say) is the value's, and the option says
            // whether it may have one.
            for (size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '#' && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t')) {
                    value = trim(value.substr(0, i));
                    break;
                }
            }
            if (!value.empty() && value.back() == '"')
                return fail(std::string(key) + ": unbalanced quote");
        }
        if (!app::validUtf8(value))
            return fail(std::string(key) + ": not valid UTF-8 ('" + app::quoteBytes(value) + "')");
        for (const auto& e : entries) {
            if (e.key == key && repeatable.count(e.key) == 0) {
                return fail(std::string(key) + " given twice (first on line " +
                            std::to_string(e.line) + ")");
            }
        }
        entries.push_back({std::string(key), std::string(value), lineNumber});
    }
    return entries;
}

std::optional<std::vector<ConfigEntry>> readConfigFile(const std::string& path, std::string& error,
                                                       const std::set<std::string>& repeatable) {
    // The usual way to say "no options file".
    if (path == "/dev/null")
        return std::vector<ConfigEntry>{};
    const app::SmallFile file = app::readSmallFile(path, kMaxConfigBytes);
    switch (file.status) {
        case app::SmallFile::Status::ok:
            return parseConfig(file.text, path, error, repeatable);
        case app::SmallFile::Status::missing:
            error = path + ": cannot read: " + errnoText(ENOENT);
            return std::nullopt;
        case app::SmallFile::Status::refused:
            break;
    }
    error = file.error;
    return std::nullopt;
}

std::string errnoText(int err) {
    char buf[256];
    // The GNU strerror_r: returns the text, in buf or a static string.
    return strerror_r(err, buf, sizeof buf);
}

// Works byte by byte, so a UTF-8 letter of two bytes becomes two '_'. An empty name, or one that
// comes out as '_' alone, is replaced as a whole.
std::string topicSafe(std::string_view name) {
    std::string s;
    for (const char c : name)
        s += isTopicChar(c) ? c : '_';
    if (s.find_first_not_of('_') == std::string::npos)
        return "ondrel";
    return s;
}

std::string defaultHost() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte of the zeroed array is held back, so the name is terminated even if it was cut
    // short.
    if (gethostname(name, sizeof name - 1) != 0)
        return "ondrel";
    std::string_view host(name);
    // The first label of a fully qualified name, as people call the machine.
    host = host.substr(0, host.find('.'));
    return topicSafe(host);
}

// Accepts the same characters as topicSafe(), so a name from there passes.
std::string checkHost(std::string_view s) {
    if (s.empty())
        return "must not be empty";
    for (const char c : s) {
        if (!isTopicChar(c)) {
            return "may hold letters, digits, '-' and '_' only (got '" + std::string(s) + "')";
        }
    }
    return {};
}

std::string checkTopicPrefix(std::string_view s) {
    if (s.empty())
        return "must not be empty";
    // front() and back() need the check for empty above. These three tests find each empty level:
    // "/a", "a/" and "a//b".
    if (s.front() == '/' || s.back() == '/' || s.find("//") != std::string_view::npos) {
        return "must not have an empty topic level (got '" + std::string(s) + "')";
    }
    for (const char c : s) {
        // Through the cast, bytes from 0x80 up pass, so levels may hold UTF-8 text.
        if (c == '+' || c == '#' || static_cast<unsigned char>(c) < ' ' || c == 0x7f) {
            return "must not hold '+', '#' or control characters (got '" + std::string(s) + "')";
        }
    }
    return {};
}

std::string checkPrivate(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IRWXO) == 0)
        return {};
    return "other users can read it; make it private: chmod o-rwx " + path;
}

std::optional<std::string> readPasswordFile(const std::string& path, std::string& error) {
    if (std::string why = checkPrivate(path); !why.empty()) {
        error = path + ": " + why;
        return std::nullopt;
    }
    const app::SmallFile file = app::readSmallFile(path, 4096);
    if (file.status != app::SmallFile::Status::ok) {
        error = file.status == app::SmallFile::Status::missing
                    ? path + ": cannot read: " + errnoText(ENOENT)
                    : file.error;
        return std::nullopt;
    }
    std::string line = file.text.substr(0, file.text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty()) {
        error = path + ": the first line (the password) is empty";
        return std::nullopt;
    }
    return line;
}

std::string checkHttpListen(std::string_view s) {
    auto shape = [&] { return "must be [ADDR:]PORT (got '" + app::quoteBytes(s) + "')"; };
    std::string_view host;
    std::string_view port = s;
    if (!s.empty() && s.front() == '[') {
        const auto close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return shape();
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
        in6_addr a6{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1)
            return "'" + app::quoteBytes(host) + "' is not an IPv6 address";
    } else if (const auto colon = s.rfind(':'); colon != std::string_view::npos) {
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
        in_addr a4{};
        if (host.find(':') != std::string_view::npos)
            return "an IPv6 address goes in brackets: [" + app::quoteBytes(host) + "]:PORT";
        if (host != "localhost" && inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1)
            return "'" + app::quoteBytes(host) + "' is not a numeric IPv4 address";
    }
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || std::stoi(std::string(port)) > 65535)
        return "port must be 0 to 65535 (got '" + app::quoteBytes(port) + "')";
    return {};
}

}  // namespace ondrel::service
