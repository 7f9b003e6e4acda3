/*
 * Decides who may talk to the web server: it parses the address to listen on, loads or makes the
 * access token, and judges the Host and Origin of requests. Host headers and origins both go
 * through splitAuthority, which yields a lower-case name and a port, so later checks are plain
 * string and number comparisons. The OriginGuard constructor turns the allowed origins into two
 * lists, full origins for originAllowed and name-port pairs for hostAllowed. Both methods also
 * accept the server's own names through directHostAllowed. Parsing failures end in refusal, and
 * the loaders report them through an error text.
 */
#include "service/web_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/text.h"

namespace ondrel::web {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Accepts one to five decimal digits, so the sum stays at or below 99999 and cannot overflow
// before the range check. Signs and spaces are refused, and `port` is written only on success.
bool parsePort(std::string_view digits, int& port) {
    if (digits.empty() || digits.size() > 5) {
        return false;
    }
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value > 65535) {
        return false;
    }
    port = value;
    return true;
}

bool isIpv4(const std::string& s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool isIpv6(const std::string& s) {
    in6_addr a{};
    return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}
bool isLoopback(const std::string& s) { return s == "::1" || s.rfind("127.", 0) == 0; }
bool isWildcard(const std::string& s) { return s == "0.0.0.0" || s == "::"; }

// "name[:port]" or "[v6][:port]" into a lower-case name (no brackets) and a
// port, -1 when absent.
bool splitAuthority(std::string_view authority, std::string& name, int& port) {
    port = -1;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        name = lower(authority.substr(1, close - 1));
        if (!isIpv6(name)) {
            return false;
        }
        rest = authority.substr(close + 1);
    } else {
        size_t colon = authority.find(':');
        name = lower(authority.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    if (name.empty()) {
        return false;
    }
    // A colon can only come from a bracketed IPv6 address here, since the other branch cuts the
    // name at its first colon. Refusing everything else also keeps spaces out, which the "name
    // port" entries of originHosts_ rely on as their separator.
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':')) {
            return false;
        }
    }
    if (rest.empty()) {
        return true;
    }
    return rest.front() == ':' && parsePort(rest.substr(1), port);
}

bool randomBytes(unsigned char* out, size_t size, std::string& error) {
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `got` until the buffer is full.
    while (got < size) {
        ssize_t n = getrandom(out + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = std::string("cannot get random bytes: ") + app::errnoText(errno);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool parseListen(std::string_view text, ListenAddress& out, std::string& error) {
    std::string host = "127.0.0.1";
    std::string_view portText = text;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        // The bound is tested before text[close + 1] is read, so "[::1]" without a port gives the
        // error and not a read past the end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "expected [ADDR]:PORT for an IPv6 address, got '" + std::string(text) + "'";
            return false;
        }
        host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
        if (!isIpv6(host)) {
            error = "'" + host + "' is not an IPv6 address";
            return false;
        }
    } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = std::string(text.substr(0, colon));
        portText = text.substr(colon + 1);
        if (host == "localhost") {
            host = "127.0.0.1";
        }
        // The split was at the last colon, so a colon left in the host means an IPv6 address
        // without brackets, where address and port cannot be told apart.
        if (host.find(':') != std::string::npos) {
            error = "an IPv6 address goes in brackets: [" + host + "]:PORT";
            return false;
        }
        if (!isIpv4(host)) {
            error = "'" + host + "' is not a numeric IPv4 address";
            return false;
        }
    }
    int port = 0;
    if (!parsePort(portText, port)) {
        error = "'" + std::string(portText) + "' is not a port (0 to 65535)";
        return false;
    }
    out.host = host;
    out.port = port;
    return true;
}

// Goes through the whole of `a` without stopping at the first difference, so the time taken does
// not tell how many leading characters matched. A different length sets `diff` at the start, and
// positions beyond the end of `b` compare with 0 to stay in bounds.
bool tokensEqual(std::string_view a, std::string_view b) {
    unsigned int diff = a.size() != b.size() ? 1U : 0U;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char other = i < b.size() ? static_cast<unsigned char>(b[i]) : 0U;
        diff |= static_cast<unsigned char>(a[i]) ^ other;
    }
    return diff == 0;
}

namespace {

// A fresh token, 32 random bytes as 64 hex digits, in a new file of mode 0600.
// "" with `error` set when it cannot be made; EEXIST in `err` when another
// process made the file first.
std::string createToken(const std::string& path, std::string& error, int& err) {
    err = 0;
    unsigned char raw[32];
    if (!randomBytes(raw, sizeof raw, error)) {
        return {};
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : raw) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    // O_EXCL makes creation fail if the file exists, so of several processes starting together
    // just one writes a token. The mode is given at creation, so the file is at no moment open to
    // other users.
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        err = errno;
        error = "cannot create '" + app::quoteBytes(path) + "': " + app::errnoText(err);
        return {};
    }
    std::string line = token + "\n";
    bool ok = write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              fsync(out) == 0;
    // close and unlink may change errno, so it is kept for the message.
    int saved = errno;
    close(out);
    if (!ok) {
        // Without the unlink, a later start would find a partial token file and read it in place
        // of making a new one.
        unlink(path.c_str());
        error = "cannot write '" + app::quoteBytes(path) + "': " + app::errnoText(saved);
        return {};
    }
    return token;
}

}  // namespace

// Returns the token, or "" on failure. Callers must judge by the returned string: after a lost
// race with another process, `error` still holds createToken's message even though the other's
// token is returned.
std::string loadOrCreateToken(const std::string& path, std::string& error) {
    app::SmallFile file = app::readSmallFile(path, 4096);
    if (file.status == app::SmallFile::Status::missing) {
        int err = 0;
        std::string token = createToken(path, error, err);
        // Only EEXIST leads on to a second read. When the random bytes fail, `err` is 0, so that
        // failure is returned here too.
        if (!token.empty() || err != EEXIST) {
            return token;
        }
        // Another process made it meanwhile: read theirs.
        file = app::readSmallFile(path, 4096);
    }
    if (file.status != app::SmallFile::Status::ok) {
        error = file.status == app::SmallFile::Status::missing
                    ? "'" + app::quoteBytes(path) + "' went away while it was read"
                    : app::quoteBytes(file.error);
        return {};
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot read '" + app::quoteBytes(path) + "': " + app::errnoText(errno);
        return {};
    }
    // Any permission bit for group or others refuses the file: 0600 passes, 0640 does not.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error =
            "'" + app::quoteBytes(path) + "' is open to other users; make it private (chmod 600)";
        return {};
    }
    std::string text = std::move(file.text);
    // Whitespace around the token is dropped, such as the newline that createToken writes, since
    // it would otherwise count as part of the token and fail the printable check.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) {
        ++start;
    }
    text.erase(0, start);
    // Bytes above 127 fail whether char is signed or not: as negative values they are not above '
    // ', as positive ones not below 127.
    bool printable =
        std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 127; });
    if (text.size() < 32 || text.size() > 256 || !printable) {
        error =
            "'" + app::quoteBytes(path) + "' must hold one token of 32 to 256 printable characters";
        return {};
    }
    return text;
}

// `bound` needs the port that clients really use, since directHostAllowed compares it exactly.
// Entries of `allowOrigins` that do not normalize are skipped without a message.
OriginGuard::OriginGuard(const ListenAddress& bound, const std::vector<std::string>& allowOrigins,
                         const std::string& machineName)
    : bound_(bound), machineName_(lower(machineName)) {
    for (const std::string& o : allowOrigins) {
        std::string n = normalizeOrigin(o);
        if (n.empty()) {
            continue;
        }
        origins_.push_back(n);
        std::string authority = n.substr(n.find("://") + 3);
        std::string name;
        int port = -1;
        if (splitAuthority(authority, name, port)) {
            if (port < 0) {
                port = n.rfind("https://", 0) == 0 ? 443 : 80;
            }
            originHosts_.push_back(name + " " + std::to_string(port));
        }
    }
}

std::string OriginGuard::normalizeOrigin(std::string_view origin) {
    std::string o = lower(origin);
    while (!o.empty() && o.back() == '/') {
        o.pop_back();
    }
    bool https = o.rfind("https://", 0) == 0;
    if (!https && o.rfind("http://", 0) != 0) {
        return {};
    }
    std::string authority = o.substr(o.find("://") + 3);
    std::string name;
    int port = -1;
    // Slashes at the end are gone by now, so one found here starts a path, which an origin does
    // not have.
    if (authority.find_first_of("/?#@") != std::string::npos ||
        !splitAuthority(authority, name, port)) {
        return {};
    }
    std::string scheme = https ? "https://" : "http://";
    if (port == (https ? 443 : 80)) {
        port = -1;
    }
    // splitAuthority took the brackets off an IPv6 address; they go back on so that its colons
    // stay apart from the port's.
    std::string host = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    return scheme + host + (port < 0 ? "" : ":" + std::to_string(port));
}

// Tells whether a name and port address this server directly. Other names are refused even if they
// resolve to this machine, because whoever controls a domain can point it at any address.
bool OriginGuard::directHostAllowed(std::string_view nameView, int port) const {
    if (port != bound_.port) {
        return false;
    }
    std::string name(nameView);
    if (name == bound_.host) {
        return true;
    }
    bool wildcard = isWildcard(bound_.host);
    if (name == "localhost" && (wildcard || isLoopback(bound_.host))) {
        return true;
    }
    // A wildcard bind answers on every interface, whose addresses are not known here, so any
    // numeric address is accepted.
    if (wildcard && (isIpv4(name) || isIpv6(name))) {
        return true;
    }
    // The empty test matters: without it, an unset machine name would let the name ".local"
    // through. On a loopback bind the machine's network name is not accepted.
    if (!machineName_.empty() && !isLoopback(bound_.host) &&
        (name == machineName_ || name == machineName_ + ".local")) {
        return true;
    }
    return false;
}

bool OriginGuard::hostAllowed(std::string_view host) const {
    std::string name;
    int port = -1;
    if (!splitAuthority(host, name, port)) {
        return false;
    }
    if (directHostAllowed(name, port < 0 ? 80 : port)) {
        return true;
    }
    // A Host without a port does not show whether the browser used http or https, so it matches an
    // allowed origin on either default port.
    for (const std::string& h : originHosts_) {
        if (port >= 0 ? h == name + " " + std::to_string(port)
                      : (h == name + " 80" || h == name + " 443")) {
            return true;
        }
    }
    return false;
}

bool OriginGuard::originAllowed(std::string_view origin) const {
    std::string n = normalizeOrigin(origin);
    if (n.empty()) {
        return false;
    }
    if (std::find(origins_.begin(), origins_.end(), n) != origins_.end()) {
        return true;
    }
    // The server's own addresses count only under http; an https origin has to be in the allowed
    // list.
    if (n.rfind("http://", 0) != 0) {
        return false;
    }
    std::string name;
    int port = -1;
    return splitAuthority(n.substr(7), name, port) && directHostAllowed(name, port < 0 ? 80 : port);
}

}  // namespace ondrel::web
