"""Two writers of one result file: saves, appends and accept_changes of several processes (and
threads) take turns through the file's writer lock, so every call that returns has its study in
the file; a writer that waits too long says who holds the lock; nothing a writer opens can block."""
import contextlib
import fcntl
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from vantle.services.outcome_vault import OutcomeVault

from ...conftest import run_alone

TESTS = os.path.dirname(__file__)
LOCK = ".r.h5.vantle-lock"

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="flock and /proc/locks of Linux")

INITIAL_PID_NAMESPACE = 4026531836  # the inode of /proc/self/ns/pid there, on every Linux


def seen_pid_namespace(inode):
    """Child code after which vantle finds /proc/self/ns/pid to be `inode`."""
    return f"""
import os as _os, types as _types
_real_stat = _os.stat
def _stat(name, *args, **kwargs):
    if name == "/proc/self/ns/pid":
        return _types.SimpleNamespace(st_ino={inode})
    return _real_stat(name, *args, **kwargs)
_os.stat = _stat
"""


# A writer judges another user's lock file by /proc/locks only in the initial PID namespace. The
# holders in these tests are this test's own processes, of the namespace its writers run in: where
# that is a nested one (a container), the writers see it as the initial one.
def in_initial_pid_namespace():
    try:
        return os.stat("/proc/self/ns/pid").st_ino == INITIAL_PID_NAMESPACE
    except OSError:
        return True


AS_IN_INITIAL_NAMESPACE = "" if in_initial_pid_namespace() else seen_pid_namespace(INITIAL_PID_NAMESPACE)


def save(path, model, studies, **kwargs):
    OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, studies, **kwargs)
    return path


# One writer: `count` calls of its role on the file, once every writer is ready (a file of its
# name in the barrier folder); prints the keys of the calls that returned and what the others
# raised.
WRITER = """
import json, os, sys, time
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
path, me, role, count, barrier, writers = sys.argv[1:]
model = solved_plate()
static = model.studies["static"]
open(os.path.join(barrier, me), "w").close()
while len(os.listdir(barrier)) < int(writers):
    time.sleep(0.005)
done, failed = [], []
for i in range(int(count)):
    key = f"{{me}}-{{i}}"
    try:
        if role == "accept":
            OutcomeVault.accept_changes(path)
        else:
            OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {{key: static}},
                                append=role == "append")
        done.append(key)
    except Exception as error:
        failed.append(f"{{type(error).__name__}}: {{error}}")
print(json.dumps({{"done": done, "failed": failed}}))
"""


def run_writers(path, writers, timeout=240):
    """Runs each (name, role, count) of `writers` in a process of its own, all at once; returns
    what each printed, by name."""
    barrier = path.parent / "barrier"
    barrier.mkdir()

    def run(writer):
        name, role, count = writer
        argv = [sys.executable, "-c", WRITER.format(tests=TESTS), str(path), name, role, str(count),
                str(barrier), str(len(writers))]
        done = run_alone(argv, timeout=timeout)
        assert done.returncode == 0, done.stderr[-3000:]
        return name, json.loads(done.stdout)

    with ThreadPoolExecutor(len(writers)) as pool:
        said = dict(pool.map(run, writers))
    shutil.rmtree(barrier)
    return said


def appears(path, seconds):
    """Waits until a file is at `path` (a child says where it is so), at most `seconds`."""
    for _ in range(int(seconds * 100)):
        if path.exists():
            return
        threading.Event().wait(0.01)


def stored_keys(path):
    return set(OutcomeVault().list_studies(path))


@pytest.mark.parametrize("there", [True, False], ids=["a file there", "no file yet"])
def test_two_processes_appending_to_one_file_lose_nothing(plate_model, tmp_path, there):
    """Two processes appending 80 studies each used to lose some without a word (6 of 96 returned
    were not in the file): each copied the file, and the later rename dropped the other's study.
    The first appends to a missing file write it new: only one of them."""
    path = tmp_path / "r.h5"
    first = {"static": plate_model.studies["static"]} if there else {}
    if there:
        save(path, plate_model, first)
    said = run_writers(path, [("a", "append", 80), ("b", "append", 80)])
    for name in "ab":
        assert said[name] == {"done": [f"{name}-{i}" for i in range(80)], "failed": []}
    assert stored_keys(path) == set(first) | {f"{name}-{i}" for name in "ab" for i in range(80)}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.h5"]


def test_appends_beside_accept_changes_lose_nothing(plate_model, tmp_path):
    """accept_changes copies the file it checked over the path: an append that landed in between
    was dropped. It now holds the writer lock from its read of the file to the rename."""
    path = save(tmp_path / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    said = run_writers(path, [("a", "append", 30), ("accept", "accept", 3)])
    assert said["a"] == {"done": [f"a-{i}" for i in range(30)], "failed": []}
    assert said["accept"]["failed"] == []
    assert stored_keys(path) == {"static"} | {f"a-{i}" for i in range(30)}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.h5"]


def test_an_append_beside_an_overwriting_save_keeps_the_order_of_the_calls(plate_model, tmp_path):
    """Appends and overwriting saves of two processes: the file is what the calls give in some
    order, one after the other. The last save's study is there (an append no longer puts back
    the file it copied before that save), and the appends after it, with none missing."""
    path = save(tmp_path / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    said = run_writers(path, [("a", "append", 40), ("s", "save", 40)])
    for name in "as":
        assert said[name] == {"done": [f"{name}-{i}" for i in range(40)], "failed": []}
    keys = stored_keys(path)
    assert {key for key in keys if key.startswith("s-")} == {"s-39"}
    appended = sorted(int(key[2:]) for key in keys if key.startswith("a-"))
    assert appended == list(range(40 - len(appended), 40))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.h5"]


# Threads of one process: accept_changes in one while another appends (saves take the process's
# turn one at a time; accept_changes does not).
THREADS = """
import json, sys
from concurrent.futures import ThreadPoolExecutor
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
path = {path!r}
failed = []

def appends():
    for i in range(20):
        try:
            OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes,
                                {{f"a-{{i}}": model.studies["static"]}}, append=True)
        except Exception as error:
            failed.append(repr(error))

def accepts():
    for _ in range(3):
        try:
            OutcomeVault.accept_changes(path)
        except Exception as error:
            failed.append(repr(error))

with ThreadPoolExecutor(2) as pool:
    pool.submit(appends)
    pool.submit(accepts)
print(json.dumps(failed))
"""


def test_threads_of_one_process_take_turns_too(plate_model, tmp_path, run_child):
    path = save(tmp_path / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    assert json.loads(run_child(THREADS.format(tests=TESTS, path=str(path)), timeout=240)) == []
    assert stored_keys(path) == {"static"} | {f"a-{i}" for i in range(20)}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.h5"]


# A writer while another process (the test) holds the lock: the holder lets it go after a while,
# keeps it (the writer's clock runs 200 s a look, so its patience of 600 s ends at once), or the
# writer is interrupted while it waits, by a SIGINT that falls between two of its pauses. Another thread counts while the writer waits.
WAITING = """
import os, signal, sys, threading, time
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
path, holder, ready = {path!r}, {holder!r}, {ready!r}
if holder == "keeps it":
    real, looks = time.monotonic, []
    def monotonic():
        looks.append(1)
        return real() + 200 * len(looks)
    time.monotonic = monotonic
ticks = []
def count():
    while len(ticks) < 20:
        ticks.append(1)
        time.sleep(0.01)
threading.Thread(target=count, daemon=True).start()
if holder == "interrupts":  # SIGINT right after the wait's first pause, before its next one
    os.environ["_VANTLE_SIGNAL_AFTER_PAUSE"] = str(int(signal.SIGINT))
print("waiting", flush=True)
open(ready, "w").close()
try:
    if {operation!r} == "accept_changes":
        OutcomeVault.accept_changes(path)
    else:
        OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {{"modes": model.studies["modes"]}},
                            append={operation!r} == "append")
    print("saved", len(ticks) >= 20)
except (Exception, KeyboardInterrupt) as error:
    print(type(error).__name__, error)
"""

def run_waiting(prefix, fd, path, ready, holder, operation):
    """Runs WAITING (after `prefix`, a command it runs under) while this process holds the lock on
    the lock file open as `fd`, which it lets go half a second after the writer started waiting
    where `holder` says so, and closes at the end."""
    fcntl.flock(fd, fcntl.LOCK_EX)

    def let_go():
        for _ in range(6000):
            if ready.exists():
                break
            threading.Event().wait(0.01)
        threading.Event().wait(0.5)
        fcntl.flock(fd, fcntl.LOCK_UN)

    code = AS_IN_INITIAL_NAMESPACE + WAITING.format(tests=TESTS, path=str(path), holder=holder,
                                                   operation=operation, ready=str(ready))
    holding = threading.Thread(target=let_go, daemon=True)
    if holder == "lets it go":
        holding.start()
    try:
        return run_alone(prefix + [sys.executable, "-c", code], timeout=120)
    finally:
        if holding.is_alive():
            holding.join(60)
        os.close(fd)


GAVE_UP = {
    "save": "{path} was not saved",
    "append": "{path} was not saved",
    "accept_changes": "{path} is not accepted",
}


@pytest.mark.parametrize("holder", ["lets it go", "keeps it", "interrupts"])
@pytest.mark.parametrize("operation", list(GAVE_UP))
def test_a_writer_waits_for_the_lock_and_says_who_holds_it(plate_model, tmp_path, operation, holder):
    """The writer waits (other threads run), gives up after its patience with a TimeoutError naming
    the process that holds the lock, or ends its wait on an interrupt; the file is left as it was
    unless it got the lock."""
    folder, ready = tmp_path / "data", tmp_path / "ready"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    fd = os.open(folder / LOCK, os.O_RDWR | os.O_CREAT, 0o666)
    done = run_waiting([], fd, path, ready, holder, operation)
    assert done.returncode == 0, done.stderr[-3000:]
    said = done.stdout.splitlines()
    assert said[0] == "waiting"
    if holder == "lets it go":
        assert said[1:] == ["saved True"]
        assert sorted(p.name for p in folder.iterdir()) == ["r.h5"]  # the writer removed the lock file
        if operation != "accept_changes":
            assert "modes" in stored_keys(path)
        return
    if holder == "keeps it":
        refused = GAVE_UP[operation].format(path=path)
        assert said[1:] == [f"TimeoutError {refused}: another vantle process is writing it (process {os.getpid()} "
                            f"holds its lock {folder / LOCK}) and did not finish within 600 s"]
    else:
        assert said[1:] == ["KeyboardInterrupt "]
    assert path.read_bytes() == before
    assert sorted(p.name for p in folder.iterdir()) == [LOCK, "r.h5"]


# A child's start: call() runs one `operation` on the file at `path`.
CALL = """
import builtins, os, sys
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
path, operation = {path!r}, {operation!r}

def call():
    if operation == "accept_changes":
        OutcomeVault.accept_changes(path)
    else:
        OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {{"modes": model.studies["modes"]}},
                            append=operation == "append")
"""

# The path becomes a FIFO just before vantle opens it at one stage of the call (the probe whether
# it can be written, the append's read of the file, which opens it by its name in its folder): an
# open without O_NONBLOCK waited for the FIFO's other end for good.
FIFO = CALL + """
stage = {stage!r}
real_open, swapped = os.open, []

def open_(name, flags, *args, **kwargs):
    mode = os.O_WRONLY if stage == "probe" else os.O_RDONLY
    named = os.fspath(name) == (os.path.basename(path) if "dir_fd" in kwargs else path)
    if not swapped and named and flags & 3 == mode:
        os.unlink(path)
        os.mkfifo(path)
        swapped.append(1)
    return real_open(name, flags, *args, **kwargs)

os.open = open_
try:
    call()
    print("saved", swapped)
except OSError as error:
    print(type(error).__name__, error, swapped)
"""


@pytest.mark.parametrize("operation, stage", [("save", "probe"), ("append", "probe"), ("append", "read"),
                                              ("accept_changes", "probe")])
def test_a_path_that_becomes_a_fifo_during_the_call_is_refused_without_waiting(plate_model, tmp_path, operation,
                                                                               stage):
    path = save(tmp_path / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    code = FIFO.format(tests=TESTS, path=str(path), operation=operation, stage=stage)
    done = run_alone([sys.executable, "-c", code], timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == (f"OSError {path} is not a regular file: results are saved to a regular file "
                                   "or a new one [1]")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.h5"]
    assert path.is_fifo()


def test_a_lock_file_left_by_a_killed_writer_is_taken_and_removed(plate_model, tmp_path):
    """Nothing holds the lock of a process that ended: the next writer of the file takes it at once."""
    path = save(tmp_path / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    (tmp_path / LOCK).write_bytes(b"")
    save(path, plate_model, {"modes": plate_model.studies["modes"]}, append=True)
    assert stored_keys(path) == {"static", "modes"}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.h5"]


@pytest.mark.parametrize("kind", ["fifo", "link to file", "folder"])
def test_something_else_in_the_lock_files_place_is_refused(plate_model, tmp_path, make_special_path, kind):
    path = save(tmp_path / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    special = make_special_path(tmp_path, kind)
    special.rename(tmp_path / LOCK)
    with pytest.raises(OSError) as refused:
        save(path, plate_model, {"modes": plate_model.studies["modes"]}, append=True)
    assert str(refused.value) == f"{tmp_path / LOCK} is not a regular file"
    assert path.read_bytes() == before


# A child forked from inside a save (here from a subclass's writer hook, by multiprocessing's
# 'fork') appends to the same file while the parent's save goes on. It used to find the lock in
# the list of locks its thread held, copied from the parent, and append without it: the parent's
# save then failed ("another program changed the file while vantle was writing"). The child now
# holds no copy of the parent's lock (which would keep it held after the parent ended) and takes
# its own, waiting for the parent's save.
FORKED_INSIDE = """
import sys
ORDER, OPERATION = {order!r}, {operation!r}
if ORDER == "others first":
    import concurrent.futures.thread, h5py, multiprocessing
import json, multiprocessing, os, time
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
os.chdir({folder!r})
model = solved_plate()
static = model.studies["static"]
path = "r.h5"
OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {{"first": static}})
fork = multiprocessing.get_context("fork")
answers = fork.Queue()
children = []

def opened(fd):
    try:
        return os.readlink(f"/proc/self/fd/{{fd}}")
    except FileNotFoundError:  # listdir's own descriptor, closed since
        return ""

def append_in_child():
    inherited = [opened(fd) for fd in os.listdir("/proc/self/fd")]
    inherited = [name for name in inherited if ".vantle-lock" in name]
    try:
        OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {{"child": static}},
                            append=True)
        said = "appended"
    except Exception as error:
        said = f"{{type(error).__name__}}: {{error}}"
    answers.put([said, inherited, time.monotonic()])

class Forking(OutcomeVault):
    def _write_studies(self, *args):
        super()._write_studies(*args)
        if not children:  # the save goes on while the child starts its own
            children.append(fork.Process(target=append_in_child))
            children[0].start()
            time.sleep(1.0)

try:
    Forking().save(path, model.sim_deck, model.mesh, model.fes, {{"parent": static}},
                   append=OPERATION == "append")
    parent = "saved"
except Exception as error:
    parent = f"{{type(error).__name__}}: {{error}}"
saved_at = time.monotonic()
child, inherited, appended_at = answers.get(timeout=120)
children[0].join(60)
print(json.dumps({{"parent": parent, "child": child, "inherited": inherited,
                   "waited": appended_at > saved_at, "exitcode": children[0].exitcode,
                   "keys": sorted(OutcomeVault().list_studies(path)),
                   "left": sorted(os.listdir("."))}}))
"""


@pytest.mark.parametrize("operation, kept", [("append", ["first"]), ("save", [])])
@pytest.mark.parametrize("order", ["vantle first", "others first"])
def test_a_child_forked_inside_a_save_takes_its_own_lock(tmp_path, run_child, operation, kept,
                                                         order):
    code = FORKED_INSIDE.format(order=order, operation=operation, tests=TESTS,
                                folder=str(tmp_path))
    outcome = json.loads(run_child(code, timeout=240))
    assert outcome == {"parent": "saved", "child": "appended", "inherited": [], "waited": True,
                       "exitcode": 0, "keys": sorted(kept + ["child", "parent"]),
                       "left": ["r.h5"]}


# Another user's files: the tests run as the superuser, which may open any file. A writer run under
# WITHOUT_OVERRIDE is the superuser without that power, and a file of `nobody` with mode 0600 is
# then one it may not open (it stays root: the interpreter may live in a folder only root enters).
SETPRIV = shutil.which("setpriv")
WITHOUT_OVERRIDE = [SETPRIV, "--bounding-set", "-dac_override,-dac_read_search,-fowner"]
AS_NOBODY = [SETPRIV, "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


@pytest.fixture(scope="module")
def nobody():
    """The uid of `nobody`; skips where this run cannot act as another user."""
    if SETPRIV is None or os.geteuid() != 0:
        pytest.skip("acting as another user needs setpriv and the superuser")
    try:
        uid = pwd.getpwnam("nobody").pw_uid
    except KeyError:
        pytest.skip("no user 'nobody' here")
    if subprocess.run(WITHOUT_OVERRIDE + ["true"]).returncode:
        pytest.skip("setpriv cannot drop the superuser's file capabilities here")
    return uid


def nobodys_lock_file(folder, uid):
    """The lock file another user's writer made under umask 077."""
    lock = folder / LOCK
    lock.write_bytes(b"")
    os.chown(lock, uid, -1)
    lock.chmod(0o600)
    return lock


@pytest.mark.parametrize("holder", ["lets it go", "keeps it", "interrupts"])
def test_another_users_lock_file_this_user_may_not_open_is_waited_for(plate_model, tmp_path, nobody, holder):
    """Another user's lock file of mode 0600 could not be opened at all, and the append went on
    unlocked at once while that user's writer held it. It now waits for the holder, as for any
    holder: gives up after its patience naming it, or takes the lock file once it is let go (as a
    killed writer's) and appends."""
    folder, ready = tmp_path / "data", tmp_path / "ready"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    fd = os.open(nobodys_lock_file(folder, nobody), os.O_RDONLY)
    done = run_waiting(WITHOUT_OVERRIDE, fd, path, ready, holder, "append")
    assert done.returncode == 0, done.stderr[-3000:]
    said = done.stdout.splitlines()
    if holder == "lets it go":
        assert said == ["waiting", "saved True"]
        assert sorted(p.name for p in folder.iterdir()) == ["r.h5"]
        assert stored_keys(path) == {"static", "modes"}
        return
    if holder == "interrupts":
        assert said == ["waiting", "KeyboardInterrupt "]
    else:
        assert said == ["waiting", f"TimeoutError {path} was not saved: another vantle process is writing it "
                                   f"(process {os.getpid()} holds its lock {folder / LOCK}) and did not finish "
                                   "within 600 s"]
    assert path.read_bytes() == before
    assert sorted(p.name for p in folder.iterdir()) == [LOCK, "r.h5"]


# One call of `operation`; with "no /proc/locks", as on a system without it, "NFS", where the
# file's folder is mounted from another host, or "a nested PID namespace" (a container's), whose
# /proc/locks leaves out the holders outside it.
CALL_ONCE = CALL + """
import io
case, real_open = {case!r}, builtins.open

def open_(name, *args, **kwargs):
    if case == "no /proc/locks" and name == "/proc/locks":
        raise FileNotFoundError(2, "No such file or directory", name)
    if case == "NFS" and name == "/proc/self/mountinfo":
        device = os.stat(path).st_dev
        return io.StringIO(f"40 1 {{os.major(device)}}:{{os.minor(device)}} / / rw - nfs4 host:/ rw\\n")
    return real_open(name, *args, **kwargs)

builtins.open = open_
try:
    call()
    print("saved")
except Exception as error:
    print(type(error).__name__, error)
"""


def call_without_override(path, operation, case=""):
    namespace = seen_pid_namespace(4026532000) if case == "a nested PID namespace" else AS_IN_INITIAL_NAMESPACE
    code = namespace + CALL_ONCE.format(tests=TESTS, path=str(path), operation=operation, case=case)
    done = run_alone(WITHOUT_OVERRIDE + [sys.executable, "-c", code], timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.strip()


STALE_UNOPENABLE = {
    "in a folder this user may write": "saved",
    "in a sticky folder of its owner": ("PermissionError {path} was not saved: this user may not open or remove its "
                                        "lock file {lock} (made by user nobody), which no process holds; user nobody "
                                        "may remove it"),
    "no /proc/locks": ("PermissionError {path} was not saved: this user may not open its lock file {lock} (made by "
                       "user nobody), and whether another process holds it cannot be told here; user nobody may "
                       "remove it once no vantle process writes the file"),
}
# Taken away there, it would stay where writers that may not list the folder never find it.
STALE_UNOPENABLE["in a folder others may write but not list"] = (
    "PermissionError {path} was not saved: this user may not open its lock file {lock} (made by user nobody), which "
    "no process holds, and it is not replaced in a folder that users may write but not list ({folder}), where they "
    "would not find it again; user nobody may remove it")
# A holder on another host of a network folder is listed nowhere here, nor one outside this
# process's PID namespace.
STALE_UNOPENABLE["NFS"] = STALE_UNOPENABLE["no /proc/locks"]
STALE_UNOPENABLE["a nested PID namespace"] = STALE_UNOPENABLE["no /proc/locks"]


def saved_or_left(path, said, before, left):
    """After an append that said `said`: its study is in the file and nothing else beside it, or
    the file is as it was, with the hidden file `left` beside it."""
    if said == "saved":
        assert stored_keys(path) == {"static", "modes"}
        assert sorted(p.name for p in path.parent.iterdir()) == ["r.h5"]
    else:
        assert path.read_bytes() == before
        assert sorted(p.name for p in path.parent.iterdir()) == [left, "r.h5"]


@pytest.mark.parametrize("case", list(STALE_UNOPENABLE))
def test_another_users_lock_file_that_no_one_holds(plate_model, tmp_path, nobody, case):
    """Left by another user's killed writer: taken away (renamed aside, removed) and the append goes
    on, locked. Where it cannot be removed, or whether someone holds it cannot be told (no
    /proc/locks; a network folder, whose holders on other hosts it does not list; a nested PID
    namespace, whose holders outside it it does not list), the append is refused naming the lock
    file and its owner: never unlocked."""
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    lock = nobodys_lock_file(folder, nobody)
    if case == "in a sticky folder of its owner":
        os.chown(folder, nobody, -1)
        folder.chmod(0o1777)
    if case == "in a folder others may write but not list":
        folder.chmod(0o733)
    said = call_without_override(path, "append", case)
    assert said == STALE_UNOPENABLE[case].format(path=path, lock=lock, folder=folder)
    saved_or_left(path, said, before, LOCK)


# An append that takes away another user's stale lock file just as that user's writer locks it:
# the append's first look at /proc/locks (which lists no holder) waits for the test to lock the
# file; its os.replace notes whether the test had let it go by then. Where it moves the lock file
# aside by a rename, it waits a moment there, for a third writer waiting meanwhile to come in.
RACE = CALL + """
import io, time
asked, locked, released, third = {asked!r}, {locked!r}, {released!r}, {third!r}
real_open, real_rename, real_replace, seen = builtins.open, os.rename, os.replace, []

def open_(name, *args, **kwargs):
    if name == "/proc/locks" and not seen:
        listed = real_open(name).read()
        seen.append("judged")
        real_open(asked, "w").close()
        while not os.path.exists(locked):
            time.sleep(0.01)
        time.sleep(0.5 if third else 0)  # the third writer waits for the test's lock meanwhile
        return io.StringIO(listed)
    return real_open(name, *args, **kwargs)

def rename(src, dst, *args, **kwargs):
    real_rename(src, dst, *args, **kwargs)
    if src == {lock!r} and third:
        time.sleep(0.5)

def replace(*args, **kwargs):
    seen.append(os.path.exists(released))
    return real_replace(*args, **kwargs)

builtins.open, os.rename, os.replace = open_, rename, replace
call()
print(*seen)
"""

# The third writer: an append of study "third" once the test locked the lock file.
THIRD = """
import os, sys, time
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
locked, released = {locked!r}, {released!r}
real_replace, seen = os.replace, []

def replace(*args, **kwargs):
    seen.append(os.path.exists(released))
    return real_replace(*args, **kwargs)

os.replace = replace
while not os.path.exists(locked):
    time.sleep(0.01)
OutcomeVault().save({path!r}, model.sim_deck, model.mesh, model.fes, {{"third": model.studies["static"]}},
                    append=True)
print(*seen)
"""


@pytest.mark.parametrize("third", [False, True], ids=["two writers", "a third arrives"])
def test_a_stale_lock_file_locked_as_it_is_taken_away_is_waited_for(plate_model, tmp_path, nobody, third):
    """Another user's writer locked the unopenable lock file, and found its name there, just before
    this append took it away: the append takes the lock file's name with its own, locked, in one
    step, then waits for that writer to finish before it writes. A third writer that arrives
    meanwhile used to find the name free between the move aside and the new lock file, and wrote
    while the first still did; it now waits for them both."""
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    lock = nobodys_lock_file(folder, nobody)
    asked, locked, released = (tmp_path / name for name in ("asked", "locked", "released"))

    def other_writer():
        appears(asked, 60)
        fd = os.open(lock, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        locked.touch()
        threading.Event().wait(1.5)
        released.touch()
        os.close(fd)

    names = dict(tests=TESTS, path=str(path), locked=str(locked), released=str(released))
    race = AS_IN_INITIAL_NAMESPACE + RACE.format(operation="append", lock=LOCK, asked=str(asked), third=third,
                                                 **names)
    writers = [race] + ([AS_IN_INITIAL_NAMESPACE + THIRD.format(**names)] if third else [])
    holding = threading.Thread(target=other_writer, daemon=True)
    holding.start()
    try:
        with ThreadPoolExecutor(len(writers)) as pool:
            done = list(pool.map(lambda code: run_alone(WITHOUT_OVERRIDE + [sys.executable, "-c", code],
                                                        timeout=120), writers))
    finally:
        holding.join(60)
    for each in done:
        assert each.returncode == 0, each.stderr[-3000:]
    assert done[0].stdout.split() == ["judged", "True"]
    if third:
        assert done[1].stdout.split() == ["True"]
    assert stored_keys(path) == {"static", "modes"} | ({"third"} if third else set())
    assert sorted(p.name for p in folder.iterdir()) == ["r.h5"]


# A save under umask 077 that, while it holds the lock (at its rename), has another user try the
# lock file: `flock -n` exits 75 where it opened the file and found it locked (66 where it could
# not open it).
UMASK_077 = """
import os, stat, subprocess, sys
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
path, lock, other = {path!r}, {lock!r}, {other!r}
os.umask(0o077)
real_replace, seen = os.replace, []

def replace(*args, **kwargs):
    if not seen:
        seen.append(oct(stat.S_IMODE(os.stat(lock).st_mode)))
        seen.append(subprocess.run(other + ["flock", "-n", "-E", "75", lock, "true"]).returncode)
    return real_replace(*args, **kwargs)

os.replace = replace
OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {{"static": model.studies["static"]}})
print(*seen)
"""


@pytest.mark.parametrize("folder_mode, lock_mode", [(0o757, "0o644"), (0o777, "0o664")])
def test_a_lock_file_made_under_umask_077_is_open_to_another_user(tmp_path, nobody, folder_mode, lock_mode):
    """A writer under umask 077 made its lock file 0600: another user's writer could not open it
    (and wrote unlocked). It is made readable by all (flock takes a file read-only) and writable by
    the group where the folder is, whatever the umask; another user sees it locked."""
    if shutil.which("flock") is None:
        pytest.skip("no flock command here")
    folder = tempfile.mkdtemp(prefix="vantle-shared-", dir="/tmp")  # where `nobody` may go, unlike tmp_path
    try:
        os.chmod(folder, folder_mode)
        path, lock = os.path.join(folder, "r.h5"), os.path.join(folder, LOCK)
        code = UMASK_077.format(tests=TESTS, path=path, lock=lock, other=AS_NOBODY)
        done = run_alone([sys.executable, "-c", code], timeout=120)
        assert done.returncode == 0, done.stderr[-3000:]
        assert done.stdout.split() == [lock_mode, "75"]
        assert os.listdir(folder) == ["r.h5"]
    finally:
        shutil.rmtree(folder)


# A save under umask 077 that looks at its lock file's name after each step that could put a file
# there (an open, a change of mode, a link, a rename, a lock): what stands there, with its mode and
# whether someone holds it, as another user's writer would find it.
IN_THE_MAKING = """
import fcntl, os, stat, sys
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
path, lock = {path!r}, {lock!r}
os.umask(0o077)
real = {{name: getattr(os, name) for name in ("open", "fchmod", "link", "rename", "replace")}}
real["flock"], seen = fcntl.flock, set()

def look():
    try:
        fd = real["open"](lock, os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        return
    try:
        real["flock"](fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held = False
        real["flock"](fd, fcntl.LOCK_UN)
    except BlockingIOError:
        held = True
    seen.add((oct(stat.S_IMODE(os.fstat(fd).st_mode)), held))
    os.close(fd)

def looking(step):
    def call(*args, **kwargs):
        try:
            return step(*args, **kwargs)
        finally:
            look()
    return call

for name in ("open", "fchmod", "link", "rename", "replace"):
    setattr(os, name, looking(real[name]))
fcntl.flock = looking(real["flock"])
OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {{"static": model.studies["static"]}})
print(sorted(seen))
"""


def test_a_lock_file_appears_at_its_name_only_with_its_mode_and_locked(tmp_path):
    """Under umask 077 a new lock file was 0600 between its creation and its fchmod: another user's
    writer that came then could not open it, saw no holder and took it away, and a third writer
    wrote beside the first. It is made under another name, locked and given its mode, and only
    then linked into place."""
    path = tmp_path / "r.h5"
    code = IN_THE_MAKING.format(tests=TESTS, path=str(path), lock=str(tmp_path / LOCK))
    done = run_alone([sys.executable, "-c", code], timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "[('0o644', True)]"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.h5"]


def test_a_lock_file_held_outside_this_pid_namespace_is_not_judged_free(plate_model, tmp_path, nobody):
    """Two containers sharing a folder: /proc/locks in a nested PID namespace leaves out the holders
    outside it, so another user's lock file held there was judged free, taken away and the append
    went on at once. A writer there refuses, naming the lock file and its owner, as where
    /proc/locks is missing."""
    nested = ["unshare", "--pid", "--fork", "--mount-proc"]
    if shutil.which("unshare") is None or subprocess.run(nested + ["true"], capture_output=True).returncode:
        pytest.skip("no nested PID namespace can be made here")
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    lock = nobodys_lock_file(folder, nobody)
    fd = os.open(lock, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        code = CALL_ONCE.format(tests=TESTS, path=str(path), operation="append", case="")
        done = run_alone(nested + WITHOUT_OVERRIDE + [sys.executable, "-c", code], timeout=120)
    finally:
        os.close(fd)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == STALE_UNOPENABLE["no /proc/locks"].format(path=path, lock=lock)
    assert path.read_bytes() == before
    assert sorted(p.name for p in folder.iterdir()) == [LOCK, "r.h5"]


STICKY = ("PermissionError {path} {refused}: this user may not replace it in its folder {folder}, which has the "
          "sticky bit: only the owner of the file (user nobody) or of the folder (user nobody) may replace it there")


@pytest.mark.parametrize("operation, file_owner, folder_owner, refused", [
    ("append", "nobody", "nobody", "was not saved"),
    ("save", "nobody", "nobody", "was not saved"),
    ("accept_changes", "nobody", "nobody", "is not accepted"),
    ("append", "nobody", "this user", None),
    ("append", "this user", "nobody", None),
])
def test_another_users_file_in_a_sticky_folder(plate_model, tmp_path, nobody, operation, file_owner, folder_owner,
                                              refused):
    """In a folder with the sticky bit (mode 1777) only the owner of a file or of the folder may
    replace the file. Another user's append copied and rewrote the whole file, then failed with the
    host's error naming its temporary file; it is refused before anything is written, naming the
    file, the folder and the rule."""
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    path.chmod(0o666)
    if file_owner == "nobody":
        os.chown(path, nobody, -1)
    if folder_owner == "nobody":
        os.chown(folder, nobody, -1)
    folder.chmod(0o1777)
    said = call_without_override(path, operation)
    if refused is None:
        assert said == "saved"
        assert stored_keys(path) == {"static", "modes"}
    else:
        assert said == STICKY.format(path=path, refused=refused, folder=folder)
        assert path.read_bytes() == before
    assert sorted(p.name for p in folder.iterdir()) == ["r.h5"]


@pytest.mark.parametrize("operation, refused", [("save", "was not saved"), ("append", "was not saved"),
                                                ("accept_changes", "is not accepted")])
def test_a_folder_this_user_may_not_write_is_named(plate_model, tmp_path, nobody, operation, refused):
    """accept_changes named only its temporary file's bare name ('.r.h5.vantle-tmp-...'), and a save
    the temporary file's path: each names the result file's path and its folder."""
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    os.chown(folder, nobody, -1)
    folder.chmod(0o755)
    assert call_without_override(path, operation) == (
        f"PermissionError {path} {refused}: this user may not make files in its folder {folder}, where its new "
        "version is written before it replaces the file")
    assert path.read_bytes() == before
    assert sorted(p.name for p in folder.iterdir()) == ["r.h5"]


@pytest.mark.parametrize("operation, refused", [("save", "was not saved"), ("append", "was not saved"),
                                                ("accept_changes", "is not accepted")])
def test_another_users_file_this_user_may_not_write_is_not_replaced(plate_model, tmp_path, nobody, operation,
                                                                    refused):
    """A file of another user (mode 0644) in a folder everyone may write (0777, no sticky bit): this
    user could rename a new version over it, which would take it from its owner and change its mode,
    but may not write it; it failed with the host's bare error from the probe. It is refused before
    anything is written, naming the file's owner and mode and what can be done."""
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    path.chmod(0o644)
    os.chown(path, nobody, -1)
    folder.chmod(0o777)
    before = path.read_bytes()
    assert call_without_override(path, operation) == (
        f"PermissionError {path} {refused}: this user may not write it (it belongs to user nobody and has mode "
        "0644), and vantle does not replace a file it may not write, which would take it from its owner and "
        "change its mode; its owner may make it writable by a group this user is in, or the results can be "
        "saved to a file of this user's own")
    assert path.read_bytes() == before
    assert (os.stat(path).st_uid, stat.S_IMODE(os.stat(path).st_mode)) == (nobody, 0o644)
    assert sorted(p.name for p in folder.iterdir()) == ["r.h5"]


# A Ctrl-C right after one call of os.<function> made by one save or append returns: the `which`-th
# call whose first argument is `named` (any, where None), counted by a run of the same operation on
# a copy of the file ("last": the last such call).
INTERRUPTED_AT = CALL + """
import json, shutil, signal
function, named, which = {function!r}, {named!r}, {which!r}
real, calls, at = getattr(os, function), [], [None]

def interrupting(*args, **kwargs):
    done = real(*args, **kwargs)
    if named is None or (args and args[0] == named):
        calls.append(1)
        if len(calls) == at[0]:
            signal.raise_signal(signal.SIGINT)
    return done

setattr(os, function, interrupting)
real_path, probe = path, os.path.join(os.path.dirname(path), "probe")
for counted in (False, True):  # the first run imports what the call needs
    os.mkdir(probe)
    shutil.copy(real_path, probe)
    path, calls[:] = os.path.join(probe, "r.h5"), []
    call()
    shutil.rmtree(probe)
at[0], path, calls[:] = (len(calls) if which == "last" else which), real_path, []
try:
    call()
    said = ["saved", []]
except KeyboardInterrupt as interrupt:
    said = ["KeyboardInterrupt", getattr(interrupt, "__notes__", [])]
setattr(os, function, real)
print(json.dumps(said))
"""

LET_GO = ["the rename", "the check of the lock file's name", "the lock file's removal"]
INTERRUPT_MOMENTS = {  # function, first argument, which call
    "the rename": ("replace", None, "last"),
    # The lock's letting go: its name checked before it is removed.
    "the check of the lock file's name": ("stat", LOCK, "last"),
    "the lock file's removal": ("unlink", LOCK, "last"),
    # Just after the lock was taken, before anything is written.
    "the lock's taking": ("stat", LOCK, 1),
}


@pytest.mark.parametrize("moment", list(INTERRUPT_MOMENTS))
@pytest.mark.parametrize("operation", ["save", "append"])
def test_an_interrupt_after_the_rename_says_the_file_was_saved(plate_model, tmp_path, run_child, operation, moment):
    """A Ctrl-C that lands once the new version replaced the file reached the caller as a bare
    KeyboardInterrupt, as if the file were left as it was; one while the lock was let go left the
    lock file behind. The interrupt still reaches the caller, noting that the file was saved, and
    the lock file is removed all the same; one before anything is written leaves the file as it was,
    without the note."""
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    function, named, which = INTERRUPT_MOMENTS[moment]
    code = INTERRUPTED_AT.format(tests=TESTS, path=str(path), operation=operation, function=function, named=named,
                                 which=which)
    said = json.loads(run_child(code, timeout=240))
    if moment in LET_GO:
        assert said == ["KeyboardInterrupt", [f"{path} was saved all the same: it holds the new version"]]
        assert stored_keys(path) == ({"modes"} if operation == "save" else {"static", "modes"})
    else:
        assert said == ["KeyboardInterrupt", []]
        assert path.read_bytes() == before
    assert sorted(p.name for p in folder.iterdir()) == ["r.h5"]


# accept_changes while its file, or its folder, goes away: at its open of the file in the folder,
# or just before its rename.
GOES_AWAY = """
import os, shutil, sys
from vantle.services.outcome_vault import OutcomeVault
path, stage = {path!r}, {stage!r}
real_open, real_replace, done = os.open, os.replace, []

def open_(name, flags, *args, **kwargs):
    if stage == "the file" and not done and "dir_fd" in kwargs and name == "r.h5":
        os.unlink(path)
        done.append(1)
    return real_open(name, flags, *args, **kwargs)

def replace(*args, **kwargs):
    if stage == "the folder" and not done and "src_dir_fd" in kwargs:
        shutil.rmtree(os.path.dirname(path))
        done.append(1)
    return real_replace(*args, **kwargs)

os.open, os.replace = open_, replace
try:
    OutcomeVault.accept_changes(path)
    print("accepted", done)
except Exception as error:
    print(type(error).__name__, error, done)
"""


GONE = {
    "the file": "FileNotFoundError [Errno 2] No such file or directory: '{path}' [1]",
    "the folder": ("ValueError {path} is not accepted: the path changed during the call (it no longer names the file "
                   "that was checked, in the folder it was in), so every file is left as it was [1]"),
}


@pytest.mark.parametrize("stage", list(GONE))
def test_accept_changes_names_the_path_when_the_file_goes_away(plate_model, tmp_path, stage):
    """A FileNotFoundError named only 'r.h5' (the name in the folder it opened): it names the path,
    as for a file missing from the start, and a folder gone before the rename is the path changed
    during the call."""
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    done = run_alone([sys.executable, "-c", GOES_AWAY.format(path=str(path), stage=stage)], timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == GONE[stage].format(path=path)
    assert not folder.exists() or list(folder.iterdir()) == []


# One call, printing what it said.
CALL_SAYS = CALL + """
def says():
    try:
        call()
        print("saved")
    except (Exception, KeyboardInterrupt) as error:
        print(type(error).__name__, error)
"""

MOVED = "{path} {refused}: its folder {folder} was renamed or replaced during the call, so the path no longer names the " \
        "folder whose lock vantle holds; nothing was written"
REFUSED = {"save": "was not saved", "append": "was not saved", "accept_changes": "is not accepted"}


def opened_by(pid, name):
    """Whether the process `pid` has the file `name` open."""
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == str(name):
                return True
        except FileNotFoundError:
            pass
    return False


def run_held_up(code, lock, change=None):
    """What the child `code` printed, run to its end. With `change`, this process holds the writer
    lock file `lock` until the child waits for it (has it open), then runs `change()` and lets the
    lock go."""
    fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o666)
    if change:
        fcntl.flock(fd, fcntl.LOCK_EX)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, start_new_session=True)
    try:
        if change:
            for _ in range(12000):
                if opened_by(child.pid, lock) or child.poll() is not None:
                    break
                threading.Event().wait(0.01)
            change()
            fcntl.flock(fd, fcntl.LOCK_UN)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, 9)
            child.communicate()
        os.close(fd)
    assert child.returncode == 0, err[-3000:]
    return out.strip()


def moved_aside(folder, put_back):
    """Renames `folder` to "<folder>.old"; where `put_back`, a copy of its r.h5 goes back to the
    path, in a new folder of the old name (as a user restoring the file would)."""
    old = folder.with_name(folder.name + ".old")
    folder.rename(old)
    if put_back:
        folder.mkdir()
        shutil.copy2(old / "r.h5", folder / "r.h5")
    return old


def assert_path_untouched(folder, before, put_back):
    """The folder at the path after a writer whose folder was moved aside: the copy put back as it
    was, alone, or no folder at all."""
    if put_back:
        assert sorted(p.name for p in folder.iterdir()) == ["r.h5"]
        assert (folder / "r.h5").read_bytes() == before
    else:
        assert not folder.exists()


@pytest.mark.parametrize("put_back", [False, True], ids=["renamed", "a copy put back"])
@pytest.mark.parametrize("operation", list(REFUSED))
def test_a_writer_whose_folder_is_renamed_while_it_waits_writes_nothing(plate_model, tmp_path, operation, put_back):
    """The writer waited for the lock of data/r.h5 while data was renamed: it kept the lock of the
    folder it had opened, then wrote by path where it held no lock (into the copy another writer
    held, or a new file beside no lock file). It now refuses in its own words once it holds the
    lock and the path names another folder, and leaves both folders as they were."""
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    code = CALL_SAYS.format(tests=TESTS, path=str(path), operation=operation) + "says()\n"
    # Waiting: it has the lock file open, so it holds the folder too.
    out = run_held_up(code, folder / LOCK, lambda: moved_aside(folder, put_back))
    old = folder.with_name("data.old")
    assert out == "ValueError " + MOVED.format(path=path, refused=REFUSED[operation], folder=folder)
    assert sorted(p.name for p in old.iterdir()) == ["r.h5"]
    assert (old / "r.h5").read_bytes() == before
    assert_path_untouched(folder, before, put_back)


# A writer whose folder is renamed by a hook at one of its steps: "fsync" (its new version is
# written, the replace is to come) or "replace" (just before it moves its new version in place).
# The folder is moved aside as moved_aside does.
STEP = CALL_SAYS + """
import shutil
stage, put_back = {stage!r}, {put_back!r}
real, moved, folder = getattr(os, stage), [], os.path.dirname(path)

def hooked(*args, **kwargs):
    if not moved:
        moved.append(folder + ".old")
        os.rename(folder, moved[0])
        if put_back:
            os.mkdir(folder)
            shutil.copy2(os.path.join(moved[0], "r.h5"), path)
    return real(*args, **kwargs)

setattr(os, stage, hooked)
says()
"""


@pytest.mark.parametrize("put_back", [False, True], ids=["renamed", "a copy put back"])
@pytest.mark.parametrize("stage", ["fsync", "replace"])
@pytest.mark.parametrize("operation", ["save", "append"])
def test_a_writer_whose_folder_is_renamed_while_it_writes_stays_in_it(plate_model, tmp_path, operation, stage,
                                                                      put_back):
    """The writer holding the lock failed with a raw FileNotFoundError naming its temporary file in
    the folder's old path, and left that file in the renamed folder. Every step now goes through the
    folder it locked: before the replace, a path that names another folder is refused in vantle's
    words and the temporary removed; a rename just before the replace puts the new version in the
    locked folder, never at the path."""
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    code = STEP.format(tests=TESTS, path=str(path), operation=operation, stage=stage, put_back=put_back)
    done = run_alone([sys.executable, "-c", code], timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    old = folder.with_name("data.old")
    assert sorted(p.name for p in old.iterdir()) == ["r.h5"]
    if stage == "fsync":
        assert done.stdout.strip() == "ValueError " + MOVED.format(path=path, refused="was not saved", folder=folder)
        assert (old / "r.h5").read_bytes() == before
    else:
        assert done.stdout.strip() == "saved"
        assert stored_keys(old / "r.h5") == ({"static", "modes"} if operation == "append" else {"modes"})
    assert_path_untouched(folder, before, put_back)


# An append that takes away another user's stale lock file just as that user's writer locks it
# (its first look at /proc/locks waits for the test to lock the file), then ends at its next look,
# while it waits for that writer: killed, or interrupted.
SWAPPER = CALL_SAYS + """
import io, signal, time
asked, locked, end = {asked!r}, {locked!r}, {end!r}
real_open, looks = builtins.open, []

def open_(name, *args, **kwargs):
    if name == "/proc/locks":
        looks.append(1)
        if len(looks) == 1:
            listed = real_open(name).read()
            real_open(asked, "w").close()
            while not os.path.exists(locked):
                time.sleep(0.01)
            return io.StringIO(listed)
        os.kill(os.getpid(), signal.SIGKILL if end == "killed" else signal.SIGINT)
    return real_open(name, *args, **kwargs)

builtins.open = open_
says()
"""

# A later writer: it says that it looks at /proc/locks (for the old file's holder) in `waits`, and
# at its os.replace whether the old holder had let go by then.
LATER = """
import builtins
real_open, waits = builtins.open, {waits!r}

def open_(name, *args, **kwargs):
    if name == "/proc/locks":
        real_open(waits, "w").close()
    return real_open(name, *args, **kwargs)

builtins.open = open_
""" + THIRD


@pytest.mark.parametrize("end", ["killed", "interrupted"])
def test_the_wait_for_a_stale_lock_files_holder_outlives_the_writer_that_took_it(plate_model, tmp_path, nobody, end):
    """The writer that took away another user's stale lock file, which that user's writer had just
    locked, and then ended while it waited for that holder, took the duty with it: the next writer
    saved while the old holder still wrote. The old file now stays under a taken name until no
    process holds it, so the next writer finds the holder and waits for it too."""
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    lock = nobodys_lock_file(folder, nobody)
    asked, locked, released, waits = (tmp_path / name for name in ("asked", "locked", "released", "waits"))

    def old_holder():  # lets go once the later writer waits for it (or, where it never does, after 30 s)
        appears(asked, 60)
        fd = os.open(lock, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        locked.touch()
        appears(waits, 30)
        released.touch()
        os.close(fd)

    holding = threading.Thread(target=old_holder, daemon=True)
    holding.start()
    try:
        swapper = AS_IN_INITIAL_NAMESPACE + SWAPPER.format(tests=TESTS, path=str(path), operation="append",
                                                           asked=str(asked), locked=str(locked), end=end)
        done = run_alone(WITHOUT_OVERRIDE + [sys.executable, "-c", swapper], timeout=120)
        if end == "killed":
            assert done.returncode == -9, done.stderr[-3000:]
        else:
            assert (done.returncode, done.stdout.strip()) == (0, "KeyboardInterrupt"), done.stderr[-3000:]
        later = AS_IN_INITIAL_NAMESPACE + LATER.format(tests=TESTS, path=str(path), locked=str(locked),
                                                       released=str(released), waits=str(waits))
        done = run_alone(WITHOUT_OVERRIDE + [sys.executable, "-c", later], timeout=120)
    finally:
        holding.join(60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["True"]
    assert stored_keys(path) == {"static", "third"}
    assert sorted(p.name for p in folder.iterdir()) == ["r.h5"]


# A writer on a full disk: with "no free inodes", a small file system filled up to its last inode;
# otherwise the making of a new file (a lock file, a temporary one: the opens with O_EXCL) fails as
# it does there.
FULL = CALL_SAYS + """
import errno
where, real_open = {where!r}, os.open

def open_(name, flags, *args, **kwargs):
    if where != "no free inodes" and flags & os.O_EXCL:
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), name)
    return real_open(name, flags, *args, **kwargs)

os.open = open_
says()
"""


@contextlib.contextmanager
def own_tmpfs(folder, options):
    """`folder`, made, on a tmpfs of its own mounted with `options`; skips where this run cannot
    mount one."""
    mount = shutil.which("mount")
    folder.mkdir()
    if os.geteuid() != 0 or mount is None or subprocess.run(
            [mount, "-t", "tmpfs", "-o", options, "tmpfs", str(folder)], capture_output=True).returncode:
        pytest.skip("mounting a tmpfs needs the superuser and mount")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


@pytest.fixture
def small_file_system(tmp_path):
    """A folder on a file system with few inodes."""
    with own_tmpfs(tmp_path / "fs", "size=64m,nr_inodes=64") as folder:
        yield folder


@pytest.mark.parametrize("where", ["lock file", "temporary", "no free inodes"])
@pytest.mark.parametrize("operation", ["save", "append"])
def test_a_full_disk_is_an_os_error_naming_the_file(plate_model, tmp_path, request, operation, where):
    """With no free inodes the error named vantle's hidden lock and temporary files ('..r.h5.vantle-lock.vantle-
    tmp-...'); it names the result file, which stays as it was."""
    folder = request.getfixturevalue("small_file_system") if where == "no free inodes" else tmp_path
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    if where == "temporary":
        (folder / LOCK).write_bytes(b"")  # left by a killed writer: opened (and removed), not made
    fills = 0
    while where == "no free inodes":
        try:
            (folder / f"fill-{fills}").touch()
            fills += 1
        except OSError:
            break
    code = FULL.format(tests=TESTS, path=str(path), operation=operation, where=where)
    done = run_alone([sys.executable, "-c", code], timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == f"OSError [Errno 28] No space left on device: '{path}'"
    assert path.read_bytes() == before
    left = {p.name for p in folder.iterdir()} - {f"fill-{i}" for i in range(fills)}
    assert left == {"r.h5"}


# A writer of r.h5, a link to a/r.h5, whose link is pointed elsewhere (at b/r.h5, or at b/new.h5,
# which is missing) while it waits for the lock of the file the link named (the test holds it), or
# while it writes (at its first fsync: its new version is written, the replace is to come).
RETARGETED = CALL_SAYS + """
moment, link, other = {moment!r}, {link!r}, {other!r}
real_fsync, done = os.fsync, []

def retarget():
    os.symlink(other, link + ".new")
    os.replace(link + ".new", link)
    done.append(1)

def fsync(fd):
    real_fsync(fd)
    if moment == "writes" and not done:
        retarget()

os.fsync = fsync
says()
"""

RETARGETED_REFUSED = {
    "save": ("{path} was not saved: the path was changed during the call to name another file ({other}), so it no "
             "longer names the file whose lock vantle holds; nothing was written"),
    "accept_changes": ("{path} is not accepted: the path changed during the call (it no longer names the file that "
                       "was checked, in the folder it was in), so every file is left as it was"),
}
RETARGETED_REFUSED["append"] = RETARGETED_REFUSED["save"]


@pytest.mark.parametrize("to", ["another file", "a missing file"])
@pytest.mark.parametrize("operation, moment", [("save", "waits"), ("append", "waits"), ("accept_changes", "waits"),
                                               ("save", "writes"), ("append", "writes")])
def test_a_writer_whose_link_is_retargeted_writes_nothing(plate_model, tmp_path, operation, moment, to):
    """A save through a link retargeted while it waited said "saved" into the file the link named
    before, while the path named a file without the study; an append whose link then named a
    missing file failed with a raw FileNotFoundError naming 'new.h5'. Once it holds the lock, and
    again right before its replace, a writer refuses in its own words where the path names another
    file than the one it locked, and leaves every file as it was."""
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    save(a / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    save(b / "r.h5", plate_model, {"sweep": plate_model.studies["sweep"]})
    files = {name: (a if name == "a" else b).joinpath("r.h5").read_bytes() for name in "ab"}
    other = b / ("r.h5" if to == "another file" else "new.h5")
    link = tmp_path / "r.h5"
    link.symlink_to(a / "r.h5")
    code = RETARGETED.format(tests=TESTS, path=str(link), operation=operation, moment=moment, link=str(link),
                             other=str(other))

    def retarget():
        os.symlink(other, str(link) + ".new")
        os.replace(str(link) + ".new", link)

    out = run_held_up(code, a / LOCK, retarget if moment == "waits" else None)
    assert out == "ValueError " + RETARGETED_REFUSED[operation].format(path=link, other=other)
    assert {p.name: p.read_bytes() for p in a.iterdir() if p.name != LOCK} == {"r.h5": files["a"]}
    assert {p.name: p.read_bytes() for p in b.iterdir()} == {"r.h5": files["b"]}
    assert os.readlink(link) == str(other)


# A disk that fills while a writer writes its new version: "filled" fills a small file system of
# its own once the writer has asked for its free space (so that its check before writing passes);
# otherwise every write into the temporary file fails as it does there, with ENOSPC, or with
# EDQUOT where the user's quota is used up. Neither error of a plain write names a file.
FILLS = CALL_SAYS + """
import errno, shutil
how, real_usage, real_write = {how!r}, shutil.disk_usage, os.write
folder = os.path.dirname(path)

def disk_usage(at):
    usage = real_usage(at)
    if how == "filled":
        fd = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                real_write(fd, bytes(1 << 16))
        except OSError:
            os.close(fd)
    return usage

def write(fd, data):
    if how != "filled" and os.path.basename(os.readlink(f"/proc/self/fd/{{fd}}")).startswith(".r.h5.vantle-tmp"):
        code = errno.ENOSPC if how == "ENOSPC" else errno.EDQUOT
        raise OSError(code, os.strerror(code))
    return real_write(fd, data)

shutil.disk_usage, os.write = disk_usage, write
says()
"""


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a 4 MiB file system."""
    with own_tmpfs(tmp_path / "small", "size=4m") as folder:
        yield folder


@pytest.mark.parametrize("how", ["filled", "ENOSPC", "EDQUOT"])
@pytest.mark.parametrize("operation", ["save", "append", "accept_changes"])
def test_a_disk_that_fills_while_the_new_version_is_written_names_the_file(plate_model, tmp_path, request,
                                                                           operation, how):
    """accept_changes raised a bare "[Errno 28] No space left on device" (or "[Errno 122] Disk quota
    exceeded") naming no file, where saves and appends named theirs: every writer now names the
    result file, removes its temporary file and leaves the file as it was."""
    import errno

    folder = request.getfixturevalue("small_disk") if how == "filled" else tmp_path
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    code = FILLS.format(tests=TESTS, path=str(path), operation=operation, how=how)
    done = run_alone([sys.executable, "-c", code], timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    code = errno.EDQUOT if how == "EDQUOT" else errno.ENOSPC
    assert done.stdout.strip() == f"OSError [Errno {code}] {os.strerror(code)}: '{path}'"
    assert path.read_bytes() == before
    assert {p.name for p in folder.iterdir()} - {"filler"} == {"r.h5"}


# An append to r.h5, a link to the missing a/r.h5, whose link is pointed at b/r.h5, which holds a
# study, once the append has decided to write a new file and calls save_models (overridden here
# to make the change at that moment).
DECIDED = """
import os, sys
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
link, other = {link!r}, {other!r}

class Retargeting(OutcomeVault):
    def save_models(self, path, *args, **kwargs):
        os.symlink(other, link + ".new")
        os.replace(link + ".new", link)
        return super().save_models(path, *args, **kwargs)

try:
    Retargeting().save(link, model.sim_deck, model.mesh, model.fes, {{"modes": model.studies["modes"]}}, append=True)
    print("saved")
except Exception as error:
    print(type(error).__name__, error)
"""


def test_an_append_that_decided_on_a_new_file_writes_no_other(plate_model, tmp_path):
    """The append found the file the link named missing and decided, holding its lock, to write a
    new one; save_models then followed the link again, now to another file, and replaced that
    file by one holding only the new study. It now writes only the file it decided on, or
    nothing."""
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    other = save(tmp_path / "b" / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = other.read_bytes()
    link = tmp_path / "r.h5"
    link.symlink_to(tmp_path / "a" / "r.h5")
    done = run_alone([sys.executable, "-c", DECIDED.format(tests=TESTS, link=str(link), other=str(other))],
                     timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "ValueError " + RETARGETED_REFUSED["save"].format(path=link, other=other)
    assert other.read_bytes() == before
    assert list((tmp_path / "a").iterdir()) == [] and [p.name for p in (tmp_path / "b").iterdir()] == ["r.h5"]


# A SIGUSR1 handler that appends study "handled" to `target` (this file, or another one), sent at
# one moment of the call: "lock taken", right after the call's flock of the lock file succeeds;
# "waiting", after the first pause of its wait for the lock, which this process holds on another
# descriptor until the handler has run; "replace", as it moves its new version over the file;
# "letting go", as it unlocks the lock file (removed from its name just before).
# fire() sends it once; `said` holds what each append said.
APPENDING_HANDLER = """
import json, signal
said, fired = [], []

def handler(signum, frame):
    try:
        OutcomeVault().save(target, model.sim_deck, model.mesh, model.fes, {{"handled": model.studies["static"]}},
                            append=True)
        said.append("saved")
    except Exception as error:
        said.append(f"{{type(error).__name__}}: {{error}}")

def fire():
    if not fired:
        fired.append(1)
        os.kill(os.getpid(), signal.SIGUSR1)

signal.signal(signal.SIGUSR1, handler)
"""
ALREADY_WRITING = ("RuntimeError: {path} was not saved: this thread is already writing the file (a save, append or "
                   "accept_changes of it, which this call interrupted from a signal handler or a hook); that write "
                   "goes on, and this call wrote nothing")
HANDLER = CALL + APPENDING_HANDLER + """
import fcntl, threading, time
target, stage = {target!r}, {stage!r}
real_flock, real_replace = fcntl.flock, os.replace
lock, locked = os.path.join(os.path.dirname(path), ".r.h5.vantle-lock"), set()

def is_lock_file(fd):  # the file at the lock file's name (made under another, then linked there)
    try:
        return os.path.samestat(os.fstat(fd), os.stat(lock))
    except FileNotFoundError:
        return False

def flock(fd, how):
    if stage == "letting go" and how == fcntl.LOCK_UN and fd in locked:
        fire()
    real_flock(fd, how)
    if how & fcntl.LOCK_EX and is_lock_file(fd):
        locked.add(fd)
        if stage == "lock taken":
            fire()

def replace(*args, **kwargs):
    if stage == "replace":
        fire()
    return real_replace(*args, **kwargs)

if stage == "waiting":
    held = os.open(lock, os.O_RDWR | os.O_CREAT, 0o644)
    real_flock(held, fcntl.LOCK_EX)

    def let_go():  # once the handler has run (or after 60 s)
        for _ in range(6000):
            if said:
                break
            time.sleep(0.01)
        real_flock(held, fcntl.LOCK_UN)

    threading.Thread(target=let_go, daemon=True).start()
    os.environ["_VANTLE_SIGNAL_AFTER_PAUSE"] = str(int(signal.SIGUSR1))
fcntl.flock, os.replace = flock, replace
try:
    call()
    outer = "saved"
except Exception as error:
    outer = f"{{type(error).__name__}}: {{error}}"
print(json.dumps({{"outer": outer, "handler": said}}))
"""


# accept_changes of a file saved by this vantle writes nothing: it has no replace.
HANDLED = [(operation, same, stage) for operation, same in [("append", True), ("save", True),
                                                            ("accept_changes", True), ("append", False)]
           for stage in ["lock taken", "waiting", "replace", "letting go"] if (operation, stage) != ("accept_changes", "replace")]


@pytest.mark.parametrize("operation, same, stage", HANDLED,
                         ids=[f"{operation}{'' if same else ', another file'}, {stage}"
                              for operation, same, stage in HANDLED])
def test_a_signal_handler_writing_the_file_its_thread_writes_is_refused_at_once(plate_model, tmp_path, operation,
                                                                                  same, stage):
    """A handler that appended to the file its own thread was writing waited 600 s for its own
    process (the lock taken, but not yet known as this thread's), or wrote inside that write (its
    study then replaced by the write it interrupted, or that write refused as changed by "another
    program"), or held the interrupted write up behind its own wait. It is refused at once, naming
    what writes the file, and the write it interrupted goes on; a handler's write of another file
    is done."""
    path = save(tmp_path / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    other = tmp_path / "other" / "o.h5"
    other.parent.mkdir()
    save(other, plate_model, {"static": plate_model.studies["static"]})
    code = HANDLER.format(tests=TESTS, path=str(path), operation=operation, target=str(path if same else other),
                          stage=stage)
    done = run_alone([sys.executable, "-c", code], timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    said = json.loads(done.stdout)
    handled = [ALREADY_WRITING.format(path=path) if same else "saved"]
    assert said == {"outer": "saved", "handler": handled}
    expected = {"static"} if operation == "accept_changes" else {"modes"} if operation == "save" else {"static",
                                                                                                      "modes"}
    assert stored_keys(path) == expected
    assert stored_keys(other) == {"static"} | ({"handled"} if not same else set())
    assert sorted(p.name for p in tmp_path.iterdir()) == ["other", "r.h5"]
    assert sorted(p.name for p in other.parent.iterdir()) == ["o.h5"]


# An append whose lock, once it has decided to append or to write a new file, is lent to the
# writer it calls; a SIGUSR1 handler appending to the same file comes before that writer borrows
# it (from its first look at the results, _result_vectors).
LENT = CALL + APPENDING_HANDLER + """
target = path

class Signalling(OutcomeVault):
    @staticmethod
    def _result_vectors(*args):
        fire()
        return OutcomeVault._result_vectors(*args)

Signalling().save(path, model.sim_deck, model.mesh, model.fes, {{"modes": model.studies["modes"]}}, append=True)
print(json.dumps(said))
"""


@pytest.mark.parametrize("there", [True, False], ids=["a file there", "no file yet"])
def test_a_handlers_append_before_the_called_writer_borrows_the_lock_is_refused(plate_model, tmp_path, there):
    """Lent to the writer it calls (append, or save_models for a missing file), the lock is borrowed
    only by that kind of writer: a handler's append in between is refused, never written and then
    replaced by the new file."""
    path = tmp_path / "r.h5"
    if there:
        save(path, plate_model, {"static": plate_model.studies["static"]})
    done = run_alone([sys.executable, "-c", LENT.format(tests=TESTS, path=str(path), operation="append")],
                     timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout) == [ALREADY_WRITING.format(path=path)]
    assert stored_keys(path) == {"modes"} | ({"static"} if there else set())
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.h5"]


# A hook of the writer (a subclass's _write_studies) that saves the same file from inside the write.
HOOKED = CALL + """
class Saving(OutcomeVault):
    def _write_studies(self, *args):
        super()._write_studies(*args)
        self.save(path, model.sim_deck, model.mesh, model.fes, {{"hooked": model.studies["static"]}}, append=True)

try:
    Saving().save(path, model.sim_deck, model.mesh, model.fes, {{"modes": model.studies["modes"]}},
                  append=operation == "append")
    print("saved")
except Exception as error:
    print(f"{{type(error).__name__}}: {{error}}")
"""


@pytest.mark.parametrize("operation", ["save", "append"])
def test_a_hook_writing_the_file_its_write_writes_is_refused(plate_model, tmp_path, operation):
    path = save(tmp_path / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    done = run_alone([sys.executable, "-c", HOOKED.format(tests=TESTS, path=str(path), operation=operation)],
                     timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == ALREADY_WRITING.format(path=path)
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.h5"]


# A writer that says, in `waits`, when it finds the lock it wants held (a flock refused), and at its
# os.replace whether the holder (the test) had let go by then.
SEES_RELEASE = CALL_SAYS + """
import fcntl
waits, released = {waits!r}, {released!r}
real_flock, real_replace, seen = fcntl.flock, os.replace, []

def flock(fd, how):
    try:
        return real_flock(fd, how)
    except BlockingIOError:
        open(waits, "w").close()
        raise

def replace(*args, **kwargs):
    seen.append(os.path.exists(released))
    return real_replace(*args, **kwargs)

fcntl.flock, os.replace = flock, replace
says()
print(*seen)
"""


def holding_until_waited_for(lock, waits, released):
    """Holds the flock of the file `lock` (a thread) until a writer says in `waits` that it waits
    for it (or 60 s have passed), then says so in `released` and lets go."""
    fd = os.open(lock, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)

    def let_go():
        appears(waits, 60)
        released.touch()
        os.close(fd)

    holding = threading.Thread(target=let_go, daemon=True)
    holding.start()
    return holding


@pytest.mark.parametrize("operation", ["save", "append"])
def test_a_folder_users_may_write_but_not_list_is_locked_too(plate_model, tmp_path, nobody, operation):
    """In a drop box (mode 0733) the folder could not be opened for reading, and the write went on
    unlocked: an append returned "saved" while another writer was inside its replace, and its study
    was lost. The folder is opened as a path alone, and the writer waits for the lock as anywhere."""
    folder = tmp_path / "drop"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    waits, released = tmp_path / "waits", tmp_path / "released"
    lock = folder / LOCK
    lock.write_bytes(b"")
    os.chown(folder, nobody, -1)
    folder.chmod(0o733)
    holding = holding_until_waited_for(lock, waits, released)
    try:
        code = SEES_RELEASE.format(tests=TESTS, path=str(path), operation=operation, waits=str(waits),
                                   released=str(released))
        done = run_alone(WITHOUT_OVERRIDE + [sys.executable, "-c", code], timeout=120)
    finally:
        holding.join(60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["saved", "True"]
    assert "modes" in stored_keys(path)
    assert sorted(p.name for p in folder.iterdir()) == ["r.h5"]


# A taken file (a stale lock file that another writer took away, and which it did not live to
# remove) beside the lock file, judged by a writer that cannot read /proc/locks ("no /proc/locks"),
# or sees only its own PID namespace ("a nested PID namespace", run under unshare), with the clock
# a day on where "a day old".
TAKEN = ".r.h5.vantle-lock.taken-0123abcd"
STALE_TAKEN = CALL_SAYS + """
import time
if {case!r} == "no /proc/locks":
    real_open = builtins.open

    def open_(name, *args, **kwargs):
        if name == "/proc/locks":
            raise FileNotFoundError(2, "No such file or directory", name)
        return real_open(name, *args, **kwargs)

    builtins.open = open_
if {age!r} == "a day old":
    real_time = time.time
    time.time = lambda: real_time() + 24 * 3600 + 60
says()
"""
NOT_TOLD = ("PermissionError {path} was not saved: this user may not open {taken} (made by user nobody), a stale lock "
            "file taken away from its lock file {lock}, and whether a writer that locked it before still holds it "
            "cannot be told here; it may be removed once no vantle process writes the file (a writer that can tell "
            "removes it, and so does any writer a day after it was taken away)")


@pytest.mark.parametrize("case", ["no /proc/locks", "a nested PID namespace"])
@pytest.mark.parametrize("mode, age, said", [(0o600, "new", NOT_TOLD), (0o600, "a day old", "saved"),
                                             (0o644, "new", "saved")],
                         ids=["unopenable", "unopenable, a day old", "open to this user"])
def test_a_taken_lock_file_whose_holder_cannot_be_told(plate_model, tmp_path, nobody, case, mode, age, said):
    """Writers that cannot see every holder refused every time while a taken file stood there, naming
    the lock file they could open and not the file that blocked them. A taken file this user may open
    is judged by its own lock; one it may not open is named, and judged stale a day after it was
    taken away."""
    prefix = WITHOUT_OVERRIDE
    if case == "a nested PID namespace":
        nested = ["unshare", "--pid", "--fork", "--mount-proc"]
        if shutil.which("unshare") is None or subprocess.run(nested + ["true"], capture_output=True).returncode:
            pytest.skip("no nested PID namespace can be made here")
        prefix = nested + WITHOUT_OVERRIDE
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    taken = folder / TAKEN
    taken.write_bytes(b"")
    os.chown(taken, nobody, -1)
    taken.chmod(mode)
    code = STALE_TAKEN.format(tests=TESTS, path=str(path), operation="append", case=case, age=age)
    done = run_alone(prefix + [sys.executable, "-c", code], timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == said.format(path=path, taken=taken, lock=folder / LOCK)
    saved_or_left(path, said, before, TAKEN)


def test_a_taken_lock_file_held_is_waited_for_without_proc_locks(plate_model, tmp_path, nobody):
    """A taken file this user may open, still held by the writer that locked it before it was taken
    away, is waited for by its own lock where /proc/locks cannot be read."""
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    taken, waits, released = folder / TAKEN, tmp_path / "waits", tmp_path / "released"
    taken.write_bytes(b"")
    holding = holding_until_waited_for(taken, waits, released)
    try:
        code = seen_pid_namespace(4026532000) + SEES_RELEASE.format(tests=TESTS, path=str(path), operation="append",
                                                                     waits=str(waits), released=str(released))
        done = run_alone([sys.executable, "-c", code], timeout=120)
    finally:
        holding.join(60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["saved", "True"]
    assert stored_keys(path) == {"static", "modes"}
    assert sorted(p.name for p in folder.iterdir()) == ["r.h5"]


# A writer facing another user's lock file of mode 0600 that /proc/locks lists as flocked by
# process 999999 on the device `listed`: "another file system's" (the same inode number there),
# "the file's own" (as stat gives it), or "its mount's" (the superblock's device, as a btrfs
# subvolume's locks are listed: the mount's line in mountinfo says so). The writer's clock runs
# 200 s a look, so a wait ends at once.
LISTED = AS_IN_INITIAL_NAMESPACE + CALL_SAYS + """
import io, time
listed, real_open = {listed!r}, builtins.open
lock = os.path.join(os.path.dirname(path), ".r.h5.vantle-lock")

def open_(name, *args, **kwargs):
    if name == "/proc/locks":
        st = os.stat(lock)
        device = {{"another file system's": "fe:07", "the file's own": f"{{os.major(st.st_dev):02x}}:{{os.minor(st.st_dev):02x}}",
                   "its mount's": "00:63"}}[listed]
        return io.StringIO(real_open(name).read() + f"99: FLOCK  ADVISORY  WRITE 999999 {{device}}:{{st.st_ino}} 0 EOF\\n")
    if name == "/proc/self/mountinfo" and listed == "its mount's":
        lines = real_open(name).read().splitlines()
        mounts = [line.split()[0] for line in lines]
        folder = os.open(os.path.dirname(path), os.O_RDONLY)
        mine = [line.split()[1] for line in real_open(f"/proc/self/fdinfo/{{folder}}").read().splitlines()
                if line.startswith("mnt_id:")][0]
        os.close(folder)
        lines = [" ".join(line.split()[:2] + ["0:99"] + line.split()[3:]) if line.split()[0] == mine else line
                 for line in lines]
        return io.StringIO("\\n".join(lines) + "\\n")
    return real_open(name, *args, **kwargs)

real_monotonic, looks = time.monotonic, []
def monotonic():
    looks.append(1)
    return real_monotonic() + 200 * len(looks)

builtins.open, time.monotonic = open_, monotonic
says()
"""


@pytest.mark.parametrize("listed, said", [
    ("another file system's", "saved"),
    ("the file's own", "TimeoutError {path} was not saved: another vantle process is writing it (process 999999 "
                       "holds its lock {lock}) and did not finish within 600 s"),
    ("its mount's", "TimeoutError {path} was not saved: another vantle process is writing it (process 999999 "
                    "holds its lock {lock}) and did not finish within 600 s"),
])
def test_a_lock_is_told_by_device_and_inode(plate_model, tmp_path, nobody, listed, said):
    """/proc/locks was matched by inode number alone: a flock on another file system's file of the
    same number made writers wait 600 s for a process that held nothing of theirs."""
    folder = tmp_path / "data"
    folder.mkdir()
    path = save(folder / "r.h5", plate_model, {"static": plate_model.studies["static"]})
    before = path.read_bytes()
    lock = nobodys_lock_file(folder, nobody)
    done = run_alone(WITHOUT_OVERRIDE + [sys.executable, "-c", LISTED.format(tests=TESTS, path=str(path),
                                                                          operation="append", listed=listed)],
                     timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == said.format(path=path, lock=lock)
    saved_or_left(path, said, before, LOCK)
