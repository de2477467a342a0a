// The rules for the names of items and of the writer's temporary files, and
// the random part of new names.

#include <string_view>
#include <vector>

#include "Ostrel/Text.h"
#include "QuaFileFormat.h"
#include "QuaFileShared.h"
#include "QuaFileSystem.h"
#include "QuaPaths.h"

namespace Nimbex::Utilities {

namespace {

namespace fs = QuaFileSystem;

} // namespace

// Each byte gives two digits, so 16 bytes make the 32 digits that IsTemporaryLeaf looks for.
std::string QuaFileShared::RandomHex(std::size_t bytes)
{
    std::vector<std::uint8_t> raw(bytes);
    QuaFileCrypto::RandomBytes(raw.data(), raw.size());
    return QuaFileCrypto::Hex(raw.data(), raw.size());
}

namespace QuaFileFormat {

// The size test comes first so that the subtraction cannot wrap, and it refuses a bare ".qua". The
// comparison is case-sensitive: "a.qua" passes, "a.QUA" does not.
bool IsItemLeaf(const std::string& leaf)
{
    return leaf.size() > 4 && leaf.compare(leaf.size() - 4, 4, ".qua") == 0 && leaf.find('/') == std::string::npos;
}

bool IsTemporaryLeaf(const std::string& leaf)
{
    // ".<32 hex>.tmp" from the writer and the rewrite; ".<32 hex>.<8 hex>.tmp"
    // from the rewrite of earlier versions.
    const std::string_view text(leaf);
    if (!text.starts_with('.') || !text.ends_with(".tmp") || text.size() < 1 + 32 + 4 ||
        !fs::IsLowerHex(text.substr(1, 32))) {
        return false;
    }
    // The lengths are 37 and 46. In the longer form the second dot is at index 33, the eight
    // digits fill 34 to 41 and ".tmp" starts at 42.
    return text.size() == 1 + 32 + 4 ||
           (text.size() == 1 + 32 + 1 + 8 + 4 && text[33] == '.' && fs::IsLowerHex(text.substr(34, 8)));
}

std::wstring NormaliseFolder(const std::wstring& folder)
{
    std::wstring result = folder;
    // "/q//" becomes "/q", while "/" stays, because a root without its separator would no longer
    // name the root.
    while (result.size() > 1 && QuaPaths::IsSeparator(result.back()) && !QuaPaths::IsRoot(result)) {
        result.pop_back();
    }
    return result;
}

// With folder "/q" and name "/q/a.qua", base has two characters, name[2] is the separator and the
// leaf is "a.qua". A folder given as "/q/" would match nothing here, as a second separator would
// be expected; NormaliseFolder takes that one off.
std::optional<std::string> LeafInFolder(const std::wstring& folder, const std::wstring& name)
{
    // A root keeps its separator: the name's separator is the root's last character.
    const std::wstring_view base =
        QuaPaths::IsRoot(folder) ? std::wstring_view(folder).substr(0, folder.size() - 1) : std::wstring_view(folder);
    if (name.size() <= base.size() + 1 || std::wstring_view(name).substr(0, base.size()) != base ||
        !QuaPaths::IsSeparator(name[base.size()])) {
        return std::nullopt;
    }
    std::string leaf;
    try {
        leaf = Text::ToUtf8(std::wstring_view(name).substr(base.size() + 1));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    // IsItemLeaf also refuses a further '/', so items in subfolders do not count. A NUL would cut
    // the name short in a system call and reach another file.
    if (!IsItemLeaf(leaf) || leaf.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return leaf;
}

} // namespace QuaFileFormat

namespace QuaFile {

bool IsItemName(const std::wstring& name)
{
    if (!QuaPaths::StartsAbsolute(std::wstring_view(name)) || name.find(L'\0') != std::wstring::npos) {
        return false;
    }
    std::size_t start = 1;
    while (true) {
        std::size_t slash = name.find_first_of(QuaPaths::Native == QuaPaths::Kind::Windows ? L"/\\" : L"/", start);
        // After the last separator slash is npos; the count is then larger than what is left, and
        // substr takes the rest of the name.
        std::wstring_view part = std::wstring_view(name).substr(start, slash - start);
        // Checked for each part, so "/q/../a.qua" is refused although its ending is right.
        if (part == L"." || part == L"..") {
            return false;
        }
        if (slash == std::wstring::npos) {
            return part.size() > 4 && part.substr(part.size() - 4) == L".qua";
        }
        start = slash + 1;
    }
}

} // namespace QuaFile

} // namespace Nimbex::Utilities
