/*
 * Checks the bus host's command-line parser, its peer check and its default worker count by
 * calling each one directly, with no host running. The parser and peer tests walk tables of fixed
 * values, so their results do not depend on the machine. The worker-count test does depend on it:
 * it reads which CPUs are open to it, narrows a thread to some of them and compares the answer
 * with a clamp.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "HostSetup.h"
#include "Options.h"
#include "SocketServer.h"

namespace {

using BusHost::Options;
using BusHost::ParseOptions;
using BusHost::UsageError;

TEST(TheOptions, TakeValuesAfterASpaceOrAnEqualsSign)
{
    // Both spellings are mixed in one call, with a bare switch at the end, so an option that
    // swallowed its neighbour would show up as a wrong field below.
    const Options options =
        ParseOptions({"--settings", "/s.json", "--socket=/run/x.sock", "--log-level", "4", "--quarantine=/q",
                      "--plugin", "p.so", "--workers=3", "--io-threads", "2", "--set-password"});
    EXPECT_EQ(options.settingsFile, "/s.json");
    EXPECT_EQ(options.socketPath, "/run/x.sock");
    EXPECT_EQ(options.quarantineDirectory, "/q");
    EXPECT_EQ(options.pluginPath, "p.so");
    EXPECT_EQ(options.logLevel, 4);
    EXPECT_EQ(options.workers, 3u);
    EXPECT_EQ(options.ioThreads, 2u);
    EXPECT_TRUE(options.setPassword);
    EXPECT_FALSE(options.help);
}

TEST(TheOptions, RefuseWrongCommandLinesNamingTheFault)
{
    // Each message is a fragment searched for in the exception's text, so a row pins down only the
    // words it lists.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--socket"}, "--socket wants a value"},
        {{"--log-level", "5"}, "--log-level wants a number from 0 to 4, not '5'"},
        {{"--log-level=-1"}, "not '-1'"},
        {{"--log-level", "2x"}, "not '2x'"},
        {{"--workers", "0"}, "--workers wants a number from 1"},
        {{"--io-threads=65"}, "--io-threads wants a number from 1 to 64, not '65'"},
        {{"--help=yes"}, "--help takes no value"},
        {{"--settings="}, "--settings wants a non-empty value"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--"}, "unexpected argument '--'"},
    };
    for (const auto& [arguments, message] : cases) {
        try {
            ParseOptions(arguments);
            // This failure is not fatal, so the remaining rows still run.
            ADD_FAILURE() << "accepted " << arguments.front();
        } catch (const UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
}

TEST(APeerCheck, LetsInTheHostsUserRootAndMembersOfTheSocketGroupOnly)
{
    // The ids are made up and passed in, so the account running the test has no influence.
    const uid_t host = 1000;
    const gid_t group = 500;
    struct Case {
        BusHost::PeerCredentials peer;
        std::optional<gid_t> socketGroup;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {{1, 1000, 1000, {}}, std::nullopt, true},  // the same user
        {{1, 0, 0, {}}, std::nullopt, true},        // root
        {{1, 1001, 1001, {}}, std::nullopt, false}, // another user
        {{1, 1001, 500, {}}, std::nullopt, false},  // in a group, but none is set
        {{1, 1001, 500, {}}, group, true},          // primary group
        {{1, 1001, 1001, {20, 500}}, group, true},  // supplementary group
        {{1, 1001, 1001, {20, 501}}, group, false}, // other groups only
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BusHost::IsPeerAllowed(c.peer, host, c.socketGroup), c.allowed)
            << "uid " << c.peer.uid << " gid " << c.peer.gid;
    }
}

} // namespace

// Runs on a thread of its own, so that narrowing its CPUs leaves the rest of
// the test program alone.
TEST(TheDefaultWorkerCount, FollowsTheCpusTheProcessMayUseFromTwoToEight)
{
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    // Usable CPU numbers can have gaps: with CPUs 0, 2 and 5 open, a count of 3 must set exactly
    // those and not 0 to 2.
    std::vector<int> usable;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            usable.push_back(cpu);
        }
    }
    for (const std::size_t count : {std::size_t{1}, std::size_t{3}, std::size_t{12}}) {
        if (count > usable.size()) {
            continue;
        }
        SCOPED_TRACE(count);
        unsigned int workers = 0;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < count; ++i) {
                CPU_SET(usable[i], &some);
            }
            // A failed ASSERT leaves only the lambda; workers then stays 0, which the comparison
            // after the join also reports, as it expects at least 2.
            ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
            workers = BusHost::DefaultWorkers();
        }).join();
        // A count of 1 is raised to 2, 3 stays as it is and 12 is cut to 8.
        EXPECT_EQ(workers, std::clamp(static_cast<unsigned int>(count), 2u, 8u));
    }
}
