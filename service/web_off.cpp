// The web page's entry point in a build without its HTTP library, so that
// `ondrel serve --http` says why there is no page instead of failing to link.
#include "service/web.h"

namespace ondrel::web {

bool available() { return false; }

std::unique_ptr<WebServer> start(const Options& /*options*/, WebBackend& /*backend*/,
                                 std::string& error) {
    error =
        "--http: this ondrel was built without the web page (libmicrohttpd was not found; Debian: "
        "libmicrohttpd-dev)";
    return nullptr;
}

}  // namespace ondrel::web
