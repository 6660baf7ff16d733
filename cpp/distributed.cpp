// Frequency sweeps spread over the worker processes of a Dask cluster.
//
// The frequencies of a sweep are independent of one another, so `sweep` cuts the list into
// chunks and each worker solves its chunks with the serial sweep service. A worker receives the
// model's dictionary form and the mesh once (scattered to every worker, not sent with each
// chunk), rebuilds the space as the model manager builds it, keeps it for the chunks that follow,
// and sends back the solution vectors as NumPy arrays; the caller turns them into grid functions
// on a space of its own. Dask is an optional dependency, imported when a sweep starts, so this
// module loads without it.
//
// The worker's entry points are module functions, which pickle as a reference to this module:
// a worker imports vantle itself and never receives code.
#include "core/exit.hpp"
#include "core/ngs.hpp"
#include "core/pause.hpp"
#include "core/turn.hpp"
#include "services/sweep_frequencies.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace core = vantle::core;
namespace ngs = vantle::ngs;

namespace {

constexpr const char* EXTRA_MISSING =
    "vantle.distributed needs Dask's distributed scheduler, which is not installed: install the "
    "optional extra vantle[distributed] (pip install 'vantle[distributed]')";

// More chunks than workers, so that a slower worker (a busy machine) hands its share to the
// others; each chunk assembles the sweep forms once more, which is small against its points.
constexpr size_t CHUNKS_PER_WORKER = 4;

// Spaces a worker keeps between chunks: the sweeps running now, not every sweep it has seen.
constexpr size_t SPACES_KEPT = 2;

// The serial service's line for a failed point, which a worker finds among its records.
constexpr const char* POINT_FAILED = "Error solving for frequency=%r";

// How often the caller, waiting for its chunks, looks whether the interpreter's exit began.
constexpr double EXIT_POLL_SECONDS = 0.1;

// A chunk refused by a worker whose process is exiting.
constexpr const char* WORKER_EXITING =
    "The worker's process is exiting: it solves no more chunks of a sweep";

struct State {
    py::object lock;    // a worker process solves one chunk at a time
    py::object spaces;  // sweep token -> (model, space), most recent last
    py::object WARNING;
};
State& state() { return core::module_state<State>(); }

// ---------------------------------------------------------------------------------------------
// Both sides: the model and its space as the model manager builds them

py::object require_distributed() {
    try {
        return py::module_::import("distributed");
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ImportError)) throw;
        py::raise_from(err, PyExc_ImportError, EXTRA_MISSING);
        throw py::error_already_set();
    }
}

// A model of its own, with the Dirichlet lists derived from its conditions as the manager does.
py::object rebuilt_model(py::handle model_dict) {
    py::object model = core::global("SimDeck").attr("from_dict")(model_dict);
    core::global("DeckAuditor").attr("sync_dirichlet_boundaries")(model);
    return model;
}

py::object build_space(py::handle model, py::handle mesh) {
    py::object formulation = model.attr("formulation");
    py::object domain = formulation.attr("domain_name")(core::global("mesh_dimension")(mesh));
    return core::global("BasisFactory")().attr("build_fespace")(
        model.attr("function_space"), mesh, formulation.attr("formulation_type"),
        py::arg("domain_name") = domain);
}

// ---------------------------------------------------------------------------------------------
// Worker side

py::tuple cached_space(py::handle token, py::handle model_dict, py::handle mesh) {
    py::object spaces = state().spaces;
    if (spaces.contains(token)) {
        spaces.attr("move_to_end")(token);
        return spaces[token];
    }
    py::object model = rebuilt_model(model_dict);
    py::tuple entry = py::make_tuple(model, build_space(model, mesh));
    if (entry[1].is_none()) return entry;
    spaces[token] = entry;
    while (py::len(spaces) > SPACES_KEPT) spaces.attr("popitem")(py::arg("last") = false);
    return entry;
}

// A record as the caller's logging rebuilds it (`logging.makeLogRecord`): the message formatted
// and the traceback as text, since neither arguments nor tracebacks need pickle.
py::dict shipped_record(py::handle record) {
    py::dict fields(record.attr("__dict__"));
    fields["msg"] = record.attr("getMessage")();
    fields["args"] = py::none();
    py::object exc_info = record.attr("exc_info");
    if (core::truthy(exc_info) && record.attr("exc_text").is_none())
        fields["exc_text"] =
            core::global("logging").attr("Formatter")().attr("formatException")(exc_info);
    fields["exc_info"] = py::none();
    return fields;
}

// The frequency of the point that ended a chunk, from the serial service's own ERROR line.
py::object failed_frequency(py::handle records) {
    py::str scanner("vantle.services.harmonic_scanner"), message(POINT_FAILED);
    for (py::handle record : records) {
        py::object args = record.attr("args");
        if (py::object(record.attr("name")).equal(scanner) &&
            py::object(record.attr("msg")).equal(message) &&
            py::isinstance<py::tuple>(args) && py::len(args) == 1)
            return args[py::int_(0)];
    }
    return py::none();
}

// Keeps the records logged in the thread that solves the chunk. Workers that are threads of the
// host's process share its loggers with the host's other threads (their studies, another sweep's
// caller replaying its lines), whose records are not this sweep's. A filter runs in the thread
// that logs, so the thread is asked at that moment, not read from the record. The chunk runs
// through in this thread, which solves no other task meanwhile, so the thread names the task too.
py::cpp_function own_thread_only() {
    unsigned long solver = PyThread_get_thread_ident();
    return py::cpp_function(
        [solver](py::handle) { return PyThread_get_thread_ident() == solver; },
        py::arg("record"));
}

// One chunk: the serial sweep of its frequencies, with the WARNING and ERROR lines it logs
// collected (a point solved with a warning is as much the caller's to hear of as a failure). The
// serial service's section holds the worker's NGSolve to the settings' thread count (None: one
// thread) while it factorises and sets the worker's own count back after it, which matters when
// the workers are threads of the host's own process.
py::object solve_chunk_counted(py::object payload, py::object settings) {
    auto& s = state();
    auto items = core::unpack(payload, 3);
    py::object token = items[0], model_dict = items[1], mesh = items[2];
    return core::holding(s.lock, [&]() -> py::object {
        py::object logging = core::global("logging");
        py::object collector = logging.attr("handlers").attr("BufferingHandler")(
            core::import_attr("sys", "maxsize"));
        collector.attr("setLevel")(s.WARNING);
        collector.attr("addFilter")(own_thread_only());
        py::object vantle_logger = logging.attr("getLogger")("vantle");
        vantle_logger.attr("addHandler")(collector);
        py::object result = py::none();
        try {
            // The space's build too takes its turn with the host's threads' sections when the
            // worker is one of them; the sweep's own section inside starts its task manager.
            core::with_context(core::global("parallel_section")(py::none()), [&](py::object) {
                py::tuple entry = cached_space(token, model_dict, mesh);
                if (!entry[1].is_none())
                    result = core::global("HarmonicScanner")().attr("solve")(entry[0], entry[1],
                                                                              settings);
                else
                    core::global("logger").attr("error")("Could not rebuild the function space");
                return py::none();
            });
        } catch (...) {
            vantle_logger.attr("removeHandler")(collector);
            throw;
        }
        vantle_logger.attr("removeHandler")(collector);

        py::list records = collector.attr("buffer");
        py::dict outcome;
        outcome["failed"] = failed_frequency(records);
        py::list shipped;
        for (py::handle record : records) shipped.append(shipped_record(record));
        outcome["records"] = shipped;
        outcome["vectors"] = py::none();
        outcome["norms"] = py::none();
        if (result.is_none()) return py::object(outcome);
        py::list vectors, norms;
        py::object copy = core::import_attr("numpy", "array");
        for (py::handle point : result.attr("results")) {
            py::object values = point.attr("gridfunction").attr("vec").attr("FV")().attr("NumPy")();
            vectors.append(copy(values));
            norms.append(point.attr("residual_norm"));
        }
        outcome["vectors"] = vectors;
        outcome["norms"] = norms;
        return py::object(outcome);
    });
}

// The chunk as a worker's task. Dask takes SystemExit from a task for the end of its event loop,
// which in a worker that is a thread of an exiting host would leave the host's Dask (and a sweep
// waiting on it) hung: once the exit began, the chunk is refused, and a chunk that the count
// stops midway (at its next section) ends, with an ordinary exception that Dask reports as the
// task's error.
py::object solve_chunk(py::object payload, py::object settings) {
    if (core::threads_shut_down()) throw std::runtime_error(WORKER_EXITING);
    try {
        core::Counted counted;  // with the GIL held since the check: the exit cannot begin between
        return solve_chunk_counted(std::move(payload), std::move(settings));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_SystemExit) || !core::stops_for_exit()) throw;
        py::raise_from(err, PyExc_RuntimeError, WORKER_EXITING);
        throw py::error_already_set();
    }
}

// Run by Dask in its event loop's thread, which SystemExit would end: once the exit began, the
// process ends with the space anyway.
void forget(py::object token) {
    if (core::threads_shut_down()) return;
    core::Counted counted;
    state().spaces.attr("pop")(token, py::none());
}

// ---------------------------------------------------------------------------------------------
// Caller side

long local_workers(py::handle workers) {
    if (workers.is_none()) return core::global("resolve_threads")(0).cast<long>();
    if (PyBool_Check(workers.ptr()))
        throw py::type_error("workers must be a positive number of processes, got " +
                             py::repr(workers).cast<std::string>());
    py::object count = py::reinterpret_steal<py::object>(PyNumber_Index(workers.ptr()));
    if (!count) throw py::error_already_set();
    if (count.cast<long long>() < 1)
        throw py::value_error("workers must be a positive number of processes, got " +
                              py::repr(workers).cast<std::string>());
    return count.cast<long>();
}

// `count` contiguous chunks of `items`, their sizes differing by one at most.
std::vector<py::list> chunked(const py::list& items, size_t count) {
    std::vector<py::list> chunks(count);
    size_t size = items.size() / count, larger = items.size() % count, next = 0;
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < size + (i < larger ? 1 : 0); ++j) chunks[i].append(items[next++]);
    return chunks;
}

py::object timed(const char* stage, const py::dict& info) {
    return core::global("timed")(stage, **info);
}

// Dask's errors for work the cluster lost, as against work that failed: a chunk cancelled because
// the scattered model and mesh died with the only worker holding them, a chunk whose workers died
// `allowed-failures` times while running it, a connection closed under the client.
bool lost_work(const py::error_already_set& err) {
    static constexpr std::pair<const char*, const char*> LOST[] = {
        {"concurrent.futures", "CancelledError"},
        {"asyncio", "CancelledError"},
        {"distributed", "KilledWorker"},
        {"distributed.comm", "CommClosedError"}};
    for (auto [module, name] : LOST)
        if (err.matches(core::import_attr(module, name))) return true;
    return false;
}

// One sweep on one client: what the caller built, and the chunks as they come back.
struct Sweep {
    py::object dist, client, settings, fes, progress;
    py::tuple payload;  // (token, model dictionary, mesh)
    py::list frequencies;

    py::object run();

private:
    std::vector<py::list> chunks;
    std::vector<py::object> futures;
    std::vector<bool> open;          // per chunk: submitted and neither collected nor cancelled
    std::vector<py::list> results;   // per chunk: its StaticResults
    py::dict index_of;               // future -> chunk index
    size_t points_done = 0;

    void submit(py::handle shipped);
    py::object wait_or_exit(const py::list& running);
    py::object collect(py::object stats);
    bool accept(size_t index, py::handle outcome);
    bool report_progress(size_t index);
    void cancel_from(size_t index);
    size_t first_cancelled() const;
    py::object lost(size_t index, const py::error_already_set& err, py::object stats);
    void fail(size_t index, py::handle outcome);
    void replay(py::handle outcome);
    void release(py::handle shipped);
};

// The futures of `running` that are done, at least one. The caller looks between short waits
// whether the exit began (from the interpreter's `threading` exit hooks on, ahead of vantle's
// exit handler: core/exit.hpp): from then on the host's Dask can no longer hand work to a thread
// pool (concurrent.futures refuses it), so neither a result nor a cancellation would come back.
py::object Sweep::wait_or_exit(const py::list& running) {
    for (;;) {
        core::stop_if_threads_shut_down();
        try {
            return dist.attr("wait")(running, py::arg("timeout") = EXIT_POLL_SECONDS,
                                     py::arg("return_when") = "FIRST_COMPLETED")
                .attr("done");
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_TimeoutError)) throw;
        }
        core::pause(0);
    }
}

void Sweep::submit(py::handle shipped) {
    std::string token = payload[0].cast<std::string>();
    py::object replace = core::import_attr("dataclasses", "replace");
    py::object solve = core::global("_solve_chunk");
    for (size_t i = 0; i < chunks.size(); ++i) {
        py::object chunk_settings = replace(settings, py::arg("frequencies") = chunks[i]);
        std::string key = "vantle-sweep-" + token + "-" + std::to_string(i);
        py::object future = client.attr("submit")(solve, shipped, chunk_settings,
                                                  py::arg("key") = key, py::arg("pure") = false);
        futures.push_back(future);
        open.push_back(true);
        index_of[future] = py::int_(i);
    }
}

// Collects the chunks as they finish. The failure to report is the first in the given order, as
// the serial sweep reports it: a failed chunk cancels the chunks after it, and those before it
// are still awaited, since one of them may fail too.
py::object Sweep::collect(py::object stats) {
    long failed = -1;
    py::object failure;
    for (;;) {
        // A signal's exception, or an interrupt kept since the last chunk, ends the sweep here.
        core::check_signals();
        py::list running;
        for (size_t i = 0; i < futures.size(); ++i)
            if (open[i]) running.append(futures[i]);
        if (running.empty()) break;
        py::object done;
        try {
            done = wait_or_exit(running);
        } catch (py::error_already_set& err) {
            if (!lost_work(err)) throw;
            return lost(first_cancelled(), err, stats);
        }
        std::vector<size_t> finished;
        for (py::handle future : done) finished.push_back(index_of[future].cast<size_t>());
        std::sort(finished.begin(), finished.end());
        core::stop_if_threads_shut_down();
        for (size_t i : finished) {
            if (!open[i]) continue;
            open[i] = false;
            py::object chunk;
            try {
                chunk = futures[i].attr("result")();
            } catch (py::error_already_set& err) {
                if (!lost_work(err)) throw;
                return lost(i, err, stats);
            }
            if (!chunk["vectors"].is_none() && accept(i, chunk)) {
                replay(chunk);
                if (failed >= 0 || report_progress(i)) continue;
                cancel_from(0);
                stats["status"] = "FAILED";
                return py::none();
            }
            if (failed < 0 || static_cast<long>(i) < failed) {
                failed = static_cast<long>(i);
                failure = chunk;
                cancel_from(i + 1);
            }
        }
    }
    if (failed >= 0) {
        stats["status"] = "FAILED";
        fail(static_cast<size_t>(failed), failure);
        return py::none();
    }
    py::list points;
    for (const py::list& chunk : results)
        for (py::handle point : chunk) points.append(point);
    return core::global("FrequencySweepResult")(py::arg("frequencies") = frequencies,
                                                py::arg("results") = points);
}

// Grid functions on the caller's space from one chunk's vectors; false (logged) when they do
// not fit that space.
bool Sweep::accept(size_t index, py::handle outcome) {
    py::object ndof = fes.attr("ndof");
    bool complex_space = core::truthy(fes.attr("is_complex"));
    py::object is_complex = core::import_attr("numpy", "iscomplexobj");
    py::list points;
    py::list norms = outcome["norms"];
    size_t i = 0;
    for (py::handle values : outcome["vectors"]) {
        if (!py::int_(py::len(values)).equal(ndof) ||
            core::truthy(is_complex(values)) != complex_space) {
            core::global("logger").attr("error")(
                "A worker's solution has %d values (complex=%s) where this process's space has "
                "%d DOFs (complex=%s): the workers must run the same vantle and NGSolve",
                py::len(values), is_complex(values), ndof, py::bool_(complex_space));
            return false;
        }
        // Workers that are threads of this process may be solving: the copy takes its turn.
        py::object gfu = core::in_turn([&] {
            py::object made = ngs::GridFunction(fes);
            made.attr("vec").attr("FV")().attr("NumPy")().attr("__setitem__")(py::ellipsis(),
                                                                               values);
            return made;
        });
        points.append(core::global("StaticResult")(py::arg("gridfunction") = gfu,
                                                   py::arg("residual_norm") = norms[i++]));
    }
    results[index] = points;
    return true;
}

// Calls progress once per point of a finished chunk; false after logging an exception it raised.
bool Sweep::report_progress(size_t index) {
    if (progress.is_none()) return true;
    py::object total = py::int_(frequencies.size());
    bool reported = false;
    py::object frequency;
    core::guarded(
        [&] {
            for (py::handle point : chunks[index]) {
                frequency = py::reinterpret_borrow<py::object>(point);
                py::object done = py::int_(++points_done);
                core::outside_turn([&] { return progress(done, total, frequency); });
            }
            reported = true;
            return py::none();
        },
        [&](const py::error_already_set& err) {
            core::log_exception(core::global("logger"),
                                "Sweep stopped by its progress callable after frequency=%r: %s",
                                err, py::make_tuple(frequency, err.value()));
        });
    return reported;
}

void Sweep::cancel_from(size_t index) {
    py::list cancelled;
    for (size_t i = index; i < futures.size(); ++i) {
        if (!open[i]) continue;
        open[i] = false;
        cancelled.append(futures[i]);
    }
    if (!cancelled.empty()) client.attr("cancel")(cancelled);
}

// The chunk in the given order that the cluster cancelled; the first open one when it cancelled
// none, as when the connection closed.
size_t Sweep::first_cancelled() const {
    size_t first = futures.size();
    for (size_t i = 0; i < futures.size(); ++i) {
        if (!open[i]) continue;
        if (core::truthy(futures[i].attr("cancelled")())) return i;
        first = std::min(first, i);
    }
    return first;
}

// A lost chunk ends the sweep as a failed point does, None after one ERROR line: the chunks still
// running depend on the same workers and data. `release` cancels them.
py::object Sweep::lost(size_t index, const py::error_already_set& err, py::object stats) {
    core::stop_if_threads_shut_down();  // Dask's exit handlers closed the cluster: stopping_at_exit
    stats["status"] = "FAILED";
    py::object cause = py::type::of(err.value()).attr("__name__");
    core::log_exception(core::global("logger"),
                        "Error solving the frequencies %r: the cluster lost their worker (%s)",
                        err, py::make_tuple(chunks[index], cause));
    return py::none();
}

// The serial service's failure: the worker's ERROR lines, then this module's. A chunk that came
// back with vectors failed here, in `accept`, which logged it.
// The lines a worker logged while solving a chunk, handed to this process's loggers.
void Sweep::replay(py::handle outcome) {
    py::object logging = core::global("logging");
    for (py::handle fields : outcome["records"]) {
        py::object record = logging.attr("makeLogRecord")(fields);
        logging.attr("getLogger")(record.attr("name")).attr("handle")(record);
    }
}

void Sweep::fail(size_t index, py::handle outcome) {
    if (!outcome["vectors"].is_none()) return;
    replay(outcome);
    py::object frequency = outcome["failed"];
    if (!frequency.is_none())
        core::global("logger").attr("error")(POINT_FAILED, frequency);
    else
        core::global("logger").attr("error")("Error solving the frequencies %r on a worker",
                                             chunks[index]);
}

// Cancels what is still running and lets the cluster drop the scattered model and mesh and the
// workers their space: a user's cluster outlives the sweep. Housekeeping only, so its own
// failures are not the sweep's; none once the exit began, when the host's Dask could not do it.
void Sweep::release(py::handle shipped) {
    if (core::threads_shut_down()) return;
    core::guarded(
        [&] {
            cancel_from(0);
            client.attr("cancel")(py::make_tuple(shipped));
            client.attr("run")(core::global("_forget"), payload[0], py::arg("on_error") = "ignore");
            return py::none();
        },
        [](const py::error_already_set&) {});
}

py::object Sweep::run() {
    core::stop_if_threads_shut_down();  // the cluster may have taken its time to start
    py::object shipped = client.attr("scatter")(py::make_tuple(payload),
                                                py::arg("broadcast") = true,
                                                py::arg("hash") = false)[py::int_(0)];
    size_t workers = std::max<size_t>(1, py::len(client.attr("nthreads")()));
    size_t count = std::min(frequencies.size(), workers * CHUNKS_PER_WORKER);
    chunks = chunked(frequencies, count);
    results.resize(count);

    py::dict info;
    info["frequencies"] = py::int_(frequencies.size());
    info["workers"] = py::int_(workers);
    info["chunks"] = py::int_(count);
    py::object outcome;
    try {
        outcome = core::with_context(timed("distributed_sweep", info), [&](py::object stats) {
            core::stop_if_threads_shut_down();
            submit(shipped);
            return collect(stats);
        });
    } catch (...) {
        release(shipped);
        throw;
    }
    release(shipped);
    return outcome;
}

// Whether the sweep would wait for itself: workers that are threads of this process solve in
// parallel sections, which wait while this thread has one open (a sweep started from a callback
// of a study), and this thread would wait for them.
bool waits_for_itself(py::handle dist, py::handle client) {
    if (!core::truthy(core::global("_holds_turn")())) return false;
    py::set here;
    // Dask keeps the live workers of this process in a private set; without it none are known.
    for (py::handle worker : py::getattr(dist.attr("Worker"), "_instances", py::tuple()))
        here.add(worker.attr("address"));
    for (py::handle address : client.attr("scheduler_info")()["workers"])
        if (here.contains(address)) return true;
    return false;
}

// The caller's own model and space, or None after logging why the model cannot be swept.
py::object checked_space(py::handle model, py::handle local, py::handle mesh) {
    py::object auditor = core::global("DeckAuditor");
    py::list errors = core::builtin("list")(auditor.attr("validate")(local));
    for (py::handle message : auditor.attr("validate_regions_against_mesh")(local, mesh))
        errors.append(message);
    py::object logger = core::global("logger");
    if (!errors.empty()) {
        logger.attr("error")("Model %r cannot be swept: %s", model.attr("name"),
                             py::str("; ").attr("join")(errors));
        return py::none();
    }
    py::object fes = build_space(local, mesh);
    if (fes.is_none()) logger.attr("error")("Function space build failed for model %r",
                                            model.attr("name"));
    return fes;
}

// Dask's own exit handlers (registered when it was imported, after vantle's) close its clusters
// and clients under a sweep in another thread, between the interpreter's `threading` hooks and
// vantle's exit handler: what Dask raises then is the exit's doing, and the caller stops quietly
// (SystemExit), as it stops between its waits.
template <class Body>
py::object stopping_at_exit(Body&& body) {
    try {
        return body();
    } catch (py::error_already_set& err) {
        if (err.matches(PyExc_Exception)) core::stop_if_threads_shut_down();
        throw;
    }
}

// Python refuses new threads from the moment the program's main thread returns, so a worker
// process that the sweep's own cluster starts after that fails to start (its queue's feeder
// thread), and Dask's nanny logs it as an ERROR with a traceback ("Failed to start process"):
// the exit's doing, not a fault of the sweep's, which stops there as at its other looks. While
// the cluster starts, the nanny's logger drops exactly those records.
constexpr const char* NEW_THREAD_REFUSED = "can't create new thread at interpreter shutdown";

bool not_refused_at_exit(py::handle record) {
    py::object info = record.attr("exc_info");
    if (!py::isinstance<py::tuple>(info) || py::len(info) < 2) return true;
    py::object error = py::tuple(info)[1];
    return !(PyErr_GivenExceptionMatches(error.ptr(), PyExc_RuntimeError) &&
             py::str(error).equal(py::str(NEW_THREAD_REFUSED)));
}

// The nanny's logger with that filter while `body` runs.
template <class Body>
py::object quiet_at_exit(Body&& body) {
    py::object logger = core::get_logger("distributed.nanny");
    py::object filter = py::cpp_function(&not_refused_at_exit);
    logger.attr("addFilter")(filter);
    try {
        py::object result = body();
        logger.attr("removeFilter")(filter);
        return result;
    } catch (...) {
        logger.attr("removeFilter")(filter);
        throw;
    }
}

py::object sweep(py::object model, py::object mesh, py::object settings, py::object client,
                 py::object workers, py::object progress) {
    core::UntilThreadsShutDown until_shutdown;  // so that the sweep closes its own cluster first
    py::object dist = require_distributed();
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        throw py::type_error("progress must be a callable of (points done, points in all, "
                             "frequency in Hz) or None, got " +
                             py::repr(progress).cast<std::string>());
    if (!client.is_none() && !workers.is_none())
        throw py::value_error("workers sets the size of the local cluster that sweep starts "
                              "without a client; a given client's cluster is used as it is");
    long local_count = client.is_none() ? local_workers(workers) : 0;
    if (vantle::solve::refused_frequencies(settings.attr("frequencies"), core::global("logger")) ||
        vantle::solve::refused_threads(settings.attr("num_threads"), core::global("logger")))
        return py::none();

    mesh = core::global("GridFactory").attr("wrap_prebuilt_mesh")(mesh);
    py::object model_dict = model.attr("to_dict")();
    py::object local = rebuilt_model(model_dict);
    py::object fes = checked_space(model, local, mesh);
    if (fes.is_none()) return py::none();

    Sweep job;
    job.frequencies = core::builtin("list")(settings.attr("frequencies"));
    // Nothing to spread: the serial service gives the empty result, or its failure of the forms.
    if (job.frequencies.empty())
        return core::global("HarmonicScanner")().attr("solve")(local, fes, settings);
    job.dist = dist;
    job.settings = settings;
    job.fes = fes;
    job.progress = progress;
    job.payload = py::make_tuple(core::global("uuid").attr("uuid4")().attr("hex"), model_dict, mesh);

    if (!client.is_none()) {
        if (waits_for_itself(dist, client)) {
            core::global("logger").attr("error")(
                "Error solving the frequency sweep: the client's workers are threads of this "
                "process and this thread is inside a study, whose end they would wait for: start "
                "the sweep outside the study");
            return py::none();
        }
        job.client = client;
        return stopping_at_exit([&] { return job.run(); });
    }
    py::dict info;
    info["workers"] = py::int_(local_count);
    // No dashboard, and the scheduler's own HTTP routes on a free port rather than on 8787,
    // which another cluster on the machine may hold.
    py::dict scheduler;
    scheduler["dashboard"] = false;
    scheduler["dashboard_address"] = ":0";
    return stopping_at_exit([&] {
        py::object cluster = core::with_context(timed("cluster", info), [&](py::object) {
            return quiet_at_exit([&] {
                return dist.attr("LocalCluster")(
                    py::arg("n_workers") = local_count, py::arg("threads_per_worker") = 1,
                    py::arg("processes") = true, py::arg("dashboard_address") = py::none(),
                    py::arg("scheduler_kwargs") = scheduler);
            });
        });
        return core::with_context(cluster, [&](py::object) {
            return core::with_context(dist.attr("Client")(cluster), [&](py::object own) {
                job.client = own;
                return job.run();
            });
        });
    });
}

}  // namespace

VANTLE_MODULE(distributed, m) {
    m.doc() =
        "Frequency sweeps spread over the worker processes of a Dask cluster (the optional extra "
        "vantle[distributed]).";
    auto& s = state();
    for (const char* name : {"logging", "uuid"}) m.attr(name) = py::module_::import(name);
    py::module_::import("logging.handlers");
    s.WARNING = m.attr("logging").attr("WARNING");
    s.lock = core::import_attr("threading", "Lock")();
    s.spaces = core::import_attr("collections", "OrderedDict")();

    core::from_import(m, "vantle.models.sim_deck", {"SimDeck"});
    core::from_import(m, "vantle.models.run_outcome", {"FrequencySweepResult", "StaticResult"});
    core::from_import(m, "vantle.parallel", {"_holds_turn", "parallel_section", "resolve_threads"});
    core::from_import(m, "vantle.run_ledger", {"timed"});
    core::from_import(m, "vantle.services.basis_factory", {"BasisFactory"});
    core::from_import(m, "vantle.services.deck_auditor", {"DeckAuditor"});
    core::from_import(m, "vantle.services.grid_factory", {"GridFactory", "mesh_dimension"});
    core::from_import(m, "vantle.services.harmonic_scanner", {"HarmonicScanner"});
    m.attr("logger") = core::get_logger("vantle.distributed");

    py::object none = py::none();
    m.def("sweep", &sweep, core::counted(), py::arg("model"), py::arg("mesh"), py::arg("settings"), py::kw_only(),
          py::arg("client") = none, py::arg("workers") = none, py::arg("progress") = none,
          "The frequency sweep of `model` on `mesh` with `settings` (a "
          "FrequencySweepStudySettings), solved in chunks of frequencies on a Dask cluster: a "
          "FrequencySweepResult with one StaticResult per frequency in the given order, on a "
          "space built here, or None when the model cannot be swept, a frequency is not a finite "
          "real >= 0, a point fails or the cluster loses a chunk for good (logged). "
          "Without `client` a local cluster of `workers` single-threaded processes (default: "
          "one per core) is started and closed; a given client's cluster is used as it is. "
          "`progress(points_done, points_in_all, frequency_hz)` is called for every point of "
          "each chunk as it finishes. Neither the model nor the mesh is changed.");
    m.def("_solve_chunk", &solve_chunk, core::counts_itself(), py::arg("payload"), py::arg("settings"),
          "On a worker: the serial sweep of one chunk's frequencies (settings.frequencies) for "
          "the scattered (token, model dictionary, mesh), with the space kept by token; a dict "
          "of the solution vectors and residual norms (None on failure), the failed frequency "
          "and the WARNING and ERROR records logged in the thread solving the chunk.");
    m.def("_forget", &forget, core::counts_itself(), py::arg("token"),
          "On a worker: drops the space kept for one sweep.");
}
