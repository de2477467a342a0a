// Tells the folder's ".qua" files that the store does not list, and why,
// once each, in the host's log.

#include <string_view>

#include "QuarantineImpl.h"

namespace Nimbex::Utilities {

namespace {

// The leaf's bytes as text: each byte that is not part of valid UTF-8 as
// \xNN, a backslash as two, everything else as it is.
std::wstring EscapedLeaf(const std::string& leaf)
{
    std::wstring text;
    std::size_t at = 0;
    while (at < leaf.size()) {
        const auto lead = static_cast<unsigned char>(leaf[at]);
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xC2 ? 0
                                   : lead < 0xE0 ? 2
                                   : lead < 0xF0 ? 3
                                   : lead < 0xF5 ? 4
                                                 : 0;
        if (length != 0 && at + length <= leaf.size() && Text::IsValidUtf8(std::string_view(leaf).substr(at, length))) {
            const std::wstring piece = Text::FromUtf8(std::string_view(leaf).substr(at, length));
            text += piece == L"\\" ? L"\\\\" : piece;
            at += length;
        } else {
            static constexpr wchar_t digits[] = L"0123456789abcdef";
            text += L"\\x";
            text += digits[lead >> 4];
            text += digits[lead & 0xF];
            ++at;
        }
    }
    return text;
}

} // namespace

void Quarantine::Impl::NoteListing(const std::string& leaf, std::wstring reason) const
{
    std::lock_guard lock(unlistedMutex);
    if (reason.empty()) {
        unlisted.erase(leaf);
        return;
    }
    auto [at, added] = unlisted.try_emplace(leaf, reason);
    if (added || at->second != reason) {
        at->second = reason;
        TellUnlisted(reason);
    }
}

void Quarantine::Impl::NoteUnlistedFolder(std::unordered_map<std::string, std::wstring> now) const
{
    std::lock_guard lock(unlistedMutex);
    for (const auto& [leaf, reason] : now) {
        const auto before = unlisted.find(leaf);
        if (before == unlisted.end() || before->second != reason) {
            TellUnlisted(reason);
        }
    }
    unlisted = std::move(now);
}

void Quarantine::Impl::TellUnlisted(const std::wstring& reason)
{
    Diagnostics::Notice(L"quarantine store: not listed: " + reason);
}

std::wstring Quarantine::Impl::NotUtf8(const std::string& leaf) const
{
    return *sharedFolder + QuaPaths::WideSeparator + EscapedLeaf(leaf) +
           L": its name is not valid UTF-8, so it is no item";
}

} // namespace Nimbex::Utilities
