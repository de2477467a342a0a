/*
 * Wraps libsodium for random bytes, SHA-256, a seekable ChaCha20 key stream and hex and Base64
 * text. Random bytes, hashing and the key stream first make sure that the library is initialised;
 * the text conversions call it directly. A hash object is fed in pieces and then finished once.
 */
#include "Pelgrin/QuaFileCrypto.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace Nimbex::Utilities::QuaFileCrypto {

namespace {

// Runs the initialisation once across threads. When it throws, the flag stays unset and the next
// call tries again.
void EnsureSodium()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) {
            throw std::runtime_error("cannot initialise the crypto library");
        }
    });
}

} // namespace

void RandomBytes(std::uint8_t* out, std::size_t size)
{
    EnsureSodium();
    randombytes_buf(out, size);
}

struct Sha256::State {
    crypto_hash_sha256_state value;
};

Sha256::Sha256() : state(std::make_unique<State>())
{
    EnsureSodium();
    crypto_hash_sha256_init(&state->value);
}

Sha256::~Sha256() = default;

void Sha256::Update(const std::uint8_t* data, std::size_t size)
{
    crypto_hash_sha256_update(&state->value, data, size);
}

// Ends the hash: the state must not be updated or finished again afterwards.
Digest Sha256::Final()
{
    Digest digest{};
    crypto_hash_sha256_final(&state->value, digest.data());
    return digest;
}

// XORs in place, so the same call with the same key and offset both applies and removes the
// stream. Pieces may be handled separately as long as each gets its true offset in the content.
void ApplyKeyStream(std::uint8_t* data, std::size_t size, const Key& key, std::uint64_t offset)
{
    static_assert(crypto_stream_chacha20_ietf_KEYBYTES == 32);
    EnsureSodium();
    // The key is unique per file, so a fixed nonce is sound here; the stream
    // is positioned by its 64-byte block counter.
    static const std::uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
    if (size == 0) {
        return;
    }
    std::uint64_t block = offset / 64;
    // The cipher's block counter has 32 bits; this bound keeps the casts below from wrapping round
    // to stream already used.
    if (block + (offset % 64 + size + 63) / 64 > 0xFFFFFFFFull) {
        throw std::runtime_error("content too large for the key stream");
    }
    // With offset 100 and size 200, block is 1 and skip 36: 28 bytes use the rest of block 1, and
    // the other 172 start at block 2.
    if (const std::size_t skip = offset % 64; skip != 0) {
        // A piece that starts inside a block takes the rest of that block's stream.
        std::uint8_t stream[64] = {};
        // XOR over zeros yields the bare key stream of this block.
        crypto_stream_chacha20_ietf_xor_ic(stream, stream, sizeof stream, nonce, static_cast<std::uint32_t>(block),
                                           key.data());
        const std::size_t head = std::min(size, sizeof stream - skip);
        for (std::size_t i = 0; i < head; ++i) {
            data[i] ^= stream[skip + i];
        }
        sodium_memzero(stream, sizeof stream);
        data += head;
        size -= head;
        ++block;
    }
    if (size != 0) {
        crypto_stream_chacha20_ietf_xor_ic(data, data, size, nonce, static_cast<std::uint32_t>(block), key.data());
    }
}

std::string Hex(const std::uint8_t* data, std::size_t size)
{
    std::string text(2 * size + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), data, size);
    text.pop_back(); // the terminating NUL
    return text;
}

std::string ToBase64(const std::uint8_t* data, std::size_t size)
{
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    text.pop_back(); // the terminating NUL
    return text;
}

std::optional<std::vector<std::uint8_t>> FromBase64(std::string_view text)
{
    // Four characters hold at most three bytes; the extra three cover a partial group and keep the
    // buffer non-empty for empty text.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // Without an end pointer the call fails unless it takes the whole text.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

} // namespace Nimbex::Utilities::QuaFileCrypto
