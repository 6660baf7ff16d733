// The interpreter's exit and vantle's calls in other threads.
//
// At exit the interpreter ends daemon threads where they are: one that takes the GIL back after
// the exit handlers ran is unwound by the C library, and one unwound inside vantle's, NGSolve's,
// HDF5's or OpenCascade's C++ code ends the process (a `noexcept` frame aborts it) or drops Python
// references without the GIL. So each of vantle's calls that lets the GIL go or does such work
// counts its thread from its first step to its last, and the exit waits, before any `atexit`
// handler runs (h5py's tears its type conversion down), until no other thread is counted. Once
// the exit began, another thread's counted call raises SystemExit (which ends a thread quietly)
// at its entry, and a study stops at its next section or turn.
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

// Whether the interpreter's exit began in another thread than the calling one.
bool stops_for_exit();

// The counted call's guard, for the bindings of entry points:
// `.method("save", &save, core::counted(), py::arg("path"), ...)`.
struct Counted {
    Counted() { enter_call(); }
    ~Counted() { leave_call(); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};
using counted = py::call_guard<Counted>;

}  // namespace vantle::core
