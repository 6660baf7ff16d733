"""The program's exit never meets a thread inside vantle: a thread in a vantle call when the
main thread ends is waited for (it stops at its next step) at vantle's exit handler, before
h5py's runs, so that neither h5py's torn-down type conversion nor the interpreter's ending of
daemon threads meets it, whatever was imported first."""
import fcntl
import json
import signal
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from .conftest import run_alone
from .test_parallel import plate_setup

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="flock of Linux")

# h5py registers its own exit handler when it is first imported: before vantle's, or after it
# (as when OutcomeVault is imported after DeckKeeper or ModeFinder).
IMPORT_ORDERS = {"h5py first": "import h5py\n", "vantle first": "import vantle.parallel\n"}

# Messages that a healthy file read or written at exit must never give.
DAMAGE = ("damaged", "not a vantle result file", "does not match", "Traceback", "terminate called",
          "Exception in thread", "Exception ignored", "RuntimeError")


def child(tmp_path, order, body):
    return (f"import os; os.chdir({str(tmp_path)!r})\n" + IMPORT_ORDERS[order] + plate_setup()
            + body)


def assert_quiet(done, status=0):
    assert done.returncode == status, done.stderr[-3000:]
    for said in DAMAGE:
        assert said not in done.stderr, done.stderr[-3000:]


def stored_studies(run_child, tmp_path, name):
    code = (f"import json, os; os.chdir({str(tmp_path)!r})\n"
            "from vantle.services.outcome_vault import OutcomeVault\n"
            f"print(json.dumps(sorted(OutcomeVault().list_studies({name!r}))))")
    return json.loads(run_child(code))


# A file of 20 static studies, and the event a worker thread sets once it has started.
SAVED = """
many = {f"k{i}": StoredStudy(Study(f"k{i}", StudyType.STATIC, StaticStudySettings()), static)
        for i in range(20)}
OutcomeVault().save("many.h5", deck, mesh, model.fes, many)
started = threading.Event()
"""

MANY = SAVED + """

def load_for_ever():
    while True:
        started.set()
        assert OutcomeVault().load("many.h5") is not None

def append_for_ever():
    for i in range(10**6):
        started.set()
        OutcomeVault().save("many.h5", deck, mesh, model.fes, {f"more{i}": many["k0"]},
                            append=True)

threading.Thread(target=globals()[WORK], daemon=True).start()
started.wait()
time.sleep(1.0)
"""


@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
@pytest.mark.parametrize("work", ["load_for_ever", "append_for_ever"])
def test_a_daemon_threads_file_work_when_the_main_thread_returns(tmp_path, run_child, order,
                                                                 work):
    for _ in range(3):
        done = run_alone([sys.executable, "-"], child(tmp_path, order, f"WORK = {work!r}\n" + MANY),
                         timeout=120)
        assert_quiet(done)
        studies = stored_studies(run_child, tmp_path, "many.h5")
        assert {f"k{i}" for i in range(20)} <= set(studies)


# sys.exit right after a daemon thread started a study: the study is counted from its first
# step (the thread may be anywhere in it when the interpreter ends), or never starts.
STARTED = """
import sys, threading
import ngsolve as ngs
from netgen.occ import OCCGeometry, Rectangle, X, Y
from vantle.enums import EdgeLawType, FemDimension
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import FrequencySweepStudySettings, ModalStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.mode_finder import ModeFinder

face = Rectangle(1.0, 0.2).Face()
face.edges.Min(X).name = "inlet"
face.edges.Max(X).name = "outlet"
face.edges.Min(Y).name = face.edges.Max(Y).name = "wall"
mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.02))
deck = SimDeck(
    name="duct", dimension=FemDimension.DIM_2D,
    formulation=PhysicsRecipe(formulation_type="helmholtz",
                              parameters=HelmholtzParameters(wave_speed=343.0)),
    function_space=BasisSpec(order=2, is_complex=True),
    edge_laws=[EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="inlet", value=1.0)])
model = DeckKeeper().build_model(deck, prebuilt_mesh=mesh)

def study():
    if STUDY == "sweep":
        HarmonicScanner().solve(deck, model.fes, FrequencySweepStudySettings(
            frequencies=[20.0 * i for i in range(1, 40)], num_threads=2))
    else:
        ModeFinder().solve(deck, model.fes, model.assembled_forms,
                           ModalStudySettings(num_modes=6, num_threads=2))

threading.Thread(target=study, daemon=True).start()
sys.exit(5)
"""


@pytest.mark.parametrize("study", ["modal", "sweep"])
def test_exit_right_after_a_daemon_thread_started_a_study(study):
    code = f"STUDY = {study!r}\n" + STARTED
    with ThreadPoolExecutor(4) as runs:
        for done in runs.map(lambda _: run_alone([sys.executable, "-"], code, timeout=120),
                             range(20)):
            assert_quiet(done, status=5)


# A daemon thread's append waits for the writer's lock, which another process holds for good:
# the wait stops at exit as a study does (else the program would wait for the lock's patience,
# then append inside a torn-down h5py).
@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
def test_a_daemon_append_waiting_for_the_lock_stops_at_exit(tmp_path, order):
    body = """
waiting = threading.Thread(target=lambda: OutcomeVault().save(
    path, deck, mesh, model.fes, {"again": StoredStudy(
        Study("again", StudyType.STATIC, StaticStudySettings()), static)}, append=True),
    daemon=True)
with open("ready", "w"):
    pass
while not os.path.exists("locked"):
    time.sleep(0.01)
waiting.start()
time.sleep(1.0)
"""
    code = child(tmp_path, order, body)
    with ThreadPoolExecutor(1) as running:
        program = running.submit(run_alone, [sys.executable, "-"], code, 60)
        while not (tmp_path / "ready").exists():
            assert not program.done(), program.result().stderr[-3000:]
            time.sleep(0.05)
        before = (tmp_path / "plate.h5").read_bytes()
        fd = open(tmp_path / ".plate.h5.vantle-lock", "a+")
        fcntl.flock(fd, fcntl.LOCK_EX)
        (tmp_path / "locked").touch()
        try:
            done = program.result()  # a wait for the lock's patience is a TimeoutExpired
        finally:
            fd.close()
    assert_quiet(done)
    assert (tmp_path / "plate.h5").read_bytes() == before


# Ctrl-C while the exit waits for a thread inside vantle (here a sweep's progress callable that
# takes its time), or while it joins a non-daemon thread that is: the process ends at once as
# SIGINT ends it, never going on to end the thread where it is.
INTERRUPTED = """
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner
import signal
inside = threading.Event()

def slow_progress(*args):
    inside.set()
    time.sleep(600)

threading.Thread(target=lambda: HarmonicScanner().solve(
    deck, model.fes, FrequencySweepStudySettings(frequencies=[10.0, 20.0]),
    progress=slow_progress), daemon=DAEMON).start()
inside.wait()

def interrupt():
    time.sleep(1.0)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
print("returning", flush=True)
"""


@pytest.mark.parametrize("daemon", [True, False])
def test_ctrl_c_during_the_exits_wait_ends_the_process_as_sigint(tmp_path, daemon):
    code = child(tmp_path, "vantle first", f"DAEMON = {daemon}\n" + INTERRUPTED)
    done = run_alone([sys.executable, "-"], code, timeout=120)
    assert "returning" in done.stdout
    assert_quiet(done, status=-signal.SIGINT)


# A save at exit: a daemon thread's is stopped quietly, and a non-daemon thread's, which runs
# after concurrent.futures has refused new work, finishes (the sweep's rows are written by a
# pool of threads otherwise).
SAVING_AT_EXIT = """
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner
swept = FrequencySweepStudySettings(frequencies=[10.0 * i for i in range(1, 9)])
stored = {"static": StoredStudy(Study("static", StudyType.STATIC, StaticStudySettings()), static),
          "sweep": StoredStudy(Study("sweep", StudyType.FREQUENCY_SWEEP, swept),
                               HarmonicScanner().solve(deck, model.fes, swept))}
started = threading.Event()

def save_again():
    for i in range(SAVES):
        started.set()
        OutcomeVault().save(f"again{i % 2}.h5", deck, mesh, model.fes, stored)

threading.Thread(target=save_again, daemon=DAEMON).start()
started.wait()
"""


@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
@pytest.mark.parametrize("daemon, saves", [(True, 10**6), (False, 6)])
def test_a_save_at_exit(tmp_path, run_child, order, daemon, saves):
    code = child(tmp_path, order, f"DAEMON, SAVES = {daemon}, {saves}\n" + SAVING_AT_EXIT)
    done = run_alone([sys.executable, "-"], code, timeout=180)
    assert_quiet(done)
    for name in ("again0.h5", "again1.h5"):
        if (tmp_path / name).exists() or not daemon:
            assert stored_studies(run_child, tmp_path, name) == ["static", "sweep"]


# Ctrl-C while the exit joins a non-daemon thread that is in no vantle call: the interpreter goes
# on as it does without vantle, its exit handlers included.
OUTSIDE_VANTLE = """
import atexit, os, signal, threading, time
import vantle.parallel
atexit.register(lambda: print("handler ran", flush=True))
threading.Thread(target=time.sleep, args=(600,), daemon=False).start()

def interrupt():
    time.sleep(1.0)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
"""


def test_ctrl_c_while_joining_a_thread_outside_vantle_leaves_the_exit_to_python():
    done = run_alone([sys.executable, "-"], OUTSIDE_VANTLE, timeout=120)
    assert "handler ran" in done.stdout
    assert "terminate called" not in done.stderr and done.returncode >= 0, done.stderr[-3000:]


# vantle's child processes (accept_changes' check, a read's look at the records of a file that
# fails its digest, the CAD reader's check) at exit: from an `atexit` handler, where Python
# refuses a `preexec_fn`, and from daemon threads the exit waits for. Each gives the answer it
# gives at any other time, or, in a daemon thread, none when the exit stops it at its next step.
CHILDREN = """
import atexit, h5py
from netgen.occ import Box, Pnt
from vantle.services.shape_loader import ShapeLoader
Box(Pnt(0, 0, 0), Pnt(1, 1, 1)).WriteStep("box.step")
with h5py.File(path, "a") as f:  # a change on purpose, to accept
    f.attrs["note"] = "mine"
data = bytearray(open(path, "rb").read())
data[data.find(b'"name": "disc"') + len(b'"name": "')] ^= 1  # a record changed: refused
open("flipped.h5", "wb").write(data)

def answer(call):
    try:
        return repr(call())[:40]
    except Exception as error:
        return type(error).__name__ + ": " + str(error)

CALLS = {"accept": lambda: OutcomeVault.accept_changes(path),
         "read": lambda: OutcomeVault().load("flipped.h5"),
         "cad": lambda: type(ShapeLoader.import_shape("box.step")).__name__}

def tell(name):
    print(json.dumps([WHEN, name, answer(CALLS[name])]), flush=True)

def answers():
    for name in CALLS:
        tell(name)

if WHEN != "first at exit":  # else the interpreter the checks run in is chosen at exit too
    answers()
if WHEN != "daemon":
    atexit.register(answers)
else:
    for name in CALLS:
        threading.Thread(target=tell, args=(name,), daemon=True).start()
    time.sleep(0.3)
"""


@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
@pytest.mark.parametrize("when", ["atexit", "first at exit", "daemon"])
def test_vantles_child_processes_at_exit(tmp_path, order, when):
    for _ in range(2):
        done = run_alone([sys.executable, "-"], child(tmp_path, order, f"WHEN = {when!r}\n" + CHILDREN),
                         timeout=180)
        assert_quiet(done)
        said = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("[")]
        if when == "first at exit":
            said = said * 2  # what it says at exit is what it says at any other time
        anytime = {name: text for _, name, text in said[:3]}
        assert anytime["accept"] == "None" and anytime["cad"] == "'TopoDS_Shape'"
        assert "'disc'" in anytime["read"] and "its record" in anytime["read"]
        at_exit = {name: text for _, name, text in said[3:]}
        assert at_exit.items() <= anytime.items()
        # A daemon thread's call may be stopped at its next step (the CAD reader's read here).
        assert len(at_exit) == 3 if when != "daemon" else {"accept", "read"} <= set(at_exit)


# A child forked while another thread of its parent loads or saves ends normally: it falls off
# its script or calls sys.exit. It ends with its own status, having written nothing into the
# parent's files (HDF5's exit handler used to close its copy of the file in flight through
# h5py's file-object driver after the interpreter had gone: SIGSEGV).
FORKED = """
import warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside threads
""" + SAVED + """

def work():
    while True:
        started.set()
        if WORK == "load":
            assert OutcomeVault().load("many.h5") is not None
        else:
            OutcomeVault().save("again.h5", deck, mesh, model.fes, many)

threading.Thread(target=work, daemon=True).start()
started.wait()

def forks():
    statuses = []
    for i in range(6):
        time.sleep(0.05)
        pid = os.fork()
        if pid == 0:
            return i, None
        statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    return None, statuses

forked, statuses = forks()
if forked is not None:
    print("child", forked)  # left in the buffer: the child's own end writes it
    if forked % 2:
        sys.exit(3)
else:
    print(json.dumps(statuses), flush=True)
"""


@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
@pytest.mark.parametrize("work", ["load", "save"])
def test_a_child_forked_beside_a_load_or_save_ends_normally(tmp_path, run_child, order, work):
    done = run_alone([sys.executable, "-"], child(tmp_path, order, f"WORK = {work!r}\n" + FORKED),
                     timeout=180)
    assert_quiet(done)
    assert json.loads(done.stdout.splitlines()[-1]) == [0, 3] * 3
    assert sorted(line for line in done.stdout.splitlines() if line.startswith("child")) == \
        [f"child {i}" for i in range(6)]
    for name in ("many.h5", "again.h5") if work == "save" else ("many.h5",):
        assert stored_studies(run_child, tmp_path, name) == sorted(f"k{i}" for i in range(20))


# A child forked once vantle's meshing has started OpenCascade's thread pool, with no file open:
# the pool's destructor, a C exit handler, joined threads absent from the child and ended it
# with SIGSEGV, whether the child called sys.exit or ran off the end of its script. The child
# saves a result file of its own first, which its end must leave whole.
FORKED_AFTER_MESHING = """
from netgen.occ import Rectangle
from vantle.facades.plate_desk import PlateDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.services.outcome_vault import OutcomeVault
face = Rectangle(1, 1).Face()
face.edges.name = "rim"
built = DeckKeeper().build_model(
    PlateDesk("p", grid_spec=GridSpec(maxh=0.3)).clamp("rim").build(), geo=face)
pid = os.fork()
if pid == 0:
    OutcomeVault().save("forked.h5", built.sim_deck, built.mesh, built.fes, {})
    END
else:
    print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
"""


@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
@pytest.mark.parametrize("end, status", [("sys.exit(7)", 7), ("pass", 0)],
                         ids=["sys.exit", "the script's end"])
def test_a_child_forked_after_meshing_ends_with_its_own_status(tmp_path, run_child, order, end,
                                                               status):
    code = (f"import os, sys; os.chdir({str(tmp_path)!r})\n" + IMPORT_ORDERS[order]
            + FORKED_AFTER_MESHING.replace("END", end))
    done = run_alone([sys.executable, "-"], code, timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split()[-1] == str(status)
    listed = run_child("from vantle.services.outcome_vault import OutcomeVault\n"
                       f"print(OutcomeVault().list_models({str(tmp_path / 'forked.h5')!r}))")
    assert listed.strip() == "['p']"


# The program ends (returns, exits, or is interrupted) while a daemon thread's sweep has let its
# turn go for its progress callable, another daemon thread holds the turn for good, in its own
# section around a queue wait (a service loop), and a third waits for the turn to start a sweep:
# the callable returns, and the sweep's wait to take its turn back stops once the exit began, as
# the third thread's wait does, so the program ends with its own status (it used to wait for that
# turn for ever, SIGTERM or not).
TURN_HELD_AT_EXIT = """
import queue, signal
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.parallel import parallel_section
from vantle.services.harmonic_scanner import HarmonicScanner
if HANDLER:
    signal.signal(signal.SIGTERM, lambda *args: sys.exit(3))
jobs = queue.Queue()
held, returning = threading.Event(), threading.Event()

def service():
    with parallel_section(None):
        held.set()
        jobs.get()

def sweep(progress=None):
    HarmonicScanner().solve(deck, model.fes, FrequencySweepStudySettings(
        frequencies=[10.0, 20.0]), progress=progress)

def progress(*point):
    if not held.is_set():
        threading.Thread(target=service, daemon=True).start()
        held.wait()
        threading.Thread(target=sweep, daemon=True).start()
        returning.set()

threading.Thread(target=sweep, args=(progress,), daemon=True).start()
returning.wait()
print("returning", flush=True)
if END == "exit":
    sys.exit(5)
elif END == "interrupt":
    signal.raise_signal(signal.SIGINT)
"""


@pytest.mark.parametrize("end, status", [("return", 0), ("exit", 5),
                                         ("interrupt", -signal.SIGINT)])
@pytest.mark.parametrize("handler", [False, True], ids=["no handler", "SIGTERM handler"])
@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
def test_a_sweep_taking_its_turn_back_from_a_section_held_for_good_stops_at_exit(
        tmp_path, order, handler, end, status):
    code = child(tmp_path, order, f"HANDLER, END = {handler}, {end!r}\n" + TURN_HELD_AT_EXIT)
    done = run_alone([sys.executable, "-"], code, timeout=120)
    assert "returning" in done.stdout
    if end != "interrupt":
        assert_quiet(done, status)
    else:  # the main thread's own KeyboardInterrupt, reported as Python reports it
        assert done.returncode == status, done.stderr[-3000:]
        assert done.stderr.rstrip().endswith("KeyboardInterrupt"), done.stderr[-3000:]
        assert "terminate called" not in done.stderr and "Exception" not in done.stderr
