#include "SignalWatch.h"

#include <pthread.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace BusHost {

SignalWatch::SignalWatch()
{
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot block SIGINT and SIGTERM");
    }
    fd.Reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd.Valid()) {
        throw std::system_error(errno, std::generic_category(), "cannot watch SIGINT and SIGTERM");
    }
}

int SignalWatch::Take()
{
    int last = 0;
    signalfd_siginfo info{};
    while (::read(fd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGHUP) {
            hangUp = true;
        } else {
            last = static_cast<int>(info.ssi_signo);
        }
    }
    return last;
}

bool SignalWatch::TakeHangUp()
{
    const bool came = hangUp;
    hangUp = false;
    return came;
}

} // namespace BusHost
