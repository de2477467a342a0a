// quarantinectl scan as a person runs it, on real folder trees with the test
// signature: what it finds becomes an item under the engine's name and the
// original goes, links and special files are left alone, and a file the
// engine could not read whole is never passed as clean.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <set>

#include <nlohmann/json.hpp>

#include "Ostrel/Text.h"
#include "Pelgrin/QuaFile.h"
#include "e2e/session/Processes.h"
#include "integration/store/StoreTestSupport.h"

using namespace E2e;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace QuaFile = Nimbex::Utilities::QuaFile;
namespace Text = Nimbex::Utilities::Text;

namespace {

const std::string detection = "Corvisk.Test.EICAR.UNOFFICIAL";

// A ZIP whose one member, holding the test string, is encrypted: the engine
// cannot look inside.
void WriteEncryptedZip(const fs::path& file)
{
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    ASSERT_NE(archive, nullptr);
    static const std::string content = StoreTest::TestVirusText();
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, "inside.com", source, 0);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret"), 0);
    ASSERT_EQ(zip_close(archive), 0);
}

// Each JSON line of a scan's output, by its "kind".
std::multimap<std::string, Json> Entries(const std::string& out)
{
    std::multimap<std::string, Json> entries;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Json entry = Json::parse(line);
        entries.emplace(entry.value("kind", ""), entry);
    }
    return entries;
}

std::set<std::string> Paths(const std::multimap<std::string, Json>& entries, const std::string& kind)
{
    std::set<std::string> paths;
    for (auto [at, end] = entries.equal_range(kind); at != end; ++at) {
        paths.insert(at->second.value("path", ""));
    }
    return paths;
}

// Runs the program with its standard output and error on a pseudo-terminal
// of its own, as at a person's terminal; gives everything it wrote there.
Outcome RunAtATerminal(const std::vector<std::string>& arguments)
{
    Terminal terminal(arguments);
    Outcome outcome;
    outcome.exitCode = terminal.Wait(60s);
    outcome.out = terminal.Screen();
    return outcome;
}

class AScan : public testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(settings, R"({"scan": {"testSignatureOnly": true}})");
        fs::create_directories(tree / "a" / "b" / "c");
        fs::create_directories(tree / "cache");
        WriteFile(tree / "top.txt", "nothing to see");
        WriteFile(tree / "a" / "notes.txt", std::string(100000, 'n'));
        WriteFile(tree / "a" / "b" / "c" / "eicar.com", StoreTest::TestVirusText(), 0640);
        WriteFile(tree / "cache" / "eicar.com", StoreTest::TestVirusText());
        fs::create_symlink(tree / "a" / "b" / "c" / "eicar.com", tree / "link.com");
        ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0644), 0);
    }

    Outcome Scan(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(),
                         {ctl, "scan", "--settings", settings.string(), "--quarantine", quarantine.string()});
        return E2e::Run(arguments);
    }

    std::vector<fs::path> Items() const
    {
        std::vector<fs::path> items;
        if (fs::exists(quarantine)) {
            for (const auto& entry : fs::directory_iterator(quarantine)) {
                items.push_back(entry.path());
            }
        }
        return items;
    }

    TempFolder temp;
    fs::path settings = temp / "corvisk.json";
    fs::path tree = temp / "tree";
    fs::path quarantine = temp / "quarantine";
};

TEST_F(AScan, QuarantinesWhatItFindsUnderTheEnginesNameAndLeavesLinksSpecialFilesAndExclusionsAlone)
{
    const bool root = ::geteuid() == 0;
    if (root) {
        // The service's own folder: the item must stay readable to it.
        fs::create_directories(quarantine);
        ASSERT_EQ(::chown(quarantine.c_str(), nobody.uid, nobody.gid), 0);
    }
    const fs::path found = tree / "a" / "b" / "c" / "eicar.com";
    const Outcome outcome = Scan({"--json", "--exclude", "cache", tree.string()});
    ASSERT_EQ(outcome.exitCode, 1) << outcome;
    const auto entries = Entries(outcome.out);

    ASSERT_EQ(Paths(entries, "found"), std::set<std::string>{found.string()}) << outcome.out;
    const Json& hit = entries.find("found")->second;
    EXPECT_EQ(hit["threat"], detection);
    EXPECT_EQ(Paths(entries, "skipped"),
              (std::set<std::string>{(tree / "link.com").string(), (tree / "pipe").string()}));
    EXPECT_TRUE(Paths(entries, "error").empty()) << outcome.out;
    EXPECT_TRUE(Paths(entries, "notScanned").empty()) << outcome.out;
    const Json summary = entries.find("summary")->second["summary"];
    EXPECT_EQ(summary["files"], 3);
    EXPECT_EQ(summary["found"], 1);
    EXPECT_EQ(summary["quarantined"], 1);
    EXPECT_EQ(summary["skipped"], 2);
    EXPECT_EQ(summary["excluded"], 1);
    EXPECT_EQ(summary["exitCode"], 1);

    // The item is whole, names the engine's finding and the original place; the original is gone.
    const auto items = Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(hit["item"], items.front().string());
    const auto info = QuaFile::ReadInfo(Text::FromUtf8(items.front().string()));
    EXPECT_EQ(Text::ToUtf8(info.GetThreatName()), detection);
    EXPECT_EQ(info.GetOriginalPath(), found.string());
    const auto content = QuaFile::ReadContent(Text::FromUtf8(items.front().string()));
    EXPECT_EQ(std::string(content.begin(), content.end()), StoreTest::TestVirusText());
    EXPECT_FALSE(fs::exists(found));
    // The link was not followed, the excluded file was not touched.
    EXPECT_TRUE(fs::is_symlink(tree / "link.com"));
    EXPECT_TRUE(fs::exists(tree / "cache" / "eicar.com"));
    if (root) {
        struct stat st {};
        ASSERT_EQ(::stat(items.front().c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, nobody.gid);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
}

TEST_F(AScan, InADryRunOnlyReports)
{
    const Outcome outcome = Scan({"--dry-run", tree.string()});
    ASSERT_EQ(outcome.exitCode, 1) << outcome;
    EXPECT_NE(outcome.out.find((tree / "a" / "b" / "c" / "eicar.com").string() + ": " + detection + " FOUND\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("dry run: nothing quarantined"), std::string::npos) << outcome.out;
    EXPECT_TRUE(fs::exists(tree / "a" / "b" / "c" / "eicar.com"));
    EXPECT_TRUE(fs::exists(tree / "cache" / "eicar.com"));
    EXPECT_TRUE(Items().empty());
}

// What each kind of tree makes of the exit code: something found outweighs
// what could not be scanned, and that is never passed as clean.
TEST_F(AScan, ExitsWithWhatItFoundAndNeverCallsAFileItCouldNotReadWholeClean)
{
    const fs::path clean = temp / "clean";
    fs::create_directories(clean / "deep");
    WriteFile(clean / "deep" / "plain.txt", "plain");
    const fs::path encrypted = temp / "encrypted";
    fs::create_directories(encrypted);
    WriteEncryptedZip(encrypted / "sealed.zip");
    const fs::path large = temp / "large";
    fs::create_directories(large);
    WriteFile(large / "big.bin", std::string(4096, 'b'));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        const char* says; // in the output
    };
    const std::vector<Case> cases{
        {"clean", {clean.string()}, 0, "Not scanned: 0\n"},
        {"an encrypted archive", {encrypted.string()}, 2, "sealed.zip: not scanned whole: "},
        {"a file over --max-filesize",
         {"--max-filesize", "1K", large.string()},
         2,
         "big.bin: not scanned whole: larger than the file size limit of 1024 bytes"},
        {"a missing path", {(temp / "missing").string()}, 2, "missing: No such file or directory"},
        {"a finding beside what was not scanned",
         {encrypted.string(), tree.string(), "--dry-run"},
         1,
         "Not scanned: 1 (not scanned whole: not known to be clean)"},
        {"no path", {}, 2, ""},
        {"an unknown option", {"--follow", clean.string()}, 2, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const Outcome outcome = Scan(test.arguments);
        EXPECT_EQ(outcome.exitCode, test.exitCode) << outcome;
        EXPECT_NE(outcome.out.find(test.says), std::string::npos) << outcome;
        EXPECT_EQ(outcome.out.find(" clean\n"), std::string::npos) << outcome;
    }
    EXPECT_TRUE(fs::exists(encrypted / "sealed.zip"));
    EXPECT_TRUE(fs::exists(large / "big.bin"));
}

// --one-file-system leaves out what is mounted below a PATH, though not a
// PATH that is a mount of its own. The mount is a tmpfs in a mount
// namespace of the scan's own, so nothing outside the test sees it.
TEST_F(AScan, StaysOnTheFileSystemOfEachPathWithOneFileSystem)
{
    const fs::path mounted = tree / "mounted";
    fs::create_directories(mounted);
    const fs::path sample = temp / "sample.com";
    WriteFile(sample, StoreTest::TestVirusText());
    const Outcome probe =
        E2e::Run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs corvisk-scan \"$0\"", mounted.string()});
    if (probe.exitCode != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here: " << probe.err;
    }
    const auto scanWithMount = [&](std::vector<std::string> arguments) {
        std::vector<std::string> command{"/usr/bin/unshare",
                                         "-m",
                                         "/bin/sh",
                                         "-c",
                                         "mount -t tmpfs corvisk-scan \"$0\" && cp \"$1\" \"$0\"/ && "
                                         "shift && exec \"$@\"",
                                         mounted.string(),
                                         sample.string(),
                                         ctl,
                                         "scan",
                                         "--settings",
                                         settings.string(),
                                         "--quarantine",
                                         quarantine.string(),
                                         "--dry-run",
                                         "--json"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return E2e::Run(command);
    };
    const std::string inMount = (mounted / "sample.com").string();
    const std::string inTree = (tree / "a" / "b" / "c" / "eicar.com").string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::set<std::string> found;
        bool mountSkipped;
    };
    const std::vector<Case> cases{
        {"crossing into the mount", {tree.string()}, {inMount, inTree, (tree / "cache" / "eicar.com").string()}, false},
        {"staying on the tree's", {"--one-file-system", "--exclude", "cache", tree.string()}, {inTree}, true},
        {"the mount as the path", {"--one-file-system", mounted.string()}, {inMount}, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const Outcome outcome = scanWithMount(test.arguments);
        ASSERT_EQ(outcome.exitCode, 1) << outcome;
        const auto entries = Entries(outcome.out);
        EXPECT_EQ(Paths(entries, "found"), test.found) << outcome.out;
        EXPECT_EQ(Paths(entries, "skipped").count(mounted.string()), test.mountSkipped ? 1u : 0u) << outcome.out;
    }
    EXPECT_TRUE(fs::is_empty(mounted)); // the namespace and its mount went with the scan
}

// At a terminal a progress line counts files, bytes, findings and the rate;
// it is wiped before each result line and before the summary, so that they
// stand alone. Elsewhere there is none.
TEST_F(AScan, DrawsAProgressLineOnlyAtATerminal)
{
    const std::vector<std::string> arguments{
        ctl, "scan", "--settings", settings.string(), "--quarantine", quarantine.string(), "--dry-run", tree.string()};
    const Outcome terminal = RunAtATerminal(arguments);
    EXPECT_EQ(terminal.exitCode, 1) << terminal.out;
    const std::string& screen = terminal.out;
    const auto drawn = screen.find("\x1b[Kscanning: ");
    ASSERT_NE(drawn, std::string::npos) << screen;
    const std::string line = screen.substr(drawn, screen.find_first_of("\r\n", drawn) - drawn);
    for (const char* part : {" file", "B, ", " found, ", "B/s"}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    // Each result line starts on a wiped line (the terminal turns "\n" into "\r\n").
    const std::string found = (tree / "a" / "b" / "c" / "eicar.com").string() + ": " + detection + " FOUND";
    EXPECT_NE(screen.find("\r\x1b[K" + found), std::string::npos) << screen;
    EXPECT_NE(screen.find("\r\x1b[K\r\n----------- scan summary"), std::string::npos) << screen;

    const Outcome piped = E2e::Run(arguments);
    EXPECT_EQ(piped.exitCode, 1) << piped;
    EXPECT_EQ(piped.err.find("scanning:"), std::string::npos) << piped.err;
    EXPECT_EQ(piped.out.find("scanning:"), std::string::npos) << piped.out;
}

// What bash offers for scan, with the completion script loaded: its options,
// also after an option's value, and the files and folders to scan.
TEST_F(AScan, CompletesItsOptionsAndPaths)
{
    const struct {
        std::string line; // the words before the one completed, and its start
        std::string offered;
    } cases[] = {
        {"sc", "scan"},
        {"scan --o", "--one-file-system"},
        {"scan --exclude '*.iso' --d", "--dry-run"},
        {"scan --max-filesize 10M --m", "--max-filesize"},
        {"scan --exclude ", ""},
        {"scan " + (temp / "tr").string(), tree.string()},
    };
    for (const auto& c : cases) {
        const auto outcome = Offered(c.line);
        EXPECT_EQ(outcome.exitCode, 0) << c.line << '\n' << outcome;
        EXPECT_EQ(outcome.out, c.offered + "\n") << c.line << '\n' << outcome;
    }
}

// The scan engine and the libraries under it are mapped by scan alone (the
// loader names every file it opens under LD_DEBUG=files).
TEST_F(AScan, IsTheOnlyCommandThatLoadsTheEngine)
{
    const auto loadsEngine = [](const Outcome& outcome) {
        return outcome.err.find("libclamav") != std::string::npos ||
               outcome.err.find("libQuarantineCtlScan") != std::string::npos;
    };
    const Outcome list = E2e::Run({"/usr/bin/env", "LD_DEBUG=files", ctl, "--settings", settings.string(), "--socket",
                                   (temp / "no-host.sock").string(), "list"});
    EXPECT_EQ(list.exitCode, 3) << list;
    EXPECT_FALSE(loadsEngine(list)) << list.err;
    const Outcome scan = E2e::Run({"/usr/bin/env", "LD_DEBUG=files", ctl, "scan", "--settings", settings.string(),
                                   "--dry-run", (tree / "top.txt").string()});
    EXPECT_EQ(scan.exitCode, 0) << scan.out;
    EXPECT_TRUE(loadsEngine(scan));
}

// A file is quarantined through the folder it was found in: when a folder of
// its path is swapped for a link meanwhile, the original removed is still
// the file that was read, and nothing where the link leads is touched.
TEST(AnOpenFileQuarantine, RemovesTheFileItReadEvenWhenItsFolderWasSwappedForALink)
{
    TempFolder temp;
    const fs::path folder = temp / "folder";
    const fs::path elsewhere = temp / "elsewhere";
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    fs::create_directories(temp / "quarantine");
    WriteFile(folder / "found.com", StoreTest::TestVirusText());
    WriteFile(elsewhere / "found.com", "somebody else's file");
    const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int file = ::openat(parent, "found.com", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(file, 0);
    fs::rename(folder, temp / "moved");
    fs::create_directory_symlink(elsewhere, folder);

    const auto item = QuaFile::QuarantineOpenFile(Text::FromUtf8((temp / "quarantine").string()), parent, "found.com",
                                                  file, (folder / "found.com").string(), L"Threat");
    ::close(file);
    ::close(parent);
    EXPECT_FALSE(fs::exists(temp / "moved" / "found.com"));
    EXPECT_EQ(ReadFile(elsewhere / "found.com"), "somebody else's file");
    const auto content = QuaFile::ReadContent(item);
    EXPECT_EQ(std::string(content.begin(), content.end()), StoreTest::TestVirusText());
}

} // namespace
