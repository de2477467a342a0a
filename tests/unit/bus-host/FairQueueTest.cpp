/*
 * Pushes labelled tasks into a FairQueue, runs them as Take hands them out and compares the string
 * their labels build up. Turns pass between users first and then between the connections of the
 * user whose turn it is, while each connection's tasks stay in the order they were pushed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FairQueue.h"

namespace {

using BusHost::FairQueue;

struct Posted {
    uid_t user;
    std::uint64_t connection;
    std::string label;
};

struct Case {
    const char* what;
    std::vector<Posted> posted;
    std::string order; // the labels in the order Take hands them out
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.what;
}

class AFairQueue : public ::testing::TestWithParam<Case> {};

TEST_P(AFairQueue, LetsUsersAndThenTheirConnectionsTakeTurnsKeepingEachConnectionsOrder)
{
    FairQueue queue;
    std::string order;
    for (const auto& p : GetParam().posted) {
        queue.Push({p.user, p.connection}, [&order, label = p.label] { order += label; });
    }
    EXPECT_EQ(queue.Size(), GetParam().posted.size());
    while (auto task = queue.Take()) {
        (*task)();
    }
    EXPECT_EQ(order, GetParam().order);
    EXPECT_TRUE(queue.Empty());
}

// In the last row user 0 gives a and user 1000 gives x; user 0 moves on to connection 2 with c,
// and user 1000 gives y. User 0 is then alone, gives d from connection 3 and comes back to
// connection 1 for b.
INSTANTIATE_TEST_SUITE_P(
    Backlogs, AFairQueue,
    ::testing::Values(Case{"one_connection_in_order", {{0, 1, "a"}, {0, 1, "b"}, {0, 1, "c"}}, "abc"},
                      Case{"a_backlog_does_not_hold_back_a_later_connection",
                           {{0, 1, "a"}, {0, 1, "b"}, {0, 1, "c"}, {0, 2, "x"}},
                           "axbc"},
                      Case{"users_take_turns_before_connections",
                           {{0, 1, "a"}, {0, 1, "b"}, {0, 2, "c"}, {0, 3, "d"}, {1000, 4, "x"}, {1000, 4, "y"}},
                           "axcydb"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(AFairQueueInUse, TakesTheTurnOnFromWhereItStoodWhenNewTasksArrive)
{
    FairQueue queue;
    std::string order;
    const auto push = [&](uid_t user, std::uint64_t connection, const char* label) {
        queue.Push({user, connection}, [&order, label] { order += label; });
    };
    push(0, 1, "a");
    push(0, 1, "b");
    push(0, 2, "x");
    (*queue.Take())(); // a
    (*queue.Take())(); // x
    // Connection 2 was served last, so the turn goes on to 3 (z), wraps round to 1 (b) and reaches
    // 2 (y) at the end.
    push(0, 2, "y");
    push(0, 3, "z");
    while (auto task = queue.Take()) {
        (*task)();
    }
    EXPECT_EQ(order, "axzby");
    EXPECT_FALSE(queue.Take());
}

} // namespace
