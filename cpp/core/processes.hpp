// Processes known by the id that what they left behind carries in its name (a temporary file, a
// private folder): whether that process still runs decides whether the leftover may go.
#pragma once

#include <cerrno>
#include <climits>

#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

namespace vantle::core {

// Whether no process of id `pid` runs. Only a process known to be gone counts: another user's
// process (no permission to signal it), an id out of range and this process's own are taken as
// running, and so is every id where processes cannot be asked (Windows).
inline bool process_gone(long long pid) {
#ifdef _WIN32
    (void)pid;
    return false;
#else
    if (pid <= 0 || pid > INT_MAX || pid == ::getpid()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

// The CPU time, in seconds, that the process `pid` (a child not yet collected, so that its id is
// still its own) has spent in all its threads; negative where it cannot be read: the process was
// collected, or the system gives no process's CPU clock but the caller's own (macOS, Windows).
inline double cpu_seconds_of(long long pid) {
#if defined(_WIN32) || defined(__APPLE__)
    (void)pid;
    return -1;
#else
    clockid_t clock;
    timespec spent;
    if (pid <= 0 || pid > INT_MAX || ::clock_getcpuclockid(static_cast<pid_t>(pid), &clock) != 0 ||
        ::clock_gettime(clock, &spent) != 0)
        return -1;
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) * 1e-9;
#endif
}

#ifdef __GLIBC__
namespace detail {
// Runs before every exit handler registered earlier: Python has flushed its streams by then, the
// C library's are flushed here.
inline void end_with_status(int status, void*) {
    std::fflush(nullptr);
    ::_exit(status);
}
}  // namespace detail
#endif

// For a forked child whose copies of the parent's libraries must not be torn down: once its
// interpreter has finished, the child ends with its own status without running the C library's
// exit handlers registered before the fork, as `os._exit` ends it. Those handlers would close
// HDF5 files a thread absent from the child had open (through h5py, which calls Python after the
// interpreter has gone), or join OpenCascade's pool threads, which are not in the child: both
// ended the child with SIGSEGV. A grandchild inherits the handler.
inline void end_forked_child_with_status() {
#ifdef __GLIBC__
    static bool registered = false;
    if (!registered) registered = ::on_exit(&detail::end_with_status, nullptr) == 0;
#endif
}

}  // namespace vantle::core
