#pragma once

#include <functional>
#include <memory>
#include <string>

#include "IQuarantine.h"
#include "Ostrel/TimerThread.h"
#include "Pelgrin/Settings.h"
#include "host-commands/Purge.h"

namespace BusHost {

// The settings' retention policy, applied through the store: once when
// started and then every interval. Off when neither limit is set.
class Retention {
public:
    using Log = std::function<void(int level, const std::wstring& text)>;

    // What a run that planned deletions did, or why a run failed.
    using Report = std::function<void(const PurgeOutcome& outcome, const std::string& failure)>;

    // A run deletes through deleteItems (the plug-in's delete, which sends
    // the list event); report runs after every run that planned deletions
    // or failed.
    Retention(std::shared_ptr<Nimbex::Utilities::IQuarantine> store, Nimbex::Utilities::RetentionPolicy policy, Log log,
              DeleteItems deleteItems, Report report = {});
    // Stops the timer; a run under way finishes first.
    ~Retention();
    Retention(const Retention&) = delete;
    Retention& operator=(const Retention&) = delete;

    bool Enabled() const;
    // Applies the policy now (on the calling thread), then starts the timer.
    // Nothing when off.
    void Start();
    // One application of the policy; logs what went and what failed. Never throws.
    void ApplyOnce();

private:
    std::shared_ptr<Nimbex::Utilities::IQuarantine> store;
    Nimbex::Utilities::RetentionPolicy policy;
    Log log;
    DeleteItems deleteItems;
    Report report;
    std::unique_ptr<Nimbex::Utilities::TimerThread> timer;
};

} // namespace BusHost
