#pragma once

#include <optional>
#include <string>

namespace QuarantineCtl {

// True when standard input is a terminal.
bool StdinIsTerminal();

// Asks for a password on /dev/tty with echo off and gives the line typed;
// nothing when there is no terminal or the input ended. Ctrl-C restores
// the terminal and ends the program with 130.
std::optional<std::string> PromptPassword(const std::string& prompt);

// Asks the question on /dev/tty and gives whether the answer was "y" or
// "yes"; false without a terminal.
bool Confirm(const std::string& question);

// The first line of the file, without its line end. Throws std::runtime_error
// naming the file when it cannot be read.
std::string ReadPasswordFile(const std::string& path);

// A file descriptor that becomes readable once SIGINT or SIGTERM arrives,
// after Install. One per process.
class StopSignal {
public:
    static int Install();
};

} // namespace QuarantineCtl
