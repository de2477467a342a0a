#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Changes a quarantine folder many times from a child process, as scanners
// and people would: items added by a rename from a staging folder and
// written in place, removed, and renamed inside the folder.
namespace FolderChurn {

struct Counts {
    int addedByRename = 0;
    int addedInPlace = 0;
    int removed = 0;
    int renamed = 0;
    int Total() const { return addedByRename + addedInPlace + removed + renamed; }
};

struct Plan {
    std::string folder;  // the quarantine folder
    std::string staging; // a folder on the same file system, outside it
    // Whole ".qua" files to copy; each change that adds picks one.
    std::vector<std::string> itemBytes;
    int changes = 10000;
    // The folder is kept between these sizes, so that every kind of change
    // keeps happening.
    std::size_t fewest = 30;
    std::size_t most = 90;
    std::uint32_t seed = 1;
};

// Forks a child that makes plan.changes successful changes and writes its
// Counts to the pipe whose read end it stores in countsPipe. The child exits
// 0, or 2 to 4 when adding, writing in place or a removal failed for another
// reason than a file that vanished.
pid_t Start(const Plan& plan, int& countsPipe);

// Waits for the child and reads its counts; gives the child's exit status
// (-1 when it did not exit normally or sent no counts).
int Finish(pid_t child, int countsPipe, Counts& counts);

} // namespace FolderChurn
