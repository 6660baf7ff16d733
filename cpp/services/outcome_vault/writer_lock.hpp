// One writer of a result file at a time. A save, an append and accept_changes read the file (or
// its state) and later move a new file over it; two processes doing so at once lose one of the
// two, whatever is checked before the rename. So each holds an exclusive lock, which every
// vantle process honours, from before it reads the file to after it replaced it; a second writer
// waits for it.
//
// The lock is a `flock` on the hidden file ".<name>.vantle-lock" beside the result file, not on
// the result file itself: that inode is replaced by every save (a writer that opens the path
// afterwards would lock the new one), and HDF5 takes its own locks on a file it opens by name
// (a reader's shared lock would hold up a save). It is not on the folder either: writers of
// other files in a shared folder would wait for each other, and NFS gives no `flock` on a
// descriptor opened for reading, which is all a folder can be opened as. The lock file is empty
// (it takes no room on a full disk); the holder removes it before it lets the lock go, and a
// waiter that then gets the lock on the removed file sees that the name is gone (or names another
// file) and takes the lock file there now. A process killed while it holds the lock leaves the
// empty file behind, no longer locked: the next writer of that result file takes it and removes
// it. A writer that gives up says which process holds the lock where the system tells (Linux's
// /proc/locks). Users sharing a folder take turns too: the lock file is open to every user who
// may write there, whatever its maker's umask: it is made under another name, locked and given
// its mode before it is linked into place, so no writer ever finds one in the making. Another
// user's lock file that this user may not open (an older vantle's) is judged by /proc/locks
// instead of being locked: waited for while held, replaced in one step by a locked one of this
// user when stale (its holder, if one locked it meanwhile, waited for by every writer until it
// lets go), and the write refused where neither can be told or done. The lock is the lock of the
// folder it was taken in, and the write goes through that folder's descriptor, or not at all once
// the path names another folder.
#pragma once

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "core/leftovers.hpp"
#include "core/pause.hpp"
#include "core/turn.hpp"
#include "services/outcome_vault/atomic_file.hpp"
#include "services/outcome_vault/common.hpp"

namespace vantle::services::outcome_vault {

// How long a writer waits for another one before it gives up: a save of a few GB, or an
// accept_changes whose check may take 300 s and then copies the file, finishes well within it.
constexpr double WRITER_WAIT_SECONDS = 600.0;
// The waits between tries grow from the first to the last.
constexpr double WRITER_FIRST_PAUSE = 0.001, WRITER_LAST_PAUSE = 0.02;

// Where the writer's lock of a result file lives: ".<name>.vantle-lock" in the file's folder, held
// open (O_DIRECTORY never waits), so that the lock file is made, checked and removed in that
// folder even if the folder is moved meanwhile; the write goes through it too.
struct LockPlace {
    py::object path, name, folder = py::none();
};

inline LockPlace lock_place_of(py::handle target) {
    py::str name = py::str(".{}.vantle-lock").format(target.attr("name"));
    return {target.attr("with_name")(name), name};
}

// The start of the names under which stale lock files taken away from the lock file's name stay
// until no process holds them: ".<name>.vantle-lock.taken-<random>". Not a temporary file's name,
// which a sweep removes once its maker has ended: the duty to wait for an old holder outlives the
// writer that took its file away.
inline py::str taken_prefix(const LockPlace& place) { return format("{}.taken-", place.name); }

inline py::str taken_name(const LockPlace& place) {
    return format("{}{}", taken_prefix(place), core::import_attr("secrets", "token_hex")(4));
}

class WriterLock;

// A writer lock this process holds, with the thread that took it: a save that appends to a
// missing file calls save_models, which takes the same lock again in that thread.
struct HeldLock {
    std::string key;
    unsigned long thread;  // PyThread_get_thread_ident()
    WriterLock* lock;
};

// Kept under the GIL. Never destroyed: a daemon thread still inside a save when the process
// exits unwinds after the static destructors have run.
inline std::vector<HeldLock>& held_locks() {
    static auto* held = new std::vector<HeldLock>;
    return *held;
}

// `step()`, whose errors are dropped: for letting go, where the error that ended the write, if
// any, is the one to report. An interrupt a signal handler raised during it is kept for the
// caller of the vantle call (core/pause.hpp).
template <class Step>
void quietly(Step&& step) noexcept {
    try {
        step();
    } catch (py::error_already_set& err) {
        core::keep_for_caller(err);
    } catch (...) {
    }
}

[[noreturn]] inline void not_a_lock_file(const LockPlace& place) {
    fail(PyExc_OSError, format("{} is not a regular file", place.path));
}

// The mode of a lock file this user makes, whatever the umask: readable by everyone, as flock
// needs no more of a local file, and writable by the group where the folder is (NFS's locks need
// a file open for writing); never by everyone, whose writes would fill its owner's quota.
inline py::object lock_file_mode(const LockPlace& place) {
    long folder = os("fstat")(place.folder).attr("st_mode").cast<long>();
    return py::int_(0644 | (folder & 0020));
}

// Gives the open lock file `fd` (os.fstat `st`) of this user its mode, where it has another.
inline void give_lock_file_mode(const LockPlace& place, py::handle fd, py::handle st) {
    py::object mode = lock_file_mode(place);
    if (!core::import_attr("stat", "S_IMODE")(st.attr("st_mode")).equal(mode))
        os("fchmod")(fd, mode);
}

// Flags that make a new lock file, or fail where its name is taken; opening never waits.
inline int new_lock_file_flags() {
    return core::os_flag("O_NOFOLLOW") | core::os_flag("O_NONBLOCK") | core::os_flag("O_RDWR") |
           core::os_flag("O_CREAT") | core::os_flag("O_EXCL");
}

// Gives up a lock file of this user under the name `name` in the lock file's folder: the name is
// removed and the descriptor `fd` closed. Never raises.
inline void drop_made(const LockPlace& place, py::handle name, py::handle fd) noexcept {
    quietly([&] { os("unlink")(name, py::arg("dir_fd") = place.folder); });
    quietly([&] { os("close")(fd); });
}

// A lock file of this user in the making: (name, descriptor), made in the lock file's folder
// under a temporary file's name (a killed maker's is swept as a save's is), or, `taking` a stale
// one's place, under a taken one's name (see taken_prefix), locked and given its mode. Only so
// does it take the lock file's name: under umask 077 one made there was 0600 until its fchmod,
// and another user's writer that came then could not open it, saw no holder, and took it away
// from under its maker.
inline std::pair<py::object, py::object> lock_file_in_making(const LockPlace& place,
                                                             bool taking = false) {
    for (int attempt = 1;; ++attempt) {
        py::object name = taking ? taken_name(place) : temporary_for(place.path).attr("name");
        py::object fd;
        try {
            fd = os("open")(name, new_lock_file_flags(), 0644, py::arg("dir_fd") = place.folder);
        } catch (py::error_already_set& err) {
            if (err.matches(PyExc_FileExistsError) && attempt < TEMPORARY_ATTEMPTS) continue;
            throw;
        }
        try {
            core::lock_file(fd, false);  // new: no one else holds it
            give_lock_file_mode(place, fd, os("fstat")(fd));
        } catch (...) {
            drop_made(place, name, fd);
            throw;
        }
        return {name, fd};
    }
}

// A new lock file of this user at the lock file's name, linked there whole: its descriptor,
// locked, or None where another writer's lock file got there first. Where the file system has
// no hard links (FAT), which is also where modes mean nothing, it is made at the name.
inline py::object made_lock_file(const LockPlace& place) {
    auto [name, fd] = lock_file_in_making(place);
    bool linked = false, no_links = false;
    try {
        os("link")(name, place.name, py::arg("src_dir_fd") = place.folder,
                   py::arg("dst_dir_fd") = place.folder, py::arg("follow_symlinks") = false);
        linked = true;
    } catch (py::error_already_set& err) {
        no_links = core::os_error_in(err, {EPERM, EOPNOTSUPP, ENOSYS});
        if (!err.matches(PyExc_FileExistsError) && !no_links) {
            drop_made(place, name, fd);
            throw;
        }
    }
    if (linked) {
        quietly([&] { os("unlink")(name, py::arg("dir_fd") = place.folder); });
        return fd;
    }
    drop_made(place, name, fd);
    if (!no_links) return py::none();
    try {
        return os("open")(place.name, new_lock_file_flags(), 0644,
                          py::arg("dir_fd") = place.folder);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_FileExistsError)) throw;
        return py::none();
    }
}

// The lock file's place opened: `fd` where this user may open it, or `unopenable` (its os.stat)
// where another user's lock file stands there that this user may not open; neither where no lock
// file can be made or opened there at all.
struct OpenedLock {
    py::object fd = py::none(), unopenable = py::none();
};

// The lock file opened in its folder (made where it is missing, see made_lock_file), for writing
// where this user may, which NFS's locks need, read-only otherwise (another user's: flock takes
// it so on a local file). One this user owns gets lock_file_mode. Nothing is opened where no
// lock file can be made (a folder this user cannot write to, a read-only file system: no save
// can replace the file there either, and says so itself). A link or anything else there that is
// not a regular file is refused; opening never waits.
inline OpenedLock open_lock_file(LockPlace& place) {
    int always = core::os_flag("O_NOFOLLOW") | core::os_flag("O_NONBLOCK");
    OpenedLock opened;
    // A lock file that was there when opened for writing, and is gone when opened read-only, was
    // let go meanwhile: the next try makes one. Where it is gone each time, none can be made.
    for (int tries = 3;; --tries) {
        try {
            int folder_flags = core::os_flag("O_RDONLY") | core::os_flag("O_DIRECTORY");
            if (place.folder.is_none())
                place.folder = os("open")(place.path.attr("parent"), folder_flags);
            try {
                opened.fd = os("open")(place.name, always | core::os_flag("O_RDWR"),
                                       py::arg("dir_fd") = place.folder);
            } catch (py::error_already_set& err) {
                if (err.matches(PyExc_FileNotFoundError)) {
                    opened.fd = made_lock_file(place);
                    if (opened.fd.is_none()) {  // another writer's is there now: open it
                        ++tries;  // a race lost, not a lock file gone
                        continue;
                    }
                } else {
                    if (!err.matches(PyExc_PermissionError)) throw;
                    try {
                        opened.fd = os("open")(place.name, always | core::os_flag("O_RDONLY"),
                                               py::arg("dir_fd") = place.folder);
                    } catch (py::error_already_set& again) {
                        if (!again.matches(PyExc_PermissionError)) throw;
                        opened.unopenable =
                            os("stat")(place.name, py::arg("dir_fd") = place.folder,
                                       py::arg("follow_symlinks") = false);
                    }
                }
            }
            break;
        } catch (py::error_already_set& err) {
            if (core::os_error_in(err, {ELOOP, EISDIR, ENXIO}))
                not_a_lock_file(place);  // a link, a folder
            if (err.matches(PyExc_FileNotFoundError) && tries > 1) continue;
            if (!core::os_error_in(err, {ENOENT, EACCES, EPERM, EROFS})) throw;
            return {};
        }
    }
    py::object is_regular = core::import_attr("stat", "S_ISREG");
    if (!opened.unopenable.is_none()) {
        if (core::truthy(is_regular(opened.unopenable.attr("st_mode")))) return opened;
        not_a_lock_file(place);
    }
    try {
        py::object st = os("fstat")(opened.fd);
        if (!core::truthy(is_regular(st.attr("st_mode")))) not_a_lock_file(place);
        py::module_ os_module = py::module_::import("os");
        if (py::hasattr(os_module, "geteuid") && os("geteuid")().equal(st.attr("st_uid")))
            give_lock_file_mode(place, opened.fd, st);
    } catch (...) {
        quietly([&] { os("close")(opened.fd); });
        throw;
    }
    return opened;
}

// Whether the lock file's name in its folder still names the open file `fd`.
inline bool names_file(const LockPlace& place, py::handle fd) {
    try {
        py::object here = os("stat")(place.name, py::arg("dir_fd") = place.folder,
                                     py::arg("follow_symlinks") = false);
        return core::same_file(here, os("fstat")(fd));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_FileNotFoundError)) throw;
        return false;
    }
}

// Removes the lock file while its name still names the open file `fd`. Never raises: a lock file
// that stays is taken by the next writer.
inline void remove_if_named(const LockPlace& place, py::handle fd) noexcept {
    quietly([&] {
        if (names_file(place, fd)) os("unlink")(place.name, py::arg("dir_fd") = place.folder);
    });
}

// Who holds a flock lock on the file whose os.stat is `st`: "process 12", as Linux lists the
// flock locks in /proc/locks ("1: FLOCK  ADVISORY  WRITE 12 08:01:1234 0 EOF", a waiter's line
// marked "->"), or None where none does. The device listed there can differ from the one stat
// gives (btrfs subvolumes, overlays), so a lock on the same inode number counts too where none
// matches both: a wrong match only makes a writer wait. Raises OSError where the list cannot be
// read.
inline py::object flock_holder(py::handle st) {
    py::str ino(st.attr("st_ino"));
    py::str file = format("{:02x}:{:02x}:{}", os("major")(st.attr("st_dev")),
                          os("minor")(st.attr("st_dev")), ino);
    py::object lines = core::builtin("open")("/proc/locks").attr("read")().attr("splitlines")();
    py::object same_number = py::none();
    for (py::handle line : lines) {
        py::list fields = line.attr("split")();
        if (py::len(fields) < 6 || !py::str(fields[1]).equal(py::str("FLOCK"))) continue;
        py::str holder = format("process {}", fields[4]);
        py::object id = fields[5];
        if (id.equal(file)) return holder;
        if (same_number.is_none() && ino.equal(id.attr("rsplit")(":", 1)[py::int_(1)]))
            same_number = holder;
    }
    return same_number;
}

// Who holds the lock on the open lock file `fd`; elsewhere than Linux, and for a holder on
// another host of a network folder, it is not known.
inline py::str lock_holder(py::handle fd) {
    try {
        py::object holder = flock_holder(os("fstat")(fd));
        if (!holder.is_none()) return holder;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError) && !err.matches(PyExc_AttributeError)) throw;
    }
    return py::str("a process not known here");
}

[[noreturn]] inline void writer_gave_up(py::str refused, const LockPlace& place, py::str holder) {
    core::raise(PyExc_TimeoutError,
                format("{}: another vantle process is writing it ({} holds its lock {}) and did "
                       "not finish within {:g} s",
                       refused, holder, place.path, WRITER_WAIT_SECONDS));
}

// Whether the file whose os.stat is `st` lies on a file system of this host's own, whose flock
// locks all show in its /proc/locks: the type of its mount (/proc/self/mountinfo, "36 35 8:1 /
// /data rw - ext4 /dev/sda1 rw") is one known to be local. A network file system's holder on
// another host is listed nowhere here, and neither is one that cannot be told.
inline bool locks_all_listed_here(py::handle st) {
    static const char* const local[] = {"ext2", "ext3", "ext4",     "xfs", "btrfs",    "tmpfs",
                                        "zfs",  "f2fs", "bcachefs", "jfs", "reiserfs", "nilfs2",
                                        "ramfs", "overlay"};
    try {
        py::object dev = st.attr("st_dev");
        py::str device = format("{}:{}", os("major")(dev), os("minor")(dev));
        py::object lines =
            core::builtin("open")("/proc/self/mountinfo").attr("read")().attr("splitlines")();
        for (py::handle line : lines) {
            py::list fields = line.attr("split")();
            if (py::len(fields) < 3 || !device.equal(fields[2])) continue;
            py::object after = line.attr("split")(" - ", 1);
            if (py::len(after) < 2) return false;
            py::str type(after[py::int_(1)].attr("split")()[py::int_(0)]);
            for (const char* name : local)
                if (type.equal(py::str(name))) return true;
            return false;
        }
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError) && !err.matches(PyExc_AttributeError)) throw;
    }
    return false;
}

// The inode of /proc/self/ns/pid in the initial PID namespace (PROC_PID_INIT_INO), the same on
// every Linux.
constexpr long long INITIAL_PID_NAMESPACE = 4026531836LL;

// Whether this process's /proc/locks can list every holder: it leaves out a lock whose holder's
// process is outside the PID namespace of that /proc, so a process of a nested namespace (a
// container's, sharing a folder with another container or the host) misses those holders. Only
// the initial namespace sees every process; NSpid in /proc/self/status does not tell which
// namespace's /proc a container mounted, so a nested one counts as not seeing them.
inline bool sees_every_process() {
    try {
        py::object ns = os("stat")("/proc/self/ns/pid");
        return ns.attr("st_ino").cast<long long>() == INITIAL_PID_NAMESPACE;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError) && !err.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

// Who holds the lock file `st` that this user may not open (None: no one). Where that cannot be
// told (no /proc/locks, a file system shared with other hosts, or a PID namespace that hides
// other processes), the write is refused: it never goes on unlocked while another writer may
// hold it.
inline py::object holder_of_unopenable(py::str refused, const LockPlace& place, py::handle st) {
    try {
        py::object holder = flock_holder(st);
        if (!holder.is_none() || (locks_all_listed_here(st) && sees_every_process()))
            return holder;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError) && !err.matches(PyExc_AttributeError)) throw;
    }
    fail(PyExc_PermissionError,
         format("{}: this user may not open its lock file {} (made by {}), and whether another "
                "process holds it cannot be told here; {} may remove it once no vantle process "
                "writes the file",
                refused, place.path, file_owner(st), file_owner(st)));
}

// Exchanges the entries `a` and `b` of the open folder `folder` in one step (Linux's renameat2
// with RENAME_EXCHANGE): 0, or the error's number (ENOSYS where the system has no such call).
inline int exchange_entries(py::handle folder, py::handle a, py::handle b) {
#if defined(__linux__) && defined(SYS_renameat2)
    std::string from = py::bytes(os("fsencode")(a)), to = py::bytes(os("fsencode")(b));
    int dir = folder.cast<int>();
    constexpr unsigned rename_exchange = 1U << 1;  // RENAME_EXCHANGE of <linux/fs.h>
    py::gil_scoped_release released;
    if (syscall(SYS_renameat2, dir, from.c_str(), dir, to.c_str(), rename_exchange) == 0) return 0;
    return errno;
#else
    (void)folder, (void)a, (void)b;
    return ENOSYS;
#endif
}

// Refuses to take away the lock file `st` that no process holds: this user may not remove it
// (a sticky folder of its owner), or, where `no_exchange`, the file system cannot replace it in
// one step.
[[noreturn]] inline void may_not_take(py::str refused, const LockPlace& place, py::handle st,
                                      bool no_exchange = false) {
    py::str owner = file_owner(st);
    if (no_exchange)
        fail(PyExc_PermissionError,
             format("{}: this user may not open its lock file {} (made by {}), which no process "
                    "holds, and this file system cannot replace it in one step; {} may remove it",
                    refused, place.path, owner, owner));
    fail(PyExc_PermissionError,
         format("{}: this user may not open or remove its lock file {} (made by {}), which no "
                "process holds; {} may remove it",
                refused, place.path, owner, owner));
}

// Whether `moved`, taken from the lock file's name, is still the unopenable lock file `judged`
// there: the same inode, owner and mode (a new lock file given its number differs in those).
inline bool same_unopenable(py::handle moved, py::handle judged) {
    return core::same_file(moved, judged) && moved.attr("st_uid").equal(judged.attr("st_uid")) &&
           moved.attr("st_mode").equal(judged.attr("st_mode"));
}

// Takes away the lock file `st` that no process held when asked and this user may not open (left
// by another user's killed writer, or made 0600 by an older vantle): a lock file of this user,
// locked already, takes its name in one step (the two names exchanged), so that no writer ever
// finds the name free, or a lock file in the making, while one may still hold the old file (a
// writer that locked it and found its name there just before the exchange goes on). The old
// file, now under the new one's first name (a taken one's), stays there until no process holds
// it (settle_taken). Returns the new lock file's descriptor, or None where nothing is replaced
// (the caller looks again): the name is gone, or names another writer's lock file since `st` was
// judged (which is exchanged back). Where this user may not rename it (a sticky folder of its
// owner), or the file system cannot exchange two names, the write is refused naming its owner.
inline py::object replace_unopenable(py::str refused, const LockPlace& place, py::handle st) {
    std::pair<py::object, py::object> made;
    try {
        made = lock_file_in_making(place, true);
    } catch (py::error_already_set& err) {
        if (!core::os_error_in(err, {EACCES, EPERM, EROFS})) throw;
        may_not_take(refused, place, st);
    }
    auto [name, fd] = made;
    int error = exchange_entries(place.folder, name, place.name);
    if (error != 0) {
        drop_made(place, name, fd);
        if (error == ENOENT) return py::none();
        if (error == EACCES || error == EPERM || error == EROFS)
            may_not_take(refused, place, st);
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
            may_not_take(refused, place, st, true);
        raise_os_error(error, os("strerror")(error));
    }
    try {
        py::object moved = os("stat")(name, py::arg("dir_fd") = place.folder,
                                      py::arg("follow_symlinks") = false);
        if (same_unopenable(moved, st)) return fd;
        if (int back = exchange_entries(place.folder, name, place.name))
            raise_os_error(back, os("strerror")(back));
    } catch (...) {
        remove_if_named(place, fd);
        quietly([&] { os("close")(fd); });
        throw;
    }
    drop_made(place, name, fd);  // another writer's lock file is back at its name
    return py::none();
}

// Removes the lock file (while it is still the one locked) and lets the lock go, explicitly, so
// that a copy of the descriptor in a forked child does not keep it; the descriptors are closed
// whatever happens before. Never raises.
inline void let_writer_lock_go(const LockPlace& place, py::handle fd) noexcept {
    if (!fd.is_none()) {
        remove_if_named(place, fd);
        quietly([&] {
            py::object fcntl = py::module_::import("fcntl");
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_UN"));
        });
        quietly([&] { os("close")(fd); });
    }
    if (!place.folder.is_none()) quietly([&] { os("close")(place.folder); });
}

// Holding the lock on the open lock file `fd`: waits for every process that still holds a stale
// lock file taken away from the lock file's name (by this writer, or by one killed or interrupted
// while it waited), and removes each once none does. A writer that locked such a file before it
// was taken away may still be writing. This writer's own lock file, under a taken name for a
// moment while another writer exchanges the two names back, is left alone.
template <class Wait>
void settle_taken(const LockPlace& place, py::handle fd, py::str refused, Wait&& wait_for) {
    py::str prefix = taken_prefix(place);
    py::object own = os("fstat")(fd);
    for (py::handle entry : os("listdir")(place.folder)) {
        if (!core::truthy(entry.attr("startswith")(prefix))) continue;
        auto here = [&]() -> py::object {
            try {
                return os("stat")(entry, py::arg("dir_fd") = place.folder,
                                  py::arg("follow_symlinks") = false);
            } catch (py::error_already_set& err) {
                if (!err.matches(PyExc_FileNotFoundError)) throw;
                return py::none();
            }
        };
        for (py::object st = here(); !st.is_none() && !core::same_file(st, own); st = here()) {
            py::object holder = holder_of_unopenable(refused, place, st);
            if (holder.is_none()) {
                quietly([&] {
                    py::object now = here();
                    if (!now.is_none() && core::same_file(now, st))
                        os("unlink")(entry, py::arg("dir_fd") = place.folder);
                });
                break;
            }
            wait_for([&] { return py::str(holder); });
        }
    }
}

// The lock taken: the lock file's open descriptor, or None where this file system has no such
// locks (or no lock file can be made). Waits while another writer holds it, letting the turn and
// the GIL go (an interrupt ends the wait), and fails after WRITER_WAIT_SECONDS with a
// TimeoutError "<refused>: ..." naming the holder. Another user's lock file that this user may
// not open is waited for in the same way while a process holds it, and replaced once none does.
inline py::object take_writer_lock(LockPlace& place, py::str refused) {
    py::object monotonic = core::import_attr("time", "monotonic");
    double deadline = monotonic().cast<double>() + WRITER_WAIT_SECONDS;
    double pause = WRITER_FIRST_PAUSE;
    auto wait_for = [&](auto holder) {  // holder(): who holds it, asked only when giving up
        if (monotonic().cast<double>() > deadline) writer_gave_up(refused, place, holder());
        core::outside_turn([&] {
            core::pause(pause);
            return py::none();
        });
        pause = std::min(pause * 2, WRITER_LAST_PAUSE);
    };
    for (;;) {
        OpenedLock opened = open_lock_file(place);
        if (!opened.unopenable.is_none()) {
            py::object holder = holder_of_unopenable(refused, place, opened.unopenable);
            if (!holder.is_none()) {
                wait_for([&] { return py::str(holder); });
                continue;
            }
            opened.fd = replace_unopenable(refused, place, opened.unopenable);
            if (opened.fd.is_none()) continue;
        }
        py::object fd = opened.fd;
        if (fd.is_none()) return fd;
        bool holding = false;
        try {
            core::Lock got;
            while ((got = core::lock_file(fd, false)) == core::Lock::held_elsewhere)
                wait_for([&] { return lock_holder(fd); });
            if (got == core::Lock::unavailable) {  // no lock to keep the file for
                let_writer_lock_go(place, fd);
                place.folder = py::none();
                return py::none();
            }
            // A holder removes the lock file before it lets it go: the one to lock is there now.
            if (names_file(place, fd)) {
                holding = true;
                settle_taken(place, fd, refused, wait_for);
                return fd;
            }
        } catch (...) {
            if (holding) remove_if_named(place, fd);
            quietly([&] { os("close")(fd); });
            throw;
        }
        os("close")(fd);
    }
}

// The folder of `target`, open, for a write where no lock file could be made: only a path to it
// where the system has O_PATH (a folder this user may not read is written in all the same).
inline py::object open_folder(py::handle target) {
    int flags = core::os_flag("O_DIRECTORY") |
                (core::os_flag("O_PATH") ? core::os_flag("O_PATH") : core::os_flag("O_RDONLY"));
    return os("open")(target.attr("parent"), flags);
}

// The writer's lock of `target` (a pathlib.Path, as save_target gives it) held by this thread
// while the object lives: taken on construction unless this thread holds it already, let go on
// every way out. `refused` begins the message of a writer that gives up waiting ("{path} was not
// saved"), or finds the path no longer naming the folder it locked (renamed while it waited). A
// full disk is an OSError naming `target`. The write goes through `folder()`, the folder whose
// lock is held, open.
class WriterLock {
  public:
    WriterLock(py::handle target, py::str refused) : place_(lock_place_of(target)) {
        key_ = py::str(place_.path).cast<std::string>();
        unsigned long thread = PyThread_get_thread_ident();
        auto& held = held_locks();
        auto mine = std::find_if(held.begin(), held.end(), [&](const HeldLock& other) {
            return other.key == key_ && other.thread == thread;
        });
        if (mine != held.end()) {
            folder_ = mine->lock->folder_;
            refuse_unless_in_folder(target, folder_, refused);
            return;
        }
        try {
            fd_ = naming_full_disk(target, [&] { return take_writer_lock(place_, refused); });
            if (place_.folder.is_none()) place_.folder = open_folder(target);
            refuse_unless_in_folder(target, place_.folder, refused);
        } catch (...) {
            let_writer_lock_go(place_, fd_);
            throw;
        }
        folder_ = place_.folder;
        held.push_back({key_, thread, this});
        owner_ = true;
    }
    ~WriterLock() {
        if (!owner_) return;
        std::erase_if(held_locks(), [this](const HeldLock& other) { return other.lock == this; });
        let_writer_lock_go(place_, fd_);
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    py::handle folder() const { return folder_; }

    // In a forked child, whose copy of the lock is the parent's: the `flock` belongs to the open
    // file description that parent and child share, so an unlock here would let the parent's
    // lock go, and a descriptor kept open would keep it held after the parent ended. The copies
    // are closed, which leaves the lock to the parent, and nothing else is done on the way out.
    void forget() noexcept {
        owner_ = false;
        if (!fd_.is_none()) quietly([&] { os("close")(fd_); });
        if (!place_.folder.is_none()) quietly([&] { os("close")(place_.folder); });
    }

  private:
    LockPlace place_;
    py::object fd_ = py::none(), folder_;
    std::string key_;
    bool owner_ = false;
};

// The fork hook of a child (os.register_at_fork's after_in_child): it holds no writer lock, so
// its own writers take theirs and wait for the parent's. It waits for nothing.
inline void forget_writer_locks() noexcept {
    for (const HeldLock& held : std::exchange(held_locks(), {})) held.lock->forget();
}

}  // namespace vantle::services::outcome_vault
