/*
 * Answers each HTTP request with a verdict: a finished response, or permission to upgrade to a
 * WebSocket. The constructor works out the accepted Host and Origin texts and the content policy
 * once from the port, and Handle compares requests with them. Handle stops at the first check that
 * fails, and its responses are built by Make, so they share one set of headers. The small helpers
 * at the top work on views into the request and copy only the token.
 */
#include "HttpGate.h"

#include <initializer_list>
#include <string_view>

#include <boost/beast/websocket/rfc6455.hpp>

#include "Assets.h"
#include "Random.h"

namespace QuarantineWeb {
namespace {

// Bridges Beast's string view type to the standard one without copying, so the result is valid
// only as long as the request it points into.
std::string_view Std(boost::beast::string_view text)
{
    return {text.data(), text.size()};
}

// The path of a target, without its query.
std::string_view PathOf(std::string_view target)
{
    // Without a '?' find gives npos and substr keeps the whole target; "/app.js?v=2" becomes
    // "/app.js".
    return target.substr(0, target.find('?'));
}

// The token offered as a subprotocol ("quarantine-web.token.<token>") in a
// Sec-WebSocket-Protocol header, or empty text.
std::string OfferedToken(std::string_view header)
{
    const std::string_view prefix = HttpGate::TokenProtocolPrefix;
    // Each round cuts one comma-separated item off the front. For "quarantine-web,
    // quarantine-web.token.ab12" the first item is shorter than the prefix and does not match; the
    // second loses its leading space and yields "ab12". The first item with the prefix decides.
    while (!header.empty()) {
        const std::size_t end = header.find(',');
        std::string_view item = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (item.substr(0, prefix.size()) == prefix) {
            return std::string(item.substr(prefix.size()));
        }
    }
    return {};
}

} // namespace

// The texts are joined with append: GCC 12 at -O3 warns falsely about
// overlapping copies in `"literal" + std::string`.
std::string Joined(std::initializer_list<std::string_view> parts)
{
    std::string text;
    for (const auto part : parts) {
        text.append(part);
    }
    return text;
}

HttpGate::HttpGate(std::string token, unsigned short port) : token(std::move(token))
{
    const std::string p = std::to_string(port);
    hostByAddress = Joined({"127.0.0.1:", p});
    hostByName = Joined({"localhost:", p});
    originByAddress = Joined({"http://", hostByAddress});
    originByName = Joined({"http://", hostByName});
    policy =
        Joined({"default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src ws://",
                hostByAddress, " ws://", hostByName, "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"});
}

std::string HttpGate::AccessUrl() const
{
    return Joined({originByAddress, "/#token=", token});
}

// The match is exact, port included. A missing header reads as empty text, which equals neither
// name, so such a request is refused.
bool HttpGate::HostAllowed(const Request& request) const
{
    const std::string_view host = Std(request[http::field::host]);
    return host == hostByAddress || host == hostByName;
}

bool HttpGate::OriginAllowed(const Request& request) const
{
    const std::string_view origin = Std(request[http::field::origin]);
    return origin == originByAddress || origin == originByName;
}

bool HttpGate::HasToken(const Request& request) const
{
    const std::string given = OfferedToken(Std(request[http::field::sec_websocket_protocol]));
    // Empty text means that no token was offered, and it is refused before the comparison.
    // SameSecret is used instead of == so that the time taken does not tell how many leading
    // characters were right.
    return !given.empty() && SameSecret(given, token);
}

Response HttpGate::Make(const Request& request, http::status status, std::string body, const char* type) const
{
    Response response{status, request.version()};
    response.set(http::field::server, "quarantine-web");
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Cross-Origin-Opener-Policy", "same-origin");
    response.set("Cross-Origin-Resource-Policy", "same-origin");
    response.set("Content-Security-Policy", policy);
    // Follows the client's wish to keep the connection; Handle overrides this with false after
    // some refusals, so it must do so on the finished response.
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    response.prepare_payload();
    return response;
}

HttpGate::Verdict HttpGate::Handle(const Request& request)
{
    Verdict verdict;
    if (!HostAllowed(request)) {
        verdict.response =
            Make(request, http::status::forbidden,
                 Joined({"Forbidden: the Host header must be ", hostByAddress, " or ", hostByName, "\n"}));
        verdict.response.keep_alive(false);
        return verdict;
    }
    if (request.method() != http::verb::get) {
        verdict.response = Make(request, http::status::method_not_allowed, "Method not allowed: only GET is served\n");
        // HTTP requires a 405 response to list the methods that are allowed.
        verdict.response.set(http::field::allow, "GET");
        return verdict;
    }
    const std::string_view path = PathOf(Std(request.target()));
    if (path == "/ws") {
        // The order decides which error a client sees: a plain GET gets 400, a foreign Origin 403
        // even with the right token, and a missing or wrong token 401.
        if (!boost::beast::websocket::is_upgrade(request)) {
            verdict.response = Make(request, http::status::bad_request, "Bad request: /ws takes a WebSocket upgrade\n");
        } else if (!OriginAllowed(request)) {
            verdict.response = Make(request, http::status::forbidden,
                                    "Forbidden: the WebSocket's Origin must be this gateway's own address\n");
            verdict.response.keep_alive(false);
        } else if (!HasToken(request)) {
            verdict.response = Make(request, http::status::unauthorized,
                                    "Unauthorized: the WebSocket needs the access token; open the address that "
                                    "quarantine-web printed\n");
            verdict.response.keep_alive(false);
        } else {
            verdict.upgrade = true;
        }
        return verdict;
    }
    const Asset* asset = FindAsset(path);
    if (asset == nullptr) {
        verdict.response = Make(request, http::status::not_found, "Not found\n");
        return verdict;
    }
    // The asset's views need not end in a null character, so the content type is copied into a
    // string for c_str(). That temporary lives until Make has returned.
    verdict.response =
        Make(request, http::status::ok, std::string(asset->body), std::string(asset->contentType).c_str());
    return verdict;
}

} // namespace QuarantineWeb
