// Replacing a file in one step: a new temporary file in the target's folder is written, synced
// and moved over the target with os.replace, so a failed or interrupted save never harms the
// file that was there. Each step goes through the descriptor of the folder whose writer lock is
// held (writer_lock.hpp), never the path, which may name another folder by then. HDF5 writes a
// result file into it through a file object that never fails (staged_file.hpp); the digest and
// every other byte go in with plain writes, so a full disk is an OSError of a plain write.
//
// The temporary file is named ".<name>.vantle-tmp-<host>-<pid>-<random>", so that one left behind
// by a killed process is recognisable and its owner known: the next save into the same folder
// removes it once it is stale (core/leftovers.hpp). A save holds a lock on its temporary file from
// its creation to its rename, so that a remover that can lock never takes a live one.
#pragma once

#include <cerrno>
#include <exception>
#include <fstream>
#include <string>
#include <utility>

#include "core/leftovers.hpp"
#include "core/pause.hpp"
#include "services/outcome_vault/common.hpp"

namespace vantle::services::outcome_vault {

constexpr const char* SAVED_TO_REGULAR = "results are saved to a regular file or a new one";

// Refuses a file opened for `path` unless its os.fstat `st` says it is a regular file.
inline void refuse_unless_opened_regular(py::handle path, py::handle st) {
    if (core::truthy(core::import_attr("stat", "S_ISREG")(st.attr("st_mode")))) return;
    fail(PyExc_OSError, format("{} is not a regular file: {}", path, SAVED_TO_REGULAR));
}

// Opens the file at `target` with `flags`, never waiting (for the other end of a FIFO put there
// since the path was judged): anything but a regular file is refused as `path` naming it, also
// where the open itself fails on it (a FIFO without a reader, opened for writing). The open's own
// error is raised otherwise. With `folder` (its folder, open), the file is opened by its name
// there.
inline py::object open_regular(py::handle path, py::handle target, int flags,
                               py::handle folder = py::handle()) {
    auto accept = [&](py::object fd, py::object st) {
        refuse_unless_opened_regular(path, st);
        return fd;
    };
    try {
        if (!folder) return core::open_without_waiting(target, flags, accept);
        py::object fd = os("open")(target.attr("name"), flags | core::os_flag("O_NONBLOCK"),
                                   py::arg("dir_fd") = folder);
        try {
            return accept(fd, os("fstat")(fd));
        } catch (...) {
            os("close")(fd);
            throw;
        }
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
        core::refuse_unless_regular(path, SAVED_TO_REGULAR);
        throw;
    }
}

// An OSError of the number `error` (whose subclass Python picks from it) saying `message`.
[[noreturn]] inline void raise_os_error(int error, py::str message) {
    py::object raised = py::reinterpret_borrow<py::object>(PyExc_OSError)(error, message);
    core::raise(PyExc_OSError, raised);
}

[[noreturn]] inline void no_space(py::str message) { raise_os_error(ENOSPC, message); }

// Refuses to start a write of `needed` bytes into `folder` when it has less room than that; the
// room is asked of `folder_fd`, where given (the folder, open). A file system that reports no
// size at all (some virtual ones) is not judged.
inline void require_space(py::handle folder, long long needed, py::str what,
                          py::handle folder_fd = py::handle()) {
    py::object usage = core::import_attr("shutil", "disk_usage")(folder_fd ? folder_fd : folder);
    long long free = usage.attr("free").cast<long long>();
    if (free < needed && usage.attr("total").cast<long long>() > 0)
        no_space(format("{} needs {} bytes free in {}, which has {}", what, needed, folder, free));
}

// Whether the error `err` says the disk is full: no room, or no free inodes, or the user's quota.
inline bool disk_full(py::error_already_set& err) {
    return core::os_error_in(err, {ENOSPC, EDQUOT});
}

// `step()`, where a full disk is an OSError naming `path` (the file written), not the hidden
// file vantle was making for it.
template <class Step>
auto naming_full_disk(py::handle path, Step&& step) {
    try {
        return step();
    } catch (py::error_already_set& err) {
        if (!disk_full(err)) throw;
        py::object error = err.value(), type = py::type::of(error);
        core::raise(type, type(error.attr("errno"), error.attr("strerror"), os("fspath")(path)));
    }
}

// Syncs the open folder `folder`, so that a rename in it is durable. It is opened for reading
// through its descriptor (which may be an O_PATH one); not every file system can sync a folder.
inline void fsync_folder(py::handle folder) {
    try {
        int flags = core::os_flag("O_RDONLY") | core::os_flag("O_DIRECTORY");
        py::object fd = os("open")(".", flags, py::arg("dir_fd") = folder);
        try {
            os("fsync")(fd);
        } catch (...) {
            os("close")(fd);
            throw;
        }
        os("close")(fd);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
    }
}

inline py::object temporary_for(py::handle target) {
    py::object token = core::import_attr("secrets", "token_hex")(4);
    return target.attr("with_name")(py::str(".{}.vantle-tmp-{}-{}")
                                        .format(target.attr("name"), core::owner_tag(), token));
}

// A save loses the race for its temporary file when another process's sweep removes it before
// it is locked (or, never in practice, the random name is taken); it tries this often.
constexpr int TEMPORARY_ATTEMPTS = 3;

// Refuses a write whose temporary file `err` (an OSError) did not let make in `folder`, where
// this user may not make files or the file system is read-only, naming the folder: the
// temporary's own name tells nothing of the file written. Any other error stays as it is.
inline void refuse_unwritable_folder(py::error_already_set& err, py::handle folder,
                                     py::str refused) {
    if (core::os_error_in(err, {EACCES, EPERM}))
        fail(PyExc_PermissionError,
             format("{}: this user may not make files in its folder {}, where its new version is "
                    "written before it replaces the file",
                    refused, folder));
    if (core::os_error_in(err, {EROFS}))
        fail(PyExc_OSError, format("{}: its folder {} is on a read-only file system, where its new "
                                   "version would be written before it replaces the file",
                                   refused, folder));
}

// "user alice" for the owner of the file whose os.stat is `st` ("user 1001" where the system
// has no name for it).
inline py::str file_owner(py::handle st) {
    py::object uid = st.attr("st_uid");
    try {
        return format("user {}", core::import_attr("pwd", "getpwuid")(uid).attr("pw_name"));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_KeyError) && !err.matches(PyExc_ImportError)) throw;
        return format("user {}", uid);
    }
}

// `path` (a pathlib.Path) as a file to replace: a symbolic link is followed (its target is the
// file replaced, as writing in place would do). Anything there that is not a regular file
// (a FIFO, a folder, a device) is refused at once, and so is a file that cannot be opened for
// writing, before anything is read or written. A file this user may not write is not replaced
// even where its folder would let this user rename over it: the new version would be this
// user's, with its mode, and take the file from its owner; the refusal begins with `refused`
// ("{path} was not saved") and says what can be done.
inline py::object save_target(py::object path, py::str refused) {
    py::object target = core::replacement_target(path, SAVED_TO_REGULAR);
    if (!core::truthy(target.attr("exists")())) return target;
    try {
        os("close")(open_regular(path, target, os("O_WRONLY").cast<int>()));
    } catch (py::error_already_set& err) {
        if (!core::os_error_in(err, {EACCES, EPERM})) throw;
        py::object st = os("stat")(target);
        py::object mode = core::import_attr("stat", "S_IMODE")(st.attr("st_mode"));
        fail(PyExc_PermissionError,
             format("{}: this user may not write it (it belongs to {} and has mode {:04o}), and "
                    "vantle does not replace a file it may not write, which would take it from "
                    "its owner and change its mode; its owner may make it writable by a group "
                    "this user is in, or the results can be saved to a file of this user's own",
                    refused, file_owner(st), mode));
    }
    return target;
}

// Whether this process may replace anyone's file in a folder with the sticky bit (CAP_FOWNER:
// bit 3 of CapEff in Linux's /proc/self/status); where that cannot be read, the superuser may.
inline bool replaces_in_any_sticky_folder() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        try {
            return (std::stoull(line.substr(7), nullptr, 16) >> 3) & 1;
        } catch (const std::exception&) {
            break;  // not a mask: as where it cannot be read
        }
    }
    py::module_ os_module = py::module_::import("os");
    return py::hasattr(os_module, "geteuid") && os("geteuid")().equal(py::int_(0));
}

// Refuses to write a new version of `target` that could not replace it: in a folder with the
// sticky bit (mode 1777, as /tmp), only the owner of the file or of the folder may rename over
// it, and the host's error would come only after the whole file was written, naming the
// temporary file. `folder_fd`, where given, is the folder, open, and the target its name there.
inline void refuse_unless_replaceable(py::handle target, py::str refused, py::handle folder_fd) {
    py::module_ os_module = py::module_::import("os");
    if (!py::hasattr(os_module, "geteuid")) return;
    py::object folder_st, file_st;
    try {
        if (folder_fd) {
            folder_st = os("fstat")(folder_fd);
            file_st = os("stat")(target.attr("name"), py::arg("dir_fd") = folder_fd);
        } else {
            folder_st = os("stat")(target.attr("parent"));
            file_st = os("stat")(target);
        }
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_FileNotFoundError)) throw;
        return;  // a new file
    }
    py::object me = os("geteuid")();
    long sticky = core::import_attr("stat", "S_ISVTX").cast<long>();
    if (!(folder_st.attr("st_mode").cast<long>() & sticky) || me.equal(file_st.attr("st_uid")) ||
        me.equal(folder_st.attr("st_uid")) || replaces_in_any_sticky_folder())
        return;
    fail(PyExc_PermissionError,
         format("{}: this user may not replace it in its folder {}, which has the sticky bit: "
                "only the owner of the file ({}) or of the folder ({}) may replace it there",
                refused, target.attr("parent"), file_owner(file_st), file_owner(folder_st)));
}

// Removes the temporary file `name` (in the open folder `folder_fd`, where given), and
// discard_temporary also closes `fd`, on the way out of a write that failed: the error on its way
// is the one to report, so neither step's own error replaces it (a signal handler's interrupt is
// kept for the caller), and one does not stop the other.
inline void discard_named(py::handle name, py::handle folder_fd) noexcept {
    try {
        if (folder_fd)
            os("unlink")(name, py::arg("dir_fd") = folder_fd);
        else
            os("unlink")(name);
    } catch (py::error_already_set& err) {
        core::keep_for_caller(err);
    }
}

inline void discard_temporary(py::handle name, py::handle fd, py::handle folder_fd) {
    discard_named(name, folder_fd);
    try {
        os("close")(fd);
    } catch (py::error_already_set& err) {
        core::keep_for_caller(err);
    }
}

// A new temporary file for `target`, open for reading and writing and locked: (path,
// descriptor); with `folder_fd`, made in that open folder and given by its name alone, for a
// caller that renames it through the folder's descriptor. One that another process's sweep
// removed before it was locked is given up for a new name; after TEMPORARY_ATTEMPTS lost races
// the write fails before anything is written, its message beginning with `refused` ("{path} was
// not saved"), as where the folder takes no new file or the new one could not replace the file.
inline std::pair<py::object, py::object> locked_temporary(py::handle target, py::handle mode,
                                                          py::str refused,
                                                          py::handle folder_fd = py::handle()) {
    refuse_unless_replaceable(target, refused, folder_fd);
    int flags = os("O_RDWR").cast<int>() | os("O_CREAT").cast<int>() | os("O_EXCL").cast<int>();
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        py::object temporary = temporary_for(target);
        py::object fd;
        try {
            fd = naming_full_disk(target, [&] {
                if (!folder_fd) return os("open")(temporary, flags, mode);
                temporary = temporary.attr("name");
                return os("open")(temporary, flags, mode, py::arg("dir_fd") = folder_fd);
            });
        } catch (py::error_already_set& err) {
            refuse_unwritable_folder(err, target.attr("parent"), refused);
            if (core::is_interrupt_type(err.type()))  // it may come after the file was made
                discard_named(temporary, folder_fd);
            if (!err.matches(PyExc_FileExistsError)) throw;
            continue;
        }
        try {
            while (core::lock_file(fd, false) == core::Lock::held_elsewhere)
                core::pause(core::kWaitStep);
            if (os("fstat")(fd).attr("st_nlink").cast<long>() > 0) return {temporary, fd};
        } catch (...) {
            // A signal handler's exception (run by the pause, or by Python code a collection
            // runs in these calls) leaves no empty temporary behind.
            discard_temporary(temporary, fd, folder_fd);
            throw;
        }
        os("close")(fd);
    }
    fail(PyExc_OSError,
         format("{}: another process removed or took its temporary file {} times before it could "
                "be locked, so nothing was written",
                refused, TEMPORARY_ATTEMPTS));
}

// Writes all of `data` to the open file `fd`; a short write continues.
inline void write_all(py::handle fd, py::handle data) {
    py::object view = core::builtin("memoryview")(data).attr("cast")("B");
    long long done = 0, size = py::len(view);
    while (done < size) done += os("write")(fd, view[py::slice(done, size, 1)]).cast<long long>();
}

// Removes from `folder` the temporary files that saves killed while writing left behind.
inline void remove_stale_temporaries(py::handle folder) {
    core::remove_stale_leftovers(folder, R"(\..+\.vantle-tmp-)", "[0-9a-f]{8}",
                                 core::LeftoverKind::file);
}

// Whether `folder`, open, is still the folder that the path of `target` names (a name that is
// gone names nothing).
inline bool names_folder(py::handle target, py::handle folder) {
    try {
        return core::same_file(os("stat")(target.attr("parent")), os("fstat")(folder));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
        return false;
    }
}

// Refuses a write into `folder` (open, the one whose writer lock is held) for `target` once the
// path no longer names that folder: a write there would not be at the path, and one at the path
// would be where no lock is held.
inline void refuse_unless_in_folder(py::handle target, py::handle folder, py::str refused) {
    if (names_folder(target, folder)) return;
    fail(PyExc_ValueError,
         format("{}: its folder {} was renamed or replaced during the call, so the path no "
                "longer names the folder whose lock vantle holds; nothing was written",
                refused, target.attr("parent")));
}

// The os.stat of the file `target` in its open folder `folder`, or None where there is none.
inline py::object stat_in(py::handle folder, py::handle target) {
    try {
        return os("stat")(target.attr("name"), py::arg("dir_fd") = folder);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_FileNotFoundError)) throw;
        return py::none();
    }
}

// Whether the name of `target` in its open folder `folder` names the open file `fd`: a rename of
// that file over it was made. Where the check itself is cut short by a signal handler's
// interrupt, that interrupt is kept for the caller and the check made again.
inline bool holds_file(py::handle folder, py::handle target, py::handle fd) {
    for (int tries = 0;; ++tries) {
        try {
            py::object there = stat_in(folder, target);
            return !there.is_none() && core::same_file(there, os("fstat")(fd));
        } catch (py::error_already_set& err) {
            if (!core::is_interrupt_type(err.type()) || tries >= 3 || !core::keep_for_caller(err))
                return false;
        }
    }
}

// What an interrupt that ends a save once its new version replaced the file says of it (the
// interrupt still reaches the caller, who would otherwise take the save as not made).
inline py::str saved_note(py::handle shown) {
    return format("{} was saved all the same: it holds the new version", shown);
}

// The steps after the rename of the temporary file `fd` over the file in `folder`: it is closed
// and the folder synced. The file is saved by then, so their errors are dropped; an interrupt a
// signal handler raises in them is kept for the caller, and one does not stop the other.
inline void finish_replaced(py::handle fd, py::handle folder) noexcept {
    try {
        os("close")(fd);
    } catch (py::error_already_set& err) {
        core::keep_for_caller(err);
    }
    try {
        fsync_folder(folder);
    } catch (py::error_already_set& err) {
        core::keep_for_caller(err);
    }
}

// Puts a file of `size` bytes at `target` (from save_target) in one step, in its folder `folder`
// (open, the one whose writer lock is held): `write(fd)` writes them into a new temporary file
// there, which is synced and moved over the target once `before_replace()` has returned, and
// only while the path still names that folder. Every step goes through the folder's
// descriptor, so a folder renamed meanwhile gets nothing at its new name and nothing goes where
// no lock is held. The target's permission bits carry over when it exists. On any error before
// the rename the temporary file is removed and the error propagates. Once the rename is made the
// file is saved: an interrupt that ends the vantle call from then on, raised or kept, carries a
// note saying so (core::note_for_interrupt).
template <class Write, class Check>
void replace_by(py::object target, py::handle folder, long long size, py::handle shown,
                Write&& write, Check&& before_replace) {
    py::str refused = format("{} was not saved", shown);
    remove_stale_temporaries(target.attr("parent"));
    require_space(target.attr("parent"), size, format("Saving {}", shown), folder);
    py::object there = stat_in(folder, target);
    py::object mode = there.is_none()
                          ? py::object(py::int_(0666))
                          : py::object(core::import_attr("stat", "S_IMODE")(there.attr("st_mode")));
    auto [name, fd] = locked_temporary(target, mode, refused, folder);
    try {
        write(fd);
        naming_full_disk(shown, [&] { return os("fsync")(fd); });  // a network disk fills here
        if (!there.is_none()) os("fchmod")(fd, mode);  // the creation mode passed the umask
        before_replace();
        refuse_unless_in_folder(target, folder, refused);
        // Still locked: no sweep removes it before.
        os("replace")(name, target.attr("name"), py::arg("src_dir_fd") = folder,
                      py::arg("dst_dir_fd") = folder);
    } catch (py::error_already_set& err) {
        // A signal handler's interrupt raised on the way back from the rename, after it was made:
        // the file is saved, and the interrupt goes on saying so.
        if (!core::is_interrupt_type(err.type()) || !holds_file(folder, target, fd)) {
            discard_temporary(name, fd, folder);
            throw;
        }
        core::note_for_interrupt(saved_note(shown));
        finish_replaced(fd, folder);
        throw;
    } catch (...) {
        discard_temporary(name, fd, folder);
        throw;
    }
    core::note_for_interrupt(saved_note(shown));
    finish_replaced(fd, folder);
}

template <class Write>
void replace_by(py::object target, py::handle folder, long long size, py::handle shown,
                Write&& write) {
    replace_by(target, folder, size, shown, std::forward<Write>(write), [] {});
}

// The identity and state of the file `target` in its open folder `folder` (None when there is
// none), to tell whether another program wrote or replaced it while a save ran.
inline py::object target_state(py::handle folder, py::handle target) {
    py::object st = stat_in(folder, target);
    if (st.is_none()) return st;
    return py::make_tuple(st.attr("st_dev"), st.attr("st_ino"), st.attr("st_size"),
                          st.attr("st_mtime_ns"), st.attr("st_ctime_ns"));
}

// Refuses to replace `target` in `folder` when its state is no longer `before`: another program
// wrote, replaced, created or removed it since the save began, and its file is left as it is.
inline void refuse_if_changed(py::handle folder, py::handle target, py::handle before,
                              py::handle shown) {
    if (target_state(folder, target).equal(before)) return;
    fail(PyExc_ValueError,
         format("{} was not saved: another program changed the file while vantle was writing "
                "its new version, so the file is left as that program left it",
                shown));
}

}  // namespace vantle::services::outcome_vault
