/*
 * Checks a connector that logs to a file: how it escapes text, which levels it writes, whether
 * concurrent writers keep their lines apart, and how construction fails. The tests write through
 * Log, read the file back with LinesOf and take lines apart with Parsed. The time in a line can't
 * be predicted, so only its shape is checked.
 */
#include "Pelgrin/CallbackConnector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "BusTestSupport.h"
#include "Ostrel/Text.h"
#include "Pelgrin/BusProvider.h"

using Nimbex::Utilities::BusProvider;
using Nimbex::Utilities::CallbackConnector;
namespace Text = Nimbex::Utilities::Text;

namespace {

// A file that cannot be opened gives an empty list, which the callers' checks on the line count
// then catch.
std::vector<std::string> LinesOf(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

using Line = std::pair<std::string, std::string>;

// The level and text of a line "YYYY-MM-DDTHH:MM:SS.mmmZ [L] text"; nothing
// when the line has another form.
std::optional<std::pair<std::string, std::string>> Parsed(const std::string& line)
{
    // Here 'd' stands for any digit and every other character for itself. The level digit is at
    // index 26 and the text starts at 29, the pattern's length, so a line of exactly 29 characters
    // has an empty text.
    const std::string pattern = "dddd-dd-ddTdd:dd:dd.dddZ [d] ";
    if (line.size() < pattern.size())
        return std::nullopt;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (pattern[i] == 'd' ? !digit : line[i] != pattern[i])
            return std::nullopt;
    }
    return std::pair{line.substr(26, 1), line.substr(pattern.size())};
}

} // namespace

TEST(ACallbackConnector, EscapesEverythingThatCouldBreakOrForgeALine)
{
    // Printable text becomes UTF-8, control characters and the Unicode line and paragraph
    // separators become visible escapes, and code points that are not valid become U+FFFD.
    // Backslashes are doubled, so a typed backslash and n cannot be confused with an escaped
    // newline.
    const struct {
        std::wstring text;
        std::string logged;
    } cases[] = {
        {L"plain text \u00e9\U0001F600", "plain text \xC3\xA9\xF0\x9F\x98\x80"},
        {L"name\n2026-12-22T15:16:54.123Z [4] forged", "name\\n2026-12-22T15:16:54.123Z [4] forged"},
        {L"a\rb\tc", "a\\rb\\tc"},
        {L"esc\x1b[31m", "esc\\x1b[31m"},
        {std::wstring(L"nul") + L'\0' + L"x\x7f", "nul\\x00x\\x7f"},
        {L"c1 \u0085 \u009b", "c1 \\x85 \\x9b"},
        {L"sep\u2028par\u2029", "sep\\u2028par\\u2029"},
        {L"back\\slash", "back\\\\slash"},
        {std::wstring(L"bad") + static_cast<wchar_t>(0xD800) + static_cast<wchar_t>(0x110000),
         "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(CallbackConnector::EscapeForLog(c.text), c.logged);
    }
}

TEST(ACallbackConnector, AppendsOneStampedLinePerCallAtOrAboveItsLevel)
{
    BusTest::TempFolder folder;
    const auto file = folder.path / "host.log";
    {
        // The temporary stream closes at the end of the statement, so the line is in the file
        // before the connector opens it and must survive.
        std::ofstream(file) << "earlier line\n";
    }
    auto provider = std::make_shared<BusProvider>();
    CallbackConnector connector(provider, L"bus-host", Text::FromUtf8(file.string()), L"/etc/x.json");
    EXPECT_EQ(connector.GetBusProvider(), provider);
    EXPECT_EQ(connector.GetHostName(), L"bus-host");
    EXPECT_EQ(connector.GetSettingsPath(), L"/etc/x.json");
    connector.SetLogLevel(2);
    EXPECT_EQ(connector.GetLogLevel(), 2);
    // Level 0 is below the limit of 2: Log returns false and the line is not counted. Level 2
    // itself is written.
    EXPECT_FALSE(connector.Log(0, L"detail, not written"));
    EXPECT_TRUE(connector.Log(2, L"notice"));
    EXPECT_TRUE(connector.Log(4, L"Command x\n[4] forged failed"));
    connector.Flush();
    EXPECT_EQ(connector.GetLogCount(), 2u);

    const auto lines = LinesOf(file);
    // One earlier line plus two logged ones; the newline inside the last text must not make a
    // fourth.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(Parsed(lines[1]), Line("2", "notice")) << lines[1];
    EXPECT_EQ(Parsed(lines[2]), Line("4", "Command x\\n[4] forged failed")) << lines[2];
}

TEST(ACallbackConnector, KeepsTheLinesOfConcurrentWritersWhole)
{
    BusTest::TempFolder folder;
    const auto file = folder.path / "host.log";
    CallbackConnector connector(std::make_shared<BusProvider>(), L"bus-host", Text::FromUtf8(file.string()));
    const std::wstring payload(300, L'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The writer's number is captured by value because the loop changes t while the threads
        // run.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                connector.Log(4, std::to_wstring(t) + L":" + payload);
        });
    }
    for (auto& writer : writers)
        writer.join();
    // The connector is still open and was not flushed, so this relies on each line having reached
    // the file when Log returns.
    const auto lines = LinesOf(file);
    ASSERT_EQ(lines.size(), 800u);
    // Four writers with 200 lines each give 800. Text from two writers mixed into one line would
    // spoil the count or this ending.
    for (const auto& line : lines)
        ASSERT_TRUE(line.ends_with(":" + std::string(300, 'x'))) << line;
}

TEST(ACallbackConnector, NamesALogFileItCannotOpen)
{
    try {
        CallbackConnector(std::make_shared<BusProvider>(), L"bus-host", L"/nonexistent-folder/host.log");
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        // The message must contain the path, so that whoever reads the error knows which file was
        // meant.
        EXPECT_NE(std::string(e.what()).find("/nonexistent-folder/host.log"), std::string::npos) << e.what();
    }
    EXPECT_THROW(CallbackConnector(nullptr), std::invalid_argument);
}
