// clamd's VirusEvent feeds the quarantine: a real clamd (and its on-access
// scanner where the kernel allows it) on a private socket and configuration
// with the product's test signatures, a real bus-host, and quarantinectl as
// the command clamd runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>
#include <sys/fanotify.h>

#include "e2e/session/Processes.h"

using namespace E2e;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const std::string detection = "Corvisk.Test.EICAR.UNOFFICIAL"; // clamd's name for the test signature's find

// The first of the names that is an executable file, or "".
std::string Program(std::initializer_list<const char*> candidates)
{
    for (const char* candidate : candidates) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// The standard antivirus test string, put together here so that no file of the tests holds it.
std::string Eicar()
{
    std::string virus = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    virus += "EICAR-STANDARD-";
    virus += "ANTIVIRUS-TEST-FILE!$H+H*";
    return virus;
}

// A word for a shell command line (clamd runs VirusEvent through sh -c).
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

class ClamdFeedingTheQuarantine : public testing::Test {
protected:
    void SetUp() override
    {
        clamd = Program({"/usr/sbin/clamd", "/usr/bin/clamd"});
        clamdscan = Program({"/usr/bin/clamdscan"});
        fs::create_directories(var / "quarantine");
        fs::create_directories(sources);
        fs::create_directories(temp / "db");
        fs::copy_file(CORVISK_TEST_SIGNATURES, temp / "db" / "corvisk-test.ndb");
        const Json settings = {{"dataDirectory", var.string()}, {"scan", {{"testSignatureOnly", true}}}};
        WriteFile(settingsFile, settings.dump(2));
    }

    void TearDown() override
    {
        for (auto* child : {onAccess.get(), daemon.get(), host.get()}) {
            if (child != nullptr) {
                child->Signal(SIGTERM);
                child->Wait(15s);
            }
        }
    }

    // Why a test of clamd cannot run here, or "".
    std::string Missing() const
    {
        return clamd.empty() || clamdscan.empty()
                   ? "clamd or clamdscan is not installed (Debian's clamav-daemon and clamdscan)"
                   : std::string();
    }

    // clamd.conf as the manual page tells: VirusEvent runs quarantinectl's
    // clamd form with the settings that lead to the running host's folder.
    void StartClamd(const std::string& extra = {})
    {
        const std::string command = Quoted(ctl) + " --settings " + Quoted(settingsFile.string()) + " add --from-clamd";
        WriteFile(temp / "clamd.conf", "Foreground yes\n"
                                       "LocalSocket " +
                                           socket.string() +
                                           "\n"
                                           "DatabaseDirectory " +
                                           (temp / "db").string() +
                                           "\n"
                                           "VirusEvent " +
                                           command + "\n" + extra);
        WriteFile(temp / "clamdscan.conf", "LocalSocket " + socket.string() + "\n");
        daemon = std::make_unique<Child>(std::vector<std::string>{clamd, "-c", (temp / "clamd.conf").string()});
        ASSERT_TRUE(daemon->ReadUntil([&](const Child&) { return fs::exists(socket); }, 60s))
            << daemon->Out() << daemon->Err();
    }

    void StartHost()
    {
        host = std::make_unique<Child>(std::vector<std::string>{busHost, "--settings", settingsFile.string()});
        ASSERT_TRUE(Eventually([&] { return Ctl({"count"}).exitCode == 0; })) << host->Err();
    }

    Outcome Ctl(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), {ctl, "--settings", settingsFile.string()});
        return E2e::Run(arguments);
    }

    // The host's list, once it holds exactly one item.
    Json TheOneItem() const
    {
        Json list;
        Eventually([&] {
            const auto listed = Ctl({"list", "--json"});
            list = Json::parse(listed.out, nullptr, false);
            return listed.exitCode == 0 && list.is_array() && !list.empty();
        });
        return list.is_array() && list.size() == 1 ? list[0] : Json();
    }

    // The item the host lists came from the file, under clamd's name, and the file is gone.
    void ExpectQuarantined(const fs::path& file) const
    {
        const Json item = TheOneItem();
        ASSERT_TRUE(item.is_object()) << Ctl({"list"}) << "\nclamd: " << daemon->Out() << daemon->Err();
        EXPECT_EQ(item["threat"], detection) << item.dump();
        EXPECT_EQ(item["filename"], file.filename().string()) << item.dump();
        const Json shown = Json::parse(Ctl({"--json", "show", item["id"]}).out, nullptr, false);
        EXPECT_EQ(shown["items"][0]["originalpath"], file.string()) << shown.dump();
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    }

    TempFolder temp;
    fs::path var = temp / "var";
    fs::path sources = temp / "sources";
    fs::path settingsFile = temp / "corvisk.json";
    fs::path socket = temp / "clamd.sock";
    std::string clamd;
    std::string clamdscan;
    std::unique_ptr<Child> host;
    std::unique_ptr<Child> daemon;
    std::unique_ptr<Child> onAccess;
};

TEST_F(ClamdFeedingTheQuarantine, TurnsADetectionOfClamdscanIntoAnItemUnderClamdsName)
{
    if (const std::string why = Missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    StartHost();
    StartClamd();
    const fs::path file = sources / "invoice.com";
    WriteFile(file, Eicar());
    WriteFile(sources / "harmless.txt", "harmless\n");

    const auto scanned = E2e::Run({clamdscan, "-c", (temp / "clamdscan.conf").string(), "--no-summary", file.string(),
                                   (sources / "harmless.txt").string()});
    EXPECT_EQ(scanned.exitCode, 1) << scanned;
    EXPECT_NE(scanned.out.find(file.string() + ": " + detection + " FOUND"), std::string::npos) << scanned;
    ExpectQuarantined(file);
    EXPECT_EQ(ReadFile(sources / "harmless.txt"), "harmless\n");
}

// clamd's on-access scanner reports to clamd, which runs the same VirusEvent.
// Root's own reads are left alone (OnAccessExcludeRootUID), so the command's
// reading of the file is not scanned again.
TEST_F(ClamdFeedingTheQuarantine, TurnsAnOnAccessDetectionIntoAnItem)
{
    const std::string clamonacc = Program({"/usr/sbin/clamonacc", "/usr/bin/clamonacc"});
    if (const std::string why = Missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (clamonacc.empty()) {
        GTEST_SKIP() << "clamonacc is not installed (Debian's clamav-daemon)";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the on-access scanner needs root (fanotify) and a second user to write the file";
    }
    const int probe = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (probe < 0) {
        GTEST_SKIP() << "the kernel offers no fanotify here: " << std::strerror(errno);
    }
    ::close(probe);
    const fs::path watched = temp / "watched";
    fs::create_directories(watched);
    // The writer runs as nobody: through the test's folder into the watched one.
    fs::permissions(temp.Path(), static_cast<fs::perms>(0755));
    fs::permissions(sources, static_cast<fs::perms>(0755));
    fs::permissions(watched, static_cast<fs::perms>(0777));
    StartHost();
    StartClamd("OnAccessIncludePath " + watched.string() + "\nOnAccessExcludeRootUID yes\n");
    onAccess = std::make_unique<Child>(std::vector<std::string>{clamonacc, "-c", (temp / "clamd.conf").string(),
                                                                "--foreground", "--fdpass", "--verbose"});
    ASSERT_TRUE(onAccess->ReadUntil(
        [](const Child& c) { return c.Out().find("waiting to consume events") != std::string::npos; }, 30s))
        << onAccess->Out() << onAccess->Err();
    WriteFile(sources / "eicar.com", Eicar(), 0644);

    const fs::path file = watched / "download.com";
    const auto written = E2e::Run({"/bin/cp", (sources / "eicar.com").string(), file.string()}, nobody);
    ASSERT_EQ(written.exitCode, 0) << written;
    ExpectQuarantined(file);
    EXPECT_EQ(Ctl({"count"}).out, "1\n");
}

// What clamd hands over is data: a path through a symbolic link, a link
// itself, a path that names no file (a stream scan) and a detection name
// with a line break in it are refused, and nothing is touched.
TEST_F(ClamdFeedingTheQuarantine, RefusesWhatItMustNotFollowOrRecord)
{
    const fs::path real = temp / "real";
    fs::create_directories(real);
    WriteFile(real / "target.txt", "someone else's file\n");
    fs::create_directory_symlink(real, temp / "link");
    fs::create_symlink(real / "target.txt", sources / "file-link");
    struct Case {
        const char* name;
        std::string file;
        std::string threat;
        int exitCode;
        const char* reason;
    };
    const Case cases[] = {
        {"folder link", (temp / "link" / "target.txt").string(), detection, 4, "link is a symbolic link"},
        {"file link", (sources / "file-link").string(), detection, 4, "it is a symbolic link"},
        {"dot-dot", (real / ".." / "real" / "target.txt").string(), detection, 4, "not a plain absolute path"},
        {"stream", "instream(local)", detection, 4, "not an absolute path"},
        {"line break", (real / "target.txt").string(), "Eicar\nforged line", 2, "not a detection name"},
        {"no file", "", detection, 2, "needs CLAM_VIRUSEVENT_FILENAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("CLAM_VIRUSEVENT_FILENAME", c.file.c_str(), 1);
        ::setenv("CLAM_VIRUSEVENT_VIRUSNAME", c.threat.c_str(), 1);
        const auto added = Ctl({"add", "--from-clamd"});
        ::unsetenv("CLAM_VIRUSEVENT_FILENAME");
        ::unsetenv("CLAM_VIRUSEVENT_VIRUSNAME");
        EXPECT_EQ(added.exitCode, c.exitCode) << added;
        EXPECT_NE(added.err.find(c.reason), std::string::npos) << added;
        EXPECT_EQ(ReadFile(real / "target.txt"), "someone else's file\n");
        EXPECT_TRUE(fs::is_symlink(sources / "file-link"));
        EXPECT_TRUE(fs::is_empty(var / "quarantine"));
    }
}

} // namespace
