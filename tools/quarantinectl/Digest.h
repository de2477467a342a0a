#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Pelgrin/QuaFileCrypto.h"

namespace QuarantineCtl {

// A digest as 64 lowercase hex digits, the form the host reports.
std::string HexOf(const Nimbex::Utilities::QuaFileCrypto::Digest& digest);

// The bytes of standard, padded Base64; throws std::invalid_argument for
// text that is not Base64.
std::vector<std::uint8_t> DecodeBase64(const std::string& text);

} // namespace QuarantineCtl
