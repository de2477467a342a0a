/*
 * Checks how Settings reads, defaults, refuses and writes its JSON file, and how the password hash
 * moves from that file into a separate hash file. The fixture names a settings file in a temporary
 * folder; a test writes JSON text there and calls the static functions of Settings on its path.
 * Results are checked in two ways: a new Load shows what the values come to, while raw text, mode
 * bits and folder counts show what reached the disk. Later steps in a test often work on files
 * that earlier steps left, so their order matters.
 */
#include "Pelgrin/Settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "BusTestSupport.h"
#include "Ostrel/Text.h"

using Nimbex::Utilities::AuditSettings;
using Nimbex::Utilities::Settings;
namespace Text = Nimbex::Utilities::Text;
namespace fs = std::filesystem;

namespace {

// Settings takes and gives paths as wide strings, so expected paths go through the same UTF-8
// conversion before they are compared.
std::wstring Wide(const fs::path& path)
{
    return Text::FromUtf8(path.string());
}

// The folder must stay declared before the file path, which is built from it: members are
// initialised in the order of their declaration. Nothing is on disk under that path until Write
// runs, so a test that has not called it yet loads a missing file.
class ASettingsFile : public testing::Test {
protected:
    BusTest::TempFolder folder;
    fs::path file = folder.path / "settings.json";

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it. Opening truncates, so each Write replaces the whole earlier text, but an
    // existing file keeps its mode.
    void Write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
};

// Gives an empty string for a file that cannot be opened as well as for an empty one, so a check
// that only looks for missing text would also pass on a missing file.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Follows links, as stat does. A failed stat gives 0, which matches none of the modes expected
// here, so a missing file fails the comparison.
mode_t ModeOf(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

// The defaults hang on the process and not on the settings path: data lies under the working
// directory, programs beside the running executable.
TEST_F(ASettingsFile, ThatIsMissingGivesTheDefaults)
{
    const auto defaults = Settings::Defaults();
    const auto cwd = Wide(fs::current_path());
    EXPECT_EQ(defaults.dataDirectory, cwd + L"/var");
    EXPECT_EQ(defaults.quarantineDirectory, cwd + L"/var/quarantine");
    EXPECT_EQ(defaults.socketPath, cwd + L"/var/run/bus.sock");
    // On Linux this link names the running binary, here the test program, so its parent is the
    // folder expected.
    EXPECT_EQ(defaults.programDirectory, Wide(fs::read_symlink("/proc/self/exe").parent_path()));
    EXPECT_EQ(defaults.logLevel, 2);
    // The three numbers are the age in days, the total bytes and the interval in seconds. Both
    // limits are 0, while the interval still has a usable value, since 0 is refused for it.
    EXPECT_EQ(defaults.retention, (Nimbex::Utilities::RetentionPolicy{0, 0, 3600})) << "retention is off by default";
    EXPECT_TRUE(defaults.passwordHash.empty());
    EXPECT_EQ(defaults.protectedAreas, (std::set<unsigned int>{64, 128, 256}));

    // A missing file is no error. The data directory also stays under the working directory and
    // does not move to the folder where the file would have been.
    const auto loaded = Settings::Load(Wide(file));
    EXPECT_EQ(loaded.dataDirectory, defaults.dataDirectory);
    EXPECT_EQ(loaded.protectedAreas, defaults.protectedAreas);
}

// One file is rewritten several times here. Each Write drops the sections of the one before, so a
// later Load also shows that an absent section goes back to its defaults.
TEST_F(ASettingsFile, OverridesTheDefaultsAndTakesRelativePathsFromItsOwnFolder)
{
    // Only dataDirectory is given, yet the quarantine folder and the socket must follow it. With
    // the file in /tmp/t, "data" becomes /tmp/t/data, and the other two become
    // /tmp/t/data/quarantine and /tmp/t/data/run/bus.sock. The absolute logFile stays as written.
    Write(R"({"dataDirectory": "data", "socketGroup": "corvisk", "logFile": "/var/log/h.log", "logLevel": 2,
              "password": {"hash": "$argon2id$x", "protectedAreas": [128]}, "elevation": {"allowedUser": "corvisk"},
              "retention": {"maxAgeDays": 30, "maxTotalBytes": 1073741824, "intervalSeconds": 60}})");
    const auto settings = Settings::Load(Wide(file));
    const auto data = Wide(folder.path / "data");
    EXPECT_EQ(settings.dataDirectory, data);
    EXPECT_EQ(settings.quarantineDirectory, data + L"/quarantine");
    EXPECT_EQ(settings.socketPath, data + L"/run/bus.sock");
    EXPECT_EQ(settings.socketGroup, L"corvisk");
    EXPECT_EQ(settings.logFile, L"/var/log/h.log");
    EXPECT_EQ(settings.logLevel, 2);
    EXPECT_EQ(settings.passwordHash, L"$argon2id$x");
    // The array replaces the default set of 64, 128 and 256; it is not merged into it.
    EXPECT_EQ(settings.protectedAreas, (std::set<unsigned int>{128}));
    EXPECT_EQ(settings.elevationAllowedUser, L"corvisk");
    EXPECT_EQ(settings.scan, Nimbex::Utilities::ScanLimits{}) << "the scan limits are not the defaults";
    EXPECT_EQ(settings.retention, (Nimbex::Utilities::RetentionPolicy{30, 1073741824, 60}));

    Write(
        R"({"scan": {"maxFileSize": 1024, "maxScanSize": 4096, "maxRecursion": 3, "maxFiles": 9, "maxScanTime": 0}})");
    // For maxScanTime 0 is a valid value, whereas maxFileSize must be at least 1, as the table of
    // refused files shows.
    const auto scan = Settings::Load(Wide(file)).scan;
    EXPECT_EQ(scan.maxFileSize, 1024u);
    EXPECT_EQ(scan.maxScanSize, 4096u);
    EXPECT_EQ(scan.maxRecursion, 3u);
    EXPECT_EQ(scan.maxFiles, 9u);
    EXPECT_EQ(scan.maxScanTime, 0u);
    EXPECT_FALSE(scan.testSignatureOnly);
    Write(R"({"scan": {"testSignatureOnly": true}})");
    EXPECT_TRUE(Settings::Load(Wide(file)).scan.testSignatureOnly);

    // The file still holds the text with only a scan section, so this reads the default port.
    EXPECT_EQ(Settings::Load(Wide(file)).webPort, 8470u);
    Write(R"({"web": {"port": 9000}})");
    EXPECT_EQ(Settings::Load(Wide(file)).webPort, 9000u);

    // Only the web section is in the file now, so the audit part must equal a default-made
    // AuditSettings.
    EXPECT_EQ(Settings::Load(Wide(file)).audit, AuditSettings{});
    Write(R"({"audit": {"file": "audit.jsonl", "journal": "off", "journalSocket": "/tmp/j.sock"}})");
    const auto audit = Settings::Load(Wide(file)).audit;
    EXPECT_EQ(audit.file, Wide(folder.path / "audit.jsonl")) << "a relative path is the settings folder's";
    EXPECT_EQ(audit.journal, L"off");
    EXPECT_EQ(audit.journalSocket, L"/tmp/j.sock");

    // Paths may leave the settings folder: with the file in /tmp/t, "../q" must come out as
    // /tmp/q, with the dots resolved, because the strings are compared exactly. The user may be
    // given as a number too, and is then kept as its decimal text.
    Write(R"({"quarantineDirectory": "../q", "socketPath": "/run/b.sock", "elevation": {"allowedUser": 65534}})");
    const auto other = Settings::Load(Wide(file));
    EXPECT_EQ(other.quarantineDirectory, Wide(folder.path.parent_path() / "q"));
    EXPECT_EQ(other.socketPath, L"/run/b.sock");
    EXPECT_EQ(other.elevationAllowedUser, L"65534");
}

// Each text must make Load throw a runtime_error whose message holds both the file's path and the
// given fault, so that an operator can find the place from the message alone.
TEST_F(ASettingsFile, ThatIsMalformedIsRefusedNamingTheFileAndTheFault)
{
    // The fault is a fragment, so the wording around it may change. Several rows sit just past a
    // limit: 4294967296 is 2^32, one more than a 32-bit unsigned holds, and 4294967295 is what -1
    // becomes as a 32-bit uid. 99999999999 is a whole number but does not fit a 32-bit int, so it
    // gets the same message as 1.5. A web section that is no object is reported through its port.
    const struct {
        std::string text;
        std::string fault;
    } cases[] = {
        {"{\"logLevel\": ", "invalid JSON"},
        {"", "invalid JSON"},
        {"[]", "must be a JSON object"},
        {R"({"dataDirectory": 5})", "\"dataDirectory\" must be a string"},
        {R"({"socketGroup": null})", "\"socketGroup\" must be a string"},
        {R"({"logLevel": "2"})", "\"logLevel\" must be an integer"},
        {R"({"logLevel": 1.5})", "\"logLevel\" must be an integer"},
        {R"({"logLevel": 99999999999})", "\"logLevel\" must be an integer"},
        {R"({"password": "x"})", "\"password\" must be an object"},
        {R"({"password": {"hash": 1}})", "\"hash\" must be a string"},
        {R"({"password": {"hashFile": false}})", "\"hashFile\" must be a string"},
        {R"({"password": {"protectedAreas": 64}})", "must be an array"},
        {R"({"password": {"protectedAreas": [-1]}})", "non-negative integers"},
        {R"({"password": {"protectedAreas": ["64"]}})", "non-negative integers"},
        {R"({"password": {"protectedAreas": [4294967296]}})", "too large"},
        {R"({"elevation": "corvisk"})", "\"elevation\" must be an object"},
        {R"({"elevation": {"allowedUser": -1}})", "\"elevation.allowedUser\" must be a user name or a uid"},
        {R"({"elevation": {"allowedUser": 1.5}})", "\"elevation.allowedUser\" must be a user name or a uid"},
        {R"({"elevation": {"allowedUser": 4294967295}})", "\"elevation.allowedUser\" must be a user name or a uid"},
        {R"({"scan": 1})", "\"scan\" must be an object"},
        {R"({"scan": {"maxFileSize": 0}})", "\"scan.maxFileSize\" must be an integer from 1"},
        {R"({"scan": {"maxScanSize": -5}})", "\"scan.maxScanSize\" must be an integer"},
        {R"({"scan": {"maxRecursion": 2.5}})", "\"scan.maxRecursion\" must be an integer"},
        {R"({"scan": {"maxFiles": 4294967296}})", "\"scan.maxFiles\" must be an integer"},
        {R"({"scan": {"maxScanTime": "1"}})", "\"scan.maxScanTime\" must be an integer"},
        {R"({"scan": {"testSignatureOnly": 1}})", "\"scan.testSignatureOnly\" must be true or false"},
        {R"({"web": 8470})", "\"web.port\" must be an integer from 1 to 65535"},
        {R"({"web": {"port": 0}})", "\"web.port\" must be an integer from 1 to 65535"},
        {R"({"web": {"port": "8470"}})", "\"web.port\" must be an integer from 1 to 65535"},
        {R"({"audit": true})", "\"audit\" must be an object"},
        {R"({"audit": {"journal": "yes"}})", "\"audit.journal\" must be \"auto\", \"on\" or \"off\""},
        {R"({"audit": {"file": 1}})", "\"file\" must be a string"},
        {R"({"audit": {"File": "a.jsonl"}})", "unknown key \"audit.File\""},
        {R"({"retention": []})", "\"retention\" must be an object"},
        {R"({"retention": {"maxAgeDays": -1}})", "\"retention.maxAgeDays\" must be an integer from 0"},
        {R"({"retention": {"maxTotalBytes": "1G"}})", "\"retention.maxTotalBytes\" must be an integer"},
        {R"({"retention": {"intervalSeconds": 0}})", "\"retention.intervalSeconds\" must be an integer from 1"},
        // A misspelt key must not fall back to a default unnoticed.
        {R"({"loglevel": 0})", "unknown key \"loglevel\""},
        {R"({"quarantineDirectory": "/q", "futureMember": true})", "unknown key \"futureMember\""},
        {R"({"password": {"hash": "", "protectedArea": [64]}})", "unknown key \"password.protectedArea\""},
        {R"({"scan": {"maxFileSize": 1, "maxfiles": 2}})", "unknown key \"scan.maxfiles\""},
        {R"({"elevation": {"user": "x"}})", "unknown key \"elevation.user\""},
        {R"({"retention": {"maxAge": 30}})", "unknown key \"retention.maxAge\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Write(c.text);
        // The message has to be examined, so the exception is caught by hand; ADD_FAILURE marks a
        // Load that returned. An exception of another type leaves the loop and fails the test, and
        // the remaining rows then do not run.
        try {
            Settings::Load(Wide(file));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(file.string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.fault), std::string::npos) << what;
        }
    }
}

// Save writes over an existing file, and Load must then give back the same values.
TEST_F(ASettingsFile, IsSavedWholeAndPrivatelyAndReadsBackTheSame)
{
    // This text is not JSON, so if any of it were left after Save, the Load below would refuse the
    // file.
    Write("old content");
    Settings settings = Settings::Defaults();
    // The letter outside ASCII shows that the path survives the way from wide text to the file's
    // bytes and back.
    settings.quarantineDirectory = L"/srv/quarant\u00e4ne";
    settings.socketGroup = L"corvisk";
    // Differs from the default of 2, as the protected areas below differ from theirs: a member
    // that Save left out would come back as its default and be noticed.
    settings.logLevel = 4;
    settings.passwordHash = L"$argon2id$v=19$abc";
    settings.protectedAreas = {64, 256};
    settings.elevationAllowedUser = L"corvisk";
    settings.scan.maxFiles = 12;
    settings.scan.testSignatureOnly = true;
    settings.Save(Wide(file));

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // This Save keeps the hash inside the settings file itself, so only the owner may have access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Counts the folder's entries: a temporary file left by Save would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);

    const auto loaded = Settings::Load(Wide(file));
    EXPECT_EQ(loaded.dataDirectory, settings.dataDirectory);
    EXPECT_EQ(loaded.quarantineDirectory, settings.quarantineDirectory);
    EXPECT_EQ(loaded.programDirectory, settings.programDirectory);
    EXPECT_EQ(loaded.socketPath, settings.socketPath);
    EXPECT_EQ(loaded.socketGroup, L"corvisk");
    // An empty log file must stay empty and not be taken as a relative path, which would turn it
    // into the settings folder.
    EXPECT_EQ(loaded.logFile, L"");
    EXPECT_EQ(loaded.logLevel, 4);
    EXPECT_EQ(loaded.passwordHash, settings.passwordHash);
    EXPECT_EQ(loaded.protectedAreas, settings.protectedAreas);
    EXPECT_EQ(loaded.elevationAllowedUser, L"corvisk");
    EXPECT_EQ(loaded.scan, settings.scan);

    // Save does not create the missing parent folder; it reports the failure by throwing.
    EXPECT_THROW(settings.Save(Wide(folder.path / "missing" / "settings.json")), std::runtime_error);
}

// The hash file's default place follows the path given to Load, even when no settings file exists
// there. A relative hashFile is taken from the settings folder, and an absolute one is used as it
// stands.
TEST_F(ASettingsFile, NamesTheHashFileBesideItselfUnlessTold)
{
    Write(R"({"logLevel": 1})");
    EXPECT_EQ(Settings::Load(Wide(file)).passwordHashFile, Wide(folder.path / "password"));
    EXPECT_EQ(Settings::Load(Wide(folder.path / "missing.json")).passwordHashFile, Wide(folder.path / "password"));
    Write(R"({"password": {"hashFile": "secret/hash"}})");
    EXPECT_EQ(Settings::Load(Wide(file)).passwordHashFile, Wide(folder.path / "secret" / "hash"));
    Write(R"({"password": {"hashFile": "/etc/corvisk/password"}})");
    EXPECT_EQ(Settings::Load(Wide(file)).passwordHashFile, L"/etc/corvisk/password");

    // Through a link (the installed program folder links to the file under
    // /etc), the default is beside the file that the link names.
    const fs::path link = folder.path / "program" / "corvisk.json";
    fs::create_directories(link.parent_path());
    fs::create_symlink(file, link);
    Write(R"({"logLevel": 1})");
    // Without following the link, the result would be the password file in the program folder,
    // beside the link.
    EXPECT_EQ(Settings::Load(Wide(link)).passwordHashFile, Wide(folder.path / "password"));
}

// A hash in the hash file wins over the inline one. A missing or empty file falls back to the
// inline hash, and with neither the result is empty.
TEST_F(ASettingsFile, GivesTheHashOfItsHashFileOrElseItsOwn)
{
    const fs::path hashFile = folder.path / "password";
    // The optional tells a missing file from an empty one, which are separate cases. The line end
    // is no part of the hash: "$argon2id$file\r\n" is read as "$argon2id$file".
    const struct {
        const char* what;
        std::optional<std::string> hashFileText; // nothing: no such file
        std::string inlineHash;
        std::wstring expected;
    } cases[] = {
        {"no file, no hash", std::nullopt, "", L""},
        {"no file: the inline hash", std::nullopt, "$argon2id$inline", L"$argon2id$inline"},
        {"an empty file: the inline hash", "", "$argon2id$inline", L"$argon2id$inline"},
        {"a blank line", "\n", "", L""},
        {"the file's hash", "$argon2id$v=19$m=1$file\n", "", L"$argon2id$v=19$m=1$file"},
        {"the file's hash over the inline one", "$argon2id$file\r\n", "$argon2id$inline", L"$argon2id$file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left; removing a file that does not exist is no error.
        fs::remove(hashFile);
        if (c.hashFileText)
            std::ofstream(hashFile, std::ios::binary) << *c.hashFileText;
        // The hash is pasted into the JSON unescaped, so the cases must not contain quotes or
        // backslashes.
        Write(c.inlineHash.empty() ? "{}" : R"({"password": {"hash": ")" + c.inlineHash + "\"}}");
        EXPECT_EQ(Settings::Load(Wide(file)).ReadPasswordHash(), c.expected);
    }

    // Anything else is a fault that names the file: the host must not run
    // without the password it was given.
    Write("{}");
    // The texts are a plain word, a hash with a space in it, a different prefix and 5000
    // characters. None of them may be treated like an empty file, which would quietly fall back to
    // the inline hash.
    for (const std::string& text :
         std::vector<std::string>{"s3cret\n", "$argon2id$two words\n", "$argon2$v=19$x", std::string(5000, '$')}) {
        SCOPED_TRACE(text.substr(0, 20));
        std::ofstream(hashFile, std::ios::binary) << text;
        try {
            Settings::Load(Wide(file)).ReadPasswordHash();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(hashFile.string()), std::string::npos) << e.what();
        }
    }
    // The name must be free before a folder can take it, as the loop above left a file there.
    fs::remove(hashFile);
    fs::create_directory(hashFile);
    EXPECT_THROW(Settings::Load(Wide(file)).ReadPasswordHash(), std::runtime_error) << "a folder, not a file";
}

// SavePasswordHash changes the settings on disk directly: the old hash goes, members that were not
// in the file are not added, and the new hash lands in the hash file.
TEST_F(ASettingsFile, TakesANewPasswordHashIntoItsHashFileAndKeepsEverythingElseAsItStands)
{
    Write(R"({"quarantineDirectory": "q", "password": {"hash": "$argon2id$old", "protectedAreas": [64]},
              "socketGroup": "staff"})");
    ::chmod(file.c_str(), 0644);
    Settings::SavePasswordHash(Wide(file), L"$argon2id$v=19$new");

    const std::string text = ReadText(file);
    EXPECT_EQ(text.find("dataDirectory"), std::string::npos) << "a default was pinned: " << text;
    EXPECT_EQ(text.find("argon2id"), std::string::npos) << "the old hash stayed: " << text;
    EXPECT_NE(text.find("\"staff\""), std::string::npos) << text;
    // The 0644 set before the call is kept, unlike the 0600 that Save leaves.
    EXPECT_EQ(ModeOf(file), 0644u) << "the settings hold no secret now";
    EXPECT_EQ(ReadText(folder.path / "password"), "$argon2id$v=19$new\n");
    EXPECT_EQ(ModeOf(folder.path / "password"), 0600u);
    const auto loaded = Settings::Load(Wide(file));
    // The relative "q" still resolves against the same folder after the rewrite.
    EXPECT_EQ(loaded.quarantineDirectory, Wide(folder.path / "q"));
    EXPECT_EQ(loaded.ReadPasswordHash(), L"$argon2id$v=19$new");
    EXPECT_EQ(loaded.protectedAreas, (std::set<unsigned int>{64}));

    // An existing hash file keeps its group's access but loses others'.
    ::chmod((folder.path / "password").c_str(), 0644);
    Settings::SavePasswordHash(Wide(file), L"$argon2id$v=19$newer");
    // From 0644 only the last digit is cleared, which gives 0640; the 0600 above is for a hash
    // file that the call creates.
    EXPECT_EQ(ModeOf(folder.path / "password"), 0640u);
    EXPECT_EQ(Settings::Load(Wide(file)).ReadPasswordHash(), L"$argon2id$v=19$newer");
    // The two entries are the settings file and the hash file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 2) << "a temporary file";

    Write("{broken");
    // The settings must be found readable before anything is written: if the hash file were
    // written first, it would now hold "x" while the call reported failure.
    EXPECT_THROW(Settings::SavePasswordHash(Wide(file), L"x"), std::runtime_error);
    EXPECT_EQ(ReadText(file), "{broken");
    EXPECT_EQ(ReadText(folder.path / "password"), "$argon2id$v=19$newer\n");
}

// An installed program folder links corvisk.json to the file under /etc: a
// new password goes beside that file, and the link stays a link.
TEST_F(ASettingsFile, ReachedThroughALinkGetsTheNewPasswordHashWhereItLives)
{
    Write(R"({"quarantineDirectory": "q", "password": {"hash": "$argon2id$old"}})");
    const fs::path link = folder.path / "program" / "corvisk.json";
    fs::create_directories(link.parent_path());
    fs::create_symlink(file, link);

    Settings::SavePasswordHash(Wide(link), L"$argon2id$v=19$new");

    // Replacing the file at the link's own path would turn the link into a regular file and leave
    // the real settings unchanged.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Settings::Load(Wide(file)).ReadPasswordHash(), L"$argon2id$v=19$new");
    EXPECT_TRUE(Settings::Load(Wide(file)).passwordHash.empty());
    // The link is the only entry: neither a password file nor a temporary file was put beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator()), 1);
}

// What an upgrade does with a hash that an older version kept in the
// settings file.
TEST_F(ASettingsFile, MovesItsOwnHashIntoTheHashFile)
{
    const fs::path hashFile = folder.path / "password";
    Write(R"({"logLevel": 1})");
    // False means that the settings file held no hash to move; in that case no hash file is
    // created either.
    EXPECT_FALSE(Settings::MovePasswordHash(Wide(file)));
    EXPECT_EQ(ReadText(file), R"({"logLevel": 1})") << "nothing to move, nothing written";
    EXPECT_FALSE(fs::exists(hashFile));

    Write(R"({"logLevel": 1, "password": {"hash": "$argon2id$old"}})");
    ::chmod(file.c_str(), 0640);
    std::ofstream(hashFile) << ""; // made empty beforehand, as the package does
    ::chmod(hashFile.c_str(), 0600);
    // An existing but empty hash file counts as holding no hash, so it is filled, and both files
    // keep the modes they had.
    EXPECT_TRUE(Settings::MovePasswordHash(Wide(file)));
    EXPECT_EQ(ReadText(hashFile), "$argon2id$old\n");
    EXPECT_EQ(ModeOf(hashFile), 0600u);
    EXPECT_EQ(ModeOf(file), 0640u);
    const auto moved = Settings::Load(Wide(file));
    EXPECT_TRUE(moved.passwordHash.empty());
    EXPECT_EQ(moved.logLevel, 1);
    EXPECT_EQ(ReadText(file).find("password"), std::string::npos)
        << "an empty password object stays: " << ReadText(file);

    // A hash file that holds a hash already is in force and stays.
    Write(R"({"password": {"hash": "$argon2id$stale", "protectedAreas": [128]}})");
    // True although the hash file does not change: the result tells that the inline hash was taken
    // out of the settings. The password object stays this time, because it still holds
    // protectedAreas.
    EXPECT_TRUE(Settings::MovePasswordHash(Wide(file)));
    EXPECT_EQ(ReadText(hashFile), "$argon2id$old\n");
    EXPECT_EQ(Settings::Load(Wide(file)).protectedAreas, (std::set<unsigned int>{128}));
    EXPECT_TRUE(Settings::Load(Wide(file)).passwordHash.empty());
}
