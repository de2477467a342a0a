/*
 * Parses the command line, answers help and version requests itself and hands everything else to
 * Run. Exceptions that reach main become a reported failure and an exit code.
 */
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "App.h"
#include "CommandLine.h"

namespace {

// Whether --json is among the options, for a command line that could not be parsed.
bool AsksForJson(const std::vector<std::string>& arguments)
{
    for (const auto& argument : arguments) {
        // What follows "--" is not an option, so "-- --json" does not ask for JSON.
        if (argument == "--") {
            break;
        }
        if (argument == "--json") {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace QuarantineCtl;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        const Invocation invocation = ParseCommandLine(arguments);
        // Help is tested before version, so it wins when both are set.
        if (invocation.help) {
            std::cout << HelpText(invocation.verb);
            return ExitOk;
        }
        if (invocation.version) {
            std::cout << (invocation.global.json ? std::string("{\"version\":\"") + CORVISK_VERSION + "\"}"
                                                 : std::string("quarantinectl ") + CORVISK_VERSION)
                      << '\n';
            return ExitOk;
        }
        return Run(invocation, std::cout, std::cerr);
    } catch (const UsageError& error) {
        // No parsed options exist here, so the raw arguments decide the output format.
        return ReportFailure(ExitUsage, error.what(), AsksForJson(arguments), std::cout, std::cerr);
    } catch (const std::exception& error) {
        return ReportFailure(ExitHostError, error.what(), AsksForJson(arguments), std::cout, std::cerr);
    }
}
