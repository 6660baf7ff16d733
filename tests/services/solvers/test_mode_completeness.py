"""The modes nearest a shift against dense references (scipy.linalg.eigh on the assembled free-DOF
matrices): every member of a repeated eigenvalue, answers checked against their own scale, and
modes that are M-orthonormal. ARPACK starts from another random vector every run, so each case
runs a few times."""
import logging
import math
import re

import ngsolve as ngs
import numpy as np
import pytest
import scipy.linalg
import scipy.sparse.linalg

from vantle.enums import FemDimension
from vantle.models.study_settings import ModalStudySettings
from vantle.services import mode_finder as mf
from vantle.services.equation_builder import EquationBuilder
from vantle.services.mode_finder import ModeFinder

LOGGER = "vantle.services.mode_finder"
RUNS = 3

pytestmark = pytest.mark.skipif("pardiso" not in ngs.la.GetAvailableSolvers(),
                                reason="the count needs MKL (the pardiso extra)")


class Problem:
    """A model on its space, with the dense free-DOF K and M and every eigenvalue."""

    def __init__(self, model, fes):
        self.model, self.fes = model, fes
        forms = EquationBuilder().build_forms(model, fes)
        free = np.array(fes.FreeDofs(), dtype=bool)
        k = forms.bilinear_form.Assemble().mat
        m = ModeFinder._mass_form(model, fes).Assemble().mat
        self.free = free
        self.stiffness = mf._free_dof_csr(k, free).toarray()
        self.mass = mf._free_dof_csr(m, free).toarray()
        self.eigenvalues = scipy.linalg.eigh(self.stiffness, self.mass, eigvals_only=True)

    def nearest(self, shift, count):
        order = np.argsort(np.abs(self.eigenvalues - shift), kind="stable")
        return np.sort(self.eigenvalues[order[:count]])

    def solve(self, **settings):
        forms = EquationBuilder().build_forms(self.model, self.fes)
        return ModeFinder().solve(self.model, self.fes, forms, ModalStudySettings(**settings))

    def vectors(self, result):
        return np.column_stack([mode.vec.FV().NumPy()[self.free] for mode in result.eigenvectors])


def _model(formulation, parameters, laws=(), dimension=FemDimension.DIM_2D):
    from vantle.models.physics_recipe import PhysicsRecipe
    from vantle.models.sim_deck import SimDeck

    return SimDeck(dimension=dimension, edge_laws=list(laws),
                   formulation=PhysicsRecipe(formulation_type=formulation, parameters=parameters))


def hexagonal_disc(rings):
    """A unit disc (a polygon of 6 rings of points) meshed with exact 6-fold rotational symmetry:
    its eigenvalues of the two-dimensional representations are exact pairs."""
    from netgen.csg import Pnt
    from netgen.meshing import Element1D, Element2D, FaceDescriptor, Mesh, MeshPoint

    mesh = Mesh(dim=2)
    mesh.Add(FaceDescriptor(surfnr=1, domin=1, bc=1))
    mesh.SetMaterial(1, "disc")
    rings_of_points = [[mesh.Add(MeshPoint(Pnt(0, 0, 0)))]]
    for i in range(1, rings + 1):
        angles = [2 * math.pi * j / (6 * i) for j in range(6 * i)]
        rings_of_points.append([mesh.Add(MeshPoint(Pnt(i / rings * math.cos(a),
                                                       i / rings * math.sin(a), 0)))
                                for a in angles])
    for i in range(1, rings + 1):
        inner, outer = rings_of_points[i - 1], rings_of_points[i]
        for sector in range(6):
            b = [outer[(sector * i + k) % (6 * i)] for k in range(i + 1)]
            if i == 1:
                mesh.Add(Element2D(1, [b[0], b[1], inner[0]]))
                continue
            a = [inner[(sector * (i - 1) + k) % (6 * (i - 1))] for k in range(i)]
            for k in range(i):
                mesh.Add(Element2D(1, [b[k], b[k + 1], a[k]]))
            for k in range(i - 1):
                mesh.Add(Element2D(1, [a[k], b[k + 1], a[k + 1]]))
    rim = rings_of_points[-1]
    for j in range(len(rim)):
        mesh.Add(Element1D([rim[j], rim[(j + 1) % len(rim)]], index=1))
    mesh.SetBCName(0, "rim")
    return ngs.Mesh(mesh)


def _clamped_disc(is_complex):
    from vantle.models.edge_law import EdgeLaw
    from vantle.enums import EdgeLawType
    from vantle.models.recipe_settings import HelmholtzParameters

    model = _model("helmholtz", HelmholtzParameters(wave_speed=1.0),
                   [EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="rim")])
    return Problem(model, ngs.H1(hexagonal_disc(7), order=2, dirichlet="rim", complex=is_complex))


@pytest.fixture(scope="module")
def clamped_disc():
    return _clamped_disc(False)


@pytest.fixture(scope="module")
def complex_clamped_disc():
    """The same disc on a complex space: counted through the real form of the pencil."""
    return _clamped_disc(True)


def _built(desk, geometry):
    from vantle.managers.deck_keeper import DeckKeeper

    managed = DeckKeeper().build_model(desk.build(), geo=geometry)
    return Problem(managed.sim_deck, managed.fes)


@pytest.fixture(scope="module")
def free_square_plate():
    from netgen.occ import Rectangle
    from vantle.facades.plate_desk import PlateDesk
    from vantle.models.grid_spec import GridSpec

    return _built(PlateDesk("free plate", grid_spec=GridSpec(maxh=0.25)), Rectangle(1, 1).Face())


@pytest.fixture(scope="module")
def free_cube():
    from netgen.occ import Box, Pnt
    from vantle.facades.solid_desk import SolidDesk
    from vantle.models.grid_spec import GridSpec

    desk = SolidDesk("free cube", order=2, grid_spec=GridSpec(maxh=0.5))
    return _built(desk, Box(Pnt(0, 0, 0), Pnt(1, 1, 1)))


def _pairs(values):
    """The indices i of repeated eigenvalues: values[i] and values[i + 1] one to 1e-8."""
    return [i for i in range(len(values) - 1)
            if abs(values[i + 1] - values[i]) <= 1e-8 * abs(values[i + 1])]


def assert_nearest(problem, result, shift, count):
    expected = problem.nearest(shift, count)
    scale = max(abs(expected).max(), 1.0)
    assert np.abs(np.array(result.eigenvalues) - expected).max() <= 1e-6 * scale, (
        result.eigenvalues, expected)


@pytest.mark.parametrize("case, num_modes, shift_of", [
    ("clamped_disc", 40, lambda values: 0.0),
    # about ten times the sixth elastic eigenvalue: three rigid-body modes come first
    ("free_square_plate", 6, lambda values: 10 * values[3 + 5]),
    ("free_cube", 7, lambda values: 10 * values[6 + 5]),
    ("free_cube", 40, lambda values: 0.0),
    # far below a repeated pair: the operator hardly tells it from the next mode
    ("clamped_disc", 3, lambda values: -1000 * values[0]),
], ids=["disc-40-about-0", "square-plate-above", "cube-above", "cube-40-about-0", "pair-far-below"])
def test_the_modes_nearest_the_shift_are_the_dense_ones(request, logged, case, num_modes,
                                                        shift_of):
    problem = request.getfixturevalue(case)
    shift = shift_of(problem.eigenvalues)
    if case == "clamped_disc":
        assert _pairs(problem.eigenvalues[:40])  # the mesh's symmetry makes exact pairs
    for _ in range(RUNS):
        result = problem.solve(num_modes=num_modes, shift=shift)
        assert_nearest(problem, result, shift, num_modes)
    assert logged(LOGGER, logging.WARNING) == []


@pytest.fixture
def first_search_misses(monkeypatch):
    """eigsh whose first search about the shift returns one member of the repeated eigenvalue at
    `missed` (a position among the nearest) and the next mode in its place."""
    real = mf.eigsh
    missed = []

    def missing(*args, **kwargs):
        if "v0" in kwargs or not missed:
            return real(*args, **kwargs)
        kwargs["k"] += 1
        values, vectors = real(*args, **kwargs)
        order = np.argsort(np.abs(values - kwargs["sigma"]), kind="stable")
        kept = np.delete(order, missed.pop())
        return values[kept], vectors[:, kept]

    monkeypatch.setattr(mf, "eigsh", missing)
    return missed


@pytest.mark.parametrize("case, share", [
    ("clamped_disc", 0.4), ("clamped_disc", 0.65), ("clamped_disc", 0.95),
    ("complex_clamped_disc", 0.95),
])
def test_a_member_of_a_pair_that_arpack_missed_is_found(request, logged, first_search_misses,
                                                        case, share):
    # The missed member at about this share of the reach: the sample it replaces saw it only
    # when it was much nearer the shift than the farthest mode found.
    clamped_disc = request.getfixturevalue(case)
    values = clamped_disc.eigenvalues
    pairs = _pairs(values[:40])
    at = min(pairs, key=lambda i: abs(values[i + 1] / values[i + 4] - share))
    num_modes = at + 1 + 4
    for _ in range(RUNS):
        first_search_misses.append(at + 1)
        result = clamped_disc.solve(num_modes=num_modes)
        assert_nearest(clamped_disc, result, 0.0, num_modes)
    assert logged(LOGGER, logging.WARNING) == []


def test_a_miss_the_searches_cannot_mend_is_said(clamped_disc, logged, monkeypatch):
    real = mf.eigsh

    def first_search_only(*args, **kwargs):
        if "v0" in kwargs:
            raise scipy.sparse.linalg.ArpackNoConvergence("no convergence", [], [])
        kwargs["k"] += 1
        values, vectors = real(*args, **kwargs)
        kept = np.delete(np.argsort(values), 2)
        return values[kept], vectors[:, kept]

    monkeypatch.setattr(mf, "eigsh", first_search_only)
    result = clamped_disc.solve(num_modes=4)
    assert result.num_converged == 4
    (warning,) = logged(LOGGER, logging.WARNING)
    assert warning.getMessage() == (
        "Could not establish that the 4 modes found about the shift 0.0 are the 4 nearest it: the "
        "search with the found modes projected out failed; members of a repeated eigenvalue may "
        "be missing")


# ---------------------------------------------------------------------------------------------
# Shifts far from every mode


def _warned_inaccurate(records):
    return any("do not satisfy K x = lambda M x" in r.getMessage() for r in records)


@pytest.mark.parametrize("case, rigid, lambda1s", [
    ("free_cube", 6, -1e6),
    ("clamped_disc", 0, 1e15),
    ("clamped_disc", 0, -1e15),
], ids=["cube-1e6-below", "disc-1e15", "disc-minus-1e15"])
def test_a_shift_far_from_every_mode_is_right_or_said(request, caplog, case, rigid, lambda1s):
    problem = request.getfixturevalue(case)
    lowest = problem.eigenvalues[rigid]
    shift = lambda1s * lowest if abs(lambda1s) < 1e10 else lambda1s
    count = rigid or 3
    caplog.set_level(logging.DEBUG)
    for _ in range(RUNS):
        caplog.clear()
        result = problem.solve(num_modes=count, shift=shift)
        found = np.array(result.eigenvalues)
        expected = problem.nearest(shift, count)
        scale = max(np.abs(found).max(), lowest)
        right = np.abs(found - expected).max() <= 1e-3 * scale
        warnings = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
        # Each pair is checked against its own scale, whatever else is said.
        assert right or _warned_inaccurate(warnings), (found, expected)


# ---------------------------------------------------------------------------------------------
# M-orthonormal modes


@pytest.fixture(scope="module", params=[0.5, 0.2], ids=["cube-room", "tiny-cube-room"])
def rigid_cube_room(request):
    from netgen.occ import Box, OCCGeometry, Pnt
    from vantle.models.recipe_settings import HelmholtzParameters

    side = request.param
    mesh = ngs.Mesh(OCCGeometry(Box(Pnt(0, 0, 0), Pnt(side, side, side))).GenerateMesh(
        maxh=side / 2))
    model = _model("helmholtz", HelmholtzParameters(wave_speed=343.0),
                   dimension=FemDimension.DIM_3D)
    return Problem(model, ngs.H1(mesh, order=2, complex=True))


@pytest.mark.parametrize("eigensolver", ["ngsolve", "scipy"])
def test_modes_of_a_complex_space_are_m_orthonormal(rigid_cube_room, eigensolver):
    # The constant mode, then the triple (1, 0, 0), (0, 1, 0), (0, 0, 1) of the cube.
    for _ in range(RUNS):
        result = rigid_cube_room.solve(num_modes=7, eigensolver=eigensolver)
        x = rigid_cube_room.vectors(result)
        gram = x.conj().T @ rigid_cube_room.mass @ x
        assert np.abs(gram - np.eye(7)).max() < 1e-10
        expected = rigid_cube_room.nearest(0.0, 7)
        assert np.abs(np.array(result.eigenvalues) - expected).max() <= 1e-6 * expected.max()


# ---------------------------------------------------------------------------------------------
# Without MKL


WITHOUT_MKL_CHILD = """
import ctypes.util, importlib.metadata, json, logging, sys
import ngsolve
found = importlib.metadata.distribution

def without_mkl(name):
    if name == "mkl":
        raise importlib.metadata.PackageNotFoundError(name)
    return found(name)

importlib.metadata.distribution = without_mkl
ctypes.util.find_library = lambda name: None
sys.path.insert(0, %r)
import numpy as np
import test_mode_completeness as t
from vantle.enums import EdgeLawType
from vantle.models.edge_law import EdgeLaw
from vantle.models.recipe_settings import HelmholtzParameters

lines = []
class Lines(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())
logging.getLogger("vantle.services.mode_finder").addHandler(Lines())
model = t._model("helmholtz", HelmholtzParameters(wave_speed=1.0),
                 [EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="rim")])
disc = t.Problem(model, ngsolve.H1(t.hexagonal_disc(7), order=2, dirichlet="rim"))
# How far each value found lies from the nearest eigenvalue, relative to the largest wanted.
errors = []
for _ in range(3):
    found = np.array(disc.solve(num_modes=10).eigenvalues)
    gaps = np.abs(found[:, None] - disc.eigenvalues[None, :]).min(axis=1)
    errors.append(float(gaps.max() / disc.nearest(0.0, 10)[-1]))
print(json.dumps({"errors": errors, "lines": lines}))
"""


def test_without_mkl_the_sample_stands_and_says_nothing_more(run_child):
    # Without MKL nothing proves the count: the sample of a few solves stands (it can miss a
    # member of a pair nearly as far as the farthest mode found, which the guide says), and no
    # line is added for the missing extra.
    import json
    from pathlib import Path

    out = json.loads(run_child(WITHOUT_MKL_CHILD % str(Path(__file__).parent), timeout=300)
                     .splitlines()[-1])
    assert max(out["errors"]) <= 1e-8  # eigenvalues of the problem, whichever were found
    assert not any("inertia" in line or "pardiso" in line.lower() for line in out["lines"])


# ---------------------------------------------------------------------------------------------
# Both eigen-solver paths count and complete their sets


@pytest.fixture(scope="module")
def real_cube_room():
    from netgen.occ import Box, OCCGeometry, Pnt
    from vantle.models.recipe_settings import HelmholtzParameters

    mesh = ngs.Mesh(OCCGeometry(Box(Pnt(0, 0, 0), Pnt(0.5, 0.5, 0.5))).GenerateMesh(maxh=0.25))
    model = _model("helmholtz", HelmholtzParameters(wave_speed=343.0),
                   dimension=FemDimension.DIM_3D)
    return Problem(model, ngs.H1(mesh, order=2))


@pytest.mark.parametrize("eigensolver", ["ngsolve", "scipy"])
@pytest.mark.parametrize("case, num_modes", [
    ("clamped_disc", 40), ("free_cube", 40), ("real_cube_room", 7),
])
def test_every_path_finds_every_member_about_0(request, logged, eigensolver, case, num_modes):
    problem = request.getfixturevalue(case)
    for _ in range(RUNS):
        result = problem.solve(num_modes=num_modes, eigensolver=eigensolver)
        assert_nearest(problem, result, 0.0, num_modes)
    assert logged(LOGGER, logging.WARNING) == []


@pytest.fixture
def asked(monkeypatch):
    """The number of vectors each eigsh call asked for, in order."""
    real = mf.eigsh
    counts = []

    def recording(*args, **kwargs):
        counts.append(kwargs["k"])
        return real(*args, **kwargs)

    monkeypatch.setattr(mf, "eigsh", recording)
    return counts


@pytest.mark.parametrize("eigensolver", ["ngsolve", "scipy"])
def test_the_search_for_a_missed_member_asks_for_more_than_it(real_cube_room, logged,
                                                              first_search_misses, asked,
                                                              eigensolver):
    # The triple at the cube's first mode, one member dropped from the first search: one search
    # more, for more vectors than the one missing, finds it. Its cost is bounded: the operator let
    # go for the count made again, one about a shift moved off the room's mode at 0, and four
    # counts (the two points of the first bounds, the upper one of the tighter bounds, the inner
    # one of the tie check); a count at a point already counted, or the count that sent the
    # search, is not factorised again.
    for _ in range(RUNS):
        asked.clear()
        first_search_misses.append(2)
        result = real_cube_room.solve(num_modes=7, eigensolver=eigensolver)
        assert_nearest(real_cube_room, result, 0.0, 7)
        assert asked[1:] == [3]
    assert logged(LOGGER, logging.WARNING) == []
    costs = [r.getMessage() for r in logged(LOGGER, logging.INFO)]
    said = re.compile(r"The first search about the shift 0\.0 missed some of the 7 modes nearest "
                      r"it: 1 further eigsh call and ([0-9]+) further factorisations found them$")
    assert len(costs) == RUNS and all(said.match(cost) for cost in costs)
    assert all(int(said.match(cost)[1]) <= 6 for cost in costs)


def test_the_searches_about_a_far_shift_are_bounded_and_said(free_cube, caplog, asked):
    # So far below the modes that the shift-inverted operator hardly tells them apart: the count
    # cannot be met, and the searches stop after a bounded few, each asking for what the count
    # says is missing (at most num_modes) and two more, with their cost said.
    caplog.set_level(logging.INFO)
    shift = -1e6 * free_cube.eigenvalues[6]
    result = free_cube.solve(num_modes=12, shift=shift)
    assert result is not None
    assert len(asked) <= 4 and all(k <= 12 + 2 for k in asked[1:])
    records = [r for r in caplog.records if r.name == LOGGER]
    if len(asked) > 1:
        calls = f"{len(asked) - 1} further eigsh call{'s' if len(asked) > 2 else ''} and "
        assert any(r.levelno == logging.INFO and calls in r.getMessage() for r in records)
    assert not any("np.float64" in r.getMessage() for r in records)
