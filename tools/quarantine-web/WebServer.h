#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "HttpGate.h"
#include "Hub.h"

namespace QuarantineWeb {

// Accepts HTTP connections on the loopback address, answers them through
// the gate and turns the accepted upgrades into pages of the hub. Every
// limit here keeps one page or client from holding the gateway: a request's
// head and body sizes, idle time, a page's message size and its backlog of
// unsent messages, the number of connections.
class WebServer {
public:
    static constexpr std::size_t MaxConnections = 64;
    static constexpr std::size_t MaxPages = 32;
    static constexpr std::size_t MaxPageMessage = 1u << 20;
    static constexpr std::size_t MaxPageBacklog = 4096;

    // Binds 127.0.0.1:port (0: a free port); throws boost::system::system_error.
    WebServer(boost::asio::io_context& io, unsigned short port, Hub& hub);

    unsigned short Port() const;
    // Starts accepting; the gate decides every request.
    void Start(HttpGate& gate);
    void Stop();

private:
    void Accept();

    boost::asio::ip::tcp::acceptor acceptor;
    Hub& hub;
    HttpGate* gate = nullptr;
};

} // namespace QuarantineWeb
