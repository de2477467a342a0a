#pragma once

#include <string>
#include <utility>
#include <vector>

#include "IDirectoryObserver.h"

namespace Nimbex::Utilities {

// What the watch sessions of every system share: the records they hand out,
// the filter bits they honour, how a Step ends, and the bookkeeping of the
// names known to be in the watched folder. Each system's WatchSession derives
// from it and brings its own way of watching and of comparing names.
class WatchSessionBase {
public:
    using Records = std::vector<IDirectoryObserver::NotifyParam>;

    static constexpr unsigned int FilterFileName = 1;
    static constexpr unsigned int FilterLastWrite = 16;

    enum class Outcome { Delivered, Stopped, RootGone, ReadFailed };

protected:
    // The observers' action codes.
    static constexpr int ActionAdded = 1;
    static constexpr int ActionRemoved = 2;
    static constexpr int ActionModified = 3;
    static constexpr int ActionRenamedOld = 4;
    static constexpr int ActionRenamedNew = 5;

    // True when `filter` asks for records of `action`: modifications need
    // FilterLastWrite, everything else FilterFileName.
    static bool Wants(unsigned int filter, int action)
    {
        const unsigned int needed = action == ActionModified ? FilterLastWrite : FilterFileName;
        return (filter & needed) != 0;
    }

    // Adds the record of `action` on `path`, the file as the observer names it.
    static void Append(Records& records, int action, std::wstring path)
    {
        IDirectoryObserver::NotifyParam record;
        record.action = action;
        record.path = std::move(path);
        record.itemPath = record.path;
        records.push_back(std::move(record));
    }

    // Takes a fresh listing as the known state: what is new in `current` is
    // reported as added, then what is gone from it as removed.
    template <typename Names, typename Report>
    static void TakeListing(Names& known, Names&& current, const Report& report)
    {
        for (const auto& name : current) {
            if (known.count(name) == 0) {
                report(ActionAdded, name);
            }
        }
        for (const auto& name : known) {
            if (current.count(name) == 0) {
                report(ActionRemoved, name);
            }
        }
        known = std::move(current);
    }

    // Renames the tree `from` (the name and everything below it) to `to` in
    // `known`. Names below a tree sort after it, but not always next to it:
    // everything from `from` on that `startsWith(name, from)` is looked at,
    // and moved when `isInside(name, from)`.
    template <typename Names, typename StartsWith, typename IsInside>
    static void RenameKnown(Names& known, const typename Names::key_type& from, const typename Names::key_type& to,
                            const StartsWith& startsWith, const IsInside& isInside)
    {
        std::vector<typename Names::key_type> moved;
        for (auto name = known.lower_bound(from); name != known.end() && startsWith(*name, from);) {
            if (isInside(*name, from)) {
                moved.push_back(to + name->substr(from.size()));
                name = known.erase(name);
            } else {
                ++name;
            }
        }
        known.insert(to);
        known.insert(moved.begin(), moved.end());
    }
};

} // namespace Nimbex::Utilities
