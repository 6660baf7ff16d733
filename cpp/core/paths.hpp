// What stands at a path a file is read from or written to.
//
// Opening a FIFO blocks until its other end opens, a device may never end, and replacing a
// socket or a device by a new file destroys it; so anything at a path that is not a regular file
// is refused before it is opened or replaced.
#pragma once

#include "core/interop.hpp"

namespace vantle::core {

// OSError "<path> is not a regular file" (followed by ": <why>" when given) when something
// other than a regular file is at `path`; a symbolic link is judged by its target. A path that
// cannot be examined (missing, a dangling link, no path at all) is left to whatever opens it,
// whose error the caller gets as before.
inline void refuse_unless_regular(py::handle path, const char* why = nullptr) {
    py::object st;
    try {
        st = import_attr("os", "stat")(import_attr("os", "fspath")(path));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError) && !err.matches(PyExc_TypeError) &&
            !err.matches(PyExc_ValueError))
            throw;
        return;
    }
    if (truthy(import_attr("stat", "S_ISREG")(st.attr("st_mode")))) return;
    py::str message = py::str("{} is not a regular file").format(path);
    if (why) message = py::str("{}: {}").format(message, why);
    raise(PyExc_OSError, message);
}

// The file (a pathlib.Path) that a writer puts in place for `path`, a new file or a regular one:
// a symbolic link is followed, so its target is replaced, as writing in place would do, and the
// link stays; a dangling link's target is created. Anything else is refused as above, and a link
// loop with the OS's own error.
inline py::object replacement_target(py::handle path, const char* why) {
    py::object Path = import_attr("pathlib", "Path");
    py::object given = Path(path);
    py::object target = given;
    if (truthy(given.attr("is_symlink")())) {
        target = Path(import_attr("os", "path.realpath")(given));
        if (truthy(target.attr("is_symlink")())) import_attr("os", "stat")(given);  // ELOOP
    }
    refuse_unless_regular(given, why);
    return target;
}

}  // namespace vantle::core
