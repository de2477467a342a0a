#include "WatchSession.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <system_error>

#include "Ostrel/Diagnostics.h"
#include "Ostrel/Path.h"
#include "SystemError.h"
#include "WidePath.h"

namespace Nimbex::Utilities {
namespace {

std::wstring Join(const std::wstring& folder, const std::wstring& name)
{
    return folder.empty() ? name : folder + L"\\" + name;
}

bool SameNoCase(std::wstring_view a, std::wstring_view b)
{
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool StartsWithNoCase(const std::wstring& text, const std::wstring& start)
{
    return text.size() >= start.size() && SameNoCase(std::wstring_view(text).substr(0, start.size()), start);
}

// True for the tree itself and every name below it.
bool IsInside(const std::wstring& path, const std::wstring& tree)
{
    return (path.size() == tree.size() && SameNoCase(path, tree)) ||
           (path.size() > tree.size() && path[tree.size()] == L'\\' &&
            SameNoCase(std::wstring_view(path).substr(0, tree.size()), tree));
}

} // namespace

// The read under way: its overlapped structure and its buffer, which the
// system writes into until the read completes or is cancelled.
struct WatchSession::Read {
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer; // DWORD-aligned, as the system requires
    bool pending = false;
};

bool WatchSession::NoCase::operator()(const std::wstring& a, const std::wstring& b) const
{
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
}

WatchSession::StopSignal::StopSignal() : event(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    if (event == nullptr) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEventW");
    }
}

WatchSession::StopSignal::~StopSignal()
{
    ::CloseHandle(event);
}

void WatchSession::StopSignal::Signal()
{
    ::SetEvent(event);
}

WatchSession::WatchSession(std::wstring folder, std::wstring longFolder, unsigned int filter, bool subtree,
                           std::size_t bufferBytes)
    : folder(std::move(folder)), longFolder(std::move(longFolder)), filter(filter), subtree(subtree),
      read(std::make_unique<Read>())
{
    read->buffer.resize(std::max<std::size_t>(bufferBytes, sizeof(DWORD)) / sizeof(DWORD));
}

WatchSession::~WatchSession()
{
    if (read->pending) {
        DWORD ignored = 0;
        ::CancelIoEx(directory, &read->overlapped);
        ::GetOverlappedResult(directory, &read->overlapped, &ignored, TRUE);
    }
    if (directory != nullptr && directory != INVALID_HANDLE_VALUE) {
        ::CloseHandle(directory);
    }
    if (completed != nullptr) {
        ::CloseHandle(completed);
    }
}

std::unique_ptr<WatchSession> WatchSession::Open(const std::wstring& folder, unsigned int filter, bool subtree,
                                                 OpenError& error, std::size_t bufferBytes)
{
    error = {};
    std::wstring longFolder = LongPath(folder);
    if (longFolder.empty()) {
        error = {IDirectoryObserver::ErrCreateDirectoryHandle, ERROR_INVALID_NAME,
                 L"Cannot watch the folder: no folder given, or its name is not valid text"};
        return nullptr;
    }
    while (longFolder.size() > LongPathRootLength(longFolder) && longFolder.back() == L'\\') {
        longFolder.pop_back();
    }
    std::unique_ptr<WatchSession> session(new WatchSession(folder, longFolder, filter, subtree, bufferBytes));
    const auto fail = [&](DWORD code) {
        error = {IDirectoryObserver::ErrCreateDirectoryHandle, code,
                 L"Cannot watch the folder " + folder + L": " + SystemErrorWideText(code)};
        return nullptr;
    };
    // Shared for deleting too, so that the watch never keeps the folder or
    // its contents from being removed or renamed.
    session->directory = ::CreateFileW(session->longFolder.c_str(), FILE_LIST_DIRECTORY,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (session->directory == INVALID_HANDLE_VALUE) {
        return fail(::GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(session->directory, &information)) {
        return fail(::GetLastError());
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return fail(ERROR_DIRECTORY);
    }
    session->completed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (session->completed == nullptr) {
        return fail(::GetLastError());
    }
    if (!session->Arm()) {
        return fail(session->lastError);
    }
    session->List(L"", session->known);
    return session;
}

// Name changes are always asked for, even when the filter leaves them out,
// so that the known state stays right; folders' names too, as on every
// platform the watcher reports them.
bool WatchSession::Arm()
{
    DWORD mask = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
    if ((filter & FilterLastWrite) != 0) {
        mask |= FILE_NOTIFY_CHANGE_LAST_WRITE;
    }
    read->overlapped = OVERLAPPED{};
    read->overlapped.hEvent = completed;
    ::ResetEvent(completed);
    if (!::ReadDirectoryChangesW(directory, read->buffer.data(),
                                 static_cast<DWORD>(read->buffer.size() * sizeof(DWORD)), subtree ? TRUE : FALSE, mask,
                                 nullptr, &read->overlapped, nullptr)) {
        lastError = ::GetLastError();
        return false;
    }
    read->pending = true;
    return true;
}

void WatchSession::List(const std::wstring& relative, Names& names) const
{
    // The long form takes no doubled separator: the root's pattern is made
    // without Join's.
    const std::wstring pattern = (relative.empty() ? longFolder : Join(longFolder, relative)) + L"\\*";
    WIN32_FIND_DATAW entry{};
    const HANDLE search =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            Diagnostics::Failure(L"folder watcher: cannot list " + Join(folder, relative) + L": " +
                                 SystemErrorWideText(error));
        }
        return;
    }
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring path = Join(relative, name);
        names.insert(path);
        // Junctions and links to folders are not followed, as the system's
        // own watch does not follow them.
        if (subtree && (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            List(path, names);
        }
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
}

bool WatchSession::IsFolder(const std::wstring& relative) const
{
    const DWORD attributes = ::GetFileAttributesW(Join(longFolder, relative).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool WatchSession::RootExists() const
{
    const DWORD attributes = ::GetFileAttributesW(longFolder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Records name the file as the folder was given, with its separator.
void WatchSession::Report(Records& records, int action, const std::wstring& relative) const
{
    if (!Wants(filter, action)) {
        return;
    }
    std::wstring name = relative;
    if (folder.find(L'/') != std::wstring::npos && folder.find(L'\\') == std::wstring::npos) {
        std::replace(name.begin(), name.end(), L'\\', L'/');
    }
    Append(records, action, Path::Combine(folder, name));
}

// Names below a tree sort after it, but not next to it ("a-b" comes
// between "a" and "a\b"): everything that starts with its name is looked at.
void WatchSession::Forget(const std::wstring& relative)
{
    for (auto name = known.lower_bound(relative); name != known.end() && StartsWithNoCase(*name, relative);) {
        name = IsInside(*name, relative) ? known.erase(name) : std::next(name);
    }
}

void WatchSession::Rename(const std::wstring& from, const std::wstring& to)
{
    RenameKnown(known, from, to, StartsWithNoCase, IsInside);
}

// A folder that arrives whole (moved in) brings what it holds: in subtree
// mode that is reported too, as the system reports only the folder.
void WatchSession::Add(Records& records, const std::wstring& relative)
{
    if (known.insert(relative).second) {
        Report(records, ActionAdded, relative);
    }
    if (subtree && IsFolder(relative)) {
        Names inside;
        List(relative, inside);
        for (const auto& name : inside) {
            if (known.insert(name).second) {
                Report(records, ActionAdded, name);
            }
        }
    }
}

WatchSession::Records WatchSession::Map(const std::vector<Change>& changes)
{
    Records records;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& change = changes[i];
        if (change.name.empty()) {
            continue;
        }
        switch (change.action) {
        case FILE_ACTION_ADDED:
            Add(records, change.name);
            break;
        case FILE_ACTION_REMOVED:
            Forget(change.name);
            Report(records, ActionRemoved, change.name);
            break;
        case FILE_ACTION_MODIFIED:
            // A folder's last-write time changes with its contents; that
            // is reported through the contents' own records.
            if (!IsFolder(change.name)) {
                Report(records, ActionModified, change.name);
            }
            break;
        case FILE_ACTION_RENAMED_OLD_NAME:
            if (i + 1 < changes.size() && changes[i + 1].action == FILE_ACTION_RENAMED_NEW_NAME &&
                !changes[i + 1].name.empty()) {
                const std::wstring& newName = changes[++i].name;
                Rename(change.name, newName);
                Report(records, ActionRenamedOld, change.name);
                Report(records, ActionRenamedNew, newName);
            } else {
                Forget(change.name);
                Report(records, ActionRemoved, change.name);
            }
            break;
        case FILE_ACTION_RENAMED_NEW_NAME:
            Add(records, change.name);
            break;
        default:
            break;
        }
    }
    return records;
}

WatchSession::Records WatchSession::Refresh()
{
    Diagnostics::Failure(L"folder watcher: the system's buffer of changes of " + folder +
                         L" overflowed; the folder is listed again");
    Records records;
    Names current;
    List(L"", current);
    TakeListing(known, std::move(current),
                [&](int action, const std::wstring& name) { Report(records, action, name); });
    return records;
}

WatchSession::Outcome WatchSession::Step(const StopSignal& stop, const std::function<void(const Records&)>& deliver)
{
    const HANDLE waits[] = {stop.Handle(), completed};
    const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0) {
        return Outcome::Stopped;
    }
    if (woken != WAIT_OBJECT_0 + 1) {
        lastError = ::GetLastError();
        return Outcome::ReadFailed;
    }
    DWORD bytes = 0;
    const bool done = ::GetOverlappedResult(directory, &read->overlapped, &bytes, FALSE);
    const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    if (!done && error == ERROR_IO_INCOMPLETE) {
        return Outcome::Delivered; // woken early; the read goes on
    }
    read->pending = false;
    if (!RootExists()) {
        return Outcome::RootGone;
    }
    // No bytes, or ERROR_NOTIFY_ENUM_DIR: the changes did not fit the
    // buffer and are lost.
    const bool overflowed = (done && bytes == 0) || error == ERROR_NOTIFY_ENUM_DIR;
    if (!done && !overflowed) {
        lastError = error;
        return Outcome::ReadFailed;
    }
    std::vector<Change> changes;
    if (!overflowed) {
        const auto* at = reinterpret_cast<const unsigned char*>(read->buffer.data());
        const unsigned char* end = at + std::min<std::size_t>(bytes, read->buffer.size() * sizeof(DWORD));
        for (;;) {
            FILE_NOTIFY_INFORMATION record;
            const std::size_t header = offsetof(FILE_NOTIFY_INFORMATION, FileName);
            if (static_cast<std::size_t>(end - at) < header) {
                break;
            }
            std::memcpy(&record, at, header);
            const std::size_t nameBytes = std::min<std::size_t>(record.FileNameLength, end - at - header);
            std::wstring name(nameBytes / sizeof(wchar_t), L'\0');
            std::memcpy(name.data(), at + header, name.size() * sizeof(wchar_t));
            changes.push_back({record.Action, std::move(name)});
            if (record.NextEntryOffset == 0 || record.NextEntryOffset > static_cast<std::size_t>(end - at)) {
                break;
            }
            at += record.NextEntryOffset;
        }
    }
    // The next read starts before the batch goes out, so that the system
    // keeps what changes meanwhile.
    const bool armed = Arm();
    const Records records = overflowed ? Refresh() : Map(changes);
    if (!records.empty()) {
        deliver(records);
    }
    return armed ? Outcome::Delivered : Outcome::ReadFailed;
}

} // namespace Nimbex::Utilities
