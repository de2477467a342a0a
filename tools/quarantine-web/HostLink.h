#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

namespace QuarantineWeb {

// The gateway's one connection to bus-host's socket: lines out, lines in.
// When the host is not there, or goes away, it says so and tries again
// every `retry`. Runs on the io_context's thread; callbacks come from it.
class HostLink {
public:
    struct Callbacks {
        std::function<void(std::string line)> line;
        std::function<void()> connected;
        std::function<void(const std::string& reason)> lost; // also when a connection attempt fails
    };
    static constexpr std::size_t MaxLine = 16u << 20;

    HostLink(boost::asio::io_context& io, std::string socketPath, Callbacks callbacks,
             std::chrono::milliseconds retry = std::chrono::seconds(1));

    void Start();
    void Stop();
    bool Connected() const { return connected; }
    // Queues the line (a newline is added); dropped when not connected.
    void Send(std::string line);

private:
    void Connect();
    void Read();
    void Write();
    void Fail(const std::string& reason);

    boost::asio::local::stream_protocol::socket socket;
    boost::asio::steady_timer timer;
    std::string path;
    Callbacks callbacks;
    std::chrono::milliseconds retry;
    std::string input;
    std::deque<std::string> output;
    bool connected = false;
    bool writing = false;
    bool stopped = false;
    bool reportedLoss = false;
    unsigned generation = 0; // completions of an older connection are ignored
};

} // namespace QuarantineWeb
