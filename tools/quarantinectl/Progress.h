#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace QuarantineCtl {

// A line on standard error that counts what a long command has done, drawn
// only when standard error is a terminal, at most ten times a second, and
// wiped at the end so that the results stand alone.
class Progress {
public:
    // total 0: not known.
    Progress(std::string what, std::size_t total, std::string unit = "items");
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Update(std::size_t done);
    // Draws the line as "what: text" instead of a count.
    void Show(const std::string& text);
    // Whether Show would draw now: for a caller whose text costs to make.
    bool Due() const;

    // Wipes the line of the progress drawn now, if any, so that a prompt or
    // a message starts on a line of its own; the next Update draws it again.
    static void Pause();

private:
    std::string what;
    std::size_t total;
    std::string unit;
    bool shown = false;
    bool terminal;
    std::chrono::steady_clock::time_point last{};
};

} // namespace QuarantineCtl
