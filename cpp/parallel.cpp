// Parallel sections: NGSolve's work inside a block (assembly, factorisation, solves) runs on its
// task manager with the thread count of a study's settings.
//
// NGSolve takes its thread count when a task manager starts, and a task manager entered inside a
// running one does nothing. So only a section that finds no task manager running sets the count
// and starts one; a section inside a running task manager (its own, a sweep's, the host's) leaves
// both alone and reports the count already in use.
//
// NGSolve's task manager and its sparse factorisations serve one host thread at a time: two host
// threads doing NGSolve work at once, in task managers or not, hang or end the process. So the
// sections of different host threads take turns: each holds one process-wide re-entrant lock
// from its entry to its exit, waited for with the interpreter's lock released (the other
// thread's study, its callbacks included, goes on meanwhile). A section nested in the same
// thread takes the lock again at once and goes on as before.
//
// vantle's NGSolve work outside studies (result fields, export, model builds, loading) takes the
// same turn without touching the count (`_turn`).
//
// The count is the host's setting for the whole process, so the sections that set it share one
// record, kept under the same lock: the host's value, taken when the first of them opens, and the
// sections still open, with their threads, in the order they opened. A section that closes sets
// the count of its thread's last one still open, else the host's value, which the last one out
// puts back for good, however it is left.
//
// A callable of the host's (a progress callable, a hook) runs outside the turn (`_outside_turn`):
// the thread stops the task manager its sections started, puts the host's count back, lets the
// turn go with all its levels, and after the callable takes it back, sets its count and starts
// its task manager again. So a callable may wait for another thread that is starting a study.
// Taking the turn back is a wait like any other: in steps between which signals are checked (and
// an interrupt the callable's code kept is raised), ended by the interpreter's exit. An interrupt
// on its way out of the callable, or one that ends that wait, takes the turn back only if it is
// free; else the thread gives it up: its sections' records go, and the ways out of its scopes
// that held the turn touch neither NGSolve nor the turn (each pays off one level the thread gave
// up), so the interrupt reaches the caller at once, however long another thread holds the turn.
//
// Netgen's meshing of an OCC geometry runs on OpenCascade's thread pool, whose threads start
// with the first meshing that shares out work and stay for the process. A forked child has the
// pool without its threads, and its meshing waits for them for ever: vantle remembers that its
// own meshing started them, and in a child forked after that refuses its meshing, naming the
// fork and the cure.
//
// A fork never waits (a wait in a fork hook meets the locks other modules' hooks took first,
// and Python only reports an interrupt raised there). The child's copy of the turn tells whether
// another thread held it when the process was copied: then, or when the forking thread's own
// sections ran a task manager (whose worker threads the child lacks), NGSolve's state in the
// child is that work half done, and the child's NGSolve work of vantle is refused, naming the
// fork and the cure. A child forked while no such work ran takes up where the parent was, the
// other threads' sections forgotten. NGSolve keeps its running task manager per thread, so such
// a child has none running.
//
// When the interpreter ends (at vantle's `atexit` handler, which runs before h5py's:
// core/exit.hpp), other threads' studies stop at their next step (SystemExit, which ends a
// thread silently, a thread waiting for the turn or back from a callable included) and the exit
// waits until none is left inside vantle's code: the interpreter ends daemon threads where they
// are, and one ended inside vantle's or NGSolve's C++ ends the process. A section's block is the
// program's own code, which the exit does not wait for (a service loop waiting on a queue would
// hold it for ever): a daemon thread there is left to Python, and its next vantle call stops it.
#include "core/exit.hpp"
#include "core/ngs.hpp"
#include "core/numbers.hpp"
#include "core/pause.hpp"
#include "core/processes.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;

namespace {

// The turn; the sections that have set NGSolve's count and are still open (the turn holder's, and
// those of threads that let it go for a callable), with the host's value; the holder's task
// manager.
struct Record {
    std::uint64_t section;
    long count;
    unsigned long thread;  // PyThread_get_thread_ident() of the section's thread
};

struct State {
    py::object turn;  // threading.RLock, held by the thread whose sections are open
    std::vector<Record> open;  // oldest first
    py::object hosts_threads;  // the host's configured count while any section is open
    py::object manager;  // the task manager the sections of the turn's holder started, if any
    std::vector<unsigned long> given_up;  // a thread per level of the turn it let go for a
                                          // callable and did not take back
    std::uint64_t next_section = 0;
    bool forked_mid_work = false;   // this process was forked in the middle of NGSolve work
    bool occ_pool_started = false;  // vantle's meshing started OpenCascade's pool's threads
    bool occ_pool_absent = false;   // forked after that: the pool has no threads here
};
State& state() { return core::module_state<State>(); }

const py::object& os_module() { return VANTLE_CACHED(py::object(py::module_::import("os"))); }

// The cores this process may run on, which a container or an affinity mask can limit below the
// machine's count.
long usable_cores() {
    const py::object& os = os_module();
    py::object count = py::none();
    if (py::hasattr(os, "process_cpu_count"))
        count = os.attr("process_cpu_count")();
    else if (py::hasattr(os, "sched_getaffinity"))
        count = py::int_(py::len(os.attr("sched_getaffinity")(0)));
    else
        count = os.attr("cpu_count")();
    return count.is_none() ? 1 : std::max(1L, count.cast<long>());
}

// The largest count a section takes. NGSolve's task manager gives every thread a busy worker
// and a local heap of its own (100 MB of address space each), so a count far beyond the cores
// only costs memory and waiting, and a large one is a hang or an allocation failure in the
// middle of a solve. Four threads per core of the machine, and never fewer than 16, leave room
// for counts chosen on purpose above the cores (a script written for a larger machine).
long most_threads() {
    py::object cores = os_module().attr("cpu_count")();
    long machine = cores.is_none() ? 1 : std::max(1L, cores.cast<long>());
    return std::max(16L, 4 * machine);
}

// The count of a setting: None one thread, 0 every usable core, else a count from 1 to
// most_threads(). A truth value, a float (even 4.0), a text or a list is no count.
long resolve(py::handle num_threads) {
    if (num_threads.is_none()) return 1;
    long most = most_threads();
    std::string allowed = "num_threads must be None (one thread), 0 (every core) or a count of "
                          "threads from 1 to " + std::to_string(most) + ", got ";
    if (!core::is_integer(num_threads))
        throw py::type_error(allowed + core::shown(num_threads).cast<std::string>());
    py::object count = py::reinterpret_steal<py::object>(PyNumber_Index(num_threads.ptr()));
    if (!count) throw py::error_already_set();
    if (count < py::int_(0) || count > py::int_(most))
        throw py::value_error(allowed + core::shown(num_threads).cast<std::string>());
    long n = count.cast<long>();
    return n == 0 ? usable_cores() : n;
}

// The thread count of a running task manager; outside one NGSolve reports a single thread.
long running_threads() { return ngs::call("GetNumThreads").cast<long>(); }

// The count the host has configured, which NGSolve only reports from inside a task manager: a
// short one is started to read it.
py::object configured_threads() {
    py::object threads;
    core::with_context(ngs::call("TaskManager"), [&](py::object) {
        threads = ngs::call("GetNumThreads");
        return py::none();
    });
    return threads;
}

constexpr const char* kForkedMidWork =
    "This process was forked while vantle's NGSolve work was under way in the parent (a study, "
    "model build, save or load in another thread, or a study on several threads in the forking "
    "one): its NGSolve state is a copy of that work half done, on which NGSolve work hangs, so "
    "vantle does none here. Start processes that do NGSolve work with the 'spawn' or "
    "'forkserver' start method (multiprocessing.get_context('spawn')), or fork while no vantle "
    "work runs in another thread";

constexpr const char* kOccPoolAbsent =
    "This process was forked after vantle meshed an OCC geometry in the parent: meshing runs on "
    "OpenCascade's thread pool, whose threads are the parent's and absent here, so meshing would "
    "hang. Build the models in the parent before the fork, or start processes that build models "
    "with the 'spawn' or 'forkserver' start method (multiprocessing.get_context('spawn'))";

[[noreturn]] void raise_none(PyObject* type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

bool holds_turn() { return core::truthy(state().turn.attr("_is_owned")()); }

// Whether the calling thread gave its turn up (let go for a callable and not taken back) and
// holds none since: its scopes that held the turn are on their way out without it.
bool turn_given_up() {
    const auto& given_up = state().given_up;
    unsigned long thread = PyThread_get_thread_ident();
    return std::find(given_up.begin(), given_up.end(), thread) != given_up.end() && !holds_turn();
}

// A scope that held the turn lets its level go, or pays off one that its thread gave up.
void end_turn() {
    auto& s = state();
    if (turn_given_up()) {
        unsigned long thread = PyThread_get_thread_ident();
        s.given_up.erase(std::find(s.given_up.begin(), s.given_up.end(), thread));
        return;
    }
    s.turn.attr("release")();
}

// The calling thread opens a study (or a section or turn) and closes it. Opening is a counted
// call (refused once the exit began); the block is the caller's code, counted only where it is
// vantle's, and the way out is let through at exit (core/exit.hpp).
void enter_study() { core::enter_scope(); }
void leave_study() { core::leave_scope(); }

void refuse_if_forked_mid_work() {
    if (state().forked_mid_work) core::raise(PyExc_RuntimeError, py::str(kForkedMidWork));
}

void refuse_if_occ_pool_absent() {
    if (state().occ_pool_absent) core::raise(PyExc_RuntimeError, py::str(kOccPoolAbsent));
}

// Waits for this thread's turn in steps, between which signals are checked
// (core::check_signals); the lock's acquire lets other Python threads run while it waits. A
// thread stops waiting once the interpreter began to end (the turn's holder may be a daemon
// thread in the program's own code, which the exit does not wait for).
void wait_for_turn() {
    while (!core::truthy(state().turn.attr("acquire")(true, core::kWaitStep))) {
        core::pause(0);
        core::stop_if_exiting();
    }
}

// A thread that got the turn once the interpreter began to end gives it back at once.
void take_turn() {
    refuse_if_forked_mid_work();
    wait_for_turn();
    if (core::stops_for_exit()) {
        end_turn();
        raise_none(PyExc_SystemExit);
    }
}

// Sets `count` for a section that opens, the host's value recorded first when none is open. The
// caller holds the turn.
std::uint64_t open_section(long count) {
    auto& s = state();
    if (s.open.empty()) s.hosts_threads = configured_threads();
    ngs::call("SetNumThreads", count);
    std::uint64_t id = s.next_section++;
    s.open.push_back({id, count, PyThread_get_thread_ident()});
    return id;
}

// The count of the calling thread's last section still open, if any.
std::optional<long> own_count() {
    const auto& open = state().open;
    unsigned long thread = PyThread_get_thread_ident();
    auto last = std::find_if(open.rbegin(), open.rend(),
                             [thread](const Record& r) { return r.thread == thread; });
    if (last == open.rend()) return std::nullopt;
    return last->count;
}

// Sets the count of the thread's last section still open, else the host's value (the sections
// left open belong to threads outside the turn, which set their count when they take it back),
// recorded no more when `id` was the last. The caller holds the turn.
void close_section(std::uint64_t id) {
    auto& s = state();
    std::erase_if(s.open, [id](const Record& r) { return r.section == id; });
    if (auto count = own_count()) {
        ngs::call("SetNumThreads", *count);
    } else if (s.hosts_threads) {
        py::object hosts = s.open.empty() ? std::exchange(s.hosts_threads, py::object())
                                          : s.hosts_threads;
        ngs::call("SetNumThreads", hosts);
    }
}

// Starts a task manager with the configured count and keeps it as the turn holder's.
void start_manager() {
    py::object manager = ngs::call("TaskManager");
    manager.attr("__enter__")();
    state().manager = manager;
}

void stop_manager(py::object type, py::object value, py::object trace) {
    py::object manager = std::exchange(state().manager, py::object());
    if (manager) manager.attr("__exit__")(type, value, trace);
}

class Section {
public:
    explicit Section(py::object num_threads) : num_threads_(std::move(num_threads)) {}

    long enter() {
        long wanted = resolve(num_threads_);
        enter_study();
        inside_ = true;
        try {
            take_turn();
        } catch (...) {
            close();
            throw;
        }
        holding_ = true;
        try {
            // With the turn held, a running task manager is this thread's own (an enclosing
            // section's) or one the host started itself.
            long running = running_threads();
            if (running > 1) return running;
            // NGSolve's sparse factorisations start a task manager of their own when none runs,
            // with the configured count (every core unless set): a serial section sets it to one.
            id_ = open_section(wanted);
            if (wanted > 1) {
                start_manager();
                started_ = true;
            }
        } catch (...) {
            close();
            throw;
        }
        return wanted;
    }

    // Never suppresses: the block's exception goes on unchanged. The count is set again after
    // the task manager has stopped (NGSolve ignores a change while one runs), even when stopping
    // it raises. A thread that gave its turn up stopped its task manager when it let the turn go.
    bool exit(py::object type, py::object value, py::object trace) {
        if (std::exchange(started_, false) && !turn_given_up()) {
            try {
                stop_manager(type, value, trace);
            } catch (...) {
                close();
                throw;
            }
        }
        close();
        return false;
    }

private:
    // Puts the count back and hands the turn on, even when putting the count back fails. A turn
    // given up took the thread's records along, and its count is another thread's to set.
    void close() {
        try {
            auto id = std::exchange(id_, std::nullopt);
            if (id && !turn_given_up()) close_section(*id);
        } catch (...) {
            leave();
            throw;
        }
        leave();
    }

    void leave() {
        if (std::exchange(holding_, false)) end_turn();
        if (std::exchange(inside_, false)) leave_study();
    }

    py::object num_threads_;
    bool started_ = false;              // this section started the turn holder's task manager
    std::optional<std::uint64_t> id_;  // this section's entry in the record, while open
    bool holding_ = false;              // this section holds its thread's turn
    bool inside_ = false;               // this section counts as its thread's study
};

// vantle's NGSolve work outside a study: the turn alone, the count left as it is.
class Turn {
public:
    void enter() {
        enter_study();
        try {
            take_turn();
        } catch (...) {
            leave_study();
            throw;
        }
    }
    bool exit(py::object, py::object, py::object) {
        end_turn();
        leave_study();
        return false;
    }
};

// A study's stretch outside its sections (an eigensolver's iterations between its products):
// it counts as the thread's study, without the turn.
class Study {
public:
    void enter() { enter_study(); }
    bool exit(py::object, py::object, py::object) {
        leave_study();
        return false;
    }
};

// A callable of the host's run outside the turn its thread holds. A thread without the turn, or
// inside a task manager the host started itself (which only the host can stop), runs it as it is.
class OutsideTurn {
public:
    void enter() {
        auto& s = state();
        if (!holds_turn() || (!s.manager && running_threads() > 1)) return;
        bool running = bool(s.manager);
        stop_manager(py::none(), py::none(), py::none());
        restart_ = running;
        if (own_count()) ngs::call("SetNumThreads", s.hosts_threads);
        saved_ = s.turn.attr("_release_save")();
    }

    // Checks for signals (an interrupt the callable's code kept is raised here, at its return),
    // then waits for the turn and takes it back. An interrupt (the callable's, or one that ends
    // the wait) is not held up by a wait: the turn is taken back only if it is free. Once the
    // interpreter's exit began, the thread stops here (so does a writer's wait for its lock,
    // which pauses here).
    bool exit(py::object type, py::object, py::object) {
        py::object saved = std::exchange(saved_, py::object());
        bool restart = std::exchange(restart_, false);
        bool interrupted = core::is_interrupt_type(type);
        std::exception_ptr stopped;
        bool waited = false;
        if (!interrupted) {
            try {
                core::check_signals();
                if (saved) {
                    wait_for_turn();
                    waited = true;
                }
            } catch (...) {
                stopped = std::current_exception();
            }
        }
        if (saved) come_back(saved, restart, waited);
        if (stopped) std::rethrow_exception(stopped);
        if (!interrupted) core::stop_if_exiting();
        return false;
    }

private:
    // Takes the turn back with all its levels (`waited`: the first one is held; else only if the
    // turn is free), sets the thread's count and starts its task manager again. A turn another
    // thread holds is given up: the thread's sections' records go (the host's count is set
    // already), and the ways out of its scopes that held the turn pay the levels off.
    static void come_back(py::handle saved, bool restart, bool waited) {
        auto& s = state();
        long levels = saved[py::int_(0)].cast<long>();
        if (!waited && !core::truthy(s.turn.attr("acquire")(false))) {
            unsigned long thread = PyThread_get_thread_ident();
            std::erase_if(s.open, [thread](const Record& r) { return r.thread == thread; });
            s.given_up.insert(s.given_up.end(), static_cast<size_t>(levels), thread);
            return;
        }
        for (long level = 1; level < levels; ++level) s.turn.attr("acquire")(false);  // at once
        if (auto count = own_count()) ngs::call("SetNumThreads", *count);
        if (restart) start_manager();
    }

    py::object saved_;     // the turn's levels and owner while it is let go
    bool restart_ = false;  // a task manager of this thread's sections was stopped
};

// A forked child has only the thread that forked, and no wait happens around the fork. A
// non-blocking acquire of the copied turn fails only when another (now absent) thread held it:
// the child then takes a fresh turn and forgets that thread's task manager, which it must not
// stop. Either that or a task manager of the forking thread's own sections (without its worker
// threads in the child) leaves NGSolve mid-work, and the child refuses NGSolve work. The other
// threads' sections (let go for a callable, or holding the turn) are forgotten, and in a sound
// child the host's count is set back when none of the forking thread's is left. OpenCascade's
// pool, if vantle's meshing started it, is here without its threads.
void after_fork_in_child() {
    auto& s = state();
    if (core::truthy(s.turn.attr("acquire")(false))) {
        end_turn();
    } else {
        s.turn = core::import_attr("threading", "RLock")();
        s.forked_mid_work = true;
    }
    if (s.manager) {
        s.manager.release();  // another thread's, or this one's without its workers
        s.forked_mid_work = true;
    }
    s.occ_pool_absent = s.occ_pool_started;
    // The pool's destructor, an exit handler of the C library, joins its threads, absent here.
    if (s.occ_pool_started) core::end_forked_child_with_status();
    unsigned long thread = PyThread_get_thread_ident();
    std::erase_if(s.open, [thread](const Record& r) { return r.thread != thread; });
    std::erase_if(s.given_up, [thread](unsigned long other) { return other != thread; });
    if (s.open.empty() && s.hosts_threads && !s.forked_mid_work)
        ngs::call("SetNumThreads", std::exchange(s.hosts_threads, py::object()));
}

// A context manager class of `Scope`'s enter and exit.
template <class Scope>
void bind_scope(py::module_& m, const char* name, const char* doc) {
    py::class_<Scope>(m, name, doc)
        .def("__enter__", &Scope::enter)
        .def("__exit__", &Scope::exit, py::arg("exc_type"), py::arg("exc_value"),
             py::arg("traceback"));
}

}  // namespace

VANTLE_MODULE(parallel, m) {
    m.doc() = "Parallel sections: NGSolve's task manager with a study's thread count.";
    py::module_::import("ngsolve");
    state().turn = core::import_attr("threading", "RLock")();
    const py::object& os = os_module();
    if (py::hasattr(os, "register_at_fork"))
        os.attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(after_fork_in_child));
    core::stops_for_exit();  // the exit's wait is in place from the first import on

    bind_scope<Section>(m, "_ParallelSection",
                        "One parallel section; entering gives the thread count in use.");

    m.def(
        "parallel_section",
        [](py::object num_threads) { return Section(std::move(num_threads)); },
        py::arg("num_threads"),
        "with parallel_section(num_threads) as threads: runs NGSolve's work in the block on its "
        "task manager with resolve_threads(num_threads) threads (None: serially). Sections of "
        "different threads take turns: one waits, letting other threads run, until another "
        "thread's section has closed. Inside a running task manager the section changes nothing "
        "and gives the count in use. The last section to close puts the host's count back. "
        "Exceptions of the block pass out unchanged.");
    bind_scope<Turn>(m, "_Turn", "vantle's NGSolve work outside a study, in its turn.");
    bind_scope<OutsideTurn>(m, "_OutsideTurn", "A callable of the host's, outside the turn.");
    m.def(
        "_turn", [] { return Turn(); },
        "with _turn(): the block waits for other threads' sections to close and holds the turn "
        "(re-entrant in its thread); NGSolve's thread count is left as it is.");
    bind_scope<Study>(m, "_Study", "A study's stretch outside its sections.");
    m.def(
        "_study", [] { return Study(); },
        "with _study(): the block is part of a study of this thread (outside its sections): the "
        "interpreter's exit waits for it, and it is not entered once the interpreter is ending.");
    m.def(
        "_outside_turn", [] { return OutsideTurn(); },
        "with _outside_turn(): a thread that holds the turn stops its sections' task manager, "
        "puts the host's count back and lets the turn go for the block, then checks for "
        "signals, waits for the turn (ending the wait for a signal's exception, and at exit) "
        "and goes on with its count. On an interrupt's way out it takes the turn back only if "
        "it is free; else its scopes are left without it.");
    m.def(
        "_holds_turn", [] { return state().turn.attr("_is_owned")(); },
        "Whether the calling thread holds the turn: a section or other NGSolve work of vantle is "
        "open in it (other threads' wait for it).");
    m.def("_refuse_if_forked_mid_work", &refuse_if_forked_mid_work,
          "Raises the RuntimeError that vantle's NGSolve work gives in a process forked in the "
          "middle of such work (which the turn refuses); returns None elsewhere.");
    m.def("_refuse_if_occ_pool_absent", &refuse_if_occ_pool_absent,
          "Called before vantle meshes an OCC geometry: raises a RuntimeError in a process forked "
          "after vantle's meshing started OpenCascade's thread pool, whose threads are absent "
          "there.");
    m.def(
        "_occ_pool_started", [] { state().occ_pool_started = true; },
        "Records that vantle's meshing started threads of OpenCascade's pool in this process.");
    m.def(
        "resolve_threads", [](py::object num_threads) { return resolve(num_threads); },
        py::arg("num_threads"),
        "The thread count of a section with this setting: 1 for None, every usable core for 0, "
        "else the count itself; TypeError for anything but None or an integer (a truth value "
        "included), ValueError for a negative count or one above four threads per core of the "
        "machine (at least 16).");
}
