// A Python interpreter to run checks in, in a child process: the readers of damaged files (the
// geometry kernel, HDF5, Netgen's mesh parser) can crash or hang, so what might do that runs in
// a child, where it ends only the child.
//
// The child's program must be a real interpreter of the running Python. A host that embeds
// Python (a desktop front end) has its own program as `sys.executable`: started as a Python it
// is not, it fails every check, or opens a window and never answers. So each candidate (the
// host's `sys.executable`, `sys._base_executable`, then pythonX.Y of the environment and of the
// base installation) is tried first, and accepted once it has run, imported what the check
// needs with the host's import path and reported the host's version. Each try runs in a session
// of its own, so that whatever it starts is ended with it once it answered or its time is up,
// and ends with its host (child_prelude; detail::start_try for a candidate that is no Python).
//
// A try that fails says nothing lasting about the candidate when the fault is the moment's (an
// environment that breaks every interpreter, such as a wrong PYTHONHOME; a try ended from outside,
// as the out-of-memory killer ends one): a choice that found none is remembered only where the
// module asks it to be, and a module can forget its choice once a check with it failed to run.
#pragma once

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>

#include "core/interop.hpp"
#include "core/pause.hpp"
#include "core/processes.hpp"

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace vantle::core {

// Lines that make a child import the very vantle package its host runs, from the folder the
// host's was loaded from, after the child has set its import path: the package hands its import
// to another installed copy when the folder found first on the path holds no build, so a child
// that looked it up again could take another copy than its host's, and a half-built tree put
// first on the path since the host started (a build running beside it) gave the check child
// "No module named 'vantle.models.run_outcome'". Empty where the host has no vantle loaded.
inline std::string host_package_lines() {
    py::object loaded = import_attr("sys", "modules").attr("get")("vantle");
    py::object file = loaded.is_none() ? py::none() : py::getattr(loaded, "__file__", py::none());
    if (file.is_none()) return "";
    py::object folder = import_attr("os.path", "dirname")(import_attr("os.path", "abspath")(file));
    std::string init = py::repr(import_attr("os.path", "join")(folder, "__init__.py"));
    return "import importlib.util as _util\n"
           "_spec = _util.spec_from_file_location('vantle', " + init +
           ", submodule_search_locations=[" + std::string(py::repr(folder)) + "])\n"
           "_package = _util.module_from_spec(_spec)\n"
           "sys.modules['vantle'] = _package\n"
           "_spec.loader.exec_module(_package)\n";
}

// What a candidate runs: argv[1] is the module the check needs, the rest the host's sys.path.
inline std::string interpreter_try() {
    return "import importlib, sys\nsys.path[:] = sys.argv[2:]\n" + host_package_lines() +
           "importlib.import_module(sys.argv[1])\nprint(sys.version)\n";
}

// A candidate that starts something else (a front end's window) is given up once it has spent
// this much CPU time without answering, or got none for this long: judged by its work, not the
// clock, so that a Python that starts slowly on a busy core is still taken. A candidate that keeps
// running a little without answering (a front end's idle window) is given up after ten times as
// long on the clock.
constexpr double kInterpreterTrySeconds = 30.0;
constexpr double kInterpreterTryClockSeconds = 10 * kInterpreterTrySeconds;

// The interpreter a module has chosen, the candidates it was chosen among (null: none chosen
// yet) and the lock that makes the choice once. Each module keeps one in its state.
// `tried`: for a choice that found none, each candidate with why it was not taken; `timed_out`:
// whether a try of that choice ran out of time, which is the moment's fault, never a finding that
// there is no interpreter.
struct InterpreterChoice {
    py::object interpreter, candidates, choosing, tried;
    bool timed_out = false;
};

// The first lines of every child's program: the child ends with its host. On Linux it asks for
// the parent-death signal itself, then checks that its parent is still the host, whose process
// id is written into the lines: a host that ended before the signal took hold has left the child
// to another parent, and the child exits. The child does this itself, not a `preexec_fn` between
// fork and exec, which Python refuses once its exit began (a check run by an `atexit` handler or
// by a thread the exit waits for). Without ctypes the check of the parent still runs.
inline std::string child_prelude() {
#ifdef __linux__
    return "import os as _os\n"
           "try:\n"
           "    import ctypes as _ctypes\n"
           "    _ctypes.CDLL(None).prctl(" + std::to_string(PR_SET_PDEATHSIG) +
           ", _ctypes.c_ulong(" + std::to_string(SIGKILL) + "))\n"
           "except Exception:\n"
           "    pass\n"
           "if _os.getppid() != " + std::to_string(::getpid()) + ":\n"
           "    _os._exit(1)\n";
#else
    return "";
#endif
}

// A child's environment: the host's, with one thread in every pool its imports start (OpenMP,
// the BLAS libraries), which would otherwise start a thread per core each, for a child that
// reads a file or tries an interpreter.
inline py::dict one_thread_environment() {
    py::dict env = builtin("dict")(import_attr("os", "environ"));
    for (const char* name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                             "BLIS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS"})
        env[name] = "1";
    return env;
}

// `python -c code <arguments...> <the host's sys.path...>`, the code after the prelude that ends
// the child with its host: a child reads with the host's import path when it sets `sys.path[:]`
// to its trailing arguments.
inline py::list child_command(py::handle python, const char* code,
                              std::initializer_list<py::object> arguments) {
    py::list command;
    command.append(python);
    command.append("-c");
    command.append(child_prelude() + code);
    for (const py::object& argument : arguments) command.append(argument);
    for (py::handle entry : py::module_::import("sys").attr("path"))
        if (py::isinstance<py::str>(entry)) command.append(entry);
    return command;
}

// Ends a child started in a session of its own (`start_new_session`) with everything it started
// (a front end's helpers), and closes its pipes.
inline void end_session(py::handle child) {
    py::module_ os = py::module_::import("os");
    if (py::hasattr(os, "killpg")) {
        try {
            os.attr("killpg")(child.attr("pid"), import_attr("signal", "SIGKILL"));
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_OSError)) throw;  // nothing of it is left
        }
    } else {
        kill_child(child);
    }
    wait_for_child(child);
    for (const char* stream : {"stdout", "stderr"}) child.attr(stream).attr("close")();
}

namespace detail {

#ifdef __linux__
// A candidate may be no Python that could run child_prelude, so a try also gets the parent-death
// signal between fork and exec, where Python allows a `preexec_fn`: with the host's process id as
// `host`, it sets the signal and exits when the host already ended. Nothing here allocates or
// runs Python code (other threads of the host may hold locks the child would wait for).
inline PyObject* end_with_host(PyObject* host, PyObject*) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != static_cast<pid_t>(PyLong_AsLong(host))) ::_exit(1);
    Py_RETURN_NONE;
}
inline PyMethodDef end_with_host_method = {"end_with_host", end_with_host, METH_NOARGS, nullptr};
#endif

// `subprocess.Popen(command, **options)` for a try, with end_with_host as its `preexec_fn`
// unless Python refuses one: once the interpreter's exit began, and in a subinterpreter. Then a
// candidate that is no Python is ended only with its session, when its time is up.
inline py::object start_try(const py::list& command, py::dict options) {
    py::object popen = import_attr("subprocess", "Popen");
#ifdef __linux__
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
        py::int_ host(::getpid());
        PyObject* function = PyCFunction_New(&end_with_host_method, host.ptr());
        if (!function) throw py::error_already_set();
        auto tied = py::reinterpret_steal<py::dict>(PyDict_Copy(options.ptr()));
        if (!tied) throw py::error_already_set();
        tied["preexec_fn"] = py::reinterpret_steal<py::object>(function);
        try {
            return popen(command, **tied);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_RuntimeError)) throw;  // refused before anything started
        }
    }
#endif
    return popen(command, **options);
}

// sys.executable, sys._base_executable, then pythonX.Y of the environment and of the base
// installation: a venv's own interpreter first, then the one it was made from.
inline py::tuple interpreter_candidates() {
    py::module_ sys = py::module_::import("sys");
    py::object join = import_attr("os.path", "join");
    py::object version = sys.attr("version_info");
    bool windows = py::str(import_attr("os", "name")).cast<std::string>() == "nt";
    py::str program = windows ? py::str("python.exe")
                              : py::str("python{}.{}").format(version.attr("major"),
                                                               version.attr("minor"));
    py::list out;
    auto add = [&](py::object candidate) {
        if (truthy(candidate) && py::isinstance<py::str>(candidate) && !contains(out, candidate))
            out.append(candidate);
    };
    add(sys.attr("executable"));
    add(builtin("getattr")(sys, "_base_executable", py::none()));
    for (const char* prefix : {"prefix", "base_prefix"}) {
        py::object root = sys.attr(prefix);
        add(windows ? join(root, program) : join(root, "bin", program));
    }
    return py::tuple(out);
}

// The line of a child's standard error that says what went wrong, at most 300 characters, or "":
// the last that names an error ("ModuleNotFoundError: No module named 'encodings'", before
// Python's dump of its threads when it cannot start), else the last one.
inline std::string last_line(py::handle output) {
    py::list lines = output.attr("decode")("utf-8", "replace").attr("splitlines")();
    std::string last;
    for (size_t i = lines.size(); i-- > 0;) {
        std::string line = py::str(lines[i].attr("strip")());
        if (last.empty()) last = line;
        if (line.find("Error") != std::string::npos) {
            last = line;
            break;
        }
    }
    return last.size() > 300 ? last.substr(0, 300) + "..." : last;
}

// Why a candidate was not taken (`why` empty when it answered as the host): it is no program,
// did not answer in time (`timed_out`), was ended by a signal, failed (its last line of error) or
// reported another Python.
struct TryOutcome {
    std::string why;
    bool timed_out = false;
};

inline TryOutcome why_not_host(py::handle candidate, const char* needed) {
    py::module_ subprocess = py::module_::import("subprocess");
    std::string program = interpreter_try();
    py::list command = child_command(candidate, program.c_str(), {py::str(needed)});
    py::dict options;
    options["stdin"] = subprocess.attr("DEVNULL");
    options["stdout"] = subprocess.attr("PIPE");
    options["stderr"] = subprocess.attr("PIPE");
    options["start_new_session"] = true;
    options["env"] = one_thread_environment();  // it imports what the check imports
    py::object child;
    try {
        child = start_try(command, options);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
        return {py::str(err.value()).cast<std::string>()};  // not a program, or none could start
    }
    py::object said;
    ChildWork work(child.attr("pid").cast<long long>());
    auto started = std::chrono::steady_clock::now();
    auto clock_left = [&] {
        std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
        return kInterpreterTryClockSeconds - spent.count();
    };
    try {
        said = communicate_while(child, [&] {
            work.look();
            return std::min(work.left(kInterpreterTrySeconds, kInterpreterTrySeconds),
                            clock_left());
        });
    } catch (py::error_already_set& err) {
        end_session(child);
        if (!err.matches(subprocess.attr("TimeoutExpired"))) throw;
        std::string limit = std::to_string(int(kInterpreterTrySeconds));
        if (work.counts_cpu() && work.idle() >= kInterpreterTrySeconds)
            return {"no answer and no CPU time for " + limit + " s", true};
        if (clock_left() <= 0)
            return {"no answer within " + std::to_string(int(kInterpreterTryClockSeconds)) + " s",
                    true};
        return {"no answer within " + limit + (work.counts_cpu() ? " s of CPU time" : " s"), true};
    }
    end_session(child);
    int status = child.attr("returncode").cast<int>();
    if (status < 0) return {"ended by signal " + std::to_string(-status)};
    if (status != 0) {
        std::string error = last_line(said[py::int_(1)]);
        return {"exit status " + std::to_string(status) + (error.empty() ? "" : ": " + error)};
    }
    py::object version = py::bytes(said[py::int_(0)]).attr("decode")("utf-8", "replace");
    if (version.attr("strip")().equal(py::module_::import("sys").attr("version").attr("strip")()))
        return {};
    return {"another Python: " + std::string(py::str(version.attr("strip")()))};
}

}  // namespace detail

// The interpreter that runs checks needing the module `needed`, chosen once per `choice` (again
// when the host changes sys.executable or its prefixes, or the choice was forgotten), or None
// when no candidate answers. When none answered because a try ran out of time, `choice.timed_out`
// is set and nothing is kept: the next call tries the candidates again. Otherwise
// `none_found(candidates)` is called, and the finding kept only with `keep_none`.
template <class NoneFound>
py::object checked_interpreter(InterpreterChoice& choice, const char* needed,
                               NoneFound&& none_found, bool keep_none = true) {
    if (!choice.choosing) choice.choosing = import_attr("threading", "Lock")();
    return with_context(choice.choosing, [&](py::object) -> py::object {
        py::tuple candidates = detail::interpreter_candidates();
        if (choice.candidates && candidates.equal(choice.candidates)) return choice.interpreter;
        py::object found = py::none();
        py::list tried;
        bool timed_out = false;
        for (py::handle candidate : candidates) {
            detail::TryOutcome outcome = detail::why_not_host(candidate, needed);
            if (outcome.why.empty()) {
                found = py::reinterpret_borrow<py::object>(candidate);
                break;
            }
            timed_out = timed_out || outcome.timed_out;
            tried.append(py::str("{} ({})").format(candidate, outcome.why));
        }
        choice.tried = tried;
        choice.timed_out = found.is_none() && timed_out;
        if (found.is_none() && !timed_out) none_found(candidates);
        choice.interpreter = found;
        bool keep = !found.is_none() || (keep_none && !timed_out);
        choice.candidates = keep ? py::object(candidates) : py::object();
        return found;
    });
}

// Forgets the choice, so that the next call chooses again (once a check with it failed to run).
inline void forget_choice(InterpreterChoice& choice) {
    if (!choice.choosing) return;
    with_context(choice.choosing, [&](py::object) -> py::object {
        choice.candidates = py::object();
        return py::none();
    });
}

// The candidates of the last choice that found none, each with why it was not taken, as the
// text "a (why), b (why)".
inline py::str tried_candidates(const InterpreterChoice& choice) {
    return py::str(", ").attr("join")(choice.tried ? choice.tried : py::list());
}

}  // namespace vantle::core
