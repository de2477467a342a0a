#pragma once

#include "UniqueFd.h"

namespace BusHost {

// SIGINT and SIGTERM as a readable file descriptor (signalfd). Construct it
// before any thread starts: it blocks both signals for the process, so that
// every later thread inherits the mask. It also ignores SIGPIPE.
// Throws std::system_error when the descriptor cannot be made.
class SignalWatch {
public:
    SignalWatch();
    int Fd() const { return fd.Get(); }
    // Reads the pending signals; gives the last one's number, 0 for none.
    int Take();

private:
    UniqueFd fd;
};

} // namespace BusHost
