// Processes known by the id that what they left behind carries in its name (a temporary file, a
// private folder): whether that process still runs decides whether the leftover may go.
#pragma once

#include <cerrno>
#include <climits>

#ifndef _WIN32
#include <signal.h>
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

}  // namespace vantle::core
