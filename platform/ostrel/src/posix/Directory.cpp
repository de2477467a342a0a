#include "Ostrel/Directory.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include "Ostrel/Text.h"

namespace Nimbex::Utilities {
namespace {

bool IsFolder(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The path in the system's form; false for text that has none.
bool ToSystemPath(const std::wstring& path, std::string& out)
{
    try {
        out = Text::ToUtf8(path);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

} // namespace

bool Directory::Exists(const std::wstring& path) const
{
    std::string systemPath;
    return ToSystemPath(path, systemPath) && !systemPath.empty() && IsFolder(systemPath);
}

// Creates each missing component in turn, like "mkdir -p". A component that
// already exists is accepted when it is a folder (or a link to one); a
// concurrent creator of the same folder is no failure.
bool Directory::Create(const std::wstring& path) const
{
    std::string systemPath;
    if (!ToSystemPath(path, systemPath) || systemPath.empty()) {
        return false;
    }
    if (IsFolder(systemPath)) {
        return true;
    }
    for (std::size_t end = systemPath.find('/', 1);; end = systemPath.find('/', end + 1)) {
        const std::string prefix = systemPath.substr(0, end);
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
    }
    return IsFolder(systemPath);
}

} // namespace Nimbex::Utilities
