#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace QuarantineWeb {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::optional<std::string> settingsFile;
    std::optional<std::string> socketPath;
    std::optional<unsigned short> port; // 0: any free port
    std::optional<std::string> urlFile;
    unsigned int startWaitSeconds = 30; // how long a host that was never reached counts as starting
    bool help = false;
};

// Throws UsageError with a sentence that names the fault.
Options ParseOptions(const std::vector<std::string>& arguments);
std::string HelpText();

} // namespace QuarantineWeb
