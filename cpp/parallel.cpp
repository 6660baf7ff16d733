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
// turn go with all its levels, and after the callable takes it back (a wait no interrupt breaks,
// so the turn comes back on every way out), sets its count and starts its task manager again.
// So a callable may wait for another thread that is starting a study.
//
// A fork waits for the turn (`register_at_fork`), so no other thread is inside vantle's NGSolve
// work when the process is copied; the child forgets the other threads' sections. NGSolve keeps
// its running task manager per thread, so the child has none running, unless the forking thread
// itself had one: then the child's copy has no worker threads.
#include "core/ngs.hpp"
#include "core/numbers.hpp"

#include <algorithm>
#include <cstdint>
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
    std::uint64_t next_section = 0;
    bool fork_holds = false;  // a fork of this thread took the turn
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

// Waits for this thread's turn; the lock's acquire lets other Python threads run while it waits
// and gives way to an interrupt.
void take_turn() { state().turn.attr("acquire")(); }
void end_turn() { state().turn.attr("release")(); }

bool holds_turn() { return core::truthy(state().turn.attr("_is_owned")()); }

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
        take_turn();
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
    // it raises.
    bool exit(py::object type, py::object value, py::object trace) {
        if (std::exchange(started_, false)) {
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
    // Puts the count back and hands the turn on, even when putting the count back fails.
    void close() {
        try {
            if (id_) close_section(*std::exchange(id_, std::nullopt));
        } catch (...) {
            if (std::exchange(holding_, false)) end_turn();
            throw;
        }
        if (std::exchange(holding_, false)) end_turn();
    }

    py::object num_threads_;
    bool started_ = false;              // this section started the turn holder's task manager
    std::optional<std::uint64_t> id_;  // this section's entry in the record, while open
    bool holding_ = false;              // this section holds its thread's turn
};

// vantle's NGSolve work outside a study: the turn alone, the count left as it is.
class Turn {
public:
    void enter() { take_turn(); }
    bool exit(py::object, py::object, py::object) {
        end_turn();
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

    // Takes the turn back with all its levels (a wait that nothing interrupts), then sets the
    // thread's count and starts its task manager again.
    bool exit(py::object, py::object, py::object) {
        if (!saved_) return false;
        state().turn.attr("_acquire_restore")(std::exchange(saved_, py::object()));
        if (auto count = own_count()) ngs::call("SetNumThreads", *count);
        if (std::exchange(restart_, false)) start_manager();
        return false;
    }

private:
    py::object saved_;     // the turn's levels and owner while it is let go
    bool restart_ = false;  // a task manager of this thread's sections was stopped
};

// A fork waits for the turn, so that no other thread is inside vantle's NGSolve work when the
// process is copied: the child would inherit that work's locks held (a threaded BLAS call of
// another thread hangs the parent too, as its pool is shut down for the fork under it). The turn
// is let go again on both sides of the fork.
void before_fork() {
    auto& s = state();
    s.fork_holds = false;
    take_turn();
    s.fork_holds = true;
}

void after_fork_in_parent() {
    if (std::exchange(state().fork_holds, false)) end_turn();
}

// A forked child has only the thread that forked. The other threads' sections (let go for a
// callable, or holding the turn when waiting for it failed) are forgotten, with their task
// manager, which is not the child's (NGSolve keeps it per thread), and the host's count is set
// back when none of the forking thread's is left. When another thread held the turn, the child
// takes a fresh one.
void after_fork_in_child() {
    auto& s = state();
    if (std::exchange(s.fork_holds, false)) {
        end_turn();
    } else if (!holds_turn()) {
        s.turn = core::import_attr("threading", "RLock")();
        s.manager.release();  // the other thread's, which the child must not stop
    }
    unsigned long thread = PyThread_get_thread_ident();
    std::erase_if(s.open, [thread](const Record& r) { return r.thread != thread; });
    if (s.open.empty() && s.hosts_threads)
        ngs::call("SetNumThreads", std::exchange(s.hosts_threads, py::object()));
}

}  // namespace

VANTLE_MODULE(parallel, m) {
    m.doc() = "Parallel sections: NGSolve's task manager with a study's thread count.";
    py::module_::import("ngsolve");
    state().turn = core::import_attr("threading", "RLock")();
    const py::object& os = os_module();
    // Hooks run before a fork in the reverse order of their registration: logging's, which takes
    // its module lock (a study's lines may need it while the turn is held), is registered first,
    // so that a fork waits for the turn before it holds that lock, never the other way round.
    py::module_::import("logging");
    if (py::hasattr(os, "register_at_fork"))
        os.attr("register_at_fork")(py::arg("before") = py::cpp_function(before_fork),
                                    py::arg("after_in_parent") = py::cpp_function(after_fork_in_parent),
                                    py::arg("after_in_child") = py::cpp_function(after_fork_in_child));

    py::class_<Section>(m, "_ParallelSection",
                        "One parallel section; entering gives the thread count in use.")
        .def("__enter__", &Section::enter)
        .def("__exit__", &Section::exit, py::arg("exc_type"), py::arg("exc_value"),
             py::arg("traceback"));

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
    py::class_<Turn>(m, "_Turn", "vantle's NGSolve work outside a study, in its turn.")
        .def("__enter__", &Turn::enter)
        .def("__exit__", &Turn::exit, py::arg("exc_type"), py::arg("exc_value"),
             py::arg("traceback"));
    py::class_<OutsideTurn>(m, "_OutsideTurn", "A callable of the host's, outside the turn.")
        .def("__enter__", &OutsideTurn::enter)
        .def("__exit__", &OutsideTurn::exit, py::arg("exc_type"), py::arg("exc_value"),
             py::arg("traceback"));
    m.def(
        "_turn", [] { return Turn(); },
        "with _turn(): the block waits for other threads' sections to close and holds the turn "
        "(re-entrant in its thread); NGSolve's thread count is left as it is.");
    m.def(
        "_outside_turn", [] { return OutsideTurn(); },
        "with _outside_turn(): a thread that holds the turn stops its sections' task manager, "
        "puts the host's count back and lets the turn go for the block, then takes it back on "
        "every way out and goes on with its count.");
    m.def(
        "_holds_turn", [] { return state().turn.attr("_is_owned")(); },
        "Whether the calling thread holds the turn: a section or other NGSolve work of vantle is "
        "open in it (other threads' wait for it).");
    m.def(
        "resolve_threads", [](py::object num_threads) { return resolve(num_threads); },
        py::arg("num_threads"),
        "The thread count of a section with this setting: 1 for None, every usable core for 0, "
        "else the count itself; TypeError for anything but None or an integer (a truth value "
        "included), ValueError for a negative count or one above four threads per core of the "
        "machine (at least 16).");
}
