/*
 * Opens one item by name and gives its recorded fields and its content. The constructor does the
 * checking: the name must be a leaf of the folder, the file must open and its record must be
 * readable, or it throws NotAnItem. After that the getters answer from the record, and Read goes
 * to the content source over the same open file.
 */
#include "Pelgrin/QuaItemReader.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "Ostrel/Text.h"
#include "QuaContentSource.h"
#include "QuaFileFormat.h"
#include "QuaFileSystem.h"

namespace Nimbex::Utilities {

namespace fs = QuaFileSystem;
namespace fmt = QuaFileFormat;

struct QuaItemReader::Impl {
    // The order matters: content refers to record and uses the descriptor of fd, so it is declared
    // last and destroyed first.
    fs::UniqueFd fd;
    fmt::Record record;
    std::optional<QuaContentSource> content;
};

QuaItemReader::QuaItemReader(const std::wstring& folder, const std::wstring& id) : impl(std::make_unique<Impl>())
{
    const std::string shown = Text::ToUtf8(Text::FromUtf8Lossy(Text::ToUtf8(id)));
    const auto leaf = fmt::LeafInFolder(fmt::NormaliseFolder(folder), id);
    if (!leaf) {
        throw NotAnItem("\"" + shown + "\" is not a \".qua\" file directly inside the quarantine folder");
    }
    try {
        fs::UniqueFd dir = fs::OpenFolder(Text::ToUtf8(fmt::NormaliseFolder(folder)));
        int error = 0;
        impl->fd = fs::OpenReadAt(dir.Get(), *leaf, error);
        if (!impl->fd.Valid()) {
            throw NotAnItem("\"" + shown + "\": " + (error == ELOOP ? "a symbolic link" : std::strerror(error)));
        }
        impl->record = fmt::ReadRecord(impl->fd.Get(), id);
    } catch (const NotAnItem&) {
        // A refusal raised above passes unchanged; the next handler turns other runtime errors,
        // such as a folder that does not open, into NotAnItem with the same text.
        throw;
    } catch (const std::runtime_error& error) {
        throw NotAnItem(error.what());
    }
    // Made only once the record is filled in, as the source keeps a reference to it.
    impl->content.emplace(impl->fd.Get(), impl->record, shown);
}

QuaItemReader::~QuaItemReader() = default;

const QuarantineItem::Fields& QuaItemReader::Fields() const
{
    return impl->record.fields;
}

std::uint32_t QuaItemReader::OriginalUid() const
{
    return impl->record.uid;
}

std::uint32_t QuaItemReader::OriginalGid() const
{
    return impl->record.gid;
}

const std::optional<QuaFile::RescanRecord>& QuaItemReader::LastRescan() const
{
    return impl->record.rescan;
}

std::size_t QuaItemReader::Read(std::uint8_t* out, std::size_t size, std::uint64_t offset)
{
    return impl->content->Read(out, size, offset);
}

} // namespace Nimbex::Utilities
