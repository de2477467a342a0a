/*
 * Holds a file lock in a forked child so that a test can see it from outside the owning process.
 * Two pipes keep both sides in step: the child reports over the first whether it got the lock,
 * then blocks on the second until the parent closes its end.
 */
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace OstrelTest {

enum class LockKind { ExclusiveFlock, SharedFlock, PosixWrite, PosixRead, OfdWrite };

// Another process that holds a lock on a file until released. The child
// makes only async-signal-safe calls, so forking from a threaded test is safe.
class LockHolder {
public:
    LockHolder(const std::string& path, LockKind kind)
    {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        child = ::fork();
        if (child < 0) {
            throw std::runtime_error("fork failed");
        }
        // The child must close its copy of the release pipe's write end; otherwise its own read
        // would never see end of file.
        if (child == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const char held = TakeLock(path.c_str(), kind) ? '1' : '0';
            (void)!::write(ready[1], &held, 1);
            char ignored;
            (void)!::read(release[0], &ignored, 1); // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        releaseFd = release[1];
        char held = '0';
        // With the parent's write end closed, a child that dies before reporting gives end of file
        // here instead of a hang.
        const bool got = ::read(ready[0], &held, 1) == 1;
        ::close(ready[0]);
        if (!got || held != '1') {
            // The destructor does not run when a constructor throws, so the child is reaped here.
            Release();
            throw std::runtime_error("the child could not lock " + path);
        }
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Ends the child, which drops its lock; returns once it has ended.
    void Release()
    {
        // Makes a second call harmless, as when the destructor follows an explicit Release.
        if (child <= 0) {
            return;
        }
        ::close(releaseFd);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        child = -1;
    }

private:
    static bool TakeLock(const char* path, LockKind kind)
    {
        // The descriptor stays open on purpose: closing it would drop the lock, which has to last
        // until the child exits.
        const int fd = ::open(path, O_RDWR);
        if (fd < 0) {
            return false;
        }
        // The zeroed l_len stretches the range to the end of the file, and open-file-description
        // locks require l_pid to be 0.
        struct flock range {};
        range.l_whence = SEEK_SET;
        switch (kind) {
        case LockKind::ExclusiveFlock:
            return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        case LockKind::SharedFlock:
            return ::flock(fd, LOCK_SH | LOCK_NB) == 0;
        case LockKind::PosixWrite:
            range.l_type = F_WRLCK;
            return ::fcntl(fd, F_SETLK, &range) == 0;
        case LockKind::PosixRead:
            range.l_type = F_RDLCK;
            return ::fcntl(fd, F_SETLK, &range) == 0;
        case LockKind::OfdWrite:
            range.l_type = F_WRLCK;
            return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
        }
        return false;
    }

    pid_t child = -1;
    int releaseFd = -1;
};

} // namespace OstrelTest
