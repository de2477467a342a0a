// Rescans items: scans each one's content in parallel, keeps the outcome in
// a rewritten copy of the item (through the elevation program for root's
// items) and lists the updated items.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "ParallelFor.h"
#include "QuaContentSource.h"
#include "QuarantineImpl.h"
#include "Scanner.h"

namespace Nimbex::Utilities {

namespace {

namespace fs = QuaFileSystem;
namespace fmt = QuaFileFormat;
using StoreDetail::ItemPtr;
using StoreDetail::TryReadRecord;
using StoreDetail::Why;

// How many copies a rescan flushes at once.
constexpr std::size_t MaxFlushes = 64;

// Scans the item's content and says what the scan found, to keep with the
// item. A scan that did not see all of the content, that the engine or a
// read ended, or whose content does not match the item's digest, failed.
QuaFile::RescanRecord ScanItem(QuaContentSource& content, const ScanLimits& limits, int folder)
{
    using Result = QuaFile::RescanRecord::Result;
    QuaFile::RescanRecord scan;
    try {
        const Scanner::Verdict verdict = Scanner::Scan(
            content.Size(),
            [&](std::uint8_t* out, std::size_t size, std::uint64_t offset) { return content.Read(out, size, offset); },
            limits, folder);
        scan.result = verdict.outcome == Scanner::Outcome::Clean      ? Result::Clean
                      : verdict.outcome == Scanner::Outcome::Infected ? Result::Infected
                                                                      : Result::Failed;
        // A verdict counts only for the content that the item's digest vouches for.
        if (scan.result != Result::Failed) {
            content.Verify();
        }
        if (scan.result == Result::Infected) {
            scan.detection = verdict.name;
        } else if (scan.result == Result::Failed) {
            scan.failure = verdict.name;
        }
    } catch (const std::runtime_error& failure) {
        scan.result = Result::Failed;
        scan.detection.clear();
        scan.failure = failure.what();
    }
    // Texts are kept in the metadata as UTF-8.
    scan.detection = Text::ToUtf8(Text::FromUtf8Lossy(scan.detection));
    scan.failure = Text::ToUtf8(Text::FromUtf8Lossy(scan.failure));
    if (scan.result == Result::Failed && scan.failure.empty()) {
        scan.failure = "the scan did not complete";
    }
    scan.databaseVersion = Scanner::DatabaseVersion(limits);
    scan.time = NxTime::Now();
    return scan;
}

} // namespace

bool Quarantine::RescanFiles(const ItemList& items)
{
    impl->EnsureLoaded(*this);
    fs::UniqueFd dir;
    try {
        dir = impl->OpenDir();
    } catch (const std::runtime_error&) {
        return false;
    }
    const int dirFd = dir.Get();
    // The items are scanned in parallel; each gets its copy with the scan's
    // record written, and the copies are swapped in once all are flushed.
    struct Outcome {
        std::optional<std::string> leaf;
        std::optional<fmt::Record> record; // the record to list when the item is done
        std::unique_ptr<fmt::CleanRewrite> rewrite;
        std::optional<Impl::FlagChange> elevated; // for the elevation program to record
        bool failed = false;                      // the scan did not complete, or its outcome could not be kept
    };
    std::vector<Outcome> outcomes(items.size());
    Parallel::ForEachInParallel(
        items.size(),
        [&](std::size_t i) {
            Outcome& outcome = outcomes[i];
            const ItemPtr& item = items[i];
            if (!item) {
                return;
            }
            outcome.failed = true;
            outcome.leaf = impl->LeafOf(item);
            fs::UniqueFd fd;
            auto record = outcome.leaf ? TryReadRecord(dirFd, *outcome.leaf, item->GetFilePath(), &fd) : std::nullopt;
            if (!record) {
                return;
            }
            try {
                // The engine reads a decoded copy in an unnamed file of the folder.
                QuaContentSource content(fd.Get(), *record, fs::Concat({impl->folderBytes, "/", *outcome.leaf}));
                const QuaFile::RescanRecord scan = ScanItem(content, impl->scanLimits, dirFd);
                const bool complete = scan.result != QuaFile::RescanRecord::Result::Failed;
                if (scan.result == QuaFile::RescanRecord::Result::Infected) {
                    Diagnostics::Notice(L"quarantine store: the rescan of " + item->GetFilePath() + L" (" +
                                        record->fields.sourceFileName + L") found " +
                                        Text::FromUtf8Lossy(scan.detection));
                } else if (!complete) {
                    Why(L"cannot rescan " + item->GetFilePath() + L": " + Text::FromUtf8Lossy(scan.failure));
                }
                // Every scan that ran is kept with the item; one that did not
                // complete leaves the flag as it was.
                const bool clean =
                    complete ? scan.result == QuaFile::RescanRecord::Result::Clean : record->fields.clean;
                if (Impl::OnlyRootMayRewrite(fd.Get())) {
                    outcome.elevated = Impl::FlagChange{item->GetFilePath(), clean, scan};
                } else {
                    outcome.rewrite = std::make_unique<fmt::CleanRewrite>(dirFd, fd.Get(), *record, clean, scan);
                }
                outcome.failed = !complete;
            } catch (const std::runtime_error& failure) {
                Why(failure.what());
                outcome.rewrite.reset();
            }
        },
        1);
    // Flushing the copies waits on the disk, not the CPUs: many flushes at
    // once share the file system's journal commits, where one per scanning
    // thread would wait for a commit each.
    std::vector<Outcome*> written;
    for (auto& outcome : outcomes) {
        if (outcome.rewrite) {
            written.push_back(&outcome);
        }
    }
    Parallel::ForEachOnThreads(written.size(), MaxFlushes, 1, [&](std::size_t i) {
        try {
            written[i]->rewrite->Flush();
        } catch (const std::runtime_error&) {
            written[i]->rewrite.reset();
            written[i]->failed = true;
        }
    });
    bool swapped = false;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        Outcome& outcome = outcomes[i];
        if (outcome.rewrite) {
            try {
                outcome.record = outcome.rewrite->Commit(*outcome.leaf);
                swapped = true;
            } catch (const std::runtime_error&) {
                outcome.failed = true;
            }
        }
    }
    // One flush of the folder makes every swap durable.
    if (swapped) {
        try {
            fs::Sync(dirFd, impl->folderBytes);
        } catch (const std::runtime_error&) {
            for (auto& outcome : outcomes) {
                if (outcome.rewrite) {
                    outcome.failed = true;
                }
            }
        }
    }
    // Root's items are rewritten by the elevation program; what it recorded
    // is read back from the files.
    std::vector<Impl::FlagChange> changes;
    for (const auto& outcome : outcomes) {
        if (outcome.elevated) {
            changes.push_back(*outcome.elevated);
        }
    }
    if (!changes.empty()) {
        impl->RewriteThroughElevation(changes);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            Outcome& outcome = outcomes[i];
            if (!outcome.elevated) {
                continue;
            }
            fs::UniqueFd fd;
            auto record = TryReadRecord(dirFd, *outcome.leaf, items[i]->GetFilePath(), &fd);
            struct stat now {};
            if (record && record->fields.clean == outcome.elevated->clean && record->rescan &&
                record->rescan->time.ToUnixSeconds() == outcome.elevated->rescan.time.ToUnixSeconds() &&
                ::fstat(fd.Get(), &now) == 0 && now.st_uid == 0) {
                outcome.record = std::move(record);
            } else {
                Why(L"the rescan of " + items[i]->GetFilePath() + L" was not recorded");
                outcome.failed = true;
            }
        }
    }
    bool all = true;
    for (const auto& outcome : outcomes) {
        all = all && !outcome.failed;
    }
    std::unique_lock lock(impl->mutex);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        Outcome& outcome = outcomes[i];
        if (outcome.failed || !outcome.record) {
            continue;
        }
        impl->InsertLocked(impl->MakeItem(outcome.record->fields));
        impl->NoteTouchedLocked(items[i]->GetFilePath());
    }
    lock.unlock();
    // The old files (now under the temporary names) go with the rewrites.
    outcomes.clear();
    return all;
}

} // namespace Nimbex::Utilities
