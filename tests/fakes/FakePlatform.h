#pragma once

// Link-seam doubles of the companion-library calls of the plug-in's core and
// commands (see Doubles.h for the pattern): the base class
// MessageBusConnectorBasePlugin (records registrations; GetHandler gives the
// registered handler, without password checks), AuthUser, OSInfo, Loader,
// Tools::RunWait, Base64::Encode and Quarantine::GetQuarantineFileInfo.
// Call FakePlatform::Reset() at the start of every test. Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Pelgrin/QuarantineItem.h"

namespace FakePlatform {

// Forgets every call and script: the user is no administrator, the system
// is "at least Vista", CheckFile answers true, RunWait 0, Base64 works, no
// item is known.
void Reset();

// ---- MessageBusConnectorBasePlugin -------------------------------------

struct Registration {
    std::wstring name;
    bool protectedOverload = false;
    std::vector<unsigned int> areas;
    Nimbex::Utilities::IMessageBusConnectorBasePlugin::CommandHandler handler;
    Nimbex::Utilities::MessageBusConnectorBasePlugin::PasswordProtectionFactory factory;
    bool serialised = false;
};
// The registrations of that plug-in object, in order.
std::vector<Registration> Registrations(const Nimbex::Utilities::MessageBusConnectorBasePlugin* plugin);

// ---- AuthUser ------------------------------------------------------------

// The user's answer to HasAdminRights; nothing makes UserFromCurrentProcess
// throw std::runtime_error.
void SetUserAdminRights(std::optional<bool> admin);

// ---- OSInfo, Loader, Tools, Base64 ---------------------------------------

void SetAtLeastVista(bool atLeastVista);
int AtLeastVistaCalls();
void SetCheckFileResult(bool ok);
std::vector<std::wstring> CheckFileCalls();
void SetRunWaitExitCode(std::uint32_t code);
// The exit codes of the next RunWait calls, one per call; afterwards the code
// of SetRunWaitExitCode again.
void SetRunWaitExitCodes(std::vector<std::uint32_t> codes);
// Program and argument of each RunWait call.
std::vector<std::pair<std::wstring, std::wstring>> RunWaitCalls();
// Encode gives "base64(" + text + ")", or throws std::invalid_argument when failing.
void SetBase64Fails(bool fails);

// ---- Quarantine::GetQuarantineFileInfo -----------------------------------

// Makes the lookup of item name give a description with that name; unknown
// names throw std::runtime_error.
std::shared_ptr<Nimbex::Utilities::QuarantineItem> AddItem(const std::wstring& name);
// Names looked up, in order.
std::vector<std::wstring> LookedUpItems();

} // namespace FakePlatform
