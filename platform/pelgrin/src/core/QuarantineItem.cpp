#include "Pelgrin/QuarantineItem.h"

#include <algorithm>
#include <utility>

#include "QuaPaths.h"

namespace Nimbex::Utilities {

namespace {

// The compact form of wide text: UTF-8 for every Unicode scalar value, and
// the same scheme stretched (lone surrogates as three bytes, larger and
// negative values in up to seven) for the values that have no UTF-8 form,
// so that any wide string comes back exactly. Where wchar_t is 16 bits wide
// (UTF-16), a surrogate pair is the one value it stands for.
bool Append(std::string& out, std::wstring_view wide)
{
    bool plain = true;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        auto v = static_cast<std::uint32_t>(wide[i]);
        if (sizeof(wchar_t) == 2 && v >= 0xD800 && v <= 0xDBFF && i + 1 < wide.size()) {
            const auto low = static_cast<std::uint32_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (v < 0x80) {
            out.push_back(static_cast<char>(v));
            continue;
        }
        plain = plain && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
        int count = v < 0x800 ? 2 : v < 0x10000 ? 3 : v < 0x200000 ? 4 : v < 0x4000000 ? 5 : v < 0x80000000 ? 6 : 7;
        const auto lead = static_cast<unsigned char>(0xFF00u >> count);
        const int leadBits = 6 * (count - 1);
        out.push_back(static_cast<char>(lead | (leadBits < 32 ? (v >> leadBits) : 0)));
        for (int shift = leadBits - 6; shift >= 0; shift -= 6) {
            out.push_back(static_cast<char>(0x80 | ((v >> shift) & 0x3F)));
        }
    }
    return plain;
}

void AppendWide(std::wstring& out, std::string_view compact)
{
    for (std::size_t i = 0; i < compact.size();) {
        const auto lead = static_cast<unsigned char>(compact[i++]);
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            continue;
        }
        int count = 0;
        while (count < 8 && (lead & (0x80u >> count)) != 0) {
            ++count;
        }
        std::uint32_t v = count < 7 ? lead & (0x7Fu >> count) : 0;
        for (int k = 1; k < count && i < compact.size(); ++k) {
            v = (v << 6) | (static_cast<unsigned char>(compact[i++]) & 0x3F);
        }
        if (sizeof(wchar_t) == 2 && v > 0xFFFF && v <= 0x10FFFF) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((v - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((v - 0x10000) & 0x3FF)));
            continue;
        }
        out.push_back(static_cast<wchar_t>(v));
    }
}

std::wstring Wide(std::string_view compact)
{
    std::wstring out;
    out.reserve(compact.size());
    AppendWide(out, compact);
    return out;
}

} // namespace

QuarantineItem::QuarantineItem(const Fields& fields) : QuarantineItem(fields, nullptr) {}

QuarantineItem::QuarantineItem(const Fields& fields, const std::shared_ptr<const std::wstring>& shared)
    : clean(fields.clean), type(fields.type), timeStamp(fields.timeStamp), size(fields.size), sha256(fields.sha256),
      mode(fields.mode)
{
    const std::wstring_view path = fields.filePath;
    const auto slash = QuaPaths::LastSeparator(path);
    std::wstring_view leaf = path;
    if (slash != std::wstring_view::npos) {
        backslash = path[slash] == L'\\';
        leaf = path.substr(slash + 1);
        const std::wstring_view base = path.substr(0, slash);
        folder = shared && *shared == base ? shared : std::make_shared<const std::wstring>(base);
    }
    std::string block;
    block.reserve(leaf.size() + fields.sourceFileName.size() + fields.threatName.size() + fields.originalPath.size() +
                  8);
    plainLeaf = Append(block, leaf);
    leafEnd = static_cast<std::uint32_t>(block.size());
    Append(block, fields.sourceFileName);
    nameEnd = static_cast<std::uint32_t>(block.size());
    Append(block, fields.threatName);
    threatEnd = static_cast<std::uint32_t>(block.size());
    block += fields.originalPath;
    Keep(block);
}

// Valid UTF-8 is its own compact form.
QuarantineItem::QuarantineItem(const Fields& fields, std::string_view leaf, std::string_view fileName,
                               std::string_view threatName, std::string_view originalPath,
                               const std::shared_ptr<const std::wstring>& shared)
    : folder(shared), clean(fields.clean), backslash(QuaPaths::WideSeparator == L'\\'), type(fields.type),
      timeStamp(fields.timeStamp), size(fields.size), sha256(fields.sha256), mode(fields.mode)
{
    leafEnd = static_cast<std::uint32_t>(leaf.size());
    nameEnd = static_cast<std::uint32_t>(leafEnd + fileName.size());
    threatEnd = static_cast<std::uint32_t>(nameEnd + threatName.size());
    textEnd = static_cast<std::uint32_t>(threatEnd + originalPath.size());
    text = std::make_unique_for_overwrite<char[]>(textEnd);
    char* at = text.get();
    for (const std::string_view piece : {leaf, fileName, threatName, originalPath}) {
        at = std::copy(piece.begin(), piece.end(), at);
    }
}

QuarantineItem::QuarantineItem(const QuarantineItem& other)
    : folder(other.folder), leafEnd(other.leafEnd), nameEnd(other.nameEnd), threatEnd(other.threatEnd),
      plainLeaf(other.plainLeaf), clean(other.clean), backslash(other.backslash), type(other.type),
      timeStamp(other.timeStamp), size(other.size), sha256(other.sha256), mode(other.mode)
{
    Keep(other.Block());
}

QuarantineItem& QuarantineItem::operator=(const QuarantineItem& other)
{
    if (this != &other) {
        QuarantineItem copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void QuarantineItem::Keep(std::string_view block)
{
    textEnd = static_cast<std::uint32_t>(block.size());
    text = std::make_unique_for_overwrite<char[]>(block.size());
    std::copy(block.begin(), block.end(), text.get());
}

std::wstring QuarantineItem::GetFilePath() const
{
    std::wstring path;
    if (folder) {
        path.reserve(folder->size() + 1 + leafEnd);
        path += *folder;
        path += backslash ? L'\\' : L'/';
    }
    AppendWide(path, GetLeafKey());
    return path;
}

std::wstring QuarantineItem::GetSourceFileName() const
{
    return Wide(Block().substr(leafEnd, nameEnd - leafEnd));
}

std::wstring QuarantineItem::GetThreatName() const
{
    return Wide(Block().substr(nameEnd, threatEnd - nameEnd));
}

std::string QuarantineItem::GetOriginalPath() const
{
    return std::string(Block().substr(threatEnd));
}

QuarantineItem::Fields QuarantineItem::GetFields() const
{
    Fields fields;
    fields.filePath = GetFilePath();
    fields.sourceFileName = GetSourceFileName();
    fields.originalPath = GetOriginalPath();
    fields.threatName = GetThreatName();
    fields.timeStamp = timeStamp;
    fields.clean = clean;
    fields.type = type;
    fields.size = size;
    fields.sha256 = sha256;
    fields.mode = mode;
    return fields;
}

std::string QuarantineItem::LeafKeyOf(std::wstring_view path)
{
    const auto slash = QuaPaths::LastSeparator(path);
    std::string key;
    Append(key, slash == std::wstring_view::npos ? path : path.substr(slash + 1));
    return key;
}

bool QuarantineItem::FilePathBefore(const QuarantineItem& other) const
{
    // Within one folder, UTF-8 orders as the code points do.
    if (folder == other.folder && plainLeaf && other.plainLeaf) {
        return GetLeafKey() < other.GetLeafKey();
    }
    return GetFilePath() < other.GetFilePath();
}

} // namespace Nimbex::Utilities
