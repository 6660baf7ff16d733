import importlib.util
import inspect
import json
import logging
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path
from types import SimpleNamespace

import ngsolve as ngs
import pytest
from netgen.occ import Box, Cylinder, Glue, MoveTo, Pnt, Segment, Sew, Vertex, WorkPlane, Z

from vantle.enums import EdgeLawType, FemDimension, RegionKind
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.region_roster import IndexedRegion, RegionRoster
from vantle.services import shape_loader
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.grid_factory import GridFactory
from vantle.services.shape_loader import ShapeLoader, ShapeLoaderProtocol

from ..conftest import run_alone

LOGGER = "vantle.services.shape_loader"
DATA = Path(__file__).resolve().parents[1] / "data"
SOLID, FACE, EDGE, POINT = RegionKind.SOLID, RegionKind.FACE, RegionKind.EDGE, RegionKind.POINT
IMPORT_ERROR = "Error importing geometry file %r: %s"
INDEX_ERROR = "Error indexing geometry for %r: %s"


# ---------------------------------------------------------------------------------------------
# Shapes, each built in two construction orders that list their entities differently


def unit_box():
    return Box(Pnt(0, 0, 0), Pnt(1, 1, 1))


def unit_box_extruded():
    return WorkPlane().Rectangle(1, 1).Face().Extrude(1)


def holed_box():
    return Box(Pnt(0, 0, 0), Pnt(2, 2, 1)) - Cylinder(Pnt(1, 1, 0), Z, r=0.5, h=1)


def holed_box_extruded():
    plate = WorkPlane().Rectangle(2, 2).Face() - WorkPlane().Circle(1, 1, 0.5).Face()
    return plate.Extrude(1)


def glued_boxes():
    return Glue([Box(Pnt(0, 0, 0), Pnt(1, 1, 1)), Box(Pnt(1, 0, 0), Pnt(2, 1, 1))])


def glued_boxes_swapped():
    return Glue([Box(Pnt(2, 1, 1), Pnt(1, 0, 0)), Box(Pnt(0, 0, 0), Pnt(1, 1, 1))])


def lone_face():
    return WorkPlane().Rectangle(2, 1).Face()


def lone_face_reversed():
    return MoveTo(2, 1).Line(-2, 0).Line(0, -1).Line(2, 0).Close().Face()


def curved_shell():
    """A cup: the side of a cylinder sewn to its top."""
    cylinder = Cylinder(Pnt(0, 0, 0), Z, r=1, h=2)
    side = [f for f in cylinder.faces if f.mass > 10][0]
    return Sew([side, cylinder.faces.Max(Z)])


def box_with_wing():
    """A solid with a planar face glued beside it along the edge x = 1, z = 0."""
    return Glue([unit_box(), MoveTo(1, 0).Rectangle(1, 1).Face()])


def roster_key(roster):
    """What stays when a shape is written again: kinds, indices, owners, rounded positions."""
    return [
        (r.kind, r.index, r.name, tuple(round(c, 6) for c in r.centroid), round(r.measure, 6),
         r.solid_index)
        for r in roster.regions
    ]


def kernel_order(shape):
    return [tuple(round(c, 6) for c in f.center) for f in shape.faces]


def only_records(caplog):
    return [r for r in caplog.records if r.name == LOGGER]


# ---------------------------------------------------------------------------------------------
# Numbering


def test_unit_box_numbering():
    box = unit_box()
    roster = ShapeLoader.index_shape(box)
    kinds = [r.kind for r in roster.regions]
    assert kinds == [SOLID] + [FACE] * 6 + [EDGE] * 12 + [POINT] * 8
    for kind in (SOLID, FACE, EDGE, POINT):
        assert [r.index for r in roster.regions_of(kind)] == list(
            range(1, len(roster.regions_of(kind)) + 1))
    assert roster.lookup(SOLID, 1).name == "s1"
    assert [r.centroid for r in roster.regions_of(FACE)] == [
        (0, 0.5, 0.5), (0.5, 0, 0.5), (0.5, 0.5, 0), (0.5, 0.5, 1), (0.5, 1, 0.5), (1, 0.5, 0.5)]
    assert [r.name for r in roster.regions_of(FACE)] == ["f1", "f2", "f3", "f4", "f5", "f6"]
    assert roster.lookup(EDGE, 1).centroid == (0, 0, 0.5)
    assert roster.lookup(POINT, 1).centroid == (0, 0, 0)
    assert roster.lookup(POINT, 8).centroid == (1, 1, 1)
    assert all(r.solid_index == 1 for r in roster.regions)
    assert all(r.source_name is None for r in roster.regions)
    # The names are written into the entities themselves.
    assert box.name == "s1"
    for face in box.faces:
        assert roster.by_name(face.name).centroid == (face.center.x, face.center.y, face.center.z)
    assert {e.name for e in box.edges} == {f"e{i}" for i in range(1, 13)}
    assert {v.name for v in box.vertices} == {f"p{i}" for i in range(1, 9)}


def test_measures_are_the_kernels_lengths_areas_and_volumes():
    roster = ShapeLoader.index_shape(holed_box())
    hole = [r for r in roster.regions_of(FACE) if r.measure == pytest.approx(math.pi)]
    assert len(hole) == 1 and hole[0].centroid == pytest.approx((1, 1, 0.5))
    assert roster.lookup(SOLID, 1).measure == pytest.approx(4 - math.pi / 4)


@pytest.mark.parametrize(
    "first, second",
    [
        (unit_box, unit_box_extruded),
        (holed_box, holed_box_extruded),
        (glued_boxes, glued_boxes_swapped),
        (lone_face, lone_face_reversed),
    ],
)
def test_construction_order_does_not_change_the_numbering(first, second):
    a, b = first(), second()
    assert kernel_order(a) != kernel_order(b) or [e.center for e in a.edges] != [
        e.center for e in b.edges]
    assert roster_key(ShapeLoader.index_shape(a)) == roster_key(ShapeLoader.index_shape(b))


def test_indexing_twice_gives_the_same_numbering():
    shape = holed_box()
    first = ShapeLoader.index_shape(shape)
    second = ShapeLoader.index_shape(shape)
    assert roster_key(first) == roster_key(second)
    assert [r.source_name for r in second.regions] == [r.name for r in first.regions]


def test_a_shape_without_solids_has_only_free_faces():
    roster = ShapeLoader.index_shape(curved_shell())
    assert [r.kind for r in roster.regions] == [FACE] * 2 + [EDGE] * 3 + [POINT] * 2
    assert all(r.solid_index is None for r in roster.regions)
    side, top = roster.regions_of(FACE)
    assert side.centroid == pytest.approx((0, 0, 1)) and side.measure == pytest.approx(4 * math.pi)
    assert top.centroid == pytest.approx((0, 0, 2))


def test_a_free_face_follows_the_faces_of_solids():
    roster = ShapeLoader.index_shape(box_with_wing())
    faces = roster.regions_of(FACE)
    assert [f.solid_index for f in faces] == [1] * 6 + [None]
    assert faces[-1].centroid == (1.5, 0.5, 0)  # sorts before x = 1 faces by key, yet comes last
    edges = {r.centroid: r.solid_index for r in roster.regions_of(EDGE)}
    assert len(edges) == 15
    assert edges[(1, 0.5, 0)] == 1  # shared by the wing and the box
    assert [edges[c] for c in [(1.5, 0, 0), (1.5, 1, 0), (2, 0.5, 0)]] == [None] * 3
    points = {r.centroid: r.solid_index for r in roster.regions_of(POINT)}
    assert points[(1, 0, 0)] == 1 and points[(2, 0, 0)] is None


def test_a_face_shared_by_two_solids_belongs_to_the_lower_one():
    roster = ShapeLoader.index_shape(glued_boxes_swapped())
    assert [s.centroid for s in roster.regions_of(SOLID)] == [
        pytest.approx((0.5, 0.5, 0.5)), pytest.approx((1.5, 0.5, 0.5))]
    faces = roster.regions_of(FACE)
    assert len(faces) == 11
    shared = [f for f in faces if f.centroid == (1, 0.5, 0.5)]
    assert len(shared) == 1 and shared[0].solid_index == 1
    # The faces of both solids are sorted together.
    assert [f.centroid for f in faces] == sorted(f.centroid for f in faces)


@pytest.mark.parametrize("shape", [Segment(Pnt(0, 0, 0), Pnt(1, 0, 0)), Vertex(Pnt(1, 2, 3))],
                         ids=["edge", "vertex"])
def test_no_solids_or_faces_gives_an_empty_roster(shape):
    shape.name = "mine"
    assert ShapeLoader.index_shape(shape) == RegionRoster(regions=[])
    assert shape.name == "mine"


def test_former_names_become_source_names():
    box = unit_box()
    box.faces.Min(Z).name = "floor"
    box.edges[0].name = ""
    roster = ShapeLoader.index_shape(box)
    assert roster.lookup(FACE, 3).source_name == "floor"
    assert roster.lookup(FACE, 3).name == "f3"
    assert all(r.source_name is None for r in roster.regions if r.name != "f3")


# ---------------------------------------------------------------------------------------------
# The numbering rules on stand-in entities


class Entity:
    """A stand-in entity; it hashes by identity, as kernel entities hash by their shape."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def entity(center=(0.0, 0.0, 0.0), mass=1.0, name=None, **extra):
    point = SimpleNamespace(x=center[0], y=center[1], z=center[2])
    return Entity(center=point, mass=mass, name=name, **extra)


def free_faces(*faces):
    return SimpleNamespace(faces=list(faces))


def test_equal_keys_keep_the_order_met_first():
    a, b, c = entity((1, 0, 0)), entity((1, 0, 0)), entity((0, 0, 0))
    roster = ShapeLoader.index_shape(free_faces(a, b, c, a))
    assert [r.name for r in roster.regions] == ["f1", "f2", "f3"]
    assert (c.name, a.name, b.name) == ("f1", "f2", "f3")


def test_components_that_round_alike_leave_the_decision_to_the_next():
    a = entity((0.5000001, 0.0, 0.7))
    b = entity((0.4999999, 0.0, 0.3))
    c = entity((0.5, 0.0, 0.5), mass=0.0000004)
    d = entity((0.5, 0.0, 0.5), mass=0.0000002)  # both measures round to 0.0: a tie
    ShapeLoader.index_shape(free_faces(a, c, d, b))
    assert [x.name for x in (b, c, d, a)] == ["f1", "f2", "f3", "f4"]
    assert ShapeLoader._sort_key(a) == (0.5, 0.0, 0.7, 1.0)
    # The float's exact value is rounded (0.0000005 lies below its text, 0.0000015 above), and
    # exact ties (2**-7 = 0.0078125, 3 * 2**-7) go to the even last digit.
    assert ShapeLoader._sort_key(entity((0.0000005, 0.0000015, 0.0078125), mass=0.0234375)) == (
        0.0, 0.000002, 0.007812, 0.023438)


def test_a_vertex_is_placed_by_its_position():
    vertex = entity((0, 0, 0), mass=0.0, p=SimpleNamespace(x=3.0, y=2.0, z=1.0))
    assert ShapeLoader._centroid(vertex) == (3.0, 2.0, 1.0)
    assert ShapeLoader._centroid(Box(Pnt(1, 2, 3), Pnt(2, 3, 4)).vertices[0]) != (0, 0, 0)


def test_missing_child_lists_count_as_empty():
    face = entity((0, 0, 0))
    roster = ShapeLoader.index_shape(free_faces(face))
    assert [r.name for r in roster.regions] == ["f1"]
    assert ShapeLoader.index_shape(SimpleNamespace()) == RegionRoster()


class Broken:
    def __init__(self, what):
        self.what = what
        self.name = None

    def __repr__(self):
        return f"<broken {self.what}>"

    @property
    def center(self):
        if self.what == "centroid":
            raise RuntimeError("no centre")
        return SimpleNamespace(x=5.0, y=5.0, z=5.0)

    @property
    def mass(self):
        if self.what == "measure":
            raise RuntimeError("no mass")
        return 2.0


@pytest.mark.parametrize(
    "what, message, centroid, measure",
    [
        ("centroid", "Could not compute centroid for %r, defaulting to (0, 0, 0): %s",
         (0.0, 0.0, 0.0), 2.0),
        ("measure", "Could not compute measure for %r, defaulting to 0.0: %s",
         (5.0, 5.0, 5.0), 0.0),
    ],
)
def test_a_failed_centroid_or_measure_falls_back_and_warns(caplog, what, message, centroid, measure):
    broken = Broken(what)
    other = entity((1.0, 1.0, 1.0))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        roster = ShapeLoader.index_shape(free_faces(other, broken))
    records = only_records(caplog)
    # Computed once for the sort and once for the record.
    assert len(records) == 2
    for record in records:
        assert record.levelno == logging.WARNING and record.msg == message
        assert record.args[0] is broken and str(record.args[1]).startswith("no ")
        assert record.exc_info and isinstance(record.exc_info[1], RuntimeError)
    region = roster.by_name(broken.name)
    assert region.centroid == centroid and region.measure == measure
    # The fallback sorts like any value.
    assert region.index == (1 if what == "centroid" else 2)


def test_a_bad_sort_key_or_entity_reaches_the_caller():
    class Flat(ShapeLoader):
        @staticmethod
        def _centroid(item):
            return (0.0, 0.0)

    with pytest.raises(ValueError, match="not enough values to unpack"):
        Flat.index_shape(free_faces(entity()))
    with pytest.raises(TypeError, match="unhashable"):
        ShapeLoader.index_shape(SimpleNamespace(faces=[[1]]))
    with pytest.raises(ValueError, match="too many values to unpack"):
        ShapeLoader._walk_children([(entity(), 1, 2)], "faces")


def test_walk_pairs_each_child_with_its_first_parent():
    shared, own = entity((0, 0, 0)), entity((1, 0, 0))
    first = SimpleNamespace(edges=[shared, shared])
    second = SimpleNamespace(edges=[own, shared])
    pairs = ShapeLoader._walk_children([(second, None), (first, 1), (SimpleNamespace(), 2)],
                                       "edges")
    assert pairs == [(shared, None), (own, None)]
    assert ShapeLoader._dedupe([own, shared, own]) == [own, shared]


# ---------------------------------------------------------------------------------------------
# Children of the tests: each runs in a session of its own (the shared run_alone), so that
# whatever it starts (the loader's reader included) can be found and ended.


def session_members(session):
    """The live processes of a session, found through /proc (zombies are already dead); none
    where there is no /proc."""
    members = []
    for entry in os.listdir("/proc") if os.path.isdir("/proc") else []:
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            members.append(int(entry))
    return members


def wait_until(condition, seconds):
    end = time.monotonic() + seconds
    while not (result := condition()) and time.monotonic() < end:
        time.sleep(0.05)
    return result


def end_session(child):
    """Kills what is left of the child's session; returns the processes that outlived it."""
    left = wait_until(lambda: not session_members(child.pid), 3) or session_members(child.pid)
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    child.wait()
    return [] if left is True else left


def process_stat(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()


def running(pid):
    try:
        return process_stat(pid)[0] != "Z"
    except FileNotFoundError:
        return False


def load_alone(code, *args, timeout):
    """`code` run with `args` as sys.argv[1:] by an interpreter alone (run_alone); nothing it
    started (a reader) may outlive it."""
    said = "import os\nprint('SESSION', os.getsid(0), flush=True)\n"
    done = run_alone([sys.executable, "-c", said + code, *map(str, args)], timeout=timeout)
    session = int(done.stdout.split()[1])
    survivors = wait_until(lambda: not session_members(session), 3) or session_members(session)
    for pid in [] if survivors is True else survivors:
        os.kill(pid, signal.SIGKILL)
    assert survivors is True, f"still running after the child ended: {survivors}"
    return done


# ---------------------------------------------------------------------------------------------
# Files


def write(shape, path):
    path = Path(path)
    if path.suffix.lower() in (".step", ".stp"):
        shape.WriteStep(str(path))
    else:
        shape.WriteBrep(str(path))
    return path


@pytest.mark.parametrize("build", [unit_box, holed_box, lone_face, curved_shell])
def test_step_and_brep_exports_give_the_same_roster(tmp_path, build):
    expected = roster_key(ShapeLoader.index_shape(build()))
    for name in ("shape.step", "shape.brep"):
        shape, roster = ShapeLoader.load_indexed_geometry(write(build(), tmp_path / name))
        assert roster_key(roster) == expected, name


@pytest.mark.parametrize("build", [glued_boxes, box_with_wing])
def test_brep_keeps_shared_faces_and_edges(tmp_path, build):
    # Netgen's STEP writer stores each body of a compound on its own, so only BREP keeps what
    # glued parts share.
    _, roster = ShapeLoader.load_indexed_geometry(write(build(), tmp_path / "glued.brep"))
    assert roster_key(roster) == roster_key(ShapeLoader.index_shape(build()))


@pytest.mark.parametrize(
    "name, build", [("unit_box.igs", unit_box), ("lone_face.IGS", lone_face)]
)
def test_iges_fixtures_match_the_same_shapes(name, build):
    shape, roster = ShapeLoader.load_indexed_geometry(DATA / name)
    assert roster_key(roster) == roster_key(ShapeLoader.index_shape(build()))


def test_iges_fixtures_are_what_the_script_writes(tmp_path):
    spec = importlib.util.spec_from_file_location("make_iges", DATA / "make_iges.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.main(tmp_path)
    for name in ("unit_box.igs", "lone_face.IGS"):
        assert (tmp_path / name).read_bytes() == (DATA / name).read_bytes()


def test_names_from_the_file_become_source_names(tmp_path):
    box = unit_box()
    box.faces.Max(Z).name = "lid"
    _, roster = ShapeLoader.load_indexed_geometry(write(box, tmp_path / "named.step"))
    assert roster.lookup(FACE, 4).source_name == "lid"


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """The temporary folder of the process, private to the test, so leftovers can be seen."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.mark.parametrize(
    "name, source",
    [
        ("part.step", "step"), ("part.STEP", "step"), ("part.Stp", "step"), ("part.stp", "step"),
        ("part.brep", "brep"), ("part.BREP", "brep"), ("part.igs", "iges"), ("part.IGS", "iges"),
        ("part.iges", "iges"), ("part.IgEs", "iges"), ("dotted.name.with space.STEP", "step"),
    ],
)
def test_every_spelling_of_a_cad_suffix_loads(tmp_path, private_tmp, name, source):
    folder = tmp_path / "user"
    folder.mkdir()
    path = folder / name
    if source == "iges":
        shutil.copyfile(DATA / "unit_box.igs", path)
    else:
        write(unit_box(), folder / f"x.{source}").rename(path)
    before = path.read_bytes()
    result = ShapeLoader.load_indexed_geometry(path)
    assert result is not None
    assert roster_key(result[1]) == roster_key(ShapeLoader.index_shape(unit_box()))
    assert path.read_bytes() == before
    assert sorted(p.name for p in folder.iterdir()) == [name]
    assert list(private_tmp.iterdir()) == []
    # A text name loads as a path does.
    assert ShapeLoader.import_shape(str(path)) is not None


def test_where_links_are_not_allowed_a_copy_is_read(tmp_path, private_tmp, monkeypatch):
    def refuse(*args, **kwargs):
        raise PermissionError("links are not allowed here")

    monkeypatch.setattr(os, "symlink", refuse)
    path = write(unit_box(), tmp_path / "Part.STP")
    assert ShapeLoader.import_shape(path) is not None
    assert list(private_tmp.iterdir()) == []


def bad_file(tmp_path, kind):
    path = tmp_path / {"missing": "gone.step", "folder": "folder.step"}.get(kind, kind)
    if kind == "folder":
        path.mkdir()
    elif kind.startswith("empty"):
        path.write_bytes(b"")
    elif kind != "missing":
        path.write_text("this is not CAD data\n")
    return path


@pytest.mark.parametrize(
    "kind",
    ["missing", "folder", "empty.step", "empty.brep", "empty.IGS", "text.step", "text.brep",
     "text.iges", "text.txt"],
)
def test_a_file_that_does_not_load_gives_none_and_one_error(tmp_path, private_tmp, caplog, kind):
    path = bad_file(tmp_path, kind)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert ShapeLoader.import_shape(path) is None
        assert ShapeLoader.load_indexed_geometry(str(path)) is None
    records = only_records(caplog)
    assert [(r.levelno, r.msg) for r in records] == [(logging.ERROR, IMPORT_ERROR)] * 2
    assert records[0].args[0] == path and records[1].args[0] == str(path)
    assert repr(str(path)) in records[1].getMessage()
    assert records[0].exc_info[1] is records[0].args[1]
    assert list(private_tmp.iterdir()) == []


def test_missing_file_says_so(tmp_path, caplog):
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        ShapeLoader.import_shape(tmp_path / "gone.STEP")
    assert isinstance(only_records(caplog)[0].args[1], FileNotFoundError)


def test_arbitrary_bytes_never_crash_the_process(tmp_path):
    code = textwrap.dedent(
        """
        import os, random, sys
        from vantle.services.shape_loader import ShapeLoader
        folder = sys.argv[1]
        rng = random.Random(7)
        for suffix in (".step", ".stp", ".iges", ".IGS", ".brep"):
            for size in (1, 80, 4000):
                path = os.path.join(folder, f"junk{size}{suffix}")
                with open(path, "wb") as f:
                    f.write(bytes(rng.randrange(256) for _ in range(size)))
                assert ShapeLoader.load_indexed_geometry(path) is None, path
        print("survived")
        """
    )
    done = load_alone(code, tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "survived" in done.stdout


# ---------------------------------------------------------------------------------------------
# Damaged files and paths that are not files: the kernel crashes or never returns on some, so they
# are loaded in a child process of the test, under a time limit of its own.

KERNEL_FAILS = (r"the geometry kernel (crashed reading the file \(SIG\w+\)"
                r"|did not finish reading the file within 3.0 s of CPU time"
                r"|could not read the file: .+)")
NOT_A_FILE = r"'.+' is not a regular file"
NO_REGION = "the file holds no solid or face, so no region to number"
CUT_SHORT = "the IGES file is cut short or damaged: it does not end with its Terminate section"


def step_without(kind, which=None):
    """A unit box's STEP text without its `which`-th (else every) entity of `kind`."""
    def damage(text):
        kept, seen = [], 0
        for line in text.split("\n"):
            if line.split(" = ", 1)[-1].startswith(kind + "("):
                seen += 1
                if which in (None, seen):
                    continue
            kept.append(line)
        return "\n".join(kept).encode()
    return damage


def cut(fraction):
    return lambda data: data[: len(data) * fraction // 41]


# (case, source file, damage, expected message): the kernel's answer to each today is noted.
DAMAGED = [
    *[(f"brep cut {k}/41", "box.brep", cut(k), KERNEL_FAILS)
      for k in (1, 13)],  # a clean error
    *[(f"brep cut {k}/41", "box.brep", cut(k), KERNEL_FAILS)
      for k in (14, 18, 23, 30)],  # no answer
    *[(f"brep cut {k}/41", "box.brep", cut(k), KERNEL_FAILS)
      for k in (16, 22, 29, 35, 40)],  # SIGSEGV
    ("step without its first VECTOR", "box.step", step_without("VECTOR", 1), KERNEL_FAILS),  # SIGSEGV
    ("step without any DIRECTION", "box.step", step_without("DIRECTION"), KERNEL_FAILS),  # SIGSEGV
    ("step without its VERTEX_POINTs", "box.step", step_without("VERTEX_POINT"), KERNEL_FAILS),
    ("step without its closing line", "box.step",
     lambda text: text.rsplit("END-ISO-10303-21;", 1)[0].encode(), KERNEL_FAILS),
    ("iges cut in half", "box.IGS", cut(20), CUT_SHORT),
    ("iges cut to loose edges", "box.IGS", cut(29), CUT_SHORT),  # loaded, without a face, before
    ("fifo", "pipe.step", None, NOT_A_FILE),  # reading it waits for a writer for ever
    ("device", os.devnull, None, NOT_A_FILE),
]

LOAD_DAMAGED = textwrap.dedent(
    """
    import json, logging, sys
    from concurrent.futures import ThreadPoolExecutor
    from vantle.services import shape_loader
    from vantle.services.shape_loader import ShapeLoader

    shape_loader._READ_TIMEOUT_BASE = 3.0
    shape_loader._READ_TIMEOUT_PER_MB = 0.0
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    shape_loader.logger.addHandler(handler)
    cases = json.loads(sys.argv[1])
    with ThreadPoolExecutor(4) as pool:
        results = dict(zip(cases, pool.map(ShapeLoader.load_indexed_geometry, cases.values())))
    out = {case: {"none": results[case] is None,
                  "lines": [(r.levelname, r.msg, r.args[0], str(r.args[1]), r.exc_info is not None)
                            for r in records if r.args[0] == path]}
           for case, path in cases.items()}
    print("RESULTS " + json.dumps(out))
    """
)


@pytest.fixture(scope="module")
def damaged_loads(tmp_path_factory):
    folder = tmp_path_factory.mktemp("damaged")
    box = Box(Pnt(0, 0, 0), Pnt(1, 1, 1))
    box.WriteBrep(str(folder / "box.brep"))
    box.WriteStep(str(folder / "box.step"))
    shutil.copyfile(DATA / "unit_box.igs", folder / "box.IGS")
    paths = {}
    for case, source, damage, _ in DAMAGED:
        if damage is None:
            paths[case] = source if os.path.isabs(source) else str(folder / source)
            continue
        path = folder / f"{case.replace(' ', '_').replace('/', 'of')}{Path(source).suffix}"
        data = (folder / source).read_bytes()
        path.write_bytes(damage(data.decode()) if source.endswith(".step") else damage(data))
        paths[case] = str(path)
    os.mkfifo(paths["fifo"])
    done = load_alone(LOAD_DAMAGED, json.dumps(paths), timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    results = json.loads(done.stdout.split("RESULTS ", 1)[1])
    return paths, results


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
@pytest.mark.parametrize("case, expected", [(c[0], c[3]) for c in DAMAGED], ids=[c[0] for c in DAMAGED])
def test_damaged_files_and_non_files_give_none_and_one_error(damaged_loads, case, expected):
    paths, results = damaged_loads
    assert results[case]["none"] is True
    [(level, message, name, error, traced)] = results[case]["lines"]
    assert (level, message, name, traced) == ("ERROR", IMPORT_ERROR, paths[case], True)
    assert re.fullmatch(expected, error), error


# An IGES file counts its lines in its Terminate section; the kernel reads a cut-off file as far as
# it goes (the fixture has 1 S, 3 G, 68 D and 43 P lines).
def iges_lines(data):
    return data.split(b"\n")[:-1]


def without_line(section, index):
    def damage(data):
        lines = iges_lines(data)
        at = [i for i, line in enumerate(lines) if line[72:73] == section][index]
        return b"".join(line + b"\n" for i, line in enumerate(lines) if i != at)
    return damage


COUNTS = "its Terminate section counts S 1, G 3, D 68, P 43 lines, the file holds S 1, G 3, {}"


@pytest.mark.parametrize(
    "damage, fault",
    [
        *[(lambda data, k=k: b"".join(l + b"\n" for l in iges_lines(data)[:k]), None)
          for k in (1, 4, 40, 72, 114)],  # whole lines, the Terminate line last to go
        (lambda data: data[:3000], None),
        (lambda data: data[:-20], None),  # cut in the Terminate line
        (lambda data: data + iges_lines(data)[-2] + b"\n", None),  # a line after it
        (lambda data: b"".join(iges_lines(data))[:6000], None),  # records without line ends
        (without_line(b"D", 30), COUNTS.format("D 67, P 43")),
        (without_line(b"P", -1), COUNTS.format("D 68, P 42")),
        (lambda data: data.replace(b"P     43   ", b"P     4x   "),
         "its Terminate section counts S 1, G 3, D 68, P ? lines, the file holds S 1, G 3, D 68, P 43"),
    ],
    ids=["1 line", "4 lines", "40 lines", "72 lines", "all but the last line", "3000 bytes",
         "20 bytes short", "a line after the end", "records cut", "a D line less", "a P line less",
         "no count"],
)
def test_a_cut_or_miscounted_iges_file_gives_none_and_one_error(tmp_path, caplog, damage, fault):
    path = tmp_path / "part.igs"
    path.write_bytes(damage((DATA / "unit_box.igs").read_bytes()))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert ShapeLoader.import_shape(path) is None
    [record] = only_records(caplog)
    assert (record.levelno, record.msg, record.args[0]) == (logging.ERROR, IMPORT_ERROR, path)
    assert type(record.args[1]) is ValueError
    expected = CUT_SHORT if fault is None else "the IGES file is cut short or damaged: " + fault
    assert str(record.args[1]) == expected


@pytest.mark.parametrize(
    "change",
    [lambda data: data.replace(b"\n", b"\r\n"), lambda data: data[:-1],
     lambda data: data + b"\n  \n",
     # The geometry kernel reads these too; they used to be refused as cut short.
     lambda data: data.replace(b"\n", b"\r"),
     lambda data: b"".join(iges_lines(data)),
     lambda data: b"".join(line + b"  \n" for line in iges_lines(data)),
     lambda data: b"".join(line + b"%08d\n" % i for i, line in enumerate(iges_lines(data)))],
    ids=["CRLF line ends", "no last line end", "blank lines after the end", "CR line ends",
         "80-column records without line ends", "blanks after column 80",
         "numbers after column 80"],
)
def test_a_whole_iges_file_in_any_line_layout_loads(tmp_path, change):
    path = tmp_path / "part.igs"
    path.write_bytes(change((DATA / "unit_box.igs").read_bytes()))
    _, roster = ShapeLoader.load_indexed_geometry(path)
    assert roster_key(roster) == roster_key(ShapeLoader.index_shape(unit_box()))


def stand_in_reader(folder, script):
    """An interpreter that passes the loader's interpreter check (it is this one there) and runs
    the shell `script` in place of reading a file (a reader's third argument is the file)."""
    interpreter = folder / "python"
    interpreter.write_text(
        f'#!/bin/sh\ncase "$3" in */shape.*) {script}\n;; esac\nexec "{sys.executable}" "$@"\n')
    interpreter.chmod(0o755)
    return str(interpreter)


READY = "printf '\\nready\\n'"  # what the reader says once it has imported the kernel


@pytest.mark.skipif(os.name != "posix", reason="stand-in interpreters are shell scripts")
@pytest.mark.parametrize(
    "script, start, error, message",
    [
        # `start` (the start's limit, and the clock's for a reader that neither runs nor ends) is
        # long where the reader ends on its own, short where the clock is what the case shows.
        ("kill -SEGV $$", 60.0, ValueError,
         "the geometry kernel crashed reading the file (SIGSEGV)"),
        ("echo noise; echo 'RuntimeError: bad entity #12' >&2; exit 1", 60.0, ValueError,
         "the geometry kernel could not read the file: RuntimeError: bad entity #12"),
        ("exit 3", 60.0, ValueError, "the geometry kernel could not read the file: exit status 3"),
        # A megabyte at 0.25 s plus 0.25 s per megabyte: half a second of CPU time from "ready".
        (f"{READY}; while :; do :; done", 60.0, TimeoutError,
         "the geometry kernel did not finish reading the file within 0.5 s of CPU time"),
        # Its own CPU-time limit, twice that plus 5 s, where the host did not end it first.
        (f"{READY}; kill -XCPU $$", 60.0, TimeoutError,
         "the geometry kernel did not finish reading the file within its process's limit of "
         "6 s of CPU time (SIGXCPU)"),
        # Neither running nor ending: the clock decides.
        (f"{READY}; exec sleep 60", 5.0, TimeoutError,
         "the child process that reads the file neither ran nor ended for 5.0 s"),
        (f"{READY}; kill -STOP $$", 5.0, TimeoutError,
         "the child process that reads the file neither ran nor ended for 5.0 s"),
        # Before "ready" the same rules hold: a start that spends its limit in CPU time, and
        # one that neither runs nor ends for as long.
        ("while :; do :; done", 1.0, TimeoutError,
         "the child process that reads the file did not start Python and import the geometry "
         "kernel within 1.0 s of CPU time"),
        ("exec sleep 60", 1.0, TimeoutError,
         "the child process that reads the file neither ran nor ended for 1.0 s"),
        # Ended from outside (the out-of-memory killer's SIGKILL, a SIGTERM): nothing is known
        # of the file.
        *[(f"{READY}; kill -{name} $$", 60.0, RuntimeError,
           f"the child process that reads the file was ended from outside by SIG{name} before "
           f"it finished (as the system's out-of-memory killer ends a process), which says "
           f"nothing of the file; the next load reads it again") for name in ("KILL", "TERM")],
    ],
    ids=["crash", "error", "silent exit", "looping", "cpu limit", "no answer", "stopped",
         "spinning start", "no start", "killed", "terminated"],
)
def test_how_the_child_failed_is_the_error(tmp_path, monkeypatch, caplog, script, start, error,
                                           message):
    path = tmp_path / "part.brep"
    path.write_bytes(b"x" * 1_000_000)
    monkeypatch.setattr(sys, "executable", stand_in_reader(tmp_path, script))
    monkeypatch.setattr(shape_loader, "_START_TIMEOUT", start)
    monkeypatch.setattr(shape_loader, "_READ_TIMEOUT_BASE", 0.25)
    monkeypatch.setattr(shape_loader, "_READ_TIMEOUT_PER_MB", 0.25)
    monkeypatch.setattr(shape_loader, "OCCGeometry", lambda name: pytest.fail("read in the host"))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert ShapeLoader.import_shape(path) is None
    [record] = only_records(caplog)
    assert record.msg == IMPORT_ERROR and record.args[0] == path
    assert type(record.args[1]) is error and str(record.args[1]) == message


@pytest.mark.skipif(os.name != "posix", reason="stand-in interpreters are shell scripts")
@pytest.mark.parametrize(
    "script, start",
    [
        # The start (here made 4 s longer by a pause before Python starts) takes longer than
        # the read's whole budget; the read itself, counted from "ready", has its 3 s.
        ("sleep 4", 60.0),
        # A reader starved of CPU (here stopped for 4 s after "ready", as a busy core would
        # hold it) spends none of its budget meanwhile, and reads the file once it runs (its
        # Python's start and Netgen's import then count too: 0.3 to 0.7 s of CPU time).
        (f"{READY}; (sleep 4; kill -CONT $$) & kill -STOP $$", 60.0),
        # A start slowed down by a busy core (here: 5 s of a shell that runs a little every
        # tenth of a second, past the start's limit of 3 s) is not given up while it runs,
        # whatever the clock says; nor is one stopped for less than that limit and continued.
        ("i=0; while [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done", 3.0),
        ("(sleep 2; kill -CONT $$) & kill -STOP $$", 6.0),
    ],
    ids=["slow start", "starved read", "crawling start", "stopped start"],
)
def test_time_without_the_cpu_does_not_count_against_the_read(tmp_path, monkeypatch, caplog,
                                                              script, start):
    path = write(unit_box(), tmp_path / "box.brep")
    monkeypatch.setattr(sys, "executable", stand_in_reader(tmp_path, script))
    monkeypatch.setattr(shape_loader, "_START_TIMEOUT", start)
    monkeypatch.setattr(shape_loader, "_READ_TIMEOUT_BASE", 3.0)
    monkeypatch.setattr(shape_loader, "_READ_TIMEOUT_PER_MB", 0.0)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert ShapeLoader.import_shape(path) is not None
    assert only_records(caplog) == []


def test_what_the_kernel_prints_while_reading_does_not_stop_it(tmp_path, monkeypatch, caplog):
    # The reader imports a stand-in kernel first on the host's import path, which writes more
    # to standard output than a pipe holds while it reads; nobody reads that pipe any more.
    kernel = tmp_path / "kernel" / "netgen"
    kernel.mkdir(parents=True)
    (kernel / "__init__.py").write_text("")
    (kernel / "occ.py").write_text(textwrap.dedent(
        """
        import os
        from types import SimpleNamespace


        def OCCGeometry(name):
            for _ in range(64):
                os.write(1, b"x" * 65536)
            return SimpleNamespace(shape=None)
        """))
    monkeypatch.syspath_prepend(str(kernel.parent))
    path = write(unit_box(), tmp_path / "box.brep")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert ShapeLoader.import_shape(path) is not None
    assert only_records(caplog) == []


# The stand-in reader writes more than a pipe holds before it starts: the host has drained it,
# so it is in its wait for the reader, when the reader asks for the interrupt.
INTERRUPTED = textwrap.dedent(
    """
    import sys
    from vantle.services.shape_loader import ShapeLoader

    sys.executable = sys.argv[2]
    try:
        ShapeLoader.import_shape(sys.argv[1])
        print("RESULTS returned")
    except KeyboardInterrupt:
        print("RESULTS interrupted")
    """
)


@pytest.mark.skipif(os.name != "posix", reason="stand-in interpreters are shell scripts")
def test_an_interrupt_during_the_check_ends_the_reader(tmp_path):
    path = write(unit_box(), tmp_path / "box.brep")
    reader = stand_in_reader(
        tmp_path, "head -c 300000 /dev/zero; kill -INT $PPID; exec sleep 300")
    done = load_alone(INTERRUPTED, path, reader, timeout=120)  # no reader may outlive it
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split("RESULTS ", 1)[1].strip() == "interrupted"


@pytest.mark.skipif(os.name != "posix", reason="stand-in interpreters are shell scripts")
def test_the_host_reads_the_bytes_the_child_checked(tmp_path, monkeypatch):
    # The file changes (here: is emptied) after the check; the host still reads what was checked.
    path = write(unit_box(), tmp_path / "box.brep")
    monkeypatch.setattr(sys, "executable", stand_in_reader(tmp_path, f": > '{path}'; exit 0"))
    shape, roster = ShapeLoader.load_indexed_geometry(path)
    assert path.read_bytes() == b""
    assert roster_key(roster) == roster_key(ShapeLoader.index_shape(unit_box()))


@pytest.mark.parametrize("shape", [Segment(Pnt(0, 0, 0), Pnt(1, 0, 0)), Vertex(Pnt(1, 2, 3))],
                         ids=["edge", "vertex"])
def test_a_file_without_a_solid_or_face_gives_none_and_one_error(tmp_path, caplog, shape):
    path = write(shape, tmp_path / "loose.brep")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert ShapeLoader.load_indexed_geometry(path) is None
    [record] = only_records(caplog)
    assert (record.levelno, record.msg, record.args[0]) == (logging.ERROR, IMPORT_ERROR, path)
    assert type(record.args[1]) is ValueError
    assert str(record.args[1]) == "the file holds no solid or face, so no region to number"


# A front end that embeds Python has its own program as sys.executable (here /bin/false, or
# /bin/echo, which ends cleanly without being Python); the loader finds the running Python's own
# interpreter, or, where there is none, reads in the host after one WARNING.
EMBEDDED = textwrap.dedent(
    """
    import json, logging, sys
    {setup}
    from vantle.services.shape_loader import ShapeLoader, logger

    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logger.addHandler(handler)
    good, crashing = sys.argv[1:3]
    loads = [ShapeLoader.import_shape(good) is not None for _ in range(2)]
    refused = ShapeLoader.import_shape(crashing) is None if {checked} else None
    lines = [(r.levelname, r.getMessage()) for r in records]
    print("RESULTS " + json.dumps([loads, refused, lines]))
    """
)

NOWHERE = "'/nonexistent/python'"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux paths")
@pytest.mark.parametrize(
    "setup, checked, warnings",
    [
        ("sys.executable = sys._base_executable = '/bin/false'", True, ["ERROR"]),
        # The base installation's interpreter finds the environment's packages on sys.path.
        (f"sys.executable = '/bin/false'; sys.prefix = {NOWHERE}", True, ["ERROR"]),
        (f"sys.executable = sys._base_executable = '/bin/false'; "
         f"sys.prefix = sys.base_prefix = {NOWHERE}", False, ["WARNING"]),
        (f"sys.executable = sys._base_executable = '/bin/echo'; "
         f"sys.prefix = sys.base_prefix = {NOWHERE}", False, ["WARNING"]),
    ],
    ids=["environment interpreter", "base interpreter", "none", "not python"],
)
def test_an_embedded_host_checks_files_with_a_real_interpreter(tmp_path, setup, checked,
                                                                warnings):
    box = unit_box()
    good = write(box, tmp_path / "box.step")
    crashing = tmp_path / "crashing.brep"
    data = write(box, tmp_path / "box.brep").read_bytes()
    crashing.write_bytes(data[: len(data) * 16 // 41])  # SIGSEGV in the kernel
    code = EMBEDDED.format(setup=setup, checked=checked)
    done = load_alone(code, good, crashing, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    loads, refused, lines = json.loads(done.stdout.split("RESULTS ", 1)[1])
    assert loads == [True, True] and refused == (checked or None)
    assert [level for level, _ in lines] == warnings
    if not checked:
        assert lines[0][1].startswith("No Python interpreter to check geometry files in (tried ")
        assert lines[0][1].endswith(": files are read in this process, where a damaged file "
                                    "can end it")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux paths")
def test_what_a_front_end_starts_while_it_is_tried_ends_with_the_try(tmp_path):
    """A front end's program, run as a Python it is not, may start helpers that outlive it."""
    helper = tmp_path / "helper.pid"
    front_end = tmp_path / "front_end"
    front_end.write_text(f"#!/bin/sh\nsleep 300 >/dev/null 2>&1 &\necho $! > {helper}\nexit 1\n")
    front_end.chmod(0o755)
    setup = f"sys.executable = sys._base_executable = {str(front_end)!r}"
    good = write(unit_box(), tmp_path / "box.step")
    code = EMBEDDED.format(setup=setup, checked=False)
    try:
        done = load_alone(code, good, good, timeout=120)
        assert done.returncode == 0, done.stderr[-3000:]
        assert json.loads(done.stdout.split("RESULTS ", 1)[1])[0] == [True, True]
        assert wait_until(lambda: not running(int(helper.read_text())), 3)
    finally:
        if helper.exists() and running(int(helper.read_text())):
            os.kill(int(helper.read_text()), signal.SIGKILL)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the parent-death signal")
def test_a_tried_interpreter_ends_with_its_host(tmp_path):
    """A front end's program, tried as the interpreter, that does not answer (here: it waits for
    five minutes), ends when its host is killed during the try, though it runs in a session of
    its own."""
    tried = tmp_path / "tried.pid"
    front_end = tmp_path / "front_end"
    front_end.write_text(f"#!/bin/sh\necho $$ > {tried}\nexec sleep 300\n")
    front_end.chmod(0o755)
    setup = (f"sys.executable = sys._base_executable = {str(front_end)!r}; "
             f"sys.prefix = sys.base_prefix = {NOWHERE}")
    code = EMBEDDED.format(setup=setup, checked=False)
    good = write(unit_box(), tmp_path / "box.step")
    host = subprocess.Popen([sys.executable, "-c", code, str(good), str(good)],
                            start_new_session=True, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pid = None
    try:
        assert wait_until(lambda: tried.exists() and tried.read_text().strip(), 60), "not tried"
        pid = int(tried.read_text())
        os.kill(host.pid, signal.SIGKILL)
        host.wait()
        assert wait_until(lambda: not running(pid), 5), "the tried program outlived its host"
    finally:
        end_session(host)
        if pid is not None and running(pid):
            os.kill(pid, signal.SIGKILL)


MOMENTS = textwrap.dedent(
    """
    import json, logging, sys
    sys.executable = sys._base_executable = sys.argv[1]
    sys.prefix = sys.base_prefix = '/nonexistent/python'
    from vantle.services import shape_loader
    from vantle.services.shape_loader import ShapeLoader, logger

    shape_loader._START_TIMEOUT = float(sys.argv[2])
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logger.addHandler(handler)
    results = []
    for path in sys.argv[3:]:
        records.clear()
        loaded = ShapeLoader.import_shape(path) is not None
        results.append([loaded, [(r.levelname, str(r.args[-1]) if r.args else r.msg)
                                 for r in records]])
    print("RESULTS " + json.dumps(results))
    """
)


def moment_stand_in(folder, moment):
    """The only interpreter a host has (its other candidates are no programs): the real one,
    but the first time it runs it waits out `moment` (a shell script) before it starts."""
    flag = folder / "first"
    flag.touch()
    interpreter = folder / "python"
    interpreter.write_text(f'#!/bin/sh\nif [ -e "{flag}" ]; then rm -f "{flag}"; {moment}\nfi\n'
                           f'exec "{sys.executable}" "$@"\n')
    interpreter.chmod(0o755)
    return interpreter


def crashing_brep(folder):
    data = write(unit_box(), folder / "box.brep").read_bytes()
    crashing = folder / "crashing.brep"
    crashing.write_bytes(data[: len(data) * 16 // 41])  # SIGSEGV in the kernel
    return crashing


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux paths and CPU clocks")
@pytest.mark.parametrize(
    "moment, first",
    [
        # Its try gets no CPU time for the try's 30 s (stopped): the try ran out of time, which
        # finds no interpreter missing. The load is refused and the next load tries again.
        ("kill -STOP $$",
         ["ERROR", "no Python interpreter to check the file in answered in time (tried {python} "
                   "(no answer and no CPU time for 30 s)"]),
        # Its try crawls on a busy core (35 s of a shell that runs a little every tenth of a
        # second) past 30 s of the clock: it runs, so it is waited for and chosen.
        ("i=0; while [ $i -lt 350 ]; do sleep 0.1; i=$((i+1)); done",
         ["ERROR", "the geometry kernel crashed reading the file (SIGSEGV)"]),
    ],
    ids=["stopped try", "crawling try"],
)
def test_a_try_out_of_time_never_makes_the_host_read_unchecked(tmp_path, moment, first):
    python = moment_stand_in(tmp_path, moment)
    crashing, good = crashing_brep(tmp_path), write(unit_box(), tmp_path / "box.step")
    done = load_alone(MOMENTS, python, 60.0, crashing, crashing, good, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    results = json.loads(done.stdout.split("RESULTS ", 1)[1])
    [[loaded, [(level, message)]], *later] = results
    assert not loaded and level == first[0]
    assert message.startswith(first[1].format(python=python)), message
    if "answered in time" in message:
        assert message.endswith("which says nothing of the file; the next load tries again")
        assert "/nonexistent/python" in message  # every candidate, with why it was not taken
    # Checked in a child from then on: the crashing file is refused, the valid one loads.
    assert later == [[False, [["ERROR", "the geometry kernel crashed reading the file (SIGSEGV)"]]],
                     [True, []]]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="job control, /proc")
def test_a_start_stopped_with_its_host_by_job_control_loads(tmp_path):
    """Ctrl-Z, then fg: the host's process group, the reader included, is stopped during the
    reader's start for longer than the start's limit (3 s), then continued."""
    stopped = tmp_path / "stopped"
    reader = tmp_path / "reader"
    reader.mkdir()
    python = stand_in_reader(reader, f'[ -e "{stopped}" ] || {{ touch "{stopped}"; kill -STOP 0; }}')
    good = write(unit_box(), tmp_path / "box.brep")
    host = subprocess.Popen([sys.executable, "-c", MOMENTS, python, "3.0", str(good)],
                            start_new_session=True, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert wait_until(lambda: stopped.exists() and process_stat(host.pid)[0] == "T", 120)
        time.sleep(8)
        os.killpg(host.pid, signal.SIGCONT)
        out, err = host.communicate(timeout=120)
    finally:
        assert end_session(host) == []
    assert host.returncode == 0, err[-3000:]
    assert json.loads(out.split("RESULTS ", 1)[1]) == [[True, []]]


@pytest.mark.skipif(not os.path.exists("/proc/self/pagemap"), reason="needs /proc/self/pagemap")
def test_a_file_that_reads_past_its_size_is_refused(tmp_path):
    """/proc/self/pagemap says it is a regular file of 0 bytes and reads for 2^38 bytes: the copy
    stops at the size the file reported (the child may write no more than 50 MB anyway)."""
    link = tmp_path / "part.brep"
    link.symlink_to("/proc/self/pagemap")
    code = ("import resource, signal, sys\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (50_000_000, 50_000_000))\n"
            + MOMENTS.replace("sys.executable = sys._base_executable = sys.argv[1]\n", "")
                     .replace("sys.prefix = sys.base_prefix = '/nonexistent/python'\n", ""))
    done = load_alone(code, sys.executable, 60.0, link, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    [[loaded, [(level, message)]]] = json.loads(done.stdout.split("RESULTS ", 1)[1])
    assert not loaded and level == "ERROR"
    assert message == (f"{str(link)!r} reads past the 0 bytes its size says (a special file, or "
                       f"one written to while it is read)")


def looping_brep(folder):
    """A holed box's BREP cut to its first 8/21: the kernel reads it for ever."""
    shape = Box(Pnt(0, 0, 0), Pnt(2, 1, 1)) - Cylinder(Pnt(1, 0.5, 0), Z, r=0.2, h=1)
    data = write(shape, folder / "whole.brep").read_bytes()
    path = folder / "looping.brep"
    path.write_bytes(data[: len(data) * 8 // 21])
    return path


LOAD_TIMED = textwrap.dedent(
    """
    import sys, time
    from vantle.services import shape_loader
    from vantle.services.shape_loader import ShapeLoader

    shape_loader._READ_TIMEOUT_BASE = float(sys.argv[2] or shape_loader._READ_TIMEOUT_BASE)
    start = time.monotonic()
    result = ShapeLoader.import_shape(sys.argv[1])
    print("RESULTS", result is None, time.monotonic() - start)
    """
)


def test_a_small_looping_file_is_given_up_within_seconds_of_cpu_time(tmp_path):
    # The kernel loops on the file: it spends its few seconds of CPU time however long a busy
    # machine takes to give them.
    done = load_alone(LOAD_TIMED, looping_brep(tmp_path), "", timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split("RESULTS ", 1)[1].split()[0] == "True"
    budget = re.search(r"TimeoutError: the geometry kernel did not finish reading the file "
                       r"within ([\d.]+) s of CPU time", done.stderr)
    assert budget and float(budget[1]) < 6, done.stderr[-3000:]




def reader_of(session, folder):
    """The process of `session` whose command line names a file in `folder`, once it has spent
    two seconds of CPU time (the reading itself: starting and importing Netgen take less;
    docs/performance.md has the measurements)."""
    for pid in session_members(session):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                named = os.fsencode(folder) in cmdline.read()
            fields = process_stat(pid)
        except OSError:
            continue
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        if named and cpu > 2.0:
            return pid
    return None


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_a_reader_ends_with_its_host_and_the_next_load_removes_its_folder(tmp_path, monkeypatch):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    host = subprocess.Popen(
        [sys.executable, "-c", LOAD_TIMED, str(looping_brep(tmp_path)), "600"],
        start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=str(temporary)))
    try:
        reader = wait_until(lambda: reader_of(host.pid, temporary), 60)
        assert reader, "no reader started"
        os.kill(host.pid, signal.SIGKILL)  # the host alone: the reader is in its group
        host.wait()
        gone = wait_until(lambda: not session_members(host.pid), 5)
        assert gone, "the reader outlived its host"
    finally:
        survivors = end_session(host)
    assert survivors == []
    [left] = temporary.iterdir()
    assert re.fullmatch(rf"vantle-shape-[A-Za-z0-9_.-]+-{host.pid}-[a-z0-9_]{{8}}", left.name)
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    assert ShapeLoader.import_shape(write(unit_box(), tmp_path / "box.brep")) is not None
    assert list(temporary.iterdir()) == []


def ended_child():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


DAY = 24 * 3600

# A folder of the temporary folder -> whether a load keeps it: this host's ("here") folders go
# with their loader, another host's and an older version's (no host) once a day old; a locked
# one, what is no folder of the loader's pattern and a user's own stay.
LEFTOVER_FOLDERS = [
    ("vantle-shape-here-{dead}-abcd_123", False),
    ("vantle-shape-here-{alive}-abcd_123", True),  # its loader still runs
    ("vantle-shape-here-{dead}-abcd_123 locked", True),  # a loader holds it (another pid space)
    ("vantle-shape-here-{dead}-abcd_123 file", True),  # not a folder
    ("vantle-shape-here-{dead}-abcd_123 link", True),  # a link to a folder
    ("vantle-shape-here-{dead}-abcd_1234", True),  # not a name the loader gives
    ("vantle-shape-there-{dead}-abcd_123", True),  # another host's, of today
    ("vantle-shape-there-{alive}-abcd_123 old", False),
    ("vantle-shape-there-{dead}-abcd_123 old locked", True),
    ("vantle-shape-{dead}-abcd_123", True),  # an older version's, of today
    ("vantle-shape-{alive}-abcd_123 old", False),
    ("vantle-shape-abcd_123 old", True),  # an older version's without a pid
    ("vantle-shape-here-{dead}-notes old", True),  # a user's
    ("other-{dead}-abcd_123 old", True),
]


def leftover_folder(private_tmp, target, name):
    """The folder (or file, or link) a table entry names, made in `private_tmp`."""
    base, *kinds = name.split(" ")
    folder = private_tmp / base.format(dead=ended_child(), alive=os.getppid())
    if "file" in kinds:
        folder.write_text("mine")
    elif "link" in kinds:
        folder.symlink_to(target)
    else:
        folder.mkdir()
        (folder / "shape.brep").write_text("left")
    if "old" in kinds:
        os.utime(folder, (time.time() - 2 * DAY,) * 2, follow_symlinks=False)
    return folder


@pytest.mark.skipif(os.name != "posix", reason="POSIX processes and locks")
@pytest.mark.parametrize("name, kept", LEFTOVER_FOLDERS)
def test_only_stale_folders_of_loaders_are_removed(tmp_path, private_tmp, monkeypatch, name, kept):
    import fcntl
    import socket

    monkeypatch.setattr(socket, "gethostname", lambda: "here")
    target = tmp_path / "elsewhere"
    target.mkdir()
    folder = leftover_folder(private_tmp, target, name)
    lock = os.open(folder, os.O_RDONLY) if "locked" in name else None
    try:
        if lock is not None:
            fcntl.flock(lock, fcntl.LOCK_SH)
        assert ShapeLoader.import_shape(write(unit_box(), tmp_path / "box.brep")) is not None
    finally:
        if lock is not None:
            os.close(lock)
    assert [p.name for p in private_tmp.iterdir()] == ([folder.name] if kept else [])
    assert target.exists()


@pytest.mark.skipif(os.name != "posix", reason="POSIX processes")
def test_where_locks_fail_with_ebadf_the_rules_decide_alone(tmp_path, private_tmp, monkeypatch):
    """NFS refuses a lock on a file not open for writing (EBADF): this host's folders still go
    by their loader's process, other hosts' by their age."""
    import errno
    import fcntl
    import socket

    def flock(fd, how):
        raise OSError(errno.EBADF, "Bad file descriptor")

    monkeypatch.setattr(socket, "gethostname", lambda: "here")
    monkeypatch.setattr(fcntl, "flock", flock)
    names = [name for name, _ in LEFTOVER_FOLDERS if "locked" not in name and "link" not in name]
    folders = {leftover_folder(private_tmp, None, name).name: kept
               for name, kept in LEFTOVER_FOLDERS if name in names}
    assert ShapeLoader.import_shape(write(unit_box(), tmp_path / "box.brep")) is not None
    assert sorted(p.name for p in private_tmp.iterdir()) == sorted(
        name for name, kept in folders.items() if kept)


def test_the_loaders_folder_is_named_for_its_host_and_process(tmp_path, private_tmp, monkeypatch):
    import socket

    seen = []
    real = shape_loader.OCCGeometry

    def geometry(name):
        seen.append(Path(name).parent.name)
        return real(name)

    monkeypatch.setattr(socket, "gethostname", lambda: "node-7.lab")
    monkeypatch.setattr(shape_loader, "OCCGeometry", geometry)
    assert ShapeLoader.import_shape(write(unit_box(), tmp_path / "box.brep")) is not None
    assert re.fullmatch(rf"vantle-shape-node-7\.lab-{os.getpid()}-[a-z0-9_]{{8}}", seen[0])


def test_an_indexing_error_gives_none_and_one_error_naming_the_file(tmp_path, caplog):
    class Failing(ShapeLoader):
        @classmethod
        def _make_region(cls, item, kind, index, solid_index):
            if kind == EDGE:
                raise RuntimeError("cannot describe")
            return super()._make_region(item, kind, index, solid_index=solid_index)

    path = write(unit_box(), tmp_path / "box.brep")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert Failing.load_indexed_geometry(path) is None
    records = only_records(caplog)
    assert [(r.levelno, r.msg) for r in records] == [(logging.ERROR, INDEX_ERROR)]
    assert records[0].args[0] == path and str(records[0].args[1]) == "cannot describe"
    assert records[0].exc_info[1] is records[0].args[1]

    box = unit_box()
    with pytest.raises(RuntimeError, match="cannot describe"):
        Failing.index_shape(box)
    assert box.name == "s1" and {f.name for f in box.faces} == {f"f{i}" for i in range(1, 7)}
    assert {e.name for e in box.edges} == {None}


# ---------------------------------------------------------------------------------------------
# The service's shape


def test_module_constants():
    assert shape_loader.logger is logging.getLogger(LOGGER)
    assert shape_loader._CHILD_ATTR_FOR_KIND == {FACE: "faces", EDGE: "edges", POINT: "vertices"}
    assert list(shape_loader._CHILD_ATTR_FOR_KIND) == [FACE, EDGE, POINT]
    assert shape_loader._SORT_DECIMALS == 6
    from netgen.occ import OCCGeometry

    from vantle import enums
    from vantle.models import region_roster

    assert shape_loader.OCCGeometry is OCCGeometry
    assert (shape_loader.RegionKind, shape_loader.region_name) == (RegionKind, enums.region_name)
    assert shape_loader.IndexedRegion is region_roster.IndexedRegion
    assert shape_loader.RegionRoster is region_roster.RegionRoster


def test_the_module_bindings_are_the_ones_used(tmp_path, monkeypatch, caplog):
    path = write(unit_box(), tmp_path / "box.step")
    opened = []
    # The binding reads a private copy of the file's bytes.
    monkeypatch.setattr(shape_loader, "OCCGeometry",
                        lambda name: opened.append(Path(name).read_bytes())
                        or SimpleNamespace(shape=unit_box()))
    monkeypatch.setattr(shape_loader, "region_name", lambda kind, index: f"{kind.value}#{index}")
    monkeypatch.setattr(shape_loader, "_SORT_DECIMALS", 0)
    monkeypatch.setattr(shape_loader, "_CHILD_ATTR_FOR_KIND",
                        {FACE: "faces", EDGE: "no-such-list", POINT: "vertices"})
    shape, roster = ShapeLoader.load_indexed_geometry(path)
    assert opened == [path.read_bytes()] and shape.solids[0].name == "solid#1"
    assert [r.name for r in roster.regions] == ["solid#1"] + [f"face#{i}" for i in range(1, 7)]
    assert ShapeLoader._sort_key(shape.faces[0])[3] == 1.0

    quiet = logging.getLogger("elsewhere")
    monkeypatch.setattr(shape_loader, "logger", quiet)
    with caplog.at_level(logging.ERROR):
        monkeypatch.setattr(shape_loader, "OCCGeometry", lambda name: 1 / 0)
        assert ShapeLoader.import_shape(path) is None
    assert [r.name for r in caplog.records] == ["elsewhere"]


def test_protocol_is_structural():
    assert isinstance(ShapeLoader(), ShapeLoaderProtocol)
    assert ShapeLoaderProtocol not in ShapeLoader.__mro__

    class Stub:
        def import_shape(self, filename):
            return None

        def index_shape(self, shape):
            return RegionRoster()

        def load_indexed_geometry(self, filename):
            return None

    class Partial:
        def import_shape(self, filename):
            return None

    assert isinstance(Stub(), ShapeLoaderProtocol)
    assert not isinstance(Partial(), ShapeLoaderProtocol)


@pytest.mark.parametrize("owner, name, expected", [
    (ShapeLoader, "import_shape", "(filename)"),
    (ShapeLoader, "index_shape", "(shape)"),
    (ShapeLoader, "load_indexed_geometry", "(filename)"),
    (ShapeLoader, "_centroid", "(item)"),
    (ShapeLoader, "_measure", "(item)"),
    (ShapeLoader, "_sort_key", "(item)"),
    (ShapeLoader, "_dedupe", "(items)"),
    (ShapeLoader, "_walk_children", "(parents, attr)"),
    (ShapeLoader, "_make_region", "(item, kind, index, solid_index)"),
    (ShapeLoaderProtocol, "import_shape", "(self, filename)"),
    (ShapeLoaderProtocol, "index_shape", "(self, shape)"),
    (ShapeLoaderProtocol, "load_indexed_geometry", "(self, filename)"),
])
def test_signatures(owner, name, expected):
    assert str(inspect.signature(getattr(owner, name))) == expected


def test_protocol_members_bind_their_arguments_and_return_none():
    loader = ShapeLoader()
    assert ShapeLoaderProtocol.import_shape(loader, filename="x.step") is None
    assert ShapeLoaderProtocol.index_shape(loader, None) is None
    with pytest.raises(TypeError):
        ShapeLoaderProtocol.load_indexed_geometry(loader, "a", "b")


def test_operations_are_class_level_and_reach_a_subclass_override(tmp_path):
    path = write(unit_box(), tmp_path / "box.step")
    assert roster_key(ShapeLoader().load_indexed_geometry(path)[1]) == roster_key(
        ShapeLoader.load_indexed_geometry(path)[1])

    class Descending(ShapeLoader):
        @classmethod
        def _sort_key(cls, item):
            return tuple(-v for v in super()._sort_key(item))

        @classmethod
        def _make_region(cls, item, kind, index, solid_index):
            region = super()._make_region(item, kind, index, solid_index=solid_index)
            return IndexedRegion(**{**vars(region), "source_name": "custom"})

    _, roster = Descending().load_indexed_geometry(path)
    assert roster.lookup(FACE, 1).centroid == (1, 0.5, 0.5)
    assert roster.lookup(POINT, 1).centroid == (1, 1, 1)
    assert {r.source_name for r in roster.regions} == {"custom"}


# ---------------------------------------------------------------------------------------------
# Meshing a loaded shape


@pytest.fixture(scope="module")
def loaded_box(tmp_path_factory):
    path = tmp_path_factory.mktemp("box") / "Box.STEP"
    unit_box().WriteStep(str(path))
    shape, roster = ShapeLoader.load_indexed_geometry(path)
    mesh = GridFactory().build_mesh_from_geo3d(shape, GridSpec(maxh=0.5))
    return roster, mesh


def test_a_mesh_of_the_loaded_shape_carries_the_region_names(loaded_box):
    roster, mesh = loaded_box
    assert set(mesh.GetMaterials()) == {"s1"}
    assert sorted(mesh.GetBoundaries()) == sorted(f"f{i}" for i in range(1, 7))
    assert set(mesh.GetBBoundaries()) == {f"e{i}" for i in range(1, 13)}
    one = ngs.CoefficientFunction((1, ngs.x, ngs.y, ngs.z))
    for face in roster.regions_of(FACE):
        area, *moments = ngs.Integrate(one, mesh, ngs.BND,
                                       definedon=mesh.Boundaries(face.name))
        assert area == pytest.approx(face.measure)
        assert [m / area for m in moments] == pytest.approx(face.centroid, abs=1e-12)


def test_a_condition_on_a_face_by_number_acts_on_that_face(loaded_box):
    roster, mesh = loaded_box
    # Face 2 is y = 0 and face 5 is y = 1, while the kernel lists the x faces first.
    assert roster.lookup(FACE, 2).centroid == (0.5, 0, 0.5)
    assert roster.lookup(FACE, 5).centroid == (0.5, 1, 0.5)
    laws = [
        EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region=2, region_kind=RegionKind.FACE, value=1.0),
        EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region=5, region_kind=RegionKind.FACE, value=0.0),
    ]
    fixed = "|".join(law.region_name(FemDimension.DIM_3D) for law in laws)
    fes = ngs.H1(mesh, order=1, dirichlet=fixed)
    u, v = fes.TnT()
    a = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx).Assemble()
    solution = EdgeLawDesk.dirichlet_lift(laws, fes)
    residual = -(a.mat * solution.vec)
    solution.vec.data += a.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") * residual
    error = ngs.Integrate((solution - (1 - ngs.y)) ** 2, mesh)
    assert error == pytest.approx(0, abs=1e-20)
