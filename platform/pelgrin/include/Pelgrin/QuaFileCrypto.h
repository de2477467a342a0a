#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The narrow wrapper over libsodium for the ".qua" files and their clients:
// random bytes, the SHA-256 of the content, the key stream that neutralises
// it, and the hex and Base64 forms in which digests and content travel.
namespace Nimbex::Utilities::QuaFileCrypto {

using Key = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;

void RandomBytes(std::uint8_t* out, std::size_t size);

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const std::uint8_t* data, std::size_t size);
    Digest Final();

private:
    struct State;
    std::unique_ptr<State> state;
};

// XORs data in place with the key stream at the given content offset (any
// offset: the stream can be entered anywhere); the same call neutralises and
// restores.
void ApplyKeyStream(std::uint8_t* data, std::size_t size, const Key& key, std::uint64_t offset);

// The bytes as lowercase hex digits; a digest so is the 64-digit form that
// the items' metadata and the host's replies carry.
std::string Hex(const std::uint8_t* data, std::size_t size);
inline std::string Hex(const Digest& digest)
{
    return Hex(digest.data(), digest.size());
}

// Standard, padded Base64 of the bytes.
std::string ToBase64(const std::uint8_t* data, std::size_t size);
// The bytes of standard, padded Base64; nothing when the text, as a whole,
// is not Base64.
std::optional<std::vector<std::uint8_t>> FromBase64(std::string_view text);

} // namespace Nimbex::Utilities::QuaFileCrypto
