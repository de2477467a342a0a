#include "Pelgrin/Settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "Ostrel/Text.h"
#include "SettingsFiles.h"

namespace Nimbex::Utilities {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A path's UTF-8 bytes (on POSIX its own bytes, on Windows its UTF-16 converted).
std::string Utf8(const fs::path& path)
{
    const std::u8string bytes = path.u8string();
    return std::string(bytes.begin(), bytes.end());
}

// The path that UTF-8 text names.
fs::path PathOf(const std::string& utf8)
{
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::wstring Wide(const fs::path& path, const char* what)
{
    const std::string bytes = Utf8(path);
    try {
        return Text::FromUtf8(bytes);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error(std::string("the ") + what + " is not valid UTF-8: " + bytes);
    }
}

std::wstring Join(const std::wstring& folder, const wchar_t* child)
{
    return folder + L"/" + child;
}

// Where an installed system describes every key, with its type and default
// (the package puts docs/*.md there); told once, at the end of each fault of
// a file's content.
constexpr const char* settingsReference =
    "corvisk.json(5) and /usr/share/doc/corvisk/settings.md describe the settings";

// Reads the members of one settings file, naming the file and the reference
// in every fault.
class SettingsReader {
public:
    SettingsReader(const std::string& file, const fs::path& folder) : file(file), folder(folder) {}

    [[noreturn]] void Fail(const std::string& fault) const
    {
        throw std::runtime_error("settings file " + file + ": " + fault + "; " + settingsReference);
    }

    const Json* Member(const Json& object, const char* name) const
    {
        const auto it = object.find(name);
        return it == object.end() ? nullptr : &*it;
    }

    std::optional<std::wstring> String(const Json& object, const char* name) const
    {
        const Json* value = Member(object, name);
        if (value == nullptr)
            return std::nullopt;
        if (!value->is_string())
            Fail(std::string("member \"") + name + "\" must be a string");
        return Text::FromUtf8(value->get_ref<const std::string&>());
    }

    // A path member; a relative one is taken from the settings file's folder.
    std::optional<std::wstring> Path(const Json& object, const char* name) const
    {
        auto text = String(object, name);
        if (!text || text->empty())
            return text;
        fs::path path = PathOf(Text::ToUtf8(*text));
        if (path.is_relative())
            path = folder / path;
        return Wide(path.lexically_normal(), name);
    }

private:
    std::string file;
    fs::path folder;
};

} // namespace

Settings Settings::Defaults()
{
    Settings settings;
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    if (error)
        throw std::runtime_error("cannot read the working directory: " + error.message());
    settings.dataDirectory = Join(Wide(cwd, "working directory"), L"var");
    settings.quarantineDirectory = Join(settings.dataDirectory, L"quarantine");
    settings.socketPath = Join(settings.dataDirectory, L"run/bus.sock");
    const fs::path binary = SettingsFiles::ProgramFile(error);
    if (error)
        throw std::runtime_error("cannot find the running program: " + error.message());
    settings.programDirectory = Wide(binary.parent_path(), "program folder");
    settings.passwordHashFile = Join(settings.programDirectory, L"password");
    return settings;
}

namespace {

// "elevation"/"allowedUser" as text: a user name, or the digits of a uid.
std::wstring ReadAllowedUser(const Json& elevation, const SettingsReader& reader)
{
    if (!elevation.is_object())
        reader.Fail("member \"elevation\" must be an object");
    const Json* user = reader.Member(elevation, "allowedUser");
    if (user == nullptr)
        return {};
    if (user->is_number_unsigned() && *user < std::numeric_limits<std::uint32_t>::max())
        return std::to_wstring(user->get<std::uint32_t>());
    if (!user->is_string())
        reader.Fail("member \"elevation.allowedUser\" must be a user name or a uid");
    return Text::FromUtf8(user->get_ref<const std::string&>());
}

// The file's JSON object; nothing when the file does not exist.
std::optional<Json> ReadSettingsJson(const std::string& name, const SettingsReader& reader)
{
    std::ifstream in(PathOf(name), std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return std::nullopt;
        throw std::runtime_error("settings file " + name + ": cannot open it: " + std::strerror(errno));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        throw std::runtime_error("settings file " + name + ": cannot read it");
    Json json;
    try {
        json = Json::parse(content.str());
    } catch (const Json::parse_error& e) {
        reader.Fail(std::string("invalid JSON: ") + e.what());
    }
    if (!json.is_object())
        reader.Fail("the settings must be a JSON object");
    return json;
}

// The integer member `name` of the object called `owner`, from lowest to
// highest, into target; a missing member leaves target as it is.
template <class T>
void ReadBoundedInteger(const Json& object, const char* owner, const char* name, std::uint64_t lowest,
                        std::uint64_t highest, const SettingsReader& reader, T& target)
{
    const Json* value = reader.Member(object, name);
    if (value == nullptr)
        return;
    if (!value->is_number_integer() || *value < 0 || value->get<std::uint64_t>() < lowest ||
        value->get<std::uint64_t>() > highest)
        reader.Fail(std::string("member \"") + owner + "." + name + "\" must be an integer from " +
                    std::to_string(lowest) + " to " + std::to_string(highest));
    target = static_cast<T>(value->get<std::uint64_t>());
}

// The rescan limits: positive integers, except a scan time of 0 (no limit).
void ReadScanLimits(const Json& scan, const SettingsReader& reader, ScanLimits& limits)
{
    if (!scan.is_object())
        reader.Fail("member \"scan\" must be an object");
    const auto number = [&](const char* name, std::uint64_t lowest, std::uint64_t highest, auto& target) {
        ReadBoundedInteger(scan, "scan", name, lowest, highest, reader, target);
    };
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max(); // what the engine takes
    constexpr std::uint64_t count = std::numeric_limits<std::uint32_t>::max();
    number("maxFileSize", 1, largest, limits.maxFileSize);
    number("maxScanSize", 1, largest, limits.maxScanSize);
    number("maxRecursion", 1, count, limits.maxRecursion);
    number("maxFiles", 1, count, limits.maxFiles);
    number("maxScanTime", 0, count, limits.maxScanTime);
    if (const Json* only = reader.Member(scan, "testSignatureOnly")) {
        if (!only->is_boolean())
            reader.Fail("member \"scan.testSignatureOnly\" must be true or false");
        limits.testSignatureOnly = only->get<bool>();
    }
}

// The retention policy: 0 turns a limit off; the interval is at least a second.
void ReadRetention(const Json& retention, const SettingsReader& reader, RetentionPolicy& policy)
{
    if (!retention.is_object())
        reader.Fail("member \"retention\" must be an object");
    const auto number = [&](const char* name, std::uint64_t lowest, std::uint64_t highest, auto& target) {
        ReadBoundedInteger(retention, "retention", name, lowest, highest, reader, target);
    };
    number("maxAgeDays", 0, 1000000, policy.maxAgeDays);
    number("maxTotalBytes", 0, std::numeric_limits<std::int64_t>::max(), policy.maxTotalBytes);
    // The timer counts milliseconds in 32 bits: at most some 49 days.
    number("intervalSeconds", 1, std::numeric_limits<std::uint32_t>::max() / 1000, policy.intervalSeconds);
}

// Every key the file may hold, the members of the six objects after a dot.
// Any other key is refused with its dotted name.
void RefuseUnknownKeys(const Json& json, const SettingsReader& reader)
{
    static const std::set<std::string> objects = {"password", "elevation", "scan", "retention", "web", "audit"};
    static const std::set<std::string> known = {"dataDirectory",
                                                "quarantineDirectory",
                                                "programDirectory",
                                                "socketPath",
                                                "socketGroup",
                                                "logFile",
                                                "logLevel",
                                                "maxConnectionsPerUser",
                                                "password.hash",
                                                "password.hashFile",
                                                "password.protectedAreas",
                                                "elevation.allowedUser",
                                                "scan.maxFileSize",
                                                "scan.maxScanSize",
                                                "scan.maxRecursion",
                                                "scan.maxFiles",
                                                "scan.maxScanTime",
                                                "scan.testSignatureOnly",
                                                "retention.maxAgeDays",
                                                "retention.maxTotalBytes",
                                                "retention.intervalSeconds",
                                                "web.port",
                                                "audit.file",
                                                "audit.journal",
                                                "audit.journalSocket"};
    const auto refuse = [&](const std::string& key) { reader.Fail("unknown key \"" + key + "\""); };
    for (const auto& [key, value] : json.items()) {
        if (objects.count(key) == 0) {
            if (known.count(key) == 0)
                refuse(key);
            continue;
        }
        if (!value.is_object())
            continue; // its reader names the wrong type
        for (const auto& [member, ignored] : value.items()) {
            if (known.count(key + "." + member) == 0)
                refuse(key + "." + member);
        }
    }
}

} // namespace

Settings Settings::Load(const std::wstring& file)
{
    const std::string name = Text::ToUtf8(file);
    const fs::path folder = fs::absolute(PathOf(name)).parent_path();
    const SettingsReader reader(name, folder);
    // The hash lives beside the file itself, also when a link leads to it
    // (the installed program folder links to the settings under /etc).
    std::error_code linkError;
    const fs::path real = fs::weakly_canonical(fs::absolute(PathOf(name)), linkError);
    const std::wstring hashFile =
        Wide((linkError || real.empty() ? folder : real.parent_path()) / "password", "password hash file");
    const std::optional<Json> read = ReadSettingsJson(name, reader);
    if (!read) {
        Settings defaults = Defaults();
        defaults.passwordHashFile = hashFile;
        return defaults;
    }
    const Json& json = *read;
    RefuseUnknownKeys(json, reader);

    Settings settings = Defaults();
    settings.passwordHashFile = hashFile;
    try {
        const auto data = reader.Path(json, "dataDirectory");
        if (data && !data->empty()) {
            settings.dataDirectory = *data;
            settings.quarantineDirectory = Join(*data, L"quarantine");
            settings.socketPath = Join(*data, L"run/bus.sock");
        }
        for (const auto& [member, target] : {std::pair{"quarantineDirectory", &settings.quarantineDirectory},
                                             std::pair{"programDirectory", &settings.programDirectory},
                                             std::pair{"socketPath", &settings.socketPath}}) {
            const auto value = reader.Path(json, member);
            if (value && !value->empty())
                *target = *value;
        }
        if (const auto group = reader.String(json, "socketGroup"))
            settings.socketGroup = *group;
        if (const auto logFile = reader.Path(json, "logFile"))
            settings.logFile = *logFile;
        if (const Json* elevation = reader.Member(json, "elevation"))
            settings.elevationAllowedUser = ReadAllowedUser(*elevation, reader);
    } catch (const std::invalid_argument& e) {
        reader.Fail(e.what()); // text that is no valid Unicode
    }
    if (const Json* level = reader.Member(json, "logLevel")) {
        if (!level->is_number_integer() || *level < std::numeric_limits<int>::min() ||
            *level > std::numeric_limits<int>::max())
            reader.Fail("member \"logLevel\" must be an integer");
        settings.logLevel = level->get<int>();
    }
    if (const Json* connections = reader.Member(json, "maxConnectionsPerUser")) {
        if (!connections->is_number_integer() || *connections < 1 || *connections > 65536)
            reader.Fail("member \"maxConnectionsPerUser\" must be an integer from 1 to 65536");
        settings.maxConnectionsPerUser = connections->get<unsigned int>();
    }
    if (const Json* password = reader.Member(json, "password")) {
        if (!password->is_object())
            reader.Fail("member \"password\" must be an object");
        if (const auto hash = reader.String(*password, "hash"))
            settings.passwordHash = *hash;
        try {
            const auto file = reader.Path(*password, "hashFile");
            if (file && !file->empty())
                settings.passwordHashFile = *file;
        } catch (const std::invalid_argument& e) {
            reader.Fail(e.what());
        }
        if (const Json* areas = reader.Member(*password, "protectedAreas")) {
            if (!areas->is_array())
                reader.Fail("member \"password.protectedAreas\" must be an array");
            settings.protectedAreas.clear();
            for (const auto& area : *areas) {
                if (!area.is_number_unsigned() && !(area.is_number_integer() && area >= 0))
                    reader.Fail("member \"password.protectedAreas\" must hold non-negative integers");
                if (area > std::numeric_limits<unsigned int>::max())
                    reader.Fail("member \"password.protectedAreas\" holds a number that is too large");
                settings.protectedAreas.insert(area.get<unsigned int>());
            }
        }
    }
    if (const Json* scan = reader.Member(json, "scan"))
        ReadScanLimits(*scan, reader, settings.scan);
    if (const Json* retention = reader.Member(json, "retention"))
        ReadRetention(*retention, reader, settings.retention);
    if (const Json* web = reader.Member(json, "web")) {
        const Json* port = web->is_object() ? reader.Member(*web, "port") : nullptr;
        if (!web->is_object() || (port != nullptr && (!port->is_number_integer() || *port < 1 || *port > 65535)))
            reader.Fail("member \"web.port\" must be an integer from 1 to 65535");
        if (port != nullptr)
            settings.webPort = port->get<unsigned int>();
    }
    if (const Json* audit = reader.Member(json, "audit")) {
        if (!audit->is_object())
            reader.Fail("member \"audit\" must be an object");
        try {
            if (const auto file = reader.Path(*audit, "file"))
                settings.audit.file = *file;
            if (const auto socket = reader.Path(*audit, "journalSocket"); socket && !socket->empty())
                settings.audit.journalSocket = *socket;
        } catch (const std::invalid_argument& e) {
            reader.Fail(e.what());
        }
        if (const auto journal = reader.String(*audit, "journal")) {
            if (*journal != L"auto" && *journal != L"on" && *journal != L"off")
                reader.Fail("member \"audit.journal\" must be \"auto\", \"on\" or \"off\"");
            settings.audit.journal = *journal;
        }
    }
    return settings;
}

void Settings::Save(const std::wstring& file) const
{
    Json json = Json::object();
    json["dataDirectory"] = Text::ToUtf8(dataDirectory);
    json["quarantineDirectory"] = Text::ToUtf8(quarantineDirectory);
    json["programDirectory"] = Text::ToUtf8(programDirectory);
    json["socketPath"] = Text::ToUtf8(socketPath);
    json["socketGroup"] = Text::ToUtf8(socketGroup);
    json["logFile"] = Text::ToUtf8(logFile);
    json["logLevel"] = logLevel;
    json["maxConnectionsPerUser"] = maxConnectionsPerUser;
    json["password"] = Json::object();
    if (!passwordHash.empty())
        json["password"]["hash"] = Text::ToUtf8(passwordHash);
    json["password"]["hashFile"] = Text::ToUtf8(passwordHashFile);
    json["password"]["protectedAreas"] = Json(std::vector<unsigned int>(protectedAreas.begin(), protectedAreas.end()));
    json["elevation"] = {{"allowedUser", Text::ToUtf8(elevationAllowedUser)}};
    json["scan"] = {{"maxFileSize", scan.maxFileSize},   {"maxScanSize", scan.maxScanSize},
                    {"maxRecursion", scan.maxRecursion}, {"maxFiles", scan.maxFiles},
                    {"maxScanTime", scan.maxScanTime},   {"testSignatureOnly", scan.testSignatureOnly}};
    json["retention"] = {{"maxAgeDays", retention.maxAgeDays},
                         {"maxTotalBytes", retention.maxTotalBytes},
                         {"intervalSeconds", retention.intervalSeconds}};
    json["web"] = {{"port", webPort}};
    json["audit"] = {{"file", Text::ToUtf8(audit.file)},
                     {"journal", Text::ToUtf8(audit.journal)},
                     {"journalSocket", Text::ToUtf8(audit.journalSocket)}};
    SettingsFiles::WriteAtomically(Text::ToUtf8(file), "settings file", json.dump(2) + "\n", 0600, std::nullopt);
}

namespace {

constexpr const char* hashFileLabel = "password hash file";
constexpr std::size_t largestHashFile = 4096;

// The file a link leads to, so that a rename replaces that file, not the link.
std::string Followed(const std::string& name)
{
    std::error_code linkError;
    if (fs::is_symlink(PathOf(name), linkError))
        return Utf8(fs::canonical(PathOf(name)));
    return name;
}

// Writes the hash file atomically. An existing file keeps its owner, group
// and mode, less others' access; a new one is 0600 and the caller's.
void WriteHashFile(const std::wstring& file, const std::wstring& hash)
{
    const std::string name = Followed(Text::ToUtf8(file));
    std::uint32_t mode = 0600;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;
    SettingsFiles::Facts facts;
    int error = 0;
    if (SettingsFiles::Look(name, facts, error)) {
        mode = facts.mode & 0770; // the hash is for no other user's eyes
        owner.emplace(facts.owner, facts.group);
    }
    SettingsFiles::WriteAtomically(name, hashFileLabel, Text::ToUtf8(hash) + "\n", mode, owner);
}

// Takes "password.hash" out of the settings file, which keeps everything
// else: its other members, owner, group and mode. False: it held none.
bool RemoveInlineHash(const std::string& file)
{
    const std::string name = Followed(file);
    const SettingsReader reader(name, fs::absolute(PathOf(name)).parent_path());
    std::optional<Json> json = ReadSettingsJson(name, reader);
    if (!json)
        return false;
    const auto password = json->find("password");
    if (password == json->end() || !password->is_object() || !password->contains("hash"))
        return false;
    password->erase("hash");
    if (password->empty())
        json->erase("password");
    SettingsFiles::Facts facts;
    int error = 0;
    if (!SettingsFiles::Look(name, facts, error))
        throw std::runtime_error("settings file " + name + ": cannot look at it: " + std::strerror(error));
    SettingsFiles::WriteAtomically(name, "settings file", json->dump(2) + "\n", facts.mode & 07777,
                                   std::pair{facts.owner, facts.group});
    return true;
}

} // namespace

std::wstring Settings::ReadPasswordHash() const
{
    const std::string name = Text::ToUtf8(passwordHashFile);
    const auto fail = [&](const std::string& what) -> void {
        throw std::runtime_error(std::string(hashFileLabel) + " " + name + ": " + what);
    };
    std::string content;
    if (!SettingsFiles::ReadSmall(name, largestHashFile, content, fail))
        return passwordHash;
    if (content.size() > largestHashFile)
        fail("it is too large for a password hash");
    while (!content.empty() && std::strchr(" \t\r\n", content.back()) != nullptr)
        content.pop_back();
    if (content.empty())
        return passwordHash;
    const bool printable = std::all_of(content.begin(), content.end(), [](char c) { return c > ' ' && c < 0x7f; });
    if (content.rfind("$argon2id$", 0) != 0 || !printable)
        fail("it holds no Argon2id hash (bus-host --set-password writes one)");
    return Text::FromUtf8(content);
}

void Settings::SavePasswordHash(const std::wstring& file, const std::wstring& hash)
{
    const Settings settings = Load(file); // refuses a malformed file before anything is written
    WriteHashFile(settings.passwordHashFile, hash);
    RemoveInlineHash(Text::ToUtf8(file));
}

bool Settings::MovePasswordHash(const std::wstring& file)
{
    const Settings settings = Load(file);
    if (settings.passwordHash.empty())
        return RemoveInlineHash(Text::ToUtf8(file)); // an empty member goes too
    // What the hash file holds already is in force; it stays.
    Settings fileOnly = settings;
    fileOnly.passwordHash.clear();
    if (fileOnly.ReadPasswordHash().empty())
        WriteHashFile(settings.passwordHashFile, settings.passwordHash);
    return RemoveInlineHash(Text::ToUtf8(file));
}

} // namespace Nimbex::Utilities
