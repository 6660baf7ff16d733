// Replacing a file in one step: the new contents are written to a temporary file in the same
// folder, flushed to disk and moved over the target with os.replace, so that a failed or
// interrupted write (a bad input found late, a full disk) never harms the file that was there.
#pragma once

#include "core/interop.hpp"

namespace vantle::services::atomic_file {

namespace py = pybind11;
namespace core = vantle::core;

inline void fsync_path(py::handle path, bool directory) {
    py::object os = py::module_::import("os");
    int flags = os.attr("O_RDONLY").cast<int>();
    if (directory) flags |= os.attr("O_DIRECTORY").cast<int>();
    py::object fd = os.attr("open")(path, flags);
    try {
        os.attr("fsync")(fd);
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
}

// Runs `fill(temporary_path)` and moves the result over `target` (a pathlib.Path). With
// `start_from_target` the temporary file starts as a copy of the target (for appending), else
// `fill` creates it. The target's permission bits carry over when it exists. On any error the
// temporary file is removed and the error propagates.
//
// Writing in place would follow a symbolic link and fail on a file the user may not write; so
// does this: the link's target is the file replaced, and a target that cannot be opened for
// writing ends the call before anything is written.
template <class Fill>
void replace(py::object target, bool start_from_target, Fill&& fill) {
    py::object os = py::module_::import("os");
    py::object shutil = py::module_::import("shutil");
    if (core::truthy(target.attr("is_symlink")())) target = target.attr("resolve")();
    if (core::truthy(target.attr("exists")())) {
        py::object fd = os.attr("open")(target, os.attr("O_WRONLY"));
        os.attr("close")(fd);
    }
    py::object hex = core::import_attr("uuid", "uuid4")().attr("hex");
    py::object temporary = target.attr("with_name")(
        py::str(".{}.{}.tmp").format(target.attr("name"), hex[py::slice(0, 12, 1)]));
    try {
        if (start_from_target) shutil.attr("copyfile")(target, temporary);
        fill(temporary);
        if (core::truthy(target.attr("exists")())) shutil.attr("copymode")(target, temporary);
        fsync_path(temporary, false);
        os.attr("replace")(temporary, target);
    } catch (...) {
        try {
            temporary.attr("unlink")(py::arg("missing_ok") = true);
        } catch (...) {
            // The original error is the one to report.
        }
        throw;
    }
    // The rename is durable once the folder is; not every file system can sync a folder.
    try {
        fsync_path(target.attr("parent"), true);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
    }
}

}  // namespace vantle::services::atomic_file
