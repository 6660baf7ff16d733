#include "core/exit.hpp"

#include "core/pause.hpp"

#include <pybind11/detail/function_record_pyobject.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

namespace vantle::core {

namespace {

// How a call enters the count once the exit began (in a thread other than the ending one).
enum Entry {
    kCall,            // refused
    kWayOut,          // `__exit__`: refused only to a thread in no counted call and no
                      // scope, so that a section or turn it entered is left
    kInitialisation,  // a module's: refused only once the wait is over (an import under way
                      // is waited for), and no call it makes is refused
};

// The process's count, made by the first module that counts and shared by all of them (each
// extension module links its own copy of this code, from the same source).
struct Count {
    bool ending = false;       // the interpreter's exit began
    bool waited = false;       // and its wait is over
    bool joined = false;       // threading._shutdown is done (concurrent.futures refuses work)
    unsigned long joiner = 0;  // in this thread
    unsigned long ender = 0;   // the thread ending it, whose calls go on
    std::vector<unsigned long> inside;        // a thread per counted call it is in
    std::vector<unsigned long> initialising;  // a thread per module initialisation it is in
    std::vector<unsigned long> scoped;  // a thread per scope it has open (enter_scope)
    std::vector<unsigned long> until_shutdown;  // a thread per UntilThreadsShutDown it is in
    // Used by the exit's own functions alone, of the module that made the count:
    py::object shutdown;  // threading._shutdown as it was
    std::optional<py::error_already_set> raised;  // the first a signal handler raised at exit
};
constexpr const char* kCapsule = "vantle._exit_count";

Count& find_count();

// Found once per module (when its initialisation counts), so that counting a call is a few
// steps on plain values.
Count& count() {
    static Count* found = nullptr;
    if (!found) found = &find_count();
    return *found;
}

bool has(const std::vector<unsigned long>& threads, unsigned long thread) {
    return std::find(threads.begin(), threads.end(), thread) != threads.end();
}

void drop_last(std::vector<unsigned long>& threads, unsigned long thread) {
    auto last = std::find(threads.rbegin(), threads.rend(), thread);
    if (last != threads.rend()) threads.erase(std::next(last).base());
}

bool stopping_here() {
    const auto& c = count();
    return c.ending && PyThread_get_thread_ident() != c.ender;
}

// Whether the thread's entry is refused, once the exit began in another thread.
bool refused(const Count& c, Entry entry, unsigned long thread) {
    if (has(c.initialising, thread)) return false;
    bool nested = has(c.inside, thread);
    return entry == kCall || (entry == kWayOut && !nested && !has(c.scoped, thread)) ||
           (entry == kInitialisation && c.waited && !nested);
}

// False with SystemExit set when the entry is refused.
bool enter_here(Entry entry) {
    auto& c = count();
    unsigned long thread = PyThread_get_thread_ident();
    bool refuse = c.ending && thread != c.ender && refused(c, entry, thread);
    if (refuse && entry == kInitialisation) {
        // pybind11 raises the ImportError "initialization failed" from it, as Python refuses
        // concurrent.futures' first import once its exit began.
        PyErr_SetString(PyExc_ImportError, "the interpreter is ending: no module of vantle "
                                           "is imported in another thread any more");
        return false;
    }
    if (refuse) {
        PyErr_SetNone(PyExc_SystemExit);
        return false;
    }
    c.inside.push_back(thread);
    if (entry == kInitialisation) c.initialising.push_back(thread);
    return true;
}

// Calls no Python: a thread's forced unwinding leaves its calls without the GIL.
void leave_here(Entry entry) {
    auto& c = count();
    unsigned long thread = PyThread_get_thread_ident();
    drop_last(c.inside, thread);
    if (entry == kInitialisation) drop_last(c.initialising, thread);
}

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

bool others_in(const std::vector<unsigned long>& threads, unsigned long self) {
    return std::any_of(threads.begin(), threads.end(),
                       [&](unsigned long thread) { return thread != self; });
}

// Whether a thread other than the one ending the interpreter (or the calling one, before the
// exit began) is in a counted call.
bool others_inside() {
    const auto& c = count();
    return others_in(c.inside, c.ending ? c.ender : PyThread_get_thread_ident());
}

// Pauses (other threads run) while another thread than the calling one is in `threads`. A
// signal another thread received is only seen here: no Python code runs in this loop.
void wait_while_others_in(const std::vector<unsigned long>& threads) {
    unsigned long self = PyThread_get_thread_ident();
    while (others_in(threads, self)) {
        try {
            pause(0.002);
        } catch (py::error_already_set& err) {
            keep(err);
        }
    }
}

// Marks the interpreter as ending and waits until no other thread is in a counted call: they
// stop at their next entry, section or turn.
void wait_for_others() {
    auto& c = count();
    if (!c.ending) {
        c.ending = true;
        c.ender = PyThread_get_thread_ident();
    }
    wait_while_others_in(c.inside);
    c.waited = true;
    end_as_asked();
}

// threading._shutdown, which the interpreter's finalisation looks up and calls before any
// `atexit` handler: the `threading` exit hooks run and the non-daemon threads (whose studies
// finish normally) are joined; the daemon threads' calls go on, for the exit handlers that run
// before vantle's, but for those that cannot go on once the hooks ran (UntilThreadsShutDown),
// which are waited for here: they stop at their next look, before any exit handler runs. A
// signal handler's exception while the non-daemon threads are joined leaves them running, as
// Python does, and is kept as in the wait. A Ctrl-C there with a daemon thread in a vantle call
// ends the process as in the wait; with none, the interpreter goes on as it would without
// vantle (its exit handlers run).
void join_threads() {
    auto& c = count();
    try {
        c.shutdown();
    } catch (py::error_already_set& err) {
        if (err.matches(PyExc_KeyboardInterrupt) && !others_inside()) throw;
        keep(err);
    }
    c.joined = true;
    c.joiner = PyThread_get_thread_ident();
    wait_while_others_in(c.until_shutdown);
}

// A forked child has only the thread that forked: the others' calls are not its to wait for.
void forget_other_threads() {
    auto& c = count();
    unsigned long thread = PyThread_get_thread_ident();
    auto others = [thread](unsigned long other) { return other != thread; };
    std::erase_if(c.inside, others);
    std::erase_if(c.initialising, others);
    std::erase_if(c.scoped, others);
    std::erase_if(c.until_shutdown, others);
    if (c.ender != thread) c.ending = c.waited = false;
    if (c.joiner != thread) c.joined = false;
}

// Python reports an exception raised in a weak reference's callback or a `__del__` as
// "Exception ignored" and drops it. One a signal handler raised there while the thread is in a
// vantle call (a SIGTERM handler's SystemExit, a KeyboardInterrupt, run in a callback of h5py's
// that a save set off) is kept instead, and the call raises it; anything else goes to the hook
// that was there.
void keep_interrupts_unraised() {
    py::module_ sys = py::module_::import("sys");
    py::object before = sys.attr("unraisablehook");
    sys.attr("unraisablehook") = py::cpp_function([before](py::object unraisable) {
        py::object value = unraisable.attr("exc_value");
        if (is_interrupt_type(unraisable.attr("exc_type")) && !value.is_none() &&
            in_counted_call()) {
            detail::keep_interrupt(value.ptr());
            return;
        }
        before(unraisable);
    });
}

// The wait is an `atexit` handler registered after h5py's (imported here first if it was not
// yet), so that it runs before h5py tears its type conversions down, and after the handlers
// registered once vantle was imported, which may hand work to daemon threads. weakref.finalize
// registers its handler (which runs every finalizer left, a temporary folder's removal among
// them) with its first finalizer, which may be one a vantle call makes: one is made here, so
// that the wait comes first. The joining of the non-daemon threads keeps a signal handler's
// exception. None of these functions is counted.
void keep_count(Count& c) {
    py::module_::import("h5py");
    py::module_ threading = py::module_::import("threading");
    import_attr("weakref", "finalize")(threading, py::cpp_function([] {})).attr("detach")();
    c.shutdown = threading.attr("_shutdown");
    threading.attr("_shutdown") = py::cpp_function(&join_threads);
    import_attr("atexit", "register")(py::cpp_function(&wait_for_others));
    keep_interrupts_unraised();
    py::module_ os = py::module_::import("os");
    if (py::hasattr(os, "register_at_fork"))
        os.attr("register_at_fork")(py::arg("after_in_child") =
                                        py::cpp_function(&forget_other_threads));
}

// The process's count, made and kept (never destroyed: nothing is released after the
// interpreter is gone) by the first module that counts, and handed to the others through the
// vantle package.
Count& find_count() {
    // The package is loaded before any of its modules: taken as it is, not imported again.
    PyObject* loaded = PyImport_GetModule(py::str("vantle").ptr());
    if (!loaded && PyErr_Occurred()) throw py::error_already_set();
    py::object package = loaded ? py::reinterpret_steal<py::object>(loaded)
                                : py::object(py::module_::import("vantle"));
    if (py::hasattr(package, "_exit_count")) {
        py::object capsule = package.attr("_exit_count");
        auto* found = static_cast<Count*>(PyCapsule_GetPointer(capsule.ptr(), kCapsule));
        if (!found) throw py::error_already_set();
        return *found;
    }
    auto* made = new Count;
    keep_count(*made);
    package.attr("_exit_count") = py::capsule(made, kCapsule);
    return *made;
}

void enter(Entry entry) {
    if (!enter_here(entry)) throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Counted bindings: each pybind11 function of a module calls pybind11's dispatcher (which picks
// the overload, converts the arguments and runs it) through one that counts the call around it:
// the call enters before anything is looked at, and leaves on every way out, a forced unwinding
// included.

// pybind11's dispatcher of this extension module, the method every pybind11 function calls.
struct Dispatch : py::cpp_function {
    using py::cpp_function::dispatcher;
};

template <auto Function>
PyCFunction as_method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

// Called by the host, so nothing here throws: the count was found when the module was
// initialised.
template <Entry entry>
PyObject* counted_dispatcher(PyObject* self, PyObject* const* args, size_t nargs,
                             PyObject* names) {
    if (!in_counted_call()) detail::forget_kept_interrupt();  // one a call of no binding kept
    if (!enter_here(entry)) return nullptr;
    PyObject* result = nullptr;
    {
        struct Leave {
            ~Leave() { leave_here(entry); }
        } leave;
        result = Dispatch::dispatcher(self, args, nargs, names);
    }
    // The interrupt a catch-all, a destructor or a callback kept during the call reaches the
    // caller of the thread's outermost one.
    if (in_counted_call()) return result;
    return detail::with_kept_interrupt(result);
}

}  // namespace

void enter_call() { enter(kCall); }

void leave_call() { leave_here(kCall); }

void enter_scope() { count().scoped.push_back(PyThread_get_thread_ident()); }

void leave_scope() { drop_last(count().scoped, PyThread_get_thread_ident()); }

bool stops_for_exit() { return stopping_here(); }

bool in_counted_call() {
    try {
        return has(count().inside, PyThread_get_thread_ident());
    } catch (...) {  // no count: no call
        return false;
    }
}

bool threads_shut_down() {
    const auto& c = count();
    return stopping_here() || (c.joined && PyThread_get_thread_ident() != c.joiner);
}

UntilThreadsShutDown::UntilThreadsShutDown() {
    count().until_shutdown.push_back(PyThread_get_thread_ident());
}

UntilThreadsShutDown::~UntilThreadsShutDown() {
    drop_last(count().until_shutdown, PyThread_get_thread_ident());
}

void stop_if_threads_shut_down() {
    if (!threads_shut_down()) return;
    PyErr_SetNone(PyExc_SystemExit);
    throw py::error_already_set();
}

void stop_if_exiting() {
    if (!stopping_here()) return;
    PyErr_SetNone(PyExc_SystemExit);
    throw py::error_already_set();
}

// h5py's exit handler runs after vantle's wait, so it can only have run once that is over; it
// unregisters h5py's conversions, the one to Python objects among them.
void refuse_after_h5py_exit(py::handle path) {
    if (!count().waited) return;
    py::module_ h5t = py::module_::import("h5py.h5t");
    py::object text = h5t.attr("py_create")(import_attr("h5py", "string_dtype")(),
                                            py::arg("logical") = true);
    if (!h5t.attr("find")(text, h5t.attr("PYTHON_OBJECT")).is_none()) return;
    raise(PyExc_RuntimeError,
          py::str("{} is not read or written: h5py has already shut down at this point of the "
                  "program's exit (its exit handler has run, which ends its type conversions), so "
                  "vantle reads and writes no result file here; an exit handler that reads or "
                  "saves results must be registered after importing vantle (atexit runs the "
                  "handler registered last first)")
              .format(path));
}

namespace detail {
void enter_initialisation() { enter(kInitialisation); }
void leave_initialisation() { leave_here(kInitialisation); }
}  // namespace detail

namespace detail {
// This module's bindings that take the count themselves.
std::vector<const py::detail::function_record*>& counting_themselves() {
    static auto& records = *new std::vector<const py::detail::function_record*>;
    return records;
}
void mark_counts_itself(const py::detail::function_record* record) {
    counting_themselves().push_back(record);
}
}  // namespace detail

void count_calls(py::handle function) {
    py::detail::function_record* rec = nullptr;
    PyObject* f = detail::pybind11_function(function, &rec);
    if (!f) return;
    const auto& own = detail::counting_themselves();
    if (std::find(own.begin(), own.end(), rec) != own.end()) return;
    // Another module's function calls that module's dispatcher, and is counted there.
    PyMethodDef* method = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    if (method->ml_meth != as_method<&Dispatch::dispatcher>()) return;
    bool way_out = rec->name && std::strcmp(rec->name, "__exit__") == 0;
    method->ml_meth = way_out ? as_method<&counted_dispatcher<kWayOut>>()
                              : as_method<&counted_dispatcher<kCall>>();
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
