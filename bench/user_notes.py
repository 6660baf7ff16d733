"""Figures for the user guide's performance notes: threads, memory per DOF, the inverses.

Run:  PYTHONPATH=src .venv/bin/python bench/user_notes.py [threads] [memory] [symmetry] [cluster]
      (no argument: all four)

- threads: a static solve of a 3D elastic solid (about 1e5 DOFs) and a sweep of a 2D
  Helmholtz room (order 3, about 1e5 complex DOFs, three frequencies) at 1, 2 and 4 threads
  (`num_threads` of the study settings), with sparsecholesky and with pardiso; the stage
  times are those of the run statistics log, the sweep's per point (its first point factorises
  from scratch, the later ones refactorise on the first one's symbolic phase);
- memory: the peak resident memory of a plate, a 3D elastic solid and a 3D Helmholtz room at
  two sizes each, solved once on one thread with sparsecholesky, umfpack and pardiso; per DOF
  is the peak's growth over the memory held before the model was built;
- symmetry: which inverses solve which matrices correctly: a complex symmetric Helmholtz
  operator (a sweep point) and a real non-symmetric one (convection-diffusion, a form of
  one's own: the library's texts give symmetric forms only),
  judged by the relative residual;
- cluster: what a distributed sweep pays before its first point: starting a local Dask cluster
  of single-threaded worker processes, and loading vantle's sweep service (and NGSolve) on them.

Every case runs in a fresh child interpreter (this script with `--case ...`), so its peak
resident memory is its own and no case inherits another's threads. BLAS and OpenMP pools are
pinned to one thread in the children (a threaded BLAS waits for busy cores on a shared
machine); pardiso's MKL threads follow NGSolve's task manager, that is `num_threads`.

This is a measurement, not a test: nothing here passes or fails.
"""

import argparse
import json
import os
import platform
import subprocess
import sys
import time

ROUNDS = 2  # timed cases keep their best round


# ---------------------------------------------------------------------------------------------
# Models, built as a user builds them: a desk, the model manager, a study

def solid(target_dofs):
    """A steel bar 1 m x 0.2 m x 0.2 m clamped at one end under a pressure on its top."""
    from netgen.occ import Box, Pnt, X, Z

    from vantle.facades.solid_desk import SolidDesk
    from vantle.models.grid_spec import GridSpec

    bar = Box(Pnt(0, 0, 0), Pnt(1.0, 0.2, 0.2))
    bar.faces.Min(X).name = "root"
    bar.faces.Max(Z).name = "top"
    # Order 2 in 3D: about 22 DOFs per maxh^3 of volume (measured on this bar).
    maxh = (22 * 0.04 / target_dofs) ** (1 / 3)
    desk = SolidDesk("bar", E=210e9, nu=0.3, density=7850.0, order=2,
                     grid_spec=GridSpec(maxh=maxh))
    return desk.clamp("root").add_pressure("top", 1e5).build(), bar


def plate(target_dofs):
    """A clamped steel square 1 m x 1 m, 10 mm thick, order 3 (the default), under 1 kPa."""
    from netgen.occ import Rectangle

    from vantle.facades.plate_desk import PlateDesk
    from vantle.models.grid_spec import GridSpec

    square = Rectangle(1.0, 1.0).Face()
    square.edges.name = "rim"
    # Order 3, three fields: about 34 DOFs per maxh^2 of area.
    maxh = (34 / target_dofs) ** 0.5
    desk = PlateDesk("square", E=210e9, nu=0.3, thickness=0.01, grid_spec=GridSpec(maxh=maxh))
    return desk.set_pressure(1e3).clamp("rim").build(), square


def room(target_dofs):
    """An air-filled room 2 m x 1.5 m x 1 m, a piston on one wall, an absorber opposite."""
    from netgen.occ import Box, Pnt, X

    from vantle.enums import FemDimension
    from vantle.facades.sound_desk import SoundDesk
    from vantle.models.grid_spec import GridSpec

    box = Box(Pnt(0, 0, 0), Pnt(2.0, 1.5, 1.0))
    box.faces.Min(X).name = "piston"
    box.faces.Max(X).name = "absorber"
    # Order 2 scalar in 3D: about 7.3 DOFs per maxh^3 of volume.
    maxh = (7.3 * 3.0 / target_dofs) ** (1 / 3)
    desk = SoundDesk("room", FemDimension.DIM_3D, order=2, grid_spec=GridSpec(maxh=maxh))
    desk.add_velocity_boundary("piston", 0.01).add_impedance_boundary("absorber", 1.225 * 343.0)
    return desk.build(), box


def duct(target_dofs):
    """A 2D room of air 2 m x 1 m, order 3, a piston on its left wall, an absorber opposite."""
    from netgen.occ import Rectangle, X

    from vantle.enums import FemDimension
    from vantle.facades.sound_desk import SoundDesk
    from vantle.models.grid_spec import GridSpec

    face = Rectangle(2.0, 1.0).Face()
    face.edges.Min(X).name = "piston"
    face.edges.Max(X).name = "absorber"
    # Order 3 scalar in 2D: about 10.3 DOFs per maxh^2 of area.
    maxh = (10.3 * 2.0 / target_dofs) ** 0.5
    desk = SoundDesk("duct", FemDimension.DIM_2D, order=3, grid_spec=GridSpec(maxh=maxh))
    desk.add_velocity_boundary("piston", 0.01).add_impedance_boundary("absorber", 1.225 * 343.0)
    return desk.build(), face


MODELS = {"plate": plate, "solid": solid, "room": room, "duct": duct}
SWEEPS = ("room", "duct")


# ---------------------------------------------------------------------------------------------
# One case, in a child interpreter

class Ledger:
    """The run statistics lines of a block as (stage, seconds, values) triples, not printed."""

    def __init__(self, level):
        import logging

        class Collect(logging.Handler):
            def emit(inner, record):
                parts = [part.strip() for part in record.getMessage().split(" | ")]
                seconds = float(parts[1][:-2]) if parts[1:] and parts[1].endswith(" s") else None
                self.lines.append((parts[0], seconds, " | ".join(parts[2:])))

        self.lines = []
        self.handler = Collect(level)
        self.logger = logging.getLogger("vantle.stats")
        self.logger.setLevel(level)
        self.logger.propagate = False
        self.logger.addHandler(self.handler)

    def seconds(self, stage):
        return [seconds for name, seconds, _ in self.lines if name == stage]


def run_case(kind, size, inverse, threads, points):
    import logging

    from vantle.managers.deck_keeper import DeckKeeper
    from vantle.models.study_settings import FrequencySweepStudySettings, StaticStudySettings
    from vantle.run_ledger import memory_usage
    from vantle.services.harmonic_scanner import HarmonicScanner
    from vantle.services.steady_runner import SteadyRunner

    model, geometry = MODELS[kind](size)
    before = memory_usage()[0]
    ledger = Ledger(logging.DEBUG)
    start = time.perf_counter()
    managed = DeckKeeper().build_model(model, geo=geometry)
    if kind in SWEEPS:
        frequencies = [100.0 + 20.0 * i for i in range(points)]
        settings = FrequencySweepStudySettings(frequencies=frequencies, inverse=inverse,
                                               num_threads=threads)
        result = HarmonicScanner().solve(managed.sim_deck, managed.fes, settings)
        residual = max(point.residual_norm for point in result.results)
    else:
        settings = StaticStudySettings(inverse=inverse, num_threads=threads)
        result = SteadyRunner().solve(managed.fes, managed.assembled_forms, settings)
        residual = result.residual_norm
    total = time.perf_counter() - start
    solves = ledger.seconds("solve")
    return {
        "ndof": managed.fes.ndof,
        "total": total,
        "mesh": ledger.seconds("mesh")[0],
        "assemble": ledger.seconds("assemble")[0],
        "first_solve": solves[0],
        "later_solve": min(solves[1:]) if solves[1:] else None,
        "residual": residual,
        "before": before,
        "peak": memory_usage()[1],
        "lines": ledger.lines,
    }


def symmetry_case(problem, inverse):
    """The relative residual of one inverse on a complex symmetric or a non-symmetric matrix."""
    import ngsolve as ngs
    from netgen.occ import OCCGeometry, Rectangle, X

    face = Rectangle(1.0, 1.0).Face()
    face.edges.Max(X).name = "out"
    mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.05))
    if problem == "helmholtz":
        fes = ngs.H1(mesh, order=2, complex=True)
        u, v = fes.TnT()
        k = 2 * 3.141592653589793 * 800 / 343.0
        form = (ngs.grad(u) * ngs.grad(v) - k * k * u * v) * ngs.dx + 1j * k * u * v * ngs.ds("out")
    else:
        fes = ngs.H1(mesh, order=2, dirichlet="out")
        u, v = fes.TnT()
        form = (ngs.grad(u) * ngs.grad(v) + 5 * ngs.grad(u)[0] * v) * ngs.dx
    a = ngs.BilinearForm(form).Assemble()
    f = ngs.LinearForm(1 * v * ngs.dx).Assemble()
    gfu = ngs.GridFunction(fes)
    gfu.vec.data = a.mat.Inverse(fes.FreeDofs(), inverse=inverse) * f.vec
    r = f.vec.CreateVector()
    r.data = f.vec - a.mat * gfu.vec
    ngs.Projector(fes.FreeDofs(), True).Project(r)
    return {"residual": r.Norm() / f.vec.Norm(), "ndof": fes.ndof}


# ---------------------------------------------------------------------------------------------
# The driver

def child(*args):
    env = {**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
    run = subprocess.run([sys.executable, __file__, "--case", *map(str, args)],
                         capture_output=True, text=True, env=env, timeout=3600)
    if run.returncode != 0:
        raise RuntimeError(f"case {args} failed:\n{run.stderr[-3000:]}")
    return json.loads(run.stdout.splitlines()[-1])


def best_of(*args):
    runs = [child(*args) for _ in range(ROUNDS)]
    return min(runs, key=lambda run: run["total"])


def machine():
    import ngsolve

    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.processor())
    memory = next(int(line.split()[1]) for line in open("/proc/meminfo")
                  if line.startswith("MemTotal"))
    return (f"{os.cpu_count()} cores, {cpu}, {memory / 2**20:.1f} GiB, Python "
            f"{platform.python_version()}, NGSolve {ngsolve.__version__}")


def load():
    return f"load average {os.getloadavg()[0]:.1f}"


def threads_table():
    print(f"\nthreads ({load()})")
    print("| model | inverse | threads | DOFs | mesh s | assemble s | solve s | later point s |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for kind, points in (("solid", 1), ("duct", 3)):
        for inverse in ("sparsecholesky", "pardiso"):
            for threads in (1, 2, 4):
                run = best_of("run", kind, 100_000, inverse, threads, points)
                later = f"{run['later_solve']:.2f}" if run["later_solve"] is not None else "-"
                print(f"| {kind} | {inverse} | {threads} | {run['ndof']} | {run['mesh']:.2f} | "
                      f"{run['assemble']:.2f} | {run['first_solve']:.2f} | {later} |",
                      flush=True)
    print(f"({load()})")


def memory_table():
    # The slope between two sizes is the memory a DOF costs; the fixed part (the interpreter,
    # NGSolve, the first form's imports) drops out of it.
    print(f"\nmemory ({load()})")
    print("| model | inverse | DOFs | peak MB | DOFs | peak MB | kB per DOF | solve s (large) |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for kind in ("plate", "solid", "room"):
        for inverse in ("sparsecholesky", "umfpack", "pardiso"):
            small, large = (child("run", kind, size, inverse, 1, 1) for size in (25_000, 100_000))
            slope = (large["peak"] - small["peak"]) / (large["ndof"] - small["ndof"]) / 1024
            print(f"| {kind} | {inverse} | {small['ndof']} | {small['peak'] / 2**20:.0f} | "
                  f"{large['ndof']} | {large['peak'] / 2**20:.0f} | {slope:.1f} | "
                  f"{large['first_solve']:.2f} |", flush=True)
    print(f"({load()})")


def symmetry_table():
    print("\nrelative residual by inverse")
    for problem in ("helmholtz", "convection"):
        for inverse in ("sparsecholesky", "umfpack", "pardiso"):
            run = child("symmetry", problem, inverse)
            print(f"| {problem} | {run['ndof']} | {inverse} | {run['residual']:.1e} |", flush=True)


def cluster_case(workers):
    """Seconds to start a local Dask cluster and to load the sweep service on every worker."""
    from distributed import Client, LocalCluster

    start = time.perf_counter()
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None)
    client = Client(cluster)
    client.wait_for_workers(workers)
    started = time.perf_counter() - start
    client.run(__import__, "vantle.services.harmonic_scanner")
    loaded = time.perf_counter() - start - started
    client.close()
    cluster.close()
    return {"start": started, "load": loaded}


def cluster_table():
    print(f"\nlocal Dask cluster, single-threaded workers ({load()})")
    print("| workers | start s | loading vantle and NGSolve on the workers s |")
    print("|---:|---:|---:|")
    for workers in (2, 4):
        run = child("cluster", workers)
        print(f"| {workers} | {run['start']:.2f} | {run['load']:.2f} |", flush=True)


def main():
    if sys.argv[1:2] == ["--case"]:
        what, *rest = sys.argv[2:]
        if what == "run":
            kind, size, inverse, threads, points = rest
            out = run_case(kind, int(size), inverse, int(threads), int(points))
        elif what == "cluster":
            out = cluster_case(int(rest[0]))
        else:
            out = symmetry_case(*rest)
        print(json.dumps(out))
        return
    tables = {"threads": threads_table, "memory": memory_table, "symmetry": symmetry_table,
              "cluster": cluster_table}
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tables", nargs="*", help="threads, memory, symmetry, cluster (default: all)")
    chosen = parser.parse_args().tables or list(tables)
    unknown = set(chosen) - set(tables)
    if unknown:
        parser.error(f"unknown tables: {', '.join(sorted(unknown))}")
    print(machine())
    for table in chosen:
        tables[table]()


if __name__ == "__main__":
    main()
