// What every unit of the result storage shares: the module's state and globals, messages,
// opening files, and the one comparison of a space with the one a file stores.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <utility>

#include "core/exit.hpp"
#include "core/interop.hpp"
#include "core/interpreter.hpp"
#include "core/paths.hpp"

namespace vantle::services::outcome_vault {

namespace py = pybind11;
namespace core = vantle::core;

constexpr const char* FORMAT_NAME = "vantle-results";
constexpr int FORMAT_VERSION = 3;
constexpr const char* DEFAULT_MESH_KEY = "main";

struct State {
    py::object json_dumps, json_loads, pickle_dumps, Unpickler, UnpicklingError, BytesIO;
    py::object Path, Mapping, sha256;
    py::object seek_lock;  // where a system has no os.pread: one seek and read at a time
    core::InterpreterChoice interpreter;  // what accept_changes checks files with
    // The vault's own row reader and grid-function maker, to tell them from a replacement.
    py::object read_rows, gridfunction;
};
inline State& state() { return core::module_state<State>(); }

// The packages bound at load: h5py, netgen, ngsolve and NumPy (as `np`).
inline py::object np(const char* name) { return core::global("np").attr(name); }
inline py::object ngsolve(const char* name) { return core::global("ngsolve").attr(name); }
inline py::object os(const char* name) { return core::import_attr("os", name); }

// h5py.File, to open the result file `path` with: refused in vantle's words once h5py has shut
// down in the program's exit.
inline py::object h5py_file(py::handle path) {
    core::refuse_after_h5py_exit(path);
    return core::global("h5py").attr("File");
}

template <class... Args>
py::str format(const char* text, Args&&... args) {
    return py::str(text).format(std::forward<Args>(args)...);
}

[[noreturn]] inline void fail(PyObject* type, py::str message) { core::raise(type, message); }

[[noreturn]] inline void not_a_result_file(py::handle path) {
    fail(PyExc_ValueError, format("{} is not a vantle result file", path));
}

inline long as_long(py::handle value) {
    return py::int_(py::reinterpret_borrow<py::object>(value)).cast<long>();
}

// The printed list of key texts, ['a', 'b'].
inline py::str key_list(py::handle keys) { return py::str(core::builtin("list")(keys)); }

inline py::object attrs(py::handle node) { return node.attr("attrs"); }

// The module's own operations, called through its globals.
inline py::str key_name(py::handle key) { return core::global("_encode_key")(key); }
inline py::object key_of(py::handle name) { return core::global("_decode_key")(name); }
inline py::list steps_of(py::handle steps, py::handle n) {
    return core::global("_step_indices")(steps, n);
}

// Calls `fn(i)` for i in 0..n-1 in up to `most` (at most 8) threads, for work that releases the
// GIL (reading, hashing, deflating, inflating), and hands each result to `take(i, result)` in the
// order of i. Only two calls more than the threads run ahead of the one taken next, so what
// waits is bounded by the threads' count, not by n. The first error, in the order of i,
// propagates.
template <class Take>
void in_threads(py::object fn, long n, Take&& take, long most = 8) {
    py::object cpus = os("cpu_count")();
    long workers = std::min<long>({n, most, 8, cpus.is_none() ? 1 : as_long(cpus)});
    // Once the interpreter's shutdown began, concurrent.futures neither loads, nor takes work, nor
    // starts a thread (a RuntimeError): the rest is done in this thread, in order, since a
    // non-daemon thread's work at exit must finish.
    py::object pool;
    if (workers > 1) {
        try {
            pool = core::import_attr("concurrent.futures", "ThreadPoolExecutor")(workers);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_RuntimeError)) throw;
        }
    }
    if (!pool) {
        for (long i = 0; i < n; ++i) take(i, fn(i));
        return;
    }
    std::deque<py::object> running;
    long submitted = 0;
    bool pooled = true;
    try {
        for (long i = 0; i < n; ++i) {
            while (pooled && submitted < n && submitted < i + workers + 2) {
                try {
                    running.push_back(pool.attr("submit")(fn, submitted));
                    ++submitted;
                } catch (py::error_already_set& err) {
                    if (!err.matches(PyExc_RuntimeError)) throw;
                    pooled = false;
                }
            }
            py::object result = running.empty() ? fn(i) : running.front().attr("result")();
            if (!running.empty()) running.pop_front();
            take(i, result);
        }
    } catch (...) {
        pool.attr("shutdown")(py::arg("cancel_futures") = true);
        throw;
    }
    pool.attr("shutdown")();
}

// What the rows being deflated or inflated in threads may take in memory at once: the threads
// are fewer for long rows.
constexpr long long ROW_BYTES_IN_FLIGHT = 48LL << 20;

// How many threads may work on rows of `bytes` bytes, each holding `copies` copies of a row's
// size, so that the rows in flight (two more than the threads, see in_threads) stay within
// ROW_BYTES_IN_FLIGHT; at least one.
inline long threads_for_rows(long long bytes, long long copies) {
    return long(std::max(1LL, ROW_BYTES_IN_FLIGHT / std::max(1LL, bytes * copies) - 2));
}

// Reading from something that is not a regular file (a FIFO, a device) blocks or never ends;
// such a path is refused before anything opens it. A path that cannot be examined (missing,
// unreadable, or no path at all) is left to the file layer, whose error the caller gets as
// before.
inline void refuse_unless_regular(py::handle path) { core::refuse_unless_regular(path); }

// Whether `path` is a file object (what reads or writes) rather than a path: h5py takes one in
// place of a name, and so does reading (sealed_file.hpp).
inline bool is_file_object(py::handle path) {
    if (py::isinstance<py::str>(path) || py::isinstance<py::bytes>(path) ||
        py::hasattr(path, "__fspath__"))
        return false;
    return py::hasattr(path, "read") || py::hasattr(path, "write");
}

// A result file is written whole beside its target and moved over it in one step, which needs
// a path: `operation` refuses a file object at once.
inline void refuse_file_object(py::handle path, const char* operation) {
    if (is_file_object(path))
        fail(PyExc_TypeError, format("path: {!r} is a file object; {} writes the result file at a "
                                     "path (text or a path object)",
                                     path, operation));
}

// `with h5py.File(path, mode) as f: return body(f)`: the file is closed on every exit. (An h5py
// file's __exit__ only closes it; an error raised here in C++ has no traceback to hand over.)
template <class Body>
py::object with_open(py::object f, Body&& body) {
    py::object result;
    try {
        result = py::object(body(f));
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return result;
}

// The DOF count and complexity of a space, which decide whether values fit it.
struct SpaceShape {
    py::object ndof;
    bool is_complex;

    static SpaceShape of_space(py::handle fes) {
        return {fes.attr("ndof"), core::truthy(fes.attr("is_complex"))};
    }
    // As a model group stores them.
    static SpaceShape of_model(py::handle model) {
        py::object a = attrs(model);
        return {py::int_(a["ndof"]), core::truthy(a["is_complex"])};
    }
    bool operator==(const SpaceShape& other) const {
        return core::py_equal(ndof, other.ndof) && is_complex == other.is_complex;
    }
};

}  // namespace vantle::services::outcome_vault
