"""Parallel sections: NGSolve's task manager with a study's thread count, nesting included;
sections of two host threads take turns."""
import json
import math
import os

import ngsolve as ngs
import numpy as np
import pytest

from vantle.parallel import parallel_section, resolve_threads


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

    inside, waiting = threading.Event(), threading.Event()
    events = []

    def hold():
        with parallel_section(first):
            inside.set()
            assert waiting.wait(timeout=10)
            time.sleep(0.2)
            events.append("first leaves")

    def wait_for_turn():
        assert inside.wait(timeout=10)
        waiting.set()
        with parallel_section(second) as entered:
            events.append(("second enters", entered, configured_threads()))

    threads = [threading.Thread(target=hold), threading.Thread(target=wait_for_turn)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    counts = resolve_threads(second)
    assert events == ["first leaves", ("second enters", counts, counts)]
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
