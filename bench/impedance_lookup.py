"""What a tabulated Robin coefficient costs a frequency sweep: its lookup at each frequency, the
copy the sweep forms take of it, and whole sweep points against a constant coefficient.

Run:  PYTHONPATH=src .venv/bin/python bench/impedance_lookup.py [--sizes 1000 100000 1000000]
          [--sweep-dofs 20000] [--sweep-points 20] [--sweep-table 88475] [--rounds 5]

- lookup: a table of n points (the coefficient of a smooth complex impedance from 0 to 20 kHz,
  extrapolation "linear", as `SoundDesk.add_impedance_table` writes it) on one ROBIN law of a
  small mesh. "copy" is `build_robin_sweep_terms`, which takes the table for the sweep once per
  study (the same call on a one-point table is subtracted); "per frequency" is the median of the
  sweep term's coefficient at 50 frequencies, as each sweep point asks it.
- sweep: the room of bench/sweep.py (order 3, one thread, sparsecholesky) at `--sweep-dofs`,
  `--sweep-points` frequencies from 60 Hz, its absorber once a constant coefficient per omega and
  once a table of `--sweep-table` points holding the same coefficient (linear in f, so both
  solve the same problem); the whole `HarmonicScanner.solve`, best of `--rounds`, the two cases
  alternating which goes first.

These are measurements, not tests: nothing here passes or fails.
"""

import stages  # noqa: I001  (first: it pins the BLAS threads before NumPy loads)

import argparse
import math
import statistics
import time

import ngsolve as ngs
import numpy as np

import vantle.physics  # noqa: F401  (registers the built-in formulations)
from vantle.enums import EdgeLawType
from vantle.models.edge_law import EdgeLaw
from vantle.models.lookup_quantity import LookupQuantity
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.formulations import build_spec_for
from vantle.services.formulations.common import build_robin_sweep_terms
from vantle.services.harmonic_scanner import HarmonicScanner

import sweep  # the room and the machine line of the sweep benchmark

RHO_C = 415.0


def smooth_table(points):
    """The coefficient i omega / Z(f) of a smooth impedance at `points` frequencies."""
    f = np.linspace(0.0, 2e4, points)
    z = RHO_C * (1.5 + 0.5 * np.sin(2 * np.pi * f / 2000)) - 0.3j * RHO_C * np.cos(2 * np.pi * f / 2000)
    c = 2j * np.pi * f / z
    return LookupQuantity(x=f.tolist(), y_real=c.real.tolist(), y_imag=c.imag.tolist(),
                          extrapolation="linear")


def linear_table(points, top):
    """The coefficient omega * sweep.IMPEDANCE, tabulated at `points` frequencies up to `top`."""
    f = np.linspace(0.0, top, points)
    c = 2 * np.pi * f * sweep.IMPEDANCE
    return LookupQuantity(x=f.tolist(), y_real=c.real.tolist(), y_imag=c.imag.tolist(),
                          extrapolation="linear")


def with_absorber(model, **fields):
    laws = [law for law in model.edge_laws if law.bc_type != EdgeLawType.ROBIN]
    laws.append(EdgeLaw(bc_type=EdgeLawType.ROBIN, region="absorber", **fields))
    copy = type(model).from_dict(model.to_dict())
    copy.edge_laws = laws
    return copy


def best_of(repeats, call):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def lookup(sizes):
    model, fes = sweep.room(200)
    u, v = fes.TnT()
    shape = u * v
    print(f"{'points':>9} {'copy ms':>9} {'per frequency ms':>17}")

    def terms_of(tabulated):
        return build_robin_sweep_terms(tabulated, fes, shape, ["absorber"], None)

    small = with_absorber(model, robin_coefficient_table=smooth_table(2))
    base = best_of(5, lambda: terms_of(small))
    for points in sizes:
        tabulated = with_absorber(model, robin_coefficient_table=smooth_table(points))
        copy = best_of(3, lambda: terms_of(tabulated)) - base
        (term,) = terms_of(tabulated)
        per_frequency = []
        for f in np.linspace(10.0, 2.5e4, 50):
            start = time.perf_counter()
            term.coefficient_fn(2 * math.pi * f)
            per_frequency.append(time.perf_counter() - start)
        print(f"{points:>9} {1e3 * copy:>9.2f} {1e3 * statistics.median(per_frequency):>17.4f}")


def sweep_points(dofs, points, table_points, rounds):
    model, fes = sweep.room(dofs)
    frequencies = [60.0 + 7.0 * i for i in range(points)]
    cases = {
        "constant": with_absorber(model, robin_coefficient_per_omega=sweep.IMPEDANCE),
        f"table of {table_points}": with_absorber(
            model, robin_coefficient_table=linear_table(table_points, 2 * frequencies[-1])),
    }
    settings = FrequencySweepStudySettings(frequencies=frequencies, inverse=sweep.INVERSE)
    print(f"sweep: {fes.ndof} complex DOFs, {points} points, best of {rounds}, the order alternating")
    best = {name: math.inf for name in cases}
    for round_ in range(rounds):
        for name in (list(cases) if round_ % 2 == 0 else list(cases)[::-1]):
            total = best_of(1, lambda: HarmonicScanner().solve(cases[name], fes, settings))
            best[name] = min(best[name], total)
    for name, total in best.items():
        print(f"  {name:<16} {total:6.2f} s, {1e3 * total / points:6.1f} ms a point")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 100_000, 1_000_000])
    parser.add_argument("--sweep-dofs", type=int, default=20_000)
    parser.add_argument("--sweep-points", type=int, default=20)
    parser.add_argument("--sweep-table", type=int, default=88_475)
    parser.add_argument("--rounds", type=int, default=5, help="sweeps of each case (default 5)")
    args = parser.parse_args()
    build_spec_for("helmholtz")
    print(sweep.machine())
    lookup(args.sizes)
    sweep_points(args.sweep_dofs, args.sweep_points, args.sweep_table, args.rounds)


if __name__ == "__main__":
    main()
