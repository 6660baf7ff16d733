// Processes known by the id that what they left behind carries in its name (a temporary file, a
// private folder): whether that process still runs decides whether the leftover may go.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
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

// A child's work as its parent sees it, look by look: the CPU time it spent since the first
// look, and how long it has got none. A pause between two looks counts towards that for at most
// kLongestUnseen seconds: a parent that did not look meanwhile (stopped with its child by job
// control, or starved) cannot tell that its child could have run. Where the system gives no other
// process's CPU time, the clock counts as CPU time, as if the child ran all along.
class ChildWork {
  public:
    static constexpr double kLongestUnseen = 1.0;

    explicit ChildWork(long long pid)
        : pid_(pid), since_(now()), looked_(since_), cpu_(cpu_seconds_of(pid)), first_cpu_(cpu_) {}

    // Takes one look; a child collected meanwhile is not looked at (its end is seen next).
    void look() {
        double at = now(), cpu = cpu_seconds_of(pid_);
        if (cpu > cpu_) {
            cpu_ = cpu;
            idle_ = 0;
        } else {
            idle_ += std::min(at - looked_, kLongestUnseen);
        }
        looked_ = at;
    }
    double spent() const { return counts_cpu() ? cpu_ - first_cpu_ : now() - since_; }
    double idle() const { return counts_cpu() ? idle_ : 0; }
    bool counts_cpu() const { return first_cpu_ >= 0; }
    // The time left of `budget` seconds of CPU time and of `idle_limit` seconds without any:
    // zero or less once either is spent.
    double left(double budget, double idle_limit) const {
        return std::min(budget - spent(), idle_limit - idle());
    }

  private:
    static double now() {
        using seconds = std::chrono::duration<double>;
        return std::chrono::duration_cast<seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    long long pid_;
    double since_, looked_, cpu_, first_cpu_, idle_ = 0;
};

// Whether a child that ended by `signal` crashed on its own, as damage in a file makes HDF5,
// Netgen or the geometry kernel crash; any other signal came from outside (the out-of-memory
// killer's SIGKILL, a SIGTERM) before it finished, which says nothing of what it read.
inline bool crash_signal(int signal) {
    for (int crash : {SIGSEGV, SIGABRT, SIGFPE, SIGILL
#ifdef SIGBUS
                      , SIGBUS
#endif
#ifdef SIGTRAP
                      , SIGTRAP
#endif
         })
        if (signal == crash) return true;
    return false;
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
