"""Import a CAD file with stable region numbers, then mesh it.

Writes a 2 x 2 x 1 block with a bore of radius 0.5 as a STEP file, loads it with ShapeLoader,
prints the roster of its numbered regions and meshes the shape. The mesh carries the region
names ("s1", "f1" ... "f7"), and its volume and the bore's area are checked against their
closed forms; the script exits non-zero when they miss. The STEP file is written to
vantle-output/cad_import/ under the current folder (emptied first).

    PYTHONPATH=src .venv/bin/python examples/cad_import.py
"""
import math
import sys
from pathlib import Path

import ngsolve as ngs
from netgen.occ import Box, Cylinder, Pnt, Z

from vantle.enums import RegionKind
from vantle.models.grid_spec import GridSpec
from vantle.services.grid_factory import GridFactory
from vantle.services.shape_loader import ShapeLoader

from _output import output_folder

RADIUS = 0.5


def write_block(path: Path) -> None:
    block = Box(Pnt(0, 0, 0), Pnt(2, 2, 1)) - Cylinder(Pnt(1, 1, 0), Z, r=RADIUS, h=1)
    block.faces.Min(Z).name = "base"  # a name from the CAD system; the roster keeps it
    block.WriteStep(str(path))


def main() -> int:
    path = output_folder("cad_import") / "Block.STEP"
    write_block(path)
    loaded = ShapeLoader.load_indexed_geometry(path)
    if loaded is None:
        print("the STEP file did not load", file=sys.stderr)
        return 1
    shape, roster = loaded

    print(f"{'name':<6}{'kind':<7}{'solid':>6}  {'centroid':<28}{'measure':>10}  former name")
    for region in roster.regions:
        centroid = "(" + ", ".join(f"{c:.3f}" for c in region.centroid) + ")"
        owner = "-" if region.solid_index is None else region.solid_index
        print(f"{region.name:<6}{region.kind.value:<7}{owner:>6}  {centroid:<28}"
              f"{region.measure:>10.4f}  {region.source_name or ''}")

    mesh = GridFactory().build_mesh_from_geo3d(shape, GridSpec(maxh=0.3, curvature_order=3))
    faces = [r.name for r in roster.regions_of(RegionKind.FACE)]
    print(f"\nmesh: {mesh.ne} elements, materials {sorted(set(mesh.GetMaterials()))}, "
          f"boundaries {sorted(set(mesh.GetBoundaries()))}")

    # The bore is the only face centred on the block's axis with an area of 2 pi r h.
    bore = next(r for r in roster.regions_of(RegionKind.FACE)
                if abs(r.measure - 2 * math.pi * RADIUS) < 1e-6)
    volume = ngs.Integrate(1, mesh)
    bore_area = ngs.Integrate(1, mesh, ngs.BND, definedon=mesh.Boundaries(bore.name))
    exact_volume = 4 - math.pi * RADIUS**2
    print(f"volume {volume:.6f} (exact {exact_volume:.6f}); "
          f"bore {bore.name} area {bore_area:.6f} (exact {2 * math.pi * RADIUS:.6f})")

    ok = (
        set(mesh.GetBoundaries()) == set(faces)
        and abs(volume - exact_volume) < 1e-4 * exact_volume
        and abs(bore_area - 2 * math.pi * RADIUS) < 1e-4 * bore_area
        and roster.by_name("f3").source_name == "base"
    )
    print("OK" if ok else "MISMATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
