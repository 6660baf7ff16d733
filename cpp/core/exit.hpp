// The interpreter's exit and vantle's calls in other threads.
//
// At exit the interpreter ends daemon threads where they are: one that takes the GIL back after
// the exit handlers ran is unwound by the C library, and one unwound inside vantle's, NGSolve's,
// HDF5's or OpenCascade's C++ code ends the process (a `noexcept` frame aborts it) or drops Python
// references without the GIL. Any C++ call may let the GIL go (a cached value's first lookup, a
// Python callback, NGSolve work), so every call of a vantle function counts its thread from its
// first step to its last: the module entry point binds the count into each of the module's
// functions (`count_module`), and each module's initialisation counts as well.
//
// Python lets daemon threads run until its exit handlers are done, so that a handler may hand
// them work (a service's final save to its writer thread). vantle's own `atexit` handler, which
// runs before h5py's (h5py is imported before it is registered, and `atexit` runs the last
// registered first), is where the exit begins for vantle: it waits until no other thread is
// counted. From then on another thread's call raises SystemExit (which ends a thread quietly) at
// its entry, and a study stops at its next section or turn; a way out (`__exit__`) of a thread
// inside a call or a scope goes on, and so does a module's initialisation until the wait is over.
// A thread whose scope's block runs the program's own code (a parallel section around a service
// loop) is in no vantle code there: the exit does not wait for it, as Python does not for a
// daemon thread, and its next vantle call stops it.
//
// The count is one for the process, whichever extension module counts: the first module that
// counts keeps it and gives it to the others through the vantle package.
#pragma once

#include "core/interop.hpp"

namespace vantle::core {

// The calling thread enters a counted call (SystemExit once the exit began, in any thread but
// the one ending the interpreter) and leaves it.
void enter_call();
void leave_call();

// Whether the calling thread is in a counted call.
bool in_counted_call();

// The calling thread opens and closes a scope whose block runs the caller's code (a parallel
// section, a turn or a study entered from Python): its way out is let through at exit, and the
// exit does not wait for its block.
void enter_scope();
void leave_scope();

// Whether the interpreter's exit began in another thread than the calling one.
bool stops_for_exit();
// Stops the calling thread there, as a study stops at its next step: SystemExit, which ends a
// thread quietly.
void stop_if_exiting();

// Whether the interpreter's `threading` exit hooks have run (concurrent.futures refuses work from
// then on, so a library that hands work to its thread pools, as Dask's client does, fails) in
// another thread than the calling one, or the exit began; and the stop there, as above. Ahead of
// the exit's beginning by the exit handlers registered after vantle.
bool threads_shut_down();
void stop_if_threads_shut_down();

// A stretch of the calling thread that cannot go on once the `threading` exit hooks ran (a Dask
// sweep's caller, whose Dask they shut down): the exit waits for it right after them, before
// any exit handler runs (Dask's own close its clusters under it), and it stops at its next look
// at `threads_shut_down`. Calls no Python.
struct UntilThreadsShutDown {
    UntilThreadsShutDown();
    ~UntilThreadsShutDown();
    UntilThreadsShutDown(const UntilThreadsShutDown&) = delete;
    UntilThreadsShutDown& operator=(const UntilThreadsShutDown&) = delete;
};

// Refuses, with a RuntimeError naming `path`, a read or write of a result file once h5py has shut
// down in the program's exit (its `atexit` handler has run, which ends its type conversions):
// called before h5py opens any file of vantle.
void refuse_after_h5py_exit(py::handle path);

// The counted call's guard: `.method("save", &save, core::counted(), ...)`. Every binding counts
// already (`count_module`); a guard inside a counted call nests.
struct Counted {
    Counted() { enter_call(); }
    ~Counted() { leave_call(); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};
using counted = py::call_guard<Counted>;

// A binding whose body takes the count itself, given among its extras
// (`m.def("_solve_chunk", &solve_chunk, core::counts_itself(), ...)`): the module's count leaves
// it alone. For the functions another library runs in threads of its own, where SystemExit is
// not a refusal but the end of that library's loop (Dask's tasks and event loop on workers that
// are threads of the host): such a body refuses in its own words once `stops_for_exit()` and
// otherwise holds a `Counted` for its whole run.
struct counts_itself {};

namespace detail {
void mark_counts_itself(const py::detail::function_record* record);
}  // namespace detail

}  // namespace vantle::core

namespace pybind11::detail {
template <>
struct process_attribute<vantle::core::counts_itself>
    : process_attribute_default<vantle::core::counts_itself> {
    static void init(const vantle::core::counts_itself&, function_record* record) {
        vantle::core::detail::mark_counts_itself(record);
    }
};
}  // namespace pybind11::detail
