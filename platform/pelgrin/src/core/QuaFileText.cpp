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

std::string Hex(const std::uint8_t* data, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0xF]);
    }
    return text;
}

bool IsLowerHex(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace Nimbex::Utilities::QuaFileSystem
