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
// /proc/locks).
#pragma once

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "core/leftovers.hpp"
#include "core/turn.hpp"
#include "services/outcome_vault/common.hpp"

namespace vantle::services::outcome_vault {

// How long a writer waits for another one before it gives up: a save of a few GB, or an
// accept_changes whose check may take 300 s and then copies the file, finishes well within it.
constexpr double WRITER_WAIT_SECONDS = 600.0;
// The waits between tries grow from the first to the last.
constexpr double WRITER_FIRST_PAUSE = 0.001, WRITER_LAST_PAUSE = 0.02;

// Where the writer's lock of a result file lives: ".<name>.vantle-lock" in the file's folder, held
// open (O_DIRECTORY never waits), so that the lock file is made, checked and removed in that
// folder even if the folder is moved meanwhile.
struct LockPlace {
    py::object path, name, folder = py::none();
};

inline LockPlace lock_place_of(py::handle target) {
    py::str name = py::str(".{}.vantle-lock").format(target.attr("name"));
    return {target.attr("with_name")(name), name};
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

// `step()`, whose errors (an interrupt arriving during it included) are dropped: for letting go,
// where the error that ended the write, if any, is the one to report.
template <class Step>
void quietly(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

[[noreturn]] inline void not_a_lock_file(const LockPlace& place) {
    fail(PyExc_OSError, format("{} is not a regular file", place.path));
}

// The lock file opened in its folder (created where it is missing), for writing where this user
// may, which NFS's locks need; None where none can be opened (a folder this user cannot write
// to, a read-only file system: no save can replace the file there either, and says so itself).
// A link or anything else there that is not a regular file is refused; opening never waits.
inline py::object open_lock_file(LockPlace& place) {
    int always = core::os_flag("O_NOFOLLOW") | core::os_flag("O_NONBLOCK");
    py::object fd;
    try {
        if (place.folder.is_none())
            place.folder = os("open")(place.path.attr("parent"),
                                      core::os_flag("O_RDONLY") | core::os_flag("O_DIRECTORY"));
        try {
            fd = os("open")(place.name, always | core::os_flag("O_RDWR") | core::os_flag("O_CREAT"),
                            0666, py::arg("dir_fd") = place.folder);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_PermissionError)) throw;
            fd = os("open")(place.name, always | core::os_flag("O_RDONLY"),  // another user's
                            py::arg("dir_fd") = place.folder);
        }
    } catch (py::error_already_set& err) {
        if (core::os_error_in(err, {ELOOP, EISDIR, ENXIO})) not_a_lock_file(place);  // a link, a folder
        if (!core::os_error_in(err, {ENOENT, EACCES, EPERM, EROFS})) throw;
        return py::none();
    }
    if (core::truthy(core::import_attr("stat", "S_ISREG")(os("fstat")(fd).attr("st_mode"))))
        return fd;
    quietly([&] { os("close")(fd); });
    not_a_lock_file(place);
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

// Who holds the lock on the open lock file `fd`: "process 12", as Linux lists the flock locks
// in /proc/locks ("1: FLOCK  ADVISORY  WRITE 12 08:01:1234 0 EOF", a waiter's line marked "->");
// elsewhere, and for a holder on another host of a network folder, it is not known.
inline py::str lock_holder(py::handle fd) {
    py::str unknown("a process not known here");
    try {
        py::object st = os("fstat")(fd);
        py::str file = format("{:02x}:{:02x}:{}", os("major")(st.attr("st_dev")),
                              os("minor")(st.attr("st_dev")), st.attr("st_ino"));
        py::object lines = core::builtin("open")("/proc/locks").attr("read")().attr("splitlines")();
        for (py::handle line : lines) {
            py::list fields = line.attr("split")();
            if (py::len(fields) >= 6 && py::str(fields[1]).equal(py::str("FLOCK")) &&
                py::str(fields[3]).equal(py::str("WRITE")) && py::str(fields[5]).equal(file))
                return format("process {}", fields[4]);
        }
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_OSError) && !err.matches(PyExc_AttributeError)) throw;
    }
    return unknown;
}

[[noreturn]] inline void writer_gave_up(py::str refused, const LockPlace& place, py::handle fd) {
    py::str holder = lock_holder(fd);
    core::raise(PyExc_TimeoutError,
                format("{}: another vantle process is writing it ({} holds its lock {}) and did "
                       "not finish within {:g} s",
                       refused, holder, place.path, WRITER_WAIT_SECONDS));
}

// Removes the lock file (while it is still the one locked) and lets the lock go, explicitly, so
// that a copy of the descriptor in a forked child does not keep it; the descriptors are closed
// whatever happens before. Never raises: a lock file that stays is taken by the next writer.
inline void let_writer_lock_go(const LockPlace& place, py::handle fd) noexcept {
    if (!fd.is_none()) {
        quietly([&] {
            if (names_file(place, fd)) os("unlink")(place.name, py::arg("dir_fd") = place.folder);
        });
        quietly([&] {
            py::object fcntl = py::module_::import("fcntl");
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_UN"));
        });
        quietly([&] { os("close")(fd); });
    }
    if (!place.folder.is_none()) quietly([&] { os("close")(place.folder); });
}

// The lock taken: the lock file's open descriptor, or None where this file system has no such
// locks (or no lock file can be made). Waits while another writer holds it, letting the turn and
// the GIL go (an interrupt ends the wait), and fails after WRITER_WAIT_SECONDS with a
// TimeoutError "<refused>: ..." naming the holder.
inline py::object take_writer_lock(LockPlace& place, py::str refused) {
    py::object monotonic = core::import_attr("time", "monotonic");
    py::object sleep = core::import_attr("time", "sleep");
    double deadline = monotonic().cast<double>() + WRITER_WAIT_SECONDS;
    double pause = WRITER_FIRST_PAUSE;
    for (;;) {
        py::object fd = open_lock_file(place);
        if (fd.is_none()) return fd;
        try {
            core::Lock got;
            while ((got = core::lock_file(fd, false)) == core::Lock::held_elsewhere) {
                if (monotonic().cast<double>() > deadline) writer_gave_up(refused, place, fd);
                core::outside_turn([&] { return sleep(pause); });
                pause = std::min(pause * 2, WRITER_LAST_PAUSE);
            }
            if (got == core::Lock::unavailable) {  // no lock to keep the file for
                let_writer_lock_go(place, fd);
                place.folder = py::none();
                return py::none();
            }
            // A holder removes the lock file before it lets it go: the one to lock is there now.
            if (names_file(place, fd)) return fd;
        } catch (...) {
            quietly([&] { os("close")(fd); });
            throw;
        }
        os("close")(fd);
    }
}

// The writer's lock of `target` (a pathlib.Path, as save_target gives it) held by this thread
// while the object lives: taken on construction unless this thread holds it already, let go on
// every way out. `refused` begins the message of a writer that gives up waiting ("{path} was not
// saved").
class WriterLock {
  public:
    WriterLock(py::handle target, py::str refused) : place_(lock_place_of(target)) {
        key_ = py::str(place_.path).cast<std::string>();
        unsigned long thread = PyThread_get_thread_ident();
        auto& held = held_locks();
        if (std::any_of(held.begin(), held.end(), [&](const HeldLock& other) {
                return other.key == key_ && other.thread == thread;
            }))
            return;
        try {
            fd_ = take_writer_lock(place_, refused);
        } catch (...) {
            let_writer_lock_go(place_, py::none());
            throw;
        }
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
    py::object fd_ = py::none();
    std::string key_;
    bool owner_ = false;
};

// The fork hook of a child (os.register_at_fork's after_in_child): it holds no writer lock, so
// its own writers take theirs and wait for the parent's. It waits for nothing.
inline void forget_writer_locks() noexcept {
    for (const HeldLock& held : std::exchange(held_locks(), {})) held.lock->forget();
}

}  // namespace vantle::services::outcome_vault
