#include "core/exit.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vantle::core {

namespace {

// The process's count, kept by the module that made it.
struct Count {
    bool ending = false;       // the interpreter's exit began
    unsigned long ender = 0;   // the thread ending it, whose calls go on
    std::vector<unsigned long> inside;  // a thread per counted call it is in
    py::object shutdown;  // threading._shutdown as it was
    py::object sleep;
};
Count& count() { return module_state<Count>(); }

// The count's functions, of the module that keeps it, handed to the others as plain functions.
struct Calls {
    int (*enter)();  // -1 with SystemExit set
    void (*leave)();
    int (*stopping)();
};
constexpr const char* kCapsule = "vantle._exit_calls";

int stopping_here() {
    const auto& c = count();
    return c.ending && PyThread_get_thread_ident() != c.ender;
}

int enter_here() {
    if (stopping_here()) {
        PyErr_SetNone(PyExc_SystemExit);
        return -1;
    }
    count().inside.push_back(PyThread_get_thread_ident());
    return 0;
}

void leave_here() {
    auto& inside = count().inside;
    auto last = std::find(inside.rbegin(), inside.rend(), PyThread_get_thread_ident());
    if (last != inside.rend()) inside.erase(std::next(last).base());
}

constexpr Calls kCalls{&enter_here, &leave_here, &stopping_here};

// Ctrl-C while the exit waits: going on would end threads inside vantle's C++ code, and the
// files vantle writes are replaced whole, so the process ends at once, as SIGINT ends it.
[[noreturn]] void end_by_interrupt() {
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);  // borrowed
        if (stream && stream != Py_None) Py_XDECREF(PyObject_CallMethod(stream, "flush", nullptr));
        PyErr_Clear();
    }
    std::fflush(nullptr);
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    std::_Exit(128 + SIGINT);
}

// Whether a thread other than the one ending the interpreter (or the calling one, before the
// exit began) is in a counted call.
bool others_inside() {
    const auto& c = count();
    unsigned long self = c.ending ? c.ender : PyThread_get_thread_ident();
    return std::any_of(c.inside.begin(), c.inside.end(),
                       [&](unsigned long thread) { return thread != self; });
}

// Marks the interpreter as ending and sleeps (other threads run) until no other thread is in a
// counted call: they stop at their next entry, section or turn.
void wait_for_others() {
    auto& c = count();
    if (!c.ending) {
        c.ending = true;
        c.ender = PyThread_get_thread_ident();
    }
    try {
        // A signal another thread received is only seen here: no Python code runs in this loop.
        while (others_inside()) {
            c.sleep(0.002);
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    } catch (py::error_already_set& err) {
        if (err.matches(PyExc_KeyboardInterrupt)) end_by_interrupt();
        throw;
    }
}

// threading._shutdown, which the interpreter's finalisation looks up and calls before any
// `atexit` handler: the `threading` exit hooks run and the non-daemon threads (whose studies
// finish normally) are joined, then the others' counted calls are waited for. A Ctrl-C while the
// non-daemon threads are joined leaves them running: with one of them in a vantle call the
// process ends as for a Ctrl-C in the wait; with none, the interpreter goes on as it would
// without vantle (its exit handlers run).
void shutdown_then_wait() {
    try {
        count().shutdown();
    } catch (py::error_already_set& err) {
        if (err.matches(PyExc_KeyboardInterrupt) && others_inside()) end_by_interrupt();
        wait_for_others();
        throw;
    }
    wait_for_others();
}

// A forked child has only the thread that forked: the others' calls are not its to wait for.
void forget_other_threads() {
    auto& c = count();
    unsigned long thread = PyThread_get_thread_ident();
    std::erase_if(c.inside, [thread](unsigned long other) { return other != thread; });
    if (c.ender != thread) c.ending = false;
}

// The waits are put where the interpreter's exit meets them whatever was imported or registered
// first: around threading._shutdown, and as an `atexit` handler for an exit that does not call
// it (instant once the first has run).
const Calls& keep_count() {
    auto& c = count();
    c.sleep = import_attr("time", "sleep");
    py::module_ threading = py::module_::import("threading");
    c.shutdown = threading.attr("_shutdown");
    threading.attr("_shutdown") = py::cpp_function(&shutdown_then_wait);
    import_attr("atexit", "register")(py::cpp_function(&wait_for_others));
    py::module_ os = py::module_::import("os");
    if (py::hasattr(os, "register_at_fork"))
        os.attr("register_at_fork")(py::arg("after_in_child") =
                                        py::cpp_function(&forget_other_threads));
    return kCalls;
}

// The process's count: this module's copy of the functions of the module that keeps it.
const Calls& calls() {
    static const Calls* found = nullptr;
    if (found) return *found;
    py::module_ package = py::module_::import("vantle");
    if (py::hasattr(package, "_exit_calls")) {
        py::object capsule = package.attr("_exit_calls");
        found = static_cast<const Calls*>(PyCapsule_GetPointer(capsule.ptr(), kCapsule));
        if (!found) throw py::error_already_set();
    } else {
        const Calls& kept = keep_count();
        package.attr("_exit_calls") = py::capsule(&kept, kCapsule);
        found = &kept;
    }
    return *found;
}

}  // namespace

void enter_call() {
    if (calls().enter() != 0) throw py::error_already_set();
}

void leave_call() { calls().leave(); }

bool stops_for_exit() { return calls().stopping() != 0; }

}  // namespace vantle::core
