"""A frequency sweep of the library against the plain NGSolve loop that assembles every frequency.

Run:  PYTHONPATH=src .venv/bin/python bench/sweep.py [--dofs 100000] [--points 20] [--rounds 3]

An acoustic room 2 m x 1 m, complex pressure of order 3, driven by a unit flux on its left wall
and absorbed by the impedance rho c on its right wall, solved at 20 frequencies from 60 Hz to
193 Hz on one thread with sparsecholesky:

- vantle: `HarmonicScanner.solve` on the model (its forms built and assembled once, each point
  combined from the assembled terms and refactorised on the first point's symbolic phase);
- plain NGSolve: at every frequency the whole operator K - k^2 M + i omega / c B assembled, its
  inverse made and applied; the load assembled once.

Both sides run in this one process, `--rounds` times each with the order alternating, and each
keeps its best round; the ratio of each round's pair is printed too. Both solve the same
problem: the largest relative difference of their solutions is printed and must be round-off.
The stage split of vantle comes from its statistics lines ("build_forms", "assemble", and every
point's "combine", "solve", "residual"); "solve" is the factorisation and the solve together, as
it is on the plain side.

This is a measurement, not a test: nothing here passes or fails.
"""

import stages  # noqa: I001  (first: it pins the BLAS threads before NumPy loads)

import argparse
import logging
import math
import os
import platform
import time

import ngsolve as ngs
from netgen.occ import OCCGeometry, Rectangle, X

import vantle.physics  # noqa: F401  (registers the built-in formulations)
from vantle.enums import EdgeLawType, FemDimension
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.formulations import build_spec_for
from vantle.services.harmonic_scanner import HarmonicScanner

SPEED = 343.0
IMPEDANCE = -1j / SPEED  # the Robin coefficient per omega of the absorbing wall
INVERSE = "sparsecholesky"


def room(dofs):
    face = Rectangle(2.0, 1.0).Face()
    face.edges.Min(X).name = "source"
    face.edges.Max(X).name = "absorber"
    # An order-3 H1 space has about 9 DOFs per vertex, a vertex per 0.87 maxh^2 of area.
    maxh = math.sqrt(2.0 * 9 / 0.87 / dofs)
    mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=maxh))
    model = SimDeck(
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type="helmholtz",
                                  parameters=HelmholtzParameters(wave_speed=SPEED)),
        edge_laws=[EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="source", value=1.0),
                   EdgeLaw(bc_type=EdgeLawType.ROBIN, region="absorber",
                           robin_coefficient_per_omega=IMPEDANCE)],
    )
    return model, ngs.H1(mesh, order=3, complex=True)


def vantle_sweep(model, fes, frequencies, inverse=INVERSE):
    settings = FrequencySweepStudySettings(frequencies=frequencies, inverse=inverse)
    with stages.StageLog(logging.DEBUG) as log:
        start = time.perf_counter()
        result = HarmonicScanner().solve(model, fes, settings)
        total = time.perf_counter() - start
    split = {stage: log.seconds.get(stage, 0.0)
             for stage in ("build_forms", "assemble", "combine", "solve", "residual")}
    split["other"] = total - sum(split.values())
    split["total"] = total
    return split, [point.gridfunction for point in result.results]


def plain_sweep(fes, frequencies, inverse=INVERSE):
    clock = stages.Clock()
    start = time.perf_counter()
    u, v = fes.TnT()
    with clock.stage("assemble"):
        load = ngs.LinearForm(1.0 * v * ngs.ds("source")).Assemble()
    solutions = []
    for frequency in frequencies:
        omega = 2 * math.pi * frequency
        with clock.stage("assemble"):
            a = ngs.BilinearForm(fes)
            a += ngs.grad(u) * ngs.grad(v) * ngs.dx - (omega / SPEED) ** 2 * u * v * ngs.dx
            a += IMPEDANCE * omega * u * v * ngs.ds("absorber")
            a.Assemble()
        with clock.stage("solve"):
            gfu = ngs.GridFunction(fes)
            gfu.vec.data = a.mat.Inverse(fes.FreeDofs(), inverse=inverse) * load.vec
        solutions.append(gfu)
    split = dict(clock.seconds)
    split["other"] = time.perf_counter() - start - sum(split.values())
    split["total"] = time.perf_counter() - start
    return split, solutions


def machine():
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                  if line.startswith("model name")), platform.processor())
    return (f"{os.cpu_count()} cores, {model}, Python {platform.python_version()}, "
            f"NGSolve {ngs.__version__}, load average {os.getloadavg()[0]:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dofs", type=int, default=100_000, help="problem size (default 1e5)")
    parser.add_argument("--points", type=int, default=20, help="frequencies (default 20)")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each side (default 3)")
    parser.add_argument("--inverse", default=INVERSE,
                        help=f"NGSolve's inverse on both sides (default {INVERSE})")
    args = parser.parse_args()

    model, fes = room(args.dofs)
    frequencies = [60.0 + 7.0 * i for i in range(args.points)]
    build_spec_for("helmholtz")  # the first lookup imports the formulations: not a sweep's cost
    print(machine())
    runs = {"vantle": [], "plain": []}
    sides = {"vantle": lambda: vantle_sweep(model, fes, frequencies, args.inverse),
             "plain": lambda: plain_sweep(fes, frequencies, args.inverse)}
    difference = 0.0
    for round_ in range(args.rounds):
        order = ("vantle", "plain") if round_ % 2 == 0 else ("plain", "vantle")
        solutions = {}
        for side in order:
            split, solutions[side] = sides[side]()
            runs[side].append(split)
            print(f"  round {round_ + 1}: {side:<6} {split['total']:7.2f} s")
        difference = max([difference] + [
            ngs.Norm(mine.vec - theirs.vec) / ngs.Norm(theirs.vec)
            for mine, theirs in zip(solutions["vantle"], solutions["plain"])])

    # On a shared machine the load drifts between rounds; the two sides of one round saw about
    # the same load, so the ratios of the rounds show the spread.
    paired = sorted(mine["total"] / theirs["total"]
                    for mine, theirs in zip(runs["vantle"], runs["plain"]))
    print("ratios of the rounds: " + " ".join(f"{r:.3f}" for r in paired) +
          f" (median {paired[len(paired) // 2]:.3f})")
    best = {side: min(side_runs, key=lambda split: split["total"])
            for side, side_runs in runs.items()}
    print(f"frequency sweep, {args.points} points, {fes.ndof} complex DOFs, one thread, {args.inverse}, "
          f"best of {args.rounds} (largest relative difference {difference:.1e})")
    rows = []
    for stage in ("build_forms", "assemble", "combine", "solve", "residual", "other", "total"):
        mine, theirs = best["vantle"].get(stage, 0.0), best["plain"].get(stage, 0.0)
        rows.append([stage, f"{mine:.3f}", f"{theirs:.3f}" if theirs else "-",
                     f"{stages.ratio(mine, theirs):.3f}" if theirs else "-"])
    stages.print_table("seconds", ["stage", "vantle", "plain", "ratio"], rows)


if __name__ == "__main__":
    main()
