/*
 * Turns digests into hex text and Base64 text into bytes through libsodium.
 */
#include "Digest.h"

#include <stdexcept>

#include <sodium.h>

namespace QuarantineCtl {

std::string HexOf(const Nimbex::Utilities::QuaFileCrypto::Digest& digest)
{
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest.data(), digest.size());
    return hex;
}

std::vector<std::uint8_t> DecodeBase64(const std::string& text)
{
    // Rounded up: 8 characters get room for 9 bytes but decode to at most 6; the resize below cuts
    // the rest.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium can report success after stopping early, so end must be
    // compared too.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        throw std::invalid_argument("the host sent content that is not Base64");
    }
    bytes.resize(length);
    return bytes;
}

} // namespace QuarantineCtl
