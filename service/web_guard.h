// The web page's guards, apart from the HTTP server so that they can be tested
// alone: the listen address, the token and its file, and which Host and Origin
// headers belong to the service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ondrel::web {

struct ListenAddress {
    std::string host;  // "127.0.0.1", "0.0.0.0", "::1" (no brackets)
    int port = 0;      // 0 to 65535; 0 picks a free port
};

// "PORT", "ADDR:PORT" or "[V6ADDR]:PORT"; no address means 127.0.0.1. The
// address must be a numeric IPv4 or IPv6 address. False with `error` set to
// the reason otherwise.
bool parseListen(std::string_view text, ListenAddress& out, std::string& error);

// Compares in time that depends on the lengths only, never on where the first
// difference is.
bool tokensEqual(std::string_view a, std::string_view b);

// The token from `path`: read when the file exists (it must be a regular file
// that other users cannot read, holding a token of 32 to 256 printable
// characters), else a fresh one (32 random bytes as 64 hex digits) written to a
// new file of mode 0600. Returns "" with `error` set on failure.
std::string loadOrCreateToken(const std::string& path, std::string& error);

// Which Host and Origin headers name this service: its own address and port,
// "localhost" and the loopback addresses when it listens on loopback or on
// every address, any numeric address when it listens on every address (a
// numeric host cannot be rebound by a DNS name), the machine's host name then,
// and the origins given with --http-allow-origin.
class OriginGuard {
public:
    OriginGuard(const ListenAddress& bound, const std::vector<std::string>& allowOrigins,
                const std::string& machineName);
    // A Host header, "name:port" or "[v6]:port" (port omitted means 80).
    bool hostAllowed(std::string_view host) const;
    // An Origin header: "http://" + an allowed host, or an allowed origin.
    bool originAllowed(std::string_view origin) const;
    // An --http-allow-origin value in the form compared: lower case, no path,
    // no trailing slash. "" when it is not an http(s) origin.
    static std::string normalizeOrigin(std::string_view origin);

private:
    bool directHostAllowed(std::string_view name, int port) const;
    ListenAddress bound_;
    std::vector<std::string> origins_;      // normalized
    std::vector<std::string> originHosts_;  // their authorities, for Host behind a proxy
    std::string machineName_;
};

}  // namespace ondrel::web
