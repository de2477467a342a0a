/*
 * Checks which files the loader accepts as executables, using real files in a temporary folder,
 * and which folders follow from a settings object. For each table row the parameterized test
 * writes one file, may hand the loader a link or an absent name instead, and compares the verdict
 * with the row's. The other test only sets three paths and reads the derived ones back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Pelgrin/Loader.h"
#include "Pelgrin/ProductDirectories.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

struct LoaderCase {
    const char* what;
    mode_t fileMode;
    mode_t folderMode;
    enum { Plain, Symlink, Missing } kind;
    bool accepted;
};

class ALoader : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(ALoader, AcceptsOnlyATrustedExecutableFile)
{
    const LoaderCase& c = GetParam();
    TempFolder root;
    std::string folder = root.MakeFolder("bin");
    std::string file = folder + "/Elevon.exe";
    // The file gets the row's mode in the symlink and missing cases too, so a refusal there comes
    // from the name that is checked.
    WriteFile(file, ToBytes("#!/bin/sh\nexit 0\n"), c.fileMode);
    std::string checked = file;
    if (c.kind == LoaderCase::Symlink) {
        checked = folder + "/link.exe";
        ASSERT_EQ(::symlink(file.c_str(), checked.c_str()), 0);
    } else if (c.kind == LoaderCase::Missing) {
        checked = folder + "/missing.exe";
    }
    // chmod is not subject to the umask, so modes such as 0757 and 01777 arrive exactly as the row
    // gives them.
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);

    EXPECT_EQ(Loader().CheckFile(Text::FromUtf8(checked)), c.accepted);
}

// The refused rows depart from "good" in one point each: 0775 adds only the group's write bit,
// 0757 only the others'. The sticky bit in 01777 does not make a world-writable folder acceptable.
INSTANTIATE_TEST_SUITE_P(Cases, ALoader,
                         ::testing::Values(LoaderCase{"good", 0755, 0755, LoaderCase::Plain, true},
                                           LoaderCase{"owner_only", 0700, 0700, LoaderCase::Plain, true},
                                           LoaderCase{"symlink", 0755, 0755, LoaderCase::Symlink, false},
                                           LoaderCase{"group_writable", 0775, 0755, LoaderCase::Plain, false},
                                           LoaderCase{"other_writable", 0757, 0755, LoaderCase::Plain, false},
                                           LoaderCase{"folder_other_writable", 0755, 0757, LoaderCase::Plain, false},
                                           LoaderCase{"folder_sticky_world", 0755, 01777, LoaderCase::Plain, false},
                                           LoaderCase{"not_executable", 0644, 0755, LoaderCase::Plain, false},
                                           LoaderCase{"missing", 0755, 0755, LoaderCase::Missing, false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(ProductDirectoriesFromSettings, DerivesTheFoldersThatTheSettingsLeaveOpen)
{
    Settings settings;
    settings.dataDirectory = L"/srv/data";
    settings.programDirectory = L"/opt/prog";
    settings.socketPath = L"/run/x/bus.sock";

    ProductDirectories dirs(settings, L"/etc/x.json");

    EXPECT_EQ(dirs.GetQuarantineDirectory(), L"/srv/data/quarantine");
    EXPECT_EQ(dirs.GetSignatureDirectory(), L"/opt/prog/signatures");
    EXPECT_EQ(dirs.GetSystemSignatureDirectory(), L"/var/lib/clamav");
    // The socket path without its last part: /run/x/bus.sock gives /run/x.
    EXPECT_EQ(dirs.GetRuntimeDirectory(), L"/run/x");
    EXPECT_EQ(dirs.GetProgramDirectory(), L"/opt/prog");
    EXPECT_EQ(dirs.GetSettingsFile(), L"/etc/x.json");
}

} // namespace
