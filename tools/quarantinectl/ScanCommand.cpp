// scan: a walker on the main thread feeds the files of the trees to one
// scanning thread per usable CPU, which share one engine; what they find is
// quarantined one file at a time, as add does.

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Commands.h"
#include "Failure.h"
#include "Ostrel/Text.h"
#include "Output.h"
#include "Pelgrin/QuaFile.h"
#include "Progress.h"
#include "Quarantining.h"
#include "ScanEngine.h"

namespace QuarantineCtl {
namespace {

namespace Text = Nimbex::Utilities::Text;
namespace QuaFile = Nimbex::Utilities::QuaFile;
using Clock = std::chrono::steady_clock;

// Turns an errno value into its message. Callers pass errno at once or from a saved copy, since a
// later call may overwrite it.
std::string Reason(int error)
{
    return std::strerror(error);
}

// The root folder already ends in a slash, so it is not given another: "/" and "etc" give "/etc",
// while "/srv" and "a" give "/srv/a". Exclude patterns with a slash are matched against paths
// built here, so a doubled slash would make them miss.
std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Only a count of exactly 1 takes the singular: 1 gives "1 file", 0 gives "0 files".
std::string Plural(std::uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What a file that is neither regular nor a folder is, for the report.
std::string KindOf(mode_t mode)
{
    // S_IFMT masks off the permission bits, leaving the type alone. A folder ends in the default,
    // which happens when one has taken a queued file's name by the time ScanFile opens it.
    switch (mode & S_IFMT) {
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    default:
        return "not a regular file";
    }
}

// An open folder, kept while files of it wait to be scanned: they are
// opened, and quarantined, through it rather than by their paths again.
struct Folder {
    Folder(int fd, std::string path) : fd(fd), path(std::move(path)) {}
    // Closes without a check, so a Folder must only be made from a descriptor that was opened
    // successfully. Copying is deleted because two copies would close the same number twice, the
    // second time perhaps closing an unrelated file.
    ~Folder() { ::close(fd); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    int fd;
    std::string path;
};

// One file to scan, named relative to its folder. The shared pointer keeps the folder's descriptor
// open until the last job from it is done, even when the walker has long left that folder.
struct Job {
    std::shared_ptr<const Folder> folder;
    std::string name;
};

// The walker waits while the queue is full (which bounds the folders held
// open), the scanners while it is empty.
class JobQueue {
public:
    // Must not be called after Close: the scanners may have ended by then, and the job would stay
    // in the queue. One job can serve only one scanner, so waking one is enough.
    void Push(Job job)
    {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return jobs.size() < Capacity; });
        jobs.push_back(std::move(job));
        ready.notify_one();
    }

    // Nothing once the queue is closed and empty.
    std::optional<Job> Pop()
    {
        std::unique_lock lock(mutex);
        // The wait ends for a job or for the close. The jobs are tested first below, so those
        // still queued at the close are handed out before any scanner is told to stop.
        ready.wait(lock, [&] { return !jobs.empty() || closed; });
        if (jobs.empty()) {
            return std::nullopt;
        }
        Job job = std::move(jobs.front());
        jobs.pop_front();
        room.notify_one();
        return job;
    }

    // Wakes every scanner rather than one, since each of them has to see the close and end.
    // Without that, joining a scanner still asleep in Pop would hang.
    void Close()
    {
        std::lock_guard lock(mutex);
        closed = true;
        ready.notify_all();
    }

private:
    static constexpr std::size_t Capacity = 512;
    std::mutex mutex;
    std::condition_variable room;
    std::condition_variable ready;
    std::deque<Job> jobs;
    bool closed = false;
};

// A queued file that is still there adds to files, notScanned, skipped or errors. A threat adds to
// files and found together, then to quarantined when it was moved or to errors when that failed: a
// file found but not moved counts once each in files, found and errors.
struct Counts {
    std::uint64_t files = 0; // scanned whole, clean or not
    std::uint64_t bytes = 0;
    std::uint64_t found = 0;
    std::uint64_t quarantined = 0;
    std::uint64_t notScanned = 0;
    std::uint64_t errors = 0;
    std::uint64_t skipped = 0;
    std::uint64_t excluded = 0;
};

// The lines of a scan, from any thread: one line per file found, not
// scanned whole, skipped or failed, and the progress line at a terminal.
class Report {
public:
    Report(std::ostream& out, bool json) : out(out), json(json) {}

    // A clean file gets no line of its own; it only moves the totals and, when due, the progress
    // line.
    void Clean(std::uint64_t size)
    {
        std::lock_guard lock(mutex);
        ++counts.files;
        counts.bytes += size;
        Draw();
    }

    // item: the new item's id; else failure says why the file stayed (empty in a dry run).
    void Found(const std::string& path, std::uint64_t size, const std::string& threat,
               const std::optional<std::string>& item, const std::string& failure)
    {
        // The counts and the line change under one lock, so the progress drawn after the line
        // already includes this file and lines of other threads cannot mix with it.
        std::lock_guard lock(mutex);
        ++counts.files;
        counts.bytes += size;
        ++counts.found;
        counts.quarantined += item ? 1 : 0;
        counts.errors += failure.empty() ? 0 : 1;
        if (json) {
            // The item key is present in each found line, null unless the file was quarantined, so
            // a reader of the JSON need not test for it. The error key appears only on a failure.
            Json line = {{"kind", "found"}, {"path", path}, {"threat", threat}, {"item", nullptr}};
            if (item) {
                line["item"] = *item;
            }
            if (!failure.empty()) {
                line["error"] = failure;
            }
            Line(DumpJson(line));
        } else if (item) {
            Line(Printable(path) + ": " + Printable(threat) + " FOUND, quarantined as " + Printable(*item));
        } else if (!failure.empty()) {
            Line(Printable(path) + ": " + Printable(threat) + " FOUND, not quarantined: " + Printable(failure));
        } else {
            Line(Printable(path) + ": " + Printable(threat) + " FOUND");
        }
    }

    // Kept apart from errors because the file may have been read in part, yet nothing can be said
    // about the rest. Like an error it leads to exit code 2 when nothing was found.
    void NotScanned(const std::string& path, const std::string& why)
    {
        std::lock_guard lock(mutex);
        ++counts.notScanned;
        Entry("notScanned", path, why, "not scanned whole: ");
    }

    // For entries left alone on purpose, such as links and devices. They are counted and reported
    // but do not change the exit code.
    void Skipped(const std::string& path, const std::string& what)
    {
        std::lock_guard lock(mutex);
        ++counts.skipped;
        Entry("skipped", path, what, "skipped, ");
    }

    // For files, folders and given paths that could not be handled. One failure does not stop the
    // scan, but it turns an exit code that would be ExitOk into 2.
    void Failed(const std::string& path, const std::string& why)
    {
        std::lock_guard lock(mutex);
        ++counts.errors;
        Entry("error", path, why, "");
    }

    // Counted without a line. An excluded folder counts once, however much it holds, because it is
    // never opened.
    void Excluded()
    {
        std::lock_guard lock(mutex);
        ++counts.excluded;
    }

    // Returns a copy taken under the lock. It is final only once the scanners are joined.
    Counts Totals()
    {
        std::lock_guard lock(mutex);
        return counts;
    }

private:
    // The common shape of the notScanned, skipped and error lines. The caller must hold the mutex,
    // which is not recursive, so Entry, Line and Draw do not take it themselves.
    void Entry(const char* kind, const std::string& path, const std::string& text, const char* lead)
    {
        if (json) {
            Line(DumpJson({{"kind", kind}, {"path", path}, {"reason", text}}));
        } else {
            Line(Printable(path) + ": " + lead + Printable(text));
        }
    }

    void Line(const std::string& line)
    {
        // The progress line is paused before the output is written, so that both can share a
        // terminal, and is drawn again afterwards if due.
        Progress::Pause();
        out << line << '\n';
        Draw();
    }

    void Draw()
    {
        if (!progress.Due()) {
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The rate is the average since the report was made, not the current speed: 6000000 bytes
        // after 2 seconds show as 3000000 bytes per second. The test for zero avoids a division by
        // zero on the very first draw.
        progress.Show(Plural(counts.files, "file", "files") + ", " + FormatBytes(counts.bytes) + ", " +
                      std::to_string(counts.found) + " found, " +
                      FormatBytes(static_cast<std::uint64_t>(seconds > 0 ? counts.bytes / seconds : 0)) + "/s");
    }

    std::mutex mutex;
    std::ostream& out;
    bool json;
    Counts counts;
    Progress progress{"scanning", 0};
    // The report is constructed after the engine has loaded, so the load time does not lower the
    // rate shown.
    Clock::time_point start = Clock::now();
};

// What the scan's threads share.
struct Scan {
    // The three references are to objects owned by Scanning or its caller, which must outlive the
    // scanning threads. Apart from the locks, only the report changes once the threads run.
    const Invocation& invocation;
    const ScanEngine& engine;
    Report& report;
    std::uint64_t maxFileSize;
    std::string quarantine;                 // the folder items go to
    std::optional<struct stat> quarantined; // that folder, when it exists: it is not scanned
    std::mutex quarantining;
};

bool IsExcluded(const std::vector<std::string>& patterns, const std::string& path, const std::string& name)
{
    for (const auto& pattern : patterns) {
        const std::string& subject = pattern.find('/') != std::string::npos ? path : name;
        if (::fnmatch(pattern.c_str(), subject.c_str(), 0) == 0) {
            return true;
        }
    }
    return false;
}

// One file, on a scanning thread.
void ScanFile(Scan& scan, const Job& job)
{
    const std::string path = Join(job.folder->path, job.name);
    // The file may have been replaced since it was listed. O_NOFOLLOW refuses a link in its place,
    // O_NONBLOCK keeps a FIFO without a writer from blocking the thread, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd =
        ::openat(job.folder->fd, job.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) {
            scan.report.Skipped(path, "a symbolic link");
        } else if (error != ENOENT) { // gone since the folder was read: nothing left to scan
            scan.report.Failed(path, "cannot open it: " + Reason(error));
        }
        return;
    }
    // Closes the descriptor on each way out, exceptions included. It holds the address of fd, so
    // it has to be declared after fd and in the same scope.
    const std::unique_ptr<const int, void (*)(const int*)> closing(&fd, [](const int* open) { ::close(*open); });
    struct stat st {};
    // Type and size are read from the open descriptor, so they belong to the very file that is
    // scanned, whatever its name now leads to.
    if (::fstat(fd, &st) != 0) {
        scan.report.Failed(path, "cannot read its status: " + Reason(errno));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        scan.report.Skipped(path, KindOf(st.st_mode));
        return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file of exactly the limit is still scanned. A larger one is reported as not scanned rather
    // than skipped, so it cannot pass for clean in the exit code.
    if (size > scan.maxFileSize) {
        scan.report.NotScanned(path, "larger than the file size limit of " + std::to_string(scan.maxFileSize) +
                                         " bytes (--max-filesize, scan.maxFileSize)");
        return;
    }
    const ScanResult result = scan.engine.Scan(fd, size);
    switch (result.outcome) {
    case ScanOutcome::Clean:
        scan.report.Clean(size);
        return;
    case ScanOutcome::Incomplete:
        scan.report.NotScanned(path, result.text);
        return;
    case ScanOutcome::Failed:
        scan.report.Failed(path, "cannot scan it: " + result.text);
        return;
    // Only an infected file goes on below this switch; the other outcomes have reported and
    // returned.
    case ScanOutcome::Infected:
        break;
    }
    // No item and no failure together mark a dry run for Found, which then writes the threat
    // alone.
    if (scan.invocation.dryRun) {
        scan.report.Found(path, size, result.text, std::nullopt, "");
        return;
    }
    std::optional<std::string> item;
    std::string failure;
    try {
        // One at a time: each item is flushed with its folder before the next.
        std::lock_guard lock(scan.quarantining);
        // Hands over the descriptor that was scanned and the open folder with the name in it, not
        // just a path to look up again. If this throws, item stays empty and failure holds the
        // reason. The lock ends with the try block, so reporting does not hold up another thread's
        // quarantining.
        item = Text::ToUtf8(QuaFile::QuarantineOpenFile(Text::FromUtf8Lossy(scan.quarantine), job.folder->fd, job.name,
                                                        fd, path, Text::FromUtf8Lossy(result.text)));
    } catch (const std::exception& error) {
        failure = ReasonWithoutPath(error.what(), path);
    }
    scan.report.Found(path, size, result.text, item, failure);
}

// Walks the trees on the calling thread and queues their regular files.
class Walker {
public:
    Walker(Scan& scan, JobQueue& queue) : scan(scan), queue(queue) {}

    // Takes one path of the command line. The link test comes before realpath, which would
    // otherwise follow the link; links in the earlier parts of the path are resolved.
    void Root(const std::string& given)
    {
        struct stat st {};
        if (::lstat(given.c_str(), &st) != 0) {
            scan.report.Failed(given, Reason(errno));
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            scan.report.Skipped(given, "a symbolic link");
            return;
        }
        // The path as the system finds it; its last part is no link.
        const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(given.c_str(), nullptr), &std::free);
        if (!resolved) {
            scan.report.Failed(given, Reason(errno));
            return;
        }
        const std::string path = resolved.get();
        const auto slash = path.find_last_of('/');
        // "/srv/a" splits into "/srv" and "a". For "/etc" the slash is at 0 and an empty parent
        // would result, so "/" is used instead.
        const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
        const std::string name = path.substr(slash + 1);
        if (IsExcluded(scan.invocation.excludes, path, name)) {
            scan.report.Excluded();
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                scan.report.Failed(path, "cannot open the folder: " + Reason(errno));
                return;
            }
            auto folder = std::make_shared<const Folder>(fd, path);
            // Reads the status again from the opened folder, so that the quarantine test and the
            // device passed to Walk are about the folder really walked, not the one lstat saw.
            if (::fstat(fd, &st) != 0) {
                scan.report.Failed(path, "cannot read its status: " + Reason(errno));
            } else if (IsQuarantine(st)) {
                scan.report.Skipped(path, "the quarantine folder");
            } else {
                Walk(folder, st.st_dev);
            }
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            scan.report.Skipped(path, KindOf(st.st_mode));
            return;
        }
        const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            scan.report.Failed(path, "cannot open its folder: " + Reason(errno));
            return;
        }
        // A single file gets its parent folder opened just for it, so ScanFile can treat it like
        // any file found in a walk.
        queue.Push({std::make_shared<const Folder>(fd, parent), name});
    }

private:
    // Compares device and inode rather than paths, so the folder is recognised by whatever path it
    // is reached. False when the quarantine folder does not exist.
    bool IsQuarantine(const struct stat& st) const
    {
        return scan.quarantined && scan.quarantined->st_dev == st.st_dev && scan.quarantined->st_ino == st.st_ino;
    }

    // The folder's entries in name order, then each: files to the queue,
    // folders walked at once (depth first).
    void Walk(const std::shared_ptr<const Folder>& folder, dev_t device)
    {
        std::vector<std::pair<std::string, unsigned char>> entries;
        // Opens the folder a second time because closedir closes the descriptor given to
        // fdopendir, while the folder's own must stay open for the queued jobs. The listing is
        // read to its end and closed before any subfolder is entered, so each level of depth holds
        // one descriptor, not two.
        const int listing = ::openat(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (dir == nullptr) {
            scan.report.Failed(folder->path, "cannot read the folder: " + Reason(errno));
            if (listing >= 0) {
                ::close(listing);
            }
            return;
        }
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is therefore cleared before each call, and saved before closedir can change it.
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                entries.emplace_back(name, entry->d_type);
            }
            errno = 0;
        }
        const int error = errno;
        ::closedir(dir);
        // No return here: the entries read before the error are still walked.
        if (error != 0) {
            scan.report.Failed(folder->path, "cannot read the whole folder: " + Reason(error));
        }
        std::sort(entries.begin(), entries.end());
        for (const auto& [name, listedType] : entries) {
            const std::string path = Join(folder->path, name);
            if (IsExcluded(scan.invocation.excludes, path, name)) {
                scan.report.Excluded();
                continue;
            }
            unsigned char type = listedType;
            // Some file systems do not give the type in the listing, so it is asked for here,
            // without following a link. An entry that has vanished meanwhile is passed over in
            // silence.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) {
                        scan.report.Failed(path, "cannot read its status: " + Reason(errno));
                    }
                    continue;
                }
                // DT_FIFO also stands for sockets, devices and the rest here. The test below
                // reports those by their real kind, so only a true FIFO reaches the switch.
                type = S_ISREG(st.st_mode)   ? DT_REG
                       : S_ISDIR(st.st_mode) ? DT_DIR
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_FIFO;
                if (type == DT_FIFO && !S_ISFIFO(st.st_mode)) {
                    scan.report.Skipped(path, KindOf(st.st_mode));
                    continue;
                }
            }
            switch (type) {
            case DT_REG:
                // May block while the queue is full, which holds the walk to the pace of the
                // scanners.
                queue.Push({folder, name});
                break;
            case DT_DIR:
                Subfolder(folder, name, path, device);
                break;
            case DT_LNK:
                scan.report.Skipped(path, "a symbolic link");
                break;
            case DT_FIFO:
                scan.report.Skipped(path, "a FIFO");
                break;
            case DT_SOCK:
                scan.report.Skipped(path, "a socket");
                break;
            case DT_CHR:
                scan.report.Skipped(path, "a character device");
                break;
            case DT_BLK:
                scan.report.Skipped(path, "a block device");
                break;
            default:
                scan.report.Skipped(path, "not a regular file");
                break;
            }
        }
    }

    void Subfolder(const std::shared_ptr<const Folder>& folder, const std::string& name, const std::string& path,
                   dev_t device)
    {
        // Opened relative to the parent's descriptor and without following a link, so a folder
        // swapped for a link after the listing cannot lead the walk out of the tree.
        const int fd = ::openat(folder->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == ELOOP || error == ENOTDIR) {
                scan.report.Skipped(path, "no longer a folder");
            } else if (error != ENOENT) {
                scan.report.Failed(path, "cannot open the folder: " + Reason(error));
            }
            return;
        }
        auto sub = std::make_shared<const Folder>(fd, path);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // The device is that of the root given, passed down unchanged, so a mount at any depth
            // is compared with where the walk began and not with its parent.
            scan.report.Failed(path, "cannot read its status: " + Reason(errno));
        } else if (scan.invocation.oneFileSystem && st.st_dev != device) {
            scan.report.Skipped(path, "on another file system");
        } else if (IsQuarantine(st)) {
            scan.report.Skipped(path, "the quarantine folder");
        } else {
            Walk(sub, device);
        }
    }

    Scan& scan;
    JobQueue& queue;
};

// The CPUs this process may run on.
unsigned UsableCpus()
{
    // Honours an affinity set from outside: a process bound to 2 CPUs of 16 gets 2 threads. If the
    // call fails, the hardware's count is used; that may be 0 when unknown, hence the minimum of
    // 1, without which nobody would empty the queue.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

// Runs the whole scan in a fixed order: settings, quarantine folder, engine, threads, walk, join,
// summary. Whatever can stop the scan at the outset is done before the first thread starts, and
// throws.
int Scanning(const Invocation& invocation, std::ostream& out, std::ostream& err)
{
    Nimbex::Utilities::ScanLimits limits = LoadSettings(invocation.global).scan;
    if (invocation.maxFileSize) {
        // The command line's limit replaces that of the settings, but is cut to the most the
        // engine takes.
        limits.maxFileSize =
            std::min<std::uint64_t>(*invocation.maxFileSize, Nimbex::Utilities::ScanLimits::EngineMaxFileSize);
    }
    const std::string quarantine = QuarantineFolderOf(invocation);
    if (!invocation.dryRun) {
        if (const std::string failure = MakeQuarantineFolder(quarantine); !failure.empty()) {
            throw Failure{ExitUsage, "cannot make the quarantine folder " + quarantine + ": " + failure};
        }
    }
    const auto begin = Clock::now();
    std::optional<ScanEngine> engine;
    try {
        engine.emplace(limits);
    } catch (const std::runtime_error& error) {
        throw Failure{ExitUsage, error.what()};
    }
    const auto loaded = Clock::now();

    Report report(out, invocation.global.json);
    Scan scan{invocation, *engine, report, limits.maxFileSize, quarantine, std::nullopt, {}};
    // Comes after the folder has been made, so that a new one is recognised too. In a dry run it
    // may be absent, and then there is nothing to leave out.
    if (struct stat st{}; ::stat(quarantine.c_str(), &st) == 0) {
        scan.quarantined = st;
    }
    JobQueue queue;
    const unsigned threads = UsableCpus();
    std::vector<std::thread> scanners;
    for (unsigned n = 0; n < threads; ++n) {
        // The threads use queue, scan and report by reference, so they must all be joined before
        // this function is left.
        scanners.emplace_back([&] {
            while (auto job = queue.Pop()) {
                try {
                    ScanFile(scan, *job);
                } catch (const std::exception& error) {
                    // An exception leaving a thread would end the program. Here it costs one file,
                    // and the thread goes on with the next job.
                    report.Failed(Join(job->folder->path, job->name), error.what());
                }
            }
        });
    }
    try {
        Walker walker(scan, queue);
        for (const auto& path : invocation.files) {
            walker.Root(path);
        }
    } catch (...) {
        // Destroying a thread that was not joined ends the program, so the scanners are stopped
        // before the exception goes on. They still finish the jobs already queued.
        queue.Close();
        for (auto& scanner : scanners) {
            scanner.join();
        }
        throw;
    }
    queue.Close();
    for (auto& scanner : scanners) {
        scanner.join();
    }
    Progress::Pause();
    const Counts counts = report.Totals();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // Time since the engine was ready. With 12.5 seconds in all and 10 of scanning, the summary
    // gives 2.5 for loading, and 50000000 bytes count as 5000000 per second.
    const double scanning = std::chrono::duration<double>(Clock::now() - loaded).count();
    // A find outranks everything else: 1 found with 3 errors gives 1, and 3 errors alone give 2. A
    // dry run that finds something gives 1 as well.
    const int code = counts.found > 0 ? 1 : counts.notScanned > 0 || counts.errors > 0 ? 2 : ExitOk;
    if (invocation.global.json) {
        nlohmann::ordered_json summary = {{"files", counts.files},
                                          {"bytes", counts.bytes},
                                          {"found", counts.found},
                                          {"quarantined", counts.quarantined},
                                          {"notScanned", counts.notScanned},
                                          {"errors", counts.errors},
                                          {"skipped", counts.skipped},
                                          {"excluded", counts.excluded},
                                          {"dryRun", invocation.dryRun},
                                          {"databases", engine->Databases()},
                                          {"threads", threads},
                                          {"seconds", seconds},
                                          {"exitCode", code}};
        // One more line of the same form as the others, told apart by its kind. The return keeps
        // the text summary and the error line out of JSON output.
        out << DumpJson({{"kind", "summary"}, {"summary", summary}}) << '\n';
        return code;
    }
    std::string found = std::to_string(counts.found);
    if (counts.found > 0) {
        found += invocation.dryRun ? " (dry run: nothing quarantined)"
                                   : " (" + std::to_string(counts.quarantined) + " quarantined)";
    }
    out << "\n----------- scan summary -----------\n"
        << "Scanned:     " << Plural(counts.files, "file", "files") << " (" << FormatBytes(counts.bytes) << ")\n"
        << "Found:       " << found << '\n'
        << "Not scanned: " << counts.notScanned
        << (counts.notScanned > 0 ? " (not scanned whole: not known to be clean)" : "") << '\n'
        << "Errors:      " << counts.errors << '\n'
        << "Skipped:     " << counts.skipped << " (symbolic links, special files, other file systems)\n"
        << "Excluded:    " << counts.excluded << '\n'
        << "Databases:   " << Printable(engine->Databases()) << '\n'
        << "Time:        " << Seconds(seconds) << " (engine loaded in " << Seconds(seconds - scanning) << ", "
        << Plural(threads, "thread", "threads") << ", "
        << FormatBytes(static_cast<std::uint64_t>(scanning > 0 ? counts.bytes / scanning : 0)) << "/s)\n";
    // Written only when the code is 2, so not when something was found. Two such files and one
    // error give "2 files were not scanned whole; 1 error".
    if (code == 2) {
        err << "quarantinectl: "
            << (counts.notScanned > 0 ? Plural(counts.notScanned, "file was", "files were") + " not scanned whole" : "")
            << (counts.notScanned > 0 && counts.errors > 0 ? "; " : "")
            << (counts.errors > 0 ? Plural(counts.errors, "error", "errors") : "") << '\n';
    }
    return code;
}

} // namespace

// A scan that ran returns its code; one that could not run throws a Failure. Failure has a handler
// of its own so that its message is kept while its code is replaced.
int ScanFiles(const Invocation& invocation, std::ostream& out, std::ostream& err)
{
    try {
        return Scanning(invocation, out, err);
    } catch (const Failure& failure) {
        // Every failure of scan is its error code, as its users know it:
        // never 1, which says that something was found.
        throw Failure{ExitUsage, failure.message};
    } catch (const std::exception& error) {
        throw Failure{ExitUsage, error.what()};
    }
}

} // namespace QuarantineCtl
