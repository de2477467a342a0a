#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Look-ups in the system's user and group databases. Each throws
// std::runtime_error naming what it looked up when the database cannot be
// read, and gives nothing when the entry does not exist. Any thread. On
// Windows the ids are the relative ids of the accounts' SIDs: users in the
// domain of this process's user, groups in the built-in domain first (544
// the administrators), and the names are those of the account database.
namespace Nimbex::Utilities::Accounts {

struct User {
    std::uint32_t id = 0;
    std::uint32_t group = 0; // the user's primary group
    std::string name;        // as the database spells it (bytes)
};

std::optional<User> UserById(std::uint32_t id);
std::optional<User> UserByName(const std::string& name);
// The id of the group of that name.
std::optional<std::uint32_t> GroupByName(const std::string& name);
// The name of the group of that id.
std::optional<std::string> GroupNameById(std::uint32_t id);

} // namespace Nimbex::Utilities::Accounts
