// The room of finished list pages: which kept room a new page gets, and what
// is not kept.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/ListPages.h"

namespace {

using CorviskCommands::ListPage;
using CorviskCommands::ListPages;
using Tree = boost::property_tree::wptree;

// Fills the page's list with `entries` entries; the size tells rooms apart.
void Fill(ListPage& page, std::size_t entries)
{
    page.list.clear();
    for (std::size_t i = 0; i < entries; ++i) {
        page.list.push_back(Tree::value_type(L"", Tree(L"x")));
    }
}

// Rooms of these sizes, given back in this order.
std::shared_ptr<ListPages> Kept(const std::vector<std::size_t>& sizes)
{
    auto pages = std::make_shared<ListPages>();
    std::vector<std::shared_ptr<ListPage>> taken;
    for (const auto size : sizes) {
        taken.push_back(pages->Take(size));
        Fill(*taken.back(), size);
    }
    return pages;
}

TEST(ListPages, GiveTheSmallestKeptRoomThatHoldsThePageElseTheLargest)
{
    struct Case {
        std::size_t entries;
        std::size_t expected;
    };
    for (const Case& c : {Case{0, 2}, Case{2, 2}, Case{3, 5}, Case{5, 5}, Case{6, 9}, Case{40, 9}}) {
        SCOPED_TRACE(c.entries);
        const auto pages = Kept({5, 9, 2});
        EXPECT_EQ(pages->Take(c.entries)->list.size(), c.expected);
    }
    // Each kept room goes to one page at a time; then new room.
    const auto pages = Kept({5, 9});
    const auto first = pages->Take(1);
    const auto second = pages->Take(1);
    EXPECT_EQ(first->list.size(), 5u);
    EXPECT_EQ(second->list.size(), 9u);
    EXPECT_EQ(pages->Take(1)->list.size(), 0u);
}

TEST(ListPages, KeepNoMoreThanTheirBounds)
{
    std::vector<std::size_t> many;
    for (std::size_t i = 1; i <= ListPages::MaxKept + 1; ++i) {
        many.push_back(i);
    }
    const auto full = Kept(many);
    std::vector<std::shared_ptr<ListPage>> taken;
    for (std::size_t i = 0; i < ListPages::MaxKept; ++i) {
        taken.push_back(full->Take(0));
        EXPECT_GT(taken.back()->list.size(), 0u);
    }
    EXPECT_EQ(full->Take(0)->list.size(), 0u);

    EXPECT_EQ(Kept({ListPages::MaxKeptEntries + 1})->Take(0)->list.size(), 0u);

    const auto pages = std::make_shared<ListPages>();
    pages->Take(0)->text.assign(ListPages::MaxKeptText + 1, L'x');
    EXPECT_LE(pages->Take(0)->text.capacity(), ListPages::MaxKeptText);
}

TEST(ListPages, FreeRoomThatOutlivesThem)
{
    auto pages = std::make_shared<ListPages>();
    std::shared_ptr<ListPage> page = pages->Take(3);
    Fill(*page, 3);
    const std::weak_ptr<ListPages> keeper = pages;
    pages.reset();
    // A page taken out does not keep its keeper alive, and stays usable.
    EXPECT_TRUE(keeper.expired());
    EXPECT_EQ(page->list.size(), 3u);
    Fill(*page, 4);
    // Its room then goes with its pointer (a use of the freed keeper would
    // show under the address sanitizer).
    const std::weak_ptr<ListPage> room = page;
    page.reset();
    EXPECT_TRUE(room.expired());
}

} // namespace
