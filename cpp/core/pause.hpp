// Every wait and polling loop of vantle pauses through `pause`.
//
// A loop of C++ code runs no bytecode, and `time.sleep` checks signals only when a signal
// interrupts it: a signal that arrives between two pauses would stay pending, its handler never
// run, until the loop ends on its own. `pause` checks for signals after every pause, so that a
// handler runs within one pause of its signal, and the exception it raises (KeyboardInterrupt,
// a handler's SystemExit) leaves the wait as it leaves Python code.
#pragma once

#include "core/interop.hpp"

namespace vantle::core {

// Sleeps `seconds` with the GIL let go (other threads run), then runs the handlers of the
// signals that arrived; the exception one raises is thrown as `py::error_already_set`. Only the
// main thread runs signal handlers: in another thread this is a plain pause.
void pause(double seconds);

}  // namespace vantle::core
