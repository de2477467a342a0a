#pragma once

#include <string>

#include "QuaFileFormat.h"

// Puts a quarantined content back at its original path.
namespace Nimbex::Utilities::Restore {

// Restores the content of the open ".qua" file (described by record) at
// record.fields.originalPath. Never replaces an existing file and never passes
// a symbolic link: each component is opened relative to its parent without
// following links. Missing parent folders are created with mode 0700 (when
// running as root, given to the original owner through their descriptors).
// The content goes to a temporary file beside the target, is checked against
// its SHA-256 before it appears, gets the original mode (set-id bits only as
// root with the original owner applied), is flushed and renamed without
// replacing; then the folder is flushed. A target that already is a regular
// file of the item's size and SHA-256, of the owner a restore gives it,
// counts as restored (a retry after a partial restore); anything else there
// fails the restore untouched. Stale temporary files of earlier, killed
// restores of the same target are removed first. Throws std::runtime_error;
// on failure no temporary file is left and no bad content appears.
void RestoreItem(int quaFd, const QuaFileFormat::Record& record);

// What RestoreItem would find at record.fields.originalPath, found without
// changing anything (no folder is created, no link followed).
struct Check {
    enum class State {
        Restorable,   // the place is free (missing folders would be made)
        AlreadyThere, // the target holds the item's content already
        Blocked,      // the restore would fail; reason says why
        Unchecked,    // this process may not look; reason says where
    };
    State state = State::Blocked;
    std::string reason; // for Blocked and Unchecked, in RestoreItem's words
};
Check CheckItem(const QuaFileFormat::Record& record);

} // namespace Nimbex::Utilities::Restore
