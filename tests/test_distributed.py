"""Frequency sweeps on a Dask cluster: a duct whose answer is known in closed form, solved on two
worker processes, against the serial sweep service and the closed form; the failure paths; the
local cluster's life; a worker killed mid-sweep."""
import cmath
import copy
import json
import logging
import math
import multiprocessing
import os
import signal
import sys
import time

import ngsolve as ngs
import numpy as np
import pytest
from netgen.occ import OCCGeometry, Rectangle, X, Y

from vantle.enums import EdgeLawType, FemDimension
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.lookup_quantity import LookupQuantity
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.models.run_outcome import FrequencySweepResult, StaticResult
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner

import vantle.distributed as vd

LOGGER = "vantle.distributed"
SPEED, LENGTH = 343.0, 1.0
# Unsorted, with a repeat: results come back in this order all the same.
FREQUENCIES = [150.0, 40.0, 95.0, 260.0, 40.0, 210.0, 70.0, 310.0, 120.0, 180.0]


@pytest.fixture(scope="module", autouse=True)
def scratch_space(tmp_path_factory):
    """The clusters' scratch space in a folder of the tests' own, not the system's."""
    try:
        import dask
    except ImportError:  # without the extra there is no cluster
        yield
        return
    with dask.config.set({"temporary-directory": str(tmp_path_factory.mktemp("dask"))}):
        yield


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None,
                                  scheduler_kwargs={"dashboard_address": ":0"}) as cluster:
        with distributed.Client(cluster) as c:
            yield c


@pytest.fixture(scope="module")
def duct():
    face = Rectangle(LENGTH, 0.2).Face()
    face.edges.Min(X).name = "inlet"
    face.edges.Max(X).name = "outlet"
    face.edges.Min(Y).name = face.edges.Max(Y).name = "wall"
    return ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.05))


def travelling_wave(*more_laws):
    """p = 1 at the inlet and an outlet that absorbs the wave: p = exp(i k x). The space's
    Dirichlet list is left empty: the sweep derives it from the DIRICHLET law."""
    return SimDeck(
        name="duct",
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type="helmholtz",
                                  parameters=HelmholtzParameters(wave_speed=SPEED)),
        function_space=BasisSpec(order=3, is_complex=True),
        edge_laws=[EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="inlet", value=1.0),
                   EdgeLaw(bc_type=EdgeLawType.ROBIN, region="outlet",
                           robin_coefficient_per_omega=-1j / SPEED),
                   *more_laws],
    )


def settings(frequencies=FREQUENCIES, **fields):
    return FrequencySweepStudySettings(frequencies=list(frequencies), **fields)


@pytest.fixture(scope="module")
def serial(duct):
    """The serial service's sweep of the same model, built by the model manager."""
    keeper = DeckKeeper()
    managed = keeper.build_model(travelling_wave(), prebuilt_mesh=duct)
    return HarmonicScanner().solve(managed.sim_deck, managed.fes, settings())


def assert_equals_serial(result, serial, duct):
    assert isinstance(result, FrequencySweepResult)
    assert result.frequencies == FREQUENCIES
    assert len(result.results) == len(FREQUENCIES)
    for point, reference in zip(result.results, serial.results):
        assert isinstance(point, StaticResult)
        assert point.gridfunction.space.mesh is duct
        values = point.gridfunction.vec.FV().NumPy()
        expected = reference.gridfunction.vec.FV().NumPy()
        assert np.linalg.norm(values - expected) <= 1e-12 * np.linalg.norm(expected)
        assert point.residual_norm == pytest.approx(reference.residual_norm, rel=1e-6, abs=1e-12)


@pytest.fixture
def errors(caplog):
    caplog.set_level(logging.ERROR)
    return lambda name: [r for r in caplog.records if r.name == name and r.levelno == logging.ERROR]


# ---------------------------------------------------------------------------------------------
# Results


def test_a_sweep_on_a_cluster_equals_the_serial_sweep(client, duct, serial):
    model = travelling_wave()
    before = model.to_dict()
    calls = []
    result = vd.sweep(model, duct, settings(), client=client,
                      progress=lambda *args: calls.append(args))

    assert_equals_serial(result, serial, duct)
    for frequency, point in zip(FREQUENCIES, result.results):
        k = 2 * math.pi * frequency / SPEED
        for x in (0.0, 0.3, 0.7, LENGTH):
            assert point.gridfunction(duct(x, 0.1)) == pytest.approx(cmath.exp(1j * k * x),
                                                                     abs=2e-3)
    # Progress: every point once, counted up as chunks finish.
    assert [done for done, _, _ in calls] == list(range(1, len(FREQUENCIES) + 1))
    assert {total for _, total, _ in calls} == {len(FREQUENCIES)}
    assert sorted(f for _, _, f in calls) == sorted(FREQUENCIES)
    # The caller's model keeps its empty Dirichlet list; the user's cluster keeps running.
    assert model.to_dict() == before and model.function_space.dirichlet_boundaries == []
    assert client.status == "running" and len(client.nthreads()) == 2


def test_each_worker_builds_the_space_once(client, duct):
    def count_builds():
        import vantle.distributed as module

        factory = module.BasisFactory

        class Counting:
            builds = 0

            def build_fespace(self, *args, **kwargs):
                Counting.builds += 1
                return factory().build_fespace(*args, **kwargs)

        module._original_factory, module.BasisFactory = factory, Counting

    def builds_and_restore():
        import vantle.distributed as module

        builds = module.BasisFactory.builds
        module.BasisFactory = module._original_factory
        return builds

    client.run(count_builds)
    try:
        vd.sweep(travelling_wave(), duct, settings(FREQUENCIES * 2), client=client)
    finally:
        builds = client.run(builds_and_restore)
    # Eight chunks on two workers; a worker that got none built nothing.
    assert sum(builds.values()) in (1, 2) and max(builds.values()) == 1


def test_a_worker_runs_ngsolve_on_the_settings_thread_count_and_keeps_its_own(client, duct):
    # NGSolve's factorisations start a task manager of their own, with every core unless told
    # otherwise: each single-threaded worker would run one thread per core of the machine. The
    # count is a process-wide setting: after the sweep each worker has its own back, which is
    # the host's when the workers are threads of the host's process. (Functions sent to the
    # workers are local, so that they travel by value.)
    def configured_threads():
        import ngsolve

        with ngsolve.TaskManager():
            return ngsolve.GetNumThreads()

    def threads_in_a_section(num_threads):
        import ngsolve

        from vantle.parallel import parallel_section

        with parallel_section(num_threads):
            with ngsolve.TaskManager():
                return ngsolve.GetNumThreads()

    before = client.run(configured_threads)
    for num_threads, expected in ((2, 2), (None, 1)):
        assert set(client.run(threads_in_a_section, num_threads).values()) == {expected}
        vd.sweep(travelling_wave(), duct, settings(num_threads=num_threads), client=client)
        assert client.run(configured_threads) == before


def test_a_local_cluster_is_started_and_closed(duct, serial):
    pytest.importorskip("distributed")
    running = set(multiprocessing.active_children())
    result = vd.sweep(travelling_wave(), duct, settings(), workers=2)
    assert_equals_serial(result, serial, duct)
    assert set(multiprocessing.active_children()) == running


def test_an_empty_sweep(client, duct):
    result = vd.sweep(travelling_wave(), duct, settings([]), client=client)
    assert result == FrequencySweepResult(frequencies=[], results=[])


def test_the_lossy_strip_on_a_cluster_matches_its_closed_form(client, lossy_strip, caplog):
    # The strip whose default factorisation needs pivoting at 200 Hz: the workers check and
    # solve again as the serial service does.
    caplog.set_level(logging.WARNING)
    frequencies = [199.0, 200.0, 201.0]
    result = vd.sweep(lossy_strip.sim_deck, lossy_strip.mesh, settings(frequencies), client=client)
    for frequency, point in zip(frequencies, result.results):
        assert lossy_strip.error(point.gridfunction, frequency) < 1e-8
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []


def test_a_workers_warning_reaches_the_caller(client, duct, caplog):
    # At 0 Hz a duct held by no Dirichlet condition is singular: the point is solved with the
    # serial service's WARNING, which the worker's log alone would hide.
    caplog.set_level(logging.WARNING)
    model = travelling_wave()
    model.edge_laws = model.edge_laws[1:] + [EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="inlet",
                                                     value=-1.0)]
    result = vd.sweep(model, duct, settings([0.0, 100.0]), client=client)
    assert result is not None and len(result.results) == 2
    (warning,) = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert warning.name == "vantle.services.steady_runner"
    assert " at 0.0 Hz exceeds" in warning.getMessage()


# ---------------------------------------------------------------------------------------------
# Failures


def test_a_failing_point_fails_the_sweep(client, duct, errors):
    # Every point fails; the failure reported is the first in the given order, as serially.
    result = vd.sweep(travelling_wave(), duct, settings(inverse="no-such-inverse"), client=client)
    assert result is None
    (record,) = errors(LOGGER)
    assert (record.msg, record.args) == ("Error solving for frequency=%r", (FREQUENCIES[0],))
    # The worker's own lines reach this process's loggers, with their tracebacks as text.
    (worker_line,) = errors("vantle.services.steady_runner")
    assert "no-such-inverse" in worker_line.getMessage() and worker_line.exc_text
    assert [r.getMessage() for r in errors("vantle.services.harmonic_scanner")] == [
        f"Error solving for frequency={FREQUENCIES[0]!r}"]


def test_an_exception_of_a_worker_reaches_the_caller(client, duct):
    # A table that refuses to extrapolate raises in the sweep term's coefficient, which the
    # serial service lets through as well.
    table = LookupQuantity(x=[0.0, 100.0], y_real=[0.1, 0.2], y_imag=[0.0, 0.0],
                           extrapolation="error")
    damped = EdgeLaw(bc_type=EdgeLawType.ROBIN, region="wall", robin_coefficient_table=table)
    with pytest.raises(ValueError):
        vd.sweep(travelling_wave(damped), duct, settings(), client=client)
    assert client.status == "running"


@pytest.mark.parametrize("lost, name", [("worker", "KilledWorker"), ("comm", "CommClosedError")],
                         ids=["killed worker", "comm closed"])
def test_work_the_cluster_lost_fails_the_sweep(client, duct, errors, lost, name):
    # As Dask reports a chunk whose workers kept dying, or a connection closed under it. The
    # functions sent to the workers are local, so that they travel by value: the workers cannot
    # import this test module.
    def break_chunks(lost):
        import vantle.distributed as module

        def error():
            if lost == "worker":
                from types import SimpleNamespace

                from distributed.scheduler import KilledWorker

                return KilledWorker("vantle-sweep-chunk", SimpleNamespace(address="tcp://127.0.0.1:1"), 3)
            from distributed.comm import CommClosedError

            return CommClosedError("in <TCP (closed)>: Stream is closed")

        def broken(payload, settings):
            raise error()

        module._original_chunk, module._solve_chunk = module._solve_chunk, broken

    def restore_chunks():
        import vantle.distributed as module

        module._solve_chunk = module._original_chunk

    client.run(break_chunks, lost)
    try:
        assert vd.sweep(travelling_wave(), duct, settings(), client=client) is None
    finally:
        client.run(restore_chunks)
    (record,) = errors(LOGGER)
    assert record.msg == "Error solving the frequencies %r: the cluster lost their worker (%s)"
    assert record.args[1] == name and record.args[0][0] in FREQUENCIES
    assert client.status == "running"


def test_a_progress_callable_that_raises_ends_the_sweep(client, duct, errors):
    calls = []

    def progress(done, total, frequency):
        calls.append((done, total, frequency))
        raise RuntimeError("stop here")

    assert vd.sweep(travelling_wave(), duct, settings(), client=client, progress=progress) is None
    assert len(calls) == 1
    (record,) = errors(LOGGER)
    assert record.msg == "Sweep stopped by its progress callable after frequency=%r: %s"
    assert record.args[0] == calls[0][2] and isinstance(record.exc_info[1], RuntimeError)


def test_a_model_that_cannot_be_swept(client, duct, errors):
    model = travelling_wave(EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="nowhere"))
    assert vd.sweep(model, duct, settings(), client=client) is None
    (record,) = errors(LOGGER)
    assert record.msg == "Model %r cannot be swept: %s" and "nowhere" in record.args[1]


@pytest.mark.parametrize("arguments, error, text", [
    ({"workers": 0}, ValueError, "positive number of processes, got 0"),
    ({"workers": -2}, ValueError, "positive number of processes, got -2"),
    ({"workers": True}, TypeError, "positive number of processes, got True"),
    ({"workers": 1.5}, TypeError, "float"),
    ({"workers": 2, "client": object()}, ValueError, "a given client's cluster is used as it is"),
    ({"progress": 1}, TypeError, "progress must be a callable"),
])
def test_arguments_refused_before_any_cluster_starts(duct, arguments, error, text):
    pytest.importorskip("distributed")
    running = set(multiprocessing.active_children())
    with pytest.raises(error, match=text):
        vd.sweep(travelling_wave(), duct, settings(), **arguments)
    assert set(multiprocessing.active_children()) == running


@pytest.mark.parametrize("frequencies, shown", [
    ([100.0, -100.0], "-100.0"),
    ([100j], "100j"),
    ([True], "True"),
    ([100.0, math.nan], "nan"),
    (100.0, "100.0"),  # one frequency, not a list of them
])
def test_frequencies_that_are_not_hertz_are_refused_before_any_cluster_starts(
        duct, errors, frequencies, shown):
    pytest.importorskip("distributed")
    running = set(multiprocessing.active_children())
    refused = FrequencySweepStudySettings(frequencies=frequencies)
    assert vd.sweep(travelling_wave(), duct, refused, workers=1) is None
    assert [r.getMessage() for r in errors(LOGGER)] == [
        f"Sweep frequencies must be real, finite numbers of hertz >= 0, got {shown}"]
    assert set(multiprocessing.active_children()) == running


def test_a_space_that_cannot_be_built_names_the_model(duct, errors, monkeypatch):
    pytest.importorskip("distributed")

    class NoSpace:
        def build_fespace(self, *args, **kwargs):
            return None

    monkeypatch.setattr(vd, "BasisFactory", NoSpace)
    assert vd.sweep(travelling_wave(), duct, settings()) is None
    assert [r.getMessage() for r in errors(LOGGER)] == ["Function space build failed for model 'duct'"]


def test_without_the_extra_one_error_names_it(duct, monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match=r"vantle\[distributed\]"):
        vd.sweep(travelling_wave(), duct, settings())


def test_a_worker_killed_mid_sweep_is_replaced(client, duct, serial):
    # Last in the module: the cluster restarts the killed worker.
    victim = next(iter(client.run(os.getpid).values()))

    def kill_once(done, total, frequency):
        if done == 1:
            os.kill(victim, signal.SIGKILL)

    result = vd.sweep(travelling_wave(), duct, settings(), client=client, progress=kill_once)
    assert_equals_serial(result, serial, duct)
    client.wait_for_workers(2, timeout=300)  # a restarted worker imports NGSolve afresh
    assert victim not in client.run(os.getpid).values()


# A one-worker cluster holds the only copy of the scattered model and mesh: when its worker dies,
# the chunks that need them are cancelled, and no new worker can run them.
LOSE_THE_ONLY_WORKER = """
import json, logging, multiprocessing, os, signal, sys
sys.path.insert(0, {tests!r})
import distributed
import ngsolve as ngs
from netgen.occ import OCCGeometry, Rectangle, X, Y
import test_distributed as t
import vantle.distributed as vd

def kill_the_workers(done, total, frequency):
    if done == 1:
        for worker in multiprocessing.active_children():
            os.kill(worker.pid, signal.SIGKILL)

class Errors(logging.Handler):
    lines = []
    def emit(self, record):
        self.lines.append((record.msg, repr(record.args), record.exc_info is not None))

if __name__ == "__main__":
    # The clusters' scratch space goes into the test's own folder, not the system's.
    import dask
    dask.config.set({{"temporary-directory": os.path.dirname(os.path.abspath(__file__))}})
    logging.getLogger("vantle.distributed").addHandler(Errors(logging.ERROR))
    face = Rectangle(t.LENGTH, 0.2).Face()
    face.edges.Min(X).name = "inlet"
    face.edges.Max(X).name = "outlet"
    face.edges.Min(Y).name = face.edges.Max(Y).name = "wall"
    mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.05))
    sweep = t.settings(t.FREQUENCIES * 3)
    if {own_cluster!r}:
        result = vd.sweep(t.travelling_wave(), mesh, sweep, workers=1, progress=kill_the_workers)
    else:
        with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                      dashboard_address=None,
                                      scheduler_kwargs={{"dashboard_address": ":0"}}) as cluster:
            with distributed.Client(cluster) as client:
                result = vd.sweep(t.travelling_wave(), mesh, sweep, client=client,
                                  progress=kill_the_workers)
    print(json.dumps({{"result": repr(result), "errors": Errors.lines, "group": os.getpgid(0)}}))
"""


def assert_nothing_left(group):
    """Nothing the child (the leader of process group `group`) started outlives it."""
    for _ in range(100):
        try:
            os.killpg(group, 0)
        except ProcessLookupError:
            return
        time.sleep(0.1)
    os.killpg(group, signal.SIGKILL)
    raise AssertionError("the child left processes behind")


@pytest.mark.parametrize("own_cluster", [False, True], ids=["given client", "own cluster"])
def test_losing_the_only_worker_fails_the_sweep(tmp_path, own_cluster):
    pytest.importorskip("distributed")
    script = tmp_path / "lose_the_only_worker.py"
    script.write_text(LOSE_THE_ONLY_WORKER.format(tests=os.path.dirname(__file__),
                                                  own_cluster=own_cluster))
    from .conftest import run_alone  # here: the child imports this module on its own

    # A file, not the standard input: the workers it spawns import its main module.
    done = run_alone([sys.executable, str(script)], timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert_nothing_left(outcome["group"])
    assert outcome["result"] == "None"
    ((msg, args, traceback),) = outcome["errors"]
    assert msg == "Error solving the frequencies %r: the cluster lost their worker (%s)"
    assert "Cancelled" in args and traceback


# Workers that are threads of this process share its loggers with the host's other threads: a
# sweep hears only what its own chunks logged. A noisy thread runs, over and over, a singular
# static solve (a WARNING) and a serial sweep that fails at 999 Hz (an ERROR "Error solving for
# frequency=999.0") while the callers' threads each run a distributed sweep on the same cluster.
# Every line is kept with the thread that heard it: a caller hears the lines its sweep replays.
BESIDE_A_NOISY_THREAD = """
import json, logging, os, sys, threading
sys.path.insert(0, {tests!r})
import dask, distributed
import ngsolve as ngs
from netgen.occ import OCCGeometry, Rectangle, X, Y
import test_distributed as t
import vantle.distributed as vd
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.study_settings import StaticStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.operator_sets import AssembledForms
from vantle.services.steady_runner import SteadyRunner

dask.config.set({{"temporary-directory": os.getcwd()}})
face = Rectangle(t.LENGTH, 0.2).Face()
face.edges.Min(X).name = "inlet"
face.edges.Max(X).name = "outlet"
face.edges.Min(Y).name = face.edges.Max(Y).name = "wall"
mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.05))
managed = DeckKeeper().build_model(t.travelling_wave(), prebuilt_mesh=mesh)
floating = ngs.H1(mesh, order=1)  # no support: singular
u, v = floating.TnT()
singular = AssembledForms(bilinear_form=ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx),
                          linear_form=ngs.LinearForm(v * ngs.dx))

heard = {{}}
class ByThread(logging.Handler):
    def emit(self, record):
        heard.setdefault(threading.current_thread().name, []).append(
            [record.levelname, record.name, record.getMessage()])
logging.getLogger("vantle").addHandler(ByThread(logging.WARNING))

quiet = threading.Event()
def noise():
    while True:
        SteadyRunner().solve(floating, singular, StaticStudySettings())
        HarmonicScanner().solve(managed.sim_deck, managed.fes,
                                t.settings([999.0], inverse="no-such-inverse"))
        if quiet.is_set():
            break

results = {{}}
def caller(name, frequencies, client, **fields):
    result = vd.sweep(t.travelling_wave(), mesh, t.settings(frequencies, **fields), client=client)
    results[name] = None if result is None else len(result.results)

with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                              dashboard_address=None,
                              scheduler_kwargs={{"dashboard_address": ":0"}}) as cluster:
    with distributed.Client(cluster) as client:
        noisy = threading.Thread(target=noise, name="noise")
        noisy.start()
        callers = [threading.Thread(target=caller, name=name, args=(name, frequencies, client),
                                    kwargs=fields) for name, frequencies, fields in {callers!r}]
        for thread in callers:
            thread.start()
        for thread in callers:
            thread.join()
        quiet.set()
        noisy.join()
print(json.dumps({{"results": results, "heard": heard}}))
"""


@pytest.mark.parametrize("callers, expected", [
    # A clean sweep hears nothing.
    ([("clean", FREQUENCIES, {})], {"clean": (len(FREQUENCIES), [])}),
    # Two failing sweeps at once: each reports its own first frequency.
    ([("low", [150.0, 40.0, 95.0], {"inverse": "no-such-inverse"}),
      ("high", [260.0, 210.0, 70.0], {"inverse": "no-such-inverse"})],
     {"low": (None, [150.0]), "high": (None, [260.0])}),
], ids=["clean sweep", "two failing sweeps"])
def test_a_sweep_on_workers_of_this_process_hears_only_its_own_lines(tmp_path, callers, expected):
    pytest.importorskip("distributed")
    code = f"import os; os.chdir({str(tmp_path)!r})\n" + BESIDE_A_NOISY_THREAD.format(
        tests=os.path.dirname(__file__), callers=callers)
    from .conftest import run_alone

    done = run_alone([sys.executable, "-"], code, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.splitlines()[-1])
    heard = outcome["heard"]
    # The noise was there to be heard: its warnings and its failure, in its own thread.
    noise = {(level, name) for level, name, _ in heard["noise"]}
    assert {("WARNING", "vantle.services.steady_runner"),
            ("ERROR", "vantle.services.harmonic_scanner")} <= noise
    for name, (points, failed) in expected.items():
        assert outcome["results"][name] == points
        lines = heard.get(name, [])
        assert not any("may be singular" in text or "999.0" in text for _, _, text in lines), lines
        reported = [text for level, logger, text in lines if logger == LOGGER]
        assert reported == [f"Error solving for frequency={f!r}" for f in failed]
        # The worker's own lines came along: its ERROR for the failed point, with its frequency.
        assert [text for _, logger, text in lines if logger.endswith("harmonic_scanner")] == \
            [f"Error solving for frequency={f!r}" for f in failed]


# The program ends (its main thread returns) while a daemon thread's sweep runs. On workers that
# are threads of this process, a chunk the exit meets is refused with an ordinary exception,
# which Dask reports as the task's error (SystemExit used to end Dask's event loop, and the sweep
# then waited for ever). On its own cluster of processes, the sweep stops before it submits, or
# stops waiting for its chunks, without the errors of a Dask that can no longer hand work to a
# thread pool. Either way the caller's thread ends quietly and the program soon after.
AT_EXIT = """
import asyncio, os, sys, threading
sys.path.insert(0, {tests!r})
import ngsolve as ngs
from netgen.occ import OCCGeometry, Rectangle, X, Y
import test_distributed as t
import vantle.distributed as vd

if __name__ == "__main__":
    import dask, distributed
    dask.config.set({{"temporary-directory": os.path.dirname(os.path.abspath(__file__))}})
    face = Rectangle(t.LENGTH, 0.2).Face()
    face.edges.Min(X).name = "inlet"
    face.edges.Max(X).name = "outlet"
    face.edges.Min(Y).name = face.edges.Max(Y).name = "wall"
    mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.05))
    if {how!r} == "threads":
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                           dashboard_address=None,
                                           scheduler_kwargs={{"dashboard_address": ":0"}})
        where = {{"client": distributed.Client(cluster)}}
    else:
        where = {{"workers": 2}}
    solving, starting = threading.Event(), threading.Event()
    if {when!r} == "starting":
        # The sweep's own workers start their processes only once the program has ended.
        from distributed.nanny import WorkerProcess
        start = WorkerProcess.start

        async def start_once_the_program_ended(self):
            starting.set()
            while threading.main_thread().is_alive():
                await asyncio.sleep(0.01)
            return await start(self)

        WorkerProcess.start = start_once_the_program_ended

    def sweep_for_ever():
        while True:
            vd.sweep(t.travelling_wave(), mesh, t.settings(t.FREQUENCIES * 8),
                     progress=lambda *point: solving.set(), **where)

    threading.Thread(target=sweep_for_ever, daemon=True).start()
    (solving if {when!r} == "solving" else starting).wait()
    print("returning", flush=True)
"""


@pytest.mark.parametrize("how, when", [("threads", "solving"), ("processes", "starting"),
                                       ("processes", "solving")])
def test_a_daemon_threads_sweep_when_the_program_ends(tmp_path, how, when):
    pytest.importorskip("distributed")
    script = tmp_path / "at_exit.py"
    script.write_text(AT_EXIT.format(tests=os.path.dirname(__file__), how=how, when=when))
    from .conftest import run_alone

    for _ in range(2):
        done = run_alone([sys.executable, str(script)], timeout=300)
        assert done.returncode == 0, done.stderr[-3000:]
        assert "returning" in done.stdout
        for said in ("Exception in thread", "terminate called", "cannot schedule new futures"):
            assert said not in done.stderr, done.stderr[-3000:]
        if how == "processes":
            assert " ERROR " not in done.stderr, done.stderr[-3000:]
