#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

// The narrow wrapper over libsodium for the ".qua" files: random bytes, the
// SHA-256 of the content, and the key stream that neutralises it.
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

} // namespace Nimbex::Utilities::QuaFileCrypto
