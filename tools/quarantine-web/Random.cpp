/*
 * Makes random hex text and compares secrets without stopping at the first difference.
 */
#include "Random.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include <sys/random.h>

namespace QuarantineWeb {

std::string RandomHex(std::size_t bytes)
{
    std::vector<unsigned char> buffer(bytes);
    std::size_t filled = 0;
    while (filled < bytes) {
        // The kernel may return fewer bytes than asked, so each call continues behind those
        // already filled; a call interrupted by a signal is repeated.
        const ssize_t got = ::getrandom(buffer.data() + filled, bytes - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot read random bytes");
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (const unsigned char byte : buffer) {
        // High half first: the byte 0xAF becomes "af".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

bool SameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Differing bits pile up, so the result is zero only if every pair of bytes was equal.
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

} // namespace QuarantineWeb
