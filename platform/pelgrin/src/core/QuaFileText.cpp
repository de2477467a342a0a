// The text helpers of the store's file layer, the same on every system.

#include <algorithm>

#include "QuaFileSystem.h"

namespace Nimbex::Utilities::QuaFileSystem {

std::string Concat(std::initializer_list<std::string_view> pieces)
{
    std::string text;
    for (auto piece : pieces) {
        text.append(piece);
    }
    return text;
}

bool IsLowerHex(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace Nimbex::Utilities::QuaFileSystem
