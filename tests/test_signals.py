"""Signals in vantle's waits and catch-alls: every wait runs a signal's handler within one pause,
however the signal falls between its pauses, and an exception a handler raises reaches the caller
of the vantle call, whatever cleanup was running when it came."""
import numbers
import os
import random
import re
import signal
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from .conftest import run_alone

ROOT = Path(__file__).resolve().parents[1]
VAULT_TESTS = str(ROOT / "tests" / "services" / "outcome_vault")

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="flock of Linux")

# What a child runs first: a service's SIGTERM handler, and `arm(signum)`, after which vantle
# raises `signum` right after its next pause returns, between two pauses of a wait, where a wait
# that did not check for signals after each pause never ran the handler.
PRELUDE = """
import os, signal, sys, threading
sys.path.insert(0, {vault_tests!r})
signal.signal(signal.SIGTERM, lambda *args: sys.exit(3))
TMP = {tmp!r}

def arm(signum):
    os.environ["_VANTLE_SIGNAL_AFTER_PAUSE"] = str(int(signum))
"""

# The writer's lock of a result file held by another open file of the lock (flock locks of two
# open files exclude each other, in one process as in two): the writer waits its 600 s for it.
LOCK_HELD = """
import fcntl
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
path = os.path.join(TMP, "r.h5")
OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {"static": model.studies["static"]})
held = os.open(os.path.join(TMP, ".r.h5.vantle-lock"), os.O_RDWR | os.O_CREAT, 0o666)
fcntl.flock(held, fcntl.LOCK_EX)
"""

WAITS = {
    "a save waiting for the writer's lock": LOCK_HELD + """
arm(SIGNAL)
OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {"modes": model.studies["modes"]},
                    append=True)
""",
    "accept_changes waiting for the writer's lock": LOCK_HELD + """
arm(SIGNAL)
OutcomeVault.accept_changes(path)
""",
    # accept_changes reads the file in a child first: the second call, once the interpreter for
    # that child is chosen.
    "accept_changes's wait for its check in a child": """
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
path = os.path.join(TMP, "r.h5")
OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {"static": model.studies["static"]})
OutcomeVault.accept_changes(path)
arm(SIGNAL)
OutcomeVault.accept_changes(path)
""",
    # Another thread's section holds the turn until the waiting one gives up.
    "a section waiting for the turn": """
from vantle.parallel import parallel_section
held, release = threading.Event(), threading.Event()

def hold():
    with parallel_section(None):
        held.set()
        release.wait()

threading.Thread(target=hold).start()
held.wait()
arm(SIGNAL)
try:
    with parallel_section(None):
        pass
finally:
    release.set()
""",
    # The first geometry import asks a candidate interpreter whether it is this one, the next
    # reads the file in a child: each child takes longer than a pause to start.
    "the geometry import's wait for its interpreter's try": """
from netgen.occ import Box, Pnt
from vantle.services.shape_loader import ShapeLoader
path = os.path.join(TMP, "box.step")
Box(Pnt(0, 0, 0), Pnt(1, 1, 1)).WriteStep(path)
arm(SIGNAL)
ShapeLoader.import_shape(path)
""",
    "the geometry import's wait for its read check": """
from netgen.occ import Box, Pnt
from vantle.services.shape_loader import ShapeLoader
path = os.path.join(TMP, "box.step")
Box(Pnt(0, 0, 0), Pnt(1, 1, 1)).WriteStep(path)
assert ShapeLoader.import_shape(path) is not None
arm(SIGNAL)
ShapeLoader.import_shape(path)
""",
    # A FIFO whose reader reads nothing: the ledger's lines fill it, then the writer waits.
    "the run ledger's write to a reader that reads nothing": """
from vantle import run_ledger
path = os.path.join(TMP, "fifo")
os.mkfifo(path)
reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
run_ledger.enable_run_ledger(path)
arm(SIGNAL)
for i in range(10 ** 6):
    run_ledger.log_info("mesh", ne=i)
""",
    # One worker of this process, and chunks that take longer than the sweep's wait between two
    # looks whether the program is ending.
    "a distributed sweep's wait for its chunks": """
sys.path.insert(0, {tests!r})
import dask, distributed
import ngsolve as ngs
from netgen.occ import OCCGeometry, Rectangle, X, Y
import test_distributed as t
import vantle.distributed as vd
dask.config.set({{"temporary-directory": TMP}})
face = Rectangle(t.LENGTH, 0.2).Face()
face.edges.Min(X).name = "inlet"
face.edges.Max(X).name = "outlet"
face.edges.Min(Y).name = face.edges.Max(Y).name = "wall"
mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.02))
with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                              dashboard_address=None,
                              scheduler_kwargs={{"dashboard_address": ":0"}}) as cluster:
    with distributed.Client(cluster) as client:
        arm(SIGNAL)
        vd.sweep(t.travelling_wave(), mesh, t.settings([10.0 * i for i in range(1, 400)]),
                 client=client)
""".format(tests=str(ROOT / "tests")),
    # Another thread's chunk holds the worker's lock (its solve stands still) while this one
    # waits for it.
    "a distributed chunk's wait for the worker's lock": """
sys.path.insert(0, {tests!r})
import ngsolve as ngs
from netgen.occ import OCCGeometry, Rectangle, X
import test_distributed as t
import vantle.distributed as vd
inside, release = threading.Event(), threading.Event()

class Standing:
    def solve(self, *args):
        inside.set()
        release.wait()

vd.HarmonicScanner = Standing
face = Rectangle(t.LENGTH, 0.2).Face()
face.edges.Min(X).name = "inlet"
face.edges.Max(X).name = "outlet"
mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.1))
payload = ("chunk", t.travelling_wave().to_dict(), mesh)
threading.Thread(target=vd._solve_chunk, args=(payload, t.settings([10.0]))).start()
inside.wait()
arm(SIGNAL)
try:
    vd._solve_chunk(payload, t.settings([20.0]))
finally:
    release.set()
""".format(tests=str(ROOT / "tests")),
}

# Waits whose program logs besides (Dask's scheduler, of the cluster the signal stops).
LOGGING = {"a distributed sweep's wait for its chunks"}

STATUS = {signal.SIGINT: -signal.SIGINT, signal.SIGTERM: 3}  # uncaught KeyboardInterrupt; sys.exit(3)


def run_waiting(tmp_path, body, signum):
    code = PRELUDE.format(vault_tests=VAULT_TESTS, tmp=str(tmp_path)) + f"SIGNAL = {int(signum)}\n"
    code += body + '\nprint("the wait ended without its handler", flush=True)\n'
    return run_alone([sys.executable, "-"], code, timeout=240)


@pytest.mark.parametrize("signum", list(STATUS), ids=["SIGINT", "SIGTERM raising SystemExit(3)"])
@pytest.mark.parametrize("wait", list(WAITS))
def test_every_wait_runs_the_handler_of_a_signal_between_its_pauses(tmp_path, wait, signum):
    """Each wait would otherwise go on to its end (600 s for the writer's lock, for ever for the
    turn, the child's end for a child): the handler runs at its next pause, and its exception
    ends the program with the handler's status."""
    done = run_waiting(tmp_path, WAITS[wait], signum)
    assert "without its handler" not in done.stdout
    assert done.returncode == STATUS[signum], done.stderr[-3000:]
    if signum == signal.SIGINT:
        assert done.stderr.rstrip().endswith("KeyboardInterrupt"), done.stderr[-3000:]
    elif wait not in LOGGING:
        assert done.stderr == ""


def test_the_exits_wait_runs_the_handler_of_a_signal_between_its_pauses(tmp_path):
    """The exit waits for a daemon thread inside a vantle call (a sweep's progress callable that
    never returns); a Ctrl-C that falls between its pauses ends the program as SIGINT ends it."""
    body = """
from conftest import solved_plate
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner
model = solved_plate()
inside = threading.Event()

def stay(*args):
    inside.set()
    threading.Event().wait()

threading.Thread(target=lambda: HarmonicScanner().solve(
    model.sim_deck, model.fes, FrequencySweepStudySettings(frequencies=[10.0]), progress=stay),
    daemon=True).start()
inside.wait()
arm(signal.SIGINT)
"""
    done = run_waiting(tmp_path, body, signal.SIGINT)
    assert done.returncode == -signal.SIGINT, done.stderr[-3000:]


# The places where a wait or poll could be written: only core::pause (and the steps it makes of
# a child's communicate and wait) may sleep or block for good. A lock's acquire and a lock file's
# flock are made without waiting, in steps between pauses; a Python lock held for a block is
# taken with core::holding, never entered as a context manager.
BLOCKING = {
    r"\bsleep": "a sleep: pause through core::pause",
    r"\"communicate\"": "a child's communicate: core::communicate",
    r"attr\(\"(poll|kill|send_signal|terminate)\"\)":
        "a Popen method that takes Popen's lock: core::poll_child, core::kill_child",
    r"attr\(\"wait\"\)\(\)": "a wait without a timeout: core::wait_for_child, or steps of pauses",
    r"attr\(\"acquire\"\)\(\)": "a lock's acquire without a timeout: steps of kWaitStep",
    r"_acquire_restore": "a lock's levels taken back in one wait: steps of kWaitStep",
    r"lock_file\([^)]*,\s*true\)": "a flock that waits: lock_file(fd, false) between pauses",
    r"import_attr\(\"subprocess\", \"run\"\)": "subprocess.run: Popen with core::communicate",
    r"::flock\([^)]*\)": "a flock that waits: LOCK_NB between pauses",
    r"attr\(\"acquire\"\)\((true|py::bool_\(true\))\)":
        "a lock's acquire without a timeout: steps of kWaitStep",
    r"with_context\([^,]*lock\w*\s*,": "a lock entered with `with`: core::holding",
    r"lock\w*\.attr\(\"__enter__\"\)": "a lock entered with `with`: core::holding",
    r"gil_scoped_acquire|PyGILState_Ensure|PyEval_(AcquireThread|RestoreThread)":
        "a wait for the interpreter's lock that no signal ends",
}
ALLOWED = {
    ("cpp/core/pause.cpp", r"\bsleep"),
    ("cpp/core/pause.cpp", r"\"communicate\""),
    ("cpp/core/pause.cpp", r"attr\(\"(poll|kill|send_signal|terminate)\"\)"),  # not on POSIX
}


def code_lines(path):
    """The lines of a C++ file with its comments removed."""
    text = re.sub(r"/\*.*?\*/", "", path.read_text(), flags=re.S)
    for number, line in enumerate(text.splitlines(), 1):
        yield number, re.sub(r"//.*", "", line)


def waits_by_the_pause(name, lines):
    """The lines (number, code) of the C++ file `name` that wait outside the pause, with the cure."""
    found = []
    for number, line in lines:
        for pattern, cure in BLOCKING.items():
            if (name, pattern) in ALLOWED or not re.search(pattern, line):
                continue
            if pattern == r"::flock\([^)]*\)" and ("LOCK_NB" in line or "LOCK_UN" in line):
                continue
            found.append(f"{name}:{number}: {cure}")
    return found


def test_no_wait_of_vantle_passes_by_the_pause():
    found = []
    for path in sorted((ROOT / "cpp").rglob("*.[ch]pp")):
        found += waits_by_the_pause(path.relative_to(ROOT).as_posix(), code_lines(path))
    assert found == []


@pytest.mark.parametrize("line", [
    "return core::with_context(s.lock, [&](py::object) -> py::object {",
    "core::with_context(state().seek_lock, [&](py::object) {",
    "state().lock.attr(\"__enter__\")();",
    "s.turn.attr(\"acquire\")();",
    "s.turn.attr(\"acquire\")(true);",
    "py::gil_scoped_acquire held;",
    "PyGILState_STATE gil = PyGILState_Ensure();",
])
def test_the_walk_finds_a_lock_taken_without_steps(line):
    assert waits_by_the_pause("cpp/distributed.cpp", [(1, line)]) != []


# Each wait of vantle for a child process it started. An interrupt that lands inside Popen's
# poll() or wait(), between its lock's acquire and the block that lets it go, leaves that lock held
# for good (CPython runs signal handlers there): a wait through Popen's own methods then never
# ended, 1 in about a hundred interrupts. Every Popen here starts in that state.
CHILD_WAITS = {
    "the geometry import's interpreter try and read check": """
from netgen.occ import Box, Pnt
from vantle.services.shape_loader import ShapeLoader
path = os.path.join(TMP, "box.step")
Box(Pnt(0, 0, 0), Pnt(1, 1, 1)).WriteStep(path)

assert ShapeLoader.import_shape(path) is not None
""",
    "accept_changes's interpreter try and check": """
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()

path = os.path.join(TMP, "r.h5")
OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {"static": model.studies["static"]})
OutcomeVault.accept_changes(path)
""",
}

# vantle's modules take subprocess.Popen when they are imported: the class is replaced first, and
# the lock held once the program is set to make its calls (imports run children of their own).
POPEN_LOCK_LEFT_HELD = """
import subprocess
HOLD = []

class LockLeftHeld(subprocess.Popen):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if HOLD:
            self._waitpid_lock.acquire()

subprocess.Popen = LockLeftHeld
"""


@pytest.mark.skipif(sys.implementation.name != "cpython", reason="CPython's Popen lock")
@pytest.mark.parametrize("wait", list(CHILD_WAITS))
def test_a_wait_for_a_child_ends_whatever_state_an_interrupt_left_its_popen_in(tmp_path, wait):
    code = PRELUDE.format(vault_tests=VAULT_TESTS, tmp=str(tmp_path)) + POPEN_LOCK_LEFT_HELD
    imports, calls = CHILD_WAITS[wait].split("\n\n")
    code += imports + "\nHOLD.append(True)\n" + calls + '\nprint("done")\n'
    done = run_alone([sys.executable, "-"], code, timeout=240)
    assert (done.returncode, done.stdout.strip()) == (0, "done"), done.stderr[-3000:]


# A service appending in its main thread, stopped by SIGTERM: the handler's SystemExit(3) may
# arrive in any step of the save, a catch-all's or a weak reference's callback's included.
APPENDING = """
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
path = os.path.join(TMP, "r.h5")
OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {"static": model.studies["static"]})
open(os.path.join(TMP, "appending"), "w").close()
i = 0
while True:
    OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes, {f"a-{i}": model.studies["static"]},
                        append=True)
    i += 1
"""


def stopped_appending(folder, delay):
    folder.mkdir()
    code = PRELUDE.format(vault_tests=VAULT_TESTS, tmp=str(folder)) + APPENDING
    child = subprocess.Popen([sys.executable, "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    child.stdin.write(code)
    child.stdin.close()
    try:
        appending = folder / "appending"
        for _ in range(24000):
            if appending.exists() or child.poll() is not None:
                break
            threading.Event().wait(0.01)
        threading.Event().wait(delay)
        child.send_signal(signal.SIGTERM)
        status = child.wait(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    return status, child.stderr.read()


@pytest.mark.slow
def test_sigterm_at_any_moment_of_an_append_loop_ends_it_with_the_handlers_status(tmp_path):
    from vantle.services.outcome_vault import OutcomeVault

    delays = [random.uniform(0.0, 1.5) for _ in range(40)]
    with ThreadPoolExecutor(4) as pool:
        ended = list(pool.map(lambda i: stopped_appending(tmp_path / str(i), delays[i]),
                              range(len(delays))))
    for i, (status, stderr) in enumerate(ended):
        assert (status, stderr) == (3, ""), f"after {delays[i]:.3f} s"
        keys = set(OutcomeVault().list_studies(tmp_path / str(i) / "r.h5"))
        assert "static" in keys
        # The lock file may stay (the next writer takes it); no temporary file does.
        assert not [p.name for p in (tmp_path / str(i)).iterdir()
                    if p.name not in ("r.h5", "appending", ".r.h5.vantle-lock")]


# The moments where the handler's exception used to be dropped, each made to happen: while the
# writer's lock file is closed on the way out (a catch-all that may not raise), and in a garbage
# collector's callback during a save (Python reports an exception there as "Exception ignored").
# `signalled()` sends SIGTERM to the main thread and runs bytecode until its handler has raised.
FORCED = {
    "while the lock is let go": """
real_close = os.close

def close(fd):
    if ARMED and "vantle-lock" in os.readlink(f"/proc/self/fd/{fd}"):
        signalled()
    return real_close(fd)

os.close = close
""",
    "in a callback Python does not let raise": """
import gc

def collected(phase, info):
    if ARMED:
        signalled()

gc.callbacks.append(collected)
gc.set_threshold(1)
""",
}


@pytest.mark.parametrize("moment", list(FORCED))
def test_a_handlers_exception_reaches_the_caller_of_the_save(tmp_path, moment):
    body = """
import gc
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
ARMED, ARMINGS = [], []

def signalled():
    ARMED.clear()
    signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)
    while True:
        pass

class Path:  # armed once the save has begun: vantle reads the path first
    def __fspath__(self):
        if not ARMINGS:
            ARMINGS.append(1)
            ARMED.append(1)
        return os.path.join(TMP, "r.h5")

""" + FORCED[moment] + """
vault, studies = OutcomeVault(), {"static": model.studies["static"]}
try:
    vault.save(Path(), model.sim_deck, model.mesh, model.fes, studies)
finally:
    print("armed" if ARMED else "signalled", flush=True)
"""
    done = run_waiting(tmp_path, body, signal.SIGTERM)
    assert done.stdout.splitlines() == ["signalled"]
    assert (done.returncode, done.stderr) == (3, "")
    from vantle.services.outcome_vault import OutcomeVault

    assert set(OutcomeVault().list_studies(tmp_path / "r.h5")) == {"static"}


def test_a_handlers_exception_while_the_new_version_is_begun_leaves_no_temporary_file(tmp_path):
    """The handler runs while the save locks its new, still empty temporary file (made to happen
    in that lock's call): the save stops with the handler's status and leaves no temporary."""
    body = """
import fcntl
from conftest import solved_plate
from vantle.services.outcome_vault import OutcomeVault
model = solved_plate()
real_flock = fcntl.flock

def flock(fd, how):
    if os.path.basename(os.readlink(f"/proc/self/fd/{fd}")).startswith(".r.h5.vantle-tmp-"):
        signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)
        while True:
            pass
    return real_flock(fd, how)

fcntl.flock = flock
OutcomeVault().save(os.path.join(TMP, "r.h5"), model.sim_deck, model.mesh, model.fes,
                    {"static": model.studies["static"]})
"""
    done = run_waiting(tmp_path, body, signal.SIGTERM)
    assert (done.returncode, done.stderr) == (3, "")
    assert [p.name for p in tmp_path.iterdir() if "vantle-tmp" in p.name] == []
    assert "r.h5" not in [p.name for p in tmp_path.iterdir()]


class Interrupting:
    """A number whose conversions and hash meet a Ctrl-C, as code of the host's can when a
    signal's handler runs in it."""

    def __float__(self):
        raise KeyboardInterrupt

    __complex__ = __hash__ = __float__


numbers.Real.register(Interrupting)


@pytest.mark.parametrize("call", [
    lambda desk: desk.set_material(E=Interrupting()),
    lambda desk: desk.set_density(Interrupting()),
    lambda desk: desk.set_plane_mode(Interrupting()),
], ids=["a number's check", "a finite number's check", "an enumeration's lookup"])
def test_an_interrupt_in_the_hosts_code_that_a_check_calls_is_no_answer_of_the_check(call):
    """A failed conversion or hash answers the check ("must be a finite number"); an interrupt
    there stops the call instead."""
    from vantle.facades.solid_desk import SolidDesk

    with pytest.raises(KeyboardInterrupt):
        call(SolidDesk())


# An interrupt that lands while a vantle call's first use of a module initialises it: pybind11 and
# Python turn it into an ImportError ("initialization failed") caused by it, which catch-alls
# took for the call's failure (the geometry import logged an error and returned None). The
# moment is forced: a finder raises, as a handler would, when that module's import begins.
INTERRUPTED_IMPORT = """
import os, signal, sys
signal.signal(signal.SIGTERM, lambda *args: sys.exit(3))
TMP, NAME, SIGNUM = sys.argv[1], sys.argv[2], int(sys.argv[3])
{setup}
class Interrupt:
    def find_spec(self, name, path=None, target=None):
        if name == NAME:
            sys.meta_path.remove(self)
            signal.raise_signal(SIGNUM)

sys.meta_path.insert(0, Interrupt())
{call}
print("the call went on", flush=True)
"""

# Each call with what it needs imported, and a module that a module it imports first imports
# while it initialises.
FIRST_IMPORTS = {
    "import_shape": ("""
from netgen.occ import Box, Pnt
Box(Pnt(0, 0, 0), Pnt(1, 1, 1)).WriteStep(os.path.join(TMP, "box.step"))
from vantle.services.shape_loader import ShapeLoader
""", "ShapeLoader.import_shape(os.path.join(TMP, 'box.step'))", "ngsolve.utils"),
    "build_model": ("""
from netgen.occ import Rectangle
from vantle.facades.plate_desk import PlateDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
face = Rectangle(1, 1).Face()
face.edges.name = "rim"
deck = PlateDesk("p", grid_spec=GridSpec(maxh=0.3)).clamp("rim").build()
""", "DeckKeeper().build_model(deck, geo=face)", "vantle.services.lookup_sampler"),
}


@pytest.mark.parametrize("signum", list(STATUS), ids=["SIGINT", "SIGTERM raising SystemExit(3)"])
@pytest.mark.parametrize("call", list(FIRST_IMPORTS))
def test_an_interrupt_while_a_call_first_imports_a_module_reaches_the_caller(tmp_path, call,
                                                                           signum):
    setup, made, module = FIRST_IMPORTS[call]
    code = INTERRUPTED_IMPORT.format(setup=setup, call=made)
    done = run_alone([sys.executable, "-c", code, str(tmp_path), module, str(int(signum))],
                     timeout=240)
    assert done.stdout == "" and done.returncode == STATUS[signum], done.stderr[-3000:]


# A host's callable run outside the turn its thread holds returns while another thread holds the
# turn (the program's own section around its own wait, here until this child lets it go): the
# wait to take the turn back checks for signals as every wait does, so the handler's exception
# reaches the caller while that thread still holds the turn, and the turn, the other thread's
# task manager and the host's count are left sound. `hand_over()` starts that thread once the
# caller has let its turn go, and arms the signal once the thread holds the turn.
HAND_OVER = """
import ngsolve as ngs
from conftest import solved_plate
from vantle.parallel import _holds_turn, parallel_section
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.outcome_vault import OutcomeVault
ngs.SetNumThreads(3)
model = solved_plate()
path = os.path.join(TMP, "r.h5")
in_turn, leave, left, handed = threading.Event(), threading.Event(), threading.Event(), []

def hold():
    with parallel_section(2):
        in_turn.set()
        leave.wait(100)
    left.set()

def hand_over():
    if not handed:
        handed.append(1)
        threading.Thread(target=hold).start()
        in_turn.wait()
        arm(SIGNAL)

def sweep():
    HarmonicScanner().solve(model.sim_deck, model.fes, FrequencySweepStudySettings(
        frequencies=[10.0, 20.0], num_threads=2), progress=lambda *point: hand_over())
"""

# The save waits for the writer's lock, which another open file holds, letting the turn go for
# each pause: the other thread starts once the save has opened the lock file (in its turn).
SAVE_WAITING = LOCK_HELD + """
real_open = os.open

def opened(name, *args, **kwargs):
    fd = real_open(name, *args, **kwargs)
    if str(name).endswith(".r.h5.vantle-lock") and "dir_fd" in kwargs:
        threading.Thread(target=hand_over).start()
    return fd

os.open = opened

def save():
    OutcomeVault().save(path, model.sim_deck, model.mesh, model.fes,
                        {"modes": model.studies["modes"]}, append=True)
"""

TAKING_BACK = {
    "a sweep's progress callable": "",
    "a save's pause in its wait for the writer's lock": SAVE_WAITING,
}

TAKEN_BACK = """
try:
    CALL()
    print("the wait ended without its handler", flush=True)
except BaseException as stopped:
    print(type(stopped).__name__, "left" if left.is_set() else "held", bool(_holds_turn()),
          flush=True)
    leave.set()
    left.wait()
    swept = HarmonicScanner().solve(model.sim_deck, model.fes, FrequencySweepStudySettings(
        frequencies=[10.0], num_threads=2))
    with ngs.TaskManager():
        print(swept is not None, ngs.GetNumThreads(), flush=True)
    raise
"""


@pytest.mark.parametrize("signum", list(STATUS), ids=["SIGINT", "SIGTERM raising SystemExit(3)"])
@pytest.mark.parametrize("caller", list(TAKING_BACK))
def test_taking_the_turn_back_after_a_hosts_callable_runs_the_handler(tmp_path, caller, signum):
    body = (HAND_OVER + TAKING_BACK[caller] + TAKEN_BACK).replace(
        "CALL()", "save()" if TAKING_BACK[caller] else "sweep()")
    done = run_waiting(tmp_path, body, signum)
    stopped = "KeyboardInterrupt" if signum == signal.SIGINT else "SystemExit"
    assert done.stdout.splitlines() == [f"{stopped} held False", "True 3"], done.stderr[-3000:]
    assert done.returncode == STATUS[signum], done.stderr[-3000:]


# A signal whose handler raises inside a `__del__`, a weak reference's callback or a garbage
# collector's callback, which Python reports as "Exception ignored" and drops: vantle keeps it and
# raises it at its next check for signals, as soon as a direct one, never at the end of a long
# sweep. `drop()` makes the signal land there, in the main thread.
DROPPED = {
    "a __del__": """
class Dropped:
    def __del__(self):
        signal.raise_signal(SIGNAL)

def drop():
    Dropped()
""",
    "a weak reference's callback": """
import weakref

class Target:
    pass

def drop():
    target = Target()
    refs.append(weakref.ref(target, lambda ref: signal.raise_signal(SIGNAL)))
    del target

refs = []
""",
    "a garbage collector's callback": """
import gc

def collected(phase, info):
    if phase == "stop" and ARMED:
        ARMED.clear()
        signal.raise_signal(SIGNAL)

ARMED = []
gc.callbacks.append(collected)

def drop():
    ARMED.append(1)
    gc.collect()
""",
}

# Where it lands: the sweep's progress callable (raised when the callable returns), a point's own
# step (a steady runner of the host's, inside the sweep's turn: raised at the next point), a
# distributed sweep's progress callable (raised when it returns, before the next chunk).
SWEEPING = """
from conftest import solved_plate
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.steady_runner import SteadyRunner
model = solved_plate()
settings = FrequencySweepStudySettings(frequencies=[10.0 * i for i in range(1, 41)])
reported, solved = [], []

def progress(done, total, frequency):
    reported.append(done)
    if WHERE != "point" and done == 3:
        drop()

class Runner:
    def solve_combined(self, *args, **kwargs):
        solved.append(1)
        if len(solved) == 3:
            drop()
        return SteadyRunner().solve_combined(*args, **kwargs)

def sweep():
    if WHERE == "distributed":
        import dask, distributed
        import vantle.distributed as vd
        dask.config.set({"temporary-directory": TMP})
        with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                                      dashboard_address=None,
                                      scheduler_kwargs={"dashboard_address": ":0"}) as cluster:
            with distributed.Client(cluster) as client:
                vd.sweep(model.sim_deck, model.mesh, settings, client=client, progress=progress)
    elif WHERE == "progress":
        HarmonicScanner().solve(model.sim_deck, model.fes, settings, progress=progress)
    else:
        HarmonicScanner().solve(model.sim_deck, model.fes, settings, steady_runner=Runner())

try:
    sweep()
finally:
    print(len(solved if WHERE == "point" else reported), flush=True)  # 40 without the check
"""


@pytest.mark.parametrize("signum", list(STATUS), ids=["SIGINT", "SIGTERM raising SystemExit(3)"])
@pytest.mark.parametrize("where", ["progress", "point", "distributed"])
@pytest.mark.parametrize("dropped", list(DROPPED))
def test_a_kept_interrupt_stops_a_sweep_at_its_next_step(tmp_path, dropped, where, signum):
    body = DROPPED[dropped] + f"WHERE = {where!r}\n" + SWEEPING
    done = run_waiting(tmp_path, body, signum)
    assert done.stdout.splitlines() == ["3"], done.stderr[-3000:]
    assert done.returncode == STATUS[signum], done.stderr[-3000:]
    assert "Exception ignored" not in done.stderr
    if signum == signal.SIGINT:
        assert done.stderr.rstrip().endswith("KeyboardInterrupt"), done.stderr[-3000:]
    elif where != "distributed":
        assert done.stderr == ""
