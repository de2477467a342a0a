#pragma once

#include <memory>
#include <string>
#include <vector>

#include "IDirectoryObserver.h"
#include "IMessageBusCallbackConnector.h"
#include "Pelgrin/ConcurrentQueue.h"

namespace Nimbex::Utilities {
class TimerThread;
} // namespace Nimbex::Utilities

// Watches the quarantine folder on behalf of the plug-in: keeps the changes of
// unlocked ".qua" files in a queue, and brings the store and the bus clients
// up to date from that queue on a timer of its own.
class QuarantineObserver : public Nimbex::Utilities::IDirectoryObserver {
public:
    // How long OnNotify waits for a locked file, and in which steps.
    static constexpr int LockWaitBudget = 500;
    static constexpr int LockPollStep = 50;
    // Period of the timer that runs ProcessNotifications.
    static constexpr unsigned int TimerInterval = 2000;
    // Most additions that one run of ProcessNotifications applies.
    static constexpr unsigned int AdditionsPerRun = 1000;

    // Keeps the connector and makes the timer (not started). Throws whatever
    // the timer's construction throws.
    explicit QuarantineObserver(std::shared_ptr<Nimbex::Utilities::IMessageBusCallbackConnector> callbackConnector);
    // Stops the timer, then discards the records still queued.
    ~QuarantineObserver() override;
    QuarantineObserver(const QuarantineObserver&) = delete;
    QuarantineObserver& operator=(const QuarantineObserver&) = delete;

    // Watcher's thread. Queues, in order, each record whose path is not empty,
    // has the extension ".qua" (case-sensitive) and is free of locks within
    // LockWaitBudget ms; drops the others silently. Catches nothing.
    void OnNotify(const std::vector<NotifyParam>& changes) override;
    // Watcher's thread. Logs one level-4 line, except for ErrReadChanges,
    // which is ignored. Catches nothing.
    void OnError(StartReturnCode errorId, unsigned int additionalErrorCode, const std::wstring& message) override;
    // Watcher's thread. Starts the timer, then logs at level 2.
    void OnStarted() override;
    // Watcher's thread. Stops the timer (waits for a run under way), then
    // logs at level 2.
    void OnStopped() override;

    // True when the file is free: polls File::IsLocked every LockPollStep ms
    // while it is locked and budget (ms) is left, then asks once more.
    bool WaitUntilUnlocked(const std::wstring& path, int budget);

    // The timer's action; one run. Applies queued records to the store
    // (additions and new names added, removals and old names removed, others
    // dropped), at most AdditionsPerRun additions, then sends one out-of-sync
    // event if any addition went through. Run-time errors of the store are
    // swallowed per record and those of the bus for the event; other errors
    // leave it with the remaining records still queued.
    void ProcessNotifications();

private:
    Nimbex::Utilities::ConcurrentQueue<NotifyParam> notifications;
    std::shared_ptr<Nimbex::Utilities::TimerThread> timer;
    std::shared_ptr<Nimbex::Utilities::IMessageBusCallbackConnector> callbackConnector;
};
