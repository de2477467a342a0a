#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include <boost/beast/http.hpp>

namespace QuarantineWeb {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Decides what each HTTP request gets: the page's files, the WebSocket, a
// redirect that trades the access token for a session cookie, or a refusal.
// It checks, in this order: the Host header (only 127.0.0.1:PORT and
// localhost:PORT, so a rebound DNS name cannot reach the gateway), the
// method, the session (cookie, or the token on "/"), the path, and for the
// WebSocket the Origin. Every response carries the security headers.
// Used from one thread.
class HttpGate {
public:
    static constexpr const char* CookieName = "qw_session";
    static constexpr std::size_t MaxSessions = 32;

    HttpGate(std::string token, unsigned short port);

    struct Verdict {
        bool upgrade = false; // true: accept the WebSocket; response is unused
        Response response;
    };
    Verdict Handle(const Request& request);

    // The URL that carries the token, for the user to open.
    std::string AccessUrl() const;

private:
    bool HostAllowed(const Request& request) const;
    bool OriginAllowed(const Request& request) const;
    bool HasSession(const Request& request) const;
    Response Make(const Request& request, http::status status, std::string body,
                  const char* type = "text/plain; charset=utf-8") const;

    std::string token;
    std::string hostByAddress, hostByName;     // the Host headers that are served
    std::string originByAddress, originByName; // the WebSocket origins that are accepted
    std::string policy;                        // Content-Security-Policy
    std::deque<std::string> sessions;          // oldest first
};

} // namespace QuarantineWeb
