#include "Retention.h"

#include <exception>

#include "Ostrel/Text.h"

namespace BusHost {

using namespace Nimbex::Utilities;

Retention::Retention(std::shared_ptr<IQuarantine> store, RetentionPolicy policy, Log log, DeleteItems deleteItems,
                     Report report)
    : store(std::move(store)), policy(policy), log(std::move(log)), deleteItems(std::move(deleteItems)),
      report(std::move(report))
{
}

Retention::~Retention()
{
    // The timer is null when Start was not called or returned early because retention is off.
    if (timer) {
        timer->Stop();
    }
}

bool Retention::Enabled() const
{
    return policy.maxAgeDays != 0 || policy.maxTotalBytes != 0;
}

void Retention::Start()
{
    if (!Enabled()) {
        return;
    }
    log(2, L"retention: items older than " + std::to_wstring(policy.maxAgeDays) + L" days (0: no limit) and beyond " +
               std::to_wstring(policy.maxTotalBytes) + L" bytes in all (0: no limit) go, checked every " +
               std::to_wstring(policy.intervalSeconds) + L" s");
    // This first run ends before the timer exists, so the two cannot overlap.
    ApplyOnce();
    timer = std::make_unique<TimerThread>([this] { ApplyOnce(); }, policy.intervalSeconds * 1000u);
    timer->Start();
}

void Retention::ApplyOnce()
{
    try {
        PurgeLimits limits;
        if (policy.maxAgeDays != 0) {
            limits.olderThanDays = policy.maxAgeDays;
        }
        if (policy.maxTotalBytes != 0) {
            limits.maxTotalBytes = policy.maxTotalBytes;
        }
        const PurgeOutcome outcome = Purge(*store, limits, false, deleteItems);
        if (!outcome.planned.empty()) {
            log(2, L"retention deleted " + std::to_wstring(outcome.deleted) + L" of " +
                       std::to_wstring(outcome.planned.size()) + L" items");
        }
        for (const auto& id : outcome.failed) {
            log(3, L"retention could not delete " + id);
        }
        if (!outcome.planned.empty() && report) {
            report(outcome, {});
        }
    } catch (const std::exception& error) {
        log(3, L"retention failed: " + Text::FromUtf8Lossy(error.what()));
        if (report) {
            report(PurgeOutcome{}, error.what());
        }
    }
}

} // namespace BusHost
