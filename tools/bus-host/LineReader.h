#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace BusHost {

// Splits a byte stream into lines of at most a fixed length. A line that
// grows past the limit is reported once as over-long and the rest of it is
// skipped up to its newline; the stream then goes on. Empty lines are
// ignored; a trailing "\r" is dropped.
class LineReader {
public:
    struct Item {
        enum Kind { Line, Overlong };
        Kind kind = Line;
        std::string text; // the line without its newline (empty for Overlong)
    };

    explicit LineReader(std::size_t maxLineBytes);

    // Takes the next bytes of the stream; appends what they completed to out.
    void Feed(std::string_view bytes, std::vector<Item>& out);
    // The stream has ended: a last line without its newline is complete too.
    void Finish(std::vector<Item>& out);
    // True while bytes of an unfinished line are held.
    bool HasPartialLine() const { return !partial.empty() || skipping; }
    std::size_t MaxLineBytes() const { return maxLineBytes; }

private:
    // The current line is complete: hands it out unless it was over-long.
    void EndLine(std::vector<Item>& out);

    std::size_t maxLineBytes;
    std::string partial;
    bool skipping = false;
};

} // namespace BusHost
