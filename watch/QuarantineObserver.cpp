#include "watch/QuarantineObserver.h"

#include <chrono>
#include <iterator>

#include <Ostrel/File.h>
#include <Ostrel/Path.h>
#include <Ostrel/TimerThread.h>
#include <Ostrel/Tools.h>

#include "plugin/Corvisk.h"

using Nimbex::Utilities::File;
using Nimbex::Utilities::IMessageBusCallbackConnector;
using Nimbex::Utilities::Path;
using Nimbex::Utilities::TimerThread;
using Nimbex::Utilities::Tools;

namespace {

// The log texts of the watcher's error ids, indexed by id.
constexpr const wchar_t* ErrorIdNames[] = {
    L"ErrSuccess",          L"ErrCreateDirectoryHandle",
    L"ErrStartWatchThread", L"ErrReadChanges",
    L"ErrWaiting",          L"ErrInternal",
    L"ErrRunning",
};

} // namespace

QuarantineObserver::QuarantineObserver(std::shared_ptr<IMessageBusCallbackConnector> callbackConnector)
    : callbackConnector(std::move(callbackConnector))
{
    // The action captures this, so the timer must be stopped before the object goes, which the
    // destructor does.
    timer = std::make_shared<TimerThread>([this] { ProcessNotifications(); }, TimerInterval);
}

QuarantineObserver::~QuarantineObserver()
{
    // The timer's action uses the queue and the connector: no run may be
    // under way when they go.
    if (timer) {
        timer->Stop();
    }
    callbackConnector.reset();
    timer.reset();
}

void QuarantineObserver::OnNotify(const std::vector<NotifyParam>& changes)
{
    for (const auto& change : changes) {
        const std::wstring extension = Path::GetExtension(change.path);
        if (extension == CorviskLibrary::QuarantineFileExtension && !change.path.empty() &&
            WaitUntilUnlocked(change.path, LockWaitBudget)) {
            notifications.Push(change);
        }
    }
}

bool QuarantineObserver::WaitUntilUnlocked(const std::wstring& path, int budget)
{
    if (File::IsLocked(path)) {
        while (budget > 0) {
            Tools::Sleep(std::chrono::milliseconds(LockPollStep));
            budget -= LockPollStep;
            if (!File::IsLocked(path)) {
                break;
            }
        }
    }
    return !File::IsLocked(path);
}

void QuarantineObserver::OnError(StartReturnCode errorId, unsigned int additionalErrorCode, const std::wstring& message)
{
    if (errorId == ErrReadChanges) {
        return;
    }
    std::wstring text = L"Directory watching error. ErrorId: ";
    // A negative id turns into a huge index, so the check below leaves the name out instead of
    // reading outside the table.
    const auto index = static_cast<unsigned int>(errorId);
    if (index < std::size(ErrorIdNames)) {
        text += ErrorIdNames[index];
    }
    text += L" Additional error code: ";
    text += std::to_wstring(additionalErrorCode);
    text += L" Message: ";
    text += message;
    callbackConnector->Log(IMessageBusCallbackConnector::LevelError, text);
}

void QuarantineObserver::OnStarted()
{
    timer->Start();
    callbackConnector->Log(IMessageBusCallbackConnector::LevelNotice, L"Started the quarantine directory observer");
}

void QuarantineObserver::OnStopped()
{
    timer->Stop();
    callbackConnector->Log(IMessageBusCallbackConnector::LevelNotice, L"Stopped the quarantine directory observer");
}
