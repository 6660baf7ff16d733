"""Geometry import: what reading a CAD file first in a child interpreter costs.

Run:  PYTHONPATH=src .venv/bin/python bench/shape_loader.py [--holes 20]

`ShapeLoader.import_shape` copies the file, reads the copy in a child interpreter (which starts,
imports Netgen's OCC module, reads the file and walks its entities) and only then reads it in the
host. Each file below is timed through `import_shape` and through Netgen's `OCCGeometry` called
directly in this process; the difference is the cost of the check. The last column is the time
limit the child gets for the file (`_READ_TIMEOUT_BASE` + `_READ_TIMEOUT_PER_MB` per MB), to set
against the check's cost (run it on a busy machine too: the limit must hold there). Files: a unit
box and a plate with holes x holes cylindrical holes, each as BREP and STEP. Each case runs a few
times and the best wall time counts. These are measurements, not tests: nothing here passes or
fails.
"""

import argparse
import os
import tempfile
import time

from netgen.occ import Box, Cylinder, Glue, OCCGeometry, Pnt, Z

from vantle.services import shape_loader
from vantle.services.shape_loader import ShapeLoader

REPEATS = 3


def best_of(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
        assert result is not None
    return min(times)


def holed_plate(holes):
    plate = Box(Pnt(0, 0, 0), Pnt(2 * holes, 2 * holes, 1))
    cylinders = [Cylinder(Pnt(1 + 2 * i, 1 + 2 * j, 0), Z, r=0.5, h=1)
                 for i in range(holes) for j in range(holes)]
    return plate - Glue(cylinders)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--holes", type=int, default=20)
    args = parser.parse_args()
    shapes = {"unit box": Box(Pnt(0, 0, 0), Pnt(1, 1, 1)),
              f"plate, {args.holes}x{args.holes} holes": holed_plate(args.holes)}
    print(f"{'file':<28} {'MB':>7} {'in process s':>13} {'import_shape s':>15} {'check s':>8} "
          f"{'limit s':>8}")
    with tempfile.TemporaryDirectory() as folder:
        for name, shape in shapes.items():
            for suffix in (".brep", ".step"):
                path = os.path.join(folder, "shape" + suffix)
                (shape.WriteBrep if suffix == ".brep" else shape.WriteStep)(path)
                direct = best_of(lambda: OCCGeometry(path).shape)
                checked = best_of(lambda: ShapeLoader.import_shape(path))
                size = os.path.getsize(path) / 1e6
                limit = shape_loader._READ_TIMEOUT_BASE + shape_loader._READ_TIMEOUT_PER_MB * size
                print(f"{name + ' ' + suffix:<28} {size:>7.3f} {direct:>13.3f} {checked:>15.3f} "
                      f"{checked - direct:>8.3f} {limit:>8.1f}")


if __name__ == "__main__":
    main()
