// Every wait and polling loop of vantle pauses through `pause`.
//
// A loop of C++ code runs no bytecode, and `time.sleep` checks signals only when a signal
// interrupts it: a signal that arrives between two pauses would stay pending, its handler never
// run, until the loop ends on its own. `pause` checks for signals after every pause, so that a
// handler runs within one pause of its signal, and the exception it raises (KeyboardInterrupt,
// a handler's SystemExit) leaves the wait as it leaves Python code. A blocking call with a
// timeout of its own (a child's `communicate`, a lock's `acquire`) is made in steps of
// `kWaitStep` with a `pause(0)` between them.
//
// An exception a handler raises where vantle may not let it through (a catch-all that lets a
// lock go, a destructor, a weak reference's callback that Python reports as "Exception ignored")
// is kept with `keep_for_caller`, and raised at the thread's next check for signals (its next
// pause, a study's next step) or, failing that, by its outermost vantle call on its way out
// (core/exit.cpp): a kept interrupt reaches the caller as soon as a direct one would.
#pragma once

#include <functional>

#include "core/interop.hpp"

namespace vantle::core {

// The longest step of a blocking call between two checks for signals.
inline constexpr double kWaitStep = 0.05;

// Sleeps `seconds` with the GIL let go (other threads run), then checks for signals
// (`check_signals`). Only the main thread runs signal handlers: in another thread this is a plain
// pause but for an interrupt kept in that thread.
void pause(double seconds);

// Raises the interrupt kept for the calling thread in its vantle call, if any, else runs the
// handlers of the signals that arrived; the exception is thrown as `py::error_already_set`. A
// study checks at each step (a sweep's point, a distributed sweep's chunk, the return of a host's
// callable), where a direct signal's exception would leave it too.
void check_signals();

// Takes the Python lock `lock` (a threading.Lock or RLock) in steps of `kWaitStep` with a
// `pause(0)` between them. `with lock:` (or its `__enter__`, or `acquire()`) would wait for good
// with no check for signals: a signal's handler would not run until another thread let it go.
void acquire(py::handle lock);

// A child process started with subprocess.Popen is polled, waited for, read and killed here,
// never through Popen's own methods: they take a lock of the Popen object that an exception a
// signal handler raises at the wrong moment inside them leaves held (CPython checks for signals
// between the lock's acquire and the block that releases it), after which no wait for that child
// ever ends. These make only system calls between pauses, and set the Popen's `returncode` once
// the child is collected, as Popen would.

// `child.communicate()` for a child whose standard input is not a pipe, in steps: its (stdout,
// stderr) as bytes (None for a stream that is not a pipe), read until both are closed and the
// child ended; or subprocess.TimeoutExpired once `seconds` are up, the child left running.
py::object communicate(py::handle child, double seconds);

// The same, with the time left asked of `left_now` at each step: TimeoutExpired once it says none
// (zero or less), the child left running. A limit that is no clock's (a child's CPU time) decides.
py::object communicate_while(py::handle child, const std::function<double()>& left_now);

// `child.poll()`: the child's exit status (negative: the signal that ended it) once it ended,
// collecting it; None while it runs.
py::object poll_child(py::handle child);

// `child.wait()`, in steps.
void wait_for_child(py::handle child);

// `child.kill()`: SIGKILL, unless the child was already collected.
void kill_child(py::handle child);

// Whether the exception type `type` is what a signal handler raises to stop the program
// (KeyboardInterrupt, SystemExit): the kind no catch-all of vantle may drop.
bool is_interrupt_type(py::handle type);

// Inside a catch-all that may not throw: keeps an interrupt for the calling thread's outermost
// vantle call to raise on its way out, and tells whether it did (false outside any vantle call
// and for any other error, which the catch-all drops as before).
bool keep_for_caller(py::error_already_set& err) noexcept;

// For a vantle call that has done what it was asked (a file saved) when an interrupt may still
// end it: `note` is added (PEP 678) to the interrupt that leaves the thread's outermost vantle
// call, raised there or kept, so that its caller learns it; the notes go with that call's end.
// Outside any vantle call it does nothing.
void note_for_interrupt(py::str note);

// Clears the Python error set, where a failure of the host's code (a __hash__, a __float__) is an
// answer of a check; an interrupt a signal handler raised in that code is thrown instead.
void clear_error();

// `with lock: return body()`, the lock taken with `acquire` and let go however the body is left.
template <typename Body>
py::object holding(py::handle lock, Body&& body) {
    acquire(lock);
    struct Release {
        py::handle lock;
        ~Release() {
            try {
                lock.attr("release")();
            } catch (py::error_already_set& err) {
                keep_for_caller(err);
            }
        }
    } release{lock};
    return py::object(body());
}

namespace detail {
// Keeps the exception instance `value` as `keep_for_caller` does.
void keep_interrupt(PyObject* value);
// The way out of a thread's outermost vantle call (`result`, or nullptr with the call's error
// set), with the interrupt kept during the call, if any, raised in its place: the call's own
// error becomes its context, and an interrupt the call raises itself goes on instead.
PyObject* with_kept_interrupt(PyObject* result);
// Drops what a counted call entered other than through a binding (a Dask task's) kept, and its
// notes for an interrupt.
void forget_kept_interrupt();
}  // namespace detail

}  // namespace vantle::core
