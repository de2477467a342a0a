/*
 * Collects stream bytes in partial until a newline completes them, however the chunks are cut.
 * Feed and Finish share EndLine, which resets partial and skipping for the next line.
 */
#include "LineReader.h"

namespace BusHost {

LineReader::LineReader(std::size_t maxLineBytes) : maxLineBytes(maxLineBytes) {}

void LineReader::Feed(std::string_view bytes, std::vector<Item>& out)
{
    while (!bytes.empty()) {
        const auto newline = bytes.find('\n');
        const auto chunk = bytes.substr(0, newline);
        // With a limit of 10, an 11-byte line is still held here: if it ends in "\r" it shrinks to
        // 10 and passes, otherwise EndLine reports it.
        if (skipping) {
            // The over-long line was reported; its rest goes unread.
        } else if (partial.size() + chunk.size() > maxLineBytes + 1) {
            // One extra byte is allowed for a trailing "\r".
            partial.clear();
            skipping = true;
            out.push_back({Item::Overlong, {}});
        } else {
            partial.append(chunk);
        }
        if (newline == std::string_view::npos) {
            return;
        }
        bytes.remove_prefix(newline + 1);
        EndLine(out);
    }
}

// With nothing pending this adds no item.
void LineReader::Finish(std::vector<Item>& out)
{
    EndLine(out);
}

void LineReader::EndLine(std::vector<Item>& out)
{
    if (!skipping) {
        if (!partial.empty() && partial.back() == '\r') {
            partial.pop_back();
        }
        if (partial.size() > maxLineBytes) {
            out.push_back({Item::Overlong, {}});
        } else if (!partial.empty()) {
            out.push_back({Item::Line, std::move(partial)});
        }
    }
    // Also brings the moved-from string back to a known empty state.
    partial.clear();
    skipping = false;
}

} // namespace BusHost
