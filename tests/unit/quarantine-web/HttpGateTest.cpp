/*
 * Checks which requests HttpGate answers, refuses or lets become a WebSocket, without opening a
 * socket. A test describes a request as a Sent, Make turns it into a Beast request, and
 * gate.Handle returns a verdict with a response and an upgrade flag. The page's files are served
 * without a credential, while "/ws" needs the token among its offered subprotocols as well as an
 * accepted host and origin. The refusal table starts from valid requests and spoils them, so that
 * the status points to the rule that failed.
 */
#include <string>

#include <gtest/gtest.h>

#include "HttpGate.h"
#include "support/CaseName.h"

namespace {

using QuarantineWeb::HttpGate;
using QuarantineWeb::Request;
using QuarantineWeb::Response;
namespace http = boost::beast::http;

const std::string Token(64, 'a');
constexpr unsigned short Port = 8470;

// The defaults describe a plain page request that the gate accepts, so a test names just the
// fields in which it differs.
struct Sent {
    std::string target = "/";
    std::string host = "127.0.0.1:8470";
    std::string cookie = "";
    std::string origin = "";
    std::string protocols = ""; // Sec-WebSocket-Protocol
    bool upgrade = false;
    http::verb method = http::verb::get;
};

// An empty field leaves its header out instead of sending it empty, so .host = "" means a request
// without a Host header.
Request Make(const Sent& sent)
{
    // Beast writes the HTTP version as a number, so 11 is HTTP/1.1.
    Request request{sent.method, sent.target, 11};
    if (!sent.host.empty()) {
        request.set(http::field::host, sent.host);
    }
    if (!sent.cookie.empty()) {
        request.set(http::field::cookie, sent.cookie);
    }
    if (!sent.origin.empty()) {
        request.set(http::field::origin, sent.origin);
    }
    if (!sent.protocols.empty()) {
        request.set(http::field::sec_websocket_protocol, sent.protocols);
    }
    // The handshake headers are set as a group, so a case is either a full WebSocket handshake or
    // a plain request.
    if (sent.upgrade) {
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        request.set(http::field::sec_websocket_version, "13");
    }
    return request;
}

// Built from Token during static initialization, which runs in order of definition within a file,
// so it has to stay below Token.
const std::string Offered = "quarantine-web, quarantine-web.token." + Token;

class AGate : public ::testing::Test {
protected:
    HttpGate gate{Token, Port};
};

TEST_F(AGate, PutsTheTokenInTheAddresssFragmentAndServesThePagesFilesWithoutAnyCredential)
{
    // A browser never sends the fragment, so no request carries the token.
    EXPECT_EQ(gate.AccessUrl(), "http://127.0.0.1:8470/#token=" + Token);
    const auto page = gate.Handle(Make({}));
    EXPECT_FALSE(page.upgrade);
    EXPECT_EQ(page.response.result(), http::status::ok);
    EXPECT_EQ(page.response[http::field::content_type], "text/html; charset=utf-8");
    // The page loads its script from its own origin, which the script-src 'self' policy checked
    // below allows.
    EXPECT_NE(page.response.body().find("<script type=\"module\" src=\"/app.js\">"), std::string::npos);
    // The query in "/?token=x" neither changes which file is served nor counts as a credential.
    for (const char* target : {"/", "/?token=x", "/app.js", "/app.css", "/favicon.svg"}) {
        const auto verdict = gate.Handle(Make({.target = target}));
        EXPECT_EQ(verdict.response.result(), http::status::ok) << target;
        EXPECT_TRUE(verdict.response[http::field::set_cookie].empty()) << "no ambient credential: " << target;
        EXPECT_EQ(verdict.response.body().find(Token), std::string::npos) << target;
    }
}

TEST_F(AGate, AcceptsTheWebSocketOfAPageThatOffersTheTokenFromItsOwnOrigin)
{
    for (const char* origin : {"http://127.0.0.1:8470", "http://localhost:8470"}) {
        const auto verdict =
            gate.Handle(Make({.target = "/ws", .origin = origin, .protocols = Offered, .upgrade = true}));
        EXPECT_TRUE(verdict.upgrade) << origin;
    }
    // The order of the two protocols does not matter, and neither do spaces or tabs around them.
    // The first entry has the token in front and no space after the comma; the second has padding
    // on both sides.
    for (const std::string& protocols : {"quarantine-web.token." + Token + ",quarantine-web",
                                         " quarantine-web ,\tquarantine-web.token." + Token + " "}) {
        EXPECT_TRUE(gate.Handle(Make({.target = "/ws",
                                      .host = "localhost:8470",
                                      .origin = "http://localhost:8470",
                                      .protocols = protocols,
                                      .upgrade = true}))
                        .upgrade)
            << protocols;
    }
}

struct Refusal {
    std::string name;
    Sent sent;
    bool withToken; // the token offered as the page offers it
    http::status status;
};

class ARefusedRequest : public AGate, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ARefusedRequest, GetsItsStatusAndNoUpgrade)
{
    Sent sent = GetParam().sent;
    // Replaces whatever protocols the case carries, so a case that brings its own list must set
    // withToken to false.
    if (GetParam().withToken) {
        sent.protocols = Offered;
    }
    const auto verdict = gate.Handle(Make(sent));
    EXPECT_FALSE(verdict.upgrade);
    EXPECT_EQ(verdict.response.result(), GetParam().status) << verdict.response.body();
    EXPECT_FALSE(verdict.response.body().empty()) << "a refusal says why";
    EXPECT_TRUE(verdict.response[http::field::set_cookie].empty());
}

// A complete handshake that lacks just the token. With Offered added it would be accepted, so a
// case built on it fails for the one thing it changes.
const Sent Socket{.target = "/ws", .origin = "http://127.0.0.1:8470", .upgrade = true};

// Varies the places where a token can travel: the protocol list, the query and the cookie. Just
// the first one counts, and there it needs its "quarantine-web.token." prefix.
Sent SocketWith(std::string protocols, std::string target = "/ws", std::string cookie = "")
{
    Sent sent = Socket;
    sent.protocols = std::move(protocols);
    sent.target = std::move(target);
    sent.cookie = std::move(cookie);
    return sent;
}

Sent SocketFrom(std::string origin)
{
    Sent sent = Socket;
    sent.origin = std::move(origin);
    return sent;
}

// A missing or wrong token gives 401, and a bad host or origin gives 403. "localhost:84701" starts
// with the valid "localhost:8470", so a prefix comparison would wrongly let it in. The foreign
// host case has a good token and origin, which leaves the host as the sole reason for its 403. The
// socket without an upgrade has no origin either but gets 400, so the missing upgrade is judged
// before the origin.
INSTANTIATE_TEST_SUITE_P(
    Cases, ARefusedRequest,
    ::testing::Values(
        Refusal{"the socket without a token", Socket, false, http::status::unauthorized},
        Refusal{"the socket with a wrong token",
                SocketWith("quarantine-web, quarantine-web.token." + std::string(64, 'b')), false,
                http::status::unauthorized},
        Refusal{"the socket with a shorter token",
                SocketWith("quarantine-web, quarantine-web.token." + Token.substr(1)), false,
                http::status::unauthorized},
        Refusal{"the socket with an empty token", SocketWith("quarantine-web, quarantine-web.token."), false,
                http::status::unauthorized},
        Refusal{"the socket with the bare token as its protocol", SocketWith("quarantine-web, " + Token), false,
                http::status::unauthorized},
        Refusal{"the socket with the token in its query", SocketWith("quarantine-web", "/ws?token=" + Token), false,
                http::status::unauthorized},
        Refusal{"the socket with the token as a cookie",
                SocketWith("quarantine-web", "/ws", "qw_session=" + Token + "; token=" + Token), false,
                http::status::unauthorized},
        Refusal{"a foreign host with the token",
                {.target = "/ws", .host = "attacker.example:8470", .origin = "http://127.0.0.1:8470", .upgrade = true},
                true,
                http::status::forbidden},
        Refusal{"a foreign host for the page", {.host = "attacker.example"}, false, http::status::forbidden},
        Refusal{"the loopback host on another port", {.host = "127.0.0.1:8471"}, false, http::status::forbidden},
        Refusal{"the loopback host without a port", {.host = "127.0.0.1"}, false, http::status::forbidden},
        Refusal{"a host that only begins alike", {.host = "localhost:84701"}, false, http::status::forbidden},
        Refusal{"no host", {.host = ""}, false, http::status::forbidden},
        Refusal{"a post", {.method = http::verb::post}, false, http::status::method_not_allowed},
        Refusal{"an unknown path", {.target = "/etc/passwd"}, false, http::status::not_found},
        Refusal{"a path that climbs", {.target = "/../app.js"}, false, http::status::not_found},
        Refusal{"the socket without an upgrade", {.target = "/ws"}, true, http::status::bad_request},
        Refusal{"the socket from a foreign origin", SocketFrom("http://attacker.example"), true,
                http::status::forbidden},
        Refusal{"the socket from a foreign origin on the port", SocketFrom("http://attacker.example:8470"), true,
                http::status::forbidden},
        Refusal{"the socket from the null origin", SocketFrom("null"), true, http::status::forbidden},
        Refusal{"the socket from another loopback port", SocketFrom("http://127.0.0.1:8471"), true,
                http::status::forbidden},
        Refusal{"the socket from an https origin", SocketFrom("https://127.0.0.1:8470"), true, http::status::forbidden},
        Refusal{"the socket without an origin", {.target = "/ws", .upgrade = true}, true, http::status::forbidden}),
    [](const auto& info) { return TestSupport::CaseName(info.param.name); });

TEST_F(AGate, SendsTheSecurityHeadersWithEveryResponse)
{
    // Mixes served files with refusals: the foreign host, the socket without a token and the
    // unknown path must carry the same headers as the page.
    for (const Sent& sent :
         {Sent{}, Sent{.host = "attacker.example"}, Sent{.target = "/app.js"}, Socket, Sent{.target = "/nothing"}}) {
        const Response response = gate.Handle(Make(sent)).response;
        // Copied into a string because Beast returns the header value as a view.
        const std::string policy(response["Content-Security-Policy"]);
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
        // The semicolon is part of the check: a further source after 'self' would come before it
        // and make the search fail.
        EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
        EXPECT_NE(policy.find("style-src 'self';"), std::string::npos) << policy;
        // Both loopback names are listed because the page can be opened under either one and has
        // to reach its WebSocket from there.
        EXPECT_NE(policy.find("connect-src ws://127.0.0.1:8470 ws://localhost:8470;"), std::string::npos) << policy;
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
        // Rules out keywords such as 'unsafe-inline' and 'unsafe-eval' in any directive.
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
        EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(response[http::field::cache_control], "no-store");
        EXPECT_EQ(response["Referrer-Policy"], "no-referrer");
    }
}

} // namespace
