// The HDF5 files this process has open through h5py, and a forked child's copies of them.
//
// A child forked while another thread reads or writes a result file holds a copy of that file,
// open in HDF5 and in h5py, which nothing in the child ever closes: the thread that would close
// it is not in the child, and its frames are never freed. HDF5's own exit handler (a C `atexit`
// handler registered when h5py loaded it) closes every file still open, after the interpreter
// has gone: through h5py's file-object driver, which calls Python, that ended the child with
// SIGSEGV, and a file open for writing would be flushed into the parent's file. So a child that
// copied such a file ends, once its interpreter has finished, without running the C library's
// exit handlers registered before the fork (HDF5's among them), as `os._exit` ends it, with its
// own exit status; and a staged file refuses every write in any process but the one that made it
// (staged_file.hpp).
#pragma once

#include <cstdio>
#include <cstdlib>

#include "core/processes.hpp"
#include "services/outcome_vault/common.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace vantle::services::outcome_vault {

inline long this_process() {
#ifdef _WIN32
    return _getpid();
#else
    return ::getpid();
#endif
}

// How many files are open through h5py now, counted from before h5py opens one (HDF5 may call
// the file object, letting other threads run, while it opens) until it has closed it. The GIL
// guards the count.
inline long& files_in_flight() {
    static long count = 0;
    return count;
}

struct InFlight {
    InFlight() { ++files_in_flight(); }
    ~InFlight() { --files_in_flight(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

// The fork hook of a child (os.register_at_fork's after_in_child): a child that copied open files
// ends without HDF5 closing them.
inline void drop_files_in_flight() {
    if (files_in_flight() != 0) core::end_forked_child_with_status();
}

}  // namespace vantle::services::outcome_vault
