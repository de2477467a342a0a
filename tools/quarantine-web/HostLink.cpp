/*
 * Keeps one local stream connection open and moves newline-ended lines over it, with at most one
 * read and one write under way. A successful Connect starts the read loop; errors go to Fail,
 * which closes the socket and arms the timer that leads back to Connect. Socket handlers remember
 * the generation they were started in and return untouched when it has moved on or the link is
 * stopped.
 */
#include "HostLink.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace QuarantineWeb {

namespace asio = boost::asio;
using boost::system::error_code;

HostLink::HostLink(asio::io_context& io, std::string socketPath, Callbacks callbacks, std::chrono::milliseconds retry)
    : socket(io), timer(io), path(std::move(socketPath)), callbacks(std::move(callbacks)), retry(retry)
{
}

void HostLink::Start()
{
    stopped = false;
    Connect();
}

void HostLink::Stop()
{
    stopped = true;
    timer.cancel();
    error_code ignored;
    socket.close(ignored);
    connected = false;
}

void HostLink::Connect()
{
    // A retry handler that was already queued when Stop cancelled the timer still arrives without
    // an error, so the flag is tested here as well.
    if (stopped) {
        return;
    }
    const unsigned current = ++generation;
    error_code ignored;
    socket.close(ignored);
    socket.async_connect(asio::local::stream_protocol::endpoint(path), [this, current](error_code error) {
        if (current != generation || stopped) {
            return;
        }
        if (error) {
            Fail("cannot reach the quarantine service at " + path + ": " + error.message());
            return;
        }
        connected = true;
        reportedLoss = false;
        // Half a line or queued commands from the previous connection must not run into the new
        // one.
        input.clear();
        output.clear();
        writing = false;
        if (callbacks.connected) {
            callbacks.connected();
        }
        Read();
    });
}

void HostLink::Read()
{
    const unsigned current = generation;
    // A line that fills the buffer to MaxLine without a newline ends in an error, and so in Fail.
    asio::async_read_until(
        socket, asio::dynamic_buffer(input, MaxLine), '\n', [this, current](error_code error, std::size_t length) {
            if (current != generation || stopped) {
                return;
            }
            if (error) {
                Fail(error == asio::error::eof ? "the quarantine service closed the connection"
                                               : "lost the connection to the quarantine service: " + error.message());
                return;
            }
            // The length includes the newline: for "ab\ncd" it is 3, the line is "ab", and "cd"
            // stays in input for the next read.
            std::string line = input.substr(0, length - 1);
            input.erase(0, length);
            if (callbacks.line) {
                callbacks.line(std::move(line));
            }
            // The callback may have stopped the link, so reading goes on only if this connection
            // still stands.
            if (current == generation && connected) {
                Read();
            }
        });
}

void HostLink::Send(std::string line)
{
    if (!connected) {
        return;
    }
    output.push_back(std::move(line) + '\n');
    if (!writing) {
        Write();
    }
}

void HostLink::Write()
{
    writing = true;
    const unsigned current = generation;
    // The buffer only points at the front string, which therefore stays queued until the write
    // completes; push_back on a deque does not move it. Overlapping writes could mix the bytes of
    // two lines, hence the writing flag.
    asio::async_write(socket, asio::buffer(output.front()), [this, current](error_code error, std::size_t) {
        if (current != generation || stopped) {
            return;
        }
        if (error) {
            Fail("lost the connection to the quarantine service: " + error.message());
            return;
        }
        output.pop_front();
        writing = false;
        if (!output.empty()) {
            Write();
        }
    });
}

void HostLink::Fail(const std::string& reason)
{
    const bool wasConnected = connected;
    // The state is cleared before the callback runs, so Connected() already answers false inside
    // it.
    connected = false;
    writing = false;
    output.clear();
    ++generation;
    error_code ignored;
    socket.close(ignored);
    // One report per loss: a host that stays away is not reported every retry.
    if ((wasConnected || !reportedLoss) && callbacks.lost) {
        reportedLoss = true;
        callbacks.lost(reason);
    }
    timer.expires_after(retry);
    timer.async_wait([this](error_code error) {
        if (!error) {
            Connect();
        }
    });
}

} // namespace QuarantineWeb
