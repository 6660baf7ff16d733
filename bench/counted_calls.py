"""The cost of a counted call: a record whose `__post_init__` is C++ (EdgeLaw) made, a model
validated (DeckAuditor.validate, which calls further vantle functions) and, as the case where
the count weighs most, a property whose getter is C++ and does almost nothing
(FemDimension.mesh_dim), each in a loop.

Run:  PYTHONPATH=src .venv/bin/python bench/counted_calls.py [--loops 100000] [--rounds 5]
      .venv/bin/python bench/counted_calls.py --builds /work/main/src src [--rounds 5]

With --builds, each round runs one fresh process per build, alternating (so a busy moment of the
machine falls on both), and each build's median and best seconds per loop are printed with
their ratios to the first build's. Without it, this process's best of the rounds is printed as
JSON.
This is a measurement, not a test: nothing here passes or fails.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time


def measure(loops, rounds):
    from vantle.enums import FemDimension
    from vantle.models.edge_law import EdgeLaw
    from vantle.models.sim_deck import SimDeck
    from vantle.services.deck_auditor import DeckAuditor

    deck = SimDeck(name="square", edge_laws=[EdgeLaw(region="left", value=1.0)])
    works = {"EdgeLaw(...)": lambda: EdgeLaw(region="left", value=1.0),
             "DeckAuditor.validate": lambda: DeckAuditor.validate(deck),
             "FemDimension.mesh_dim": lambda: FemDimension.DIM_2D.mesh_dim}
    best = {}
    for name, work in works.items():
        work()
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            for _ in range(loops):
                work()
            times.append(time.perf_counter() - start)
        best[name] = min(times)
    return best


def compare(builds, loops, rounds):
    seconds = {build: [] for build in builds}
    for _ in range(rounds):
        for build in builds:
            done = subprocess.run(
                [sys.executable, __file__, "--loops", str(loops), "--rounds", "1"],
                env={**os.environ, "PYTHONPATH": build}, capture_output=True, text=True,
                check=True)
            seconds[build].append(json.loads(done.stdout))
    first = builds[0]
    for name in seconds[first][0]:
        base = statistics.median(r[name] for r in seconds[first])
        best = min(r[name] for r in seconds[first])
        for build in builds:
            runs = [r[name] for r in seconds[build]]
            median = statistics.median(runs)
            print(f"{name:24} {build:20} median {median:7.3f} s  {median / base:6.3f}x  "
                  f"best {min(runs):7.3f} s  {min(runs) / best:6.3f}x  "
                  f"(runs {', '.join(f'{r:.3f}' for r in runs)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--loops", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--builds", nargs="+")
    args = parser.parse_args()
    if args.builds:
        compare(args.builds, args.loops, args.rounds)
    else:
        print(json.dumps(measure(args.loops, args.rounds)))


if __name__ == "__main__":
    main()
