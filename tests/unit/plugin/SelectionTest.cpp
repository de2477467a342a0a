/*
 * Checks the two functions that read item names from a command's JSON payload: one gives the
 * selected items, the other fills a list of items to keep. Both suites share one case type and
 * differ in what missing data means: the selection must be there, while an empty payload leaves
 * the caller's keep-list as it was. Many cases follow from the property tree, which holds JSON
 * values as text and does not tell an array from an object.
 */
#include <optional>

#include "PluginFixture.h"
#include "support/CaseName.h"

using namespace testing;

namespace {

// In the selection suite the names are the returned list; in the keep-list suite they are the
// caller's list after the call. An empty list is therefore an expected result, quite apart from no
// value, which stands for a throw.
struct SelectionCase {
    const char* what;
    std::wstring json;
    // Names read; nothing when the reader fails with a run-time error.
    std::optional<std::vector<std::wstring>> names;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside the type. A
// failing case is then shown by its description.
void PrintTo(const SelectionCase& c, std::ostream* out)
{
    *out << c.what;
}

class ASelectedItemsReader : public TestWithParam<SelectionCase> {};

TEST_P(ASelectedItemsReader, ReadsThePayloadItemsInDocumentOrder)
{
    const auto& c = GetParam();
    auto command = Doubles::MakeCommand(L"quarantine.delete", c.json);
    // Returns after the throw check, because names holds nothing to dereference in such a case.
    if (!c.names) {
        EXPECT_THROW(Corvisk::ReadSelectedItems(command), std::runtime_error);
        return;
    }
    EXPECT_EQ(Corvisk::ReadSelectedItems(command), *c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Selections, ASelectedItemsReader,
    Values(SelectionCase{"an empty array", LR"({"payload": {"items": []}})", std::vector<std::wstring>{}},
           SelectionCase{"names in order", LR"({"payload": {"items": ["/q/b.qua", "/q/a.qua"]}})",
                         std::vector<std::wstring>{L"/q/b.qua", L"/q/a.qua"}},
           SelectionCase{"duplicates and an empty name kept", LR"({"payload": {"items": ["x", "x", ""]}})",
                         std::vector<std::wstring>{L"x", L"x", L""}},
           SelectionCase{"numbers and literals as their text", LR"({"payload": {"items": [12, true, null]}})",
                         std::vector<std::wstring>{L"12", L"true", L"null"}},
           SelectionCase{"an object element as empty text", LR"({"payload": {"items": [{"a": "b"}, "y"]}})",
                         std::vector<std::wstring>{L"", L"y"}},
           SelectionCase{"an object in place of the array", LR"({"payload": {"items": {"k": "v", "l": "w"}}})",
                         std::vector<std::wstring>{L"v", L"w"}},
           SelectionCase{"a plain string in place of the array", LR"({"payload": {"items": "x"}})",
                         std::vector<std::wstring>{}},
           SelectionCase{"escapes and characters outside the BMP", LR"({"payload": {"items": ["a\\b \uD83D\uDE00"]}})",
                         std::vector<std::wstring>{L"a\\b \U0001F600"}},
           SelectionCase{"keys matched with their case", LR"({"payload": {"Items": ["x"]}})", std::nullopt},
           SelectionCase{"no items", LR"({"payload": {}})", std::nullopt},
           SelectionCase{"no payload", LR"({"items": ["x"]})", std::nullopt},
           SelectionCase{"text that is not JSON", L"{\"payload\": ", std::nullopt},
           SelectionCase{"empty text", L"", std::nullopt}),
    [](const auto& info) { return TestSupport::CaseName(info.param.what); });

// A class of its own, since GoogleTest ties cases to the fixture class and the two functions need
// different ones.
class ADeselectedItemsReader : public TestWithParam<SelectionCase> {};

TEST_P(ADeselectedItemsReader, ReadsTheKeepListOrLeavesTheCallersListAlone)
{
    const auto& c = GetParam();
    auto command = Doubles::MakeCommand(L"quarantine.deleteall", c.json);
    // Starts filled so that an untouched list can be told from an emptied one: {"payload": {}}
    // leaves "left over", while "deselected": [] must remove it.
    std::vector<std::wstring> keep = {L"left over"};
    if (!c.names) {
        EXPECT_THROW(Corvisk::ReadDeselectedItems(command, keep), std::runtime_error);
        return;
    }
    Corvisk::ReadDeselectedItems(command, keep);
    EXPECT_EQ(keep, *c.names);
}

// An empty payload, object or string, means no keep-list was sent, but a payload with other
// members and no deselected is refused. An empty string is accepted as a keep-list because the
// tree holds "" and [] alike, with neither text nor children. null is refused like a name, since
// it arrives as the text "null".
INSTANTIATE_TEST_SUITE_P(
    Selections, ADeselectedItemsReader,
    Values(SelectionCase{"an empty payload object", LR"({"payload": {}})", std::vector<std::wstring>{L"left over"}},
           SelectionCase{"an empty payload string", LR"({"payload": ""})", std::vector<std::wstring>{L"left over"}},
           SelectionCase{"an empty keep-list", LR"({"payload": {"deselected": []}})", std::vector<std::wstring>{}},
           SelectionCase{"names to keep", LR"({"payload": {"deselected": ["x", "y", "x"]}})",
                         std::vector<std::wstring>{L"x", L"y", L"x"}},
           SelectionCase{"other members without deselected", LR"({"payload": {"other": 1}})", std::nullopt},
           SelectionCase{"an empty text as the keep-list", LR"({"payload": {"deselected": ""}})",
                         std::vector<std::wstring>{}},
           SelectionCase{"an object as the keep-list", LR"({"payload": {"deselected": {"a": "x"}}})",
                         std::vector<std::wstring>{L"x"}},
           // A plain value would keep nothing and delete every item.
           SelectionCase{"a name in place of the keep-list", LR"({"payload": {"deselected": "x"}})", std::nullopt},
           SelectionCase{"a number in place of the keep-list", LR"({"payload": {"deselected": 7}})", std::nullopt},
           SelectionCase{"null in place of the keep-list", LR"({"payload": {"deselected": null}})", std::nullopt},
           SelectionCase{"no payload", LR"({"deselected": ["x"]})", std::nullopt},
           SelectionCase{"text that is not JSON", L"[", std::nullopt}),
    [](const auto& info) { return TestSupport::CaseName(info.param.what); });

} // namespace
