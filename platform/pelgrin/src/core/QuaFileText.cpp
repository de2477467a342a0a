// What the store's file layer does the same on every system: the owned
// descriptor over the system's close, and the text helpers.

#include <algorithm>

#include "QuaFileSystem.h"

namespace Nimbex::Utilities::QuaFileSystem {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        if (fd >= 0) {
            CloseFd(fd);
        }
        fd = other.Release();
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    if (fd >= 0) {
        CloseFd(fd);
    }
}

int UniqueFd::Release()
{
    int released = fd;
    fd = -1;
    return released;
}

void UniqueFd::Close(const std::string& what)
{
    const int old = Release();
    if (old >= 0) {
        if (const int error = CloseFd(old); error != 0) {
            ThrowErrno("close", what, error);
        }
    }
}

std::string Concat(std::initializer_list<std::string_view> pieces)
{
    std::string text;
    for (auto piece : pieces) {
        text.append(piece);
    }
    return text;
}

bool IsLowerHex(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace Nimbex::Utilities::QuaFileSystem
