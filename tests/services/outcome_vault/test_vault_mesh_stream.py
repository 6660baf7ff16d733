"""The mesh stream of a result file: every real Netgen mesh reads back, and a stream that names
another class or calls an allowed class with arguments from the file is refused unread."""
import os
import pickle
import subprocess
import sys
import time

import ngsolve as ngs
import numpy as np
import pytest
from netgen.csg import unit_cube
from netgen.geom2d import SplineGeometry
from netgen.geom2d import unit_square as spline_square
from netgen.occ import Box, OCCGeometry, Pnt, Rectangle, Sphere, unit_square

import netgen.meshing as meshing
from vantle.models.sim_portfolio import SimPortfolio
from vantle.services import outcome_vault
from vantle.services.outcome_vault import OutcomeVault, StoredModel, _mesh_from_bytes, _mesh_to_bytes

from .conftest import edited

REFUSED = pickle.UnpicklingError


def curved(mesh, order):
    mesh = ngs.Mesh(mesh)
    mesh.Curve(order)
    return mesh


def second_order(ngmesh):
    ngmesh.SecondOrder()
    return ngs.Mesh(ngmesh)


def circle_spline():
    geometry = SplineGeometry()
    geometry.AddCircle((0, 0), 1, bc="rim")
    return geometry.GenerateMesh(maxh=0.4)


def triangle_without_geometry():
    mesh = meshing.Mesh(dim=2)
    points = [mesh.Add(meshing.MeshPoint(meshing.Pnt(x, y, 0))) for x, y in [(0, 0), (1, 0), (0, 1)]]
    mesh.Add(meshing.Element2D(mesh.AddRegion("plate", dim=2), points))
    return ngs.Mesh(mesh)


# The calibration set: every kind of mesh a model of the library is built on.
CALIBRATION = {
    "occ plane": lambda: ngs.Mesh(OCCGeometry(unit_square.shape, dim=2).GenerateMesh(maxh=0.4)),
    "occ solid": lambda: ngs.Mesh(OCCGeometry(Box(Pnt(0, 0, 0), Pnt(1, 1, 1))).GenerateMesh(maxh=0.5)),
    "occ curved solid": lambda: curved(OCCGeometry(Sphere(Pnt(0, 0, 0), 1)).GenerateMesh(maxh=0.6), 3),
    "occ surface in space": lambda: ngs.Mesh(OCCGeometry(Rectangle(1, 1).Face(), dim=3).GenerateMesh(maxh=0.4)),
    "2d spline": lambda: ngs.Mesh(spline_square.GenerateMesh(maxh=0.4)),
    "2d spline curved": lambda: curved(circle_spline(), 2),
    "csg": lambda: ngs.Mesh(unit_cube.GenerateMesh(maxh=0.5)),
    "csg second order": lambda: second_order(unit_cube.GenerateMesh(maxh=0.5)),
    "no geometry": triangle_without_geometry,
    "empty, no geometry": lambda: ngs.Mesh(meshing.Mesh(dim=3)),
}


def counts(mesh):
    return (mesh.dim, mesh.ne, mesh.nv, mesh.nedge, mesh.GetNE(ngs.BND))


@pytest.mark.parametrize("kind", CALIBRATION)
def test_every_real_mesh_stream_reads_back(kind):
    mesh = CALIBRATION[kind]()
    data = _mesh_to_bytes(mesh)
    assert data == pickle.dumps(mesh.ngmesh, protocol=4)
    again = _mesh_from_bytes(data)
    assert counts(again) == counts(mesh)
    if mesh.nv:
        assert np.array_equal(again.ngmesh.Coordinates(), mesh.ngmesh.Coordinates())
    if mesh.ne:
        # Curved elements come back: the volume is the same to rounding.
        volume = lambda m: ngs.Integrate(1, m)  # noqa: E731
        assert volume(again) == pytest.approx(volume(mesh), rel=1e-12)


def stream(*parts):
    """A protocol-4 pickle from raw opcodes; a text part is written as SHORT_BINUNICODE."""
    out = b"\x80\x04"
    for part in parts:
        if isinstance(part, str):
            raw = part.encode()
            out += b"\x8c" + bytes([len(raw)]) + raw
        else:
            out += part
    return out


MESH = ("netgen.libngpy._meshing", "Mesh")
OCC = ("netgen.libngpy._NgOCC", "OCCGeometry")
NEW = b"\x93)\x81"  # STACK_GLOBAL, EMPTY_TUPLE, NEWOBJ
STATE = b"](C\x01xe\x85b"  # EMPTY_LIST, MARK, SHORT_BINBYTES 'x', APPENDS, TUPLE1, BUILD


@pytest.mark.parametrize(
    "data, message",
    [
        (stream("collections", "OrderedDict", NEW, b"."),
         "Refusing to load collections.OrderedDict from a result file's mesh"),
        (stream("os", "system", b"\x93", "echo hi", b"\x85R."), "Refusing to load os.system from a result file's mesh"),
        (stream(*OCC, b"\x93", "/etc/passwd", b"\x85R."), "a tuple of something other than a list at byte 52"),
        (stream(*OCC, b"\x93(", "/etc/passwd", b"tR."), "opcode 0x74 at byte 53"),
        (stream(*MESH, b"(", "x", b"t\x81."), "opcode 0x74"),
        (stream(*MESH, "x", b"\x85\x81."), "a tuple of something other than a list"),
        (stream(*MESH, NEW, STATE, STATE, b"."), "BUILD of something other than a new object's state"),
        (stream(*MESH, NEW, b"]" b"(", "text", b"e\x85b."), "a list item that is no byte string or mesh object"),
        (stream(*MESH, NEW, b"h\x00."), "opcode BINGET"),
        (stream(*OCC, NEW, STATE, b"."), "a stream that does not end in one mesh"),
        (stream(*MESH, NEW, b"."), "a stream that does not end in one mesh"),
        (stream(*MESH, NEW, STATE), "a stream without its end marker"),
        (stream(*MESH, NEW, b"B\xff\x00\x00\x00ab"), "a truncated string"),
        (stream(b"\x93."), "STACK_GLOBAL without a module and a class name"),
        (b"cos\nsystem\n(S'echo hi'\ntR.", "opcode GLOBAL at byte 0"),
        (b"\x80\x04\x8c\x01\xff\x8c\x01M\x93)\x81.", "Refusing to load \\xff.M from a result file's mesh"),
    ],
    ids=["other class", "other function", "allowed class called", "allowed class called with TUPLE",
         "arguments to NEWOBJ", "tuple of text as arguments", "state set twice", "text in the state",
         "memo read", "geometry at the top", "mesh without state", "no end marker",
         "truncated bytes", "names missing", "protocol 0 global", "name not UTF-8"],
)
def test_streams_outside_the_mesh_grammar_are_refused(data, message):
    with pytest.raises(REFUSED, match="^Refusing to load") as raised:
        _mesh_from_bytes(data)
    assert message in str(raised.value)


def test_a_well_formed_stream_of_raw_opcodes_passes_the_scan():
    # A mesh without geometry, as Netgen writes it, but with an empty archive: the scan lets it
    # through and Netgen itself refuses the archive.
    data = stream(*MESH, NEW, b"](Ne\x85b.")
    with pytest.raises(Exception) as raised:
        _mesh_from_bytes(data)
    assert not isinstance(raised.value, REFUSED)


@pytest.mark.parametrize(
    "module, name, allowed",
    [
        ("collections", "OrderedDict", False),
        ("netgen.libngpy._meshing", "Mesh", True),
        ("netgen.libngpy._NgOCC", "OCCGeometry", True),
        ("netgen.libngpy._geom2d", "SplineGeometry", True),
        ("netgen.libngpy._csg", "CSGeometry", True),
        ("netgen.libngpy._stl", "STLGeometry", False),
        ("builtins", "eval", False),
    ],
)
def test_the_unpickler_resolves_only_the_allowed_classes(module, name, allowed):
    import io

    unpickler = outcome_vault._MeshUnpickler(io.BytesIO(b""))
    assert isinstance(unpickler, pickle.Unpickler)
    if allowed:
        assert unpickler.find_class(module, name) is getattr(sys.modules[module], name)
    else:
        with pytest.raises(REFUSED, match=f"^Refusing to load {module}.{name} from a result file's mesh$"):
            unpickler.find_class(module, name)
    assert outcome_vault._ALLOWED_MESH_CLASSES == frozenset(
        {("netgen.libngpy._meshing", "Mesh"), ("netgen.libngpy._NgOCC", "OCCGeometry"),
         ("netgen.libngpy._geom2d", "SplineGeometry"), ("netgen.libngpy._csg", "CSGeometry")})


# ------------------------------------------------------------------------------------------------
# A geometry read from a path named in the file


class GeometryFromPath:
    """Pickles as `OCCGeometry(path)`: an allowed class called with a path from the file."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (OCCGeometry, (self.path,))


def run_watching(code, canary, timeout=60):
    """Runs `code` in a child process; also reports whether the child opened the FIFO `canary`
    (a reader blocks in open() until a writer comes, which this loop offers)."""
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    opened, deadline = False, time.monotonic() + timeout
    while child.poll() is None and time.monotonic() < deadline:
        try:
            fd = os.open(canary, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.01)
            continue
        opened = True
        os.close(fd)
    _, err = child.communicate(timeout=timeout)
    return opened, child.returncode, err


@pytest.fixture
def canary(tmp_path):
    path = tmp_path / "canary.step"
    os.mkfifo(path)
    return path


@pytest.fixture
def tampered_file(tmp_path, canary, plate_model):
    """A valid result file whose mesh stream is replaced by one that reads `canary`."""
    import h5py

    path = tmp_path / "tampered.h5"
    OutcomeVault().save(path, plate_model.sim_deck, plate_model.mesh, plate_model.fes, {})
    data = pickle.dumps(GeometryFromPath(str(canary)), protocol=4)
    with edited(path) as f:
        del f["meshes/main"]
        f["meshes"].create_dataset("main", data=np.frombuffer(data, dtype=np.uint8))
    return path, data


def test_the_crafted_stream_really_opens_its_path(tampered_file, canary):
    _, data = tampered_file
    opened, code, err = run_watching(
        f"import pickle, netgen.occ; pickle.loads({data!r})", canary)
    assert opened and code != 0 and "OCC geometry" in err


@pytest.mark.parametrize("operation", ["load", "load_model", "load_models"])
def test_a_mesh_stream_calling_a_class_with_a_path_is_refused_unopened(tampered_file, canary, operation):
    path, _ = tampered_file
    opened, code, err = run_watching(
        "import pickle\n"
        "from vantle.services.outcome_vault import OutcomeVault\n"
        "try:\n"
        f"    OutcomeVault().{operation}({str(path)!r})\n"
        "except pickle.UnpicklingError as error:\n"
        "    print(error, file=__import__('sys').stderr)\n"
        "    raise SystemExit(3)\n",
        canary)
    assert not opened
    assert code == 3, err
    assert "Refusing to load a result file's mesh" in err


def test_a_mesh_of_a_geometry_the_reader_refuses_is_saved_listed_and_refused_on_loading(tmp_path, plate_model):
    import netgen.stl

    from vantle.enums import StudyType
    from vantle.models.run_outcome import StaticResult
    from vantle.models.study import Study
    from vantle.models.study_settings import StaticStudySettings
    from vantle.services.outcome_vault import StoredStudy

    solid = Box(Pnt(0, 0, 0), Pnt(1, 1, 1))
    OCCGeometry(solid).GenerateMesh(maxh=0.6).Export(str(tmp_path / "box.stl"), "STL Format")
    mesh = ngs.Mesh(netgen.stl.STLGeometry(str(tmp_path / "box.stl")).GenerateMesh(maxh=0.6))
    fes = ngs.H1(mesh, order=1)
    gf = ngs.GridFunction(fes)
    gf.Set(ngs.x + 2 * ngs.y)
    study = StoredStudy(Study("s", StudyType.STATIC, StaticStudySettings()), StaticResult(gridfunction=gf, residual_norm=0.5))
    target = tmp_path / "results.h5"
    vault = OutcomeVault()
    vault.save_models(target, {"main": plate_model.mesh, "stl": mesh},
                      {"plate": StoredModel(plate_model.sim_deck, plate_model.fes),
                       "box": StoredModel(plate_model.sim_deck, fes, {"s": study}, mesh_key="stl")})
    assert vault.list_meshes(target) == ["main", "stl"] and vault.list_models(target) == ["box", "plate"]
    assert vault.read_model_setup(target, "box") == (plate_model.sim_deck, "stl")
    assert vault.list_studies(target, "box")["s"].n_steps == 1
    assert np.array_equal(vault.read_vectors(target, "s", model_key="box"), [gf.vec.FV().NumPy()])
    # Loading the model on the other mesh works; loading that mesh is refused unread.
    assert vault.load(target, "plate").mesh.ne == plate_model.mesh.ne
    message = r"^Refusing to load netgen\.libngpy\._stl\.STLGeometry from a result file's mesh$"
    for load in (lambda: vault.load(target, "box"), lambda: vault.load_model(target, "box"),
                 lambda: vault.load_models(target)):
        with pytest.raises(REFUSED, match=message):
            load()


# ------------------------------------------------------------------------------------------------
# Fuzzing the scan: a few thousand streams near the grammar and mutations of a real one


FUZZ = r'''
import pickle, pickletools, random, sys
import ngsolve as ngs
from netgen.occ import OCCGeometry, unit_square
from vantle.services import outcome_vault as vault

class Reached(Exception):
    """The scan let the stream through to the unpickler (a stub here: nothing is built)."""

class Stub:
    def __init__(self, stream):
        pass
    def load(self):
        raise Reached()

vault._MeshUnpickler = Stub
real = vault._mesh_to_bytes(ngs.Mesh(OCCGeometry(unit_square.shape, dim=2).GenerateMesh(maxh=0.5)))

def text(s):
    raw = s.encode()
    return b"\x8c" + bytes([len(raw)]) + raw

MESH = text("netgen.libngpy._meshing") + text("Mesh")
OCC = text("netgen.libngpy._NgOCC") + text("OCCGeometry")
TOKENS = [MESH, OCC, text("os") + text("system"), text("/etc/passwd"), b"\x93", b")", b"\x81",
          b"]", b"(", b"e", b"a", b"\x85", b"b", b".", b"N", b"C\x01x", b"R", b"t", b"h\x00",
          b"\x94", b"\x95" + bytes(8), b"\x92", b"o", b"cos\nsystem\n"]
TEMPLATE = [MESH, b"\x93)\x81", b"](", OCC, b"\x93)\x81", b"](C\x01xe\x85b", b"C\x01xe\x85b", b"."]
CALLS = {"REDUCE", "GLOBAL", "INST", "OBJ", "NEWOBJ_EX", "BINGET", "LONG_BINGET", "GET", "EXT1",
         "EXT2", "EXT4", "PERSID", "BINPERSID", "TUPLE", "TUPLE2", "TUPLE3"}
ALLOWED = {("netgen.libngpy._meshing", "Mesh"), ("netgen.libngpy._NgOCC", "OCCGeometry")}

def outcome(data):
    try:
        vault._mesh_from_bytes(data)
    except Reached:
        return "accepted"
    except pickle.UnpicklingError as error:
        assert str(error).startswith("Refusing to load"), error
        return "refused"
    raise AssertionError("neither refused nor handed on")

def check_accepted(data):
    names = []
    for op, arg, _ in pickletools.genops(data):
        assert op.name not in CALLS, op.name
        if op.name == "SHORT_BINUNICODE":
            names.append(arg)
        if op.name == "STACK_GLOBAL":
            assert tuple(names[-2:]) in ALLOWED, names[-2:]

rng = random.Random(20261214)
counts = {"accepted": 0, "refused": 0}
for case in range(int(sys.argv[1])):
    kind = case % 3
    if kind == 0:
        tokens = [rng.choice(TOKENS) for _ in range(rng.randint(1, 30))]
    elif kind == 1:
        tokens = list(TEMPLATE)
        for _ in range(rng.randint(0, 2)):
            spot = rng.randrange(len(tokens) + 1)
            choice = rng.random()
            if choice < 0.4 and spot < len(tokens):
                del tokens[spot]
            elif choice < 0.7 and spot < len(tokens):
                tokens[spot] = rng.choice(TOKENS)
            else:
                tokens.insert(spot, rng.choice(TOKENS))
    data = b"\x80\x04" + b"".join(tokens) if kind < 2 else bytearray(real)
    if kind == 2:
        for _ in range(rng.randint(1, 3)):
            spot = rng.randrange(min(len(data), 160))
            data[spot] = rng.randrange(256)
        data = bytes(data[: rng.choice([len(data), rng.randrange(len(data))])])
    result = outcome(data)
    counts[result] += 1
    if result == "accepted" and kind < 2:
        check_accepted(data)
assert outcome(real) == "accepted"
assert outcome(b"\x80\x04" + b"".join(TEMPLATE)) == "accepted"
print(counts["accepted"], counts["refused"])
'''


def test_fuzzed_streams_are_refused_or_follow_the_grammar():
    done = subprocess.run([sys.executable, "-c", FUZZ, "3000"], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    accepted, refused = map(int, done.stdout.split())
    assert accepted > 0 and refused > 0 and accepted + refused == 3000
