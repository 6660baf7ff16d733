"""One Helmholtz problem through vantle's pipeline and through scikit-fem, at equal DOFs.

Run:  PYTHONPATH=src .venv/bin/python bench/skfem_helmholtz.py [--sizes 2e4 1e5] [--repeats 3]
(scikit-fem is the `bench` extra: pip install scikit-fem)

The problem: plane waves in a 1 m x 0.5 m air duct at 500 Hz, complex pressure of order 2. The
inlet (x = 0) is held at p = 1, the walls are sound-hard and the outlet has the impedance rho c,
so the answer is p = exp(-i k x). Both sides solve it on one and the same Netgen triangulation
(meshed once, outside the measurements), so they have the same DOFs:

- vantle: SoundDesk builds the model, DeckKeeper registers it, wraps the mesh and builds the
  space, HarmonicScanner builds the Helmholtz sweep forms, assembles them and hands the point to
  the static service (SteadyRunner.solve_combined), which sums the matrices, factorises with the
  default inverse (sparsecholesky) on one thread and solves. Stage times from the run
  statistics log.
- scikit-fem: MeshTri of the same triangles, ElementTriP2 bases of the domain and the outlet,
  the stiffness, mass and outlet mass assembled, summed as K - k^2 M + i k B, the inlet values
  condensed out and solved with scikit-fem's default solver.

Stages: set-up (model, mesh and spaces, unassembled forms), assembly, solve (sum, factorise,
solve, and vantle's residual). Each side keeps its best time over `repeats` runs, alternating
which side goes first; both answers must match exp(-ikx) at the vertices, else the run stops.
Measurements, not tests.
"""

import stages  # noqa: I001  (first: it pins the BLAS threads before NumPy loads)

import argparse
import gc
import logging
import math
import sys
import time

import numpy as np
from netgen.occ import OCCGeometry, Rectangle, X, Y

from vantle.enums import FemDimension
from vantle.facades.sound_desk import SoundDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner

try:
    import skfem
    from skfem.helpers import dot, grad
except ImportError:  # a bench-only dependency
    skfem = None

LENGTH, HEIGHT = 1.0, 0.5  # m
SPEED, DENSITY, FREQUENCY = 343.0, 1.225, 500.0  # m/s, kg/m^3, Hz
K = 2 * math.pi * FREQUENCY / SPEED
ORDER = 2
# Mesh size for about the number of DOFs (order 2 on this duct).
MAXH = {"warm-up": 0.05, "2e4": 0.0107, "1e5": 0.0048}
STAGES = ("set-up", "assembly", "solve")
TOLERANCE = 1e-3  # of |p - exp(-ikx)| at the vertices


def triangulation(maxh):
    """The duct's Netgen mesh with its edges named inlet, outlet and wall."""
    duct = Rectangle(LENGTH, HEIGHT).Face()
    duct.edges.Min(X).name = "inlet"
    duct.edges.Max(X).name = "outlet"
    duct.edges.Min(Y).name = duct.edges.Max(Y).name = "wall"
    return OCCGeometry(duct, dim=2).GenerateMesh(maxh=maxh)


def through_vantle(netgen_mesh):
    """({stage: seconds}, ndof, vertex values): the pipeline from the facade to the solution."""
    with stages.StageLog(logging.DEBUG) as log:
        start = time.perf_counter()
        desk = SoundDesk("bench duct", FemDimension.DIM_2D, SPEED, DENSITY, order=ORDER)
        desk.add_sound_soft_wall("inlet", 1.0).add_sound_hard_wall("wall")
        desk.add_impedance_boundary("outlet", DENSITY * SPEED)
        keeper = DeckKeeper()
        managed = keeper.create_model(desk.build())
        if not (keeper.build_mesh(managed.model_id, prebuilt_mesh=netgen_mesh)
                and keeper.build_function_space(managed.model_id)):
            sys.exit("vantle could not build the duct's mesh and space")
        settings = FrequencySweepStudySettings(frequencies=[FREQUENCY])
        sweep = HarmonicScanner().solve(managed.sim_deck, managed.fes, settings)
        total = time.perf_counter() - start
    if sweep is None:
        sys.exit("vantle's sweep failed")
    assembly = log.seconds["assemble"]
    solve = log.seconds["sweep"]
    times = {"set-up": total - assembly - solve, "assembly": assembly, "solve": solve}
    values = sweep.results[0].gridfunction.vec.FV().NumPy()[: managed.mesh.nv].copy()
    return times, managed.fes.ndof, values


def through_skfem(points, triangles):
    """({stage: seconds}, ndof, vertex values) with scikit-fem's defaults."""
    clock = stages.Clock()
    with clock.stage("set-up"):
        mesh = skfem.MeshTri(points, triangles).with_boundaries({
            "inlet": lambda x: np.isclose(x[0], 0.0),
            "outlet": lambda x: np.isclose(x[0], LENGTH),
        })
        element = skfem.ElementTriP2()
        basis = skfem.Basis(mesh, element)
        outlet = skfem.FacetBasis(mesh, element, facets=mesh.boundaries["outlet"])
        inlet = basis.get_dofs("inlet")

    @skfem.BilinearForm
    def stiffness(u, v, _):
        return dot(grad(u), grad(v))

    @skfem.BilinearForm
    def mass(u, v, _):
        return u * v

    with clock.stage("assembly"):
        stiff = stiffness.assemble(basis)
        inertia = mass.assemble(basis)
        radiation = mass.assemble(outlet)
    with clock.stage("solve"):
        system = stiff - K**2 * inertia + 1j * K * radiation
        prescribed = np.zeros(basis.N, dtype=complex)
        prescribed[inlet] = 1.0
        p = skfem.solve(*skfem.condense(system, np.zeros(basis.N, dtype=complex),
                                        x=prescribed, D=inlet))
    return clock.seconds, basis.N, p[basis.nodal_dofs[0]]


def check(name, values, xs):
    error = np.max(np.abs(values - np.exp(-1j * K * xs)))
    if error > TOLERANCE:
        sys.exit(f"{name}: max |p - exp(-ikx)| = {error:.2e} at the vertices")
    return error


def measure(size, repeats):
    """Best stage times of both sides at one size: (vantle, scikit-fem, ndof, errors)."""
    netgen_mesh = triangulation(MAXH[size])
    points = np.ascontiguousarray(netgen_mesh.Coordinates().T)
    triangles = np.ascontiguousarray(netgen_mesh.Elements2D().NumPy()["nodes"].T - 1)
    runs = {"vantle": [], "skfem": []}
    for repeat in range(repeats):
        for side in ("vantle", "skfem") if repeat % 2 == 0 else ("skfem", "vantle"):
            gc.collect()
            if side == "vantle":
                times, ndof, values = through_vantle(netgen_mesh)
                runs["vantle"].append(times)
            else:
                times_sk, ndof_sk, values_sk = through_skfem(points, triangles)
                runs["skfem"].append(times_sk)
    if ndof != ndof_sk:
        sys.exit(f"unequal DOFs: {ndof} in vantle, {ndof_sk} in scikit-fem")
    errors = (check("vantle", values, points[0]), check("scikit-fem", values_sk, points[0]))
    return stages.best(runs["vantle"]), stages.best(runs["skfem"]), ndof, errors


def compare(sizes=("1e5",), repeats=3):
    """Rows of (case, vantle s, scikit-fem s, ratio) per size: the stages, then the total."""
    if skfem is None:
        sys.exit("scikit-fem is not installed (pip install scikit-fem, the `bench` extra)")
    measure("warm-up", 1)  # loads everything once, outside the measurements
    rows = []
    for size in sizes:
        mine, theirs, ndof, _ = measure(size, repeats)
        label = f"helmholtz {ndof} DOFs"
        for stage in STAGES:
            rows.append((f"{label}: {stage}", mine[stage], theirs[stage],
                         stages.ratio(mine[stage], theirs[stage])))
        # The total is the sum of the best stage times.
        total, total_sk = sum(mine.values()), sum(theirs.values())
        rows.append((f"{label}: total", total, total_sk, stages.ratio(total, total_sk)))
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="+", choices=("2e4", "1e5"), default=["1e5"])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args(argv)
    rows = compare(args.sizes, args.repeats)
    stages.print_table(
        f"Helmholtz duct, best of {args.repeats} (seconds; ratio = vantle / scikit-fem)",
        ["case", "vantle", "skfem", "ratio"], stages.cells(rows))
    print(f"both answers within {TOLERANCE:g} of exp(-ikx) at the vertices (k = {K:.4f} 1/m)")


if __name__ == "__main__":
    main()
