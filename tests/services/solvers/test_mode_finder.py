"""Modal solve service: both eigen paths against closed-form modes, the shift, the free-DOF
operator, the statistics stages and the guarded failures."""
import json
import logging
import math
import re

import ngsolve as ngs
import numpy as np
import pytest
import scipy.sparse.linalg
from netgen.occ import OCCGeometry, Rectangle

from vantle.enums import FemDimension
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PlateParameters
from vantle.models.run_outcome import ModalResult
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import ModalStudySettings
from vantle.physics.plate import plate_function_space
from vantle.services import mode_finder as mf
from vantle.services.basis_factory import BasisFactory
from vantle.services.equation_builder import EquationBuilder
from vantle.services.mode_finder import ModeFinder, ModeFinderProtocol, _FreeDofOperator
from vantle.services.operator_sets import AssembledForms

LOGGER = "vantle.services.mode_finder"
FAILED = "Error solving eigenproblem: %s"
SPEED = 343.0
ROOM_MODES = [1.0, 4.0, 5.0, 8.0, 9.0]  # omega^2 / (c pi)^2 = m^2 + (n / 0.5)^2


@pytest.fixture(scope="module")
def room_problem(room):
    """The 1 x 0.5 room with p = 0 at x = 0 and x = 1, on a real or complex space."""

    def make(is_complex=False, *laws):
        from vantle.enums import EdgeLawType
        from vantle.models.edge_law import EdgeLaw
        from vantle.models.recipe_settings import HelmholtzParameters

        model = SimDeck(
            dimension=FemDimension.DIM_2D,
            formulation=PhysicsRecipe(formulation_type="helmholtz",
                                      parameters=HelmholtzParameters(wave_speed=SPEED)),
            edge_laws=[EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="fixed"), *laws],
        )
        fes = ngs.H1(room, order=3, dirichlet="fixed", complex=is_complex)
        return model, fes, EquationBuilder().build_forms(model, fes)

    return make


def scaled(eigenvalues):
    return np.array(eigenvalues) / (SPEED * math.pi) ** 2


def fixed_values(fes, gridfunction):
    return gridfunction.vec.FV().NumPy()[~np.array(fes.FreeDofs(), dtype=bool)]


# ---------------------------------------------------------------------------------------------
# Closed forms


@pytest.mark.parametrize("eigensolver", ["ngsolve", "scipy"])
@pytest.mark.parametrize("is_complex", [False, True])
def test_room_modes_on_both_paths(room_problem, eigensolver, is_complex):
    model, fes, forms = room_problem(is_complex)
    result = ModeFinder().solve(model, fes, forms,
                                ModalStudySettings(num_modes=5, eigensolver=eigensolver))
    assert isinstance(result, ModalResult)
    assert scaled(result.eigenvalues) == pytest.approx(ROOM_MODES, rel=5e-3)
    assert result.eigenvalues == sorted(result.eigenvalues)
    assert all(type(value) is float for value in result.eigenvalues)
    assert result.num_converged == len(result.eigenvectors) == 5
    for mode in result.eigenvectors:
        assert mode.space is fes
        assert not fixed_values(fes, mode).any()
    # The first mode is sin(pi x), constant across the room.
    first = result.eigenvectors[0]
    ratio = first(fes.mesh(0.5, 0.1)) / first(fes.mesh(0.25, 0.4))
    assert ratio == pytest.approx(1 / math.sin(math.pi / 4), rel=1e-3)


# A strip 1 m x 0.05 m, p = 0 at x = 0 and rigid elsewhere: k^2 = ((n + 1/2) pi)^2. About the shift
# k^2 = 1757.2078284992253 (no eigenvalue: between n = 12 and 13) the LDL^T of K - shift M meets
# a pivot near zero in its elimination order, and solves far above rounding (docs/performance.md
# has the measurements, "Checked solves").
STRIP_SHIFT = 1757.2078284992253


@pytest.mark.parametrize("offered, accuracy, warned", [
    (None, 1e-4, False),
    # Without a pivoting inverse the unpivoted factorisation stands (3e-3 off): the warning says
    # what was tried, its backward error and what is missing, and blames neither shift nor supports.
    (["sparsecholesky"], 1e-2, True),
], ids=["pivoting-offered", "no-pivoting-offered"])
def test_a_shift_whose_factorisation_needs_pivoting(logged, monkeypatch, offered, accuracy, warned):
    if offered is not None:
        monkeypatch.setattr(ngs.la, "GetAvailableSolvers", lambda: offered)
    from vantle.enums import EdgeLawType
    from vantle.models.edge_law import EdgeLaw
    from vantle.models.recipe_settings import HelmholtzParameters
    from netgen.occ import X

    face = Rectangle(1.0, 0.05).Face()
    face.edges.Min(X).name = "inlet"
    mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.05))
    model = SimDeck(dimension=FemDimension.DIM_2D,
                    formulation=PhysicsRecipe(formulation_type="helmholtz",
                                              parameters=HelmholtzParameters(wave_speed=SPEED)),
                    edge_laws=[EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="inlet")])
    fes = ngs.H1(mesh, order=4, dirichlet="inlet")
    forms = EquationBuilder().build_forms(model, fes)
    settings = ModalStudySettings(num_modes=2, shift=STRIP_SHIFT * SPEED**2)
    result = ModeFinder().solve(model, fes, forms, settings)
    found = np.array(result.eigenvalues) / SPEED**2
    # The mesh's own error here is well within the tolerance; the unpivoted factorisation's was not
    # (docs/performance.md has the measurements).
    assert found == pytest.approx([(12.5 * math.pi) ** 2, (13.5 * math.pi) ** 2], rel=accuracy)
    assert logged(LOGGER) == []
    warnings = [w.getMessage() for w in logged(LOGGER, logging.WARNING)]
    if not warned:
        assert warnings == []
        return
    (text,) = warnings
    figure = re.search(r"by sparsecholesky, which does not pivot, solves with a backward error of "
                       r"([0-9.e+-]+), above 1e-12, and no pivoting inverse \(umfpack, pardiso\) is "
                       r"offered to factorise it again: the modes may be inaccurate$", text)
    assert figure and float(figure.group(1)) > 1e-6
    assert "eigenvalue" not in text and "supports" not in text and "even with pivoting" not in text


@pytest.mark.parametrize("shift, expected", [
    (7.9, [5.0, 8.0, 9.0]),  # nearest the fourth eigenvalue, 8
    (4.5, [4.0, 5.0]),  # between two: one on each side
    (-1000.0, [1.0, 4.0, 5.0]),  # so far below that the operator hardly tells them apart
])
def test_a_shift_returns_the_modes_nearest_it(room_problem, logged, shift, expected):
    model, fes, forms = room_problem()
    shift *= (SPEED * math.pi) ** 2
    settings = ModalStudySettings(num_modes=len(expected), shift=shift)
    result = ModeFinder().solve(model, fes, forms, settings)
    assert scaled(result.eigenvalues) == pytest.approx(expected, rel=5e-3)
    assert logged(LOGGER, logging.WARNING) == []


def test_the_scipy_path_looks_about_0(room_problem):
    model, fes, forms = room_problem()
    shift = 7.9 * (SPEED * math.pi) ** 2
    # The SciPy path always looks about 0.
    result = ModeFinder().solve(model, fes, forms,
                                ModalStudySettings(num_modes=3, shift=shift, eigensolver="scipy"))
    assert scaled(result.eigenvalues) == pytest.approx([1.0, 4.0, 5.0], rel=5e-3)


@pytest.mark.parametrize("host_type", ["", "umfpack"])
def test_the_stiffness_matrix_keeps_its_inverse_type(room_problem, host_type):
    # The unshifted path factorises K itself: the type the host gave K is what it keeps, so that
    # the host's own K.Inverse(freedofs) still gets it.
    model, fes, forms = room_problem()
    forms.bilinear_form.Assemble()
    stiffness = forms.bilinear_form.mat
    if host_type:
        stiffness.SetInverseType(host_type)
    before = stiffness.GetInverseType()
    assert ModeFinder().solve(model, fes, forms, ModalStudySettings(num_modes=2)) is not None
    assert forms.bilinear_form.mat.GetInverseType() == before


def test_a_lift_plays_no_part(room_problem, law):
    model, fes, forms = room_problem()
    model.edge_laws[0].value = 3.0
    lifted = EquationBuilder().build_forms(model, fes)
    assert lifted.dirichlet_lift is not None
    result = ModeFinder().solve(model, fes, lifted, ModalStudySettings(num_modes=2))
    assert scaled(result.eigenvalues) == pytest.approx([1.0, 4.0], rel=5e-3)
    assert not any(fixed_values(fes, mode).any() for mode in result.eigenvectors)


def test_an_all_neumann_cavity_has_its_constant_mode_at_zero(duct, helmholtz_model):
    fes = ngs.H1(duct, order=3)
    model = helmholtz_model()
    for eigensolver in ("ngsolve", "scipy"):
        forms = EquationBuilder().build_forms(model, fes)
        result = ModeFinder().solve(model, fes, forms,
                                    ModalStudySettings(num_modes=2, eigensolver=eigensolver))
        assert abs(scaled(result.eigenvalues)[0]) < 1e-8
        assert scaled(result.eigenvalues)[1] == pytest.approx(1.0, rel=1e-4)  # (c pi / L)^2


def test_plate_modes_match_the_simply_supported_closed_form():
    # Hard simple support on a thin square plate: Kirchhoff's omega_mn = pi^2 (m^2 + n^2) / a^2
    # sqrt(D / (rho t)), lowered by shear and rotary inertia to first order in (k t)^2 with
    # k^2 = pi^2 (m^2 + n^2) / a^2 (Mindlin).
    a, params = 1.0, PlateParameters(E=2.1e11, nu=0.3, thickness=0.01, density=7850.0)
    square = Rectangle(a, a).Face()
    edges = [f"e{i}" for i in range(4)]
    for edge, name in zip(square.edges, edges):
        edge.name = name
    mesh = ngs.Mesh(OCCGeometry(square, dim=2).GenerateMesh(maxh=0.15))
    space = plate_function_space(3, False)
    space.components[0].dirichlet_boundaries = list(edges)
    space.components[1].dirichlet_tangential = edges
    model = SimDeck(dimension=FemDimension.DIM_2D,
                    formulation=PhysicsRecipe(formulation_type="plate", parameters=params),
                    function_space=space)
    fes = BasisFactory.build_fespace(model.function_space, mesh, "plate")
    forms = EquationBuilder().build_forms(model, fes)
    result = ModeFinder().solve(model, fes, forms, ModalStudySettings(num_modes=4))
    rigidity = params.E * params.thickness**3 / (12 * (1 - params.nu**2))
    base = math.pi**2 / a**2 * math.sqrt(rigidity / (params.density * params.thickness))
    soft = 1 + 2 / (params.shear_correction * (1 - params.nu))
    expected = [(base * n) ** 2 * (1 - math.pi**2 * n / a**2 * params.thickness**2 / 12 * soft)
                for n in (2, 5, 5, 8)]
    assert result.eigenvalues == pytest.approx(expected, rel=2e-3)


# ---------------------------------------------------------------------------------------------
# Models whose stiffness alone is singular, at the default shift 0


@pytest.fixture
def sigmas(monkeypatch):
    """The shifts eigsh is called with, in order."""
    called = []
    real = mf.eigsh

    def recording(*args, **kwargs):
        called.append(kwargs["sigma"])
        return real(*args, **kwargs)

    monkeypatch.setattr(mf, "eigsh", recording)
    return called


@pytest.fixture(scope="module", params=[(3, 0.025), (2, 0.07)], ids=["order3", "order2"])
def rigid_strip(request):
    """A strip of air 1 m x 0.1 m with rigid walls all round: K has the constant in its kernel."""
    from vantle.facades.sound_desk import SoundDesk
    from vantle.managers.deck_keeper import DeckKeeper
    from vantle.models.grid_spec import GridSpec

    order, maxh = request.param
    face = Rectangle(1.0, 0.1).Face()
    face.edges.name = "wall"
    desk = SoundDesk("strip", FemDimension.DIM_2D, SPEED, 1.225, order=order,
                     grid_spec=GridSpec(maxh=maxh))
    desk.add_sound_hard_wall("wall")
    return DeckKeeper().build_model(desk.build(), geo=face)


def test_a_rigid_strip_gives_its_zero_mode_and_duct_modes_at_shift_0(rigid_strip, logged,
                                                                      sigmas):
    # The factorisation of K is singular to rounding, which its check on one right-hand side
    # cannot see; ARPACK starts from another random vector every run, so three runs each.
    expected = [n * SPEED / 2 for n in range(6)]  # f = n c / 2L
    for _ in range(3):
        forms = EquationBuilder().build_forms(rigid_strip.sim_deck, rigid_strip.fes)
        result = ModeFinder().solve(rigid_strip.sim_deck, rigid_strip.fes, forms,
                                    ModalStudySettings())
        values = result.eigenvalues
        assert result.num_converged == 6
        assert abs(values[0]) < 1e-10 * values[1]
        hertz = [math.sqrt(value) / (2 * math.pi) for value in values[1:]]
        assert hertz == pytest.approx(expected[1:], rel=1e-3)  # the coarse mesh's error: 8e-4
    assert logged(LOGGER, logging.WARNING) == [] and logged(LOGGER) == []
    # Solved again about a shift below 0, far closer to it than to the first duct mode.
    assert sigmas[0] == 0.0 and all(-1e-6 * values[1] < sigma < 0 for sigma in sigmas[1:2])


def _free_plate():
    from vantle.facades.plate_desk import PlateDesk
    from vantle.models.grid_spec import GridSpec

    return PlateDesk("free plate", grid_spec=GridSpec(maxh=0.1)), Rectangle(1.0, 0.5).Face()


def _free_shell():
    from vantle.facades.shell_desk import ShellDesk
    from vantle.models.grid_spec import GridSpec

    desk = ShellDesk("free shell", grid_spec=GridSpec(maxh=0.1, curvature_order=4))
    return desk, Rectangle(1.0, 0.5).Face()


def _free_bar():
    from netgen.occ import Box, Pnt
    from vantle.facades.solid_desk import SolidDesk
    from vantle.models.grid_spec import GridSpec

    return SolidDesk("free bar", grid_spec=GridSpec(maxh=0.05)), Box(Pnt(0, 0, 0), Pnt(1, 0.1, 0.1))


BEAM = dict(E=210e9, nu=0.3, density=7850.0, length=1.0, depth=0.02)


def _free_beam():
    from vantle.facades.solid_desk import SolidDesk
    from vantle.models.grid_spec import GridSpec
    from vantle.models.recipe_settings import PlaneMode

    desk = SolidDesk("free beam", dimension=FemDimension.DIM_2D, E=BEAM["E"], nu=BEAM["nu"],
                     density=BEAM["density"], order=3, plane_mode=PlaneMode.PLANE_STRESS,
                     grid_spec=GridSpec(maxh=0.02))
    return desk, Rectangle(BEAM["length"], BEAM["depth"]).Face()


def _free_free_beam_modes():
    # Euler-Bernoulli's free-free beam, (beta L)^2 sqrt(E I / (rho A)) / L^2, lowered by shear and
    # rotary inertia to first order in (beta r)^2, r^2 = I / A (as for a simply supported beam,
    # n pi -> beta L; shear coefficient 5/6).
    E, nu, rho, L, h = (BEAM[k] for k in ("E", "nu", "density", "length", "depth"))
    r2 = h**2 / 12
    soft = 1 + E / (5 / 6 * E / (2 * (1 + nu)))
    return [(bl**2 / L**2 * math.sqrt(E * r2 / rho) * (1 - bl**2 / L**2 * r2 / 2 * soft)) ** 2
            for bl in (4.730040745, 7.853204624, 10.99560784)]


@pytest.mark.parametrize("build, rigid, closed_form", [
    (_free_plate, 3, None),
    (_free_shell, 6, None),
    (_free_bar, 6, None),
    (_free_beam, 3, _free_free_beam_modes),
], ids=["plate", "shell", "solid", "plane-stress-beam"])
def test_free_bodies_keep_their_rigid_body_modes(build, rigid, closed_form, logged):
    from vantle.managers.deck_keeper import DeckKeeper

    desk, geometry = build()
    managed = DeckKeeper().build_model(desk.build(), geo=geometry)
    found = {}
    for eigensolver in ("ngsolve", "scipy"):
        forms = EquationBuilder().build_forms(managed.sim_deck, managed.fes)
        # SuperLU's reference is asked for more than the default accuracy: about 0 it factorises
        # the singular K. Factorised with partial pivoting, whose inverse is not Hermitian to
        # rounding, the shell's elastic values varied from one random start to the next by up to
        # 6e-6 at any tolerance (over half the starts by more than 1e-9).
        tolerance = 1e-13 if eigensolver == "scipy" else 1e-8
        result = ModeFinder().solve(managed.sim_deck, managed.fes, forms,
                                    ModalStudySettings(num_modes=rigid + 3, tolerance=tolerance,
                                                       eigensolver=eigensolver))
        found[eigensolver] = np.array(result.eigenvalues)
    values = found["ngsolve"]
    elastic = values[rigid:]
    # One zero eigenvalue per rigid-body motion, to rounding of the first elastic one.
    assert np.all(np.abs(values[:rigid]) < 1e-9 * elastic[0])
    # The same discrete problem through SuperLU's factorisation, to the accuracy it reaches.
    assert elastic == pytest.approx(found["scipy"][rigid:], rel=1e-8)  # the looser tolerance
    if closed_form is not None:
        assert elastic == pytest.approx(closed_form(), rel=1e-3)
    assert logged(LOGGER, logging.WARNING) == []


# ---------------------------------------------------------------------------------------------
# Repeated eigenvalues nearest a shift below them


def _steel_bar():
    from netgen.occ import Box, Pnt
    from vantle.facades.solid_desk import SolidDesk
    from vantle.models.grid_spec import GridSpec

    desk = SolidDesk("free bar", order=2, grid_spec=GridSpec(maxh=0.1))
    return desk, Box(Pnt(0, 0, 0), Pnt(1, 0.2, 0.1))


@pytest.fixture(scope="module", params=[(_steel_bar, 6), (_free_plate, 3), (_free_shell, 6)],
                ids=["bar", "plate", "shell"])
def free_body(request):
    """A body free to move, its rigid-body count, and its first elastic eigenvalues through
    SuperLU's factorisation about 0 (the rigid-body eigenvalues coincide to rounding, and at 0
    they come first)."""
    from vantle.managers.deck_keeper import DeckKeeper

    build, rigid = request.param
    desk, geometry = build()
    managed = DeckKeeper().build_model(desk.build(), geo=geometry)
    forms = EquationBuilder().build_forms(managed.sim_deck, managed.fes)
    reference = ModeFinder().solve(managed.sim_deck, managed.fes, forms,
                                   ModalStudySettings(num_modes=rigid + 2, tolerance=1e-13,
                                                      eigensolver="scipy"))
    return managed, rigid, np.array(reference.eigenvalues[rigid:])


@pytest.mark.parametrize("shift, lambda1s", [
    (0.0, 0.0), (-1.0, 0.0), (0.0, -0.5), (0.0, -1000.0),
], ids=["0", "-1", "-half-lambda1", "-1000-lambda1"])
@pytest.mark.parametrize("elastic", [0, 2], ids=["rigid-only", "and-two-elastic"])
def test_every_rigid_body_mode_nearest_a_shift_below_them(free_body, logged, shift, lambda1s,
                                                           elastic):
    # ARPACK's one start vector holds one direction of the rigid-body eigenspace: about a shift
    # below it the other members were missed, with elastic modes returned in their place. ARPACK
    # starts from another random vector every run, so three runs each.
    managed, rigid, first_elastic = free_body
    lambda1 = first_elastic[0]
    shift += lambda1s * lambda1
    for _ in range(3):
        forms = EquationBuilder().build_forms(managed.sim_deck, managed.fes)
        result = ModeFinder().solve(managed.sim_deck, managed.fes, forms,
                                    ModalStudySettings(num_modes=rigid + elastic, shift=shift))
        values = np.array(result.eigenvalues)
        assert result.num_converged == rigid + elastic
        # Zero to the accuracy of eigenvalues found about the shift, relative to their distance.
        assert np.all(np.abs(values[:rigid]) < 1e-6 * (lambda1 + abs(shift))), values
        assert values[rigid:] == pytest.approx(first_elastic[:elastic], rel=1e-7)
    assert logged(LOGGER, logging.WARNING) == []


def test_a_search_that_cannot_be_completed_is_said(logged, monkeypatch):
    from vantle.managers.deck_keeper import DeckKeeper

    real = mf.eigsh

    def first_search_only(*args, **kwargs):
        if "v0" in kwargs:  # the search with the found modes projected out
            raise scipy.sparse.linalg.ArpackNoConvergence("no convergence", [], [])
        return real(*args, **kwargs)

    desk, geometry = _steel_bar()
    managed = DeckKeeper().build_model(desk.build(), geo=geometry)
    forms = EquationBuilder().build_forms(managed.sim_deck, managed.fes)
    monkeypatch.setattr(mf, "eigsh", first_search_only)
    shift = -5.25e6  # half the first elastic eigenvalue: ARPACK alone finds 3 of the 6 zeros
    result = ModeFinder().solve(managed.sim_deck, managed.fes, forms,
                                ModalStudySettings(num_modes=6, shift=shift))
    assert result.num_converged == 6  # ARPACK's own pairs, said to be possibly incomplete
    (warning,) = logged(LOGGER, logging.WARNING)
    assert warning.getMessage() == (
        "Could not establish that the 6 modes found about the shift -5250000.0 are the 6 "
        "nearest it: the search with the found modes projected out failed; members of a "
        "repeated eigenvalue may be missing")


MIXED = 0.3  # the share of a farther mode in each vector of `_mixed_with_farther_modes`


def _mixed_with_farther_modes(*args, **kwargs):
    """eigsh whose k vectors each hold MIXED of the mode k places above it: no value is right
    for them, and each value returned is its vector's Rayleigh quotient."""
    k = kwargs["k"]
    values, vectors = scipy.sparse.linalg.eigsh(*args, **{**kwargs, "k": 2 * k})
    order = np.argsort(values)
    vectors = vectors[:, order]
    return values[order][:k], vectors[:, :k] + MIXED * vectors[:, k:]


@pytest.mark.parametrize("solver, solves, warned", [
    (scipy.sparse.linalg.eigsh, 1, False),
    # Pairs that fail about the shift and about the moved one are said, and returned.
    (_mixed_with_farther_modes, 2, True),
], ids=["regular", "failing-again"])
def test_the_pairs_are_checked_against_the_pencil(room_problem, logged, sigmas, monkeypatch,
                                                  solver, solves, warned):
    monkeypatch.setattr(mf, "eigsh", lambda *args, **kwargs: (sigmas.append(kwargs["sigma"]),
                                                             solver(*args, **kwargs))[1])
    model, fes, forms = room_problem()
    result = ModeFinder().solve(model, fes, forms, ModalStudySettings(num_modes=2))
    assert len(sigmas) == solves and sigmas[0] == 0.0
    expected = np.array([1.0, 4.0])
    if warned:  # (lambda_i + MIXED^2 lambda_j) / (1 + MIXED^2), for the modes 1 and 5, 4 and 8
        expected = (expected + MIXED**2 * np.array([5.0, 8.0])) / (1 + MIXED**2)
    assert scaled(result.eigenvalues) == pytest.approx(expected, rel=5e-3)
    warnings = [w.getMessage() for w in logged(LOGGER, logging.WARNING)]
    if not warned:
        assert warnings == []
        return
    (text,) = warnings
    match = re.fullmatch(
        r"2 of the 2 eigenpairs found about the shift 0\.0, and again about (-[0-9.e+-]+), do not "
        r"satisfy K x = lambda M x: the largest relative residual \|\|K x - lambda M x\|\| / "
        r"\(\|\|K x\|\| \+ max\(\|lambda\|, ([0-9.e+-]+)\) \|\|M x\|\|\), \2 being the "
        r"lowest non-zero eigenvalue found, is ([0-9.e+-]+), above 0\.0001; the modes may be "
        r"inaccurate", text)
    # eigsh is handed the pencil (K, c M) about shift / c, c a power of four
    assert match and np.log2(float(match.group(1)) / sigmas[1]) % 2 == 0
    assert scaled(float(match.group(2))) == pytest.approx(expected[0], rel=5e-3)  # the lowest
    assert 0.05 < float(match.group(3)) < 1.0


# ---------------------------------------------------------------------------------------------
# Path selection and overrides


class Recording(ModeFinder):
    calls = []

    @staticmethod
    def _mass_form(model, fes):
        Recording.calls.append("mass")
        return ModeFinder._mass_form(model, fes)

    @staticmethod
    def _solve_scipy(stiffness_mat, mass_mat, fes, params):
        Recording.calls.append("scipy")
        return ModeFinder._solve_scipy(stiffness_mat, mass_mat, fes, params)

    @staticmethod
    def _solve_ngsolve(stiffness_mat, mass_mat, fes, params):
        Recording.calls.append("ngsolve")
        return ModeFinder._solve_ngsolve(stiffness_mat, mass_mat, fes, params)


@pytest.mark.parametrize(
    "eigensolver, path",
    [("scipy", "scipy"), ("ngsolve", "ngsolve"), ("SciPy", "ngsolve"), ("", "ngsolve"),
     (None, "ngsolve"), ("scipy ", "ngsolve")],
)
def test_only_the_exact_text_scipy_selects_the_scipy_path(room_problem, eigensolver, path):
    model, fes, forms = room_problem()
    Recording.calls = []
    result = Recording().solve(model, fes, forms,
                               ModalStudySettings(num_modes=2, eigensolver=eigensolver))
    assert Recording.calls == ["mass", path]
    assert scaled(result.eigenvalues) == pytest.approx([1.0, 4.0], rel=5e-3)


def test_each_mode_belongs_to_its_eigenvalue(room_problem):
    model, fes, forms = room_problem()
    values, modes = ModeFinder._solve_scipy(forms.bilinear_form.Assemble().mat,
                                            ModeFinder._mass_form(model, fes).Assemble().mat, fes,
                                            ModalStudySettings(num_modes=3))
    assert list(values) == sorted(values)
    # Each grid function belongs to its eigenvalue: its Rayleigh quotient is that eigenvalue.
    k = forms.bilinear_form.mat
    m = ModeFinder._mass_form(model, fes).Assemble().mat
    for value, mode in zip(values, modes):
        quotient = ngs.InnerProduct(k * mode.vec, mode.vec) / ngs.InnerProduct(m * mode.vec, mode.vec)
        assert quotient == pytest.approx(value, rel=1e-8)


# ---------------------------------------------------------------------------------------------
# Free-DOF operator


@pytest.mark.parametrize("is_complex, dtype", [(False, np.float64), (True, np.complex128)])
def test_free_dof_operator(room, is_complex, dtype):
    fes = ngs.H1(room, order=2, dirichlet="fixed", complex=is_complex)
    u, v = fes.TnT()
    a = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx + u * v * ngs.dx).Assemble()
    free = np.flatnonzero(np.array(fes.FreeDofs()))
    op = _FreeDofOperator(a.mat, free, complex if is_complex else float)
    assert isinstance(op, scipy.sparse.linalg.LinearOperator)
    assert op.shape == (len(free), len(free)) and len(free) < fes.ndof
    assert op.dtype == dtype
    x = np.linspace(1.0, 2.0, len(free))
    dense = mf._free_dof_csr(a.mat, np.array(fes.FreeDofs())).toarray()
    assert op.matvec(x) == pytest.approx(dense @ x, rel=1e-12)
    assert op._matvec(x.reshape(-1, 1)).shape == (len(free),)
    assert op._matvec(x) is not op._matvec(x)


# ---------------------------------------------------------------------------------------------
# Failures and warnings


def stiffness_untouched(forms):
    with pytest.raises(Exception):
        forms.bilinear_form.mat


@pytest.mark.parametrize("formulation_type", ["nope", "custom"])
def test_formulations_without_mass_form(room_problem, logged, stages, stats_at,
                                        formulation_type):
    model, fes, forms = room_problem()
    model.formulation.formulation_type = formulation_type
    stats_at(logging.INFO)
    assert ModeFinder().solve(model, fes, forms, ModalStudySettings()) is None
    (record,) = logged(LOGGER)
    assert record.getMessage() == (
        f"The {formulation_type!r} formulation has no mass form for a MODAL study")
    assert record.exc_info is None
    assert stages() == []
    stiffness_untouched(forms)


def symmetric_stiffness(model, fes, forms):
    u, v = fes.TnT()
    a = ngs.BilinearForm(fes, symmetric=True, symmetric_storage=True)
    a += ngs.grad(u) * ngs.grad(v) * ngs.dx
    return AssembledForms(bilinear_form=a, linear_form=forms.linear_form)


def boundary_stiffness(model, fes, forms):
    u, v = fes.TnT()
    a = ngs.BilinearForm(fes)
    a += ngs.grad(u).Trace() * ngs.grad(v).Trace() * ngs.ds + u * v * ngs.ds
    return AssembledForms(bilinear_form=a, linear_form=forms.linear_form)


@pytest.mark.parametrize(
    "settings, stiffness, fragment",
    [
        (dict(num_modes=10_000), None, "num_modes must be from 1 to "),
        (dict(num_modes=3, shift=float("nan")), None,
         "shift must be a finite real number, got nan"),
        (dict(num_modes=3, eigensolver="scipy"), symmetric_stiffness, "stored symmetrically"),
        (dict(num_modes=3, shift=1.0e5), boundary_stiffness,
         "the mass matrix does not have the sparsity pattern of the stiffness matrix"),
        (dict(num_modes=3, num_threads=-1), None, "num_threads"),
    ],
    ids=["too-many-modes", "nan-shift", "symmetric-storage", "pattern", "threads"],
)
def test_failures(room_problem, logged, settings, stiffness, fragment):
    model, fes, forms = room_problem()
    if stiffness is not None:
        forms = stiffness(model, fes, forms)
    assert ModeFinder().solve(model, fes, forms, ModalStudySettings(**settings)) is None
    (record,) = logged(LOGGER)
    assert record.msg == FAILED and fragment in record.getMessage()
    assert record.exc_info is not None


def _no_solver(*args, **kwargs):
    raise AssertionError("a solver ran")


@pytest.mark.parametrize("eigensolver", ["ngsolve", "scipy"])
@pytest.mark.parametrize("is_complex, spare, kind", [
    (False, 1, "one less than the free unknowns"),
    (True, 2, "two less than the free unknowns of a complex space"),
], ids=["real", "complex"])
def test_num_modes_up_to_what_the_space_allows(room, helmholtz_model, law, logged, monkeypatch,
                                               eigensolver, is_complex, spare, kind):
    model = helmholtz_model(law("DIRICHLET", "fixed"))
    fes = ngs.H1(room, order=1, dirichlet="fixed", complex=is_complex)
    free = sum(fes.FreeDofs())
    most = free - spare

    def solve(num_modes):
        forms = EquationBuilder().build_forms(model, fes)
        settings = ModalStudySettings(num_modes=num_modes, eigensolver=eigensolver)
        return ModeFinder().solve(model, fes, forms, settings)

    assert solve(most).num_converged == most
    monkeypatch.setattr(mf, "eigsh", _no_solver)
    for num_modes in (most + 1, free, 0, -3):
        assert solve(num_modes) is None
    texts = [record.getMessage() for record in logged(LOGGER)]
    assert texts == [f"Error solving eigenproblem: num_modes must be from 1 to {most} ({kind}, "
                     f"{free}), got {num_modes}" for num_modes in (most + 1, free, 0, -3)]


@pytest.mark.parametrize("shift, shown", [
    (float("nan"), "nan"), (float("inf"), "inf"), (-float("inf"), "-inf"), (None, "None"),
    ("0", "'0'"), (1j, "1j"),
])
def test_a_shift_that_is_no_finite_real_number_is_refused(room_problem, logged, monkeypatch,
                                                          shift, shown):
    model, fes, forms = room_problem(True)
    monkeypatch.setattr(mf, "eigsh", _no_solver)
    settings = ModalStudySettings(num_modes=2, shift=shift)
    assert ModeFinder().solve(model, fes, forms, settings) is None
    (record,) = logged(LOGGER)
    assert record.getMessage() == (
        f"Error solving eigenproblem: shift must be a finite real number, got {shown}")


def test_the_scipy_path_takes_any_shift_as_before(room_problem):
    # It searches about 0 whatever the shift, so a shift it never uses is no reason to refuse.
    model, fes, forms = room_problem()
    settings = ModalStudySettings(num_modes=2, shift=float("nan"), eigensolver="scipy")
    result = ModeFinder().solve(model, fes, forms, settings)
    assert scaled(result.eigenvalues) == pytest.approx([1.0, 4.0], rel=5e-3)


# Settings that ARPACK would take as they are and die on: each must reach the failure path.
BAD_SETTINGS_CHILD = """
import logging, json, sys
from math import nan
import ngsolve as ngs
from netgen.occ import OCCGeometry, Rectangle, X
from vantle.enums import EdgeLawType, FemDimension
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import ModalStudySettings
from vantle.services.equation_builder import EquationBuilder
from vantle.services.mode_finder import ModeFinder

class Lines(logging.Handler):
    def emit(self, record):
        print(json.dumps(record.getMessage()), flush=True)

logging.getLogger("vantle.services.mode_finder").addHandler(Lines())
face = Rectangle(1, 0.5).Face()
face.edges.Min(X).name = "fixed"
mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.25))
model = SimDeck(dimension=FemDimension.DIM_2D,
                formulation=PhysicsRecipe(formulation_type="helmholtz",
                                          parameters=HelmholtzParameters()),
                edge_laws=[EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="fixed")])
fes = ngs.H1(mesh, order=2, dirichlet="fixed")
for text in %r:
    forms = EquationBuilder().build_forms(model, fes)
    result = ModeFinder().solve(model, fes, forms, ModalStudySettings(**eval(text)))
    print(json.dumps(None if result is None else result.num_converged), flush=True)
"""


@pytest.mark.parametrize("eigensolver", ["ngsolve", "scipy"])
def test_settings_eigsh_cannot_take_are_failures(run_child, eigensolver):
    cases = [
        ("dict(num_modes=2.5)", "num_modes must be an integer, got 2.5"),
        ("dict(num_modes=2.0)", "num_modes must be an integer, got 2.0"),
        ("dict(num_modes=True)", "num_modes must be an integer, got True"),
        ("dict(num_modes='3')", "num_modes must be an integer, got '3'"),
        ("dict(num_modes=0)", "num_modes must be from 1 to "),
        ("dict(num_modes=10**20)", "num_modes must be from 1 to "),
        ("dict(num_modes=2, tolerance=None)", "tolerance must be a finite real number, got None"),
        ("dict(num_modes=2, tolerance='x')", "tolerance must be a finite real number, got 'x'"),
        ("dict(num_modes=2, tolerance=1j)", "tolerance must be a finite real number, got 1j"),
        ("dict(num_modes=2, tolerance=[1e-8])",
         "tolerance must be a finite real number, got [1e-08]"),
        ("dict(num_modes=2, tolerance=nan)", "tolerance must be a finite real number, got nan"),
        ("dict(num_modes=2, tolerance=10**5000)",
         "tolerance must be a finite real number, got <int object>"),
    ]
    if eigensolver == "ngsolve":
        cases += [
            ("dict(num_modes=2, shift=nan)", "shift must be a finite real number, got nan"),
            ("dict(num_modes=2, shift=-1e400)", "shift must be a finite real number, got -inf"),
        ]
    settings = [f"dict({text}, eigensolver={eigensolver!r})" for text, _ in cases]
    lines = [json.loads(line) for line in run_child(BAD_SETTINGS_CHILD % settings).splitlines()]
    # One ERROR line, then None, for every case.
    assert len(lines) == 2 * len(cases)
    for (text, fragment), message, result in zip(cases, lines[::2], lines[1::2]):
        assert message.startswith("Error solving eigenproblem: ") and fragment in message, text
        assert result is None, text


@pytest.mark.parametrize("num_modes", [np.int64(2), np.int32(2)])
def test_integer_counts_of_numpy_are_counts(room_problem, num_modes):
    model, fes, forms = room_problem()
    result = ModeFinder().solve(model, fes, forms, ModalStudySettings(num_modes=num_modes))
    assert scaled(result.eigenvalues) == pytest.approx([1.0, 4.0], rel=5e-3)


def test_the_operators_are_made_stiffness_mass_then_inverse(room_problem, monkeypatch):
    made = []

    class Recorded(_FreeDofOperator):
        def __init__(self, mat, free_indices, dtype):
            made.append(mat)
            super().__init__(mat, free_indices, dtype)

    monkeypatch.setattr(mf, "_FreeDofOperator", Recorded)
    model, fes, forms = room_problem()
    result = ModeFinder().solve(model, fes, forms, ModalStudySettings(num_modes=2, shift=1.0))
    assert scaled(result.eigenvalues) == pytest.approx([1.0, 4.0], rel=5e-3)
    stiffness, mass, inverse = made
    assert stiffness is forms.bilinear_form.mat  # the unshifted K
    assert type(mass) is type(stiffness) and mass is not stiffness
    assert type(inverse).__name__.startswith("SparseCholesky")


def test_non_finite_eigenvalues_are_a_failure(room_problem, logged):
    class Infinite(ModeFinder):
        @staticmethod
        def _solve_ngsolve(stiffness_mat, mass_mat, fes, params):
            values, modes = ModeFinder._solve_ngsolve(stiffness_mat, mass_mat, fes, params)
            values[-1] = np.inf
            return values, modes

    model, fes, forms = room_problem()
    assert Infinite().solve(model, fes, forms, ModalStudySettings(num_modes=2)) is None
    (record,) = logged(LOGGER)
    assert "non-finite eigenvalues" in record.getMessage()


def test_complex_robin_terms_are_reported_as_not_hermitian(room_problem, law, logged):
    robin = law("ROBIN", "rigid", robin_coefficient=50.0j)
    model, fes, forms = room_problem(True, robin)
    result = ModeFinder().solve(model, fes, forms, ModalStudySettings(num_modes=2))
    assert result is not None
    (warning,) = logged(LOGGER, logging.WARNING)
    assert warning.getMessage().startswith("The stiffness matrix of the modal problem is not "
                                           "Hermitian")
    # Real Robin coefficients keep the problem Hermitian.
    model, fes, forms = room_problem(True, law("ROBIN", "rigid", robin_coefficient=50.0))
    ModeFinder().solve(model, fes, forms, ModalStudySettings(num_modes=2))
    assert len(logged(LOGGER, logging.WARNING)) == 1


@pytest.mark.parametrize("fields, named", [
    (dict(robin_coefficient_per_omega=1j / SPEED), "'rigid'"),
    (dict(robin_coefficient_table="table"), "'rigid'"),
    (dict(robin_coefficient=0.5j), None),  # the same at every frequency: in the modal problem
    (dict(robin_coefficient_per_omega=0j), None),
])
def test_walls_with_an_impedance_are_named_as_rigid(room_problem, law, logged, fields, named):
    from vantle.models.lookup_quantity import LookupQuantity

    if fields.get("robin_coefficient_table") == "table":
        fields = dict(robin_coefficient_table=LookupQuantity(
            x=[0.0, 100.0], y_real=[0.0, 0.0], y_imag=[0.0, 2.0]))
    model, fes, forms = room_problem(True, law("ROBIN", "rigid", **fields))
    assert ModeFinder().solve(model, fes, forms, ModalStudySettings(num_modes=2)) is not None
    texts = [record.getMessage() for record in logged(LOGGER, logging.INFO)]
    if named is None:
        assert texts == []
    else:
        assert texts == [
            "The modal problem is the one at omega = 0: the walls with a frequency-dependent "
            f"Robin coefficient (an impedance) on {named} take its value at 0 Hz, zero for an "
            "impedance, and are rigid in the modes"]


def test_interrupts_pass_through(room_problem, logged):
    class Interrupted(ModeFinder):
        @staticmethod
        def _solve_ngsolve(*args):
            raise KeyboardInterrupt

    model, fes, forms = room_problem()
    with pytest.raises(KeyboardInterrupt):
        Interrupted().solve(model, fes, forms, ModalStudySettings())
    assert logged(LOGGER) == []


def test_helpers_raise_for_themselves(room_problem):
    model, fes, forms = room_problem()
    with pytest.raises(ValueError, match="num_modes must be from 1 to "):
        ModeFinder._solve_scipy(forms.bilinear_form.Assemble().mat,
                                ModeFinder._mass_form(model, fes).Assemble().mat, fes,
                                ModalStudySettings(num_modes=10_000))


def test_protocol():
    assert isinstance(ModeFinder(), ModeFinderProtocol)
    assert not isinstance(object(), ModeFinderProtocol)


# ---------------------------------------------------------------------------------------------
# Statistics stages


@pytest.mark.parametrize(
    "eigensolver, expected",
    [("scipy", ["assemble", "assemble_mass", "to_scipy", "eigensolve"]),
     ("ngsolve", ["assemble", "assemble_mass", "eigensolve"])],
)
def test_stage_lines(room_problem, stats_at, stages, caplog, eigensolver, expected):
    model, fes, forms = room_problem()
    stats_at(logging.INFO)
    ModeFinder().solve(model, fes, forms,
                       ModalStudySettings(num_modes=2, eigensolver=eigensolver, num_threads=2))
    assert stages() == expected
    lines = [r.getMessage() for r in caplog.records if r.name == "vantle.stats"]
    assert "threads=2 nnz=" in lines[0] and "ndof=" in lines[0]
    assert lines[-1].split("|")[2].strip() == f"num_modes=2 eigensolver={eigensolver}"
