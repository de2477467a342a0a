/*
 * Looks up users and groups in the system's account database, by number or by name. Each public
 * function wraps one reentrant C library call in a lambda and passes it to Find, which owns the
 * buffer, the retries and the error handling. A second callback copies what is wanted out of the
 * entry before that buffer goes away. A missing entry comes back as nullopt, while a look-up that
 * fails throws std::runtime_error.
 */
#include "Ostrel/Accounts.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include "SystemError.h"

namespace Nimbex::Utilities::Accounts {
namespace {

// Runs one reentrant look-up (getpwuid_r and its kin) with a buffer that
// grows while the entry does not fit, and hands a found entry to keep while
// the texts it points to still live. Gives false when there is no entry.
template <class Entry, class LookUp, class Keep> bool Find(const std::string& what, LookUp lookUp, Keep keep)
{
    // The buffer doubles from 16 KiB to at most 4 MiB, which takes eight steps. ERANGE at that
    // size is no longer retried and ends in the throw below.
    constexpr std::size_t MaxBuffer = 1 << 22;
    std::vector<char> buffer(16384);
    for (;;) {
        // Made afresh for each try, since a resize may move the buffer that an earlier entry
        // pointed into.
        Entry entry{};
        Entry* found = nullptr;
        const int error = lookUp(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < MaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Some systems say "no such entry" with these instead of a null result.
        if (error != 0 && error != ENOENT && error != ESRCH) {
            throw std::runtime_error("cannot look up " + what + ": " + SystemErrorText(error));
        }
        // An error that gets this far can only be ENOENT or ESRCH.
        if (error != 0 || found == nullptr) {
            return false;
        }
        // The entry's texts lie in buffer, which dies on return, so keep must copy them.
        keep(*found);
        return true;
    }
}

template <class LookUp> std::optional<User> UserOf(const std::string& what, LookUp lookUp)
{
    User user;
    const bool found = Find<passwd>(what, lookUp, [&user](const passwd& entry) {
        // A std::string must not be built from a null pointer, so a missing name becomes an empty
        // one.
        user = User{entry.pw_uid, entry.pw_gid, entry.pw_name ? entry.pw_name : ""};
    });
    return found ? std::optional<User>(std::move(user)) : std::nullopt;
}

} // namespace

std::optional<User> UserById(std::uint32_t id)
{
    return UserOf("the user " + std::to_string(id),
                  [id](passwd* entry, char* buffer, std::size_t size, passwd** found) {
                      return ::getpwuid_r(static_cast<uid_t>(id), entry, buffer, size, found);
                  });
}

std::optional<User> UserByName(const std::string& name)
{
    return UserOf("the user " + name, [&name](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwnam_r(name.c_str(), entry, buffer, size, found);
    });
}

std::optional<std::uint32_t> GroupByName(const std::string& name)
{
    std::uint32_t id = 0;
    const bool found = Find<group>(
        "the group " + name,
        [&name](group* entry, char* buffer, std::size_t size, group** result) {
            return ::getgrnam_r(name.c_str(), entry, buffer, size, result);
        },
        [&id](const group& entry) { id = entry.gr_gid; });
    // The id alone cannot tell a miss, because 0 is also a real group number; the flag decides.
    return found ? std::optional<std::uint32_t>(id) : std::nullopt;
}

std::optional<std::string> GroupNameById(std::uint32_t id)
{
    std::string name;
    const bool found = Find<group>(
        "the group " + std::to_string(id),
        [id](group* entry, char* buffer, std::size_t size, group** result) {
            return ::getgrgid_r(static_cast<gid_t>(id), entry, buffer, size, result);
        },
        [&name](const group& entry) { name = entry.gr_name ? entry.gr_name : ""; });
    return found ? std::optional<std::string>(std::move(name)) : std::nullopt;
}

} // namespace Nimbex::Utilities::Accounts
