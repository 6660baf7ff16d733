"""A 181-point room sweep on a local Dask cluster against the serial sweep service.

Run:  PYTHONPATH=src .venv/bin/python bench/cluster_sweep.py [--workers 8] [--dofs 15000]

The room: a 4 m x 3 m x 2.5 m box of air (c = 343 m/s), driven by a normal velocity on the wall
x = 0, its ceiling absorbing (a Robin impedance), order-2 complex H1, about 15,000 DOFs; the sweep
runs from 20 Hz to 200 Hz in 1 Hz steps. Three timings, each side on single-threaded processes:

- serial: `HarmonicScanner.solve` in this process (the model built by `DeckKeeper`), then again
  at every 6th frequency, to show the serial service's own run-to-run scatter, then the whole
  sweep again with NGSolve held to one thread (its sparse Cholesky otherwise starts a task
  manager with every core even when the settings ask for none);
- cluster start-up: a `LocalCluster` of `--workers` processes, one thread each, until every
  worker is up, then the workers' imports of vantle and NGSolve;
- distributed: `vantle.distributed.sweep` on that running cluster (`--repeats` times), with the
  CPU seconds the workers used, and once more with no client (start-up, sweep and shutdown
  together, as a user's call costs).

Every distributed result is checked against the serial one (largest relative difference of the
solution vectors). The load averages are printed after each step: the machine may be shared, and
CPU seconds over wall seconds shows how many cores the workers actually got. Measurements, not
tests: nothing here passes or fails.
"""

import stages  # noqa: I001  (first: it pins the BLAS threads before NumPy loads)

import argparse
import copy
import importlib
import os
import resource
import time

import ngsolve as ngs
import numpy as np
from netgen.occ import Box, OCCGeometry, Pnt, X, Z

from vantle.enums import EdgeLawType, FemDimension
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner

import vantle.distributed as vd

SPEED = 343.0
FREQUENCIES = [20.0 + i for i in range(181)]


def room(dofs):
    box = Box(Pnt(0, 0, 0), Pnt(4.0, 3.0, 2.5))
    box.faces.name = "wall"
    box.faces.Min(X).name = "source"
    box.faces.Max(Z).name = "ceiling"
    # Order 2: this room has about 253 / maxh^3 DOFs (measured).
    maxh = (253.0 / dofs) ** (1 / 3)
    mesh = ngs.Mesh(OCCGeometry(box).GenerateMesh(maxh=maxh))
    model = SimDeck(
        name="room",
        dimension=FemDimension.DIM_3D,
        formulation=PhysicsRecipe(formulation_type="helmholtz",
                                  parameters=HelmholtzParameters(wave_speed=SPEED)),
        function_space=BasisSpec(order=2, is_complex=True),
        edge_laws=[EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="source", value=-1.0),
                   EdgeLaw(bc_type=EdgeLawType.ROBIN, region="ceiling",
                           robin_coefficient_per_omega=-0.4j / SPEED)],
    )
    return model, mesh


def largest_difference(result, reference, every=1):
    """Over every `every`th point of result; reference holds those points only or all of them."""
    points = result.results[::every]
    references = reference.results if len(reference.results) == len(points) else \
        reference.results[::every]
    return max(
        np.linalg.norm(a.gridfunction.vec.FV().NumPy() - b.gridfunction.vec.FV().NumPy())
        / np.linalg.norm(b.gridfunction.vec.FV().NumPy())
        for a, b in zip(points, references))


def cpu_seconds():
    """CPU seconds of this process, every thread."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    return own.ru_utime + own.ru_stime


def worker_cpu(client):
    return sum(client.run(time.process_time).values())


def load():
    return "load average " + " ".join(f"{value:.1f}" for value in os.getloadavg())


def main():
    import distributed

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--dofs", type=int, default=15_000)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--points", type=int, default=len(FREQUENCIES),
                        help="the first N frequencies only (a quick look)")
    args = parser.parse_args()
    settings = FrequencySweepStudySettings(frequencies=FREQUENCIES[:args.points])
    every = 6  # the serial repeat solves every 6th frequency: its own run-to-run scatter
    model, mesh = room(args.dofs)
    print(f"{time.strftime('%H:%M:%S')} {load()}")

    managed = DeckKeeper().build_model(copy.deepcopy(model), prebuilt_mesh=mesh)
    count = len(settings.frequencies)
    print(f"room: {managed.fes.ndof} complex DOFs, {count} frequencies, {args.workers} workers")
    cpu, start = cpu_seconds(), time.perf_counter()
    serial = HarmonicScanner().solve(managed.sim_deck, managed.fes, settings)
    serial_s, serial_cpu = time.perf_counter() - start, cpu_seconds() - cpu
    print(f"  serial service      {serial_s:8.2f} s   ({serial_s / count:.3f} s per point, "
          f"{serial_cpu:.1f} CPU s)   {load()}")
    subset = FrequencySweepStudySettings(frequencies=settings.frequencies[::every])
    again = HarmonicScanner().solve(managed.sim_deck, managed.fes, subset)
    scatter = largest_difference(serial, again, every)
    # With num_threads None the service opens no task manager, but NGSolve's sparse Cholesky
    # starts one of its own with every core: the same sweep on one thread indeed.
    ngs.SetNumThreads(1)
    cpu, start = cpu_seconds(), time.perf_counter()
    HarmonicScanner().solve(managed.sim_deck, managed.fes, settings)
    single_s, single_cpu = time.perf_counter() - start, cpu_seconds() - cpu
    print(f"  serial, one thread  {single_s:8.2f} s   ({single_s / count:.3f} s per point, "
          f"{single_cpu:.1f} CPU s)   {load()}")

    start = time.perf_counter()
    cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                       processes=True, dashboard_address=None,
                                       scheduler_kwargs={"dashboard_address": ":0"})
    client = distributed.Client(cluster)
    client.wait_for_workers(args.workers)
    up_s = time.perf_counter() - start
    client.run(importlib.import_module, "vantle.services.formulations.helmholtz")
    client.run(importlib.import_module, "vantle.distributed")
    imports_s = time.perf_counter() - start - up_s
    print(f"  cluster start-up    {up_s:8.2f} s   (+{imports_s:.2f} s importing vantle and "
          f"NGSolve on the workers)   {load()}")
    runs = []
    with cluster, client:
        for _ in range(args.repeats):
            cpu, start = worker_cpu(client), time.perf_counter()
            result = vd.sweep(model, mesh, settings, client=client)
            runs.append((time.perf_counter() - start, worker_cpu(client) - cpu))
            print(f"  distributed sweep   {runs[-1][0]:8.2f} s   on the running cluster: "
                  f"{serial_s / runs[-1][0]:.2f} x the serial service, "
                  f"{single_s / runs[-1][0]:.2f} x on one thread; the workers used "
                  f"{runs[-1][1]:.1f} CPU s, {runs[-1][1] / runs[-1][0]:.2f} cores on average   "
                  f"{load()}")
    difference = largest_difference(result, serial)
    print(f"  largest relative difference to the serial sweep {difference:.1e}"
          f" (every {every}th point: {largest_difference(result, serial, every):.1e}; the serial "
          f"service against itself there: {scatter:.1e})")

    start = time.perf_counter()
    result = vd.sweep(model, mesh, settings, workers=args.workers)
    whole_s = time.perf_counter() - start
    print(f"  without a client    {whole_s:8.2f} s   (start-up, sweep, shutdown): "
          f"{serial_s / whole_s:.2f} x the serial service   {load()}")
    print(f"{time.strftime('%H:%M:%S')} {load()}")


if __name__ == "__main__":
    main()
