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
// the path names another folder; a folder this user may write but not list is opened as a path
// alone, and locked all the same. A thread never waits for itself: a write of a file started
// inside this thread's own write of it (a signal handler's, a hook's) is refused at once.
#pragma once

#include <algorithm>
#include <cerrno>
#include <optional>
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
    // Whether `folder` was opened for reading, so that it can be listed: a folder this user may
    // write but not read (mode 0733, a drop box) is opened as a path alone (O_PATH).
    bool listable = true;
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

// A writer lock this process holds, or is taking, with the thread that takes it: a save that
// appends decides whether to append or to call save_models holding the lock, and lends it to
// the writer it calls in that thread (WriterLock::Lent).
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

// How often a step that may be made again is retried after a signal handler's interrupt cut it
// short, before it is given up as a `quietly` step is.
constexpr int INTERRUPTED_STEP_TRIES = 8;

// `quietly(step)` for a step that may be made again (a removal of a name that checks, or whose
// second attempt finds the name gone): one that a signal handler's interrupt cut short, kept for
// the caller, is made again, so that a Ctrl-C while the lock is let go leaves nothing behind.
template <class Step>
void until_done(Step&& step) noexcept {
    for (int tries = 1;; ++tries) {
        try {
            step();
            return;
        } catch (py::error_already_set& err) {
            if (!core::keep_for_caller(err) || tries >= INTERRUPTED_STEP_TRIES) return;
        } catch (...) {
            return;
        }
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
// that stays is taken by the next writer. A signal handler's interrupt between the check and the
// removal is kept for the caller, and the two made again.
inline void remove_if_named(const LockPlace& place, py::handle fd) noexcept {
    until_done([&] {
        if (names_file(place, fd)) os("unlink")(place.name, py::arg("dir_fd") = place.folder);
    });
}

// Gives up a lock file of this user under the name `name` in the lock file's folder: the name is
// removed and the descriptor `fd` closed. Never raises.
inline void drop_made(const LockPlace& place, py::handle name, py::handle fd) noexcept {
    until_done([&] { os("unlink")(name, py::arg("dir_fd") = place.folder); });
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
            // A signal handler's interrupt may come after the file was made under its new name.
            if (core::is_interrupt_type(err.type()))
                until_done([&] { os("unlink")(name, py::arg("dir_fd") = place.folder); });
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
            // A signal handler's interrupt may come after the link was made.
            if (core::is_interrupt_type(err.type())) remove_if_named(place, fd);
            drop_made(place, name, fd);
            throw;
        }
    }
    if (linked) {
        until_done([&] { os("unlink")(name, py::arg("dir_fd") = place.folder); });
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

// Opens the lock file's folder (once): for reading where this user may, as a path alone
// (O_PATH) where it may not, which is all that making, locking and renaming files in it through
// the descriptor needs.
inline void open_lock_folder(LockPlace& place) {
    if (!place.folder.is_none()) return;
    py::object parent = place.path.attr("parent");
    try {
        place.folder = os("open")(parent, core::os_flag("O_RDONLY") | core::os_flag("O_DIRECTORY"));
    } catch (py::error_already_set& err) {
        if (!core::os_error_in(err, {EACCES}) || !core::os_flag("O_PATH")) throw;
        place.folder = os("open")(parent, core::os_flag("O_PATH") | core::os_flag("O_DIRECTORY"));
        place.listable = false;
    }
}

// The lock file opened in its folder (made where it is missing, see made_lock_file), for writing
// where this user may, which NFS's locks need, read-only otherwise (another user's: flock takes
// it so on a local file). One this user owns gets lock_file_mode. Nothing is opened where no
// lock file can be made (a folder this user cannot write to, a read-only file system: no save
// can replace the file there either, and says so itself). A link or anything else there that is
// not a regular file is refused; opening never waits.
inline OpenedLock open_lock_file(LockPlace& place) {
    int always = core::os_flag("O_NOFOLLOW") | core::os_flag("O_NONBLOCK");
    OpenedLock opened;
    bool made = false;  // by this writer, and locked
    // A lock file that was there when opened for writing, and is gone when opened read-only, was
    // let go meanwhile: the next try makes one. Where it is gone each time, none can be made.
    for (int tries = 3;; --tries) {
        try {
            open_lock_folder(place);
            try {
                opened.fd = os("open")(place.name, always | core::os_flag("O_RDWR"),
                                       py::arg("dir_fd") = place.folder);
            } catch (py::error_already_set& err) {
                if (err.matches(PyExc_FileNotFoundError)) {
                    opened.fd = made_lock_file(place);
                    made = !opened.fd.is_none();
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
        if (made) remove_if_named(place, opened.fd);  // no other writer's: not left behind
        quietly([&] { os("close")(opened.fd); });
        throw;
    }
    return opened;
}

// The devices under which /proc/locks lists a lock on the file whose os.stat is `st`, in the
// lock file's folder: "08:01", as it prints them (major:minor in hex). It prints the device of
// the file system's superblock, which stat gives for most file systems but not for a btrfs
// subvolume or an overlay; so the superblock's device of the mount that the folder's descriptor
// is on is taken too (the mount's id from /proc/self/fdinfo, its device from
// /proc/self/mountinfo), where that can be read.
inline py::list lock_devices(py::handle st, const LockPlace& place) {
    auto listed = [](py::handle major, py::handle minor) {
        return format("{:02x}:{:02x}", major, minor);
    };
    py::list devices;
    devices.append(listed(os("major")(st.attr("st_dev")), os("minor")(st.attr("st_dev"))));
    if (place.folder.is_none()) return devices;
    try {
        auto lines_of = [](py::str file) {
            return core::builtin("open")(file).attr("read")().attr("splitlines")();
        };
        py::object mount = py::none();
        for (py::handle line : lines_of(format("/proc/self/fdinfo/{}", place.folder))) {
            py::list fields = line.attr("split")();
            if (py::len(fields) == 2 && py::str(fields[0]).equal(py::str("mnt_id:")))
                mount = fields[1];
        }
        if (mount.is_none()) return devices;
        for (py::handle line : lines_of("/proc/self/mountinfo")) {
            py::list fields = line.attr("split")();
            if (py::len(fields) < 3 || !mount.equal(fields[0])) continue;
            py::list numbers = fields[2].attr("split")(":");
            if (py::len(numbers) != 2) break;
            py::str device = listed(py::int_(numbers[0]), py::int_(numbers[1]));
            if (!devices.contains(device)) devices.append(device);
            break;
        }
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError) && !err.matches(PyExc_ValueError)) throw;
    }
    return devices;
}

// Who holds a flock lock on the file whose os.stat is `st`, in the lock file's folder: "process
// 12", as Linux lists the flock locks in /proc/locks ("1: FLOCK  ADVISORY  WRITE 12 08:01:1234 0
// EOF", a waiter's line marked "->"), or None where none does. A line counts only with the
// file's device and inode (lock_devices): inode numbers repeat across file systems, and a lock
// on another one's file made writers wait for a process that held nothing of theirs. Raises
// OSError where the list cannot be read.
inline py::object flock_holder(py::handle st, const LockPlace& place) {
    py::set files;
    for (py::handle device : lock_devices(st, place))
        files.add(format("{}:{}", device, st.attr("st_ino")));
    py::object lines = core::builtin("open")("/proc/locks").attr("read")().attr("splitlines")();
    for (py::handle line : lines) {
        py::list fields = line.attr("split")();
        if (py::len(fields) < 6 || !py::str(fields[1]).equal(py::str("FLOCK"))) continue;
        if (files.contains(fields[5])) return format("process {}", fields[4]);
    }
    return py::none();
}

// Who holds the lock on the lock file whose os.stat is `st`; elsewhere than Linux, and for a
// holder on another host of a network folder, it is not known.
inline py::str lock_holder(const LockPlace& place, py::handle st) {
    try {
        py::object holder = flock_holder(st, place);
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

// Who holds the file `st` in the lock file's folder, which this user may not open: (true, the
// holder or None for no one), or (false, None) where that cannot be told (no /proc/locks, a file
// system shared with other hosts, or a PID namespace that hides other processes).
inline std::pair<bool, py::object> told_holder(const LockPlace& place, py::handle st) {
    try {
        py::object holder = flock_holder(st, place);
        if (!holder.is_none() || (locks_all_listed_here(st) && sees_every_process()))
            return {true, holder};
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError) && !err.matches(PyExc_AttributeError)) throw;
    }
    return {false, py::none()};
}

// Who holds the lock file `st` that this user may not open (None: no one). Where that cannot be
// told, the write is refused: it never goes on unlocked while another writer may hold it.
inline py::object holder_of_unopenable(py::str refused, const LockPlace& place, py::handle st) {
    auto [told, holder] = told_holder(place, st);
    if (told) return holder;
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

// Why a lock file that no process holds cannot be taken away: this user may not remove it (a
// sticky folder of its owner), the file system cannot replace it in one step, or some users may
// write in the folder but not list it, who would never find the old file again (see
// listed_by_every_writer).
enum class NotTaken { may_not_remove, no_exchange, not_listed };

// Refuses to take away the lock file `st` that no process holds, for the reason `why`.
[[noreturn]] inline void may_not_take(py::str refused, const LockPlace& place, py::handle st,
                                      NotTaken why = NotTaken::may_not_remove) {
    py::str owner = file_owner(st);
    if (why == NotTaken::no_exchange)
        fail(PyExc_PermissionError,
             format("{}: this user may not open its lock file {} (made by {}), which no process "
                    "holds, and this file system cannot replace it in one step; {} may remove it",
                    refused, place.path, owner, owner));
    if (why == NotTaken::not_listed)
        fail(PyExc_PermissionError,
             format("{}: this user may not open its lock file {} (made by {}), which no process "
                    "holds, and it is not replaced in a folder that users may write but not list "
                    "({}), where they would not find it again; {} may remove it",
                    refused, place.path, owner, place.path.attr("parent"), owner));
    fail(PyExc_PermissionError,
         format("{}: this user may not open or remove its lock file {} (made by {}), which no "
                "process holds; {} may remove it",
                refused, place.path, owner, owner));
}

// Whether every user who may make files in the lock file's folder may also list it, going by
// its mode: owner, group and others each with write and search also have read. A stale lock
// file taken away stays under a name of its own until no one holds it, and only writers that
// list the folder find it: so one is taken away only where they all can.
inline bool listed_by_every_writer(const LockPlace& place) {
    if (!place.listable) return false;
    long mode = os("fstat")(place.folder).attr("st_mode").cast<long>();
    for (int shift : {6, 3, 0}) {
        long bits = (mode >> shift) & 07;
        if ((bits & 03) == 03 && !(bits & 04)) return false;
    }
    return true;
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
    if (!listed_by_every_writer(place)) may_not_take(refused, place, st, NotTaken::not_listed);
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
            may_not_take(refused, place, st, NotTaken::no_exchange);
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

// How long after it was taken away a stale lock file may still be held by a vantle writer: only
// one that locked it before (and found it at the lock file's name) goes on holding it, for as
// long as its write lasts, and no save or read lasts a day (as core/leftovers.hpp judges another
// host's leftovers). Its ctime, which the exchange that took it away set, tells when; nothing
// but the clock sets a ctime back.
constexpr double TAKEN_STALE_SECONDS = core::kForeignLeftoverSeconds;

// The stale lock file `entry` in the lock file's folder opened, for writing where this user may
// (NFS's locks need it) and read-only otherwise; None where this user may not open it, or where
// it is gone or something else stands there now (a link, a folder, a socket).
inline py::object open_taken(const LockPlace& place, py::handle entry) {
    int always = core::os_flag("O_NOFOLLOW") | core::os_flag("O_NONBLOCK");
    for (int how : {core::os_flag("O_RDWR"), core::os_flag("O_RDONLY")}) {
        try {
            return os("open")(entry, always | how, py::arg("dir_fd") = place.folder);
        } catch (py::error_already_set& err) {
            if (core::os_error_in(err, {ENOENT, ELOOP, EISDIR, ENXIO})) return py::none();
            if (!core::os_error_in(err, {EACCES, EPERM})) throw;
        }
    }
    return py::none();
}

// Refuses a write while the stale lock file `entry` (os.stat `st`) that this user may not open
// may still be held, and whether it is cannot be told here: it names that file, not the lock
// file this user holds, and says what ends the wait.
[[noreturn]] inline void taken_not_told(py::str refused, const LockPlace& place,
                                        py::handle entry, py::handle st) {
    py::str owner = file_owner(st);
    fail(PyExc_PermissionError,
         format("{}: this user may not open {} (made by {}), a stale lock file taken away from its "
                "lock file {}, and whether a writer that locked it before still holds it cannot "
                "be told here; it may be removed once no vantle process writes the file (a writer "
                "that can tell removes it, and so does any writer a day after it was taken away)",
                refused, place.path.attr("with_name")(entry), owner, place.path));
}

// The one who holds the stale lock file `entry` (os.stat `st`) now, or None for no one; nothing
// where another file stands at its name by now (look again). A file this user may open is
// judged by its own lock, which holds across PID namespaces and needs no /proc/locks, and is
// removed here once locked, while still the file judged. One it may not open is judged by
// /proc/locks, or, where that cannot tell, by its age (TAKEN_STALE_SECONDS); the write is
// refused before then.
inline std::optional<py::object> taken_holder(py::str refused, const LockPlace& place,
                                              py::handle entry, py::handle st, py::handle own) {
    py::object fd = open_taken(place, entry);
    if (!fd.is_none()) {
        core::Lock got;
        try {
            py::object opened = os("fstat")(fd);
            if (core::same_file(opened, own) || !core::same_file(opened, st)) {
                os("close")(fd);
                return std::nullopt;
            }
            got = core::lock_file(fd, false);
            if (got == core::Lock::taken) {
                py::object here = os("stat")(entry, py::arg("dir_fd") = place.folder,
                                             py::arg("follow_symlinks") = false);
                if (core::same_file(here, opened))
                    os("unlink")(entry, py::arg("dir_fd") = place.folder);
            }
        } catch (...) {
            quietly([&] { os("close")(fd); });
            throw;
        }
        os("close")(fd);
        if (got == core::Lock::taken) return py::none();
        if (got == core::Lock::held_elsewhere) return lock_holder(place, st);
    } else {
        try {
            py::object here = os("stat")(entry, py::arg("dir_fd") = place.folder,
                                         py::arg("follow_symlinks") = false);
            if (!core::same_file(here, st)) return std::nullopt;
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_FileNotFoundError)) throw;
            return std::nullopt;
        }
    }
    auto [told, holder] = told_holder(place, st);
    if (told) return holder;
    double age = core::import_attr("time", "time")().cast<double>() -
                 st.attr("st_ctime").cast<double>();
    if (age <= TAKEN_STALE_SECONDS) taken_not_told(refused, place, entry, st);
    return py::none();
}

// Holding the lock on the open lock file `fd`: waits for every process that still holds a stale
// lock file taken away from the lock file's name (by this writer, or by one killed or interrupted
// while it waited), and removes each once none does. A writer that locked such a file before it
// was taken away may still be writing. This writer's own lock file, under a taken name for a
// moment while another writer exchanges the two names back, is left alone. A folder this user
// may not list holds none: none is taken away there (listed_by_every_writer).
template <class Wait>
void settle_taken(const LockPlace& place, py::handle fd, py::str refused, Wait&& wait_for) {
    if (!place.listable) return;
    py::str prefix = taken_prefix(place);
    py::object own = os("fstat")(fd), is_regular = core::import_attr("stat", "S_ISREG");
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
        for (py::object st = here(); !st.is_none() && !core::same_file(st, own) &&
                                     core::truthy(is_regular(st.attr("st_mode")));
             st = here()) {
            std::optional<py::object> holder = taken_holder(refused, place, entry, st, own);
            if (!holder) continue;
            if (holder->is_none()) {
                quietly([&] {
                    py::object now = here();
                    if (!now.is_none() && core::same_file(now, st))
                        os("unlink")(entry, py::arg("dir_fd") = place.folder);
                });
                break;
            }
            wait_for([&] { return py::str(*holder); });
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
        bool locked = false;
        try {
            core::Lock got;
            while ((got = core::lock_file(fd, false)) == core::Lock::held_elsewhere)
                wait_for([&] { return lock_holder(place, os("fstat")(fd)); });
            if (got == core::Lock::unavailable) {  // no lock to keep the file for
                let_writer_lock_go(place, fd);
                place.folder = py::none();
                return py::none();
            }
            locked = true;
            // A holder removes the lock file before it lets it go: the one to lock is there now.
            if (names_file(place, fd)) {
                settle_taken(place, fd, refused, wait_for);
                return fd;
            }
        } catch (...) {
            // Where it was locked, the lock file at the name, if it is this one, is no other
            // writer's: one that a signal handler's interrupt ended the taking of is not left.
            if (locked) remove_if_named(place, fd);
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

// Which lock file the lock place `place` names, whatever the path's spelling: its folder's
// device and inode (a folder reached through a link, or a relative path, is the same), and its
// name; the path itself where the folder cannot be examined (the lock is then taken by path).
inline std::string lock_key(const LockPlace& place) {
    try {
        py::object st = os("stat")(place.path.attr("parent"));
        return py::str("{}:{}/{}")
            .format(st.attr("st_dev"), st.attr("st_ino"), place.name)
            .cast<std::string>();
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError)) throw;
        return py::str(place.path).cast<std::string>();
    }
}

// Refuses a write of the file whose lock this thread holds or is taking, started inside that
// other write (from a signal handler, or a hook that write calls): waiting for the lock would
// wait for this thread itself, and writing would change the file under the other write, which
// would then find it changed. The write under way goes on.
[[noreturn]] inline void already_writing(py::str refused) {
    fail(PyExc_RuntimeError,
         format("{}: this thread is already writing the file (a save, append or accept_changes "
                "of it, which this call interrupted from a signal handler or a hook); that write "
                "goes on, and this call wrote nothing",
                refused));
}

// What a writer of a result file does under its lock: decide between appending and writing a new
// file (save with append=True), append, write a new file (save_models), or accept_changes. A
// lock is lent to one kind of writer only.
enum class Writer { deciding, appending, new_file, accepting };

// The writer's lock of `target` (a pathlib.Path, as save_target gives it) held by this thread
// while the object lives: taken on construction, let go on every way out. The lock is known to
// be this thread's from before it is taken until after it is let go, so that a write of the same
// file started inside this one (a signal handler's, a hook's) is refused at once (RuntimeError,
// already_writing) instead of waiting for itself; only the writer this one calls while it lends
// the lock (`Lent`), of the kind it is lent to, writes under it: a signal handler's append in
// the moment before that writer borrows it is refused too, never written and then replaced by
// the new file. `refused` begins the message of a writer that gives up waiting ("{path} was not
// saved"), or finds the path no longer naming the folder it locked (renamed while it waited). A
// full disk is an OSError naming `target`. The write goes through `folder()`, the folder whose
// lock is held, open.
class WriterLock {
  public:
    WriterLock(py::handle target, py::str refused, Writer kind) : place_(lock_place_of(target)) {
        key_ = lock_key(place_);
        unsigned long thread = PyThread_get_thread_ident();
        auto& held = held_locks();
        auto mine = std::find_if(held.begin(), held.end(), [&](const HeldLock& other) {
            return other.key == key_ && other.thread == thread;
        });
        if (mine != held.end()) {
            WriterLock* outer = mine->lock;
            if (outer->writing_ || outer->lent_to_ != kind) already_writing(refused);
            refuse_unless_in_folder(target, outer->folder_, refused);
            folder_ = outer->folder_;
            outer_ = outer;
            outer->writing_ = true;
            return;
        }
        held.push_back({key_, thread, this});
        owner_ = taking_ = true;
        try {
            fd_ = naming_full_disk(target, [&] { return take_writer_lock(place_, refused); });
            taking_ = false;
            if (place_.folder.is_none()) place_.folder = open_folder(target);
            refuse_unless_in_folder(target, place_.folder, refused);
        } catch (...) {
            let_go();
            throw;
        }
        folder_ = place_.folder;
    }
    ~WriterLock() {
        if (outer_) outer_->writing_ = false;
        if (owner_) let_go();
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    py::handle folder() const { return folder_; }

    // Lends the lock, while it lives, to one writer of the kind `to` of the same file that this
    // thread calls (an append to a missing file calls save_models), which writes under it.
    class Lent {
      public:
        Lent(WriterLock& lock, Writer to) : lock_(lock.outer_ ? *lock.outer_ : lock) {
            lock_.writing_ = false;
            lock_.lent_to_ = to;
        }
        ~Lent() { lock_.writing_ = true; }
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;

      private:
        WriterLock& lock_;
    };

    // In a forked child, whose copy of the lock is the parent's: the `flock` belongs to the open
    // file description that parent and child share, so an unlock here would let the parent's
    // lock go, and a descriptor kept open would keep it held after the parent ended. The copies
    // are closed, which leaves the lock to the parent, and nothing else is done on the way out.
    // A lock still being taken (the fork came from a signal handler inside the wait) is left to
    // the taking, which goes on in the child as its own.
    void forget() noexcept {
        if (taking_) return;
        owner_ = false;
        if (!fd_.is_none()) quietly([&] { os("close")(fd_); });
        if (!place_.folder.is_none()) quietly([&] { os("close")(place_.folder); });
    }

  private:
    // The entry goes last: a signal handler's write of the file that runs while the lock is let
    // go is refused, not left waiting for this thread's flock.
    void let_go() noexcept {
        owner_ = false;
        let_writer_lock_go(place_, fd_);
        std::erase_if(held_locks(), [this](const HeldLock& other) { return other.lock == this; });
    }

    LockPlace place_;
    py::object fd_ = py::none(), folder_;
    std::string key_;
    bool owner_ = false, taking_ = false;
    // Whether a write goes on under this lock (this one's, or the borrower's), to which kind of
    // writer it was last lent, and the lock this one borrowed.
    bool writing_ = true;
    Writer lent_to_ = Writer::deciding;
    WriterLock* outer_ = nullptr;
};

// The fork hook of a child (os.register_at_fork's after_in_child): it holds no writer lock, so
// its own writers take theirs and wait for the parent's. It waits for nothing.
inline void forget_writer_locks() noexcept {
    for (const HeldLock& held : std::exchange(held_locks(), {})) held.lock->forget();
}

}  // namespace vantle::services::outcome_vault
