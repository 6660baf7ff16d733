"""Parallel sections: NGSolve's task manager with a study's thread count, nesting included;
sections of two host threads take turns."""
import json
import math
import os
import signal
import sys

import ngsolve as ngs
import numpy as np
import pytest

from vantle.parallel import parallel_section, resolve_threads

from .conftest import run_alone


def usable_cores():
    if hasattr(os, "process_cpu_count"):
        return os.process_cpu_count()
    return len(os.sched_getaffinity(0))


@pytest.mark.parametrize(
    "setting, expected",
    [(None, 1), (1, 1), (3, 3), (0, usable_cores())],
)
def test_resolve_threads(setting, expected):
    assert resolve_threads(setting) == expected
    assert ngs.GetNumThreads() == 1  # resolving starts nothing


@pytest.mark.parametrize("setting, error", [(-1, ValueError), (2.5, TypeError), ("2", TypeError)])
def test_resolve_threads_refuses(setting, error):
    with pytest.raises(error):
        resolve_threads(setting)
    with pytest.raises(error), parallel_section(setting):
        pass


@pytest.mark.parametrize("setting, threads", [(None, 1), (1, 1), (2, 2), (3, 3)])
def test_section_runs_the_task_manager_with_its_count(setting, threads):
    with parallel_section(setting) as entered:
        assert entered == threads
        assert ngs.GetNumThreads() == threads
    assert ngs.GetNumThreads() == 1


def test_every_core():
    with parallel_section(0) as entered:
        assert entered == usable_cores() == ngs.GetNumThreads()


def test_nested_sections_keep_the_running_count():
    with parallel_section(2) as outer:
        with parallel_section(3) as inner:
            assert (outer, inner) == (2, 2)
            assert ngs.GetNumThreads() == 2
        with parallel_section(None) as serial_inside:
            assert serial_inside == 2
        assert ngs.GetNumThreads() == 2  # leaving the inner sections stops nothing
    assert ngs.GetNumThreads() == 1


def test_a_section_inside_a_serial_one_starts_its_own():
    with parallel_section(None):
        with parallel_section(2) as inner:
            assert inner == ngs.GetNumThreads() == 2
        assert ngs.GetNumThreads() == 1


def test_a_serial_section_keeps_work_that_starts_its_own_task_manager_serial():
    # NGSolve's sparse factorisations start a task manager of their own when none runs; inside a
    # serial section it must get one thread, not every core.
    ngs.SetNumThreads(usable_cores())
    with parallel_section(None) as entered:
        with ngs.TaskManager():
            assert entered == ngs.GetNumThreads() == 1


def test_inside_the_hosts_task_manager_nothing_changes():
    ngs.SetNumThreads(2)
    with ngs.TaskManager():
        with parallel_section(3) as entered:
            assert entered == ngs.GetNumThreads() == 2
        assert ngs.GetNumThreads() == 2


@pytest.mark.parametrize("error", [ValueError("boom"), KeyboardInterrupt(), SystemExit(3)])
def test_exceptions_pass_unchanged_and_stop_the_task_manager(error):
    with pytest.raises(type(error)) as caught:
        with parallel_section(2):
            raise error
    assert caught.value is error
    assert ngs.GetNumThreads() == 1


def test_work_inside_a_section_gives_the_serial_answer(square):
    fes = ngs.H1(square, order=3, dirichlet=".*")
    u, v = fes.TnT()
    results = []
    for threads in (None, 2):
        with parallel_section(threads):
            a = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx).Assemble()
            f = ngs.LinearForm(v * ngs.dx).Assemble()
            gfu = ngs.GridFunction(fes)
            gfu.vec.data = a.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") * f.vec
        results.append(gfu.vec.FV().NumPy().copy())
    assert results[0] == pytest.approx(results[1], rel=1e-12, abs=1e-14)


def configured_threads():
    """The count the host has set, which NGSolve reports only inside a task manager."""
    with ngs.TaskManager():
        return ngs.GetNumThreads()


@pytest.fixture
def hosts_threads():
    """The host sets three threads for its own task managers; the setting it had comes back."""
    before = configured_threads()
    ngs.SetNumThreads(3)
    yield 3
    ngs.SetNumThreads(before)


def raising(error):
    raise error


@pytest.mark.parametrize(
    "block",
    [
        lambda: None,
        lambda: raising(ValueError("boom")),
        lambda: raising(KeyboardInterrupt()),
    ],
    ids=["left", "raising", "interrupted"],
)
@pytest.mark.parametrize(
    "outer, inner, inside",
    [(None, None, 1), (2, None, 2), (None, 2, 2), (2, 4, 2), (1, 5, 5)],
)
def test_sections_leave_the_hosts_thread_setting(hosts_threads, block, outer, inner, inside):
    try:
        with parallel_section(outer):
            with parallel_section(inner):
                assert configured_threads() == inside
                block()
            assert configured_threads() == resolve_threads(outer)
    except (ValueError, KeyboardInterrupt):
        pass
    assert configured_threads() == hosts_threads
    with ngs.TaskManager():  # the host's own task manager runs with its count
        assert ngs.GetNumThreads() == hosts_threads


def test_a_refused_setting_changes_nothing(hosts_threads):
    with pytest.raises(ValueError):
        with parallel_section(-1):
            pass
    assert configured_threads() == hosts_threads


@pytest.fixture(scope="module")
def square():
    from netgen.occ import OCCGeometry, unit_square

    return ngs.Mesh(OCCGeometry(unit_square.shape, dim=2).GenerateMesh(maxh=0.2))


@pytest.mark.parametrize("first, second", [(None, None), (None, 2), (2, None)])
def test_sections_of_two_threads_take_turns_and_leave_the_hosts_setting(hosts_threads, first,
                                                                       second):
    # The second thread waits at its section while the first is inside (the first goes on: the
    # wait lets other Python threads run), enters with its own count once the first has left,
    # and the host's count comes back after it.
    import threading
    import time

    # The threads record what they saw; the assertions run here, where a failure fails the test.
    inside, waiting = threading.Event(), threading.Event()
    events = []

    def hold():
        with parallel_section(first):
            inside.set()
            events.append(("second waits", waiting.wait(timeout=10)))
            time.sleep(0.2)
            events.append("first leaves")

    def wait_for_turn():
        events.append(("first inside", inside.wait(timeout=10)))
        waiting.set()
        with parallel_section(second) as entered:
            events.append(("second enters", entered, configured_threads()))

    threads = [threading.Thread(target=hold), threading.Thread(target=wait_for_turn)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert not any(thread.is_alive() for thread in threads)
    counts = resolve_threads(second)
    assert events == [("first inside", True), ("second waits", True), "first leaves",
                      ("second enters", counts, counts)]
    assert configured_threads() == hosts_threads


CORES = os.cpu_count() or 1
MOST = max(16, 4 * CORES)


@pytest.mark.parametrize(
    "setting, error",
    [(2.5, TypeError), (4.0, TypeError), ("4", TypeError), (math.nan, TypeError), ([2], TypeError),
     (True, TypeError), (False, TypeError), (-1, ValueError), (MOST + 1, ValueError),
     (10**6, ValueError), (10**30, ValueError)],
    ids=["fraction", "float", "text", "nan", "list", "true", "false", "negative", "above-bound",
         "million", "huge"],
)
def test_what_is_no_count_is_refused_naming_the_setting(hosts_threads, setting, error):
    with pytest.raises(error, match=r"num_threads must be None \(one thread\), 0 \(every core\)"):
        resolve_threads(setting)
    with pytest.raises(error), parallel_section(setting):
        pass
    assert configured_threads() == hosts_threads


@pytest.mark.parametrize("setting", [np.int64(2), MOST], ids=["numpy", "bound"])
def test_counts_up_to_the_bound_are_taken(setting):
    assert resolve_threads(setting) == int(setting)


# ---------------------------------------------------------------------------------------------
# Studies in two host threads at once: NGSolve serves one host thread at a time (two threads in
# task managers of their own hang it, two serial ones end the process), so sections take turns.
# Each case runs in a child of its own with a timeout: a hang or crash fails one test.

TWO_THREADS = """
import cmath, json, math, os, sys, threading
import ngsolve as ngs
from netgen.occ import OCCGeometry, Rectangle, X, Y
from vantle.enums import EdgeLawType, FemDimension
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import FrequencySweepStudySettings, StaticStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.operator_sets import AssembledForms
from vantle.services.steady_runner import SteadyRunner

SPEED = 343.0
ngs.SetNumThreads(3)
face = Rectangle(1.0, 0.2).Face()
face.edges.Min(X).name = "inlet"
face.edges.Max(X).name = "outlet"
face.edges.Min(Y).name = face.edges.Max(Y).name = "wall"
mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.05))

# -u'' = 2 with u = 0 at both ends: u = x (1 - x), which order 2 reproduces.
fes = {{}}
forms = {{}}
for name in ("a", "b"):
    fes[name] = ngs.H1(mesh, order=2, dirichlet="inlet|outlet")
    u, v = fes[name].TnT()
    forms[name] = AssembledForms(bilinear_form=ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx),
                                 linear_form=ngs.LinearForm(2 * v * ngs.dx))
parabola = ngs.GridFunction(fes["a"])
parabola.Set(ngs.x * (1 - ngs.x))
parabola = parabola.vec.FV().NumPy().copy()

# p = 1 at the inlet and a matched outlet: the travelling wave p = exp(i k x).
model = SimDeck(
    name="duct", dimension=FemDimension.DIM_2D,
    formulation=PhysicsRecipe(formulation_type="helmholtz",
                              parameters=HelmholtzParameters(wave_speed=SPEED)),
    function_space=BasisSpec(order=3, is_complex=True),
    edge_laws=[EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="inlet", value=1.0),
               EdgeLaw(bc_type=EdgeLawType.ROBIN, region="outlet",
                       robin_coefficient_per_omega=-1j / SPEED)])
managed = DeckKeeper().build_model(model, prebuilt_mesh=mesh)
FREQUENCIES = [60.0, 110.0, 150.0, 200.0, 240.0, 290.0]
points = [mesh(x, 0.1) for x in (0.0, 0.3, 0.7, 1.0)]
errors = []

def static(name, threads, repeats={repeats}):
    for _ in range(repeats):
        settings = StaticStudySettings(num_threads=threads)
        result = SteadyRunner().solve(fes[name], forms[name], settings)
        errors.append(("static", abs(result.gridfunction.vec.FV().NumPy() - parabola).max()))

def checked_sweep(result):
    for frequency, point in zip(FREQUENCIES, result.results):
        k = 2 * math.pi * frequency / SPEED
        errors.append(("sweep", max(abs(point.gridfunction(p) - cmath.exp(1j * k * x))
                                    for p, x in zip(points, (0.0, 0.3, 0.7, 1.0)))))

def sweep(name, threads):
    for _ in range({repeats}):
        settings = FrequencySweepStudySettings(frequencies=FREQUENCIES, num_threads=threads)
        checked_sweep(HarmonicScanner().solve(managed.sim_deck, managed.fes, settings))

def sweep_calling_back(name, threads):
    # A progress callable that runs a study of its own: a section nested in the same thread.
    settings = FrequencySweepStudySettings(frequencies=FREQUENCIES, num_threads=threads)
    checked_sweep(HarmonicScanner().solve(managed.sim_deck, managed.fes, settings,
                                          progress=lambda *point: static(name, None, 1)))

def cluster_sweep(name, threads):
    import dask, distributed
    import vantle.distributed as vd
    dask.config.set({{"temporary-directory": os.getcwd()}})
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None,
                                  scheduler_kwargs={{"dashboard_address": ":0"}}) as cluster:
        with distributed.Client(cluster) as client:
            settings = FrequencySweepStudySettings(frequencies=FREQUENCIES, num_threads=threads)
            checked_sweep(vd.sweep(model, mesh, settings, client=client))

studies = [threading.Thread(target=study, args=(name, threads))
           for name, (study, threads) in zip(("a", "b"), {studies})]
for thread in studies:
    thread.start()
for thread in studies:
    thread.join()
with ngs.TaskManager():
    print(json.dumps({{"errors": errors, "threads": ngs.GetNumThreads()}}))
"""


REPEATS = 20  # a serial and a parallel study hang about every other run of 40 solves
ANSWERS = {"static": REPEATS, "sweep": 6 * REPEATS, "sweep_calling_back": 6 + 6,
           "cluster_sweep": 6}


@pytest.mark.parametrize(
    "studies",
    [
        [("static", 4), ("static", 4)],
        [("static", None), ("static", 4)],
        [("static", None), ("static", None)],
        [("sweep", 2), ("static", 4)],
        [("sweep_calling_back", 2), ("static", 4)],
        [("cluster_sweep", None), ("static", 4)],
    ],
    ids=["parallel-parallel", "serial-parallel", "serial-serial", "sweep-static",
         "callback-static", "cluster-static"],
)
def test_studies_of_two_threads_take_turns(tmp_path, run_child, studies):
    if studies[0][0] == "cluster_sweep":
        pytest.importorskip("distributed")
    listed = "[" + ", ".join(f"({study}, {threads})" for study, threads in studies) + "]"
    code = f"import os; os.chdir({str(tmp_path)!r})\n" + TWO_THREADS.format(studies=listed,
                                                                             repeats=REPEATS)
    outcome = json.loads(run_child(code, timeout=120))
    # Every study gave its answer: the parabola exactly, the travelling wave to the mesh's error.
    assert len(outcome["errors"]) == sum(ANSWERS[study] for study, _ in studies)
    for kind, error in outcome["errors"]:
        assert error < (1e-12 if kind == "static" else 1e-3), kind
    assert outcome["threads"] == 3  # the host's count, back after the last section


def test_a_sweep_on_workers_of_this_process_from_inside_a_study_is_refused(tmp_path, run_child):
    # The workers' sections would wait for the study's, and the study for the workers.
    pytest.importorskip("distributed")
    setup = TWO_THREADS.format(studies="", repeats=1).split("studies = [")[0]
    code = f"import os; os.chdir({str(tmp_path)!r})\n" + setup + """
import dask, logging
from vantle.parallel import parallel_section
dask.config.set({"temporary-directory": os.getcwd()})
lines = []
logging.getLogger("vantle.distributed").addHandler(logging.Handler())
logging.getLogger("vantle.distributed").handlers[-1].emit = lambda r: lines.append(r.getMessage())
with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                              dashboard_address=None,
                              scheduler_kwargs={"dashboard_address": ":0"}) as cluster:
    with distributed.Client(cluster) as client:
        settings = FrequencySweepStudySettings(frequencies=FREQUENCIES)
        with parallel_section(None):
            inside = vd.sweep(model, mesh, settings, client=client)
        checked_sweep(vd.sweep(model, mesh, settings, client=client))
print(json.dumps({"inside": repr(inside), "lines": lines, "errors": errors}))
"""
    code = code.replace("import cmath,", "import distributed, vantle.distributed as vd, cmath,")
    outcome = json.loads(run_child(code, timeout=120))
    assert outcome["inside"] == "None"
    assert outcome["lines"] == [
        "Error solving the frequency sweep: the client's workers are threads of this process and "
        "this thread is inside a study, whose end they would wait for: start the sweep outside "
        "the study"]
    assert len(outcome["errors"]) == 6 and max(e for _, e in outcome["errors"]) < 1e-3


# ---------------------------------------------------------------------------------------------
# The turn outside sections: vantle's own NGSolve work takes it without touching the count, and a
# host's callable runs outside the turn its thread holds, which comes back on every way out.

from vantle.parallel import _holds_turn, _outside_turn, _turn  # noqa: E402


def in_another_thread(work, timeout=10):
    """What `work()` gave in a thread of its own, or "waiting" when it had not ended in time."""
    import threading

    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(work()), daemon=True)
    thread.start()
    thread.join(timeout)
    return outcome[0] if outcome else "waiting"


def test_the_turn_outside_sections_leaves_the_count(hosts_threads):
    with _turn():
        assert _holds_turn()
        assert configured_threads() == hosts_threads
        with parallel_section(2) as entered:  # a study inside runs at once with its count
            assert entered == ngs.GetNumThreads() == 2
        assert configured_threads() == hosts_threads
    assert not _holds_turn()


def test_another_threads_turn_waits_for_a_section():
    def take():
        with _turn():
            return "taken"

    with parallel_section(None):
        assert in_another_thread(take, timeout=0.5) == "waiting"


def take_turn_in_another_thread():
    def take():
        with _turn():
            return configured_threads(), ngs.GetNumThreads()

    return in_another_thread(take)


@pytest.mark.parametrize("outer, inner", [(2, 3), (None, 2), (None, None), (3, None)])
def test_outside_the_turn_the_task_manager_stops_and_comes_back(hosts_threads, outer, inner):
    with parallel_section(outer):
        with parallel_section(inner) as entered:
            with _turn():  # one more level of the same thread
                with _outside_turn():
                    assert not _holds_turn()
                    assert ngs.GetNumThreads() == 1
                    # Another thread's turn sees no section open and the host's count.
                    assert take_turn_in_another_thread() == (hosts_threads, 1)
                assert _holds_turn()
                assert ngs.GetNumThreads() == (entered if entered > 1 else 1)
                assert configured_threads() == entered
        assert configured_threads() == resolve_threads(outer)
    assert not _holds_turn()
    assert configured_threads() == hosts_threads


@pytest.mark.parametrize("error", [ValueError("boom"), KeyboardInterrupt(), SystemExit(3)])
def test_the_turn_comes_back_however_the_callable_ends(hosts_threads, error):
    with parallel_section(2):
        with pytest.raises(type(error)) as caught:
            with _outside_turn():
                raise error
        assert caught.value is error
        assert _holds_turn() and ngs.GetNumThreads() == 2
    assert not _holds_turn()
    assert configured_threads() == hosts_threads


def test_outside_any_turn_nothing_changes(hosts_threads):
    with _outside_turn():
        assert not _holds_turn()
    assert configured_threads() == hosts_threads


def test_inside_the_hosts_task_manager_the_callable_keeps_the_turn():
    # Only the host can stop its own task manager; with it running, other threads must wait.
    ngs.SetNumThreads(2)
    with ngs.TaskManager():
        with parallel_section(3):
            with _outside_turn():
                assert _holds_turn()
                assert ngs.GetNumThreads() == 2
        assert ngs.GetNumThreads() == 2


# ---------------------------------------------------------------------------------------------
# vantle's own NGSolve work in one thread while another thread's studies run: a plate's result
# fields (a projection of the shear, assembled and factorised), its export, model builds and
# loading a result file take their turn as studies do. Without it both threads stop inside
# NGSolve for good within seconds.

BESIDE_STUDIES = """
import json, os, sys, threading, time
import ngsolve as ngs
import numpy as np
from netgen.occ import Circle, OCCGeometry
import vantle.physics
from vantle.enums import FemDimension, StudyType
from vantle.export.vtk_files import export_result, vtk_fields
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study import Study
from vantle.models.study_settings import StaticStudySettings
from vantle.physics.plate import plate_function_space
from vantle.services.outcome_vault import OutcomeVault, StoredStudy
from vantle.quantities import value_at
from vantle.services.output_quantities import result_fields
from vantle.services.steady_runner import SteadyRunner

WORK, THREADS, SECONDS = {work!r}, {threads!r}, {seconds!r}
disc = Circle((0, 0), 1.0).Face()
disc.edges.name = "rim"
space = plate_function_space(3, False)
space.components[0].dirichlet_boundaries = ["rim"]
space.components[1].dirichlet_boundaries = ["rim"]
deck = SimDeck(name="disc", dimension=FemDimension.DIM_2D, function_space=space,
               formulation=PhysicsRecipe(formulation_type="plate", parameters=PlateParameters(
                   E=2.1e11, nu=0.3, thickness=0.05, pressure=1.0e4)),
               edge_laws=[EdgeLaw(region="rim")])
mesh = ngs.Mesh(OCCGeometry(disc, dim=2).GenerateMesh(maxh=0.1))
model = DeckKeeper().build_model(deck, prebuilt_mesh=mesh)
static = SteadyRunner().solve(model.fes, model.assembled_forms, StaticStudySettings())
answer = static.gridfunction.vec.FV().NumPy().copy()
centre = mesh(0.0, 0.0)
path = "plate.h5"
OutcomeVault().save(path, deck, mesh, model.fes, {{"static": StoredStudy(
    Study("static", StudyType.STATIC, StaticStudySettings()), static)}})

def moment():
    return result_fields(deck)(static)["moment"](centre)

def exported():
    # The files hold binary arrays: the same sizes, and the same fields.
    written = export_result(model, static, "out")
    values = np.concatenate([np.ravel(value_at(field, (0.2, 0.1), mesh=mesh))
                             for field in vtk_fields(model, static).values()])
    return ([os.path.getsize(name) for name in written.files] == sizes
            and bool(np.allclose(values, first, rtol=1e-9, atol=1e-9 * abs(first).max())))

def built():
    return DeckKeeper().build_model(deck, prebuilt_mesh=mesh).fes.ndof

def loaded():
    return abs(OutcomeVault().load(path).studies["static"].result.gridfunction.vec.FV().NumPy()
               - answer).max()

work = {{"fields": moment, "export": exported, "build": built, "load": loaded}}[WORK]
sizes = [os.path.getsize(name) for name in export_result(model, static, "out").files]
first = np.concatenate([np.ravel(value_at(field, (0.2, 0.1), mesh=mesh))
                        for field in vtk_fields(model, static).values()])
expected = work()
stop = time.monotonic() + SECONDS
outcomes = {{"work": [], "study": []}}

def repeat_work():
    while time.monotonic() < stop:
        # Equal to round-off: a projection factorised on several threads sums in any order.
        outcomes["work"].append(bool(np.allclose(work(), expected, rtol=1e-9, atol=0.0)))

def repeat_studies():
    while time.monotonic() < stop:
        result = SteadyRunner().solve(model.fes, model.assembled_forms,
                                      StaticStudySettings(num_threads=THREADS))
        difference = abs(result.gridfunction.vec.FV().NumPy() - answer).max()
        outcomes["study"].append(float(difference / abs(answer).max()))

threads = [threading.Thread(target=repeat_work), threading.Thread(target=repeat_studies)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize(
    "work, threads",
    [("fields", 2), ("fields", None), ("export", 2), ("build", 2), ("load", None)],
)
def test_vantles_work_beside_another_threads_studies(tmp_path, run_child, work, threads):
    code = f"import os; os.chdir({str(tmp_path)!r})\n" + BESIDE_STUDIES.format(
        work=work, threads=threads, seconds=3.0)
    outcome = json.loads(run_child(code, timeout=90))
    assert outcome["work"] and all(outcome["work"])  # the same answer every time
    assert outcome["study"] and max(outcome["study"]) < 1e-9


# ---------------------------------------------------------------------------------------------
# Callables that wait for another thread, and forked children: a front end posts a sweep's
# progress (or a build's hook) to its UI thread and waits for it while the UI thread starts a
# study; a child forked while another thread is inside a study solves one of its own.

HOLDER = """
from vantle.parallel import parallel_section

def held_turn(threads):
    # Another thread inside a section (with its task manager when threads > 1) until `leave`.
    inside, leave = threading.Event(), threading.Event()
    def hold():
        with parallel_section(threads):
            inside.set()
            leave.wait(60)
    holder = threading.Thread(target=hold)
    holder.start()
    inside.wait(60)
    return leave, holder
"""


def two_threads_setup():
    return TWO_THREADS.format(studies="", repeats=1).split("studies = [")[0] + HOLDER


def two_threads_outcome(tmp_path, run_child, body):
    """The JSON a child prints that runs `body` after the two-thread set-up, in `tmp_path`."""
    code = f"import os; os.chdir({str(tmp_path)!r})\n" + two_threads_setup() + body
    return json.loads(run_child(code, timeout=120))


WAITING_CALLABLE = """
import queue
from vantle.parallel import parallel_section
jobs = queue.Queue()

def ui():
    while (job := jobs.get()) is not None:
        job()

def on_ui_thread(name):
    # Runs a quick static study on the UI thread and waits for it, as a front end's handler does.
    finished = threading.Event()
    jobs.put(lambda: (static(name, UI_THREADS, 1), finished.set()))
    if not finished.wait(60):
        raise RuntimeError("the UI thread never answered")

class Keeper(DeckKeeper):
    def _notify_forms_built(self, model_id, mm):
        on_ui_thread("b")

ui_thread = threading.Thread(target=ui)
ui_thread.start()
settings = FrequencySweepStudySettings(frequencies=FREQUENCIES, num_threads=SWEEP_THREADS)
checked_sweep(HarmonicScanner().solve(managed.sim_deck, managed.fes, settings,
                                      progress=lambda *point: on_ui_thread("a")))
with parallel_section(SWEEP_THREADS):  # a build in a study of this thread: its hooks wait too
    rebuilt = Keeper().build_model(model, prebuilt_mesh=mesh)
jobs.put(None)
ui_thread.join()
with ngs.TaskManager():
    print(json.dumps({"errors": errors, "built": rebuilt is not None,
                      "threads": ngs.GetNumThreads()}))
"""


@pytest.mark.parametrize("sweep_threads, ui_threads", [(2, None), (None, 2), (3, 2)])
def test_a_callable_may_wait_for_a_thread_that_starts_a_study(tmp_path, run_child, sweep_threads,
                                                              ui_threads):
    outcome = two_threads_outcome(
        tmp_path, run_child,
        f"SWEEP_THREADS, UI_THREADS = {sweep_threads!r}, {ui_threads!r}\n" + WAITING_CALLABLE)
    kinds = [kind for kind, _ in outcome["errors"]]
    assert kinds.count("static") == 6 + 1 and kinds.count("sweep") == 6
    for kind, error in outcome["errors"]:
        assert error < (1e-12 if kind == "static" else 1e-3), kind
    assert outcome["built"]
    assert outcome["threads"] == 3


FORKED_CHILD = """
import logging, multiprocessing, time
from vantle.parallel import parallel_section
fork = multiprocessing.get_context("fork")

def solve_in_child(answers, threads):
    # A child forked in the middle of another thread's NGSolve work refuses its own, in words.
    lines = []
    logging.getLogger("vantle").addHandler(logging.Handler())
    logging.getLogger("vantle").handlers[-1].emit = lambda record: lines.append(record.getMessage())
    result = SteadyRunner().solve(fes["a"], forms["a"], StaticStudySettings(num_threads=threads))
    if result is None:
        answers.put(("refused", lines))
    else:
        answers.put(("solved", abs(result.gridfunction.vec.FV().NumPy() - parabola).max()))

def forked_answers():
    answers = fork.Queue()
    children = [fork.Process(target=solve_in_child, args=(answers, threads))
                for threads in (None, 2)]
    for child in children:
        child.start()
    got = [answers.get(timeout=60) for _ in children]
    for child in children:
        child.join(60)
    return got, [child.exitcode for child in children]

outcome = {}
# Another thread inside a section with its task manager running when the children are forked:
# the forks do not wait for it.
leave, holder = held_turn(4)
outcome["held"] = forked_answers()
leave.set()
holder.join()

# Forks while another thread's sweeps run (a child forked while the sweep is at its progress
# call finds no NGSolve work under way).
started, stop = threading.Event(), threading.Event()
def sweeps():
    while not stop.is_set():
        settings = FrequencySweepStudySettings(frequencies=FREQUENCIES, num_threads=2)
        checked_sweep(HarmonicScanner().solve(managed.sim_deck, managed.fes, settings,
                                              progress=lambda *point: started.set()))
sweeper = threading.Thread(target=sweeps)
sweeper.start()
started.wait(60)
outcome["sweep"] = [forked_answers() for _ in range(3)]
stop.set()
sweeper.join()
outcome["sweep errors"] = max(error for kind, error in errors if kind == "sweep")

# Forks from a sweep's progress callable: the sweeping thread has let its turn go and stopped its
# task manager for the call.
from_callable = []
settings = FrequencySweepStudySettings(frequencies=FREQUENCIES[:2], num_threads=4)
checked_sweep(HarmonicScanner().solve(managed.sim_deck, managed.fes, settings,
                                      progress=lambda *point: from_callable.append(
                                          forked_answers())))
outcome["from callable"] = from_callable
with ngs.TaskManager():
    outcome["threads"] = ngs.GetNumThreads()
print(json.dumps(outcome))
"""

FORKED_MID_WORK = (
    "Error solving linear system: This process was forked while vantle's NGSolve work was under "
    "way in the parent (a study, model build, save or load in another thread, or a study on "
    "several threads in the forking one): its NGSolve state is a copy of that work half done, on "
    "which NGSolve work hangs, so vantle does none here. Start processes that do NGSolve work "
    "with the 'spawn' or 'forkserver' start method (multiprocessing.get_context('spawn')), or "
    "fork while no vantle work runs in another thread")


def test_a_child_forked_during_another_threads_study_refuses_and_one_forked_between_solves(
        tmp_path, run_child):
    outcome = two_threads_outcome(tmp_path, run_child, FORKED_CHILD)
    held, exitcodes = outcome["held"]
    assert held == [["refused", [FORKED_MID_WORK]]] * 2 and exitcodes == [0, 0]
    for answers, exitcodes in outcome["sweep"]:  # either way, at once and in words
        assert exitcodes == [0, 0]
        for kind, said in answers:
            assert (kind, said) == ("refused", [FORKED_MID_WORK]) or said < 1e-12
    assert len(outcome["from callable"]) == 2
    for answers, exitcodes in outcome["from callable"]:
        assert [kind for kind, _ in answers] == ["solved"] * 2
        assert max(error for _, error in answers) < 1e-12 and exitcodes == [0, 0]
    assert outcome["sweep errors"] < 1e-3
    assert outcome["threads"] == 3


# Every kind of study in a child forked while another thread holds the turn refuses the same way:
# one ERROR line with the refusal, and None (a sweep used to raise the RuntimeError instead).
STUDIES_IN_FORKED_CHILD = """
import logging, multiprocessing
from vantle.models.study_settings import ModalStudySettings
from vantle.services.mode_finder import ModeFinder
fork = multiprocessing.get_context("fork")
studies = {
    "static": lambda: SteadyRunner().solve(fes["a"], forms["a"], StaticStudySettings()),
    "modal": lambda: ModeFinder().solve(managed.sim_deck, managed.fes, managed.assembled_forms,
                                        ModalStudySettings(num_modes=2)),
    "sweep": lambda: HarmonicScanner().solve(managed.sim_deck, managed.fes,
                                             FrequencySweepStudySettings(frequencies=[100.0])),
}

def study_in_child(answers, kind):
    lines = []
    logging.getLogger("vantle").addHandler(logging.Handler())
    logging.getLogger("vantle").handlers[-1].emit = lambda record: lines.append(
        (record.levelname, record.getMessage()))
    try:
        answers.put((kind, repr(studies[kind]()), lines))
    except Exception as error:
        answers.put((kind, f"{type(error).__name__}: {error}", lines))

leave, holder = held_turn(2)
answers = fork.Queue()
children = [fork.Process(target=study_in_child, args=(answers, kind)) for kind in studies]
for child in children:
    child.start()
got = {kind: [said, lines] for kind, said, lines in (answers.get(timeout=60) for _ in children)}
for child in children:
    child.join(60)
leave.set()
holder.join()
print(json.dumps({"got": got, "exitcodes": [child.exitcode for child in children]}))
"""

REFUSAL = FORKED_MID_WORK.removeprefix("Error solving linear system: ")


def test_every_study_in_a_child_forked_mid_work_logs_its_error_and_returns_none(tmp_path,
                                                                                 run_child):
    outcome = two_threads_outcome(tmp_path, run_child, STUDIES_IN_FORKED_CHILD)
    assert outcome["exitcodes"] == [0, 0, 0]
    assert outcome["got"] == {
        "static": ["None", [["ERROR", "Error solving linear system: " + REFUSAL]]],
        "modal": ["None", [["ERROR", "Error solving eigenproblem: " + REFUSAL]]],
        "sweep": ["None", [["ERROR", "Error solving the frequency sweep: " + REFUSAL]]],
    }


# What a child prints once its interrupts are over: the errors of the studies it ran since, and
# the host's count.
AFTER_INTERRUPTS = """
outcome["errors"] = errors
with ngs.TaskManager():
    outcome["threads"] = ngs.GetNumThreads()
print(json.dumps(outcome))
"""

INTERRUPTED = """
import signal, time
from vantle.parallel import _holds_turn, _turn, parallel_section
main = threading.main_thread().ident
outcome = {}

def interrupt_soon(delay=0.3):
    threading.Timer(delay, signal.pthread_kill, (main, signal.SIGINT)).start()

# An interrupt ends the wait for the turn; nothing is left held.
leave, holder = held_turn(2)
interrupt_soon()
try:
    with _turn():
        outcome["waited"] = "entered"
except KeyboardInterrupt:
    outcome["waited"] = ("interrupted", bool(_holds_turn()))
leave.set()
holder.join()

# An interrupt in a progress callable (outside the turn) ends the sweep; the turn and the host's
# count come back, and another thread's study runs.
def slow_progress(*point):
    interrupt_soon(0.05)
    time.sleep(5)
try:
    settings = FrequencySweepStudySettings(frequencies=FREQUENCIES, num_threads=2)
    HarmonicScanner().solve(managed.sim_deck, managed.fes, settings, progress=slow_progress)
    outcome["sweep"] = "finished"
except KeyboardInterrupt:
    outcome["sweep"] = ("interrupted", bool(_holds_turn()))
other = threading.Thread(target=static, args=("a", 2, 1))
other.start()
other.join(60)
""" + AFTER_INTERRUPTS


def test_interrupts_leave_no_turn_held(tmp_path, run_child):
    outcome = two_threads_outcome(tmp_path, run_child, INTERRUPTED)
    assert outcome["waited"] == ["interrupted", False]
    assert outcome["sweep"] == ["interrupted", False]
    assert len(outcome["errors"]) == 1 and outcome["errors"][0][1] < 1e-12
    assert outcome["threads"] == 3


# An interrupt on its way out of a host's callable while another thread holds the turn (its own
# section with a task manager of 4 threads): the callable's thread does not wait for it. Its
# scopes are left without touching that thread's task manager or the count; a block that catches
# the interrupt and goes on takes the turn again for its next NGSolve work of vantle, and the
# host's count comes back after the last section.
GIVEN_UP = """
from vantle.parallel import _holds_turn, _outside_turn, _turn, parallel_section
outcome = {}
inside, leave = threading.Event(), threading.Event()

def hold():
    with parallel_section(4):
        inside.set()
        leave.wait(60)
        outcome["holder's threads"] = ngs.GetNumThreads()

holder = threading.Thread(target=hold)
with parallel_section(2):
    with _turn():
        try:
            with _outside_turn():
                holder.start()
                inside.wait(60)
                raise KeyboardInterrupt
        except KeyboardInterrupt:
            outcome["interrupted"] = [bool(_holds_turn()), leave.is_set()]
    leave.set()
    holder.join(60)
    with _turn():
        outcome["again"] = bool(_holds_turn())
    static("a", 2, 1)
outcome["after"] = bool(_holds_turn())
""" + AFTER_INTERRUPTS


def test_an_interrupt_out_of_a_callable_does_not_wait_for_the_turn(tmp_path, run_child):
    outcome = two_threads_outcome(tmp_path, run_child, GIVEN_UP)
    assert outcome["interrupted"] == [False, False]
    assert outcome["holder's threads"] == 4
    assert outcome["again"] is True and outcome["after"] is False
    assert len(outcome["errors"]) == 1 and outcome["errors"][0][1] < 1e-12
    assert outcome["threads"] == 3


FROM_CALLABLE = """
import dask, distributed, vantle.distributed as vd
dask.config.set({"temporary-directory": os.getcwd()})
with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                              dashboard_address=None,
                              scheduler_kwargs={"dashboard_address": ":0"}) as cluster:
    with distributed.Client(cluster) as client:
        inner = []

        def progress(*point):
            if not inner:
                settings = FrequencySweepStudySettings(frequencies=FREQUENCIES)
                inner.append(vd.sweep(model, mesh, settings, client=client))

        settings = FrequencySweepStudySettings(frequencies=FREQUENCIES[:2], num_threads=2)
        checked_sweep(HarmonicScanner().solve(managed.sim_deck, managed.fes, settings,
                                              progress=progress))
        checked_sweep(inner[0])
print(json.dumps({"errors": errors}))
"""


def test_a_sweep_on_workers_of_this_process_from_a_progress_callable_runs(tmp_path, run_child):
    # The callable runs outside the sweep's turn, so the workers' sections take it in turn.
    pytest.importorskip("distributed")
    errors = two_threads_outcome(tmp_path, run_child, FROM_CALLABLE)["errors"]
    assert len(errors) == 2 + 6 and max(error for _, error in errors) < 1e-3


# ---------------------------------------------------------------------------------------------
# Forks never wait: not for a saving thread (whose pool needs a lock another module's fork hook
# holds), not for each other (two threads forking at once), and an interrupt meanwhile reaches
# the caller. Each runs a few seconds in a child of its own: a hang there fails one test.

def plate_setup():
    """The BESIDE_STUDIES set-up: a plate, its static result and its result file plate.h5."""
    return BESIDE_STUDIES.format(work="load", threads=None, seconds=0).split("def moment")[0]


def plate_outcome(tmp_path, run_child, body, timeout=90):
    code = f"import os; os.chdir({str(tmp_path)!r})\n" + plate_setup() + body
    return json.loads(run_child(code, timeout=timeout))


SAVING = """
import h5py
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner
# A sweep's points are rows that the save writes in a pool of threads.
swept = FrequencySweepStudySettings(frequencies=[10.0 * i for i in range(1, 9)])
stored = {"static": StoredStudy(Study("static", StudyType.STATIC, StaticStudySettings()), static),
          "sweep": StoredStudy(Study("sweep", StudyType.FREQUENCY_SWEEP, swept),
                               HarmonicScanner().solve(deck, model.fes, swept))}
stop = time.monotonic() + 3.0
saved = []

def save_in_a_loop():
    while time.monotonic() < stop:
        if BESIDE == "save":
            OutcomeVault().save("again.h5", deck, mesh, model.fes, stored)
        else:
            saved.append(HarmonicScanner().solve(deck, model.fes, FrequencySweepStudySettings(
                frequencies=[10.0, 20.0, 30.0], num_threads=2)) is not None)
        saved.append(True)

def fork_once(i):
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    return os.waitpid(pid, 0)[1] == 0

def accept_changes(i):
    with h5py.File(path, "a") as f:  # a change on purpose, accepted in a child of the check
        f.attrs["checked"] = i
    OutcomeVault.accept_changes(path)
    return OutcomeVault().load(path).studies["static"] is not None

saver = threading.Thread(target=save_in_a_loop)
saver.start()
done = []
while time.monotonic() < stop:
    done.append(globals()[WORK](len(done)))
saver.join()
again = 0.0
if BESIDE == "save":
    loaded = OutcomeVault().load("again.h5").studies["static"].result.gridfunction
    again = float(abs(loaded.vec.FV().NumPy() - answer).max())
print(json.dumps({"done": done, "saved": saved, "again": again,
                  "pooled": "concurrent.futures.thread" in sys.modules}))
"""


@pytest.mark.parametrize("beside, work", [("save", "fork_once"), ("save", "accept_changes"),
                                          ("sweep", "fork_once")])
def test_forks_beside_a_saving_or_sweeping_thread_go_on(tmp_path, run_child, beside, work):
    outcome = plate_outcome(tmp_path, run_child,
                            f"import sys\nBESIDE, WORK = {beside!r}, {work!r}\n" + SAVING)
    assert outcome["done"] and all(outcome["done"])
    assert outcome["saved"] and all(outcome["saved"]) and outcome["again"] == 0.0
    assert outcome["pooled"] == (beside == "save")  # the pool's module came after vantle's


FORKING_THREADS = """
import subprocess, sys, time
stop = time.monotonic() + 2.0
forks = []

def fork_in_a_loop():
    while time.monotonic() < stop:
        if HOW == "fork":
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            forks.append(os.waitpid(pid, 0)[1] == 0)
        else:
            done = subprocess.run([sys.executable, "-c", "pass"], preexec_fn=lambda: None)
            forks.append(done.returncode == 0)

forking = [threading.Thread(target=fork_in_a_loop) for _ in range(THREADS)]
for thread in forking:
    thread.start()
for thread in forking:
    thread.join()
study = threading.Thread(target=static, args=("a", 2, 1))
study.start()
study.join()
print(json.dumps({"forks": forks, "errors": errors}))
"""


@pytest.mark.parametrize("threads, how", [(2, "fork"), (4, "fork"), (4, "preexec_fn")])
def test_threads_forking_at_once_leave_the_turn_free(tmp_path, run_child, threads, how):
    outcome = two_threads_outcome(
        tmp_path, run_child, f"THREADS, HOW = {threads!r}, {how!r}\n" + FORKING_THREADS)
    assert outcome["forks"] and all(outcome["forks"])
    assert len(outcome["errors"]) == 1 and outcome["errors"][0][1] < 1e-12


INTERRUPTED_FORKS = """
import signal
leave, holder = held_turn(2)
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
forks = 0
try:
    while True:  # forks while another thread holds the turn: none waits for it
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        forks += 1
except KeyboardInterrupt:
    print(json.dumps({"forks": forks}))
leave.set()
holder.join()
"""


def test_an_interrupt_during_forks_reaches_the_caller(tmp_path):
    code = f"import os; os.chdir({str(tmp_path)!r})\n" + two_threads_setup() + INTERRUPTED_FORKS
    done = run_alone([sys.executable, "-"], code, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout)["forks"] > 0
    assert "Exception ignored" not in done.stderr


# ---------------------------------------------------------------------------------------------
# A program that ends while a daemon thread runs a study: the study stops at its next step and
# the program ends with its own status (the interpreter would otherwise end the thread inside
# NGSolve's C++ code: "terminate called without an active exception", SIGABRT).

ENDING = """
import random, signal
from vantle.models.study_settings import FrequencySweepStudySettings, ModalStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.mode_finder import ModeFinder
stored = {"static": StoredStudy(Study("static", StudyType.STATIC, StaticStudySettings()), static)}
studies = {
    "sweep": lambda: HarmonicScanner().solve(deck, model.fes, FrequencySweepStudySettings(
        frequencies=[10.0 * i for i in range(1, 40)], num_threads=2), progress=lambda *p: None),
    "modal": lambda: ModeFinder().solve(deck, model.fes, model.assembled_forms,
                                        ModalStudySettings(num_modes=6, num_threads=2)),
    "save": lambda: OutcomeVault().save("again.h5", deck, mesh, model.fes, stored),
}
studies["two sweeps"] = studies["sweep"]  # one of the two threads waits for the turn
started = threading.Event()

def studies_for_ever():
    while True:
        started.set()
        studies[STUDY]()

for _ in range(2 if STUDY == "two sweeps" else 1):
    threading.Thread(target=studies_for_ever, daemon=True).start()
started.wait()
time.sleep(random.uniform(0.05, 0.5))
if END == "interrupt":
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(30)
elif END == "exit":
    sys.exit(3)
"""


@pytest.mark.parametrize("end, status", [("return", 0), ("exit", 3),
                                         ("interrupt", -signal.SIGINT)])
@pytest.mark.parametrize("study", ["sweep", "two sweeps", "modal", "save"])
def test_a_program_ends_with_its_own_status_during_a_daemon_threads_study(tmp_path, study, end,
                                                                          status):
    code = (f"import os; os.chdir({str(tmp_path)!r})\n" + plate_setup() +
            f"STUDY, END = {study!r}, {end!r}\n" + ENDING)
    done = run_alone([sys.executable, "-"], code, timeout=60)
    assert done.returncode == status, done.stderr[-3000:]
    assert "terminate called" not in done.stderr


OWN_SECTION_FORK = """
r, w = os.pipe()
with parallel_section(THREADS):  # a fork from inside this thread's own study (a logging handler)
    pid = os.fork()
    if pid == 0:
        try:
            static("a", None, 1)
            said = ["solved", errors[-1][1]]
        except AttributeError:  # the study gave None with its ERROR line
            said = ["refused", None]
            try:
                with _turn():
                    pass
            except RuntimeError as refused:
                said[1] = str(refused)
        os.write(w, json.dumps(said).encode())
        os._exit(0)
    os.waitpid(pid, 0)
print(os.read(r, 100000).decode())
"""


@pytest.mark.parametrize("threads, refused", [(None, False), (2, True)])
def test_a_child_forked_inside_its_own_threads_study(tmp_path, run_child, threads, refused):
    # Serially the child holds the parent's NGSolve state as it was; a task manager's copy lacks
    # its worker threads, on which NGSolve work would hang.
    said = two_threads_outcome(
        tmp_path, run_child,
        f"from vantle.parallel import _turn\nTHREADS = {threads!r}\n" + OWN_SECTION_FORK)
    if refused:
        assert said == ["refused", FORKED_MID_WORK.removeprefix("Error solving linear system: ")]
    else:
        assert said[0] == "solved" and said[1] < 1e-12


# ---------------------------------------------------------------------------------------------
# Meshing an OCC geometry shares its work out on OpenCascade's thread pool, which a forked child
# has without its threads: a pool of forked workers that build models hung for ever once the
# parent had built one. They are refused at once now; a spline geometry (no OpenCascade), a parent
# that meshed nothing or only a disc (one edge and one face: the pool was not needed) and the
# 'forkserver' start method build as usual. The program is a file, so that 'forkserver' workers
# can import its functions.

POOL_BUILDS = """
import sys
PARENT, METHOD, WORK, ORDER = sys.argv[1:]
if ORDER == "multiprocessing first":
    import concurrent.futures, multiprocessing.pool
import json, multiprocessing
from netgen.geom2d import unit_square
from netgen.occ import Box, Circle, Pnt, Rectangle
import vantle.physics
from vantle.enums import FemDimension
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import StaticStudySettings
from vantle.physics.plate import plate_function_space
from vantle.services.grid_factory import GridFactory
from vantle.services.steady_runner import SteadyRunner

def plate(_):
    # A clamped plate under pressure, built from its OCC face and solved: its centre deflection.
    face = Rectangle(1.0, 0.6).Face()
    face.edges.name = "rim"
    space = plate_function_space(2, False)
    for component in space.components:
        component.dirichlet_boundaries = ["rim"]
    recipe = PhysicsRecipe(formulation_type="plate", parameters=PlateParameters(pressure=1.0e3))
    deck = SimDeck(name="plate", dimension=FemDimension.DIM_2D, function_space=space,
                   formulation=recipe)
    try:
        model = DeckKeeper().build_model(deck, geo=face)
    except RuntimeError as refused:
        return ["refused", str(refused)]
    static = SteadyRunner().solve(model.fes, model.assembled_forms, StaticStudySettings())
    return ["built", static.gridfunction.components[0](model.mesh(0.5, 0.3))]

def meshed(geometry, build):
    try:
        return ["built", getattr(GridFactory, build)(geometry, GridSpec(maxh=0.3)).ne]
    except RuntimeError as refused:
        return ["refused", str(refused)]

def box(_):
    return meshed(Box(Pnt(0, 0, 0), Pnt(1, 0.5, 0.4)), "build_mesh_from_geo3d")

def spline(_):
    return meshed(unit_square, "build_mesh_from_geo2d")

def disc(_):
    return meshed(Circle((0, 0), 1.0).Face(), "build_mesh_from_geo2d")

if __name__ == "__main__":
    work = globals()[WORK]
    if PARENT != "nothing":
        globals()[PARENT](0)
    with multiprocessing.get_context(METHOD).Pool(2) as pool:
        children = pool.map_async(work, range(2)).get(timeout=60)
    print(json.dumps({"children": children, "here": work(0)}))
"""

OCC_POOL_ABSENT = (
    "This process was forked after vantle meshed an OCC geometry in the parent: meshing runs on "
    "OpenCascade's thread pool, whose threads are the parent's and absent here, so meshing would "
    "hang. Build the models in the parent before the fork, or start processes that build models "
    "with the 'spawn' or 'forkserver' start method (multiprocessing.get_context('spawn'))")


@pytest.mark.parametrize(
    "parent, method, work, order, refused",
    [
        ("plate", "fork", "plate", "vantle first", True),
        ("plate", "fork", "plate", "multiprocessing first", True),
        ("plate", "fork", "box", "vantle first", True),
        ("box", "fork", "disc", "vantle first", True),
        ("plate", "fork", "spline", "vantle first", False),
        ("disc", "fork", "plate", "vantle first", False),
        ("nothing", "fork", "plate", "vantle first", False),
        ("plate", "forkserver", "plate", "vantle first", False),
    ],
)
def test_forked_workers_that_mesh_are_refused_once_the_parent_started_the_pool(
        tmp_path, parent, method, work, order, refused):
    program = tmp_path / "pool_builds.py"
    program.write_text(POOL_BUILDS)
    done = run_alone([sys.executable, str(program), parent, method, work, order], timeout=150)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout)
    assert outcome["here"][0] == "built"  # the parent meshes on, refused or not
    if refused:
        assert outcome["children"] == [["refused", OCC_POOL_ABSENT]] * 2
    else:
        assert outcome["children"] == [outcome["here"]] * 2
