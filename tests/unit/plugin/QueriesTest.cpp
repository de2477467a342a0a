/*
 * Runs the file count and page queries against the mock store and checks the replies, log lines
 * and store calls that result. The start and end texts of a page request become numbers, then
 * zero-based positions for GetItems, and their difference stays in the plug-in as the span for
 * later list events. Page text is compared with that of a plain reference builder, because pages
 * may be built in room left by earlier ones. One plug-in serves a whole test, so loops clear the
 * bus before they look for a single reply.
 */
#include <boost/lexical_cast.hpp>

#include "PluginFixture.h"
#include "commands/Conventions.h"

using namespace testing;
using Doubles::FakeConnector;
using Doubles::MakeCommand;

namespace {

class AGetFileCountCommand : public PluginFixture {};

TEST_F(AGetFileCountCommand, AnswersTheCountRefreshingOnceOnlyWhenItIsZero)
{
    struct Case {
        std::vector<unsigned int> counts; // answers of GetFileCount, in order
        int refreshes;
        std::wstring text;
    };
    // For {0, 3} the first count is 0, so the store is refreshed once and counted again, giving
    // "3". For {0, 0} the second zero is the answer; there is no further refresh.
    for (const Case& c : {Case{{7}, 0, L"7"}, Case{{0, 3}, 1, L"3"}, Case{{0, 0}, 1, L"0"}}) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        // Checks the call counts of the round before and drops its actions, which refer to that
        // round's local list of calls.
        Mock::VerifyAndClearExpectations(store.get());
        bus->Clear();
        std::vector<std::wstring> calls;
        // Held through a shared pointer so that an answer taken by one copy of the action is gone
        // for all copies.
        auto answers = std::make_shared<std::vector<unsigned int>>(c.counts);
        // One call is expected for each queued answer, so the queue is never read when empty.
        EXPECT_CALL(*store, GetFileCount()).Times(static_cast<int>(c.counts.size())).WillRepeatedly([&calls, answers] {
            calls.push_back(L"count");
            const unsigned int answer = answers->front();
            answers->erase(answers->begin());
            return answer;
        });
        EXPECT_CALL(*store, Refresh()).Times(c.refreshes).WillRepeatedly([&calls] {
            calls.push_back(L"refresh");
            return true;
        });
        auto command = MakeCommand(L"quarantine.getfilecount");
        command->SetValue(L"payload.start", L"5"); // ignored

        Plugin().HandleGetFileCount(command);

        auto reply = OnlyReply();
        ASSERT_NE(reply, nullptr);
        EXPECT_TRUE(reply->IsSuccess());
        EXPECT_EQ(reply->GetId(), command->GetId());
        EXPECT_EQ(reply->Values(), (Values{{L"payload.filecount", c.text}}));
        EXPECT_THAT(bus->SentTypes(), ElementsAre(L"reply"));
        const std::vector<std::wstring> expectedCalls = c.refreshes
                                                            ? std::vector<std::wstring>{L"count", L"refresh", L"count"}
                                                            : std::vector<std::wstring>{L"count"};
        // The call counts above say nothing of the order between the two methods; this list shows
        // that the refresh falls between the two counts.
        EXPECT_EQ(calls, expectedCalls);
    }
}

TEST_F(AGetFileCountCommand, AnswersAFailingStoreWithOneErrorReplyAndOneErrorLine)
{
    // An exception from the store must not leave the handler; it turns into the error reply
    // checked below.
    EXPECT_CALL(*store, GetFileCount()).WillOnce(Throw(std::runtime_error("disk gone")));

    Plugin().HandleGetFileCount(MakeCommand(L"quarantine.getfilecount"));

    auto reply = OnlyReply();
    ASSERT_NE(reply, nullptr);
    EXPECT_FALSE(reply->IsSuccess());
    EXPECT_EQ(reply->Values(), (Values{{L"payload.errormsg", L"Cannot determine the amount of quarantine files"}}));
    EXPECT_THAT(connector->Lines(),
                ElementsAre(FakeConnector::Line{4, L"Cannot determine the amount of quarantine files"}));
    // The success reply made first is dropped unsent.
    EXPECT_EQ(bus->Created().size(), 2u);
    EXPECT_THAT(bus->SentTypes(), ElementsAre(L"reply"));
}

TEST(TextToNumber, ConvertsLikeBoostsLexicalCast)
{
    using CorviskCommands::TextToNumber;
    // A leading sign is accepted even though the result is unsigned. "-1" wraps to 4294967295, the
    // same value as the largest number that fits.
    EXPECT_EQ(TextToNumber(L"+7"), 7u);
    EXPECT_EQ(TextToNumber(L"-1"), 4294967295u);
    EXPECT_EQ(TextToNumber(L"4294967295"), 4294967295u);
    EXPECT_EQ(TextToNumber(L"0"), 0u);
    // One above the 32-bit maximum is an error and does not wrap. The whole text must be the
    // number: blanks, trailing letters, a hex prefix or a decimal point make it fail, as does an
    // empty text.
    for (const wchar_t* text : {L"4294967296", L"", L" 1", L"1a", L"1 ", L"0x10", L"1.0"}) {
        EXPECT_THROW(TextToNumber(text), boost::bad_lexical_cast) << testing::PrintToString(std::wstring(text));
    }
    EXPECT_EQ(CorviskCommands::NumberToText(0), L"0");
    EXPECT_EQ(CorviskCommands::NumberToText(1234567), L"1234567");
}

class AGetFilesCommand : public PluginFixture {
protected:
    // Takes the positions as text, counted from 1 as the command carries them, so that tests can
    // also pass text that is no number.
    std::shared_ptr<Doubles::FakeMessage> Command(const std::wstring& start, const std::wstring& end)
    {
        auto command = MakeCommand(L"quarantine.getfiles");
        command->SetValue(L"payload.start", start.c_str());
        command->SetValue(L"payload.end", end.c_str());
        return command;
    }

    boost::property_tree::wptree ReplyList()
    {
        auto reply = OnlyReply();
        EXPECT_NE(reply, nullptr);
        // A missing reply yields an empty tree, so the caller fails on its own size check instead
        // of dereferencing null. A payload without the list key makes get_child throw.
        return reply ? ParseJson(reply->Payload()).get_child(L"quarantinelist") : boost::property_tree::wptree();
    }
};

TEST_F(AGetFilesCommand, AsksTheStoreForZeroBasedPositionsAndKeepsTheSpanForTheListEvent)
{
    // A count above zero keeps the refresh for an empty store out of this test.
    ON_CALL(*store, GetFileCount()).WillByDefault(Return(120));
    {
        // The sequence is needed: without it both calls would match the expectation set last,
        // which allows a single call. The first call comes from the command, the second from the
        // list event.
        InSequence order;
        // Positions 1 and 50 become 0 and 49. IsEmpty demands that the store is handed an empty
        // list to fill.
        EXPECT_CALL(*store, GetItems(0u, 49u, IsEmpty()));
        EXPECT_CALL(*store, GetItems(0u, 49u, IsEmpty()));
    }

    Plugin().HandleGetFiles(Command(L"1", L"50"));
    // The span is the difference 50 - 1 = 49, not the 50 entries of the page, so the event's range
    // 0 to 0 + 49 covers the same positions.
    EXPECT_EQ(Plugin().PageSpan(), 49u);
    Plugin().SendQuarantineListEvent();
}

TEST_F(AGetFilesCommand, PassesWrappedPositionsOnUnchanged)
{
    struct Case {
        std::wstring start, end;
        unsigned int first, last, span;
    };
    // Start 0 becomes 0 - 1, which wraps to 4294967295, while end 2 becomes 1 and the span is 2.
    // For 5 to 3 the positions are 4 and 2, and the span 3 - 5 wraps to 4294967294. Nothing is
    // clamped or swapped on the way to the store.
    for (const Case& c : {Case{L"0", L"2", 4294967295u, 1u, 2u}, Case{L"5", L"3", 4u, 2u, 4294967294u}}) {
        EXPECT_CALL(*store, GetItems(c.first, c.last, _));
        Plugin().HandleGetFiles(Command(c.start, c.end));
        EXPECT_EQ(Plugin().PageSpan(), c.span);
    }
}

TEST_F(AGetFilesCommand, ListEventBeforeAnyPageRequestAsksForPositions0To500)
{
    // Without an earlier page request the span still has its starting value of 500, so the range
    // is 0 to 0 + 500.
    EXPECT_CALL(*store, GetItems(0u, 500u, _));

    Plugin().SendQuarantineListEvent();

    const auto events = bus->SentEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetName(), L"service.quarantine");
    // An empty list is written as an empty string, so it can be read back as text.
    EXPECT_EQ(ParseJson(events[0]->Payload()).get<std::wstring>(L"quarantinelist"), L"");
}

TEST_F(AGetFilesCommand, GivesTheEmptyStringForAnEmptyRange)
{
    // The store holds 3 items but the mock fills in none, as if the range lay past the end. That
    // is a success with an empty list, not an error.
    ON_CALL(*store, GetFileCount()).WillByDefault(Return(3));

    Plugin().HandleGetFiles(Command(L"10", L"20"));

    auto reply = OnlyReply();
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(reply->IsSuccess());
    // A property tree node without children has no array form, so the list appears as "" and not
    // as []. Readers of the payload have to accept both a string and an array here.
    EXPECT_EQ(reply->Payload(), L"{\n    \"quarantinelist\": \"\"\n}\n");
    EXPECT_TRUE(reply->Values().empty());
    // The log shows the zero-based range, 10 - 1 = 9 to 20 - 1 = 19, then the store's total, then
    // the number of items actually listed.
    EXPECT_THAT(
        connector->Lines(),
        ElementsAre(FakeConnector::Line{
            0, L"Getting item range (9-19) from absolute 3 quarantine items to create payload list with 0 items"}));
}

TEST_F(AGetFilesCommand, ListsTheFiveMembersInOrderAndLogsTheRange)
{
    ON_CALL(*store, GetFileCount()).WillByDefault(Return(120));
    ItemList items;
    for (int i = 0; i < 50; ++i) {
        items.push_back(Items({L"/q/" + std::to_wstring(i) + L".qua"}).front());
    }
    StoreLists(items);

    Plugin().HandleGetFiles(Command(L"1", L"50"));

    const auto list = ReplyList();
    ASSERT_EQ(list.size(), 50u);
    const auto& entry = list.front().second;
    std::vector<std::wstring> keys;
    // Property trees keep their children in insertion order and the reader follows the text, so
    // these keys come in the order in which they were written.
    for (const auto& [key, value] : entry) {
        keys.push_back(key);
    }
    EXPECT_THAT(keys, ElementsAre(L"id", L"filename", L"timestamp", L"clean", L"type"));
    EXPECT_EQ(entry.get<std::wstring>(L"id"), L"/q/0.qua");
    EXPECT_EQ(entry.get<std::wstring>(L"filename"), L"source of /q/0.qua");
    // Compared with the item's own formatting, so the test does not depend on how a time is
    // spelled out.
    EXPECT_EQ(entry.get<std::wstring>(L"timestamp"), items[0]->GetTimeStamp().ToString());
    EXPECT_EQ(entry.get<std::wstring>(L"clean"), L"false");
    EXPECT_EQ(entry.get<std::wstring>(L"type"), L"file");
    EXPECT_THAT(connector->LinesAt(0),
                ElementsAre(L"Getting item range (0-49) from absolute 120 quarantine items to create payload list with "
                            L"50 items"));
}

TEST_F(AGetFilesCommand, NamesEachItemTypeAndCleanFlag)
{
    ON_CALL(*store, GetFileCount()).WillByDefault(Return(4));
    ItemList items;
    // The value 7 names no known type and must fall back to "file".
    const std::vector<std::pair<int, std::wstring>> types = {{0, L"file"}, {1, L"mail"}, {2, L"url"}, {7, L"file"}};
    for (const auto& [type, text] : types) {
        Item::Fields fields;
        fields.filePath = text;
        fields.type = static_cast<Item::ItemType>(type);
        // True for the mail item alone, so that a fixed text or a flag taken from a neighbouring
        // item would fail.
        fields.clean = type == 1;
        items.push_back(std::make_shared<Item>(fields));
    }
    StoreLists(items);

    Plugin().HandleGetFiles(Command(L"1", L"4"));

    const auto list = ReplyList();
    ASSERT_EQ(list.size(), types.size());
    auto entry = list.begin();
    for (const auto& [type, text] : types) {
        EXPECT_EQ(entry->second.get<std::wstring>(L"type"), text) << "type " << type;
        EXPECT_EQ(entry->second.get<std::wstring>(L"clean"), type == 1 ? L"true" : L"false");
        ++entry;
    }
}

TEST_F(AGetFilesCommand, KeepsAwkwardTextThroughTheJsonText)
{
    ON_CALL(*store, GetFileCount()).WillByDefault(Return(1));
    // Covers characters with escapes of their own, control characters, letters beyond ASCII and
    // code points that need two UTF-16 units.
    const std::vector<std::wstring> names = {L"C:\\dir\\a \"quoted\" name.qua",
                                             L"tab\there\nnew line\r\x01\x1f\x7f/slash", L"caf\u00e9 \u4e2d\u6587",
                                             L"smile \U0001F600 and \U0010FFFF"};
    ItemList items;
    for (const auto& name : names) {
        Item::Fields fields;
        fields.filePath = name;
        fields.sourceFileName = name;
        items.push_back(std::make_shared<Item>(fields));
    }
    StoreLists(items);

    Plugin().HandleGetFiles(Command(L"1", L"4"));

    auto reply = OnlyReply();
    ASSERT_NE(reply, nullptr);
    const std::wstring text = reply->Payload();
    EXPECT_THAT(text, HasSubstr(L"C:\\\\dir\\\\a \\\"quoted\\\" name.qua"));
    EXPECT_THAT(text, HasSubstr(L"tab\\there\\nnew line\\r\\u0001\\u001F\x7F\\/slash"));
    // Outside the BMP: a surrogate pair, never the clamped \uFFFF.
    EXPECT_THAT(text, HasSubstr(L"smile \\uD83D\\uDE00 and \\uDBFF\\uDFFF"));
    EXPECT_THAT(text, Not(HasSubstr(L"\\uFFFF")));
    const auto list = ParseJson(text).get_child(L"quarantinelist");
    std::vector<std::wstring> ids;
    for (const auto& [key, entry] : list) {
        ids.push_back(entry.get<std::wstring>(L"id"));
        EXPECT_EQ(entry.get<std::wstring>(L"filename"), ids.back());
    }
    // Reading the text back must undo every escape and join the surrogate pairs again, so the
    // names come out exactly as they went in.
    EXPECT_EQ(ids, names);
}

// The list as it was first built: entries put by path, copied into the list,
// the list copied under the root, then written.
std::wstring PutAndCopiedListPayload(const Nimbex::Utilities::IQuarantine::ItemList& items)
{
    // Serves as the yardstick for the page builder: each call starts from empty trees, so nothing
    // of an earlier page can show in its text.
    boost::property_tree::wptree list;
    for (const auto& item : items) {
        boost::property_tree::wptree entry;
        entry.put(L"id", item->GetFilePath());
        entry.put(L"filename", item->GetSourceFileName());
        entry.put(L"timestamp", item->GetTimeStamp().ToString());
        entry.put(L"clean", std::wstring(item->IsClean() ? L"true" : L"false"));
        const int type = item->GetType();
        // Values other than 1 and 2 count as a file, the same fallback the handler has to show.
        entry.put(L"type", std::wstring(type == 1 ? L"mail" : type == 2 ? L"url" : L"file"));
        // The empty key is what makes the JSON writer treat the children as array elements.
        list.push_back(boost::property_tree::wptree::value_type(L"", entry));
    }
    boost::property_tree::wptree root;
    root.add_child(L"quarantinelist", list);
    return CorviskCommands::WriteJson(root);
}

TEST_F(AGetFilesCommand, WritesTheSameTextAsEntriesPutByPathAndCopied)
{
    // Goes from no items to texts that are hard to escape. The string with an embedded null needs
    // its length of 15 spelled out, or it would end after "nul". The last name is the value just
    // past the highest Unicode code point.
    const std::vector<std::vector<std::wstring>> tables = {
        {},
        {L"/q/a.qua", L""},
        {L"C:\\dir\\a \"quoted\" name.qua", std::wstring(L"nul\0\x01\x1f\x7f\b\f\n\r\t\x80\x9f/", 15),
         L"caf\u00e9 \u4e2d\u6587 \u00ff\u0100 \u2028", L"smile \U0001F600 and \U0010FFFF",
         std::wstring(1, static_cast<wchar_t>(0x110000))},
    };
    for (const auto& names : tables) {
        SCOPED_TRACE(names.size());
        ItemList items;
        int n = 0;
        for (const auto& name : names) {
            Item::Fields fields;
            fields.filePath = name;
            fields.sourceFileName = L"src " + name;
            fields.timeStamp = Nimbex::Utilities::NxTime::FromUnixSeconds(1'797'952'614 + n);
            fields.clean = n % 2 == 0;
            // The increment sits in the last use of n, so the time and the clean flag above still
            // belong to the same item. The types run from 0 to 3, and 3 takes the fallback.
            fields.type = static_cast<Item::ItemType>(n++ % 4);
            items.push_back(std::make_shared<Item>(fields));
        }
        bus->Clear();
        // One more than the items listed keeps the count above zero even for the empty table, so
        // no refresh comes in.
        ON_CALL(*store, GetFileCount()).WillByDefault(Return(static_cast<unsigned int>(items.size() + 1)));
        StoreLists(items);

        Plugin().HandleGetFiles(Command(L"1", L"9"));

        auto reply = OnlyReply();
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->Payload(), PutAndCopiedListPayload(items));
    }
}

// Items numbered from `from`, with names of changing length and every type
// and clean flag in turn.
Nimbex::Utilities::IQuarantine::ItemList NumberedItems(int count, int from)
{
    Nimbex::Utilities::IQuarantine::ItemList items;
    for (int n = from; n < from + count; ++n) {
        Nimbex::Utilities::QuarantineItem::Fields fields;
        // For n = 100 the path holds 100 % 7 * 9 = 18 letters before the number, the source name
        // is empty since 100 % 5 is 0, the item is clean and its type is 100 % 3 = 1. Neighbouring
        // items differ in length, so text left from a longer one would show.
        fields.filePath =
            L"/q/" + std::wstring(static_cast<std::size_t>(n % 7) * 9, L'n') + std::to_wstring(n) + L".qua";
        fields.sourceFileName = n % 5 ? L"file " + std::to_wstring(n) : L"";
        fields.timeStamp = Nimbex::Utilities::NxTime::FromUnixSeconds(1'797'952'614 + n * 977);
        fields.clean = n % 2 == 0;
        fields.type = static_cast<Nimbex::Utilities::QuarantineItem::ItemType>(n % 3);
        items.push_back(std::make_shared<Nimbex::Utilities::QuarantineItem>(fields));
    }
    return items;
}

TEST_F(AGetFilesCommand, WritesEachPageAsIfItWereTheFirstWhateverPagesCameBefore)
{
    // The first page's list is changed by a caller before it goes back:
    // an entry with a member too many, one with a member of its own, one
    // with data, one with a member less, and a member with a key.
    ON_CALL(*store, GetFileCount()).WillByDefault(Return(100));
    StoreLists(NumberedItems(6, 0));
    {
        // Called directly, not through a command, because the test needs a list it can alter. The
        // pointer lives in a block of its own so that it is released before the next page is asked
        // for.
        const auto changed = Plugin().BuildQuarantineListPayload(0, 5);
        // Must stop the test if it fails, since the lines below step through the entries without
        // looking for the end.
        ASSERT_EQ(changed->size(), 6u);
        auto entry = changed->begin();
        (entry++)->second.push_back({L"extra", boost::property_tree::wptree(L"x")});
        (entry++)->second.begin()->second.push_back({L"inner", boost::property_tree::wptree(L"y")});
        (entry++)->second.data() = L"data";
        (entry++)->second.pop_back();
        changed->push_back({L"keyed", boost::property_tree::wptree(L"z")});
        changed->data() = L"root data";
    }
    // Then pages of changing sizes, each in room kept from those before.
    int from = 100;
    // The sizes grow and shrink and include zero, so a page has to drop leftover entries as well
    // as add missing ones. The two pages of 9 have an empty page between them.
    for (const int count : {7, 2, 9, 0, 9, 3, 1, 12}) {
        SCOPED_TRACE(count);
        const auto items = NumberedItems(count, from);
        // Moves on by 100, more than the largest page, so no item number comes twice and stale
        // text cannot match by chance.
        from += 100;
        bus->Clear();
        StoreLists(items);

        Plugin().HandleGetFiles(Command(L"1", L"20"));

        auto reply = OnlyReply();
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->Payload(), PutAndCopiedListPayload(items));
    }
}

TEST_F(AGetFilesCommand, RefreshesTheStoreOnlyWhenItIsEmpty)
{
    for (unsigned int count : {0u, 5u}) {
        Mock::VerifyAndClearExpectations(store.get());
        ON_CALL(*store, GetFileCount()).WillByDefault(Return(count));
        // A count of 0 calls for exactly one refresh and a count of 5 for none. The count stays 0
        // after the refresh here, and that must not bring on another.
        EXPECT_CALL(*store, Refresh()).Times(count == 0 ? 1 : 0);
        Plugin().HandleGetFiles(Command(L"1", L"2"));
    }
}

TEST_F(AGetFilesCommand, LeavesWithTheConversionErrorAndNoReplyForAPositionThatIsNoNumber)
{
    Plugin().HandleGetFiles(Command(L"1", L"4"));
    // Sets the span to 4 - 1 = 3, different from the starting 500, so the last check can tell an
    // untouched span from a reset one.
    ASSERT_EQ(Plugin().PageSpan(), 3u);
    bus->Clear();

    for (const auto& [start, end] : std::vector<std::pair<std::wstring, std::wstring>>{
             {L"1", L""}, {L"1", L"ten"}, {L"x", L"5"}, {L"1", L"4294967296"}}) {
        // Unlike a store failure, a bad position is not answered: the exception passes through the
        // handler to its caller. Either end can cause it, by being empty, not numeric or too
        // large.
        EXPECT_THROW(Plugin().HandleGetFiles(Command(start, end)), boost::bad_lexical_cast);
    }
    EXPECT_TRUE(bus->Sent().empty());
    // Both texts are converted before the span is stored, so a rejected request leaves the range
    // of the next list event alone.
    EXPECT_EQ(Plugin().PageSpan(), 3u);
}

TEST_F(AGetFilesCommand, AnswersAFailingStoreWithOneErrorReply)
{
    struct Case {
        const char* what;
        std::function<void()> script;
    };
    const std::vector<Case> cases = {
        {"count", [&] { ON_CALL(*store, GetFileCount()).WillByDefault(Throw(std::runtime_error("x"))); }},
        {"items", [&] { ON_CALL(*store, GetItems).WillByDefault(Throw(std::runtime_error("x"))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mock::VerifyAndClearExpectations(store.get());
        bus->Clear();
        connector->ClearLines();
        c.script();

        Plugin().HandleGetFiles(Command(L"1", L"50"));

        auto reply = OnlyReply();
        ASSERT_NE(reply, nullptr);
        EXPECT_FALSE(reply->IsSuccess());
        EXPECT_FALSE(reply->HasPayload());
        EXPECT_EQ(reply->Values(), (Values{{L"payload.errormsg", L"Cannot read the quarantine items"}}));
        EXPECT_THAT(connector->LinesAt(4), ElementsAre(L"Cannot read the quarantine items"));
        // The span is 50 - 1 = 49 even though the request failed, so it is stored before the store
        // is read and a later list event uses the new range.
        EXPECT_EQ(Plugin().PageSpan(), 49u);
    }
}

} // namespace
