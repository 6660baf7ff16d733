// Accepting a file changed on purpose after vantle saved it (opened with h5py in "a" mode to add
// an attribute, say): its digest no longer matches, so every read refuses it. `accept_changes`
// has what vantle needs of the file checked by HDF5 and Netgen in a child process (where a
// damaged file can only end the child), then writes the digest of the file's current bytes
// into a copy of the file that replaces it: the bytes after the user block stay as they are.
#pragma once

#include "services/outcome_vault/atomic_file.hpp"
#include "services/outcome_vault/listing.hpp"
#include "services/outcome_vault/meshes.hpp"

namespace vantle::services::outcome_vault {

// How long the check may take before the file counts as one the readers never finish.
constexpr int ACCEPT_CHECK_SECONDS = 300;
// The check's exit status when it refused the file (its reason on stdout).
constexpr int ACCEPT_REFUSED = 3;

// What the child runs: it ends with its host (the parent-death signal on Linux, then a check
// that the host did not end before that took hold), reads with the host's import path and
// prints the reason a refused file is refused.
constexpr const char* ACCEPT_CHECK = R"(import os, sys

if sys.platform.startswith("linux"):
    try:
        import ctypes
        ctypes.CDLL(None).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL
    except (OSError, AttributeError):
        pass
if os.getppid() != int(sys.argv[2]):
    os._exit(1)
sys.path[:] = sys.argv[3:]
from vantle.services.outcome_vault import _check_contents
try:
    _check_contents(sys.argv[1])
except Exception as error:
    reason = error.args[0] if isinstance(error, KeyError) and len(error.args) == 1 else error
    print(str(reason) or type(error).__name__, flush=True)
    sys.exit(3)
)";

// Everything vantle reads of a file without its digest, as reading it would: the format, every
// mesh (its checksum and Netgen's parse of it), every model's text, mesh key and space, every
// study's text, result type, declared rows and sizes and per-step values, and the project. Runs
// HDF5 on the file as it is: only in the child.
inline void check_contents(py::object path) {
    auto& s = state();
    py::object h5file = core::global("h5py").attr("File");
    with_open(h5file(path, "r"), [&](py::object f) {
        check_format(f, path);
        py::object meshes = f["meshes"];
        for (py::handle name : meshes) read_mesh_dataset(meshes[name], key_of(name), path);
        py::object models = f["models"];
        for (py::handle key : model_keys(f)) {
            py::object model = models[key_name(key)];
            core::global("SimDeck").attr("from_dict")(s.json_loads(attrs(model)["sim_deck"]));
            py::str mesh_key(attrs(model)["mesh"]);
            if (!meshes.contains(key_name(mesh_key)))
                fail(PyExc_ValueError, format("Model {!r} in {} refers to a missing mesh {!r}",
                                              key, path, mesh_key));
            SpaceShape::of_model(model);
            py::object studies = model["studies"];
            for (py::handle name : studies) {
                py::object group = studies[name];
                core::global("Study").attr("from_dict")(s.json_loads(attrs(group)["study"]));
                Kind kind = stored_kind_of(group);
                check_row_count(group, kind);
                row_checksums(group["vectors"]);
                for (const char* values : kind_datasets(kind)) checked_values(group, values);
            }
        }
        read_project(f);
        return py::none();
    });
}

// The interpreter the check runs in: a real one of the running Python, chosen once per process
// (core/interpreter.hpp). Where there is none (a host that embeds Python without one beside it),
// the file is not accepted: the check cannot run in this process, where a damaged file would end
// the host.
inline py::object check_interpreter(py::str shown) {
    core::InterpreterChoice& choice = state().interpreter;
    py::object python =
        core::checked_interpreter(choice, "vantle.services.outcome_vault", [](py::handle) {});
    if (python.is_none())
        fail(PyExc_RuntimeError,
             format("{} is not accepted: checking it needs a Python interpreter to read it in a "
                    "process of its own (a damaged file can end the process that reads it), and "
                    "none was found (tried {}); the file is left as it is",
                    shown, core::tried_candidates(choice)));
    return python;
}

// Runs the check of `path` in a child process in a session of its own; a refusal, a child that
// ends by a signal or never ends is a ValueError naming the file.
inline void check_in_child(py::handle path, py::str shown) {
    py::module_ subprocess = py::module_::import("subprocess");
    py::list command =
        core::child_command(check_interpreter(shown), ACCEPT_CHECK,
                            {os("fsdecode")(path), py::str(os("getpid")())});
    py::object child = subprocess.attr("Popen")(
        command, py::arg("stdin") = subprocess.attr("DEVNULL"),
        py::arg("stdout") = subprocess.attr("PIPE"), py::arg("stderr") = subprocess.attr("PIPE"),
        py::arg("start_new_session") = true);
    py::object said;
    try {
        said = child.attr("communicate")(py::arg("timeout") = ACCEPT_CHECK_SECONDS);
    } catch (py::error_already_set& err) {
        core::end_session(child);
        if (!err.matches(subprocess.attr("TimeoutExpired"))) throw;
        fail(PyExc_ValueError, format("{} is not accepted: reading it did not end within {} s",
                                      shown, ACCEPT_CHECK_SECONDS));
    }
    int status = child.attr("returncode").cast<int>();
    if (status == 0) return;
    auto text = [](py::handle data) {
        return py::str(data.attr("decode")("utf-8", "replace").attr("strip")());
    };
    if (status == ACCEPT_REFUSED) {
        py::str reason = text(said[py::int_(0)]);
        if (core::truthy(reason.attr("startswith")(shown))) fail(PyExc_ValueError, reason);
        fail(PyExc_ValueError, format("{} is not accepted: {}", shown, reason));
    }
    if (status < 0)
        fail(PyExc_ValueError, format("{} is not accepted: reading it ended the process that "
                                      "read it (signal {}), as damage in a file can",
                                      shown, -status));
    fail(PyExc_RuntimeError, format("The check of {} failed to run (exit status {}): {}", shown,
                                    status, text(said[py::int_(1)])));
}

// Copies the open file `source` (of `size` bytes) into `fd` with the user block of its current
// bytes, reading and hashing each block once.
inline void copy_sealed(py::handle source, long long size, py::handle fd, py::object path) {
    py::object handle = py::reinterpret_borrow<py::object>(source);
    write_all(fd, py::bytes(std::string(USER_BLOCK, '\0')));
    std::string digest = blocks_digest(
        size - USER_BLOCK,
        [handle, path](long long at, long long n) {
            return read_at(handle, USER_BLOCK + at, n, path);
        },
        [&](py::handle data) { write_all(fd, data); });
    os("lseek")(fd, 0, os("SEEK_SET"));
    write_all(fd, user_block(digest));
}

inline void accept_changes(py::object path) {
    refuse_file_object(path, "accept_changes");
    refuse_unless_regular(path);
    py::str shown(os("fsdecode")(path));
    py::object file = core::builtin("open")(path, "rb", py::arg("buffering") = 0);
    auto close = [&] { file.attr("close")(); };
    try {
        py::object fd = file.attr("fileno")();
        FileState before = state_of(fd);
        py::object head = bytes_at(fd, 0, USER_BLOCK);
        check_in_child(path, shown);
        // A file written before the digest is read as it is: there is no digest to write.
        if (!starts_with(head, HDF5_SIGNATURE)) {
            py::object target = save_target(state().Path(path));
            replace_by(target, before.size, shown, [&](py::handle out) {
                if (!(state_of(fd) == before)) changing_file(shown);
                copy_sealed(fd, before.size, out, shown);
                if (!(state_of(fd) == before)) changing_file(shown);
            });
        }
    } catch (...) {
        close();
        throw;
    }
    close();
}

}  // namespace vantle::services::outcome_vault
