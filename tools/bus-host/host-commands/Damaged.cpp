// The ".qua" files of the folder that are not items (damaged, cut short, or
// not item files at all): the store leaves them out, so that nothing else
// shows them or can delete them.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "HostCommands.h"
#include "Payload.h"
#include "Pelgrin/QuaItemReader.h"
#include "Pelgrin/QuarantineItem.h"

namespace BusHost {

using Nimbex::Utilities::IQuarantine;
using Nimbex::Utilities::QuaItemReader;

namespace {

constexpr std::size_t MostFiles = 1000;

// The reason the file is not an item, or nothing when it is one.
std::optional<std::string> WhyNotAnItem(const std::wstring& folder, const std::string& file)
{
    try {
        const QuaItemReader item(folder, Payload::Wide(file));
        return std::nullopt;
    } catch (const QuaItemReader::NotAnItem& error) {
        return std::string(error.what());
    }
}

} // namespace

HostCommands::Json HostCommands::DamagedFiles(std::size_t most) const
{
    IQuarantine::ItemList listed;
    store->GetItems(0, std::numeric_limits<unsigned int>::max(), listed);
    std::set<std::wstring> items;
    for (const auto& item : listed) {
        if (item) {
            items.insert(item->GetFilePath());
        }
    }
    const std::wstring folder = store->Directory();
    Json files = Json::array();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(Payload::Narrow(folder), error)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".qua") || files.size() >= most) {
            continue;
        }
        const std::string file = entry.path().string();
        // The store's items are read already; only the rest are opened.
        if (items.count(Payload::Wide(file)) != 0) {
            continue;
        }
        if (const auto why = WhyNotAnItem(folder, file)) {
            files.push_back({{"file", file}, {"reason", *why}});
        }
    }
    return files;
}

void HostCommands::HandleDamaged(const Command& command)
{
    Reply(command, true, Json{{"files", DamagedFiles(MostFiles)}});
}

void HostCommands::HandleRemoveDamaged(const Command& command)
{
    std::vector<std::string> files;
    try {
        files = Payload::Strings(Payload::Of(*command), "files", MostFiles);
    } catch (const Payload::Error& error) {
        Fail(command, error.what());
        return;
    }
    const std::wstring folder = store->Directory();
    std::filesystem::path folderPath = std::filesystem::path(Payload::Narrow(folder)).lexically_normal();
    if (!folderPath.has_filename()) {
        folderPath = folderPath.parent_path();
    }
    Json removed = Json::array();
    Json failed = Json::array();
    const int dir = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (const auto& file : files) {
        const std::filesystem::path path(file);
        const std::string leaf = path.filename().string();
        // Only a ".qua" file directly in the folder that is no item goes; an item never does.
        std::string reason;
        if (path.parent_path() != folderPath || !leaf.ends_with(".qua") || leaf == ".qua") {
            reason = "not a \".qua\" file directly inside the quarantine folder";
        } else if (!WhyNotAnItem(folder, file)) {
            reason = "an item, which delete removes";
        } else if (dir < 0) {
            reason = "the quarantine folder cannot be opened";
        } else if (::unlinkat(dir, leaf.c_str(), 0) != 0) {
            reason = std::strerror(errno);
        }
        if (reason.empty()) {
            removed.push_back(file);
        } else {
            failed.push_back({{"file", file}, {"reason", reason}});
        }
    }
    if (dir >= 0) {
        ::close(dir);
    }
    if (!removed.empty()) {
        Log(2, std::wstring(RemoveDamagedName) + L" removed " + std::to_wstring(removed.size()) +
                   L" files that were not items");
    }
    Json payload{{"removed", removed}, {"failed", failed}};
    if (!failed.empty()) {
        Fail(command, "Cannot remove " + std::to_string(failed.size()) + " of the files", std::move(payload));
    } else {
        Reply(command, true, payload);
    }
}

} // namespace BusHost
