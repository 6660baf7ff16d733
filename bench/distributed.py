"""A 181-point room sweep on a local Dask cluster against the serial sweep service.

Run:  PYTHONPATH=src .venv/bin/python bench/distributed.py [--workers 8] [--dofs 15000]

The room: a 4 m x 3 m x 2.5 m box of air (c = 343 m/s), driven by a normal velocity on the wall
x = 0, its ceiling absorbing (a Robin impedance), order-2 complex H1, about 15,000 DOFs; the sweep
runs from 20 Hz to 200 Hz in 1 Hz steps. Three timings, each side on single-threaded processes:

- serial: `HarmonicScanner.solve` in this process (the model built by `DeckKeeper`);
- cluster start-up: a `LocalCluster` of `--workers` processes, one thread each, until every
  worker is up, and the first sweep's extra cost (the workers import vantle and NGSolve);
- distributed: `vantle.distributed.sweep` on that running cluster (best of `--repeats`), and
  once more with no client (start-up, sweep and shutdown together, as a user's call costs).

Every distributed result is checked against the serial one (largest relative difference of the
solution vectors). The one-minute load average is printed before and after: the machine may be
shared, and a busy core slows the workers on it. Measurements, not tests: nothing here passes or
fails.
"""

import stages  # noqa: I001  (first: it pins the BLAS threads before NumPy loads)

import argparse
import copy
import os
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
    # Order 2 in 3D: about 7.5 DOFs per vertex, a vertex per 0.12 maxh^3 of volume.
    maxh = (30.0 * 7.5 / 8.3 / dofs) ** (1 / 3)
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


def largest_difference(result, reference):
    return max(
        np.linalg.norm(a.gridfunction.vec.FV().NumPy() - b.gridfunction.vec.FV().NumPy())
        / np.linalg.norm(b.gridfunction.vec.FV().NumPy())
        for a, b in zip(result.results, reference.results))


def main():
    import distributed

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--dofs", type=int, default=15_000)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--points", type=int, default=len(FREQUENCIES),
                        help="the first N frequencies only (a quick look)")
    args = parser.parse_args()
    settings = FrequencySweepStudySettings(frequencies=FREQUENCIES[:args.points])
    model, mesh = room(args.dofs)
    print(f"load average before: {os.getloadavg()}")

    managed = DeckKeeper().build_model(copy.deepcopy(model), prebuilt_mesh=mesh)
    print(f"room: {managed.fes.ndof} complex DOFs, {len(settings.frequencies)} frequencies, "
          f"{args.workers} workers")
    start = time.perf_counter()
    serial = HarmonicScanner().solve(managed.sim_deck, managed.fes, settings)
    serial_s = time.perf_counter() - start
    print(f"  serial service      {serial_s:8.2f} s   "
          f"({serial_s / len(settings.frequencies):.3f} s per point)")

    start = time.perf_counter()
    cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                       processes=True, dashboard_address=None)
    client = distributed.Client(cluster)
    client.wait_for_workers(args.workers)
    startup_s = time.perf_counter() - start
    runs = []
    with cluster, client:
        for _ in range(args.repeats + 1):
            start = time.perf_counter()
            result = vd.sweep(model, mesh, settings, client=client)
            runs.append(time.perf_counter() - start)
            difference = largest_difference(result, serial)
    first_s, best_s = runs[0], min(runs[1:])
    print(f"  cluster start-up    {startup_s:8.2f} s   (+{first_s - best_s:.2f} s in the first "
          f"sweep: imports on the workers)")
    print(f"  distributed sweep   {best_s:8.2f} s   best of {args.repeats} on the running "
          f"cluster: {serial_s / best_s:.2f} x the serial service "
          f"(largest relative difference {difference:.1e})")

    start = time.perf_counter()
    result = vd.sweep(model, mesh, settings, workers=args.workers)
    whole_s = time.perf_counter() - start
    print(f"  without a client    {whole_s:8.2f} s   (start-up, sweep, shutdown): "
          f"{serial_s / whole_s:.2f} x the serial service "
          f"(largest relative difference {largest_difference(result, serial):.1e})")
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
