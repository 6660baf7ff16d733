"""Benchmarks of the solve services against the designs they stand for, printed as ratios.

Run:  PYTHONPATH=src .venv/bin/python bench/solvers.py [--dofs 100000]

0. With --proof N: the same plate's modal study against eigsh called by hand on the same
   factorisation, N alternating rounds in one process (the cost of the service's checks).
1. Modal study of a clamped plate, 10 modes: the free-DOF eigen path ("ngsolve") against the SciPy
   path ("scipy"). Each path runs in its own child process, on one thread; the time is that of
   ModeFinder.solve and the memory is the child's peak resident size above its size just before
   the solve.
2. A 20-point frequency sweep of an acoustic room with an absorbing wall: building each
   frequency's operator from the assembled terms (the sweep's "combine" stage) against assembling
   the whole operator at that frequency in plain NGSolve, and the whole sweep against the plain
   NGSolve loop of assembling, factorising and solving at every frequency (bench/sweep.py
   compares the two stage by stage, in alternating rounds).

These are measurements, not tests: nothing here passes or fails.
"""

import argparse
import json
import logging
import math
import os
import resource
import subprocess
import sys
import time

PLATE_MODEL = r"""
import json, math, resource, sys, time
import ngsolve as ngs
from netgen.occ import OCCGeometry, Rectangle
from vantle.enums import FemDimension
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import ModalStudySettings
from vantle.physics.plate import plate_function_space
from vantle.services.basis_factory import BasisFactory
from vantle.services.equation_builder import EquationBuilder
from vantle.services.mode_finder import ModeFinder

eigensolver, maxh = sys.argv[1], float(sys.argv[2])
face = Rectangle(1.0, 1.0).Face()
face.edges.name = "rim"
mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=maxh))
space = plate_function_space(3, False)
for component in space.components:
    component.dirichlet_boundaries = ["rim"]
model = SimDeck(dimension=FemDimension.DIM_2D, function_space=space,
                formulation=PhysicsRecipe(formulation_type="plate", parameters=PlateParameters()),
                edge_laws=[EdgeLaw(region="rim")])
fes = BasisFactory.build_fespace(space, mesh, "plate")
forms = EquationBuilder().build_forms(model, fes)
"""

PLATE_CHILD = PLATE_MODEL + r"""
def rss():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

before = rss()
start = time.perf_counter()
result = ModeFinder().solve(model, fes, forms, ModalStudySettings(num_modes=10,
                                                                   eigensolver=eigensolver))
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"ndof": fes.ndof, "seconds": seconds, "memory": peak - before,
                  "omega1": math.sqrt(result.eigenvalues[0])}))
"""


# ModeFinder against eigsh called by hand on the same factorisation (NGSolve's sparse Cholesky of K
# on the free DOFs), in alternating rounds inside one process: what the service adds to the search
# (its checks of the pairs and of their completeness) as a ratio to the search alone.
PROOF_CHILD = PLATE_MODEL + r"""
import numpy as np
from scipy.sparse.linalg import eigsh
from vantle.services.mode_finder import _FreeDofOperator

rounds = int(sys.argv[3])
ngs.SetNumThreads(1)  # the host's count: NGSolve's factorisation by hand would take every core
settings = ModalStudySettings(num_modes=10)
k = forms.bilinear_form.Assemble().mat
m = ModeFinder._mass_form(model, fes).Assemble().mat
free = np.flatnonzero(np.array(fes.FreeDofs()))

def by_hand():
    inverse = k.Inverse(fes.FreeDofs(), inverse="sparsecholesky")
    stiffness, mass = _FreeDofOperator(k, free, float), _FreeDofOperator(m, free, float)
    values, _ = eigsh(stiffness, k=10, M=mass, sigma=0.0, which="LM",
                      OPinv=_FreeDofOperator(inverse, free, float), tol=settings.tolerance)
    return sorted(values)

def service():
    fresh = EquationBuilder().build_forms(model, fes)
    return ModeFinder().solve(model, fes, fresh, settings).eigenvalues

for _ in range(rounds):
    for name, run in (("service", service), ("eigsh", by_hand)):
        start, cpu = time.perf_counter(), time.process_time()
        values = run()
        seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
        print(json.dumps({"name": name, "ndof": fes.ndof, "seconds": seconds, "cpu": cpu,
                          "values": [float(v) for v in values]}), flush=True)
"""


def plate_proof(dofs, rounds):
    maxh = math.sqrt(27 / 0.87 / dofs) * 0.93
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", PROOF_CHILD, "ngsolve", str(maxh), str(rounds)],
                         capture_output=True, text=True, env=env, timeout=3600, check=True)
    runs = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    print(f"plate modes, 10 of them, {runs[0]['ndof']} DOFs, one thread: ModeFinder against eigsh "
          f"by hand on the same factorisation, {rounds} alternating rounds in one process")
    # CPU seconds of the process beside the wall clock: on one thread they are the work done,
    # which a loaded machine does not stretch.
    for service, by_hand in zip(runs[::2], runs[1::2]):
        print(f"  ModeFinder {service['seconds']:7.2f} s ({service['cpu']:6.2f} s CPU)   eigsh "
              f"{by_hand['seconds']:7.2f} s ({by_hand['cpu']:6.2f} s CPU)   ratio "
              f"{service['seconds'] / by_hand['seconds']:.2f} ({service['cpu'] / by_hand['cpu']:.2f}"
              f" CPU)   10th value: {service['values'][-1]:.6g} and {by_hand['values'][-1]:.6g}")
    for clock in ("seconds", "cpu"):
        ratios = sorted(s[clock] / h[clock] for s, h in zip(runs[::2], runs[1::2]))
        print(f"  {'wall' if clock == 'seconds' else 'CPU'} ratio median "
              f"{ratios[len(ratios) // 2]:.2f}, range {ratios[0]:.2f} to {ratios[-1]:.2f}")


def plate_modes(dofs):
    # ndof of the order-3 plate space is about 27 vertices, a vertex per 0.87 maxh^2 of area.
    maxh = math.sqrt(27 / 0.87 / dofs) * 0.93
    runs = {}
    for eigensolver in ("ngsolve", "scipy"):
        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
        out = subprocess.run([sys.executable, "-c", PLATE_CHILD, eigensolver, str(maxh)],
                             capture_output=True, text=True, env=env, timeout=1800, check=True)
        runs[eigensolver] = json.loads(out.stdout.strip().splitlines()[-1])
    fast, slow = runs["ngsolve"], runs["scipy"]
    print(f"plate modes, 10 of them, {fast['ndof']} DOFs, one thread")
    for name, run in runs.items():
        print(f"  {name:<8} {run['seconds']:8.2f} s   {run['memory'] / 2**20:8.1f} MB peak above "
              f"start   omega1 {run['omega1']:.6g} rad/s")
    print(f"  free-DOF path: {slow['seconds'] / fast['seconds']:.2f} x faster than the SciPy "
          f"path, {fast['memory'] / slow['memory']:.2f} of its peak memory")


class StageTimes(logging.Handler):
    """Collects the seconds of the statistics lines by stage name."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seconds = {}

    def emit(self, record):
        parts = [part.strip() for part in record.getMessage().split("|")]
        if len(parts) > 1 and parts[1].endswith(" s"):
            self.seconds.setdefault(parts[0], []).append(float(parts[1][:-2]))


def sweep(dofs):
    import ngsolve as ngs

    from vantle.models.study_settings import FrequencySweepStudySettings
    from vantle.services.formulations import build_spec_for
    from vantle.services.harmonic_scanner import HarmonicScanner
    from sweep import IMPEDANCE as impedance, SPEED as speed, room

    model, fes = room(dofs)
    frequencies = [60.0 + 7.0 * i for i in range(20)]

    build_spec_for("helmholtz")  # the first lookup imports the formulations: not a sweep's cost
    stats = logging.getLogger("vantle.stats")
    handler = StageTimes()
    stats.addHandler(handler)
    stats.setLevel(logging.DEBUG)
    start = time.perf_counter()
    result = HarmonicScanner().solve(model, fes, FrequencySweepStudySettings(frequencies=frequencies))
    service_total = time.perf_counter() - start
    stats.removeHandler(handler)
    stats.setLevel(logging.NOTSET)
    combine = sum(handler.seconds["combine"])
    factorise = sum(handler.seconds["solve"])

    # Plain NGSolve: the whole operator assembled, factorised and solved at every frequency.
    u, v = fes.TnT()
    load = ngs.LinearForm(1.0 * v * ngs.ds("source")).Assemble()
    rebuild = plain_total = 0.0
    plain = []
    start_all = time.perf_counter()
    for frequency in frequencies:
        omega = 2 * math.pi * frequency
        start = time.perf_counter()
        a = ngs.BilinearForm(fes)
        a += ngs.grad(u) * ngs.grad(v) * ngs.dx - (omega / speed) ** 2 * u * v * ngs.dx
        a += impedance * omega * u * v * ngs.ds("absorber")
        a.Assemble()
        rebuild += time.perf_counter() - start
        gfu = ngs.GridFunction(fes)
        gfu.vec.data = a.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") * load.vec
        plain.append(gfu)
    plain_total = time.perf_counter() - start_all
    difference = max(
        ngs.Norm(point.gridfunction.vec - reference.vec) / ngs.Norm(reference.vec)
        for point, reference in zip(result.results, plain))

    print(f"frequency sweep, 20 points, {fes.ndof} complex DOFs, one thread "
          f"(largest relative difference to plain NGSolve {difference:.1e})")
    print(f"  operator per point: combined {combine / 20 * 1e3:8.1f} ms, re-assembled "
          f"{rebuild / 20 * 1e3:8.1f} ms: {rebuild / combine:.2f} x faster")
    print(f"  factorise and solve per point (service) {factorise / 20 * 1e3:8.1f} ms; forms built "
          f"in {sum(handler.seconds['build_forms']) * 1e3:.1f} ms, assembled once in "
          f"{sum(handler.seconds['assemble']) * 1e3:.1f} ms")
    print(f"  whole sweep: service {service_total:.2f} s, plain NGSolve {plain_total:.2f} s: "
          f"{plain_total / service_total:.2f} x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dofs", type=int, default=100_000, help="problem size (default 1e5)")
    parser.add_argument("--proof", type=int, default=0, metavar="ROUNDS",
                        help="only ModeFinder against eigsh by hand, this many rounds")
    args = parser.parse_args()
    if args.proof:
        plate_proof(args.dofs, args.proof)
        return
    plate_modes(args.dofs)
    sweep(args.dofs)
    print(f"(bench process peak {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB)")


if __name__ == "__main__":
    main()
