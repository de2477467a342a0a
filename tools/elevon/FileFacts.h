#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <sys/types.h>

namespace Elevon {

// The file-system and process calls of Elevon.exe, in one place.
class FileFacts {
public:
    struct Facts {
        bool regular = false;
        bool directory = false;
        bool symlink = false;
        bool groupWritable = false;
        bool othersWritable = false;
        uid_t owner = 0;
        gid_t group = 0;
        nlink_t links = 0;
    };

    // What lstat says of the path (links are not followed); nothing when it
    // does not exist or cannot be examined.
    static std::optional<Facts> Look(const std::string& path);
    // True when the owner is root or the effective user.
    static bool OwnedByRootOrMe(const Facts& facts);
    // True when the owner is root, the effective user or the user who started
    // the program (its real user before ResetProcess).
    static bool OwnedByRootMeOrCaller(const Facts& facts);
    // True when the owner is the caller and neither root nor the effective
    // user: such a file may say anything, so it gets only the caller's rights.
    // Never true when the program is not setuid.
    static bool OwnedByCallerOnly(const Facts& facts);
    // The path with every link and "." or ".." resolved; nothing when it
    // does not exist.
    static std::optional<std::string> Canonical(const std::string& path);
    // The absolute path of the running program, from /proc/self/exe.
    static std::optional<std::string> RunningProgram();
    // The uid of a user name or of decimal digits (a uid need not have an
    // account); nothing for an unknown name. Throws std::runtime_error when
    // the user database cannot be read.
    static std::optional<uid_t> UserId(const std::string& nameOrUid);
    // Everything before the last "/".
    static std::string Folder(const std::string& path);
    // The file's bytes (not following a link), when it holds at most limit bytes.
    static std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit);

    // Puts the process into a known state before anything else runs: standard
    // descriptors open, umask 077, working directory "/", empty environment,
    // real ids equal to the effective ones (so that an installed setuid copy
    // acts fully as its owner). The caller's ids are kept for BecomeCaller.
    static void ResetProcess();
    // Drops every user and group id to the caller's real ones from before
    // ResetProcess, for good; the supplementary groups stay the caller's.
    // True only when all ids are the caller's afterwards.
    static bool BecomeCaller();
    // The real user id the program was started with (before ResetProcess).
    static uid_t Caller();
    // True when it was started with more rights than its caller: an
    // effective user or group id other than the real one (setuid or setgid).
    static bool Elevated();
};

} // namespace Elevon
