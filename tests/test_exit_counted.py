"""Every vantle call counts its thread, whatever binds it: the program's exit waits for a daemon
thread inside any of them (or inside a module's initialisation), and refuses it any new one
(SystemExit at entry). A signal handler that raises while the exit waits changes the status,
not the wait."""
import json
import sys

import pytest

from .conftest import run_alone
from .test_exit import IMPORT_ORDERS, MANY, assert_quiet, child, stored_studies

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="signals of Linux")

# Every callable of pybind11 that a vantle module binds (its functions; its classes' methods,
# static and class methods, properties and constructors, nested classes included), called with
# no arguments by a daemon thread once the exit began: a counted call raises SystemExit at entry,
# before pybind11 looks at its arguments.
WALK = """
import atexit, functools, importlib, inspect, json, pkgutil, threading


@atexit.register  # before vantle is imported: it runs once vantle's exit began
def report():
    ending.set()
    thread.join(60)
    print(json.dumps(uncounted), flush=True)


import vantle

modules = [importlib.import_module(info.name)
           for info in pkgutil.walk_packages(vantle.__path__, "vantle.")
           if not info.name.endswith(".__main__")]


def is_pybind11(obj):
    return (type(obj).__name__ == "builtin_function_or_method"
            and "function_record" in type(getattr(obj, "__self__", None)).__name__)


def python_init_of_pybind11(member):
    # core::set_python_init's __init__, which hands its arguments to a pybind11 function
    return inspect.isfunction(member) and any(
        is_pybind11(cell.cell_contents) for cell in member.__closure__ or ())


found = {}


def walk_class(cls, prefix):
    for key, member in vars(cls).items():
        name = f"{prefix}.{key}"
        if isinstance(member, type):
            if member.__module__ == cls.__module__:
                walk_class(member, name)
        elif (isinstance(member, (staticmethod, classmethod))
              or type(member).__name__ == "instancemethod"):
            if is_pybind11(member.__func__):
                found[name] = member.__func__
        elif isinstance(member, property):
            for part in ("fget", "fset", "fdel"):
                if is_pybind11(getattr(member, part)):
                    found[f"{name}.{part}"] = getattr(member, part)
        elif python_init_of_pybind11(member):
            found[name] = functools.partial(member, object())  # its self
        elif is_pybind11(member):
            found[name] = member


for module in modules:
    for key, value in vars(module).items():
        if getattr(value, "__module__", None) != module.__name__:
            continue
        if isinstance(value, type):
            walk_class(value, f"{module.__name__}.{key}")
        elif is_pybind11(value):
            found[f"{module.__name__}.{key}"] = value
# the bindings that count themselves decide after their arguments are taken
found["vantle.distributed._solve_chunk"] = functools.partial(
    found["vantle.distributed._solve_chunk"], None, None)
found["vantle.distributed._forget"] = functools.partial(found["vantle.distributed._forget"], "t")
# functions vantle makes at call time and hands out
from vantle.services.lookup_sampler import _build_interpolant, _prepared
found["made: a one-point table's interpolant"] = _build_interpolant([1.0], [2.0], "clamp")
found["made: a table's lookup"] = _prepared({"not": "a table"})
print(json.dumps(sorted(found)), flush=True)


def refusal(call):
    try:
        call()
    except SystemExit:
        return None
    except BaseException as err:
        return repr(err)[:200]
    return "returned"


ending = threading.Event()
uncounted = []


def call_every_one():
    ending.wait()
    uncounted.extend(f"{name}: {said}" for name, call in found.items()
                     if (said := refusal(call)) is not None)


thread = threading.Thread(target=call_every_one, daemon=True)
thread.start()
"""


# The bindings that Dask runs in threads of its own (a worker's tasks and event loop on workers
# that are threads of the host), where SystemExit would end Dask's loop: they take the count
# themselves and refuse in their own words, or end quietly.
COUNTING_THEMSELVES = {
    "vantle.distributed._solve_chunk":
        "RuntimeError(\"The worker's process is exiting: it solves no more chunks of a sweep",
    "vantle.distributed._forget": "returned",
}


def test_every_vantle_callable_refuses_a_daemon_thread_once_the_exit_began():
    done = run_alone([sys.executable, "-"], WALK, timeout=120)
    assert_quiet(done)
    found, uncounted = (json.loads(line) for line in done.stdout.splitlines())
    # the walk reaches every kind of binding
    for name in ("vantle.services.deck_auditor.DeckAuditor.validate",
                 "vantle.services.edge_law_desk.EdgeLawDesk.dirichlet_lift",
                 "vantle.models.edge_law.EdgeLaw.__post_init__",
                 "vantle.models.sim_deck.SimDeck.from_dict",
                 "vantle.managers.deck_keeper.DeckKeeper.__init__",
                 "vantle.parallel._ParallelSection.__exit__",
                 "vantle.parallel.parallel_section",
                 "vantle.enums.FemDimension.mesh_dim.fget",
                 "made: a one-point table's interpolant", "made: a table's lookup"):
        assert name in found
    assert len(found) > 100
    refused_otherwise = dict(line.split(": ", 1) for line in uncounted)
    for name, said in COUNTING_THEMSELVES.items():
        assert refused_otherwise.pop(name).startswith(said)
    assert refused_otherwise == {}


# A daemon thread looping on one kind of vantle work when the main thread returns.
LOOPING = """
import threading
import ngsolve as ngs
from netgen.occ import OCCGeometry, unit_square
from vantle.facades.plate_desk import PlateDesk
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.sim_deck import SimDeck
from vantle.services.deck_auditor import DeckAuditor
from vantle.services.edge_law_desk import EdgeLawDesk

deck = SimDeck(name="square", edge_laws=[EdgeLaw(region="left", value=1.0)])
fes = ngs.H1(ngs.Mesh(OCCGeometry(unit_square.shape, dim=2).GenerateMesh(maxh=0.2)), order=2,
             dirichlet="left")
WORKS = {"validate": lambda: DeckAuditor.validate(deck),
         "round trip": lambda: SimDeck.from_dict(deck.to_dict()),
         "lift": lambda: EdgeLawDesk.dirichlet_lift(deck.edge_laws, fes),
         "clamp": lambda: PlateDesk("p", thickness=0.01, grid_spec=GridSpec(maxh=0.5)).clamp("rim")}
started = threading.Event()

def loop():
    while True:
        WORKS[WORK]()
        started.set()

threading.Thread(target=loop, daemon=True).start()
started.wait()
"""

# A daemon thread importing every vantle module when the main thread returns. (Python refuses a
# first import of concurrent.futures once its exit began, whoever imports it: SciPy's here.)
IMPORTING = """
import concurrent.futures.thread, importlib, pkgutil, threading
import vantle
names = [info.name for info in pkgutil.walk_packages(vantle.__path__, "vantle.")
         if not info.name.endswith(".__main__")]
threading.Thread(target=lambda: [importlib.import_module(name) for name in names],
                 daemon=True).start()
"""

# A daemon thread making its first EdgeLaw (whose constructor's first lookup lets the GIL go)
# when an exit handler lets it: one registered after importing vantle runs before the exit began
# for vantle, and the record is made; one registered before runs after vantle's wait, and the
# call is refused.
HANDED_OVER = """
import atexit, threading
handlers_run, tried = threading.Event(), threading.Event()

def hand_over():
    handlers_run.set()
    tried.wait()

"""

# A child's `tell(call, tried)`: runs the call and prints whether it was done or refused (the
# SystemExit goes on, ending the thread as it would), then sets the event `tried`.
TELL = """
def tell(call, tried):
    try:
        call()
        print("done", flush=True)
    except SystemExit:
        print("refused", flush=True)
        raise
    finally:
        tried.set()
"""

FIRST_RECORD = TELL + """
from vantle.models.edge_law import EdgeLaw

def first_edge_law():
    handlers_run.wait()
    tell(lambda: EdgeLaw(region="left", value=1.0), tried)

threading.Thread(target=first_edge_law, daemon=True).start()
"""


def run_thrice(order, code, before=""):
    program = before + IMPORT_ORDERS[order] + "import vantle.enums\n" + code
    for _ in range(3):
        yield run_alone([sys.executable, "-"], program, timeout=120)


@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
@pytest.mark.parametrize("work", ["validate", "round trip", "lift", "clamp"])
def test_a_daemon_threads_vantle_work_when_the_main_thread_returns(work, order):
    for done in run_thrice(order, f"WORK = {work!r}\n" + LOOPING):
        assert_quiet(done)


@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
@pytest.mark.parametrize("registered, said", [("after", "done\n"), ("before", "refused\n")])
def test_a_daemon_threads_first_record_in_an_exit_handlers_time(order, registered, said):
    register = "atexit.register(hand_over)\n"
    before = HANDED_OVER + (register if registered == "before" else "")
    code = FIRST_RECORD + (register if registered == "after" else "")
    for done in run_thrice(order, code, before):
        assert_quiet(done)
        assert done.stdout == said


# The imports under way are waited for; one that starts once the wait is over is refused (an
# ImportError raised from vantle's ImportError, which the dying thread may print), never a crash.
@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
def test_a_daemon_thread_importing_vantle_when_the_main_thread_returns(order):
    for done in run_thrice(order, IMPORTING):
        assert done.returncode == 0, done.stderr[-3000:]
        for said in ("terminate called", "Fatal Python error", "Segmentation"):
            assert said not in done.stderr, done.stderr[-3000:]


# The usual ending of a service on a signal, arriving while the exit waits for a daemon thread
# inside a vantle call (an append to a result file, or a sweep's progress callable): the call
# is waited for, and the process ends with the status the handler asked for.
SIGNALLED = """
import signal
inside = threading.Event()

def handler(*args):
    if SIGNAL == "SIGTERM":
        sys.exit(3)
    raise RuntimeError("asked to stop")

signal.signal(getattr(signal, SIGNAL), handler)

def hold():
    inside.set()
    while threading.main_thread().is_alive():
        time.sleep(0.01)
    os.kill(os.getpid(), getattr(signal, SIGNAL))
    time.sleep(1.0)

class HeldVault(OutcomeVault):
    def _write_studies(self, *args):
        hold()
        return super()._write_studies(*args)

def append():
    HeldVault().save(path, deck, mesh, model.fes, {"again": StoredStudy(
        Study("again", StudyType.STATIC, StaticStudySettings()), static)}, append=True)

def sweep():
    from vantle.models.study_settings import FrequencySweepStudySettings
    from vantle.services.harmonic_scanner import HarmonicScanner
    HarmonicScanner().solve(deck, model.fes, FrequencySweepStudySettings(
        frequencies=[10.0, 20.0, 30.0]), progress=lambda *args: hold())

threading.Thread(target=globals()[WORK], daemon=True).start()
inside.wait()
"""


@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
@pytest.mark.parametrize("work", ["append", "sweep"])
@pytest.mark.parametrize("raised", ["SIGTERM", "SIGUSR1"])
def test_a_signal_handler_raising_while_the_exit_waits(tmp_path, run_child, order, work, raised):
    code = child(tmp_path, order, f"WORK, SIGNAL = {work!r}, {raised!r}\n" + SIGNALLED)
    done = run_alone([sys.executable, "-"], code, timeout=120)
    if raised == "SIGTERM":
        assert_quiet(done, status=3)
    else:
        assert done.returncode == 1, done.stderr[-3000:]
        assert done.stderr.count("Traceback") == 1, done.stderr[-3000:]
        assert done.stderr.rstrip().endswith("RuntimeError: asked to stop"), done.stderr[-3000:]
        assert "Exception ignored" not in done.stderr
    assert stored_studies(run_child, tmp_path, "plate.h5") == ["static"]


@pytest.mark.parametrize("code, status, said", [
    ("None", 0, ""), ("7", 7, ""), ("'stopped by the operator'", 1, "stopped by the operator\n")])
def test_the_handlers_exit_code_as_python_gives_it(tmp_path, code, status, said):
    body = SIGNALLED.replace("sys.exit(3)", f"sys.exit({code})")
    done = run_alone([sys.executable, "-"],
                     child(tmp_path, "vantle first", "WORK, SIGNAL = 'sweep', 'SIGTERM'\n" + body),
                     timeout=120)
    assert_quiet(done, status=status)
    assert done.stderr == said
