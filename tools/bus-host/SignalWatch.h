#pragma once

#include "UniqueFd.h"

namespace BusHost {

// SIGINT, SIGTERM and SIGHUP as a readable file descriptor (signalfd).
// Construct it before any thread starts: it blocks the three for the
// process, so that every later thread inherits the mask. It also ignores
// SIGPIPE.
// Throws std::system_error when the descriptor cannot be made.
class SignalWatch {
public:
    SignalWatch();
    int Fd() const { return fd.Get(); }
    // Reads the pending signals; gives the last stopping one's number (SIGINT
    // or SIGTERM), 0 for none. A SIGHUP among them is kept for TakeHangUp.
    int Take();
    // Whether a SIGHUP came since the last call.
    bool TakeHangUp();

private:
    UniqueFd fd;
    bool hangUp = false;
};

} // namespace BusHost
