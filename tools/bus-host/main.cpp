#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostSetup.h"
#include "LineHandler.h"
#include "Options.h"
#include "Ostrel/Diagnostics.h"
#include "Ostrel/Text.h"
#include "Pelgrin/BusProvider.h"
#include "Pelgrin/CallbackConnector.h"
#include "Pelgrin/DiContainer.h"
#include "Pelgrin/MessageBus.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Pelgrin/Quarantine.h"
#include "Pelgrin/UiPasswordProtection.h"
#include "PluginLibrary.h"
#include "Retention.h"
#include "Server.h"
#include "SignalWatch.h"
#include "SocketServer.h"
#include "WorkerPool.h"
#include "audit/CommandAudit.h"
#include "host-commands/HostCommands.h"
#include "host-commands/Purge.h"

namespace {

using namespace BusHost;
using namespace Nimbex::Utilities;

// Only root and the host's account may read the password hash: whoever reads
// it can guess the password offline, outside every throttle. Clients read the
// settings (to find the socket) and are in the socket group.
void WarnAboutTheHashsReaders(const HostPlan& plan, std::optional<gid_t> socketGroup, const Server::Log& log)
{
    const std::wstring settingsFile = Text::FromUtf8Lossy(plan.settingsFile);
    const std::wstring& hashFile = plan.settings.passwordHashFile;
    if (!plan.settings.passwordHash.empty()) {
        log(4, L"the settings file " + settingsFile +
                   L" holds the password hash (password.hash), and whoever reads the settings reads it; move it into " +
                   hashFile + L" with: bus-host --settings " + settingsFile + L" --move-password-hash");
    }
    struct stat info {};
    if (::stat(Text::ToUtf8(hashFile).c_str(), &info) == 0 && info.st_size > 0) {
        if ((info.st_mode & S_IROTH) != 0) {
            log(4, L"every user can read the password hash file " + hashFile + L"; make it 0600 (chmod o-rwx)");
        } else if (socketGroup && info.st_gid == *socketGroup && (info.st_mode & S_IRGRP) != 0) {
            log(4, L"the socket group " + plan.settings.socketGroup + L" can read the password hash file " + hashFile +
                       L"; make it 0600 (chmod g-rwx) or give it a group that the clients are not in");
        }
    }
    if (socketGroup && ::geteuid() != 0 && *socketGroup == ::getegid()) {
        log(4, L"the socket group " + plan.settings.socketGroup +
                   L" is the host's own group: its members get what only the host should have (the elevation "
                   L"program, its files); give the clients a group of their own");
    }
}

// Which databases a rescan uses, read from their headers (the engine itself
// loads on the first rescan), or what to install when there is none.
void LogScanDatabases(const Server::Log& log, const ScanLimits& limits)
{
    const ScanDatabases databases = InstalledScanDatabases();
    for (const auto& file : databases.files) {
        log(2, L"rescan database " + Text::FromUtf8Lossy(file));
    }
    if (databases.virusDatabase) {
        return;
    }
    log(2, limits.testSignatureOnly
               ? L"no virus database is installed in /var/lib/clamav: rescans use the product's test signatures "
                 L"alone, as scan.testSignatureOnly says; install the package clamav-freshclam for real ones"
               : L"no virus database is installed in /var/lib/clamav: rescans mark nothing clean; install the "
                 L"package clamav-freshclam (or set scan.testSignatureOnly to accept the test signatures alone)");
}

// Hands the code back so that a caller can report and leave in one statement. It writes to
// standard error because the early steps fail before there is a log.
int Fail(ExitCode code, const std::string& text)
{
    std::cerr << "bus-host: " << text << "\n";
    return code;
}

int Serve(const HostPlan& plan)
{
    // Before any thread exists: blocks SIGINT and SIGTERM for every thread.
    SignalWatch signals;

    // The folder comes first: a client that can connect may count on it.
    try {
        CreateQuarantineFolder(plan.settings.quarantineDirectory);
    } catch (const std::exception& error) {
        return Fail(ExitSettings, error.what());
    }

    std::optional<gid_t> group;
    std::optional<ListeningSocket> listener;
    try {
        if (!plan.settings.socketGroup.empty()) {
            group = LookUpGroup(Text::ToUtf8(plan.settings.socketGroup));
        }
        listener.emplace(ListeningSocket::Open(plan.socketPath, group));
    } catch (const SocketError& error) {
        return Fail(ExitSocket, error.what());
    }

    std::shared_ptr<Quarantine> store;
    try {
        store = RegisterServices(plan);
    } catch (const std::exception& error) {
        return Fail(ExitSettings, error.what());
    }

    // The audit's sinks and failures go to the host's log, which is opened
    // over the audited bus below.
    auto logHolder = std::make_shared<std::weak_ptr<CallbackConnector>>();
    const auto logLater = [logHolder](int level, const std::wstring& text) {
        if (const auto connector = logHolder->lock()) {
            connector->Log(level, text);
        }
    };
    std::vector<std::unique_ptr<Audit::Sink>> auditSinks;
    try {
        // Without the journal and a file of their own, records go beside the quarantine folder.
        const auto& settings = plan.settings.audit;
        const std::string besideQuarantine =
            std::filesystem::path(Text::ToUtf8(plan.settings.quarantineDirectory)).parent_path() / "audit.jsonl";
        auditSinks = Audit::MakeSinks(Text::ToUtf8(settings.journal), Text::ToUtf8(settings.journalSocket),
                                      Text::ToUtf8(settings.file), besideQuarantine, logLater);
    } catch (const std::exception& error) {
        return Fail(ExitSettings, error.what());
    }

    auto bus = std::make_shared<MessageBus>();
    // The plug-in, the host's commands and the clients' sessions use the bus
    // through the audit, which sees each reply as it is sent.
    const auto audit = std::make_shared<Audit::CommandAudit>(std::move(auditSinks), store, logLater);
    const auto audited = std::make_shared<Audit::AuditedBus>(bus, audit);
    std::shared_ptr<CallbackConnector> connector;
    try {
        connector = std::make_shared<CallbackConnector>(std::make_shared<BusProvider>(audited), L"bus-host",
                                                        plan.settings.logFile, Text::FromUtf8(plan.settingsFile));
    } catch (const std::exception& error) {
        return Fail(ExitSettings, std::string("cannot open the log: ") + error.what());
    }
    connector->SetLogLevel(plan.logLevel);
    *logHolder = connector;
    const auto log = [connector](int level, const std::wstring& text) { connector->Log(level, text); };
    // The libraries' reasons for their failures go to the host's log.
    Diagnostics::SetSink(log);
    struct SinkReset {
        ~SinkReset() { Diagnostics::SetSink({}); }
    } sinkReset;

    std::optional<PluginLibrary> library;
    std::shared_ptr<PluginLibrary::Plugin> plugin;
    try {
        library.emplace(plan.pluginPath);
        plugin = library->MakePlugin(connector);
    } catch (const PluginError& error) {
        return Fail(ExitPlugin, error.what());
    }
    bool started = false;
    try {
        started = plugin->Start();
    } catch (const std::exception& error) {
        return Fail(ExitPlugin, std::string("the plug-in could not start: ") + error.what());
    }
    if (!started) {
        plugin.reset();
        return Fail(ExitPlugin, "the plug-in could not start (see the log)");
    }

    WarnAboutTheHashsReaders(plan, group, log);
    // The purge and retention delete through the plug-in's own delete, whose
    // list event is the one every client knows. The host checked the purge's
    // password itself and retention is its own: the plug-in asks for none.
    const auto* const base = dynamic_cast<const MessageBusConnectorBasePlugin*>(plugin.get());
    DeleteItems deleteItems = DeleteThroughPlugin(audited, base != nullptr ? base->GetHostHandler(L"quarantine.delete")
                                                                           : plugin->GetHandler(L"quarantine.delete"));
    auto hostCommands = std::make_shared<HostCommands>(connector, store, deleteItems);
    int signal = 0;
    {
        Retention retention(
            store, plan.settings.retention, log, deleteItems,
            [audit](const PurgeOutcome& outcome, const std::string& failure) { audit->Retention(outcome, failure); });
        retention.Start();
        const auto onError = [connector](const char* what) {
            connector->Log(4, L"a command failed in the host: " + Text::FromUtf8Lossy(what));
        };
        WorkerPool workers(plan.workers, onError);
        WorkerPool queries(DefaultQueryWorkers(), onError);
        auto* const raw = plugin.get();
        const HostCommands* const own = hostCommands.get();
        LineHandler lines(
            bus,
            [raw, own](const std::wstring& name) {
                auto handler = raw->GetHandler(name);
                return handler ? handler : own->GetHandler(name);
            },
            [raw, own](const std::wstring& name) {
                std::vector<unsigned int> areas;
                if (raw->GetHandler(name)) {
                    const auto* base = dynamic_cast<const MessageBusConnectorBasePlugin*>(raw);
                    if (base == nullptr) {
                        return true; // cannot tell: a password it carries counts as a guess
                    }
                    areas = base->ProtectionAreas(name);
                } else {
                    areas = own->ProtectionAreas(name);
                }
                // The settings as they are now: SIGHUP may have changed them.
                const UiPasswordProtection protection;
                return std::any_of(areas.begin(), areas.end(),
                                   [&](unsigned int area) { return protection.IsProtected(area); });
            });
        Server::Config config;
        config.hostUid = ::geteuid();
        config.group = group;
        config.maxConnectionsPerUser = plan.settings.maxConnectionsPerUser;
        config.logLevel = plan.logLevel;
        config.ioThreads = plan.ioThreads;
        // SIGHUP (the unit's reload): a hash that --set-password changed counts from now on.
        config.reload = [&plan, log] {
            try {
                const Settings now = Settings::Load(Text::FromUtf8Lossy(plan.settingsFile));
                ProtectionSettings::SetCurrent({now.ReadPasswordHash(), now.protectedAreas});
                log(2, L"bus-host read the password hash again");
            } catch (const std::exception& error) {
                log(3, L"bus-host keeps the password it had: " + Text::FromUtf8Lossy(error.what()));
            }
        };
        config.audit = audit;
        Server server(*listener, signals, audited, std::move(lines), workers, queries, log, config);
        log(2, L"bus-host serves " + Text::FromUtf8Lossy(plan.pluginPath) + L" on " + plan.settings.socketPath +
                   L" with " + std::to_wstring(workers.Size()) + L" workers and " + std::to_wstring(queries.Size()) +
                   L" for queries, " + std::to_wstring(plan.ioThreads) + L" I/O threads; quarantine " +
                   plan.settings.quarantineDirectory);
        LogScanDatabases(log, plan.settings.scan);
        log(2, L"audit records go to " + Text::FromUtf8Lossy(audit->Describe()));
        signal = server.Run();
        log(2, L"bus-host stops on signal " + std::to_wstring(signal));
        // New clients are turned away at once; running commands finish and
        // their replies go out before the connections close.
        listener.reset();
        workers.Stop();
        queries.Stop();
        server.CloseAll();
    }
    hostCommands.reset();
    // It holds a handler of the plug-in, whose code goes with the library.
    deleteItems = nullptr;
    try {
        plugin->RejectAllEvents();
        plugin->Stop();
    } catch (const std::exception& error) {
        log(4, L"the plug-in did not stop cleanly: " + Text::FromUtf8Lossy(error.what()));
    }
    plugin.reset();
    DiContainer::Reset();
    library.reset();
    log(2, L"bus-host stopped");
    connector->Flush();
    return ExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        Options options;
        try {
            options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
        } catch (const UsageError& error) {
            std::cerr << "bus-host: " << error.what() << "\nTry 'bus-host --help'.\n";
            return ExitUsage;
        }
        if (options.help) {
            std::cout << HelpText();
            return ExitOk;
        }
        if (options.version) {
            std::cout << "bus-host " << CORVISK_VERSION << "\n";
            return ExitOk;
        }
        HostPlan plan;
        try {
            plan = ResolvePlan(options, ProgramDirectory());
        } catch (const SetupError& error) {
            return Fail(ExitSettings, error.what());
        }
        if (options.setPassword) {
            return SetPassword(plan.settingsFile);
        }
        if (options.movePasswordHash) {
            return MovePasswordHash(plan.settingsFile);
        }
        return Serve(plan);
    } catch (const std::exception& error) {
        return Fail(ExitFailure, error.what());
    }
}
