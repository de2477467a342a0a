#pragma once

#include <cstddef>
#include <string>

#include <boost/beast/http.hpp>

namespace QuarantineWeb {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Decides what each HTTP request gets: the page's files, the WebSocket, or a
// refusal. It checks, in this order: the Host header (only 127.0.0.1:PORT and
// localhost:PORT, so a rebound DNS name cannot reach the gateway), the
// method, the path, and for the WebSocket its Origin and the access token.
//
// The page's files hold no data and are served to any request. The token is
// the one credential, and nothing ambient carries it: the address to open
// holds it in its fragment (which a browser never sends), the page keeps it
// in its session storage (bound to this origin, the port included) and
// offers it when it opens the WebSocket, as the subprotocol
// "quarantine-web.token.<token>" beside "quarantine-web", which the gateway
// answers with. Every response carries the security headers.
// Used from one thread.
class HttpGate {
public:
    static constexpr const char* Protocol = "quarantine-web";
    static constexpr const char* TokenProtocolPrefix = "quarantine-web.token.";

    HttpGate(std::string token, unsigned short port);

    struct Verdict {
        bool upgrade = false; // true: accept the WebSocket; response is unused
        Response response;
    };
    Verdict Handle(const Request& request);

    // The URL that carries the token (in its fragment), for the user to open.
    std::string AccessUrl() const;

private:
    bool HostAllowed(const Request& request) const;
    bool OriginAllowed(const Request& request) const;
    bool HasToken(const Request& request) const;
    Response Make(const Request& request, http::status status, std::string body,
                  const char* type = "text/plain; charset=utf-8") const;

    std::string token;
    std::string hostByAddress, hostByName;     // the Host headers that are served
    std::string originByAddress, originByName; // the WebSocket origins that are accepted
    std::string policy;                        // Content-Security-Policy
};

} // namespace QuarantineWeb
