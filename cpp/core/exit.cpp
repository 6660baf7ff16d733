#include "core/exit.hpp"

#include <pybind11/detail/function_record_pyobject.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantle::core {

namespace {

// How a call enters the count once the exit began (in a thread other than the ending one).
enum Entry : int {
    kCall = 0,            // refused
    kWayOut = 1,          // `__exit__`: refused only to a thread in no counted call, so that
                          // a section or turn it entered is left
    kInitialisation = 2,  // a module's: refused only once the wait is over (an import under
                          // way is waited for), and no call it makes is refused
};

// The process's count, kept by the module that made it.
struct Count {
    bool ending = false;       // the interpreter's exit began
    bool waited = false;       // and its wait is over
    unsigned long ender = 0;   // the thread ending it, whose calls go on
    std::vector<unsigned long> inside;        // a thread per counted call it is in
    std::vector<unsigned long> initialising;  // a thread per module initialisation it is in
    py::object shutdown;  // threading._shutdown as it was
    py::object sleep;
    std::optional<py::error_already_set> raised;  // the first a signal handler raised at exit
};
Count& count() { return module_state<Count>(); }

// The count's functions, of the module that keeps it, handed to the others as plain functions.
struct Calls {
    int (*enter)(int entry);  // -1 with SystemExit set
    void (*leave)(int entry);
    int (*stopping)();
};
constexpr const char* kCapsule = "vantle._exit_calls";

bool has(const std::vector<unsigned long>& threads, unsigned long thread) {
    return std::find(threads.begin(), threads.end(), thread) != threads.end();
}

void drop_last(std::vector<unsigned long>& threads, unsigned long thread) {
    auto last = std::find(threads.rbegin(), threads.rend(), thread);
    if (last != threads.rend()) threads.erase(std::next(last).base());
}

int stopping_here() {
    const auto& c = count();
    return c.ending && PyThread_get_thread_ident() != c.ender;
}

int enter_here(int entry) {
    auto& c = count();
    unsigned long thread = PyThread_get_thread_ident();
    bool nested = has(c.inside, thread);
    bool refused = stopping_here() && !has(c.initialising, thread) &&
                   (entry == kCall || (entry == kWayOut && !nested) ||
                    (entry == kInitialisation && c.waited && !nested));
    if (refused && entry == kInitialisation) {
        // pybind11 reports it as the ImportError "initialization failed", as Python refuses
        // concurrent.futures' first import once its exit began.
        PyErr_SetString(PyExc_SystemExit, "the interpreter is ending: no module of vantle "
                                          "is imported in another thread any more");
        return -1;
    }
    if (refused) {
        PyErr_SetNone(PyExc_SystemExit);
        return -1;
    }
    c.inside.push_back(thread);
    if (entry == kInitialisation) c.initialising.push_back(thread);
    return 0;
}

// Calls no Python: a thread's forced unwinding leaves its calls without the GIL.
void leave_here(int entry) {
    auto& c = count();
    unsigned long thread = PyThread_get_thread_ident();
    drop_last(c.inside, thread);
    if (entry == kInitialisation) drop_last(c.initialising, thread);
}

constexpr Calls kCalls{&enter_here, &leave_here, &stopping_here};

// Flushes Python's and the C library's standard streams.
void flush_streams() {
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);  // borrowed
        if (stream && stream != Py_None) Py_XDECREF(PyObject_CallMethod(stream, "flush", nullptr));
        PyErr_Clear();
    }
    std::fflush(nullptr);
}

// Ctrl-C while the exit waits: going on would end threads inside vantle's C++ code, and the
// files vantle writes are replaced whole, so the process ends at once, as SIGINT ends it.
[[noreturn]] void end_by_interrupt() {
    flush_streams();
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    std::_Exit(128 + SIGINT);
}

// An exception a signal handler raised during the exit (a SIGTERM handler's `sys.exit(3)`):
// giving up the wait would end threads inside vantle's C++ code, so it goes on, and the first
// such exception ends the process once the exit is done. A KeyboardInterrupt ends it at once.
void keep(const py::error_already_set& err) {
    if (err.matches(PyExc_KeyboardInterrupt)) end_by_interrupt();
    auto& raised = count().raised;
    if (!raised) raised = err;
}

// The status an exception asks for, as the program's own uncaught one gives it: SystemExit's
// code (None 0, an int itself, anything else printed to stderr and 1), any other exception
// reported as Python reports an uncaught one, and 1.
int status_of(py::error_already_set& err) {
    if (!err.matches(PyExc_SystemExit)) {
        err.restore();
        PyErr_PrintEx(0);
        return 1;
    }
    py::object code = err.value().attr("code");
    if (code.is_none()) return 0;
    if (PyLong_Check(code.ptr())) {
        long status = PyLong_AsLong(code.ptr());
        PyErr_Clear();
        return static_cast<int>(status);
    }
    PyObject* stream = PySys_GetObject("stderr");  // borrowed
    if (stream && stream != Py_None && PyFile_WriteObject(code.ptr(), stream, Py_PRINT_RAW) == 0)
        PyFile_WriteString("\n", stream);
    PyErr_Clear();
    return 1;
}

int& asked_status() {
    static int status = 0;
    return status;
}

// The interpreter's finalisation sets the process's status before it starts and lets nothing
// change it, so the asked status is given at its very end, after everything else it does
// (the exit handlers, h5py's included, and the modules' teardown), as the program's own exit
// would: the C library's exit handlers run as they would after `main`.
void end_with_asked_status() {
    std::fflush(nullptr);
    std::exit(asked_status());
}

// After the wait: the exception kept from a signal handler is reported as Python would and the
// process ends with its status. A subinterpreter's end is its host's to decide.
void end_as_asked() {
    auto& raised = count().raised;
    if (!raised) return;
    py::error_already_set err = *std::exchange(raised, std::nullopt);
    asked_status() = status_of(err);
    flush_streams();
    static bool registered = false;
    if (!registered && PyInterpreterState_Get() == PyInterpreterState_Main())
        registered = Py_AtExit(&end_with_asked_status) == 0;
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
    // A signal another thread received is only seen here: no Python code runs in this loop.
    while (others_inside()) {
        try {
            c.sleep(0.002);
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        } catch (py::error_already_set& err) {
            keep(err);
        }
    }
    c.waited = true;
    end_as_asked();
}

// threading._shutdown, which the interpreter's finalisation looks up and calls before any
// `atexit` handler: the `threading` exit hooks run and the non-daemon threads (whose studies
// finish normally) are joined, then the others' counted calls are waited for. A signal
// handler's exception while the non-daemon threads are joined leaves them running, as Python
// does, and is kept as in the wait. A Ctrl-C there with one of them in a vantle call ends the
// process as in the wait; with none, the interpreter goes on as it would without vantle (its
// exit handlers run).
void shutdown_then_wait() {
    try {
        count().shutdown();
    } catch (py::error_already_set& err) {
        if (err.matches(PyExc_KeyboardInterrupt) && !others_inside()) {
            wait_for_others();
            throw;
        }
        keep(err);
    }
    wait_for_others();
}

// A forked child has only the thread that forked: the others' calls are not its to wait for.
void forget_other_threads() {
    auto& c = count();
    unsigned long thread = PyThread_get_thread_ident();
    auto others = [thread](unsigned long other) { return other != thread; };
    std::erase_if(c.inside, others);
    std::erase_if(c.initialising, others);
    if (c.ender != thread) c.ending = c.waited = false;
}

// The waits are put where the interpreter's exit meets them whatever was imported or registered
// first: around threading._shutdown, and as an `atexit` handler for an exit that does not call
// it (instant once the first has run). None of these functions is counted.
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

void enter(Entry entry) {
    if (calls().enter(entry) != 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Counted bindings: each record of a module's pybind11 functions gets an implementation that
// counts the call around the one pybind11 made. The call enters before its arguments are
// converted (pybind11 matches only their number first) and leaves on every way out, a forced
// unwinding included.

using Impl = py::handle (*)(py::detail::function_call&);

// This module's counted records, with the implementations pybind11 made for them.
struct Originals {
    std::unordered_map<const py::detail::function_record*, Impl> of;
};
Originals& originals() { return module_state<Originals>(); }

template <Entry entry>
py::handle counted_impl(py::detail::function_call& call) {
    Impl original = originals().of.at(&call.func);
    enter(entry);
    struct Leave {
        ~Leave() { calls().leave(entry); }
    } leave;
    return original(call);
}

bool is_counted(Impl impl) {
    return impl == &counted_impl<kCall> || impl == &counted_impl<kWayOut>;
}

}  // namespace

void enter_call() { enter(kCall); }

void leave_call() { calls().leave(kCall); }

bool stops_for_exit() { return calls().stopping() != 0; }

namespace detail {
void enter_initialisation() { enter(kInitialisation); }
void leave_initialisation() { calls().leave(kInitialisation); }
}  // namespace detail

void count_calls(py::handle function) {
    py::detail::function_record* rec = nullptr;
    if (!detail::pybind11_function(function, &rec)) return;
    for (; rec; rec = rec->next) {
        if (is_counted(rec->impl)) continue;
        originals().of.emplace(rec, rec->impl);
        bool way_out = rec->name && std::strcmp(rec->name, "__exit__") == 0;
        rec->impl = way_out ? &counted_impl<kWayOut> : &counted_impl<kCall>;
    }
}

void count_module(py::module_ module) {
    py::object name = module.attr("__name__");
    auto own = [&](py::handle obj) {
        return py_equal(py::getattr(obj, "__module__", py::none()), name);
    };
    std::unordered_set<PyObject*> classes;
    std::function<void(py::handle)> count_member = [&](py::handle member) {
        if (PyType_Check(member.ptr())) {
            if (!own(member) || !classes.insert(member.ptr()).second) return;
            for (py::handle inner : member.attr("__dict__").attr("values")()) count_member(inner);
        } else if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
            for (const char* part : {"fget", "fset", "fdel"}) count_calls(member.attr(part));
        } else {
            count_calls(member);
        }
    };
    for (auto item : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) {
        py::handle value = item.second;
        if (own(value)) count_member(value);
    }
}

}  // namespace vantle::core
