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
// The count is the host's setting for the whole process, so the sections that set it share one
// record, kept under the same lock: the host's value, taken when the first of them opens, and the
// sections still open, in the order they opened. A section that closes sets the count of the
// last one still open, and the last one out puts the host's value back, however it is left.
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

// The turn of the host thread whose sections are open, and the sections of that thread that have
// set NGSolve's count and are still open, with the host's value.
struct State {
    py::object turn;  // threading.RLock, held by the thread whose sections are open
    std::vector<std::pair<std::uint64_t, long>> open;  // (section, its count), oldest first
    py::object hosts_threads;  // the host's configured count while any section is open
    std::uint64_t next_section = 0;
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

// Sets `count` for a section that opens, the host's value recorded first when none is open. The
// caller holds the turn.
std::uint64_t open_section(long count) {
    auto& s = state();
    if (s.open.empty()) s.hosts_threads = configured_threads();
    ngs::call("SetNumThreads", count);
    std::uint64_t id = s.next_section++;
    s.open.emplace_back(id, count);
    return id;
}

// Sets the count of the last section still open, or the host's value when `id` was the last. The
// caller holds the turn.
void close_section(std::uint64_t id) {
    auto& s = state();
    std::erase_if(s.open, [id](const auto& entry) { return entry.first == id; });
    if (!s.open.empty()) {
        ngs::call("SetNumThreads", s.open.back().second);
    } else if (s.hosts_threads) {
        ngs::call("SetNumThreads", std::exchange(s.hosts_threads, py::object()));
    }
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
                py::object manager = ngs::call("TaskManager");
                manager.attr("__enter__")();
                manager_ = manager;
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
        if (manager_) {
            py::object manager = std::exchange(manager_, py::object());
            try {
                manager.attr("__exit__")(type, value, trace);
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
    py::object manager_;                // the task manager this section started, if any
    std::optional<std::uint64_t> id_;  // this section's entry in the record, while open
    bool holding_ = false;              // this section holds its thread's turn
};

}  // namespace

VANTLE_MODULE(parallel, m) {
    m.doc() = "Parallel sections: NGSolve's task manager with a study's thread count.";
    py::module_::import("ngsolve");
    state().turn = core::import_attr("threading", "RLock")();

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
    m.def(
        "_holds_turn", [] { return state().turn.attr("_is_owned")(); },
        "Whether the calling thread has a section open (other threads' sections wait for it).");
    m.def(
        "resolve_threads", [](py::object num_threads) { return resolve(num_threads); },
        py::arg("num_threads"),
        "The thread count of a section with this setting: 1 for None, every usable core for 0, "
        "else the count itself; TypeError for anything but None or an integer (a truth value "
        "included), ValueError for a negative count or one above four threads per core of the "
        "machine (at least 16).");
}
