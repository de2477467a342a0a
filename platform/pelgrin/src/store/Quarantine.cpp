// The store over a quarantine folder: its making, reading one item's
// information and quarantining a file into it. Its other jobs have files of
// their own over the state in QuarantineImpl.h: QuarantineList (keeping the
// list in step with the folder), QuarantineUnlisted, QuarantineReads,
// QuarantineDeletion, QuarantineRescan, QuarantineElevation and
// QuarantineRestore.

#include "Pelgrin/Quarantine.h"

#include <stdexcept>
#include <utility>

#include "Pelgrin/QuaFile.h"
#include "QuarantineImpl.h"

namespace Nimbex::Utilities {

namespace {

namespace fmt = QuaFileFormat;
using StoreDetail::Why;

} // namespace

Quarantine::Impl::Impl(std::wstring folderIn, ScanLimits limits)
    : folder(fmt::NormaliseFolder(folderIn)),
      sharedFolder(std::make_shared<const std::wstring>(QuaPaths::IsRoot(folder) ? folder.substr(0, folder.size() - 1)
                                                                                 : folder)),
      scanLimits(limits), items(sharedFolder)
{
    if (!QuaPaths::StartsAbsolute(std::wstring_view(folder))) {
        throw std::runtime_error("the quarantine folder must be an absolute path");
    }
    folderBytes = Text::ToUtf8(folder);
}

Quarantine::Quarantine(std::wstring quarantineDirectory) : Quarantine(std::move(quarantineDirectory), ScanLimits{}) {}

Quarantine::Quarantine(std::wstring quarantineDirectory, ScanLimits scanLimits)
    : impl(std::make_unique<Impl>(std::move(quarantineDirectory), scanLimits))
{
}

Quarantine::~Quarantine() = default;

const std::wstring& Quarantine::Directory() const
{
    return impl->folder;
}

std::shared_ptr<QuarantineItem> Quarantine::GetQuarantineFileInfo(const std::wstring& name)
{
    try {
        return std::make_shared<QuarantineItem>(QuaFile::ReadInfo(name));
    } catch (const std::runtime_error& failure) {
        Why(failure.what());
        throw;
    }
}

std::wstring Quarantine::QuarantineFile(const std::string& sourcePath, const std::wstring& threatName)
{
    impl->EnsureLoaded(*this);
    std::wstring name = QuaFile::QuarantineFile(impl->folder, sourcePath, threatName);
    AddFiles({name});
    return name;
}

} // namespace Nimbex::Utilities
