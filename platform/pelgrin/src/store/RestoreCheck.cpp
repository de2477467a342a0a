// The restore check: what a restore would find at an item's original path,
// found without changing anything. The same walk as the restore's, through
// the file layer, on either system.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "QuaFileSystem.h"
#include "Restore.h"
#include "RestoreParts.h"

namespace Nimbex::Utilities::Restore {

namespace fs = QuaFileSystem;
using namespace Parts;

Check CheckItem(const QuaFileFormat::Record& record)
{
    const std::string& target = record.fields.originalPath;
    QuaPaths::Split split;
    try {
        split = SplitAbsolute(target);
    } catch (const std::runtime_error& failure) {
        return {Check::State::Blocked, failure.what()};
    }
    const std::vector<std::string>& parts = split.parts;
    fs::UniqueFd current;
    try {
        current = fs::OpenRoot(split.root);
    } catch (const std::runtime_error& failure) {
        return {Check::State::Unchecked, failure.what()};
    }
    // The folder a restore would write in (or make the first missing folder
    // in) must let this process write; root may write anywhere.
    const auto writable = [&](const std::string& folderShown) -> Check {
        int error = 0;
        if (fs::MayCreateIn(current.Get(), error)) {
            return {Check::State::Restorable, {}};
        }
        return {Check::State::Unchecked, "cannot restore to \"" + target + "\": no right to write in \"" + folderShown +
                                             "\" (" + std::strerror(error) + ")"};
    };
    const char separator = split.kind == QuaPaths::Kind::Windows ? '\\' : '/';
    std::string walked = split.root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int error = 0;
        fs::UniqueFd fd = fs::OpenExistingFolderAt(current.Get(), parts[i], error);
        if (!fd.Valid()) {
            if (error == ENOENT) {
                return writable(walked);
            }
            if (error == ELOOP || error == ENOTDIR) {
                return {Check::State::Blocked, "cannot restore to \"" + target + "\": \"" + parts[i] +
                                                   "\" is a symbolic link or not a folder"};
            }
            return {error == EACCES ? Check::State::Unchecked : Check::State::Blocked,
                    ErrnoText("cannot open a folder of", target, error)};
        }
        current = std::move(fd);
        if (i > 0) {
            walked += separator;
        }
        walked += parts[i];
    }
    struct stat st {};
    int error = 0;
    if (fs::StatAt(current.Get(), parts.back(), st, error)) {
        if (HoldsTheContent(current.Get(), parts.back(), st, record, false)) {
            return {Check::State::AlreadyThere, {}};
        }
        return {Check::State::Blocked, "cannot restore to \"" + target + "\": something is already there"};
    }
    if (error != ENOENT) {
        return {error == EACCES ? Check::State::Unchecked : Check::State::Blocked,
                ErrnoText("cannot restore to", target, error)};
    }
    return writable(walked);
}

} // namespace Nimbex::Utilities::Restore
