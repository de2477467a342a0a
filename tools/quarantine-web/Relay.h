#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuarantineWeb {

using PageId = std::uint64_t;

// What goes between the pages and the host. A page's command is checked
// (one JSON object, type "command", a documented name, a text id, an object
// payload, a text password) and sent on with only those members, an id of
// the gateway's own, so that two pages' ids cannot collide, and with a
// password the page's throttle subject ("page-N"); the host's reply
// goes back to the page that asked, with the page's id; events go to every
// page. Anything else a page sends gets an error reply in the host's shape.
// Used from one thread.
class Relay {
public:
    static constexpr std::size_t MaxPendingPerPage = 100;
    static constexpr std::size_t MaxIdLength = 256;

    // Either a line for the host or an error reply for the page.
    struct PageResult {
        std::optional<std::string> hostLine;
        std::optional<std::string> reply;
    };
    PageResult FromPage(PageId page, std::string_view text, bool hostConnected);

    // A line from the host: to one page, or to every page (no page), or to
    // nobody (a reply for a page that has gone, or a line that is no message).
    struct Delivery {
        std::optional<PageId> page;
        std::string text;
    };
    std::optional<Delivery> FromHost(std::string_view line);

    // Forgets the page's commands; their replies go nowhere.
    void PageGone(PageId page);
    // Error replies for every command the host will not answer now.
    std::vector<Delivery> HostGone();

    std::size_t Pending() const { return pending.size(); }

    // True for the commands that pages may send.
    static bool IsRelayed(std::string_view name);
    // A reply in the host's shape that says the command failed.
    static std::string ErrorReply(std::string_view name, std::string_view id, std::string_view message);

private:
    struct Waiting {
        PageId page;
        std::string id;
        std::string name;
    };
    std::map<std::string, Waiting> pending; // by the gateway's id
    std::map<PageId, std::size_t> perPage;
    std::uint64_t counter = 0;

    void Forget(std::map<std::string, Waiting>::iterator entry);
};

} // namespace QuarantineWeb
