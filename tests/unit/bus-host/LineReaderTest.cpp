/*
 * Feeds chunks of bytes to a LineReader and compares the items that come out with the expected
 * lines. The reader has to carry an unfinished line over to the next chunk, and Finish completes a
 * last line that has no newline.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LineReader.h"

namespace {

using BusHost::LineReader;

// Feeds the chunks to a reader with a 10-byte limit; "!" stands for an
// over-long line in the result.
// With `finished` the stream ends after the chunks.
std::vector<std::string> Read(const std::vector<std::string>& chunks, bool finished = false)
{
    LineReader reader(10);
    std::vector<LineReader::Item> items;
    for (const auto& chunk : chunks) {
        // Feed appends to items, so the results of all chunks gather in one list.
        reader.Feed(chunk, items);
    }
    if (finished) {
        reader.Finish(items);
    }
    std::vector<std::string> lines;
    for (const auto& item : items) {
        lines.push_back(item.kind == LineReader::Item::Overlong ? "!" : item.text);
    }
    return lines;
}

struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    bool finished = false;
};

TEST(ALineReader, SplitsTheStreamIntoLinesAndSkipsOverlongOnes)
{
    // The limit of 10 does not count a CR at the end of a line. In the row across chunks,
    // "01234567" waits with 8 bytes and "89abcdef" makes it 16, which gives the one "!"; "ghij"
    // and "klm" belong to the same line and add nothing.
    const std::vector<Case> cases = {
        {"two lines in one chunk", {"ab\ncd\n"}, {"ab", "cd"}},
        {"a line across chunks", {"a", "b", "c\n"}, {"abc"}},
        {"an unfinished line waits", {"abc"}, {}},
        {"empty lines and CR are dropped", {"\n\r\nab\r\n"}, {"ab"}},
        {"exactly the limit", {"0123456789\n"}, {"0123456789"}},
        {"the limit with CR", {"0123456789\r\n"}, {"0123456789"}},
        {"one byte over", {"0123456789X\n", "ok\n"}, {"!", "ok"}},
        {"over-long across chunks, reported once", {"01234567", "89abcdef", "ghij", "klm\nok\n"}, {"!", "ok"}},
        {"over-long then a line in the same chunk", {"0123456789abc\nok\n"}, {"!", "ok"}},
        {"the end completes a last line", {"ab\n", "cd"}, {"ab", "cd"}, true},
        {"the end completes a last line with CR", {"cd\r"}, {"cd"}, true},
        {"the end after a newline adds nothing", {"ab\n"}, {"ab"}, true},
        {"the end of an over-long last line adds nothing", {"0123456789abc"}, {"!"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Read(c.chunks, c.finished), c.lines) << c.what;
    }
}

} // namespace
