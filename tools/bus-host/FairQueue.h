#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace BusHost {

// Tasks of many clients, handed out in turns so that one client's backlog
// cannot hold back the others: each Take serves the next user (peer uid)
// that has tasks waiting, and within that user the next of its connections.
// The tasks of one connection keep their order. Not thread-safe; the owner
// locks.
class FairQueue {
public:
    using Task = std::function<void()>;

    struct Owner {
        uid_t user = 0;
        std::uint64_t connection = 0;
    };

    void Push(Owner owner, Task task);
    // The next task in turn; nothing when none waits.
    std::optional<Task> Take();
    bool Empty() const { return users.empty(); }
    std::size_t Size() const { return size; }
    void Clear();

private:
    struct User {
        std::map<std::uint64_t, std::deque<Task>> connections; // only non-empty ones
        std::optional<std::uint64_t> lastServed;
    };

    // Only users with tasks are kept, so the rotation skips no idle ones.
    std::map<uid_t, User> users;
    std::optional<uid_t> lastServed;
    std::size_t size = 0;
};

} // namespace BusHost
