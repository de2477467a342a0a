/*
 * Watches a folder, and in subtree mode the folders below it, through inotify and turns the
 * kernel's events into records for an observer. Open sets the watches and takes the first listing;
 * after that each Step waits for one batch, lets Map translate it and delivers the result. Three
 * collections must change together: folders (watch descriptor to path), known (names seen) and
 * beingWritten (files created but not yet closed, hence not yet reported). Their paths are
 * relative to the watched folder, which is itself "". Nothing here locks, so calls on one session
 * must not overlap.
 */
#include "WatchSession.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>

#include "Ostrel/Diagnostics.h"
#include "Ostrel/Path.h"
#include "Ostrel/Text.h"
#include "SystemError.h"

namespace Nimbex::Utilities {
namespace {

std::string Join(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : folder + "/" + name;
}

// The test for '/' keeps siblings apart: "a/b" is inside "a", but "ab" is not.
bool IsInside(const std::string& path, const std::string& tree)
{
    return path == tree ||
           (path.size() > tree.size() && path.compare(0, tree.size(), tree) == 0 && path[tree.size()] == '/');
}

} // namespace

WatchSession::WatchSession(Key, std::wstring folder, std::string systemFolder, unsigned int filter, bool subtree)
    : folder(std::move(folder)), systemFolder(std::move(systemFolder)), filter(filter), subtree(subtree)
{
}

// Gives a session whose root is watched and whose known names hold the starting contents, for
// which no records are made. On failure it gives null and fills error.
std::unique_ptr<WatchSession> WatchSession::Open(const std::wstring& folder, unsigned int filter, bool subtree,
                                                 OpenError& error)
{
    error = {};
    std::string systemFolder;
    try {
        systemFolder = Text::ToUtf8(folder);
    } catch (const std::invalid_argument&) {
        error = {IDirectoryObserver::ErrCreateDirectoryHandle, EINVAL,
                 L"Cannot watch the folder: its name is not valid text"};
        return nullptr;
    }
    // "/a/b//" becomes "/a/b", so that Absolute can add its own separator; "/" alone is kept.
    while (systemFolder.size() > 1 && systemFolder.back() == '/') {
        systemFolder.pop_back();
    }
    if (systemFolder.empty()) {
        error = {IDirectoryObserver::ErrCreateDirectoryHandle, ENOENT, L"Cannot watch the folder: no folder given"};
        return nullptr;
    }
    std::unique_ptr<WatchSession> session;
    try {
        session = std::make_unique<WatchSession>(Key{}, folder, systemFolder, filter, subtree);
    } catch (const std::system_error& failure) {
        error = {IDirectoryObserver::ErrCreateDirectoryHandle, failure.code().value(),
                 L"Cannot watch the folder " + folder + L": " + SystemErrorWideText(failure.code().value())};
        return nullptr;
    }
    int watchError = 0;
    // This fails only when the root itself cannot be watched. A subfolder that cannot be watched,
    // or a folder that cannot be listed, is logged and the session still opens.
    if (!session->WatchTree("", session->known, watchError)) {
        error = {IDirectoryObserver::ErrCreateDirectoryHandle, watchError,
                 L"Cannot watch the folder " + folder + L": " + SystemErrorWideText(watchError)};
        return nullptr;
    }
    return session;
}

// Name events are always asked for, even when the filter leaves them out, so
// that the known state and the watched subfolders stay right; so is
// IN_CLOSE_WRITE, which tells when a file created in place is whole. It
// rather than IN_MODIFY: one write (open, write, close) gives one record,
// however many write calls it took. IN_EXCL_UNLINK: a file deleted before
// it is closed gives no close event.
std::uint32_t WatchSession::WatchMask(bool root) const
{
    // With IN_ONLYDIR the kernel refuses a path that has meanwhile become something other than a
    // folder.
    std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                         IN_CLOSE_WRITE | IN_EXCL_UNLINK | IN_ONLYDIR;
    // The watched folder may be reached through a link; folders below it are
    // never followed.
    if (!root) {
        mask |= IN_DONT_FOLLOW;
    }
    return mask;
}

std::string WatchSession::Absolute(const std::string& relative) const
{
    if (relative.empty()) {
        return systemFolder;
    }
    return systemFolder == "/" ? "/" + relative : systemFolder + "/" + relative;
}

// Watches first and lists second. A name created in between then shows up in the listing, in an
// event or in both, and Map settles the doubles through known; the other order could miss it. The
// names are only collected here, and reporting them is left to the caller.
bool WatchSession::WatchTree(const std::string& relative, std::set<std::string>& names, int& error)
{
    const int wd = inotify.AddWatch(Absolute(relative), WatchMask(relative.empty()));
    if (wd < 0) {
        error = -wd;
        // The watched folder's own failure goes to the observer; a subfolder's
        // would be lost without this line.
        if (!relative.empty()) {
            Diagnostics::Failure(L"folder watcher: cannot watch " + Text::FromUtf8Lossy(Absolute(relative)) + L": " +
                                 SystemErrorWideText(error));
        }
        return false;
    }
    // Listing a folder again yields the same descriptor, so this overwrites the entry, which also
    // corrects the path of a folder whose rename was lost.
    folders[wd] = relative;
    if (relative.empty()) {
        rootWd = wd;
    }
    std::error_code failure;
    std::filesystem::directory_iterator entries(Absolute(relative), failure);
    for (; !failure && entries != std::filesystem::directory_iterator(); entries.increment(failure)) {
        const std::string name = Join(relative, entries->path().filename().string());
        names.insert(name);
        std::error_code statFailure;
        // symlink_status looks at the link itself, so a link to a folder is listed as a name but
        // not descended into, and link cycles cannot trap the recursion.
        if (subtree && entries->symlink_status(statFailure).type() == std::filesystem::file_type::directory) {
            int ignored = 0;
            WatchTree(name, names, ignored);
        }
    }
    // Names gathered before the failure are kept, and the watch stays in place.
    if (failure) {
        Diagnostics::Failure(L"folder watcher: cannot list " + Text::FromUtf8Lossy(Absolute(relative)) + L": " +
                             SystemErrorWideText(failure.value()));
    }
    return true;
}

// The filter is applied only here, so callers update their state whether or not a record results.
void WatchSession::Report(Records& records, int action, const std::string& relative) const
{
    if (Wants(filter, action)) {
        Append(records, action, Path::Combine(folder, Text::FromUtf8Lossy(relative)));
    }
}

bool WatchSession::IsWrittenInPlace(const std::string& relative) const
{
    struct stat info {};
    if (::lstat(Absolute(relative).c_str(), &info) != 0) {
        return true; // gone again: its deletion or move follows and settles it
    }
    // Only a regular file with a single link is expected to be closed by its writer. A new hard
    // link to an existing file has a count of at least 2, and like a symbolic link it may never
    // bring a close event, so waiting could leave it unreported.
    return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// Names still being written were never reported, so their removal is not
// reported either.
void WatchSession::ForgetTree(const std::string& relative, bool unwatch, Records* removals)
{
    // Names below a tree need not follow it directly: "sub-x" sorts between "sub" and "sub/a"
    // because '-' comes before '/'. Such a name is stepped over rather than ending the loop.
    for (auto name = known.lower_bound(relative);
         name != known.end() && name->compare(0, relative.size(), relative) == 0;) {
        if (!IsInside(*name, relative)) {
            ++name;
            continue;
        }
        const bool wasBeingWritten = beingWritten.erase(*name) > 0;
        // The tree's own name is left out, since Map reports it after this call.
        if (removals != nullptr && *name != relative && !wasBeingWritten) {
            Report(*removals, ActionRemoved, *name);
        }
        name = known.erase(name);
    }
    // A deleted folder loses its watch by itself, and Map drops its entry on IN_IGNORED. A folder
    // moved away lives on elsewhere, and without unwatching it its events would be reported under
    // the old path.
    if (!unwatch) {
        return;
    }
    for (auto entry = folders.begin(); entry != folders.end();) {
        if (entry->first != rootWd && IsInside(entry->second, relative)) {
            inotify.RemoveWatch(entry->first);
            entry = folders.erase(entry);
        } else {
            ++entry;
        }
    }
}

// Moves a name and all below it in the three collections. Renaming "a" to "b" turns "a/x" into
// "b/x". The watches stay valid because inotify follows the folder and not its path, so only the
// stored text changes.
void WatchSession::RenameTree(const std::string& from, const std::string& to)
{
    RenameKnown(
        known, from, to,
        [](const std::string& name, const std::string& tree) { return name.compare(0, tree.size(), tree) == 0; },
        IsInside);
    std::vector<std::string> written;
    for (auto name = beingWritten.begin(); name != beingWritten.end();) {
        if (IsInside(*name, from)) {
            written.push_back(to + name->substr(from.size()));
            name = beingWritten.erase(name);
        } else {
            ++name;
        }
    }
    beingWritten.insert(written.begin(), written.end());
    for (auto& [wd, path] : folders) {
        if (wd != rootWd && IsInside(path, from)) {
            path = to + path.substr(from.size());
        }
    }
}

// Lists everything again (re-adding watches in subtree mode, since events on
// new subfolders may be among the lost ones) and reports the difference.
// Files being written count as unknown: their close may be among the lost
// events, so those still there are reported now.
void WatchSession::Resynchronise(Records& records)
{
    for (const auto& name : beingWritten) {
        known.erase(name);
    }
    beingWritten.clear();
    std::set<std::string> current;
    int ignored = 0;
    // If the root can no longer be watched, current stays empty and every known name is reported
    // as removed.
    WatchTree("", current, ignored);
    // Must follow WatchTree, which has by now refreshed the paths of folders that still exist;
    // what is left without a listed name is gone. The root is exempt because "" is never in a
    // listing.
    for (auto entry = folders.begin(); entry != folders.end();) {
        if (entry->first != rootWd && current.count(entry->second) == 0) {
            inotify.RemoveWatch(entry->first);
            entry = folders.erase(entry);
        } else {
            ++entry;
        }
    }
    // A rename among the lost events shows up as an addition of the new name followed by a removal
    // of the old one.
    TakeListing(known, std::move(current), [&](int action, const std::string& name) { Report(records, action, name); });
}

// Translates one batch in the kernel's order, updating the state as it goes, so each event is
// judged against the names and paths left by those before it.
WatchSession::Mapped WatchSession::Map(const std::vector<InotifyEvent>& events)
{
    Mapped out;
    // Marks arrivals already used as the second half of a rename, so that they are not reported
    // again as additions.
    std::vector<bool> consumed(events.size(), false);
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (consumed[i]) {
            continue;
        }
        const InotifyEvent& event = events[i];
        // Must come before the search in folders: an overflow carries descriptor -1, which belongs
        // to no folder and would be skipped.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            Diagnostics::Failure(L"folder watcher: the system's queue of changes of " + folder +
                                 L" overflowed; the folder is listed again");
            Resynchronise(out.records);
            continue;
        }
        // Events queued before a watch was removed still arrive, as does the IN_IGNORED that the
        // removal causes.
        const auto where = folders.find(event.wd);
        if (where == folders.end()) {
            continue;
        }
        // Any of these on the root ends the session. For a subfolder only IN_IGNORED matters,
        // since its move or deletion is also told by name through its parent's watch.
        if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
            if (event.wd == rootWd) {
                out.rootGone = true;
            } else if ((event.mask & IN_IGNORED) != 0) {
                folders.erase(where);
            }
            continue;
        }
        if (event.name.empty()) {
            continue;
        }
        const std::string relative = Join(where->second, event.name);
        const bool isFolder = (event.mask & IN_ISDIR) != 0 && subtree;
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            // A creation of a name already known comes from a listing that
            // already saw it (at the start, after an overflow, or in a new
            // subfolder); a name moved over an existing one is new content,
            // and whole. A file created in place waits for its close.
            const bool isNew = known.insert(relative).second;
            // Only a move without its first half in this batch gets here, such as one from outside
            // the watched folders. A rename split over two batches therefore becomes a removal and
            // then an addition.
            if ((event.mask & IN_MOVED_TO) != 0) {
                beingWritten.erase(relative);
                Report(out.records, ActionAdded, relative);
            } else if (isNew) {
                if ((event.mask & IN_ISDIR) == 0 && IsWrittenInPlace(relative)) {
                    beingWritten.insert(relative);
                } else {
                    Report(out.records, ActionAdded, relative);
                }
            }
            // Things may have been put into the folder before its watch was set, and no events
            // tell of them. The listing finds them and reports them at once, without waiting for a
            // close; a creation event that also arrives for one of them is then no longer new.
            if (isFolder) {
                std::set<std::string> inside;
                int ignored = 0;
                WatchTree(relative, inside, ignored);
                for (const auto& name : inside) {
                    if (known.insert(name).second) {
                        Report(out.records, ActionAdded, name);
                    }
                }
            }
        } else if ((event.mask & IN_DELETE) != 0) {
            // Must be read before ForgetTree, which erases the name from beingWritten.
            const bool wasBeingWritten = beingWritten.count(relative) > 0;
            ForgetTree(relative, false, nullptr);
            if (!wasBeingWritten) {
                Report(out.records, ActionRemoved, relative);
            }
        } else if ((event.mask & IN_MOVED_FROM) != 0) {
            const bool wasBeingWritten = beingWritten.count(relative) > 0;
            // Other events may lie between the two halves of a rename, so the rest of the batch is
            // searched for the same cookie.
            std::size_t pair = i + 1;
            while (pair < events.size() && !((events[pair].mask & IN_MOVED_TO) != 0 &&
                                             events[pair].cookie == event.cookie && !consumed[pair])) {
                ++pair;
            }
            const auto target = pair < events.size() ? folders.find(events[pair].wd) : folders.end();
            if (target != folders.end()) {
                consumed[pair] = true;
                const std::string newName = Join(target->second, events[pair].name);
                // Renamed while being written, it is still waited for
                // under its new name.
                RenameTree(relative, newName);
                if (!wasBeingWritten) {
                    Report(out.records, ActionRenamedOld, relative);
                    Report(out.records, ActionRenamedNew, newName);
                }
            } else {
                // With no known target the name has left the watched folders. What lay below it is
                // reported as removed first, then the name itself.
                ForgetTree(relative, isFolder, &out.records);
                if (!wasBeingWritten) {
                    Report(out.records, ActionRemoved, relative);
                }
            }
        } else if ((event.mask & IN_CLOSE_WRITE) != 0) {
            // The close completes a file created in place. Creating, writing and closing "a.txt"
            // gives nothing at first, then an addition and a modification here; a filter of 17 (1
            // + 16) lets both through, 16 only the modification.
            if (beingWritten.erase(relative) > 0) {
                Report(out.records, ActionAdded, relative);
            }
            Report(out.records, ActionModified, relative);
        }
    }
    return out;
}

// Runs one round: one wait without a time limit, one read and at most one call of deliver, made on
// the calling thread. Delivered means that the session can go on, even if there was nothing to
// hand out. lastError is set only together with ReadFailed.
WatchSession::Outcome WatchSession::Step(int stopFd, const std::function<void(const Records&)>& deliver)
{
    int error = 0;
    switch (WaitForInputOrStop(inotify.Fd(), stopFd, error)) {
    case PollResult::Stop:
        return Outcome::Stopped;
    case PollResult::Failed:
        lastError = error;
        return Outcome::ReadFailed;
    case PollResult::Input:
        break;
    }
    std::vector<InotifyEvent> events;
    const int readError = inotify.Read(events);
    // Nothing was queued after all, which is no failure; the caller can simply step again.
    if (readError == EAGAIN) {
        return Outcome::Delivered;
    }
    if (readError != 0) {
        lastError = readError;
        return Outcome::ReadFailed;
    }
    Mapped mapped = Map(events);
    // Delivered before the root's end is returned, so that changes from the same batch still reach
    // the observer.
    if (!mapped.records.empty()) {
        deliver(mapped.records);
    }
    return mapped.rootGone ? Outcome::RootGone : Outcome::Delivered;
}

} // namespace Nimbex::Utilities
