#pragma once

#include <cstddef>
#include <string>

namespace QuarantineWeb {

// Lowercase hex of `bytes` bytes from the kernel's generator (getrandom);
// throws std::system_error when the kernel gives none.
std::string RandomHex(std::size_t bytes);

// Compares two secrets in time that depends on their lengths only.
bool SameSecret(const std::string& a, const std::string& b);

} // namespace QuarantineWeb
