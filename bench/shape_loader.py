"""Geometry import: what reading a CAD file first in a child interpreter costs.

Run:  PYTHONPATH=src .venv/bin/python bench/shape_loader.py [--holes 20] [--busy 24] [--repeats 3]

`ShapeLoader.import_shape` copies the file, reads the copy in a child interpreter (which starts,
imports Netgen's OCC module, says it is ready, reads the file and walks its entities) and only
then reads it in the host. Each file below is timed through `import_shape` and through Netgen's
`OCCGeometry` called directly in this process; the difference is the cost of the check. The child's
start is timed on its own (a fresh interpreter that imports Netgen's OCC module, as the child
does before it says it is ready), and what is left of the check is set against the budget of the
read: `_READ_TIMEOUT_BASE` + `_READ_TIMEOUT_PER_MB` per MB of the child's CPU time from its
"ready" (the wall-clock time of the read, shown here, is longer on a busy core); the start has
`_START_TIMEOUT` of its own. `--busy N` pins this process (and so every child it starts) to one
core beside N busy loops pinned there too, each in a session of its own (the kernel shares a core
between sessions first): the busy machine the budget is set for. Files: a unit box and a plate with holes x holes cylindrical holes, each as BREP and STEP.
Each case runs a few times and the best wall time counts; a load that fails prints the loader's
error in place of its times. These are measurements, not tests: nothing here passes or fails.
"""

import argparse
import logging
import os
import subprocess
import sys
import tempfile
import time

from netgen.occ import Box, Cylinder, Glue, OCCGeometry, Pnt, Z

from vantle.services import shape_loader
from vantle.services.shape_loader import ShapeLoader

REPEATS = 3  # runs of each case
BUSY_LOOP = "while True:\n    pass\n"


class LoadFailed(Exception):
    pass


class Errors(logging.Handler):
    """Keeps the loader's ERROR lines, so that a failed load can say why."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.messages = []

    def emit(self, record):
        self.messages.append(str(record.args[-1]) if record.args else record.getMessage())


def best_of(fn, errors, repeats):
    """The best time of the runs that loaded; LoadFailed, saying how many of how many runs
    failed and the last failure's error, when any failed."""
    times, failed = [], []
    for _ in range(repeats):
        errors.messages.clear()
        start = time.perf_counter()
        result = fn()
        if result is None:
            failed.append(errors.messages[-1] if errors.messages else "no shape")
        else:
            times.append(time.perf_counter() - start)
    if failed:
        loaded = f", loaded in {min(times):.1f} s" if times else ""
        raise LoadFailed(f"{len(failed)}/{repeats} refused{loaded}: {failed[-1]}")
    return min(times)


def child_start():
    """Wall time of a fresh interpreter that imports what the reading child imports first."""
    times = []
    for _ in range(REPEATS):
        begin = time.perf_counter()
        subprocess.run([sys.executable, "-c", "import netgen.occ"], check=True)
        times.append(time.perf_counter() - begin)
    return min(times)


def holed_plate(holes):
    plate = Box(Pnt(0, 0, 0), Pnt(2 * holes, 2 * holes, 1))
    cylinders = [Cylinder(Pnt(1 + 2 * i, 1 + 2 * j, 0), Z, r=0.5, h=1)
                 for i in range(holes) for j in range(holes)]
    return plate - Glue(cylinders)


def busy_loops(count):
    """`count` busy loops on the core this process is then pinned to (Linux only)."""
    if count == 0:
        return []
    core = min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {core})  # the children started from now on inherit it
    return [subprocess.Popen([sys.executable, "-c", BUSY_LOOP], start_new_session=True)
            for _ in range(count)]


def measure(holes, repeats):
    errors = Errors()
    shape_loader.logger.addHandler(errors)
    shapes = {"unit box": Box(Pnt(0, 0, 0), Pnt(1, 1, 1)),
              f"plate, {holes}x{holes} holes": holed_plate(holes)}
    start = child_start()
    print(f"child start (python -c 'import netgen.occ'): {start:.3f} s, "
          f"its limit {shape_loader._START_TIMEOUT:.1f} s")
    print(f"{'file':<28} {'MB':>7} {'in process s':>13} {'import_shape s':>15} {'check s':>8} "
          f"{'read s':>7} {'limit s':>8}")
    with tempfile.TemporaryDirectory() as folder:
        for name, shape in shapes.items():
            for suffix in (".brep", ".step"):
                path = os.path.join(folder, "shape" + suffix)
                (shape.WriteBrep if suffix == ".brep" else shape.WriteStep)(path)
                size = os.path.getsize(path) / 1e6
                label = f"{name + ' ' + suffix:<28} {size:>7.3f}"
                try:
                    direct = best_of(lambda: OCCGeometry(path).shape, errors, repeats)
                    checked = best_of(lambda: ShapeLoader.import_shape(path), errors, repeats)
                except LoadFailed as failure:
                    print(f"{label} failed: {failure}")
                    continue
                limit = shape_loader._READ_TIMEOUT_BASE + shape_loader._READ_TIMEOUT_PER_MB * size
                check = checked - direct
                print(f"{label} {direct:>13.3f} {checked:>15.3f} {check:>8.3f} "
                      f"{check - start:>7.3f} {limit:>8.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--holes", type=int, default=20)
    parser.add_argument("--busy", type=int, default=0,
                        help="busy loops on the one core this run is pinned to")
    parser.add_argument("--repeats", type=int, default=REPEATS,
                        help="runs of each case, the best of which counts")
    args = parser.parse_args()
    loops = busy_loops(args.busy)
    try:
        measure(args.holes, args.repeats)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


if __name__ == "__main__":
    main()
