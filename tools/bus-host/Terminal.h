#pragma once

#include <stdexcept>
#include <string>

#include "UniqueFd.h"

namespace BusHost {

class TerminalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The process's controlling terminal (/dev/tty), for asking a secret.
class Terminal {
public:
    // Throws TerminalError when the process has no terminal.
    Terminal();
    // Shows the prompt and reads one line without echo. Backspace and ^U
    // edit; ^C or ^D cancel (TerminalError). The terminal's mode is restored
    // whatever happens.
    std::string ReadSecret(const std::string& prompt);
    void Write(const std::string& text);

private:
    UniqueFd fd;
};

// Overwrites the text's bytes before it is released.
void Wipe(std::string& text);

} // namespace BusHost
