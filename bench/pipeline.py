"""The whole static pipeline of a plate through vantle against the same problem in plain NGSolve.

Run:  PYTHONPATH=src .venv/bin/python bench/pipeline.py [--sizes 2e4 1e5 2e5] [--repeats 5]

The problem: a clamped steel disc of radius 0.5 m and thickness 10 mm under 10 kPa, Reissner-
Mindlin with deflection and rotation of order 3 on a mesh curved to order 3, at about 2e4, 1e5
and 2e5 DOFs.

- vantle: PlateDesk builds the model, DeckKeeper.build_model meshes it and builds the space and
  the forms, SteadyRunner.solve assembles and solves with the default StaticStudySettings
  (sparsecholesky, one thread). The stage times are the lines of the run statistics log.
- plain NGSolve: the script a user would write for the same forms (those of the library's plate
  formulation: bending, shear through the H(curl) interpolant of one order less, pressure load),
  meshed with the same Netgen settings and solved with the same inverse on one thread.

Each size runs `repeats` times, alternating which side goes first, and every stage keeps its
best time (on a shared machine single runs scatter by 10 % and more). Both sides must give the
same DOF count and centre deflection (and the closed form), else the run stops: a ratio of two
different problems means nothing. These are measurements, not tests.
"""

import stages  # noqa: I001  (first: it pins the BLAS threads before NumPy loads)

import argparse
import gc
import math
import sys
import time

import ngsolve as ngs
from netgen.occ import Circle, OCCGeometry

from vantle.facades.plate_desk import PlateDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.study_settings import StaticStudySettings
from vantle.services.steady_runner import SteadyRunner

RADIUS, THICKNESS, PRESSURE = 0.5, 0.01, 1.0e4  # m, m, Pa
E, NU, KAPPA = 210e9, 0.3, 5.0 / 6.0  # PlateDesk's defaults and PlateParameters' shear correction
ORDER = 3
# Mesh size for about the number of DOFs (order 3, curved rim).
MAXH = {"2e4": 0.036, "1e5": 0.0162, "2e5": 0.0114}
STAGES = ("model", "mesh", "space", "forms", "assembly", "solve", "residual")


def disc():
    face = Circle((0, 0), RADIUS).Face()
    face.edges.name = "rim"
    return face


def closed_form():
    """Centre deflection of the clamped Mindlin disc: q R^4/(64 D) + q R^2/(4 kappa G t)."""
    rigidity = E * THICKNESS**3 / (12 * (1 - NU**2))
    shear = KAPPA * E / (2 * (1 + NU)) * THICKNESS
    return PRESSURE * RADIUS**4 / (64 * rigidity) + PRESSURE * RADIUS**2 / (4 * shear)


def through_vantle(maxh):
    """({stage: seconds}, total seconds, ndof, centre deflection)."""
    geometry = disc()
    with stages.StageLog() as log:
        start = time.perf_counter()
        model = (
            PlateDesk("bench plate", E=E, nu=NU, thickness=THICKNESS, order=ORDER,
                      grid_spec=GridSpec(maxh=maxh, curvature_order=ORDER))
            .set_pressure(PRESSURE)
            .clamp("rim")
            .build()
        )
        managed = DeckKeeper().build_model(model, geo=geometry)
        result = SteadyRunner().solve(managed.fes, managed.assembled_forms, StaticStudySettings())
        total = time.perf_counter() - start
    if result is None:
        sys.exit("vantle's solve failed")
    times = {
        "mesh": log.seconds["mesh"],
        "space": log.seconds["fespace"],
        "forms": log.seconds["forms"],
        "assembly": log.seconds["assemble"],
        "solve": log.seconds["solve"],
        "residual": log.seconds["residual"],
    }
    # Records, registration, region checks and everything else between the logged stages.
    times["model"] = max(total - sum(times.values()), 0.0)
    w = result.gridfunction.components[0](managed.mesh(0.0, 0.0))
    return times, total, managed.fes.ndof, w


def by_hand(maxh):
    """The same problem in plain NGSolve: ({stage: seconds}, total seconds, ndof, deflection)."""
    clock = stages.Clock()
    geometry = disc()
    start = time.perf_counter()
    with clock.stage("mesh"):
        mesh = ngs.Mesh(OCCGeometry(geometry, dim=2).GenerateMesh(maxh=maxh))
        mesh.Curve(ORDER)
    with clock.stage("space"):
        fes = ngs.H1(mesh, order=ORDER, dirichlet="rim") * ngs.VectorH1(
            mesh, order=ORDER, dirichlet="rim"
        )
    with clock.stage("forms"):
        (w, theta), (v, eta) = fes.TnT()
        rigidity = E * THICKNESS**3 / (12 * (1 - NU**2))
        shear = KAPPA * E / (2 * (1 + NU)) * THICKNESS
        gamma = ngs.HCurl(mesh, order=ORDER - 1)
        a = ngs.BilinearForm(fes)
        a += rigidity * (
            (1 - NU) * ngs.InnerProduct(ngs.Sym(ngs.grad(theta)), ngs.Sym(ngs.grad(eta)))
            + NU * ngs.div(theta) * ngs.div(eta)
        ) * ngs.dx
        a += shear * ngs.Interpolate(ngs.grad(w) - theta, gamma) * ngs.Interpolate(
            ngs.grad(v) - eta, gamma
        ) * ngs.dx
        f = ngs.LinearForm(fes)
        f += PRESSURE * v * ngs.dx
    with clock.stage("assembly"):
        a.Assemble()
        f.Assemble()
    with clock.stage("solve"):
        gfu = ngs.GridFunction(fes)
        gfu.vec.data = a.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") * f.vec
    total = time.perf_counter() - start
    clock.seconds["model"] = clock.seconds["residual"] = 0.0
    return clock.seconds, total, fes.ndof, gfu.components[0](mesh(0.0, 0.0))


def measure(size, repeats):
    """Best stage times of both sides at one size: (vantle, script, totals, ndof)."""
    runs = {"vantle": [], "script": []}
    totals = {"vantle": [], "script": []}
    answers = {}
    sides = (("vantle", through_vantle), ("script", by_hand))
    for repeat in range(repeats):
        # Each side goes first in every other pair: neither always inherits the other's debris.
        for side, run in sides if repeat % 2 == 0 else sides[::-1]:
            gc.collect()
            times, total, ndof, w = run(MAXH[size])
            runs[side].append(times)
            totals[side].append(total)
            answers[side] = (ndof, w)
    (ndof, w_vantle), (ndof_script, w_script) = answers["vantle"], answers["script"]
    exact = closed_form()
    if ndof != ndof_script or abs(w_vantle - w_script) > 1e-9 * abs(w_script):
        sys.exit(f"not the same problem: {ndof} DOFs, w {w_vantle} through vantle, "
                 f"{ndof_script} DOFs, w {w_script} by hand")
    if abs(w_script / exact - 1) > 1e-3:
        sys.exit(f"centre deflection {w_script} misses the closed form {exact}")
    best_totals = (min(totals["vantle"]), min(totals["script"]))
    return stages.best(runs["vantle"]), stages.best(runs["script"]), best_totals, ndof


def compare(sizes=tuple(MAXH), repeats=5):
    """Rows of (case, vantle s, script s, ratio) for every size: stages, then the total."""
    through_vantle(0.1)  # loads everything once, outside the measurements
    by_hand(0.1)
    rows = []
    for size in sizes:
        mine, theirs, (total, total_script), ndof = measure(size, repeats)
        label = f"plate {ndof} DOFs"
        for stage in STAGES:
            rows.append((f"{label}: {stage}", mine[stage], theirs[stage],
                         stages.ratio(mine[stage], theirs[stage]) if theirs[stage] else None))
        rows.append((f"{label}: total", total, total_script, stages.ratio(total, total_script)))
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="+", choices=tuple(MAXH), default=list(MAXH))
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args(argv)
    rows = compare(args.sizes, args.repeats)
    stages.print_table(
        f"Plate pipeline, best of {args.repeats} (seconds; ratio = vantle / NGSolve script)",
        ["case", "vantle", "script", "ratio"], stages.cells(rows))
    print(f"closed-form centre deflection {closed_form() * 1e3:.6f} mm; both sides agree with it")


if __name__ == "__main__":
    main()
