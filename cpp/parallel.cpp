// Parallel sections: NGSolve's work inside a block (assembly, factorisation, solves) runs on its
// task manager with the thread count of a study's settings.
//
// NGSolve takes its thread count when a task manager starts, and a task manager entered inside a
// running one does nothing. So only a section that finds no task manager running sets the count
// and starts one; a section inside a running task manager (its own, a sweep's, the host's) leaves
// both alone and reports the count already in use. The count is the host's setting for the whole
// process: a section that sets it puts the host's value back when it is left, however it is left.
#include "core/ngs.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;

namespace {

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

long resolve(py::handle num_threads) {
    if (num_threads.is_none()) return 1;
    py::object count = py::reinterpret_steal<py::object>(PyNumber_Index(num_threads.ptr()));
    if (!count) throw py::error_already_set();
    long n = count.cast<long>();
    if (n < 0)
        throw py::value_error("num_threads must be None, 0 (every core) or a positive count, got " +
                              py::repr(num_threads).cast<std::string>());
    return n == 0 ? usable_cores() : n;
}

// The thread count of a running task manager; outside one NGSolve reports a single thread.
long running_threads() { return ngs::call("GetNumThreads").cast<long>(); }

// The count the host has configured, which NGSolve only reports from inside a task manager: a
// short one is started to read it (its threads start and stop again: half a millisecond on 8
// cores).
py::object configured_threads() {
    py::object threads;
    core::with_context(ngs::call("TaskManager"), [&](py::object) {
        threads = ngs::call("GetNumThreads");
        return py::none();
    });
    return threads;
}

class Section {
public:
    explicit Section(py::object num_threads) : num_threads_(std::move(num_threads)) {}

    long enter() {
        long wanted = resolve(num_threads_);
        long running = running_threads();
        if (running > 1) return running;
        // NGSolve's sparse factorisations start a task manager of their own when none runs, with
        // the configured count (every core unless set): a serial section sets it to one too.
        hosts_threads_ = configured_threads();
        ngs::call("SetNumThreads", wanted);
        if (wanted > 1) {
            try {
                py::object manager = ngs::call("TaskManager");
                manager.attr("__enter__")();
                manager_ = manager;
            } catch (...) {
                restore_hosts_threads();
                throw;
            }
        }
        return wanted;
    }

    // Never suppresses: the block's exception goes on unchanged. The host's count is set again
    // after the task manager has stopped (NGSolve ignores a change while one runs), even when
    // stopping it raises.
    bool exit(py::object type, py::object value, py::object trace) {
        if (manager_) {
            py::object manager = std::exchange(manager_, py::object());
            try {
                manager.attr("__exit__")(type, value, trace);
            } catch (...) {
                restore_hosts_threads();
                throw;
            }
        }
        restore_hosts_threads();
        return false;
    }

private:
    void restore_hosts_threads() {
        if (hosts_threads_) ngs::call("SetNumThreads", std::exchange(hosts_threads_, py::object()));
    }

    py::object num_threads_;
    py::object manager_;        // the task manager this section started, if any
    py::object hosts_threads_;  // the host's configured count, while this section has set its own
};

}  // namespace

VANTLE_MODULE(parallel, m) {
    m.doc() = "Parallel sections: NGSolve's task manager with a study's thread count.";
    py::module_::import("ngsolve");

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
        "task manager with resolve_threads(num_threads) threads (None: serially). Inside a "
        "running task manager the section changes nothing and gives the count in use. "
        "Exceptions of the block pass out unchanged.");
    m.def(
        "resolve_threads", [](py::object num_threads) { return resolve(num_threads); },
        py::arg("num_threads"),
        "The thread count of a section with this setting: 1 for None, every usable core for 0, "
        "else the count itself; ValueError for a negative count.");
}
