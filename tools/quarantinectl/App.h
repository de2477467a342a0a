#pragma once

#include <iosfwd>
#include <string>

#include "CommandLine.h"

namespace QuarantineCtl {

// Carries out one parsed command line: talks to the host (or, for `add`,
// writes into the quarantine folder). Results go to out, messages to err.
// Gives the exit code.
int Run(const Invocation& invocation, std::ostream& out, std::ostream& err);

// Tells of a failure that ends the command: "quarantinectl: MESSAGE" on err
// (each line of a message of several made printable), and with json also
// {"error": MESSAGE, "exitCode": CODE} on out, so that a script reading JSON
// gets JSON whatever happened. Gives the code.
int ReportFailure(int code, const std::string& message, bool json, std::ostream& out, std::ostream& err);

} // namespace QuarantineCtl
