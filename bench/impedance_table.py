"""Tabulated impedances: what `SoundDesk.add_impedance_table` costs on a measured table.

Run:  PYTHONPATH=src .venv/bin/python bench/impedance_table.py [--samples 100000] [--cases ...]

A table of `--samples` impedances at equally spaced frequencies from 20 Hz to 20 kHz, in air
(rho c = 415 Pa s/m), of one of these shapes:

- smooth: Z = rho c (1.5 + 0.5 sin(2 pi f / 2 kHz)) - i rho c 0.3 cos(2 pi f / 2 kHz), a
  measured absorber sampled finely;
- resonant: the smooth table with a lightly damped resonance, Z = rho c (0.01 + i (f - 5 kHz) /
  50 Hz) near 5 kHz, where |Z| falls to 4 Pa s/m;
- x1.1, x2, x10: rho c times a random factor in [1, 1.1], [1, 2] or [1, 10] at every sample
  (seeded), the first near the most points a table may take between its samples;
- alternating: 1 and 1e4 Pa s/m, sample after sample.

Each case runs in a child interpreter of its own, so that its peak memory is its own: the child
makes the lists, notes its peak resident size, calls `add_impedance_table` once, and prints the
wall time, the growth of its peak resident size, and the table's length or the refusal. These are
measurements, not tests: nothing here passes or fails.
"""

import argparse
import json
import subprocess
import sys

CASES = ["smooth", "resonant", "x1.1", "x2", "x10", "alternating"]

CHILD = """
import json, resource, sys, time
import numpy as np
from vantle.facades.sound_desk import SoundDesk

case, n = sys.argv[1], int(sys.argv[2])
rho_c = 415.0
f = np.linspace(20.0, 20000.0, n)
rng = np.random.default_rng(1)
if case in ("smooth", "resonant"):
    z = rho_c * (1.5 + 0.5 * np.sin(2 * np.pi * f / 2000)) - 0.3j * rho_c * np.cos(2 * np.pi * f / 2000)
    if case == "resonant":
        near = np.abs(f - 5000.0) < 2000.0
        z[near] = rho_c * (0.01 + 1j * (f[near] - 5000.0) / 50.0)
elif case.startswith("x"):
    z = rho_c * (1 + (float(case[1:]) - 1) * rng.random(n))
else:
    z = np.where(np.arange(n) % 2, 1e4, 1.0)
frequencies, impedances = f.tolist(), z.tolist()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
try:
    desk = SoundDesk().add_impedance_table("wall", frequencies, impedances)
    outcome = f"{len(desk.edge_laws[0].robin_coefficient_table.x)} points"
except (ValueError, MemoryError) as error:
    outcome = f"{type(error).__name__}: {str(error)[:150]}"
seconds = time.perf_counter() - start
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"case": case, "seconds": seconds, "peak_mb": grown / 1024, "outcome": outcome}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=100_000)
    parser.add_argument("--cases", nargs="+", default=CASES, choices=CASES)
    args = parser.parse_args()
    print(f"{args.samples} samples")
    print(f"{'case':>12} {'seconds':>8} {'peak MB':>8}  outcome")
    for case in args.cases:
        done = subprocess.run([sys.executable, "-c", CHILD, case, str(args.samples)],
                              capture_output=True, text=True, check=True)
        row = json.loads(done.stdout.splitlines()[-1])
        print(f"{case:>12} {row['seconds']:>8.3f} {row['peak_mb']:>8.0f}  {row['outcome']}")


if __name__ == "__main__":
    main()
