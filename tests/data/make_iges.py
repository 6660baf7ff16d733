"""Writes the IGES fixtures of the geometry-import tests (standard library only).

    python tests/data/make_iges.py        # rewrites the files beside this script

- unit_box.igs: the box (0, 0, 0)-(1, 1, 1) as a manifold solid B-rep object (type 186): one
  closed shell of six planar faces sharing 12 edges and 8 vertices, so the reader builds a real
  solid, as a STEP or BREP export of the same box gives.
- lone_face.IGS: the square (0, 0, 0)-(2, 1, 0) as an untrimmed surface (type 144 over a
  bilinear B-spline plane, type 128), the one face of the shape. The upper-case suffix is on
  purpose: users' files come named that way.

Units are millimetres (as a STEP export of Netgen's), so coordinates read back unscaled.
"""

from __future__ import annotations

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Directory-entry status: an independent entity is transferred as a shape of its own; the parts
# of a solid are physically dependent on it, so only the solid is a root.
INDEPENDENT = "00000000"
DEPENDENT = "00010000"


def _number(value) -> str:
    if isinstance(value, int):
        return str(value)
    text = repr(float(value))
    return text.replace("e", "D") if "e" in text else text


def _hollerith(text: str) -> str:
    return f"{len(text)}H{text}"


class IgesFile:
    """Collects entities and writes them in IGES 5.3 fixed-column ASCII form."""

    def __init__(self, name: str):
        self.name = name
        self.entities: list[tuple[int, int, str, list]] = []

    def add(self, entity_type: int, params: list, form: int = 0, status: str = DEPENDENT) -> int:
        """Appends an entity; returns its directory-entry pointer (odd line number)."""
        self.entities.append((entity_type, form, status, params))
        return 2 * len(self.entities) - 1

    def text(self) -> str:
        start = ["Unit-test fixture written by tests/data/make_iges.py"]
        glob = [
            "1H,", "1H;", _hollerith("vantle-fixture"), _hollerith(self.name),
            _hollerith("make_iges.py"), _hollerith("1.0"), "32", "38", "6", "308", "15",
            _hollerith("vantle-fixture"), "1.0", "2", _hollerith("MM"), "1", "0.0",
            _hollerith("20261214.000000"), "1.0D-7", "2.0", _hollerith("vantle"),
            _hollerith("vantle"), "11", "0", _hollerith("20261214.000000"),
        ]
        directory: list[str] = []
        parameter: list[str] = []
        for i, (entity_type, form, status, params) in enumerate(self.entities):
            de = 2 * i + 1
            first = len(parameter) + 1
            parameter.extend(self._records([str(entity_type)] + [_number(p) for p in params], de))
            count = len(parameter) - first + 1
            directory.append(
                f"{entity_type:8d}{first:8d}{0:8d}{1:8d}{0:8d}{0:8d}{0:8d}{0:8d}{status}D{de:7d}"
            )
            directory.append(
                f"{entity_type:8d}{0:8d}{0:8d}{count:8d}{form:8d}{'':8s}{'':8s}{'':8s}{0:8d}D{de + 1:7d}"
            )
        lines = [f"{s:72s}S{i + 1:7d}" for i, s in enumerate(start)]
        lines += [f"{g:72s}G{i + 1:7d}" for i, g in enumerate(self._wrap(glob, 72))]
        lines += directory + parameter
        counts = (len(start), len(self._wrap(glob, 72)), len(directory), len(parameter))
        tail = "S{:7d}G{:7d}D{:7d}P{:7d}".format(*counts)
        lines.append(f"{tail:72s}T{1:7d}")
        return "\n".join(lines) + "\n"

    @staticmethod
    def _wrap(fields: list[str], width: int) -> list[str]:
        rows, row = [], ""
        for k, field in enumerate(fields):
            piece = field + (";" if k == len(fields) - 1 else ",")
            if row and len(row) + len(piece) > width:
                rows.append(row)
                row = ""
            row += piece
        rows.append(row)
        return rows

    def _records(self, fields: list[str], de: int) -> list[str]:
        # Columns 66-72 point back to the entity; the sequence number is added afterwards.
        return [f"{row:64s}{de:8d}P" for row in self._wrap(fields, 64)]


def _number_parameter_lines(text: str) -> str:
    """Gives every P record its running sequence number (columns 74-80)."""
    out, seq = [], 0
    for line in text.splitlines():
        if len(line) == 73 and line.endswith("P"):
            seq += 1
            line = f"{line}{seq:7d}"
        out.append(line)
    return "\n".join(out) + "\n"


def bilinear_plane(iges: IgesFile, corners) -> int:
    """A planar B-spline surface through four corners: W(0,0), W(1,0), W(0,1), W(1,1)."""
    params = [1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1]
    for corner in corners:
        params += list(corner)
    params += [0, 1, 0, 1]
    return iges.add(128, params, form=1)


def unit_box() -> IgesFile:
    iges = IgesFile("unit_box.igs")
    points = [(x, y, z) for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)]
    vertices = iges.add(502, [len(points)] + [c for p in points for c in p], form=1)

    # Edges join vertices (1-based into the vertex list) that differ in one coordinate.
    pairs = [(a, b) for a in range(8) for b in range(a + 1, 8) if bin(a ^ b).count("1") == 1]
    edge_params: list = [len(pairs)]
    for a, b in pairs:
        line = iges.add(110, list(points[a]) + list(points[b]))
        edge_params += [line, vertices, a + 1, vertices, b + 1]
    edges = iges.add(504, edge_params, form=1)
    edge_index = {pair: k + 1 for k, pair in enumerate(pairs)}

    # Each face: its corner vertices in counter-clockwise order seen from outside, so that
    # du x dv (u from corner 0 to 1, v from corner 0 to 3) is the outward normal.
    faces = [
        (0, 4, 6, 2),  # x = 0
        (1, 3, 7, 5),  # x = 1
        (0, 1, 5, 4),  # y = 0
        (2, 6, 7, 3),  # y = 1
        (0, 2, 3, 1),  # z = 0
        (4, 5, 7, 6),  # z = 1
    ]
    shell_params: list = [len(faces)]
    for c in faces:
        surface = bilinear_plane(iges, [points[c[0]], points[c[1]], points[c[3]], points[c[2]]])
        loop: list = [4]
        for k in range(4):
            a, b = c[k], c[(k + 1) % 4]
            index = edge_index[(min(a, b), max(a, b))]
            loop += [0, edges, index, 1 if a < b else 0, 0]
        loop_de = iges.add(508, loop, form=1)
        face = iges.add(510, [surface, 1, 1, loop_de], form=1)
        shell_params += [face, 1]
    shell = iges.add(514, shell_params, form=1)
    iges.add(186, [shell, 1, 0], status=INDEPENDENT)
    return iges


def lone_face() -> IgesFile:
    iges = IgesFile("lone_face.IGS")
    surface = bilinear_plane(iges, [(0.0, 0.0, 0.0), (2.0, 0.0, 0.0), (0.0, 1.0, 0.0), (2.0, 1.0, 0.0)])
    iges.add(144, [surface, 0, 0, 0], status=INDEPENDENT)
    return iges


def main(folder: Path = HERE) -> None:
    for iges in (unit_box(), lone_face()):
        text = _number_parameter_lines(iges.text())
        (folder / iges.name).write_text(text, encoding="ascii", newline="\n")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else HERE)
