// Checks of a file's contents run in a child process. HDF5 and Netgen can crash or spin on
// damaged bytes, so whatever reads a file that failed its checks, or that nothing has checked,
// runs where it can end only the child: accept_changes' whole check, and a read's check of the
// parts of a file whose digest does not match (which are damaged, which intact).
#pragma once

#include <string>

#include "core/processes.hpp"
#include "services/outcome_vault/common.hpp"

namespace vantle::services::outcome_vault {

// The exit status of a check that refused the file (its reason on stdout), and of one that
// refused one part of a file with records, which the reads of the file can leave to the others.
constexpr int CHECK_REFUSED = 3;
constexpr int CHECK_REFUSED_PART = 4;
// The attribute that marks the error of such a refusal of one part.
constexpr const char* ONE_PART_REFUSED = "_vantle_one_part";
// The exit status of a check that ran out of memory (a MemoryError, or an allocation that failed
// in HDF5's, Netgen's or NGSolve's C++): it found nothing about the file.
constexpr int CHECK_OUT_OF_MEMORY = 5;

// Whether a failure is an allocation that failed: a MemoryError (pybind11's for std::bad_alloc
// among them), or Netgen's NgException for a local heap it could not allocate.
inline bool out_of_memory(const py::error_already_set& err) {
    if (err.matches(PyExc_MemoryError)) return true;
    if (!err.matches(PyExc_Exception)) return false;
    std::string told = py::str(err.value());
    std::string type = py::str(py::type::of(err.value()).attr("__name__"));
    return told.find("std::bad_alloc") != std::string::npos ||
           (type == "NgException" && told.starts_with("Could not allocate"));
}

// Whether a failure while a check reads a file tells of the file: every Exception but running out
// of memory, which ends the check as one that could not finish (CHECK_OUT_OF_MEMORY), never as
// damage of the part it was reading.
inline bool tells_of_file(const py::error_already_set& err) {
    return err.matches(PyExc_Exception) && !out_of_memory(err);
}

// Runs the body of a check in its child: an allocation that failed ends it as the MemoryError it
// is, whatever raised it.
template <class Body>
void checking(Body&& body) {
    try {
        body();
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_MemoryError) && out_of_memory(err))
            fail(PyExc_MemoryError, py::str(err.value()));
        throw;
    }
}

// What the child runs: `function(path, fd)` of this module on the file its host opened (argv: the
// path it names, the descriptor it inherits), after the prelude that ties it to its host's life
// (core::child_prelude), with the host's import path and the host's own vantle package
// (core::host_package_lines); a refusal prints its reason, and exits with the status of a
// refusal of one part where its error is marked so; running out of memory exits with its own.
inline std::string check_program(const char* function) {
    return "import sys\n\nsys.path[:] = sys.argv[3:]\n" + core::host_package_lines() +
           "from vantle.services.outcome_vault import " + function + R"( as check
try:
    check(sys.argv[1], int(sys.argv[2]))
except MemoryError:
    sys.exit()" + std::to_string(CHECK_OUT_OF_MEMORY) + R"()
except Exception as error:
    reason = error.args[0] if isinstance(error, KeyError) and len(error.args) == 1 else error
    print(str(reason) or type(error).__name__, flush=True)
    sys.exit()" + std::to_string(CHECK_REFUSED_PART) + " if getattr(error, \"" + ONE_PART_REFUSED +
           "\", False) else " + std::to_string(CHECK_REFUSED) + ")\n";
}

// The interpreter the checks run in: a real one of the running Python (core/interpreter.hpp),
// chosen once and kept while checks with it run, or None where none answers now (a host that
// embeds Python without one beside it, or an environment that breaks every interpreter for the
// moment), which is not kept: the next check looks again.
inline py::object check_python() {
    return core::checked_interpreter(state().interpreter, "vantle.services.outcome_vault",
                                     [](py::handle) {}, false);
}

// Why no check of a file can run: no interpreter answered, each candidate with why not.
inline py::str no_interpreter() {
    return format("checking it needs a Python interpreter to read it in a process of its own (a "
                  "damaged file can end the process that reads it), and none was found (tried {})",
                  core::tried_candidates(state().interpreter));
}

// How a check ended: in time or not, its exit status (negative: the signal that ended it), and
// what it printed.
struct CheckRun {
    bool in_time = true;
    int status = 0;
    py::str said, errors;
};

// Runs the check `function` of the open file `fd` (the file `shown` names) with `python` in a
// child process in a session of its own, which inherits that descriptor and is ended with
// whatever it started once `seconds` are up.
inline CheckRun run_check(py::handle python, const char* function, py::handle fd, py::str shown,
                          int seconds) {
    py::module_ subprocess = py::module_::import("subprocess");
    std::string program = check_program(function);
    py::list command = core::child_command(python, program.c_str(), {shown, py::str(fd)});
    py::object child;
    try {
        child = subprocess.attr("Popen")(
            command, py::arg("stdin") = subprocess.attr("DEVNULL"),
            py::arg("stdout") = subprocess.attr("PIPE"),
            py::arg("stderr") = subprocess.attr("PIPE"), py::arg("start_new_session") = true,
            py::arg("pass_fds") = py::make_tuple(fd),
            py::arg("env") = core::one_thread_environment());
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
        core::forget_choice(state().interpreter);  // its program may be gone
        fail(PyExc_RuntimeError,
             format("The check of {} failed to start ({}), which says nothing of the file; the "
                    "next call checks it again",
                    shown, err.value()));
    }
    py::object said;
    try {
        said = core::communicate(child, seconds);
    } catch (py::error_already_set& err) {
        core::end_session(child);
        if (!err.matches(subprocess.attr("TimeoutExpired"))) throw;
        return {false, 0, py::str(), py::str()};
    }
    auto text = [](py::handle data) {
        return py::str(data.attr("decode")("utf-8", "replace").attr("strip")());
    };
    return {true, child.attr("returncode").cast<int>(), text(said[py::int_(0)]),
            text(said[py::int_(1)])};
}

// A check that ended neither with a report nor with a refusal (another exit status, or a report
// that does not parse) found nothing about the file: that is told as the check's failure, never
// taken as a verdict, and the interpreter is chosen again for the next check (the environment
// may have broken it since it was chosen).
[[noreturn]] inline void check_failed(py::str shown, const CheckRun& run) {
    core::forget_choice(state().interpreter);
    fail(PyExc_RuntimeError, format("The check of {} failed to run (exit status {}): {}", shown,
                                    run.status, run.errors));
}

// A check that ran out of memory found nothing about the file either.
[[noreturn]] inline void check_out_of_memory(py::str shown) {
    fail(PyExc_RuntimeError,
         format("The check of {} ran out of memory before it finished, which says nothing of the "
                "file; the next call checks it again",
                shown));
}

// Whether a check that ended by `signal` crashed on its own (core::crash_signal); any other
// signal came from outside, before the check finished.
inline bool crashed(int signal) { return core::crash_signal(signal); }

// A check ended from outside before it finished found nothing about the file either.
[[noreturn]] inline void check_ended(py::str shown, const CheckRun& run) {
    fail(PyExc_RuntimeError,
         format("The check of {} was ended by signal {} from outside it before it finished (as "
                "the system's out-of-memory killer ends a process), which says nothing of the "
                "file; the next call checks it again",
                shown, -run.status));
}

}  // namespace vantle::services::outcome_vault
