// The rescan against the engine's own command-line scanner on a corpus that
// make-scan-corpus writes afresh: archives of 1 to 10,000 members, nested
// ones, encrypted, truncated and corrupt ones, a zip bomb and plain files up
// to 300 MiB. Each file is quarantined into a real store folder and rescanned
// through the store; the scanner runs with the same signature file and limits
// on the originals. A rescan may never call clean what the scanner flags, and
// never call clean what the engine could not read whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>

#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "Pelgrin/Settings.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

// Runs a shell command and gives what it wrote to its standard output.
std::string Output(const std::string& command, int& status)
{
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return text;
    }
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        text.append(buffer, n);
    }
    status = ::pclose(pipe);
    return text;
}

std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The files that the scanner flags, by name, from its "path: NAME FOUND" lines.
std::map<std::string, std::string> ScannerFindings(const std::string& corpus, const ScanLimits& limits)
{
    std::ostringstream command;
    command << "clamscan --no-summary --stdout -d " << Quoted(CORVISK_TEST_SIGNATURES)
            << " --max-filesize=" << limits.maxFileSize << " --max-scansize=" << limits.maxScanSize
            << " --max-recursion=" << limits.maxRecursion << " --max-files=" << limits.maxFiles
            << " --max-scantime=" << limits.maxScanTime << " " << Quoted(corpus) << " 2>&1";
    int status = 0;
    const std::string output = Output(command.str(), status);
    // 0: nothing found, 1: something found; anything else is the scanner's own failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << output;
    std::map<std::string, std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.rfind(": ");
        if (colon == std::string::npos || line.size() < 6 || line.compare(line.size() - 6, 6, " FOUND") != 0) {
            continue;
        }
        const std::string path = line.substr(0, colon);
        found[path.substr(path.rfind('/') + 1)] = line.substr(colon + 2, line.size() - colon - 8);
    }
    return found;
}

enum class Result { Clean, Infected, Failed };

const char* Name(Result result)
{
    switch (result) {
    case Result::Clean:
        return "clean";
    case Result::Infected:
        return "infected";
    default:
        return "failed";
    }
}

void PrintTo(Result result, std::ostream* out)
{
    *out << Name(result);
}

TEST(TheRescanOfTheScanCorpus, FindsWhatTheScannerFindsAndFailsOnWhatTheEngineCannotReadWhole)
{
    TempFolder root;
    const std::string corpus = root.MakeFolder("corpus", 0700);
    const std::string quarantine = root.MakeFolder("quarantine", 0700);
    int status = 0;
    const std::string made = Output("python3 " + Quoted(CORVISK_SCAN_CORPUS) + " " + Quoted(corpus) + " 2>&1", status);
    ASSERT_EQ(status, 0) << "make-scan-corpus failed: " << made;

    // Limits below the engine's largest keep the bomb's share of the run short;
    // the scanner gets the same ones.
    const std::string settings = root / "corvisk.json";
    std::ofstream(settings) << R"({"scan": {"maxFileSize": 419430400, "maxScanSize": 1073741824,
                                            "testSignatureOnly": true}})";
    const ScanLimits limits = Settings::Load(Text::FromUtf8(settings)).scan;
    const auto flagged = ScannerFindings(corpus, limits);
    ASSERT_FALSE(flagged.empty()) << "the scanner found nothing at all";

    std::ifstream manifestFile(corpus + "/manifest.json");
    const auto manifest = nlohmann::json::parse(manifestFile);
    ASSERT_GT(manifest.size(), 50u);

    const std::wstring folder = Text::FromUtf8(quarantine);
    Quarantine store(folder, limits);
    std::map<std::string, int> tally;
    for (const auto& entry : manifest) {
        const std::string file = entry.at("file");
        const std::string expect = entry.at("expect");
        SCOPED_TRACE(file);
        // Every item starts as not clean: only a clean verdict sets the flag,
        // and a failed rescan leaves it as it was.
        QuaFile::WriteOptions options;
        options.clean = false;
        const std::wstring name = QuaFile::QuarantineFile(folder, corpus + "/" + file, L"T", options);
        const bool rescanned = store.RescanFiles({Quarantine::GetQuarantineFileInfo(name)});
        const bool clean = QuaFile::ReadInfo(name).IsClean();
        EXPECT_FALSE(!rescanned && clean) << "a failed rescan changed the flag";
        const Result result = !rescanned ? Result::Failed : clean ? Result::Clean : Result::Infected;
        ++tally[Name(result)];

        const auto found = flagged.find(file);
        std::printf("%-36s %-10s rescan %-9s scanner %s\n", file.c_str(), expect.c_str(), Name(result),
                    found != flagged.end() ? "FOUND" : "OK");
        if (found != flagged.end()) {
            EXPECT_NE(result, Result::Clean) << "the scanner found " << found->second << "; the rescan called it clean";
        }
        if (expect == "infected") {
            EXPECT_EQ(result, Result::Infected) << "expected the test string to be found; got " << Name(result);
        } else if (expect == "unscanned") {
            EXPECT_EQ(result, Result::Failed) << "expected a failed rescan; got " << Name(result);
        } else if (expect == "not-clean") {
            EXPECT_NE(result, Result::Clean) << "an item the engine cannot read whole was called clean";
        } else {
            EXPECT_EQ(result, Result::Clean) << "harmless content read whole; got " << Name(result);
        }
        ::unlink(Text::ToUtf8(name).c_str());
    }
    std::printf("rescan results: %d infected, %d failed, %d clean; the scanner flagged %zu\n", tally["infected"],
                tally["failed"], tally["clean"], flagged.size());
}

} // namespace
