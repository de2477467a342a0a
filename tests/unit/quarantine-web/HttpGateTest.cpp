/*
 * Checks how HttpGate answers requests: which ones get a page, a session cookie or a WebSocket
 * upgrade, and which are refused with what status. Each test describes a request as a Sent, Make
 * turns it into a Beast request, and gate.Handle returns a verdict holding a response and an
 * upgrade flag. The usual path is to trade the token for a session cookie through LogIn and then
 * send that cookie with later requests. No socket is opened, and the gate is built anew for each
 * test, so sessions do not carry over.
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

// The parentheses matter: with braces the string would be built from a list of two characters
// instead of 64 repeated ones.
const std::string Token(64, 'a');
constexpr unsigned short Port = 8470;

// The defaults describe a plain GET of the start page from the gate's own host without a session,
// so a case names only what differs. Designated initializers must follow the order of these
// fields.
struct Sent {
    std::string target = "/";
    std::string host = "127.0.0.1:8470";
    std::string cookie = "";
    std::string origin = "";
    bool upgrade = false;
    http::verb method = http::verb::get;
};

Request Make(const Sent& sent)
{
    // Beast writes the HTTP version as a number, 11 for HTTP/1.1.
    Request request{sent.method, sent.target, 11};
    // An empty host, cookie or origin leaves the header out altogether instead of sending it
    // blank; the cases without a host or an origin depend on this.
    if (!sent.host.empty()) {
        request.set(http::field::host, sent.host);
    }
    if (!sent.cookie.empty()) {
        request.set(http::field::cookie, sent.cookie);
    }
    if (!sent.origin.empty()) {
        request.set(http::field::origin, sent.origin);
    }
    if (sent.upgrade) {
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        request.set(http::field::sec_websocket_version, "13");
    }
    return request;
}

class AGate : public ::testing::Test {
protected:
    HttpGate gate{Token, Port};

    // Trades the token for a session; gives the Cookie header that carries it.
    std::string LogIn()
    {
        const auto verdict = gate.Handle(Make({.target = "/?token=" + Token}));
        const std::string cookie(verdict.response[http::field::set_cookie]);
        // Keeps the name and value and drops the attributes: "qw_session=x; HttpOnly" becomes
        // "qw_session=x". Had the gate set no cookie, the result would be empty and Make would
        // send no Cookie header.
        return cookie.substr(0, cookie.find(';'));
    }
};

TEST_F(AGate, TradesTheTokenForAnHttpOnlyStrictCookieAndRedirectsToTheCleanAddress)
{
    EXPECT_EQ(gate.AccessUrl(), "http://127.0.0.1:8470/?token=" + Token);
    const auto verdict = gate.Handle(Make({.target = "/?token=" + Token}));
    EXPECT_FALSE(verdict.upgrade);
    EXPECT_EQ(verdict.response.result(), http::status::see_other);
    // The redirect target no longer carries the token, so the page is then loaded from an address
    // without it.
    EXPECT_EQ(verdict.response[http::field::location], "/");
    const std::string cookie(verdict.response[http::field::set_cookie]);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for a prefix.
    EXPECT_EQ(cookie.rfind("qw_session=", 0), 0u) << cookie;
    EXPECT_EQ(cookie.find(Token), std::string::npos) << "the session cookie must not be the token";
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; Path=/"), std::string::npos) << cookie;

    const std::string session = cookie.substr(0, cookie.find(';'));
    // Another cookie stands in front, so the gate has to pick its own out of the list and cannot
    // rely on the header beginning with it.
    const auto page = gate.Handle(Make({.cookie = "theme=dark; " + session}));
    EXPECT_EQ(page.response.result(), http::status::ok);
    EXPECT_EQ(page.response[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(page.response.body().find("<script type=\"module\" src=\"/app.js\">"), std::string::npos);
    for (const char* asset : {"/app.js", "/app.css", "/favicon.svg"}) {
        EXPECT_EQ(gate.Handle(Make({.target = asset, .cookie = session})).response.result(), http::status::ok) << asset;
    }
}

TEST_F(AGate, AcceptsTheWebSocketOfAPageWithASessionFromItsOwnOrigin)
{
    const std::string session = LogIn();
    for (const char* origin : {"http://127.0.0.1:8470", "http://localhost:8470"}) {
        const auto verdict = gate.Handle(Make({.target = "/ws", .cookie = session, .origin = origin, .upgrade = true}));
        EXPECT_TRUE(verdict.upgrade) << origin;
    }
    EXPECT_TRUE(gate.Handle(Make({.target = "/ws",
                                  .host = "localhost:8470",
                                  .cookie = session,
                                  .origin = "http://localhost:8470",
                                  .upgrade = true}))
                    .upgrade);
}

struct Refusal {
    std::string name;
    Sent sent;
    // When set, the test logs in first and puts that session in place of the cookie given in sent,
    // so the refusal has a cause other than a missing session.
    bool withSession;
    http::status status;
};

class ARefusedRequest : public AGate, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ARefusedRequest, GetsItsStatusAndNoUpgrade)
{
    Sent sent = GetParam().sent;
    if (GetParam().withSession) {
        sent.cookie = LogIn();
    }
    const auto verdict = gate.Handle(Make(sent));
    EXPECT_FALSE(verdict.upgrade);
    EXPECT_EQ(verdict.response.result(), GetParam().status) << verdict.response.body();
    EXPECT_FALSE(verdict.response.body().empty()) << "a refusal says why";
    // Beast gives an empty value for an absent field, so this shows that a refused request is not
    // handed a session, even if it carried the right token.
    EXPECT_TRUE(verdict.response[http::field::set_cookie].empty());
}

// Has to stay below Token, because objects in one source file are initialised in the order of
// their definitions.
const std::string WithToken = "/?token=" + Token;

// The expected statuses also fix the order of the checks. A foreign host gets 403 even with the
// right token or a session, so the host counts before either. A socket with a good origin but no
// session gets 401. Near misses guard against loose comparison: "localhost:84701" begins with
// "localhost:8470", the shorter token is the right one less its first character, and the https
// origin differs only in its scheme.
INSTANTIATE_TEST_SUITE_P(
    Cases, ARefusedRequest,
    ::testing::Values(
        Refusal{"the page without a session", {}, false, http::status::unauthorized},
        Refusal{"a script without a session", {.target = "/app.js"}, false, http::status::unauthorized},
        Refusal{"the socket without a session",
                {.target = "/ws", .origin = "http://127.0.0.1:8470", .upgrade = true},
                false,
                http::status::unauthorized},
        Refusal{"a wrong token", {.target = "/?token=" + std::string(64, 'b')}, false, http::status::unauthorized},
        Refusal{"a shorter token", {.target = "/?token=" + Token.substr(1)}, false, http::status::unauthorized},
        Refusal{"an empty token", {.target = "/?token="}, false, http::status::unauthorized},
        Refusal{"the token on another path", {.target = "/app.js?token=" + Token}, false, http::status::unauthorized},
        Refusal{"a forged cookie", {.cookie = "qw_session=" + std::string(64, '0')}, false, http::status::unauthorized},
        Refusal{"the token as a cookie", {.cookie = "qw_session=" + Token}, false, http::status::unauthorized},
        Refusal{"a foreign host with the token",
                {.target = WithToken, .host = "attacker.example:8470"},
                false,
                http::status::forbidden},
        Refusal{"a foreign host with a session", {.host = "attacker.example"}, true, http::status::forbidden},
        Refusal{"the loopback host on another port",
                {.target = WithToken, .host = "127.0.0.1:8471"},
                false,
                http::status::forbidden},
        Refusal{"the loopback host without a port",
                {.target = WithToken, .host = "127.0.0.1"},
                false,
                http::status::forbidden},
        Refusal{"a host that only begins alike",
                {.target = WithToken, .host = "localhost:84701"},
                false,
                http::status::forbidden},
        Refusal{"no host", {.target = WithToken, .host = ""}, false, http::status::forbidden},
        Refusal{"a post", {.method = http::verb::post}, true, http::status::method_not_allowed},
        Refusal{"an unknown path", {.target = "/etc/passwd"}, true, http::status::not_found},
        Refusal{"a path that climbs", {.target = "/../app.js"}, true, http::status::not_found},
        Refusal{"the socket without an upgrade", {.target = "/ws"}, true, http::status::bad_request},
        Refusal{"the socket from a foreign origin",
                {.target = "/ws", .origin = "http://attacker.example", .upgrade = true},
                true,
                http::status::forbidden},
        Refusal{"the socket from a foreign origin on the port",
                {.target = "/ws", .origin = "http://attacker.example:8470", .upgrade = true},
                true,
                http::status::forbidden},
        Refusal{"the socket from the null origin",
                {.target = "/ws", .origin = "null", .upgrade = true},
                true,
                http::status::forbidden},
        Refusal{"the socket from another loopback port",
                {.target = "/ws", .origin = "http://127.0.0.1:8471", .upgrade = true},
                true,
                http::status::forbidden},
        Refusal{"the socket from an https origin",
                {.target = "/ws", .origin = "https://127.0.0.1:8470", .upgrade = true},
                true,
                http::status::forbidden},
        Refusal{"the socket without an origin", {.target = "/ws", .upgrade = true}, true, http::status::forbidden}),
    [](const auto& info) { return TestSupport::CaseName(info.param.name); });

TEST_F(AGate, SendsTheSecurityHeadersWithEveryResponse)
{
    const std::string session = LogIn();
    // The five requests cover different outcomes: 401 without a session, 403 for the foreign host,
    // 200 for the page and for the script, and the redirect that follows the token. The headers
    // must therefore be set on refusals and redirects too.
    for (const Sent& sent : {Sent{}, Sent{.host = "attacker.example"}, Sent{.cookie = session},
                             Sent{.target = "/app.js", .cookie = session}, Sent{.target = "/?token=" + Token}}) {
        const Response response = gate.Handle(Make(sent)).response;
        const std::string policy(response["Content-Security-Policy"]);
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
        // The semicolon is part of the search, so a further source added after 'self' would make
        // this fail.
        EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
        EXPECT_NE(policy.find("style-src 'self';"), std::string::npos) << policy;
        EXPECT_NE(policy.find("connect-src ws://127.0.0.1:8470 ws://localhost:8470;"), std::string::npos) << policy;
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
        // Rules out keywords such as 'unsafe-inline' and 'unsafe-eval' in any directive.
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
        EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(response[http::field::cache_control], "no-store");
        EXPECT_EQ(response["Referrer-Policy"], "no-referrer");
    }
}

TEST_F(AGate, GivesEachLogInItsOwnSessionAndForgetsTheOldestBeyondItsLimit)
{
    const std::string first = LogIn();
    const std::string second = LogIn();
    EXPECT_NE(first, second);
    // Counting from 1 adds MaxSessions - 1 log-ins to the two above, one more than the limit in
    // total. With a limit of 3 there would be 2 more, making 4, so just the first session has to
    // go and the second must still work.
    for (std::size_t i = 1; i < HttpGate::MaxSessions; ++i) {
        LogIn();
    }
    EXPECT_EQ(gate.Handle(Make({.cookie = first})).response.result(), http::status::unauthorized);
    EXPECT_EQ(gate.Handle(Make({.cookie = second})).response.result(), http::status::ok);
}

} // namespace
