/*
 * Runs the plugin's delete, delete-all, rescan and restore commands against a mocked store, a
 * recording bus and connector, and a fake platform. A test hands a JSON command to a handler, then
 * checks what the store was asked to do and what went out on the bus, in order. A handled command
 * gets one reply, and list events may follow it; an exception from such an event must not bring a
 * second reply. Restore goes either straight through the store or through an elevation program,
 * which runs once per batch of items. Mocks and fakes keep their state during a test, so loops
 * over cases clear them between rounds.
 */
#include "PluginFixture.h"

using namespace testing;
using Doubles::MakeCommand;
using Nimbex::Utilities::DiContainer;
using Nimbex::Utilities::IProductDirectories;

namespace {

// Sent with failures of delete and delete-all. Rescan and restore failures carry an error text
// without an id.
const std::wstring ExceptionId = L"statusArea.quarantine.cannotDeleteQuarantineItemException";

// Compares the items' paths, order and duplicates included. A null item is shown as "<empty>", so
// it gives a readable mismatch and not a crash.
MATCHER_P(ItemsNamed, names, "")
{
    std::vector<std::wstring> actual;
    for (const auto& item : arg) {
        actual.push_back(item ? item->GetFilePath() : L"<empty>");
    }
    return ExplainMatchResult(Eq(names), actual, result_listener);
}

class AnActionCommand : public PluginFixture {
protected:
    // The reply's success flag and values, and the types of all that was sent.
    void ExpectSent(std::vector<std::wstring> types, bool success, Values values)
    {
        EXPECT_EQ(bus->SentTypes(), types);
        auto replies = bus->SentReplies();
        // Guards the index below. A failed ASSERT returns from this helper only, and the calling
        // test runs on.
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]->IsSuccess(), success);
        EXPECT_EQ(replies[0]->Values(), values);
    }
    // Wraps a JSON array as the command's selection: "[]" becomes {"payload": {"items": []}}.
    static std::wstring Items(const std::wstring& array) { return L"{\"payload\": {\"items\": " + array + L"}}"; }
};

// ---- quarantine.delete and quarantine.deleteall -------------------------------

class ADeleteCommand : public AnActionCommand {};

TEST_F(ADeleteCommand, DeletesAnEmptyListWithoutTraceLines)
{
    // An empty selection is valid and still reaches the store, unlike a selection that is missing.
    EXPECT_CALL(*store, DeleteFiles(IsEmpty())).WillOnce(Return(true));

    Plugin().HandleDelete(MakeCommand(L"quarantine.delete", Items(L"[]")));

    ExpectSent({L"reply", L"event"}, true, {});
    EXPECT_TRUE(connector->LinesAt(0).size() == 1); // the list builder's line only
}

TEST_F(ADeleteCommand, TracesEachNameInOrderBeforeTheStoreIsCalled)
{
    std::vector<std::wstring> tracedBeforeDelete;
    // The lines are copied inside the store call, so a line traced after it would be missing. The
    // empty name and the repeated one must arrive unchanged: the handler neither filters nor
    // removes duplicates.
    EXPECT_CALL(*store, DeleteFiles(ElementsAre(L"/q/a.qua", L"", L"/q/a.qua"))).WillOnce([&](const auto&) {
        tracedBeforeDelete = connector->LinesAt(0);
        return true;
    });

    Plugin().HandleDelete(MakeCommand(L"quarantine.delete", Items(LR"(["/q/a.qua", "", "/q/a.qua"])")));

    EXPECT_THAT(tracedBeforeDelete, ElementsAre(L"item: /q/a.qua", L"item: ", L"item: /q/a.qua"));
    ExpectSent({L"reply", L"event"}, true, {});
}

TEST_F(ADeleteCommand, AnswersAnUnreadableSelectionWithTheExceptionIdThenTheTextThenTheList)
{
    // The selection is absent, then outside the payload, then not JSON at all. The three must look
    // the same to the caller, and the store must not be touched.
    for (const std::wstring json : {LR"({"payload": {}})", LR"({"items": []})", L"not json"}) {
        SCOPED_TRACE(testing::PrintToString(json));
        // ExpectSent insists on a single reply, so what the round before sent has to go first.
        bus->Clear();
        connector->ClearLines();
        EXPECT_CALL(*store, DeleteFiles).Times(0);

        Plugin().HandleDelete(MakeCommand(L"quarantine.delete", json));

        ExpectSent(
            {L"reply", L"event"}, false,
            {{L"payload.exceptionid", ExceptionId}, {L"payload.errormsg", L"Cannot delete the quarantine items"}});
        EXPECT_THAT(connector->LinesAt(4), ElementsAre(L"Cannot delete the quarantine items"));
        EXPECT_THAT(connector->LinesAt(0), Each(Not(StartsWith(L"item: "))));
    }
}

TEST_F(ADeleteCommand, AnswersAStoreThatFailsWithTheErrorReplyThenTheList)
{
    EXPECT_CALL(*store, DeleteFiles(ElementsAre(L"x"))).WillOnce(Return(false));

    Plugin().HandleDelete(MakeCommand(L"quarantine.delete", Items(LR"(["x"])")));

    ExpectSent({L"reply", L"event"}, false,
               {{L"payload.exceptionid", ExceptionId}, {L"payload.errormsg", L"Cannot delete the quarantine items"}});
}

TEST_F(ADeleteCommand, LetsAFailingListEventLeaveAfterItsOneReply)
{
    EXPECT_CALL(*store, DeleteFiles).WillOnce(Return(true));
    // The list event is created after the reply has gone out. Its failure must reach the caller as
    // an exception and must not be turned into an error reply, which would be a second answer to
    // the same command.
    bus->FailCreateEvent(1);

    EXPECT_THROW(Plugin().HandleDelete(MakeCommand(L"quarantine.delete", Items(L"[]"))), std::runtime_error);

    ExpectSent({L"reply"}, true, {});
}

class ADeleteAllCommand : public AnActionCommand {};

TEST_F(ADeleteAllCommand, DeletesAllOrAllButTheKeepList)
{
    struct Case {
        std::wstring json;
        std::optional<std::vector<std::wstring>> keep; // nothing: DeleteAllFiles
    };
    // An empty payload, an empty string as payload and an empty keep list all mean "delete
    // everything". Only a keep list with entries leads to DeleteAllFilesExcept.
    for (const Case& c : {Case{LR"({"payload": {}})", std::nullopt}, Case{LR"({"payload": ""})", std::nullopt},
                          Case{LR"({"payload": {"deselected": []}})", std::nullopt},
                          Case{LR"({"payload": {"deselected": ["x"]}})", std::vector<std::wstring>{L"x"}}}) {
        SCOPED_TRACE(testing::PrintToString(c.json));
        // Checks and drops the expectations of the round before. Without this, calls and
        // expectations of different cases would mix on the one mock.
        Mock::VerifyAndClearExpectations(store.get());
        bus->Clear();
        if (c.keep) {
            EXPECT_CALL(*store, DeleteAllFiles).Times(0);
            EXPECT_CALL(*store, DeleteAllFilesExcept(*c.keep)).WillOnce(Return(true));
        } else {
            EXPECT_CALL(*store, DeleteAllFiles).WillOnce(Return(true));
            EXPECT_CALL(*store, DeleteAllFilesExcept).Times(0);
        }

        Plugin().HandleDeleteAll(MakeCommand(L"quarantine.deleteall", c.json));

        ExpectSent({L"reply", L"event"}, true, {});
    }
}

TEST_F(ADeleteAllCommand, AnswersAFailureWithItsOwnTextThenTheList)
{
    struct Case {
        std::wstring json;
        bool storeCalled;
    };
    // A payload that has members but no "deselected" is refused before the store is called; a
    // truly empty one is a valid request, which fails here because the store answers false. Both
    // failures look alike to the caller.
    for (const Case& c : {Case{LR"({"payload": {"other": 1}})", false}, Case{LR"({"payload": {}})", true}}) {
        SCOPED_TRACE(testing::PrintToString(c.json));
        Mock::VerifyAndClearExpectations(store.get());
        bus->Clear();
        EXPECT_CALL(*store, DeleteAllFiles).Times(c.storeCalled ? 1 : 0).WillRepeatedly(Return(false));
        EXPECT_CALL(*store, DeleteAllFilesExcept).Times(0);

        Plugin().HandleDeleteAll(MakeCommand(L"quarantine.deleteall", c.json));

        ExpectSent({L"reply", L"event"}, false,
                   {{L"payload.exceptionid", ExceptionId},
                    {L"payload.errormsg", L"Cannot delete all of the quarantine items"}});
    }
}

// ---- quarantine.rescan -------------------------------------------------------

class ARescanCommand : public AnActionCommand {
protected:
    // A default for the tests that set no expectation of their own, such as the one where the list
    // event fails; otherwise the mock would return false and the rescan would count as failed.
    ARescanCommand() { ON_CALL(*store, RescanFiles).WillByDefault(Return(true)); }
};

TEST_F(ARescanCommand, RescansAnEmptyListThenRepliesAndSendsTheList)
{
    EXPECT_CALL(*store, RescanFiles(IsEmpty())).WillOnce(Return(true));

    Plugin().HandleRescan(MakeCommand(L"quarantine.rescan", Items(L"[]")));

    ExpectSent({L"reply", L"event"}, true, {});
}

TEST_F(ARescanCommand, LooksUpEveryNameInOrderAndPassesTheDescriptionsOn)
{
    FakePlatform::AddItem(L"/q/a.qua");
    FakePlatform::AddItem(L"/q/b.qua");
    EXPECT_CALL(*store, RescanFiles(ItemsNamed(std::vector<std::wstring>{L"/q/b.qua", L"/q/a.qua", L"/q/b.qua"})))
        .WillOnce(Return(true));

    Plugin().HandleRescan(MakeCommand(L"quarantine.rescan", Items(LR"(["/q/b.qua", "/q/a.qua", "/q/b.qua"])")));

    // The repeated name is looked up twice, so the descriptions match the selection one to one.
    EXPECT_THAT(FakePlatform::LookedUpItems(), ElementsAre(L"/q/b.qua", L"/q/a.qua", L"/q/b.qua"));
    ExpectSent({L"reply", L"event"}, true, {});
}

TEST_F(ARescanCommand, AnswersAFailureWithoutExceptionIdAndWithoutList)
{
    // The first command has no selection, the second names an item the platform does not know. One
    // unknown item is enough to keep the store from being called.
    for (const std::wstring& json : {std::wstring(LR"({"payload": {}})"), Items(LR"(["/q/unknown.qua"])")}) {
        SCOPED_TRACE(testing::PrintToString(json));
        bus->Clear();
        EXPECT_CALL(*store, RescanFiles).Times(0);

        Plugin().HandleRescan(MakeCommand(L"quarantine.rescan", json));

        ExpectSent({L"reply"}, false, {{L"payload.errormsg", L"Cannot rescan the quarantine items"}});
    }
    // The connector is not cleared between the two rounds, hence one error line from each.
    EXPECT_THAT(connector->LinesAt(4),
                ElementsAre(L"Cannot rescan the quarantine items", L"Cannot rescan the quarantine items"));
}

// The store answers false when an item could not be scanned whole or its new
// flag could not be written: that is a failed rescan, not a success.
TEST_F(ARescanCommand, AnswersAFailureWhenTheStoreCouldNotRescanEveryItem)
{
    EXPECT_CALL(*store, RescanFiles(IsEmpty())).WillOnce(Return(false));

    Plugin().HandleRescan(MakeCommand(L"quarantine.rescan", Items(L"[]")));

    ExpectSent({L"reply"}, false, {{L"payload.errormsg", L"Cannot rescan the quarantine items"}});
    EXPECT_THAT(connector->LinesAt(4), ElementsAre(L"Cannot rescan the quarantine items"));
}

TEST_F(ARescanCommand, LetsAFailingListEventLeaveWithoutASecondReply)
{
    bus->FailCreateEvent(1);

    EXPECT_THROW(Plugin().HandleRescan(MakeCommand(L"quarantine.rescan", Items(L"[]"))), std::runtime_error);

    ExpectSent({L"reply"}, true, {});
    // The rescan itself succeeded, so no rescan error may be logged when only the list event
    // fails.
    EXPECT_TRUE(connector->LinesAt(4).empty());
}

// ---- quarantine.restore --------------------------------------------------------

class ARestoreCommand : public AnActionCommand {
protected:
    // Gives the elevation program a directory to be found in and makes two items known to the
    // lookup. Tests that restore directly need the items registered; the elevated route passes the
    // command's JSON on.
    ARestoreCommand()
    {
        ON_CALL(*directories, GetProgramDirectory).WillByDefault(Return(L"/opt/product"));
        FakePlatform::AddItem(L"/q/a.qua");
        FakePlatform::AddItem(L"/q/b.qua");
    }
    // Sets the rights before asking for the plugin, so that they already hold if it is made by
    // this call.
    Corvisk& PluginWithAdminRights(bool admin)
    {
        FakePlatform::SetUserAdminRights(admin);
        return Plugin();
    }
    const std::wstring twoItems = Items(LR"(["/q/a.qua", "/q/b.qua"])");
    const std::vector<std::wstring> twoNames = {L"/q/a.qua", L"/q/b.qua"};
};

TEST_F(ARestoreCommand, ChoosesTheDirectPathUnlessElevationIsNeeded)
{
    // An administrator restores directly, and the system version is not even asked for. Without
    // those rights it is asked for once: before Vista the restore is still direct, from Vista on
    // it goes through the elevation program.
    struct Case {
        bool admin;
        bool atLeastVista;
        bool direct;
        int systemChecks;
    };
    for (const Case& c : {Case{true, true, true, 0}, Case{true, false, true, 0}, Case{false, false, true, 1},
                          Case{false, true, false, 1}}) {
        SCOPED_TRACE(testing::Message() << "admin " << c.admin << " vista " << c.atLeastVista);
        FakePlatform::Reset();
        FakePlatform::SetUserAdminRights(c.admin);
        FakePlatform::SetAtLeastVista(c.atLeastVista);
        FakePlatform::AddItem(L"/q/a.qua");
        Mock::VerifyAndClearExpectations(store.get());
        EXPECT_CALL(*store, RestoreFiles).Times(c.direct ? 1 : 0).WillRepeatedly(Return(true));
        // The quarantined files are deleted after a successful restore on both routes.
        EXPECT_CALL(*store, DeleteFiles).WillOnce(Return(true));
        // A new plugin for each case, made after the rights are set, so nothing carries over from
        // a plugin made under other rights.
        Corvisk corvisk(connector);

        corvisk.HandleRestore(MakeCommand(L"quarantine.restore", Items(LR"(["/q/a.qua"])")));

        EXPECT_EQ(FakePlatform::AtLeastVistaCalls(), c.systemChecks);
        EXPECT_EQ(FakePlatform::RunWaitCalls().size(), c.direct ? 0u : 1u);
    }
}

TEST_F(ARestoreCommand, RunsTheCheckedElevationProgramWithTheEncodedCommandThenDeletes)
{
    const std::wstring json = Items(LR"(["/q/b.qua", "/q/a.qua"])");
    EXPECT_CALL(*store, DeleteFiles(ElementsAre(L"/q/b.qua", L"/q/a.qua"))).WillOnce(Return(true));
    EXPECT_CALL(*store, RestoreFiles).Times(0);

    PluginWithAdminRights(false).HandleRestore(MakeCommand(L"quarantine.restore", json));

    EXPECT_THAT(FakePlatform::CheckFileCalls(), ElementsAre(L"/opt/product/Elevon.exe"));
    const auto runs = FakePlatform::RunWaitCalls();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, L"/opt/product/Elevon.exe");
    // The argument is the encoded command followed by one NUL character. The fake encoder writes
    // "base64(...)" around the text, which lets the test see that a command short enough for one
    // run is passed on unchanged.
    EXPECT_EQ(runs[0].second, L"base64(" + json + L")" + std::wstring(1, L'\0'));
    ExpectSent({L"reply", L"event"}, true, {});
}

TEST_F(ARestoreCommand, AnswersAFailedElevationWithTheErrorReplyAndLeavesTheQuarantineAlone)
{
    struct Case {
        const char* what;
        std::function<void()> script;
        std::wstring json;
        size_t runs;
        std::wstring argument;
    };
    const std::wstring json = Items(LR"(["/q/a.qua"])");
    const std::wstring nul(1, L'\0');
    // A nonzero exit code fails the restore after one run, and a program that does not pass the
    // file check is not run at all. When encoding fails the program still runs, with an argument
    // that consists of the NUL alone.
    const std::vector<Case> cases = {
        {"exit code 1", [] { FakePlatform::SetRunWaitExitCode(1); }, json, 1, L"base64(" + json + L")" + nul},
        {"program fails the check", [] { FakePlatform::SetCheckFileResult(false); }, json, 0, L""},
        {"encoding fails",
         [] {
             FakePlatform::SetBase64Fails(true);
             FakePlatform::SetRunWaitExitCode(2);
         },
         json, 1, nul},
    };
    FakePlatform::SetUserAdminRights(false);
    Corvisk& corvisk = Plugin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset comes before the case's script, so that settings such as a failed file check do
        // not reach the next case.
        FakePlatform::Reset();
        bus->Clear();
        c.script();
        EXPECT_CALL(*store, DeleteFiles).Times(0);

        corvisk.HandleRestore(MakeCommand(L"quarantine.restore", c.json));

        const auto runs = FakePlatform::RunWaitCalls();
        ASSERT_EQ(runs.size(), c.runs);
        // One case expects no run, and then there is no first element to look at.
        if (c.runs) {
            EXPECT_EQ(runs[0].second, c.argument);
        }
        ExpectSent({L"reply"}, false, {{L"payload.errormsg", L"Cannot restore the quarantine items"}});
    }
}

TEST_F(ARestoreCommand, RunsTheElevationProgramForEmptyJsonWithOnlyTheNulThenFails)
{
    EXPECT_CALL(*store, DeleteFiles).Times(0);

    // No exit code is scripted, so the run succeeds as in the other elevated tests. The failure
    // comes afterwards, when the empty text yields no names to delete.
    PluginWithAdminRights(false).HandleRestore(MakeCommand(L"quarantine.restore", L""));

    const auto runs = FakePlatform::RunWaitCalls();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].second, std::wstring(1, L'\0'));
    ExpectSent({L"reply"}, false, {{L"payload.errormsg", L"Cannot restore the quarantine items"}});
}

TEST_F(ARestoreCommand, AnswersAFailedDeleteAfterElevationWithTheErrorReplyOnly)
{
    // On the elevated route a failed delete makes the whole command fail, and no list follows. On
    // the direct route the same failure leaves the reply a success.
    EXPECT_CALL(*store, DeleteFiles).WillOnce(Return(false));

    PluginWithAdminRights(false).HandleRestore(MakeCommand(L"quarantine.restore", twoItems));

    ExpectSent({L"reply"}, false, {{L"payload.errormsg", L"Cannot restore the quarantine items"}});
    EXPECT_THAT(connector->LinesAt(4), ElementsAre(L"Cannot restore the quarantine items"));
}

TEST_F(ARestoreCommand, LetsAnElevationProgramWithoutDirectoryLocatorLeaveWithoutReply)
{
    Corvisk& corvisk = PluginWithAdminRights(false);
    // Takes away the registered directory locator after the plugin exists. The elevation program's
    // path can then not be built, and the std::logic_error leaves the handler before anything is
    // sent.
    DiContainer::Reset();

    EXPECT_THROW(corvisk.HandleRestore(MakeCommand(L"quarantine.restore", twoItems)), std::logic_error);

    EXPECT_TRUE(bus->Sent().empty());
}

TEST_F(ARestoreCommand, RestoresDirectlyLooksUpInOrderThenDeletesTheSameNamesAndSendsTwoLists)
{
    std::vector<std::wstring> lookedUpBeforeRestore;
    {
        // Deleting first would destroy what is to be restored, so the sequence fixes the order of
        // the two store calls. The lookups are recorded inside the first call to show that they
        // were finished by then.
        InSequence order;
        EXPECT_CALL(*store, RestoreFiles(ItemsNamed(twoNames))).WillOnce([&](const auto&) {
            lookedUpBeforeRestore = FakePlatform::LookedUpItems();
            return true;
        });
        EXPECT_CALL(*store, DeleteFiles(twoNames)).WillOnce(Return(true));
    }

    PluginWithAdminRights(true).HandleRestore(MakeCommand(L"quarantine.restore", twoItems));

    EXPECT_EQ(lookedUpBeforeRestore, twoNames);
    // The direct route sends two list events after the reply, the elevated route one.
    ExpectSent({L"reply", L"event", L"event"}, true, {});
}

TEST_F(ARestoreCommand, AnswersADirectRestoreByTheRestoreResultAlone)
{
    struct Case {
        bool restored;
        bool deleted;
        std::vector<std::wstring> sent;
        bool success;
    };
    // A failed restore must not be followed by a delete, which would lose the items; one list is
    // sent. A failed delete after a good restore still counts as success and brings both lists.
    for (const Case& c :
         {Case{false, true, {L"reply", L"event"}, false}, Case{true, false, {L"reply", L"event", L"event"}, true}}) {
        SCOPED_TRACE(testing::Message() << "restored " << c.restored << " deleted " << c.deleted);
        Mock::VerifyAndClearExpectations(store.get());
        bus->Clear();
        EXPECT_CALL(*store, RestoreFiles).WillOnce(Return(c.restored));
        EXPECT_CALL(*store, DeleteFiles).Times(c.restored ? 1 : 0).WillRepeatedly(Return(c.deleted));

        PluginWithAdminRights(true).HandleRestore(MakeCommand(L"quarantine.restore", twoItems));

        EXPECT_EQ(bus->SentTypes(), c.sent);
        ASSERT_EQ(bus->SentReplies().size(), 1u);
        EXPECT_EQ(bus->SentReplies()[0]->IsSuccess(), c.success);
    }
}

TEST_F(ARestoreCommand, AnswersADirectRestoreOfAnUnknownItemWithTheErrorReplyThenOneList)
{
    EXPECT_CALL(*store, RestoreFiles).Times(0);

    PluginWithAdminRights(true).HandleRestore(MakeCommand(L"quarantine.restore", Items(LR"(["/q/gone.qua"])")));

    // Unlike a failed elevated restore, a failed direct one is still followed by a list.
    ExpectSent({L"reply", L"event"}, false, {{L"payload.errormsg", L"Cannot restore the quarantine items"}});
}

TEST_F(ARestoreCommand, NeverSendsASecondReplyWhenAListEventFailsAfterSuccess)
{
    struct Case {
        const char* what;
        bool admin;
        int eventFailures; // CreateEvent calls that fail, from the first
        std::vector<std::wstring> sent;
    };
    for (const Case& c : {Case{"elevated", false, 1, {L"reply"}}, Case{"direct, first list", true, 1, {L"reply"}},
                          Case{"direct, second list", true, 0, {L"reply", L"event"}}}) {
        SCOPED_TRACE(c.what);
        FakePlatform::SetUserAdminRights(c.admin);
        Corvisk corvisk(connector);
        bus->Clear();
        ON_CALL(*store, RestoreFiles).WillByDefault(Return(true));
        ON_CALL(*store, DeleteFiles).WillByDefault(Return(true));
        if (c.eventFailures) {
            bus->FailCreateEvent(c.eventFailures);
        } else {
            // Let the first list event through, fail the second.
            ON_CALL(*store, GetItems).WillByDefault([this](unsigned int, unsigned int, ItemList&) {
                bus->FailCreateEvent(1);
                return true;
            });
        }

        EXPECT_THROW(corvisk.HandleRestore(MakeCommand(L"quarantine.restore", twoItems)), std::runtime_error);

        EXPECT_EQ(bus->SentTypes(), c.sent);
        ASSERT_EQ(bus->SentReplies().size(), 1u);
        EXPECT_TRUE(bus->SentReplies()[0]->IsSuccess());
        // The restore is already answered as a success, so the late exception must not log a
        // restore error.
        EXPECT_TRUE(connector->LinesAt(4).empty());
        Mock::VerifyAndClearExpectations(store.get());
    }
}

} // namespace

// ---- quarantine.restore of more items than one argument can carry -------------

class AnElevatedRestoreOfManyItems : public ARestoreCommand {
protected:
    // Four runs' worth of items.
    AnElevatedRestoreOfManyItems() : names(Names(5000)), json(CommandJson(names)) {}

    // The letter repeats after 26 names, but the number keeps the names distinct: 0 and 26 both
    // use "a". With quotes and commas, 5000 names come to about 354,000 characters.
    static std::vector<std::wstring> Names(int count)
    {
        std::vector<std::wstring> names;
        for (int i = 0; i < count; ++i) {
            names.push_back(L"/var/lib/corvisk/quarantine/" + std::wstring(32, static_cast<wchar_t>(L'a' + i % 26)) +
                            std::to_wstring(i) + L".qua");
        }
        return names;
    }
    // Names go in without escaping, so they must not contain quotes or backslashes. The comma is
    // written before each name except the first.
    static std::wstring CommandJson(const std::vector<std::wstring>& names)
    {
        std::wstring items;
        for (const auto& name : names) {
            items += (items.empty() ? L"\"" : L",\"") + name + L"\"";
        }
        return LR"({"type":"command","name":"quarantine.restore","id":"c-7","payload":{"items":[)" + items + L"]}}";
    }
    // The command that one run's argument carries (the fake encodes as
    // "base64(" + text + ")"); checks the argument's length and closing NUL.
    static boost::property_tree::wptree Carried(const std::wstring& argument)
    {
        EXPECT_EQ(argument.back(), L'\0');
        const std::wstring encoded = argument.substr(0, argument.size() - 1);
        // The limit applies to the encoded text without the closing NUL.
        EXPECT_LE(encoded.size(), Corvisk::MaxElevationArgument);
        EXPECT_TRUE(encoded.starts_with(L"base64(") && encoded.ends_with(L")"));
        // "base64(" is 7 characters and ")" is one, so the text starts at 7 and is 8 shorter than
        // the whole.
        return ParseJson(encoded.substr(7, encoded.size() - 8));
    }

    // Must be declared before json, whose initializer reads it.
    const std::vector<std::wstring> names;
    const std::wstring json;
};

TEST_F(AnElevatedRestoreOfManyItems, RunsTheProgramOncePerBatchThatFitsThenDeletesEveryItem)
{
    // If the limit were raised above the size of this command, one run would do and the test would
    // no longer exercise the batches.
    ASSERT_GT(json.size(), Corvisk::MaxElevationArgument);
    // One delete with the complete selection, after the last batch, and not one per batch.
    EXPECT_CALL(*store, DeleteFiles(names)).WillOnce(Return(true));

    PluginWithAdminRights(false).HandleRestore(MakeCommand(L"quarantine.restore", json));

    const auto runs = FakePlatform::RunWaitCalls();
    ASSERT_GT(runs.size(), 1u);
    std::vector<std::wstring> carried;
    for (const auto& [program, argument] : runs) {
        EXPECT_EQ(program, L"/opt/product/Elevon.exe");
        const auto command = Carried(argument);
        // Every batch has to be a complete command of its own, with the type, name and id of the
        // one it was cut from.
        EXPECT_EQ(command.get<std::wstring>(L"type"), L"command");
        EXPECT_EQ(command.get<std::wstring>(L"name"), L"quarantine.restore");
        EXPECT_EQ(command.get<std::wstring>(L"id"), L"c-7");
        // The property tree stores array elements under empty keys; a named key would mean that
        // the batch had turned the array into an object.
        for (const auto& [key, item] : command.get_child(L"payload.items")) {
            EXPECT_TRUE(key.empty()) << "items must stay an array";
            carried.push_back(item.data());
        }
    }
    // Joined in run order, the batches give the selection again, so no item was lost, repeated or
    // moved.
    EXPECT_EQ(carried, names);
    ExpectSent({L"reply", L"event"}, true, {});
}

TEST_F(AnElevatedRestoreOfManyItems, FailsAndDeletesNothingUnlessEveryBatchSucceeds)
{
    struct Case {
        const char* what;
        std::vector<std::uint32_t> exitCodes;
        std::size_t runs;
        std::vector<std::wstring> lines;
    };
    // The first failing batch ends the runs: with codes 0 and 1 there are two runs and the
    // remaining batches are not started. Code 127 is treated as a program that could not be
    // started and logs one line more.
    const Case cases[] = {
        {"first batch fails", {1}, 1, {L"Cannot restore the quarantine items"}},
        {"second batch fails", {0, 1}, 2, {L"Cannot restore the quarantine items"}},
        {"program cannot start",
         {127},
         1,
         {L"Cannot start the elevation program /opt/product/Elevon.exe", L"Cannot restore the quarantine items"}},
    };
    Corvisk& corvisk = PluginWithAdminRights(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePlatform::Reset();
        bus->Clear();
        connector->ClearLines();
        FakePlatform::SetRunWaitExitCodes(c.exitCodes);
        // Even when the first batch succeeded, its items stay in quarantine, because deletion
        // waits for all batches.
        EXPECT_CALL(*store, DeleteFiles).Times(0);

        corvisk.HandleRestore(MakeCommand(L"quarantine.restore", json));

        EXPECT_EQ(FakePlatform::RunWaitCalls().size(), c.runs);
        EXPECT_EQ(connector->LinesAt(4), c.lines);
        ExpectSent({L"reply"}, false, {{L"payload.errormsg", L"Cannot restore the quarantine items"}});
        Mock::VerifyAndClearExpectations(store.get());
    }
}

TEST_F(AnElevatedRestoreOfManyItems, RunsNothingWhenAnItemAloneIsTooLongForOneRun)
{
    // The first item would fit a run by itself; the second, with 140,000 letters, does not. The
    // batches must therefore be worked out before the first run, or half of the selection would be
    // restored under an error reply.
    const std::vector<std::wstring> selection = {L"/q/a.qua", L"/q/" + std::wstring(140000, L'x') + L".qua"};
    EXPECT_CALL(*store, DeleteFiles).Times(0);

    PluginWithAdminRights(false).HandleRestore(MakeCommand(L"quarantine.restore", CommandJson(selection)));

    EXPECT_TRUE(FakePlatform::RunWaitCalls().empty());
    EXPECT_THAT(connector->LinesAt(4),
                ElementsAre(L"The restore command is too long for the elevation program, even one item at a time",
                            L"Cannot restore the quarantine items"));
    ExpectSent({L"reply"}, false, {{L"payload.errormsg", L"Cannot restore the quarantine items"}});
}
