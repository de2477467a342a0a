/*
 * Brings the gateway up in an order where each step needs the one before: options and settings
 * give the port, the bound server tells the real one, and the gate takes that with a new random
 * token. Then the address is published and accepting begins. One thread does all the work in
 * io.run() until SIGINT or SIGTERM. Usage and settings errors exit with 2, a listener that cannot
 * be set up with 3, other exceptions with 1.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "HttpGate.h"
#include "Hub.h"
#include "Options.h"
#include "Ostrel/Text.h"
#include "Pelgrin/Settings.h"
#include "Random.h"
#include "UrlFile.h"
#include "WebServer.h"

namespace {

using namespace QuarantineWeb;
namespace Text = Nimbex::Utilities::Text;

constexpr int ExitUsage = 2;
constexpr int ExitListen = 3;
constexpr std::size_t TokenBytes = 32;
std::string ProgramDirectory()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

int Serve(const Options& options)
{
    const std::string settingsFile = options.settingsFile.value_or(ProgramDirectory() + "/corvisk.json");
    if (options.settingsFile && !std::filesystem::exists(settingsFile)) {
        throw UsageError("the settings file " + settingsFile + " does not exist");
    }
    Nimbex::Utilities::Settings settings;
    try {
        settings = Nimbex::Utilities::Settings::Load(Text::FromUtf8Lossy(settingsFile));
    } catch (const std::exception& error) {
        throw UsageError(error.what());
    }
    const std::string socketPath = options.socketPath.value_or(Text::ToUtf8(settings.socketPath));
    const unsigned short wanted = options.port.value_or(static_cast<unsigned short>(settings.webPort));
    // By default the file lies beside the socket: /run/a/host.sock gives
    // /run/a/quarantine-web.url.
    const std::string urlFile =
        options.urlFile.value_or((std::filesystem::path(socketPath).parent_path() / "quarantine-web.url").string());

    boost::asio::io_context io(1);
    Hub hub(io, socketPath, std::chrono::seconds(options.startWaitSeconds));
    // An optional lets the constructor's exception be caught here while the server lives on after
    // the try block.
    std::optional<WebServer> server;
    try {
        server.emplace(io, wanted, hub);
    } catch (const boost::system::system_error& error) {
        std::cerr << "quarantine-web: cannot listen on 127.0.0.1:" << wanted << ": " << error.code().message() << '\n';
        return ExitListen;
    }
    HttpGate gate(RandomHex(TokenBytes), server->Port());
    WritePrivateFile(urlFile, gate.AccessUrl() + "\n");
    std::cout << "quarantine-web: open " << gate.AccessUrl() << "\n"
              << "quarantine-web: the address is also in " << urlFile << std::endl;

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int number) {
        if (!error) {
            std::cout << "quarantine-web: stops on signal " << number << std::endl;
        }
        server->Stop();
        hub.Stop();
        // Makes run() return even though sessions and pages still have operations pending.
        io.stop();
    });
    hub.Start();
    server->Start(gate);
    io.run();
    std::error_code ignored;
    std::filesystem::remove(urlFile, ignored);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Writing to a peer that has closed would otherwise end the process by signal; ignored, it
    // becomes an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const Options options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (options.help) {
            std::cout << HelpText();
            return 0;
        }
        return Serve(options);
    } catch (const UsageError& error) {
        std::cerr << "quarantine-web: " << error.what() << '\n';
        return ExitUsage;
    } catch (const std::exception& error) {
        std::cerr << "quarantine-web: " << error.what() << '\n';
        return 1;
    }
}
