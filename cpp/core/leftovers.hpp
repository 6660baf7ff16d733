// Leftovers: the temporary files and folders a process names after itself (a save's temporary
// file, a CAD reader's private folder) and removes when it is done, and which a killed process
// leaves behind. Their names carry "<host>-<pid>", so that the next process that makes one in the
// same folder can tell which are stale:
//
// - one of this host is stale once no process of its id runs;
// - one of another host sharing the folder (a network folder) is stale once it is a day old: a
//   process id means nothing here, and no save or read lasts that long;
// - one named by an older version ("<pid>" alone, no host) is judged as another host's, since its
//   process may run anywhere.
//
// Where file locks work, the owner also holds a lock on its leftover while it lives, and a locked
// one is never removed (another container of the same host name, whose process ids mean nothing
// here). On NFS a lock can need the file open for writing, and some file systems have none at all:
// where no lock can be taken, the rules above decide alone.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/interop.hpp"
#include "core/paths.hpp"
#include "core/processes.hpp"

namespace vantle::core {

// How old another host's leftover must be before it is removed.
constexpr double kForeignLeftoverSeconds = 24 * 3600.0;

// This host's name as a fragment of a file name: letters, digits, '.', '_' and '-' as they are, at
// most 40 characters. A name with other characters, or a longer one, is cut to 31 safe characters
// followed by '_' and a hash of the whole name, so that two hosts keep two fragments.
inline std::string host_fragment() {
    py::object name = import_attr("socket", "gethostname")();
    std::string raw = py::bytes(import_attr("os", "fsencode")(name)).cast<std::string>();
    auto safe = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    };
    std::string out;
    for (unsigned char c : raw) out += safe(c) ? char(c) : '_';
    if (!out.empty() && out == raw && out.size() <= 40) return out;
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : raw) hash = (hash ^ c) * 16777619u;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(hash));
    return out.substr(0, 31) + "_" + hex;
}

// "<host>-<pid>" of this process, for the name of a leftover it makes.
inline py::str owner_tag() {
    return py::str("{}-{}").format(host_fragment(), import_attr("os", "getpid")());
}

enum class LeftoverKind { file, folder };

enum class Lock { taken, held_elsewhere, unavailable };

// An exclusive lock on the open file `fd`, waited for or not. Errors that say the file system has
// no such locks (EBADF where NFS needs a file open for writing, ENOLCK, EINVAL, ENOTSUP), and a
// system without them (Windows), make it unavailable; any other failure counts as a lock held by
// someone.
inline Lock lock_file(py::handle fd, bool wait) {
    py::object fcntl;
    try {
        fcntl = py::module_::import("fcntl");
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ImportError)) throw;
        return Lock::unavailable;
    }
    int how = fcntl.attr("LOCK_EX").cast<int>() | (wait ? 0 : fcntl.attr("LOCK_NB").cast<int>());
    try {
        fcntl.attr("flock")(fd, how);
        return Lock::taken;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
        bool none_here = os_error_in(err, {EBADF, ENOLCK, EINVAL, ENOTSUP, EOPNOTSUPP});
        return none_here ? Lock::unavailable : Lock::held_elsewhere;
    }
}

namespace detail {

// Removes the leftover at `path` unless its owner holds its lock: it is opened (a file for
// writing where it may be, which NFS's locks need), locked here where locks work, and removed
// only if it is still the entry opened. It is opened without waiting, but not through
// core::open_without_waiting: the descriptor only lives while the entry is removed, and a write
// open that is refused is retried read-only.
inline void remove_unless_held(py::handle path, LeftoverKind kind) {
    py::module_ os = py::module_::import("os");
    int flags = os_flag("O_NOFOLLOW") | os_flag("O_NONBLOCK");
    py::object fd;
    if (kind == LeftoverKind::folder) {
        fd = os.attr("open")(path, flags | os_flag("O_RDONLY") | os_flag("O_DIRECTORY"));
    } else {
        try {
            fd = os.attr("open")(path, flags | os_flag("O_WRONLY"));
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_PermissionError)) throw;
            fd = os.attr("open")(path, flags | os_flag("O_RDONLY"));
        }
    }
    try {
        if (lock_file(fd, false) != Lock::held_elsewhere &&
            same_file(os.attr("fstat")(fd), os.attr("lstat")(path))) {
            if (kind == LeftoverKind::folder)
                import_attr("shutil", "rmtree")(path);
            else
                os.attr("unlink")(path);
        }
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
}

}  // namespace detail

// Removes from `folder` the stale leftovers (see the top of this file) of one kind: entries whose
// whole name is `prefix` "<host>-<pid>-" `suffix` (or an older version's `prefix` "<pid>-"
// `suffix`), both regular expressions, that are of that kind (regular files, or folders; a link is
// never followed or removed) and belong to this user. Nothing else in the folder is touched, and
// what cannot be removed stays: it is no concern of the caller.
inline void remove_stale_leftovers(py::handle folder, const std::string& prefix,
                                   const std::string& suffix, LeftoverKind kind) {
    py::module_ os = py::module_::import("os");
    py::object re = py::module_::import("re");
    const std::string pid = "(?P<pid>[1-9][0-9]{0,9})-";
    py::object current = re.attr("compile")(prefix + "(?P<host>[A-Za-z0-9_.-]{1,40})-" + pid +
                                                suffix,
                                            re.attr("DOTALL"));
    py::object older = re.attr("compile")(prefix + pid + suffix, re.attr("DOTALL"));
    py::list entries;
    try {
        entries = builtin("list")(os.attr("scandir")(folder));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
        return;
    }
    py::str here(host_fragment());
    py::object user = py::hasattr(os, "geteuid") ? os.attr("geteuid")() : py::object(py::none());
    double now = import_attr("time", "time")().cast<double>();
    py::object is_kind = import_attr("stat", kind == LeftoverKind::folder ? "S_ISDIR" : "S_ISREG");
    for (py::handle entry : entries) {
        py::object name = entry.attr("name");
        py::object match = current.attr("fullmatch")(name);
        bool ours = !match.is_none() && match.attr("group")("host").equal(here);
        if (match.is_none()) match = older.attr("fullmatch")(name);
        if (match.is_none()) continue;
        try {
            py::object st = entry.attr("stat")(py::arg("follow_symlinks") = false);
            if (!is_kind(st.attr("st_mode")).cast<bool>()) continue;
            if (!user.is_none() && !user.equal(st.attr("st_uid"))) continue;
            bool stale = ours ? process_gone(py::int_(match.attr("group")("pid")).cast<long long>())
                              : now - st.attr("st_mtime").cast<double>() > kForeignLeftoverSeconds;
            if (stale) detail::remove_unless_held(entry.attr("path"), kind);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_OSError)) throw;
        }
    }
}

}  // namespace vantle::core
