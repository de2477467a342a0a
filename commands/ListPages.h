#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "IQuarantine.h"

namespace CorviskCommands {

// The room a list page is built in: its tree and the room for its payload
// text. A page built in room that held an earlier page reuses that page's
// nodes, keys and value buffers, where a new tree makes and later frees
// some twenty-five blocks per entry.
struct ListPage {
    boost::property_tree::wptree list;
    std::wstring text;
};

// Keeps the room of finished pages for the next ones. Any thread may take
// and give back, several at once. What it keeps is bounded: MaxKept pages,
// none of more than MaxKeptEntries entries, no text room of more than
// MaxKeptText characters; larger room is freed when its page is done.
//
// Kept room, not a new tree and text per page, because the page pays for
// it: a page of 500 entries through the host took 1.05 ms p50 with it
// against 1.60 ms with a new tree and text per page (-34%; bench_load, 1
// client, scripts/bench-ab over 6 interleaved rounds of both builds), its
// in-process build 0.71 against 1.43 ms (store_bench HandleGetFiles). The
// list and its text alone take 0.51 against 1.08 ms (store_bench
// ListPageKeptRoom and ListPageFreshTree; scripts/bench shows the pair and
// the page build either way).
class ListPages : public std::enable_shared_from_this<ListPages> {
public:
    static constexpr std::size_t MaxKept = 4;
    static constexpr std::size_t MaxKeptEntries = 1024;
    static constexpr std::size_t MaxKeptText = std::size_t{512} * 1024;

    ListPages() { kept.reserve(MaxKept); }

    // Room for a page of about `entries` entries: the kept room whose list is
    // the smallest that holds them, else the largest kept, else new room. Its
    // list and text hold what they held; the caller overwrites them. The room
    // comes back when the last copy of the pointer goes; when this object is
    // gone by then, the room is freed instead.
    std::shared_ptr<ListPage> Take(std::size_t entries);

private:
    void GiveBack(ListPage* page);

    std::mutex mutex;
    std::vector<std::unique_ptr<ListPage>> kept;
};

// Gives the page's list one entry per item, in order: the five members id,
// filename, timestamp, clean and type, each a plain value. Entries the list
// holds from an earlier page are reused where they have that shape; the
// rest are made, and entries beyond the items go.
void FillListPage(ListPage& page, const Nimbex::Utilities::IQuarantine::ItemList& items);

} // namespace CorviskCommands
