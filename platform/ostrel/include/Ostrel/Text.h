#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Nimbex::Utilities::Text {

// UTF-8 to wide text; throws std::invalid_argument naming the offset of the
// first byte that is not valid UTF-8 (overlong forms and surrogates included).
std::wstring FromUtf8(std::string_view utf8);
// The same, with every invalid sequence shown as U+FFFD; never throws.
std::wstring FromUtf8Lossy(std::string_view utf8);
// Wide text to UTF-8; throws std::invalid_argument for a value that is no
// Unicode scalar value (a lone surrogate, above U+10FFFF).
std::string ToUtf8(std::wstring_view wide);
// Appends the UTF-8 form of the wide text; throws like ToUtf8 and then leaves
// `out` as it was.
void AppendUtf8(std::string& out, std::wstring_view wide);
// True when the bytes are valid UTF-8.
bool IsValidUtf8(std::string_view bytes);

// Writes the UTF-8 form of one Unicode scalar value (the caller checked it)
// at `at`, which has room for four bytes; gives the end. For writers that
// fill their own buffers.
inline char* PutUtf8(char* at, std::uint32_t cp)
{
    if (cp < 0x80) {
        *at++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *at++ = static_cast<char>(0xC0 | (cp >> 6));
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *at++ = static_cast<char>(0xE0 | (cp >> 12));
        *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *at++ = static_cast<char>(0xF0 | (cp >> 18));
        *at++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return at;
}

} // namespace Nimbex::Utilities::Text
