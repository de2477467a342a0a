/*
 * Keeps the calls a watcher makes on its observer, so that a test can wait for them and compare
 * them. Each callback appends one entry under a mutex and wakes the waiters, while the test's
 * thread waits on the condition variable or takes a copy of the list. Entries are never removed,
 * so a wait also succeeds on a call that came before it began.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "IDirectoryObserver.h"

namespace OstrelTest {

using Nimbex::Utilities::IDirectoryObserver;
using Record = std::pair<int, std::wstring>; // action, path

// Everything the watcher told one observer, in order.
class Recorder : public IDirectoryObserver {
public:
    // Only the fields of the entry's own kind carry data: batch for Notify, the last three for
    // Error.
    struct Call {
        enum Kind { Notify, Error, Started, Stopped } kind;
        std::vector<NotifyParam> batch;
        StartReturnCode error = ErrSuccess;
        unsigned int code = 0;
        std::wstring message;
    };

    void OnNotify(const std::vector<NotifyParam>& changes) override { Add({Call::Notify, changes, ErrSuccess, 0, {}}); }
    void OnError(StartReturnCode errorId, unsigned int additionalErrorCode, const std::wstring& message) override
    {
        Add({Call::Error, {}, errorId, additionalErrorCode, message});
    }
    void OnStarted() override { Add({Call::Started, {}, ErrSuccess, 0, {}}); }
    void OnStopped() override { Add({Call::Stopped, {}, ErrSuccess, 0, {}}); }

    // True when `done` holds for the calls so far, waiting up to 5 s.
    bool WaitUntil(const std::function<bool(const std::vector<Call>&)>& done)
    {
        std::unique_lock lock(mutex);
        // done runs with the mutex held, so it must not use Calls or Records, which would lock it
        // again. It is tried before the first wait; after a timeout its last result is returned.
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return done(calls); });
    }
    // Matches whatever the action is, so a test needs a fresh name to prove a new change.
    bool WaitForRecordOf(const std::wstring& path)
    {
        return WaitUntil([&](const std::vector<Call>& seen) {
            for (const auto& record : Flatten(seen)) {
                if (record.second == path) {
                    return true;
                }
            }
            return false;
        });
    }
    bool WaitForKind(Call::Kind kind)
    {
        return WaitUntil([&](const std::vector<Call>& seen) {
            for (const auto& call : seen) {
                if (call.kind == kind) {
                    return true;
                }
            }
            return false;
        });
    }
    // Returns a copy, which later callbacks cannot change while the test reads it.
    std::vector<Call> Calls()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    // The records of all batches in order; checks that path and itemPath agree.
    static std::vector<Record> Flatten(const std::vector<Call>& seen)
    {
        std::vector<Record> records;
        for (const auto& call : seen) {
            for (const auto& param : call.batch) {
                // The marker equals no expected path, so a mismatch fails the test's comparison
                // and shows up in its output.
                records.emplace_back(param.action, param.path == param.itemPath ? param.path : L"<itemPath differs>");
            }
        }
        return records;
    }
    std::vector<Record> Records() { return Flatten(Calls()); }

private:
    void Add(Call call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
};

} // namespace OstrelTest
