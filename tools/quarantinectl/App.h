#pragma once

#include <iosfwd>

#include "CommandLine.h"

namespace QuarantineCtl {

// Carries out one parsed command line: talks to the host (or, for `add`,
// writes into the quarantine folder). Results go to out, messages to err.
// Gives the exit code.
int Run(const Invocation& invocation, std::ostream& out, std::ostream& err);

} // namespace QuarantineCtl
