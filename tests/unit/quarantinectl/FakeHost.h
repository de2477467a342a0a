#pragma once

// A stand-in for bus-host on a Unix socket, for testing the real
// quarantinectl program without the host: it answers each command line with
// what the handler gives, or stays silent when it gives nothing.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace TestSupport {

class FakeHost {
public:
    using Json = nlohmann::ordered_json;
    // Gets the command; gives the reply's success and payload, or nothing.
    using Handler = std::function<std::optional<std::pair<bool, Json>>(const Json& command)>;

    FakeHost(const std::string& socketPath, Handler handler);
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

private:
    void Serve();
    void Talk(int client);

    int listener = -1;
    int stop[2] = {-1, -1};
    Handler handler;
    std::thread thread;
};

} // namespace TestSupport
