/*
 * Parses the arguments, answers help and version requests itself and hands everything else to Run,
 * whose result becomes the exit code. Standard exceptions from these steps end as a message on
 * standard error and an exit code that tells usage errors from other failures.
 */
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "App.h"
#include "CommandLine.h"

int main(int argc, char** argv)
{
    using namespace QuarantineCtl;
    try {
        const Invocation invocation = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        // Help wins when both help and version are asked for.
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
        std::cerr << "quarantinectl: " << error.what() << '\n';
        return ExitUsage;
    } catch (const std::exception& error) {
        std::cerr << "quarantinectl: " << error.what() << '\n';
        return ExitHostError;
    }
}
