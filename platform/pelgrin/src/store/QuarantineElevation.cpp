// Records rescans of root's items through the elevation program: the JSON
// of the flag changes it is given, running it, and the rewrite it does of
// the items of one owner.

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "Ostrel/Base64.h"
#include "Ostrel/Tools.h"
#include "Pelgrin/Loader.h"
#include "QuarantineImpl.h"

namespace Nimbex::Utilities {

namespace {

namespace fs = QuaFileSystem;
namespace fmt = QuaFileFormat;
using StoreDetail::TryReadRecord;
using StoreDetail::Why;

} // namespace

bool Quarantine::Impl::OnlyRootMayRewrite(int fd)
{
    return !fs::MayGiveAway() && fs::OwnerOf(fd) == 0;
}

// The changes must not be empty: with none, the last batch would be an empty list of items, which
// ParseFlagChanges refuses.
void Quarantine::Impl::RewriteThroughElevation(const std::vector<FlagChange>& changes) const
{
    if (elevationProgram.empty()) {
        Why(L"cannot record the rescan of root's items: no elevation program");
        return;
    }
    // Checked on each call, just before the program is run; when the check fails, none of the
    // changes is recorded.
    if (!Loader().CheckFile(elevationProgram)) {
        Why(L"cannot record the rescan of root's items: the elevation program " + elevationProgram +
            L" is missing or may be changed by others");
        return;
    }
    // The Base64 of the JSON, after "--rewrite=", must fit one argument;
    // Base64 adds a third, and a margin keeps room for the prefix.
    constexpr std::size_t MaxJson = (Tools::MaxArgumentLength - 64) / 4 * 3;
    std::vector<std::string> batches;
    std::vector<FlagChange> batch;
    std::size_t size = 0;
    for (const auto& change : changes) {
        // Each entry is measured as a whole document, with the 12 bytes of {"items":[ and ]}
        // around it, so the sum is never below the batch's real size. Three entries of 100 bytes
        // count as 336, while their joint text has 12 + 300 + 2 commas = 314.
        const std::size_t entrySize = Quarantine::FlagChangesJson({change}).size();
        // The test for an empty batch keeps the first entry from closing a batch with nothing in
        // it; an entry above the limit gets a batch to itself.
        if (!batch.empty() && size + entrySize > MaxJson) {
            batches.push_back(Quarantine::FlagChangesJson(batch));
            batch.clear();
            size = 0;
        }
        batch.push_back(change);
        size += entrySize;
    }
    // The loop closes a batch only when the next entry does not fit, so the last one is still open
    // here.
    batches.push_back(Quarantine::FlagChangesJson(batch));
    for (const auto& text : batches) {
        // Its failures and their reasons go to the log.
        Tools::RunWait(elevationProgram, L"--rewrite=" + Base64::Encode(Text::FromUtf8(text)));
    }
}

// Writes the form that ParseFlagChanges reads. That parser refuses members it does not know, so a
// member added here must be added there too. The texts must be valid UTF-8, since dump throws on
// anything else.
std::string Quarantine::FlagChangesJson(const std::vector<FlagChange>& changes)
{
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& change : changes) {
        const QuaFile::RescanRecord& scan = change.rescan;
        nlohmann::json rescan = {{"scanTime", scan.time.ToUnixSeconds()},
                                 {"scanResult", QuaFile::ResultText(scan.result)},
                                 {"scanDatabase", scan.databaseVersion}};
        // A clean result carries no further member; the other two add exactly one, which the
        // parser counts.
        if (scan.result == QuaFile::RescanRecord::Result::Infected) {
            rescan["scanDetection"] = scan.detection;
        } else if (scan.result == QuaFile::RescanRecord::Result::Failed) {
            rescan["scanFailure"] = scan.failure;
        }
        entries.push_back({{"item", Text::ToUtf8(change.name)}, {"clean", change.clean}, {"rescan", rescan}});
    }
    return nlohmann::json{{"items", entries}}.dump();
}

// Accepts only the exact form FlagChangesJson writes and throws std::invalid_argument for the
// first departure from it. One bad entry refuses the whole command, so the caller never gets part
// of a list.
std::vector<Quarantine::FlagChange> Quarantine::ParseFlagChanges(const std::string& json)
{
    using Result = QuaFile::RescanRecord::Result;
    // With exceptions turned off, malformed text gives a discarded value, which the next test
    // turns into the same kind of error as a wrong shape.
    const nlohmann::json command = nlohmann::json::parse(json, nullptr, false);
    // The order of the tests matters: command is const, and operator[] on a const object needs the
    // key to exist, so contains comes first.
    if (command.is_discarded() || !command.is_object() || command.size() != 1 || !command.contains("items") ||
        !command["items"].is_array() || command["items"].empty()) {
        throw std::invalid_argument("the rewrite is no JSON object with a list of \"items\"");
    }
    const auto number = [](const nlohmann::json& value, std::uint64_t max) {
        // The JSON parser stores whole numbers from zero up as unsigned, so -1, 1.5 and "5" all
        // fail here. For the database version 4294967295 passes and 4294967296 is refused.
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max) {
            throw std::invalid_argument("a number of a rescan is out of range");
        }
        return value.get<std::uint64_t>();
    };
    std::vector<FlagChange> changes;
    for (const auto& entry : command["items"]) {
        // Three members, with all three names present, leave no room for an unknown one.
        if (!entry.is_object() || entry.size() != 3 || !entry.contains("item") || !entry["item"].is_string() ||
            !entry.contains("clean") || !entry["clean"].is_boolean() || !entry.contains("rescan") ||
            !entry["rescan"].is_object()) {
            throw std::invalid_argument(
                "an entry of \"items\" is no {\"item\": text, \"clean\": true or false, \"rescan\": object}");
        }
        const nlohmann::json& rescan = entry["rescan"];
        FlagChange change{Text::FromUtf8(entry["item"].get<std::string>()), entry["clean"].get<bool>(), {}};
        QuaFile::RescanRecord& scan = change.rescan;
        // The time and the database are tested only for presence here; number checks their type
        // and range below.
        if (!rescan.contains("scanTime") || !rescan.contains("scanResult") || !rescan["scanResult"].is_string() ||
            !rescan.contains("scanDatabase")) {
            throw std::invalid_argument("a rescan lacks its time, result or database");
        }
        // The limit is the largest signed value, so the cast cannot turn a huge number negative.
        // Times before 1970 are refused.
        scan.time = NxTime::FromUnixSeconds(
            static_cast<std::int64_t>(number(rescan["scanTime"], std::numeric_limits<std::int64_t>::max())));
        scan.databaseVersion =
            static_cast<std::uint32_t>(number(rescan["scanDatabase"], std::numeric_limits<std::uint32_t>::max()));
        const std::string result = rescan["scanResult"].get<std::string>();
        // Time, result and database make three members, and a detection or failure makes the
        // fourth. A clean rescan that also has a scanDetection has four where three are expected,
        // and is refused below.
        std::size_t expected = 3;
        if (result == QuaFile::ResultText(Result::Clean)) {
            scan.result = Result::Clean;
        } else if (result == QuaFile::ResultText(Result::Infected) && rescan.contains("scanDetection") &&
                   rescan["scanDetection"].is_string()) {
            scan.result = Result::Infected;
            scan.detection = rescan["scanDetection"].get<std::string>();
            ++expected;
        } else if (result == QuaFile::ResultText(Result::Failed) && rescan.contains("scanFailure") &&
                   rescan["scanFailure"].is_string()) {
            scan.result = Result::Failed;
            scan.failure = rescan["scanFailure"].get<std::string>();
            ++expected;
        } else {
            throw std::invalid_argument("a rescan's result is unknown or lacks its detection or failure");
        }
        if (rescan.size() != expected) {
            throw std::invalid_argument("a rescan has members it may not have");
        }
        changes.push_back(std::move(change));
    }
    return changes;
}

void Quarantine::SetElevationProgram(std::wstring program)
{
    impl->elevationProgram = std::move(program);
}

// Rewrites each item on its own: one that fails is logged and makes the result false, while the
// others are still recorded.
bool Quarantine::RewriteFlagsOwnedBy(const std::vector<FlagChange>& changes, std::uint32_t owner)
{
    fs::UniqueFd dir;
    try {
        dir = impl->OpenDir();
    } catch (const std::runtime_error& failure) {
        Why(failure.what());
        return false;
    }
    bool all = true;
    // The old files (under the temporary names once swapped) go with these.
    std::vector<std::unique_ptr<fmt::CleanRewrite>> rewrites;
    for (const auto& change : changes) {
        const auto leaf = fmt::LeafInFolder(impl->folder, change.name);
        if (!leaf) {
            Why(change.name + L" is not an item of the folder " + impl->folder);
            all = false;
            continue;
        }
        // Kept open from the reading of the record, so that the owner is checked, and the content
        // copied, on that very file and not on whatever the name leads to later.
        fs::UniqueFd fd;
        const auto record = TryReadRecord(dir.Get(), *leaf, change.name, &fd);
        if (!record || fs::OwnerOf(fd.Get()) != owner) {
            // Without a record there is no owner to speak of, so only a wrong owner is told here.
            if (record) {
                Why(L"the item " + change.name + L" is not the expected user's");
            }
            all = false;
            continue;
        }
        try {
            auto rewrite =
                std::make_unique<fmt::CleanRewrite>(dir.Get(), fd.Get(), *record, change.clean, change.rescan);
            // Flushed before Commit gives the copy the item's name, so that the name does not come
            // to stand for data still on its way to the disk.
            rewrite->Flush();
            rewrite->Commit(*leaf);
            // Kept until the function returns, which puts the removal of the old files after the
            // folder's sync below. The list is declared after dir and so is destroyed while the
            // folder is still open.
            rewrites.push_back(std::move(rewrite));
        } catch (const std::runtime_error& failure) {
            Why(failure.what());
            all = false;
        }
    }
    // One sync of the folder serves all the swaps, and none is needed when nothing was committed.
    // If it fails the result is false, though the items already have their new files.
    if (!rewrites.empty()) {
        try {
            fs::Sync(dir.Get(), impl->folderBytes);
        } catch (const std::runtime_error& failure) {
            Why(failure.what());
            all = false;
        }
    }
    return all;
}

} // namespace Nimbex::Utilities
