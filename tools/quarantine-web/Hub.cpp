/*
 * Keeps the list of attached pages and passes messages between them and the host link, leaving
 * checks and id translation to the relay. Host state changes arrive through the link's callbacks
 * and are broadcast to the pages, except during the start phase, when they are held back. That
 * phase ends at the first connection or when the start timer runs out.
 */
#include "Hub.h"

#include <iostream>

#include <nlohmann/json.hpp>

namespace QuarantineWeb {

// The callbacks capture this, so a Hub must stay at its address while the link can call it.
// socketPath is declared before host and is therefore copied before the parameter is moved from.
Hub::Hub(boost::asio::io_context& io, std::string socketPath, std::chrono::milliseconds startWait)
    : socketPath(socketPath),
      host(io, std::move(socketPath),
           HostLink::Callbacks{[this](std::string line) { FromHost(std::move(line)); }, [this] { HostUp(); },
                               [this](const std::string& reason) { HostDown(reason); }}),
      startTimer(io), startWait(startWait)
{
}

void Hub::Start()
{
    starting = true;
    startTimer.expires_after(startWait);
    startTimer.async_wait([this](boost::system::error_code error) {
        // Cancelling the timer also completes this wait, but with an error, which must not count
        // as the time having run out.
        if (!error) {
            StartWaitOver();
        }
    });
    host.Start();
}

void Hub::Stop()
{
    startTimer.cancel();
    host.Stop();
}

PageId Hub::Attach(std::weak_ptr<PageSink> page)
{
    const PageId id = next++;
    pages.emplace(id, std::move(page));
    // During the start phase the page is told nothing yet; the broadcast that ends the phase
    // reaches it.
    if (!starting) {
        Send(id, StateMessage());
    }
    return id;
}

void Hub::Detach(PageId page)
{
    pages.erase(page);
    relay.PageGone(page);
}

void Hub::FromPage(PageId page, std::string_view text)
{
    const auto result = relay.FromPage(page, text, host.Connected());
    if (result.hostLine) {
        host.Send(*result.hostLine);
    }
    if (result.reply) {
        Send(page, *result.reply);
    }
}

void Hub::FromHost(std::string line)
{
    auto delivery = relay.FromHost(line);
    if (!delivery) {
        return;
    }
    if (delivery->page) {
        Send(*delivery->page, std::move(delivery->text));
    } else {
        Broadcast(delivery->text);
    }
}

void Hub::HostUp()
{
    starting = false;
    startTimer.cancel();
    lastReason.clear();
    std::cout << "quarantine-web: connected to the quarantine service" << std::endl;
    Broadcast(StateMessage());
}

void Hub::HostDown(const std::string& reason)
{
    lastReason = reason;
    // Attempts may fail many times while starting; waitSaid keeps the terminal to one line.
    if (starting) {
        if (!waitSaid) {
            waitSaid = true;
            std::cout << "quarantine-web: waiting for the quarantine service at " << socketPath << " to start"
                      << std::endl;
        }
        return;
    }
    std::cout << "quarantine-web: " << reason << "; trying again" << std::endl;
    // Commands still waiting are answered first, then all pages hear the new state.
    for (auto& reply : relay.HostGone()) {
        Send(*reply.page, std::move(reply.text));
    }
    Broadcast(StateMessage());
}

// The host did not come within startWait: from now on it is unreachable.
void Hub::StartWaitOver()
{
    if (!starting) {
        return;
    }
    // Must be cleared before HostDown, which would otherwise take its waiting branch and report
    // nothing.
    starting = false;
    if (!host.Connected()) {
        HostDown(lastReason);
    }
}

std::string Hub::StateMessage() const
{
    nlohmann::ordered_json state = {{"type", "gateway"}, {"name", "gateway.host"}};
    state["payload"] = {{"connected", host.Connected()}, {"message", lastReason}};
    return state.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Hub::Send(PageId page, std::string text)
{
    const auto it = pages.find(page);
    if (it == pages.end()) {
        return;
    }
    // The hub does not own the pages: one already destroyed but not yet detached is skipped.
    if (const auto sink = it->second.lock()) {
        sink->Deliver(std::move(text));
    }
}

void Hub::Broadcast(const std::string& text)
{
    // Deliver must not call Detach directly, because erasing the current entry would break this
    // loop.
    for (const auto& [id, page] : pages) {
        if (const auto sink = page.lock()) {
            sink->Deliver(text);
        }
    }
}

} // namespace QuarantineWeb
