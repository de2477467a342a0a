#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "HostLink.h"
#include "Relay.h"

namespace QuarantineWeb {

// Where a page's messages go: its WebSocket.
class PageSink {
public:
    virtual ~PageSink() = default;
    virtual void Deliver(std::string text) = 0;
};

// Joins the pages and the host: page commands through the relay to the host,
// replies to their page, events and the host's state to every page. A page
// hears the host's state as a message of type "gateway":
//   {"type": "gateway", "name": "gateway.host", "payload": {"connected": true|false, "message": "..."}}
// While the host has not been reached since the gateway started (it is
// still starting, as under scripts/run), for at most startWait, the gateway
// says it waits instead of reporting the host unreachable, and a page hears
// no state yet (it shows that it is connecting). Used from the io_context's
// thread.
class Hub {
public:
    Hub(boost::asio::io_context& io, std::string socketPath,
        std::chrono::milliseconds startWait = std::chrono::seconds(30));

    void Start();
    void Stop();

    PageId Attach(std::weak_ptr<PageSink> page);
    void Detach(PageId page);
    void FromPage(PageId page, std::string_view text);
    std::size_t Pages() const { return pages.size(); }

private:
    void FromHost(std::string line);
    void HostUp();
    void HostDown(const std::string& reason);
    void Send(PageId page, std::string text);
    void Broadcast(const std::string& text);
    std::string StateMessage() const;

    void StartWaitOver();

    Relay relay;
    std::string socketPath;
    HostLink host;
    boost::asio::steady_timer startTimer;
    std::chrono::milliseconds startWait;
    bool starting = true;  // the host was never reached and startWait is not over
    bool waitSaid = false; // the terminal was told that the gateway waits
    std::map<PageId, std::weak_ptr<PageSink>> pages;
    PageId next = 1;
    std::string lastReason = "connecting to the quarantine service";
};

} // namespace QuarantineWeb
