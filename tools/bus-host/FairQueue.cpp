/*
 * Two nested cursors hold the turn order: the user served last and, inside each user's entry, the
 * connection served last. Both step through ordered maps by key.
 */
#include "FairQueue.h"

namespace BusHost {
namespace {

// The entry after `last` in key order, wrapping round; the first without one.
template <typename Map, typename Key> typename Map::iterator NextInTurn(Map& map, const std::optional<Key>& last)
{
    auto next = last ? map.upper_bound(*last) : map.begin();
    return next == map.end() ? map.begin() : next;
}

} // namespace

void FairQueue::Push(Owner owner, Task task)
{
    users[owner.user].connections[owner.connection].push_back(std::move(task));
    ++size;
}

std::optional<FairQueue::Task> FairQueue::Take()
{
    if (users.empty()) {
        return std::nullopt;
    }
    // With users 3, 7 and 9 waiting and 7 served last, 9 is next, then 3. The last key need not
    // still be in the map.
    const auto user = NextInTurn(users, lastServed);
    lastServed = user->first;
    auto& connections = user->second.connections;
    const auto connection = NextInTurn(connections, user->second.lastServed);
    user->second.lastServed = connection->first;
    Task task = std::move(connection->second.front());
    connection->second.pop_front();
    --size;
    if (connection->second.empty()) {
        connections.erase(connection);
    }
    // The user's cursor goes with the entry.
    if (connections.empty()) {
        users.erase(user);
    }
    return task;
}

void FairQueue::Clear()
{
    users.clear();
    size = 0;
}

} // namespace BusHost
