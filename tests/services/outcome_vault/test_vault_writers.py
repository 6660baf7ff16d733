"""Two writers of one result file: saves, appends and accept_changes of several processes (and
threads) take turns through the file's writer lock, so every call that returns has its study in
the file; a writer that waits too long says who holds the lock; nothing a writer opens can block."""
import fcntl
import json
import os
import shutil
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from vantle.services.outcome_vault import OutcomeVault

from ...conftest import run_alone

TESTS = os.path.dirname(__file__)
LOCK = ".r.h5.vantle-lock"

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="flock and /proc/locks of Linux")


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
# writer is interrupted while it waits. Another thread counts while the writer waits.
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
if holder == "interrupts":
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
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
    fcntl.flock(fd, fcntl.LOCK_EX)

    def let_go():  # half a second after the writer started waiting
        for _ in range(6000):
            if ready.exists():
                break
            threading.Event().wait(0.01)
        threading.Event().wait(0.5)
        fcntl.flock(fd, fcntl.LOCK_UN)

    code = WAITING.format(tests=TESTS, path=str(path), holder=holder, operation=operation, ready=str(ready))
    holding = threading.Thread(target=let_go, daemon=True)
    if holder == "lets it go":
        holding.start()
    try:
        done = run_alone([sys.executable, "-c", code], timeout=120)
    finally:
        if holding.is_alive():
            holding.join(60)
        os.close(fd)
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


# The path becomes a FIFO just before vantle opens it at one stage of the call (the probe whether
# it can be written, the append's read of the file): an open without O_NONBLOCK waited for the
# FIFO's other end for good.
FIFO = """
import os, sys
sys.path.insert(0, {tests!r})
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
path, operation, stage = {path!r}, {operation!r}, {stage!r}
real_open, swapped = os.open, []

def open_(name, flags, *args, **kwargs):
    mode = os.O_WRONLY if stage == "probe" else os.O_RDONLY
    if not swapped and "dir_fd" not in kwargs and os.fspath(name) == path and flags & 3 == mode:
        os.unlink(path)
        os.mkfifo(path)
        swapped.append(1)
    return real_open(name, flags, *args, **kwargs)

os.open = open_
try:
    if operation == "accept_changes":
        OutcomeVault.accept_changes(path)
    else:
        OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {{"modes": model.studies["modes"]}},
                            append=operation == "append")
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
