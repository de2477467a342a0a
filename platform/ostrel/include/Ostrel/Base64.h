#pragma once

#include <string>

namespace Nimbex::Utilities {

class Base64 {
public:
    // Base64 (standard alphabet, padded) of the text's UTF-8 form. Throws
    // std::invalid_argument for text that has no UTF-8 form.
    static std::wstring Encode(const std::wstring& text);
    // The reverse; throws std::invalid_argument for text that is not Base64
    // or not UTF-8 underneath.
    static std::wstring Decode(const std::wstring& base64);
};

} // namespace Nimbex::Utilities
