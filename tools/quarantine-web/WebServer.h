#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "HttpGate.h"
#include "Hub.h"

namespace QuarantineWeb {

// Accepts HTTP connections on the loopback address, answers them through
// the gate and turns the accepted upgrades into pages of the hub. Every
// limit here keeps one page or client from holding the gateway: a request's
// head and body sizes, a page's message size and its backlog of unsent
// messages, the number of pages.
//
// A connection that is no page yet has not shown the access token: it gets
// UnauthenticatedTime for each request and its response, and at most
// MaxUnauthenticated such connections are open; one more makes the oldest
// go. So whoever holds many connections without the token only hastens the
// end of their own, and a page that opens one with the token gets in.
class WebServer {
public:
    static constexpr std::size_t MaxUnauthenticated = 64;
    static constexpr std::chrono::seconds UnauthenticatedTime{5};
    static constexpr std::size_t MaxPages = 32;
    static constexpr std::size_t MaxPageMessage = 1u << 20;
    static constexpr std::size_t MaxPageBacklog = 4096;

    // Binds 127.0.0.1:port (0: a free port); throws boost::system::system_error.
    WebServer(boost::asio::io_context& io, unsigned short port, Hub& hub);

    unsigned short Port() const;
    // Starts accepting; the gate decides every request.
    void Start(HttpGate& gate);
    void Stop();

    // Connections open that are no page (yet).
    std::size_t Unauthenticated() const;

    class Waiting;

private:
    void Accept();

    boost::asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<Waiting> waiting;
    Hub& hub;
    HttpGate* gate = nullptr;
};

} // namespace QuarantineWeb
