// What stands at a path a file is read from or written to.
//
// Opening a FIFO blocks until its other end opens, a device may never end, and replacing a
// socket or a device by a new file destroys it; so anything at a path that is not a regular file
// is refused before it is opened or replaced.
#pragma once

#include "core/interop.hpp"

#include <algorithm>
#include <initializer_list>

namespace vantle::core {

// Whether an OSError being handled has one of the errno `codes`; any other error has none.
inline bool os_error_in(py::error_already_set& err, std::initializer_list<int> codes) {
    if (!err.matches(PyExc_OSError)) return false;
    py::object code = err.value().attr("errno");
    return !code.is_none() &&
           std::find(codes.begin(), codes.end(), code.cast<int>()) != codes.end();
}

// Whether two os.stat results are of one file.
inline bool same_file(py::handle a, py::handle b) {
    return a.attr("st_ino").equal(b.attr("st_ino")) && a.attr("st_dev").equal(b.attr("st_dev"));
}

// The os module's flag `name` (os.O_NONBLOCK, os.O_BINARY, ...), 0 where this system has none.
inline int os_flag(const char* name) {
    return py::getattr(py::module_::import("os"), name, py::int_(0)).cast<int>();
}

// os.stat of `path` (a symbolic link followed), or None when the path cannot be examined
// (missing, a dangling link, no path at all): that is left to whatever opens it, whose error the
// caller then gets.
inline py::object examine(py::handle path) {
    try {
        return import_attr("os", "stat")(import_attr("os", "fspath")(path));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError) && !err.matches(PyExc_TypeError) &&
            !err.matches(PyExc_ValueError))
            throw;
        return py::none();
    }
}

// OSError "<path> is not a regular file" (followed by ": <why>" when given) when something
// other than a regular file is at `path`; a symbolic link is judged by its target. A path that
// cannot be examined is left to whatever opens it, as above.
inline void refuse_unless_regular(py::handle path, const char* why = nullptr) {
    py::object st = examine(path);
    if (st.is_none() || truthy(import_attr("stat", "S_ISREG")(st.attr("st_mode")))) return;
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

// Opens `path` with os.open and `flags` plus O_NONBLOCK, so that opening a FIFO never waits for
// its other end, and hands `accept` the descriptor and its os.fstat: `accept` raises to refuse
// what was opened (a FIFO or a device where a regular file is wanted) or returns what owns the
// descriptor from then on (a file object, a stream), which is returned. The descriptor is closed
// on every other way out. The opened file is what is checked, so the path cannot be swapped in
// between. The open's own error reaches the caller as os.open raised it.
template <class Accept>
py::object open_without_waiting(py::handle path, int flags, Accept&& accept) {
    py::object os = py::module_::import("os");
    py::object fd = os.attr("open")(path, flags | os_flag("O_NONBLOCK"));
    try {
        return accept(fd, os.attr("fstat")(fd));
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
}

}  // namespace vantle::core
