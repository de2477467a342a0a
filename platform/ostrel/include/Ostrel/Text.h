#pragma once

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

} // namespace Nimbex::Utilities::Text
