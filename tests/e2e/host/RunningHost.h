#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

#include "HostHarness.h"

// An Argon2id hash whose every check takes a good while (some 30 passes over
// 8 MiB) but little memory: commands that are slow for a reason the test
// controls.
inline std::string SlowHash(const std::string& password)
{
    char hash[crypto_pwhash_STRBYTES];
    if (sodium_init() < 0 || crypto_pwhash_str(hash, password.data(), password.size(), 30, 8u << 20) != 0) {
        ADD_FAILURE() << "cannot make a password hash";
        return {};
    }
    return hash;
}

// Settings that protect every area with the Argon2id hash given.
inline nlohmann::json ProtectedSettings(const std::string& hash)
{
    return {{"logLevel", 0}, {"password", {{"hash", hash}, {"protectedAreas", {64, 128, 256}}}}};
}

// A delete of no items: protected, and quick once the password is checked.
inline nlohmann::json DeleteNothing(const std::string& id, const std::string& password)
{
    auto command = HostHarness::Command("quarantine.delete", id, {{"items", nlohmann::json::array()}});
    command["password"] = password;
    return command;
}

// A bus-host on temporary folders, started with the settings the test writes.
class ARunningHost : public ::testing::Test {
protected:
    using json = nlohmann::json;

    void SetUp() override { Start(json{{"logLevel", 0}}); }

    // Whatever the test did, the host still stops cleanly (and a sanitizer
    // build would fail this exit code on any report).
    void TearDown() override
    {
        using namespace std::chrono_literals;
        if (host && !host->WaitForExit(0s)) {
            host->Signal(SIGTERM);
            EXPECT_EQ(host->WaitForExit(20s), 0) << Log();
        }
    }

    // Starts (or restarts) the host; `extra` goes on its command line.
    void Start(const json& settings, const std::vector<std::string>& extra = {})
    {
        using namespace HostHarness;
        if (host && !host->WaitForExit(std::chrono::seconds(0))) {
            host->Signal(SIGTERM);
            ASSERT_EQ(host->WaitForExit(), 0) << Log();
        }
        WriteFile(settingsFile, settings.dump());
        std::vector<std::string> arguments{"--settings", settingsFile,   "--socket",
                                           socket,       "--quarantine", folder / "q"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        host = std::make_unique<HostProcess>(arguments, stderrFile);
        ASSERT_TRUE(host->WaitUntilAccepting(socket)) << HostHarness::ReadFile(stderrFile);
    }

    std::string Log() const { return HostHarness::ReadFile(stderrFile); }

    // True once the host's log holds the text (false after 10 s).
    bool AwaitLog(const std::string& text) const
    {
        // The log is a file: reading it again is the only way to see it grow.
        return TestSupport::Eventually([&] { return Log().find(text) != std::string::npos; }, std::chrono::seconds(10),
                                       std::chrono::milliseconds(5));
    }

    // Asserts that a new client is served: the host is alive and well.
    void ExpectServing(const std::string& what)
    {
        using namespace HostHarness;
        Client other(socket);
        ASSERT_TRUE(other.Connected()) << what;
        const auto reply = other.Call(Command("quarantine.getfilecount", "alive"));
        ASSERT_TRUE(reply) << what << "\n" << Log();
        EXPECT_EQ(reply->at("success"), true) << what;
        EXPECT_EQ(reply->at("payload").at("filecount"), "0") << what;
    }

    HostHarness::TempFolder folder;
    std::string settingsFile = folder / "s.json";
    std::string socket = folder / "run/bus.sock";
    std::string stderrFile = folder / "host.err";
    std::unique_ptr<HostHarness::HostProcess> host;
};
