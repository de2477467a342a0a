#include "Digest.h"

#include <stdexcept>

#include <sodium.h>

namespace QuarantineCtl {

struct Sha256::State {
    crypto_hash_sha256_state sodium{};
};

Sha256::Sha256() : state(std::make_unique<State>())
{
    if (sodium_init() < 0) {
        throw std::runtime_error("cannot start libsodium");
    }
    crypto_hash_sha256_init(&state->sodium);
}

Sha256::~Sha256() = default;

void Sha256::Update(const std::uint8_t* data, std::size_t size)
{
    crypto_hash_sha256_update(&state->sodium, data, size);
}

std::string Sha256::HexFinal()
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state->sodium, digest);
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof(hex), digest, sizeof(digest));
    return hex;
}

std::vector<std::uint8_t> DecodeBase64(const std::string& text)
{
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        throw std::invalid_argument("the host sent content that is not Base64");
    }
    bytes.resize(length);
    return bytes;
}

} // namespace QuarantineCtl
