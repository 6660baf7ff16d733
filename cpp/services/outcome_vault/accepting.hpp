// Accepting a file changed on purpose after vantle saved it (opened with h5py in "a" mode to add
// an attribute, say): its digest no longer matches, so every read refuses it. `accept_changes`
// opens the file once and has what vantle reads of those very bytes checked by HDF5 and Netgen in
// a child process (where a damaged file can only end the child), then writes the digest of the
// same bytes into a copy made in the file's folder, which replaces the file there only while the
// path still names that file in that folder: the bytes after the user block stay as they are,
// and a path that names another file or folder by then leaves every file as it was.
#pragma once

#include <algorithm>
#include <cerrno>
#include <utility>

#include "services/outcome_vault/atomic_file.hpp"
#include "services/outcome_vault/listing.hpp"
#include "services/outcome_vault/meshes.hpp"
#include "services/outcome_vault/writer_lock.hpp"

namespace vantle::services::outcome_vault {

// How long the check may take before the file counts as one the readers never finish.
constexpr int ACCEPT_CHECK_SECONDS = 300;
// The check's exit status when it refused the file (its reason on stdout).
constexpr int ACCEPT_REFUSED = 3;

// The most bytes of rows the check holds at once.
constexpr long long CHECK_ROWS_BYTES = 8 * DIGEST_BLOCK;

// What the child runs on the file its host opened (argv: the path it names, the descriptor the
// child inherits), having been tied to its host's life before it started (core::ends_with_host):
// it reads with the host's import path and prints the reason a refused file is refused.
constexpr const char* ACCEPT_CHECK = R"(import sys

sys.path[:] = sys.argv[3:]
from vantle.services.outcome_vault import _check_contents
try:
    _check_contents(sys.argv[1], int(sys.argv[2]))
except Exception as error:
    reason = error.args[0] if isinstance(error, KeyError) and len(error.args) == 1 else error
    print(str(reason) or type(error).__name__, flush=True)
    sys.exit(3)
)";

// Every row of a study's vectors read as a load reads them (inflated, and checked against its
// checksum), a batch of rows at a time: the check holds at most CHECK_ROWS_BYTES of rows, however
// large the file.
inline void read_every_row(py::object vectors) {
    py::object shape = vectors.attr("shape");
    if (py::len(shape) != 2) {
        read_rows(vectors, py::none());  // not rows at all: as a read of all of them goes
        return;
    }
    long rows = as_long(shape[py::int_(0)]);
    long long row_bytes =
        as_long(shape[py::int_(1)]) * as_long(vectors.attr("dtype").attr("itemsize"));
    long batch = long(std::max(1LL, CHECK_ROWS_BYTES / std::max(1LL, row_bytes)));
    for (long first = 0; first < rows; first += batch)
        read_rows(vectors, core::builtin("range")(first, std::min(rows, first + batch)));
}

// Everything vantle reads of a file without its digest, as reading it would: the format, every
// mesh (its checksum and Netgen's parse of it), every model's text, mesh key and space, every
// study's text, result type, declared rows and sizes, every row (inflated and matched with its
// checksum) and per-step values, and the project. Runs HDF5 on the file as it is: only in the
// child. Given `fd`, HDF5 reads that open file (under the name `path`, which messages show).
inline void check_contents(py::object path, py::object fd) {
    auto& s = state();
    py::object h5file = core::global("h5py").attr("File");
    py::object opened =
        fd.is_none() ? h5file(path, "r")
                     : h5file(path, "r", py::arg("driver") = "fileobj",
                              py::arg("fileobj") = core::builtin("open")(
                                  fd, "rb", py::arg("buffering") = 0, py::arg("closefd") = false));
    with_open(opened, [&](py::object f) {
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
                read_every_row(group["vectors"]);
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

// Runs the check of the open file `fd` (the file `shown` names) in a child process in a session
// of its own, which inherits that descriptor; a refusal, a child that ends by a signal or never
// ends is a ValueError naming the file.
inline void check_in_child(py::handle fd, py::str shown) {
    py::module_ subprocess = py::module_::import("subprocess");
    py::list command = core::child_command(check_interpreter(shown), ACCEPT_CHECK,
                                           {shown, py::str(fd)});
    py::object child = subprocess.attr("Popen")(
        command, py::arg("stdin") = subprocess.attr("DEVNULL"),
        py::arg("stdout") = subprocess.attr("PIPE"), py::arg("stderr") = subprocess.attr("PIPE"),
        py::arg("start_new_session") = true, py::arg("pass_fds") = py::make_tuple(fd),
        py::arg("preexec_fn") = core::ends_with_host());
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

[[noreturn]] inline void moved_during_call(py::handle path) {
    fail(PyExc_ValueError,
         format("{} is not accepted: the path changed during the call (it no longer names the "
                "file that was checked, in the folder it was in), so every file is left as it was",
                path));
}

inline bool same_file(py::handle a, py::handle b) {
    return a.attr("st_dev").equal(b.attr("st_dev")) && a.attr("st_ino").equal(b.attr("st_ino"));
}

// The file accept_changes works on, open from start to end: its folder (after a symbolic link at
// the path is followed, as a save follows it) and the file in it, opened through the folder.
struct HeldFile {
    py::object path, target, folder_fd, fd;
    FileState state;
    // Whether the path, the folder's path and the name in the folder all still name this file
    // (a name that is gone names nothing).
    bool still_named() const {
        try {
            py::object file = os("fstat")(fd);
            py::object here = os("stat")(target.attr("name"), py::arg("dir_fd") = folder_fd,
                                         py::arg("follow_symlinks") = false);
            return same_file(os("stat")(target.attr("parent")), os("fstat")(folder_fd)) &&
                   same_file(here, file) && same_file(os("stat")(path), file);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_OSError)) throw;
            return false;
        }
    }
};

// The held file's bytes, sealed, into a temporary file in its folder, which replaces it there
// only while the file is as it was checked and the path still names it in that folder;
// otherwise the temporary file is removed and every file stays as it was.
inline void replace_sealed(const HeldFile& held, py::str shown) {
    py::object folder = held.target.attr("parent");
    remove_stale_temporaries(folder);
    require_space(folder, held.state.size, format("Saving {}", shown));
    py::object mode = core::import_attr("stat", "S_IMODE")(os("fstat")(held.fd).attr("st_mode"));
    // Made and later renamed through the folder's descriptor, beside the held file.
    auto [name, out] = locked_temporary(held.target, mode, shown, held.folder_fd);
    try {
        copy_sealed(held.fd, held.state.size, out, shown);
        os("fsync")(out);
        os("fchmod")(out, mode);  // the creation mode passed through the umask
        if (!(state_of(held.fd) == held.state)) changing_file(shown);
        if (!held.still_named()) moved_during_call(shown);
        os("replace")(name, held.target.attr("name"), py::arg("src_dir_fd") = held.folder_fd,
                      py::arg("dst_dir_fd") = held.folder_fd);
    } catch (...) {
        try {
            os("unlink")(name, py::arg("dir_fd") = held.folder_fd);
        } catch (...) {
            // The original error is the one to report.
        }
        os("close")(out);
        throw;
    }
    os("close")(out);
    // The rename is durable once the folder is; not every file system can sync a folder.
    try {
        os("fsync")(held.folder_fd);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
    }
}

inline void accept_changes(py::object path) {
    refuse_file_object(path, "accept_changes");
    refuse_unless_regular(path);
    py::str shown(os("fsdecode")(path));
    HeldFile held;
    held.path = path;
    held.target = save_target(state().Path(path));
    WriterLock lock(held.target, format("{} is not accepted", shown));
    auto close_all = [&] {
        for (py::object* fd : {&held.fd, &held.folder_fd})
            if (*fd) os("close")(*fd);
    };
    try {
        int folder_flags = os("O_RDONLY").cast<int>() | os("O_DIRECTORY").cast<int>();
        held.folder_fd = os("open")(held.target.attr("parent"), folder_flags);
        // Not following a link, and not waiting on a FIFO, put there since the path was judged.
        int file_flags = os("O_RDONLY").cast<int>() | os("O_NOFOLLOW").cast<int>() |
                         os("O_NONBLOCK").cast<int>();
        try {
            held.fd = os("open")(held.target.attr("name"), file_flags,
                                 py::arg("dir_fd") = held.folder_fd);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_OSError) || !py::int_(ELOOP).equal(err.value().attr("errno")))
                throw;
            moved_during_call(shown);  // a link put there since the path was followed
        }
        py::object mode = os("fstat")(held.fd).attr("st_mode");
        if (!core::truthy(core::import_attr("stat", "S_ISREG")(mode))) moved_during_call(shown);
        held.state = state_of(held.fd);
        py::object head = bytes_at(held.fd, 0, USER_BLOCK);
        check_in_child(held.fd, shown);
        // A file written before the digest is read as it is: there is no digest to write.
        if (!starts_with(head, HDF5_SIGNATURE)) {
            if (!(state_of(held.fd) == held.state)) changing_file(shown);
            replace_sealed(held, shown);
        }
    } catch (...) {
        close_all();
        throw;
    }
    close_all();
}

}  // namespace vantle::services::outcome_vault
