/*
 * Lends out page room and takes it back through the deleter of the shared pointer, so callers
 * never return it by hand. The mutex guards only the list of kept pages; new room is made outside
 * the lock.
 */
#include "commands/ListPages.h"

#include <utility>

namespace CorviskCommands {

// With 50, 500 and 800 entries kept, a request for 400 takes the 500 and one for 900 takes the
// 800.
std::shared_ptr<ListPage> ListPages::Take(std::size_t entries)
{
    std::unique_ptr<ListPage> page;
    {
        std::lock_guard lock(mutex);
        auto best = kept.end();
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            const std::size_t size = (*it)->list.size();
            if (best == kept.end()) {
                best = it;
                continue;
            }
            const std::size_t bestSize = (*best)->list.size();
            // The smallest that holds the entries; while none does, the largest.
            if (size >= entries ? bestSize < entries || size < bestSize : bestSize < entries && size > bestSize) {
                best = it;
            }
        }
        if (best != kept.end()) {
            page = std::move(*best);
            kept.erase(best);
        }
    }
    if (!page) {
        page = std::make_unique<ListPage>();
    }
    // Weak, so that a page still in use does not keep this object alive.
    std::weak_ptr<ListPages> owner = weak_from_this();
    return std::shared_ptr<ListPage>(page.release(), [owner](ListPage* done) {
        if (const auto pages = owner.lock()) {
            pages->GiveBack(done);
        } else {
            delete done;
        }
    });
}

void ListPages::GiveBack(ListPage* done)
{
    std::unique_ptr<ListPage> page(done);
    if (page->list.size() > MaxKeptEntries) {
        return;
    }
    if (page->text.capacity() > MaxKeptText) {
        // Assigning an empty string would keep the room; a swap frees it.
        std::wstring().swap(page->text);
    }
    std::lock_guard lock(mutex);
    // When the list is full, the page is freed on return, after the lock is released.
    if (kept.size() < MaxKept) {
        kept.push_back(std::move(page));
    }
}

} // namespace CorviskCommands
