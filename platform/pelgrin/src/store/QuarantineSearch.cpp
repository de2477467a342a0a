// Searching the list: filters, an order and a page, answered from the items
// in memory under the list's shared lock.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "ItemSearch.h"
#include "QuarantineImpl.h"

namespace Nimbex::Utilities {

namespace {

using Query = Quarantine::SearchQuery;

// An item that passed the filters, with its place in the list for equal keys.
struct Hit {
    const QuarantineItem* item;
    const StoreDetail::ItemPtr* shared;
    std::size_t position;
};

// True when a comes before b in the query's order without reverse.
bool Before(Query::Order order, const Hit& a, const Hit& b)
{
    switch (order) {
    case Query::Order::Name: {
        const auto x = a.item->SourceFileNameText();
        const auto y = b.item->SourceFileNameText();
        if (ItemSearch::LessIgnoringAsciiCase(x, y)) {
            return true;
        }
        if (ItemSearch::LessIgnoringAsciiCase(y, x)) {
            return false;
        }
        break;
    }
    case Query::Order::Threat: {
        const auto x = a.item->ThreatNameText();
        const auto y = b.item->ThreatNameText();
        if (ItemSearch::LessIgnoringAsciiCase(x, y)) {
            return true;
        }
        if (ItemSearch::LessIgnoringAsciiCase(y, x)) {
            return false;
        }
        break;
    }
    case Query::Order::Size:
        if (a.item->GetSize() != b.item->GetSize()) {
            return a.item->GetSize() > b.item->GetSize();
        }
        break;
    case Query::Order::Time:
        break;
    }
    return a.position < b.position;
}

// Asks the processor to fetch the memory at address ahead of its use.
inline void Prefetch(const void* address)
{
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

} // namespace

Quarantine::SearchResult Quarantine::Search(const SearchQuery& query)
{
    impl->EnsureLoaded(*this);
    ItemSearch::Matcher text(query.text);
    ItemSearch::Matcher threat(query.threat);
    SearchResult result;
    std::vector<Hit> hits;
    std::shared_lock lock(impl->mutex);
    result.total = impl->items.Size();
    hits.reserve(query.text.empty() && query.threat.empty() ? result.total : result.total / 8);
    // The items lie apart in memory, each with its texts in a block of its
    // own: the scan is bound by fetching them. Taken in list order into one
    // array first, the items a few places ahead are prefetched, and their
    // texts once the item itself has arrived.
    std::vector<const StoreDetail::ItemPtr*> listed;
    listed.reserve(result.total);
    impl->items.ForEachShared([&](const StoreDetail::ItemPtr& shared) { listed.push_back(&shared); });
    constexpr std::size_t ItemsAhead = 16;
    constexpr std::size_t TextsAhead = 8;
    for (std::size_t at = 0; at < listed.size(); ++at) {
        if (at + ItemsAhead < listed.size()) {
            Prefetch(listed[at + ItemsAhead]->get());
        }
        if (at + TextsAhead < listed.size()) {
            Prefetch((*listed[at + TextsAhead])->SourceFileNameText().data());
        }
        const StoreDetail::ItemPtr& shared = *listed[at];
        const QuarantineItem& item = *shared;
        const std::int64_t seconds = item.GetTimeStamp().ToUnixSeconds();
        if ((query.clean && item.IsClean() != *query.clean) || (query.type && item.GetType() != *query.type) ||
            (query.since && seconds < *query.since) || (query.until && seconds > *query.until) ||
            !threat.In(item.ThreatNameText())) {
            continue;
        }
        if (!text.Empty() && !text.In(item.SourceFileNameText()) && !text.In(item.OriginalPathBytes()) &&
            !text.In(item.ThreatNameText())) {
            continue;
        }
        hits.push_back({&item, &shared, at});
    }
    result.matched = hits.size();
    if (query.start >= hits.size() || query.count == 0) {
        return result;
    }
    const std::size_t end = query.start + std::min(query.count, hits.size() - query.start);
    // The list is in time order already; other orders sort only as far as
    // the page reaches.
    if (query.order == Query::Order::Time) {
        if (query.reverse) {
            std::reverse(hits.begin(), hits.end());
        }
    } else {
        const auto order = query.order;
        const auto before = [order, reverse = query.reverse](const Hit& a, const Hit& b) {
            return reverse ? Before(order, b, a) : Before(order, a, b);
        };
        const auto stop = hits.begin() + static_cast<std::ptrdiff_t>(end);
        std::partial_sort(hits.begin(), stop, hits.end(), before);
    }
    result.page.reserve(end - query.start);
    for (std::size_t i = query.start; i < end; ++i) {
        result.page.push_back(*hits[i].shared);
    }
    return result;
}

} // namespace Nimbex::Utilities
