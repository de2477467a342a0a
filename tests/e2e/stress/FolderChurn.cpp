/*
 * Forks a child that adds, removes and renames ".qua" files until the planned number of changes
 * has succeeded, then gets its tally back through a pipe. Churn works from its own list of names
 * and drops one when the file proves to be gone. Each successful Start needs one Finish, which
 * reaps the child and closes the pipe.
 */
#include "FolderChurn.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace FolderChurn {
namespace {

// Repeats because write may take only part of the data; size 0 succeeds without a write.
bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t count = ::write(fd, data, size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

std::vector<std::string> ItemLeaves(const std::string& folder)
{
    std::vector<std::string> leaves;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".qua") == 0) {
                leaves.push_back(name);
            }
        }
        ::closedir(dir);
    }
    return leaves;
}

// The child's work. Items vanish under it (clients delete and restore
// them), so a change that meets a missing file is retried on another.
int Churn(const Plan& plan, Counts& counts)
{
    std::mt19937 random(plan.seed);
    std::uint64_t serial = 0;
    const auto freshLeaf = [&] {
        char leaf[40];
        // Seed and serial make 32 hex digits, so names do not repeat within a run; with ".qua" and
        // the end mark they fill 37 of the 40 characters.
        std::snprintf(leaf, sizeof leaf, "%08x%024llx.qua", plan.seed, static_cast<unsigned long long>(++serial));
        return std::string(leaf);
    };
    std::vector<std::string> present = ItemLeaves(plan.folder);
    while (counts.Total() < plan.changes) {
        // Picks up what clients restored or deleted. Serial grows only when a name is made, so
        // removals do not bring this closer.
        if (serial % 64 == 0) {
            present = ItemLeaves(plan.folder);
        }
        int kind = static_cast<int>(random() % 4);
        // With the defaults, 29 items force an add and 91 a removal or rename.
        if (present.size() < plan.fewest) {
            kind = kind % 2; // add
        } else if (present.size() > plan.most) {
            kind = 2 + kind % 2; // remove or rename
        }
        const std::string& bytes = plan.itemBytes[random() % plan.itemBytes.size()];
        if (kind == 0) {
            const std::string leaf = freshLeaf();
            // Staged outside so that the item appears in the folder whole, in one step.
            const std::string staged = plan.staging + "/" + leaf + ".part";
            const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 || !WriteAll(fd, bytes.data(), bytes.size()) || ::close(fd) != 0 ||
                ::rename(staged.c_str(), (plan.folder + "/" + leaf).c_str()) != 0) {
                return 2;
            }
            present.push_back(leaf);
            ++counts.addedByRename;
        } else if (kind == 1) {
            // Written in place, in three pieces, as a copy program would.
            const std::string leaf = freshLeaf();
            const int fd = ::open((plan.folder + "/" + leaf).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                return 3;
            }
            // 100 bytes go as 33, 33 and 34.
            const std::size_t third = bytes.size() / 3;
            const bool written = WriteAll(fd, bytes.data(), third) && WriteAll(fd, bytes.data() + third, third) &&
                                 WriteAll(fd, bytes.data() + 2 * third, bytes.size() - 2 * third);
            // Closing is tested first so that a failed write still releases the descriptor.
            if (::close(fd) != 0 || !written) {
                return 3;
            }
            present.push_back(leaf);
            ++counts.addedInPlace;
        } else {
            // Reached only when plan.fewest is 0; otherwise an empty list forces an add.
            if (present.empty()) {
                present = ItemLeaves(plan.folder);
                continue;
            }
            const std::size_t pick = random() % present.size();
            const std::string path = plan.folder + "/" + present[pick];
            bool done = false;
            if (kind == 2) {
                done = ::unlink(path.c_str()) == 0;
                if (done) {
                    ++counts.removed;
                    present.erase(present.begin() + static_cast<std::ptrdiff_t>(pick));
                }
            } else {
                const std::string leaf = freshLeaf();
                done = ::rename(path.c_str(), (plan.folder + "/" + leaf).c_str()) == 0;
                if (done) {
                    ++counts.renamed;
                    present[pick] = leaf;
                }
            }
            if (!done) {
                // errno must still be that of the unlink or rename above. A vanished file counts
                // as no change.
                if (errno != ENOENT) {
                    return 4;
                }
                // A client deleted or restored it meanwhile.
                present.erase(present.begin() + static_cast<std::ptrdiff_t>(pick));
            }
        }
    }
    return 0;
}

} // namespace

pid_t Start(const Plan& plan, int& countsPipe)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    // Must run before the process has other threads: a lock one of them held would stay locked in
    // the child.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        Counts counts;
        const int status = Churn(plan, counts);
        // Sent after a failure too, so that the parent sees how far the child got.
        WriteAll(ends[1], reinterpret_cast<const char*>(&counts), sizeof counts);
        ::_exit(status);
    }
    ::close(ends[1]);
    countsPipe = ends[0];
    return child;
}

int Finish(pid_t child, int countsPipe, Counts& counts)
{
    int status = 0;
    // Waiting first cannot deadlock, as four ints fit in the pipe. A child that died before
    // sending leaves the read at end of file, which gives -1.
    const bool exited = ::waitpid(child, &status, 0) == child && WIFEXITED(status);
    const bool read = ::read(countsPipe, &counts, sizeof counts) == static_cast<ssize_t>(sizeof counts);
    ::close(countsPipe);
    return exited && read ? WEXITSTATUS(status) : -1;
}

} // namespace FolderChurn
