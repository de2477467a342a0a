#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QuarantineCtl {

// Incremental SHA-256 of an item's content, over libsodium.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const std::uint8_t* data, std::size_t size);
    // The digest as 64 lowercase hex digits; once.
    std::string HexFinal();

private:
    struct State;
    std::unique_ptr<State> state;
};

// The bytes of standard, padded Base64; throws std::invalid_argument for
// text that is not Base64.
std::vector<std::uint8_t> DecodeBase64(const std::string& text);

} // namespace QuarantineCtl
