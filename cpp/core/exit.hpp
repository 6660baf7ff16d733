// The interpreter's exit and vantle's calls in other threads.
//
// At exit the interpreter ends daemon threads where they are: one that takes the GIL back after
// the exit handlers ran is unwound by the C library, and one unwound inside vantle's, NGSolve's,
// HDF5's or OpenCascade's C++ code ends the process (a `noexcept` frame aborts it) or drops Python
// references without the GIL. Any C++ call may let the GIL go (a cached value's first lookup, a
// Python callback, NGSolve work), so every call of a vantle function counts its thread from its
// first step to its last: the module entry point binds the count into each of the module's
// functions (`count_module`), and each module's initialisation counts as well. The exit waits,
// before any `atexit` handler runs (h5py's tears its type conversion down), until no other
// thread is counted. Once the exit began, another thread's call raises SystemExit (which ends a
// thread quietly) at its entry, and a study stops at its next section or turn; a way out
// (`__exit__`) of a thread already inside goes on, and so does a module's initialisation until
// the wait is over.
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

// Whether the interpreter's exit began in another thread than the calling one.
bool stops_for_exit();
// Stops the calling thread there, as a study stops at its next step: SystemExit, which ends a
// thread quietly.
void stop_if_exiting();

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
