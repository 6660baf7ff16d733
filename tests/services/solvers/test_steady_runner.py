"""Static solve service: closed-form answers through the equation builder, the combined solve of
assembled matrices and its sweep workspace, the statistics stages, the guarded failures and the
warning of an unsolved system."""
import logging
import math
import re
import warnings

import ngsolve as ngs
import numpy as np
import pytest

from vantle.enums import FemDimension
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PlateParameters
from vantle.models.run_outcome import StaticResult
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import StaticStudySettings
from vantle.physics.plate import plate_function_space
from vantle.services.basis_factory import BasisFactory
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.equation_builder import EquationBuilder
from vantle.services.formulations import build_spec_for
from vantle.services.operator_sets import AssembledForms
from vantle.services.steady_runner import SteadyRunner, SteadyRunnerProtocol, sweep_workspace

LOGGER = "vantle.services.steady_runner"
SOLVE_FAILED = "Error solving linear system: %s"
COMBINED_FAILED = "Error solving combined linear system: %s"


def values(gridfunction):
    return gridfunction.vec.FV().NumPy().copy()


def interpolated(fes, cf):
    gf = ngs.GridFunction(fes)
    gf.Set(cf)
    return values(gf)


def mask(bits):
    return np.array(bits, dtype=bool)


@pytest.fixture(scope="module")
def poisson(square):
    """Assembled forms of -u'' = 1 on the unit square, u = 0 on 'left' (real and complex)."""

    def make(is_complex=False, dirichlet="left"):
        fes = ngs.H1(square, order=2, dirichlet=dirichlet, complex=is_complex)
        u, v = fes.TnT()
        a = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx).Assemble()
        m = ngs.BilinearForm(u * v * ngs.dx).Assemble()
        f = ngs.LinearForm(v * ngs.dx).Assemble()
        return fes, a, m, f

    return make


def direct_solve(fes, mat, vec):
    gf = ngs.GridFunction(fes)
    gf.vec.data = mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") * vec
    return values(gf)


# ---------------------------------------------------------------------------------------------
# Closed forms through the equation builder


@pytest.mark.parametrize("order", [1, 2])
def test_poisson_through_the_lift_gives_u_equals_x(square, helmholtz_model, law, order):
    model = helmholtz_model(law("DIRICHLET", "left", value=0.0), law("DIRICHLET", "right", value=1.0))
    fes = ngs.H1(square, order=order, dirichlet="left|right")
    forms = EquationBuilder().build_forms(model, fes)
    result = SteadyRunner().solve(fes, forms, StaticStudySettings())
    assert isinstance(result, StaticResult)
    assert values(result.gridfunction) == pytest.approx(interpolated(fes, ngs.x), abs=1e-12)
    assert result.residual_norm < 1e-12


@pytest.mark.parametrize("threads", [None, 2])
def test_source_two_gives_x_times_one_minus_x(square, helmholtz_model, law, threads):
    model = helmholtz_model(law("DIRICHLET", "left"), law("DIRICHLET", "right"), source=2.0)
    fes = ngs.H1(square, order=2, dirichlet="left|right")
    forms = EquationBuilder().build_forms(model, fes)
    result = SteadyRunner().solve(fes, forms, StaticStudySettings(num_threads=threads))
    expected = interpolated(fes, ngs.x * (1 - ngs.x))
    assert values(result.gridfunction) == pytest.approx(expected, abs=1e-12)
    assert result.residual_norm < 1e-12


def test_solve_assembles_on_every_call(square, helmholtz_model, law):
    model = helmholtz_model(law("DIRICHLET", "left", value=1.0))
    fes = ngs.H1(square, order=1, dirichlet="left")
    forms = EquationBuilder().build_forms(model, fes)
    first = SteadyRunner().solve(fes, forms, StaticStudySettings())
    forms.linear_form += 1.0 * fes.TestFunction() * ngs.dx  # seen only by a new assembly
    second = SteadyRunner().solve(fes, forms, StaticStudySettings())
    assert not np.allclose(values(first.gridfunction), values(second.gridfunction))


def test_fixed_dofs_hold_zero_or_the_lift(poisson):
    fes, a, _, f = poisson()
    fixed = ~mask(fes.FreeDofs())
    runner = SteadyRunner()
    plain = runner._solve_from_matrix(fes, a.mat, f.vec, StaticStudySettings())
    assert not values(plain.gridfunction)[fixed].any()
    lift = ngs.GridFunction(fes)
    lift.Set(1 + ngs.y, definedon=fes.mesh.Boundaries("left"))
    lifted = runner._solve_from_matrix(fes, a.mat, f.vec, StaticStudySettings(), dirichlet_lift=lift)
    assert values(lifted.gridfunction)[fixed] == pytest.approx(values(lift)[fixed], abs=1e-14)
    # The residual counts the free rows only, however large the fixed ones are.
    assert lifted.residual_norm < 1e-12


# ---------------------------------------------------------------------------------------------
# Combined solves


def test_combined_solve_matches_the_assembled_sum(poisson):
    fes, a, m, f = poisson()
    before = [values_of(a.mat), values_of(m.mat)]
    result = SteadyRunner().solve_combined(fes, a.mat, [(m.mat, -3.0), (a.mat, 0.5)], f.vec,
                                           StaticStudySettings())
    u, v = fes.TnT()
    summed = ngs.BilinearForm(1.5 * ngs.grad(u) * ngs.grad(v) * ngs.dx - 3.0 * u * v * ngs.dx)
    expected = direct_solve(fes, summed.Assemble().mat, f.vec)
    assert values(result.gridfunction) == pytest.approx(expected, rel=1e-10)
    assert result.residual_norm < 1e-12
    assert np.array_equal(values_of(a.mat), before[0]) and np.array_equal(values_of(m.mat), before[1])


def values_of(mat):
    return mat.AsVector().FV().NumPy().copy()


def test_empty_terms_solve_the_constant_matrix(poisson):
    fes, a, _, f = poisson()
    result = SteadyRunner().solve_combined(fes, a.mat, [], f.vec, StaticStudySettings())
    assert values(result.gridfunction) == pytest.approx(direct_solve(fes, a.mat, f.vec), rel=1e-12)


def test_complex_coefficients_on_a_complex_space(poisson):
    fes, a, m, f = poisson(is_complex=True)
    result = SteadyRunner().solve_combined(fes, a.mat, [(m.mat, 2.0 - 5.0j)], f.vec,
                                           StaticStudySettings(inverse="umfpack"))
    u, v = fes.TnT()
    summed = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx + (2 - 5j) * u * v * ngs.dx)
    gf = ngs.GridFunction(fes)
    gf.vec.data = summed.Assemble().mat.Inverse(fes.FreeDofs(), inverse="umfpack") * f.vec
    assert values(result.gridfunction) == pytest.approx(values(gf), rel=1e-10)


def test_a_complex_value_without_imaginary_part_is_real(poisson):
    fes, a, m, f = poisson()
    result = SteadyRunner().solve_combined(fes, a.mat, [(m.mat, complex(-2.0, 0.0))], f.vec,
                                           StaticStudySettings())
    reference = SteadyRunner().solve_combined(fes, a.mat, [(m.mat, -2.0)], f.vec,
                                              StaticStudySettings())
    assert values(result.gridfunction) == pytest.approx(values(reference.gridfunction), rel=1e-14)


@pytest.fixture(scope="module")
def other_pattern(square):
    """A mass matrix on the same space over the boundary only: another sparsity pattern."""
    fes = ngs.H1(square, order=2, dirichlet="left")
    u, v = fes.TnT()
    return ngs.BilinearForm(u * v * ngs.ds).Assemble().mat


@pytest.mark.parametrize(
    "terms, complex_space, fragment",
    [
        (lambda m, o: iter([(m, 1.0)]), False, "has no len()"),
        (lambda m, o: [(m, 1.0, 2.0)], False, "too many values to unpack (expected 2)"),
        (lambda m, o: [(m,)], False, "not enough values to unpack (expected 2, got 1)"),
        (lambda m, o: [(m, 1.0), (o, 1.0)], False,
         "the matrix of term 1 does not have the sparsity pattern of the constant matrix"),
        (lambda m, o: [(m, 2.0 + 1.0j)], False, "the space must be complex"),
        (lambda m, o: [(m, None)], False, "complex() first argument must be"),
    ],
    ids=["iterator", "three-values", "one-value", "pattern", "complex-on-real", "no-number"],
)
def test_combined_failures(poisson, other_pattern, logged, terms, complex_space, fragment):
    fes, a, m, f = poisson(is_complex=complex_space)
    before = values_of(a.mat)
    assert SteadyRunner().solve_combined(fes, a.mat, terms(m.mat, other_pattern), f.vec,
                                         StaticStudySettings()) is None
    (record,) = logged(LOGGER)
    assert record.msg == COMBINED_FAILED and fragment in record.getMessage()
    assert record.exc_info is not None
    assert np.array_equal(values_of(a.mat), before)


def test_a_renumbered_matrix_of_equal_size_is_another_pattern(square, logged):
    # The same matrix with its DOFs numbered backwards: equal sizes and entry counts.
    fes = ngs.H1(square, order=1)
    u, v = fes.TnT()
    a = ngs.BilinearForm(u * v * ngs.dx).Assemble().mat
    rows, cols, vals = (np.array(part) for part in a.COO())
    last = fes.ndof - 1
    renumbered = ngs.la.SparseMatrixd.CreateFromCOO(last - rows, last - cols, vals, fes.ndof,
                                                    fes.ndof)
    assert renumbered.nze == a.nze
    assert SteadyRunner().solve_combined(fes, a, [(renumbered, 1.0)], a.CreateColVector(),
                                         StaticStudySettings()) is None
    (record,) = logged(LOGGER)
    assert "does not have the sparsity pattern of the constant matrix" in record.getMessage()


# ---------------------------------------------------------------------------------------------
# The sweep workspace: one combined matrix and one factorisation while the matrices stay the same


class SeenMatrices(SteadyRunner):
    """Records the matrix that every solve factorises."""

    def __init__(self):
        self.seen = []

    def _solve_from_matrix(self, fes, mat, vec, params, level=logging.INFO, dirichlet_lift=None):
        self.seen.append(mat)
        return super()._solve_from_matrix(fes, mat, vec, params, level, dirichlet_lift)


WEIGHTS = [(2.0 - 5.0j, 0.5), (-3.0 + 1.0j, 2.0), (7.0 + 0.0j, -1.0)]


@pytest.mark.parametrize("inverse", ["sparsecholesky", "umfpack", "masterinverse"])
def test_a_workspace_overwrites_one_matrix_with_the_same_answers(poisson, inverse):
    # Each point's answer equals the one of a combined solve on its own, though the matrix is
    # overwritten in place and (for inverses that can) refactorised on the first's ordering.
    fes, a, m, f = poisson(is_complex=True)
    runner = SeenMatrices()
    params = StaticStudySettings(inverse=inverse)
    with sweep_workspace():
        shared = [runner.solve_combined(fes, a.mat, [(m.mat, w), (a.mat, s)], f.vec, params)
                  for w, s in WEIGHTS]
    assert all(mat is runner.seen[0] for mat in runner.seen)
    for (w, s), point in zip(WEIGHTS, shared):
        alone = SteadyRunner().solve_combined(fes, a.mat, [(m.mat, w), (a.mat, s)], f.vec, params)
        assert values(point.gridfunction) == pytest.approx(values(alone.gridfunction), rel=1e-12)
    # Outside a workspace every solve has a matrix of its own.
    runner.seen.clear()
    for w, s in WEIGHTS[:2]:
        runner.solve_combined(fes, a.mat, [(m.mat, w)], f.vec, params)
    assert runner.seen[0] is not runner.seen[1]


def test_a_workspace_checks_other_matrices_again(poisson, other_pattern, logged):
    fes, a, m, f = poisson()
    with sweep_workspace():
        assert SteadyRunner().solve_combined(fes, a.mat, [(m.mat, 1.0)], f.vec,
                                             StaticStudySettings()) is not None
        assert SteadyRunner().solve_combined(fes, a.mat, [(other_pattern, 1.0)], f.vec,
                                             StaticStudySettings()) is None
        # A new set of matrices makes a new matrix and factorisation: -u'' - 3 u = 1 again.
        mixed = SteadyRunner().solve_combined(fes, a.mat, [(m.mat, -3.0)], f.vec,
                                              StaticStudySettings(inverse="umfpack"))
    (record,) = logged(LOGGER)
    assert "does not have the sparsity pattern of the constant matrix" in record.getMessage()
    u, v = fes.TnT()
    operator = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx - 3.0 * u * v * ngs.dx)
    assert values(mixed.gridfunction) == pytest.approx(
        direct_solve(fes, operator.Assemble().mat, f.vec), rel=1e-10)


# ---------------------------------------------------------------------------------------------
# Solutions that are not answers


def unguarded_forms(model, fes):
    """The formulation's own forms: the equation builder refuses a value that is not finite
    before any form is built, while a host may build forms of its own."""
    return build_spec_for(model.formulation.formulation_type).build(model, fes, EdgeLawDesk())


def static_solve(square, helmholtz_model, law, source):
    model = helmholtz_model(law("DIRICHLET", "left"), source=source)
    fes = ngs.H1(square, order=1, dirichlet="left")
    return SteadyRunner().solve(fes, unguarded_forms(model, fes), StaticStudySettings())


def plate_solve(square_mesh, modulus, clamped=True):
    # A plate of Young's modulus `modulus`, clamped or held nowhere, built from the records (no
    # validation).
    space = plate_function_space(2, False)
    for component in space.components:
        component.dirichlet_boundaries = ["left", "right", "bottom", "top"] if clamped else []
    model = SimDeck(dimension=FemDimension.DIM_2D, function_space=space,
                    formulation=PhysicsRecipe(formulation_type="plate",
                                              parameters=PlateParameters(E=modulus, pressure=1e3)))
    fes = BasisFactory.build_fespace(space, square_mesh, "plate")
    return SteadyRunner().solve(fes, unguarded_forms(model, fes), StaticStudySettings())


def combined_solve(poisson, weight):
    fes, a, m, f = poisson()
    return SteadyRunner().solve_combined(fes, a.mat, [(m.mat, weight)], f.vec,
                                         StaticStudySettings())


@pytest.mark.parametrize(
    "run, message",
    [
        (lambda fixtures: static_solve(*fixtures[:3], math.nan), SOLVE_FAILED),
        (lambda fixtures: static_solve(*fixtures[:3], math.inf), SOLVE_FAILED),
        (lambda fixtures: plate_solve(fixtures[0], math.nan), SOLVE_FAILED),
        (lambda fixtures: plate_solve(fixtures[0], math.inf), SOLVE_FAILED),
        (lambda fixtures: combined_solve(fixtures[3], math.nan), COMBINED_FAILED),
        (lambda fixtures: combined_solve(fixtures[3], -1e308 * 10), COMBINED_FAILED),
    ],
    ids=["nan-load", "infinite-load", "nan-modulus", "infinite-modulus", "nan-weight",
         "infinite-weight"],
)
def test_a_solution_that_is_not_finite_fails(square, helmholtz_model, law, poisson, logged, run,
                                             message):
    assert run((square, helmholtz_model, law, poisson)) is None
    (record,) = logged(LOGGER)
    assert record.msg == message and "the solution is not finite" in record.getMessage()


# An expression that is not finite on part of its region passes validation (it is a coefficient
# function) and fills the load with NaN: the failure names it and the regions where it is so. A
# healthy solve never evaluates the expressions again.


def plate_in_plane_stress(region, pressure):
    """A unit plate (2D solid), clamped at 'left', under an expression pressure."""
    from vantle.facades.solid_desk import SolidDesk

    return (SolidDesk(dimension=FemDimension.DIM_2D, plane_mode="plane_stress").clamp("left")
            .add_pressure(region, pressure).build())


def scalar_field(helmholtz_model, law, *laws):
    """A static acoustic field held at 'left' (by an expression not finite there when no other
    condition is given)."""
    held = law("DIRICHLET", "left", value=0.0) if laws else law("DIRICHLET", "left",
                                                                 expression="sqrt(-1 - y)")
    model = helmholtz_model(held, *laws)
    model.function_space.dirichlet_boundaries = ["left"]
    return model


def solve_built(square, model):
    fes = BasisFactory.build_fespace(model.function_space, square,
                                     model.formulation.formulation_type)
    return SteadyRunner().solve(fes, EquationBuilder().build_forms(model, fes),
                                StaticStudySettings())


ALL = r"(?P<n{0}>\d+) of (?P=n{0}) elements\)"
PART = r"\d+ of \d+ elements\)"


@pytest.mark.parametrize(
    "make, faults",
    [
        (lambda h, law: plate_in_plane_stress("right", "sqrt(x-2)"),
         [r"the pressure expression 'sqrt\(x-2\)' is not finite on region 'right' \(NaN or "
          r"infinite on " + ALL.format(0)]),
        # Not finite on the half of 'right' below y = 0.5, and on all of 'bottom'.
        (lambda h, law: plate_in_plane_stress(("right", "bottom"), "sqrt(y - 0.5)"),
         [r"the pressure expression 'sqrt\(y - 0.5\)' is not finite on region 'right' \(NaN or "
          r"infinite on " + PART,
          r"the pressure expression 'sqrt\(y - 0.5\)' is not finite on region 'bottom' \(NaN or "
          r"infinite on " + ALL.format(1)]),
        (lambda h, law: scalar_field(h, law, law("NEUMANN", "right", expression="sqrt(x-2)")),
         [r"the Neumann expression 'sqrt\(x-2\)' is not finite on region 'right' \(NaN or "
          r"infinite on " + ALL.format(0)]),
        (lambda h, law: scalar_field(h, law, law("ROBIN", "top", robin_coefficient=1.0,
                                                 expression="1/sqrt(-y)")),
         [r"the Robin expression '1/sqrt\(-y\)' is not finite on region 'top' \(NaN or "
          r"infinite on " + ALL.format(0)]),
        (lambda h, law: scalar_field(h, law),
         [r"the Dirichlet expression 'sqrt\(-1 - y\)' is not finite on region 'left' \(NaN or "
          r"infinite on " + ALL.format(0)]),
    ],
    ids=["pressure", "pressure-on-part", "neumann", "robin", "dirichlet"],
)
def test_an_expression_that_is_not_finite_is_named_with_its_regions(
        square, helmholtz_model, law, logged, make, faults, monkeypatch, use_counter):
    import vantle.services.steady_runner as runner

    asked = use_counter(runner._expression_faults)
    monkeypatch.setattr(runner, "_expression_faults", asked)
    assert solve_built(square, make(helmholtz_model, law)) is None
    (record,) = logged(LOGGER)
    assert record.msg == SOLVE_FAILED
    opening = r"Error solving linear system: the solution is not finite \(\d+ of \d+ values are NaN or infinite\): "
    assert re.fullmatch(opening + "; ".join(faults), record.getMessage()), record.getMessage()
    assert asked.used == 1


@pytest.mark.parametrize(
    "make",
    [lambda h, law: plate_in_plane_stress(("right", "bottom"), "sqrt(y + 0.5)"),
     lambda h, law: scalar_field(h, law, law("NEUMANN", "right", expression="sqrt(x)"))],
    ids=["pressure", "neumann"],
)
def test_a_healthy_solve_never_evaluates_its_expressions_again(
        square, helmholtz_model, law, logged, make, monkeypatch, use_counter):
    import vantle.services.steady_runner as runner

    asked = use_counter(runner._expression_faults)
    monkeypatch.setattr(runner, "_expression_faults", asked)
    result = solve_built(square, make(helmholtz_model, law))
    assert result is not None and np.isfinite(values(result.gridfunction)).all()
    assert logged(LOGGER) == [] and asked.used == 0


def test_forms_built_without_the_equation_builder_keep_the_usual_causes(square, helmholtz_model,
                                                                        law, logged):
    model = scalar_field(helmholtz_model, law, law("NEUMANN", "right", expression="sqrt(x-2)"))
    fes = ngs.H1(square, order=1, dirichlet="left")
    assert SteadyRunner().solve(fes, unguarded_forms(model, fes), StaticStudySettings()) is None
    (record,) = logged(LOGGER)
    assert record.getMessage().endswith(
        "the matrix or the load holds values that are not finite numbers, or the system is "
        "singular")


@pytest.mark.parametrize(
    "dirichlet, load, lift, singular",
    [
        ("", 1.0, None, True),  # nothing holds the membrane: K is singular
        ("left", 1.0, None, False),
        ("left|right", 0.0, 1.0, False),  # the lift alone drives it: f = 0
    ],
    ids=["unsupported", "supported", "lift-only"],
)
def test_a_large_relative_residual_is_a_warning(square, logged, dirichlet, load, lift, singular):
    fes = ngs.H1(square, order=1, dirichlet=dirichlet)
    u, v = fes.TnT()
    a = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx).Assemble()
    f = ngs.LinearForm(fes)
    if load:
        f += load * v * ngs.dx
    f.Assemble()
    prescribed = None
    if lift is not None:
        prescribed = ngs.GridFunction(fes)
        prescribed.Set(lift, definedon=fes.mesh.Boundaries(dirichlet))
    runner = SteadyRunner()
    for result in (runner._solve_from_matrix(fes, a.mat, f.vec, StaticStudySettings(),
                                             dirichlet_lift=prescribed),
                   runner.solve_combined(fes, a.mat, [], f.vec, StaticStudySettings(),
                                         dirichlet_lift=prescribed)):
        assert result is not None  # returned all the same
    warnings = logged(LOGGER, logging.WARNING)
    assert logged(LOGGER) == []
    if not singular:
        assert warnings == [] and result.residual_norm < 1e-12
        return
    assert len(warnings) == 2
    text = warnings[0].getMessage()
    assert f"residual norm {result.residual_norm:.3g}" in text
    assert "the system may be singular" in text and "supports" in text
    assert " Hz" not in text  # not a sweep's point


def test_an_unsupported_plate_warns(square, logged):
    result = plate_solve(square, 2.1e11, clamped=False)
    assert result is not None  # returned all the same
    (warning,) = logged(LOGGER, logging.WARNING)
    text = warning.getMessage()
    assert f"residual norm {result.residual_norm:.3g}) exceeds 0.0001" in text
    assert " Hz" not in text and "a model without enough supports" in text
    # The clamped one is silent.
    assert plate_solve(square, 2.1e11) is not None
    assert len(logged(LOGGER, logging.WARNING)) == 1


@pytest.mark.parametrize("modulus", [1e300, 1e308])
def test_a_modulus_near_a_floats_limit_is_solved_without_a_warning(square, logged, modulus):
    """The norms of the check squared values of 1e300 (inf) and of a solution of 1e-300 (0): a
    right answer came with a WARNING of an infinite backward error and the host's "overflow
    encountered in dot"."""
    reference = values(plate_solve(square, 2.1e11).gridfunction)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no RuntimeWarning of NumPy's
        result = plate_solve(square, modulus)
    assert logged(LOGGER, logging.WARNING) == []
    scaled = values(result.gridfunction) * (modulus / 2.1e11)
    assert np.max(np.abs(scaled - reference)) < 1e-9 * np.max(np.abs(reference))


# The pretwisted cantilever: a strip of length 12 and width 1.1 turned by 90 degrees along its
# length, clamped at the root, loaded at the tip across its width there or out of its plane. Thin
# (t = 0.0032, loads 1e-6 scaled accordingly) its matrix is so ill-conditioned that a direct solve
# leaves a relative residual far above rounding, though below the WARNING's limit, with the right
# answer (docs/performance.md has the measurements).
TWIST_LENGTH, TWIST_WIDTH, TWIST_THICKNESS, TWIST_LOAD = 12.0, 1.1, 0.0032, 1e-6
TWISTED_TIP = {(0.0, 1.0, 0.0): 0.001294, (0.0, 0.0, 1.0): 0.005256}  # reference deflections


def twisted_beam_mesh(maxh, order, sections=13):
    from netgen.occ import OCCGeometry, Pnt, Segment, ThruSections, Wire, X

    wires = []
    for i in range(sections):  # a loft through the strip's cross-sections approximates the helicoid
        x, angle = TWIST_LENGTH * i / (sections - 1), 0.5 * math.pi * i / (sections - 1)
        half = 0.5 * TWIST_WIDTH * np.array([0.0, math.cos(angle), math.sin(angle)])
        wires.append(Wire([Segment(Pnt(x, *-half[1:]), Pnt(x, *half[1:]))]))
    face = ThruSections(wires, solid=False).faces[0]
    face.edges.Min(X).name = "root"
    face.edges.Max(X).name = "tip"
    mesh = ngs.Mesh(OCCGeometry(face).GenerateMesh(maxh=maxh))
    mesh.Curve(order)
    return mesh


@pytest.mark.parametrize("direction", list(TWISTED_TIP), ids=["y", "z"])
def test_the_thin_twisted_beam_is_solved_without_a_warning(logged, direction):
    from vantle.enums import EdgeLawType
    from vantle.models.edge_law import EdgeLaw
    from vantle.models.recipe_settings import ShellParameters
    from vantle.physics.shell import shell_function_space

    order = 3
    mesh = twisted_beam_mesh(maxh=0.55, order=order)
    space = shell_function_space(order)
    for component in space.components:
        component.dirichlet_bboundaries = ["root"]
    line_load = tuple(TWIST_LOAD / TWIST_WIDTH * c for c in direction)
    model = SimDeck(dimension=FemDimension.SHELL, function_space=space,
                    formulation=PhysicsRecipe(formulation_type="shell", parameters=ShellParameters(
                        E=29e6, nu=0.22, thickness=TWIST_THICKNESS)),
                    edge_laws=[EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="tip",
                                       vector_value=line_load)])
    fes = BasisFactory.build_fespace(space, mesh, "shell")
    result = SteadyRunner().solve(fes, EquationBuilder().build_forms(model, fes),
                                  StaticStudySettings())
    tip = mesh(TWIST_LENGTH, 0.0, 0.0, ngs.BND)
    deflection = result.gridfunction.components[direction.index(1.0)](tip)
    assert deflection == pytest.approx(TWISTED_TIP[direction], rel=2e-3)
    assert logged(LOGGER, logging.WARNING) == []


# ---------------------------------------------------------------------------------------------
# Failures of solve


class Raising:
    def __init__(self, error):
        self.error = error

    @property
    def bilinear_form(self):
        raise self.error


@pytest.mark.parametrize(
    "forms, params, fragment",
    [
        (lambda fes, a, f: None, StaticStudySettings(), "has no attribute 'bilinear_form'"),
        (lambda fes, a, f: AssembledForms(bilinear_form=a, linear_form=f),
         StaticStudySettings(inverse="no such inverse"), "no such inverse"),
        (lambda fes, a, f: Raising(ValueError("unreadable")), StaticStudySettings(), "unreadable"),
        (lambda fes, a, f: AssembledForms(bilinear_form=a, linear_form=f),
         StaticStudySettings(num_threads=-2), "num_threads"),
    ],
    ids=["no-forms", "inverse", "record", "threads"],
)
def test_solve_failures(square, logged, forms, params, fragment):
    fes = ngs.H1(square, order=1, dirichlet="left")
    u, v = fes.TnT()
    a = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx)
    f = ngs.LinearForm(v * ngs.dx)
    assert SteadyRunner().solve(fes, forms(fes, a, f), params) is None
    (record,) = logged(LOGGER)
    assert record.msg == SOLVE_FAILED and fragment in record.getMessage()
    assert record.exc_info is not None


OFFERED = list(ngs.la.GetAvailableSolvers())


def static_run(fes, a, m, f, inverse):
    forms = AssembledForms(bilinear_form=a, linear_form=f)
    return SteadyRunner().solve(fes, forms, StaticStudySettings(inverse=inverse))


def matrix_run(fes, a, m, f, inverse):
    return SteadyRunner()._solve_from_matrix(fes, a.mat, f.vec, StaticStudySettings(inverse=inverse))


def combined_run(fes, a, m, f, inverse):
    # Under a workspace the combined matrix lives on to the next point, so it keeps its type too.
    return SteadyRunner().solve_combined(fes, a.mat, [(m.mat, -1.0)], f.vec,
                                         StaticStudySettings(inverse=inverse))


@pytest.mark.parametrize("run", [static_run, matrix_run, combined_run])
@pytest.mark.parametrize("inverse", ["umfpack", "sparsecholesky", "", None, b"umfpack"])
def test_the_callers_matrices_keep_their_inverse_type(poisson, run, inverse):
    fes, a, m, f = poisson()
    expected = direct_solve(fes, a.mat, f.vec) if run is not combined_run else None
    a.mat.SetInverseType("umfpack" if inverse == "sparsecholesky" else "sparsecholesky")
    types = {"a": a.mat.GetInverseType(), "m": m.mat.GetInverseType()}
    result = run(fes, a, m, f, inverse)
    assert result is not None
    if expected is not None:
        assert values(result.gridfunction) == pytest.approx(expected, rel=1e-10)
    assert {"a": a.mat.GetInverseType(), "m": m.mat.GetInverseType()} == types


@pytest.mark.parametrize("run, message", [(static_run, SOLVE_FAILED),
                                          (combined_run, COMBINED_FAILED)])
@pytest.mark.parametrize("inverse", ["bogus", "SparseCholesky", " umfpack"])
def test_an_inverse_ngsolve_does_not_offer_is_refused_before_it_sees_it(poisson, logged, run,
                                                                       message, inverse):
    fes, a, m, f = poisson()
    before = a.mat.GetInverseType()
    assert run(fes, a, m, f, inverse) is None
    (record,) = logged(LOGGER)
    text = record.getMessage()
    assert record.msg == message and repr(inverse) in text
    assert f"offered: {', '.join(sorted(OFFERED))} (" in text
    # Nothing of the refused name stays behind: the default and the host's own inverse still work.
    assert a.mat.GetInverseType() == before
    expected = direct_solve(fes, a.mat, f.vec)
    assert values(static_run(fes, a, m, f, "").gridfunction) == pytest.approx(expected, rel=1e-10)
    host = ngs.GridFunction(fes)
    host.vec.data = a.mat.Inverse(fes.FreeDofs()) * f.vec
    assert values(host) == pytest.approx(expected, rel=1e-10)


@pytest.mark.parametrize("inverse", ["3", "True", "['umfpack']", "lambda *args, **kwargs: None", "b'bogus'"])
def test_an_inverse_that_is_no_name_is_refused_before_ngsolve_sees_it(run_child, inverse):
    """NGSolve takes anything but a name for a callable that makes the inverse: it fails, and the
    matrix keeps it, so that the host's own inverse of it later ends the process."""
    out = run_child(f"""
import logging
import ngsolve as ngs
from netgen.occ import OCCGeometry, unit_square
from vantle.models.study_settings import StaticStudySettings
from vantle.services.operator_sets import AssembledForms
from vantle.services.steady_runner import SteadyRunner

logging.disable(logging.CRITICAL)
mesh = ngs.Mesh(OCCGeometry(unit_square.shape, dim=2).GenerateMesh(maxh=0.5))
fes = ngs.H1(mesh, order=1, dirichlet="left")
u, v = fes.TnT()
a = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx).Assemble()
f = ngs.LinearForm(v * ngs.dx).Assemble()
forms = AssembledForms(bilinear_form=a, linear_form=f)
try:
    SteadyRunner()._solve_from_matrix(fes, a.mat, f.vec, StaticStudySettings(inverse={inverse}))
except ValueError as refused:
    print(refused)
host = ngs.GridFunction(fes)
host.vec.data = a.mat.Inverse(fes.FreeDofs()) * f.vec
print(SteadyRunner().solve(fes, forms, StaticStudySettings()) is not None)
""")
    refusal, solved = out.splitlines()
    assert refusal.startswith("the inverse ") and " is not one NGSolve offers; offered: " in refusal
    assert solved == "True"


def test_interrupts_pass_through(poisson, logged):
    fes, a, _, f = poisson()
    with pytest.raises(KeyboardInterrupt):
        SteadyRunner().solve(fes, Raising(KeyboardInterrupt()), StaticStudySettings())

    def interrupted(omega):
        raise KeyboardInterrupt

    class Interrupting:
        def __iter__(self):
            raise KeyboardInterrupt

        def __len__(self):
            return 1

    with pytest.raises(KeyboardInterrupt):
        SteadyRunner().solve_combined(fes, a.mat, Interrupting(), f.vec, StaticStudySettings())
    assert logged(LOGGER) == []


def test_solve_from_matrix_raises_for_itself(poisson):
    fes, a, _, f = poisson()
    with pytest.raises(Exception, match="no such inverse"):
        SteadyRunner()._solve_from_matrix(fes, a.mat, f.vec, StaticStudySettings(inverse="no such inverse"))


def test_subclass_solve_from_matrix_is_used_by_both(poisson, square, helmholtz_model, law):
    calls = []

    class Recording(SteadyRunner):
        def _solve_from_matrix(self, fes, mat, vec, params, level=logging.INFO,
                               dirichlet_lift=None):
            calls.append((level, dirichlet_lift))
            return super()._solve_from_matrix(fes, mat, vec, params, level, dirichlet_lift)

    fes, a, m, f = poisson()
    lift = ngs.GridFunction(fes)
    assert Recording().solve_combined(fes, a.mat, [(m.mat, 1.0)], f.vec, StaticStudySettings(),
                                      dirichlet_lift=lift) is not None
    forms = AssembledForms(bilinear_form=ngs.BilinearForm(a.space), linear_form=ngs.LinearForm(a.space))
    u, v = fes.TnT()
    forms.bilinear_form += ngs.grad(u) * ngs.grad(v) * ngs.dx
    assert Recording().solve(fes, forms, StaticStudySettings()) is not None
    assert calls == [(logging.DEBUG, lift), (logging.INFO, None)]


def test_protocol():
    assert isinstance(SteadyRunner(), SteadyRunnerProtocol)

    class OnlySolve:
        def solve(self, fes, forms, params): ...

    assert not isinstance(OnlySolve(), SteadyRunnerProtocol)


# ---------------------------------------------------------------------------------------------
# Statistics stages


def test_stage_lines_by_level(poisson, stats_at, stages, caplog):
    fes, a, m, f = poisson()
    forms = AssembledForms(bilinear_form=ngs.BilinearForm(fes), linear_form=ngs.LinearForm(fes))
    u, v = fes.TnT()
    forms.bilinear_form += ngs.grad(u) * ngs.grad(v) * ngs.dx
    forms.linear_form += v * ngs.dx

    stats_at(logging.INFO)
    SteadyRunner().solve(fes, forms, StaticStudySettings(num_threads=2))
    SteadyRunner().solve_combined(fes, a.mat, [(m.mat, 1.0)], f.vec, StaticStudySettings())
    assert stages() == ["assemble", "solve", "residual"]
    lines = [r.getMessage() for r in caplog.records if r.name == "vantle.stats"]
    assert "ndof=" in lines[0] and "threads=2" in lines[0] and "nnz=" in lines[0]
    assert "inverse=sparsecholesky threads=2" in lines[1]
    assert "norm=" in lines[2] and "rss" not in lines[2]

    caplog.clear()
    stats_at(logging.DEBUG)
    SteadyRunner().solve_combined(fes, a.mat, [(m.mat, 1.0)], f.vec, StaticStudySettings())
    assert stages() == ["combine", "solve", "residual"]
    assert "terms=1" in caplog.records[0].getMessage()


def test_a_failed_stage_is_marked_before_the_error(poisson, stats_at, caplog):
    fes, a, _, f = poisson()
    stats_at(logging.DEBUG)
    assert SteadyRunner().solve_combined(fes, a.mat, [], f.vec,
                                         StaticStudySettings(inverse="no such inverse")) is None
    messages = [(r.name, r.getMessage()) for r in caplog.records]
    solve_line = next(i for i, (n, t) in enumerate(messages) if t.startswith("solve "))
    assert "status=FAILED" in messages[solve_line][1]
    error_line = next(i for i, (n, t) in enumerate(messages) if n == LOGGER)
    assert solve_line < error_line


# ---------------------------------------------------------------------------------------------
# No answer leaves a solve unchecked


def test_a_non_symmetric_system_is_solved_by_a_pivoting_factorisation(square, logged):
    # -u'' + b u' = 0 with u = 0 at x = 0 and u = 1 at x = 1: u = (e^{bx} - 1) / (e^b - 1). The
    # matrix is not symmetric: the default LDL^T solves another system without a word of its own
    # (docs/performance.md has the measurements); the check finds it and UMFPACK solves this one.
    b = 5.0
    fes = ngs.H1(square, order=4, dirichlet="left|right")
    u, v = fes.TnT()
    a = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx + b * ngs.grad(u)[0] * v * ngs.dx)
    f = ngs.LinearForm(fes)
    lift = ngs.GridFunction(fes)
    lift.Set(1.0, definedon=square.Boundaries("right"))
    forms = AssembledForms(bilinear_form=a, linear_form=f, dirichlet_lift=lift)
    result = SteadyRunner().solve(fes, forms, StaticStudySettings())
    exact = (ngs.exp(b * ngs.x) - 1) / (math.exp(b) - 1)
    error = math.sqrt(ngs.Integrate((result.gridfunction - exact) ** 2, square))
    assert error < 1e-4
    assert logged(LOGGER, logging.WARNING) == [] and logged(LOGGER) == []


def serial_studies_at_once(square, hosts):
    """Two host threads each solving serial static studies at once; NGSolve's configured count
    after both."""
    import threading

    fes = ngs.H1(square, order=3, dirichlet="left")
    model_forms = []
    for _ in range(2):
        u, v = fes.TnT()
        model_forms.append(AssembledForms(
            bilinear_form=ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx),
            linear_form=ngs.LinearForm(v * ngs.dx)))
    start = threading.Barrier(2)
    results = []

    def study(forms):
        start.wait(timeout=10)
        for _ in range(20):
            results.append(SteadyRunner().solve(fes, forms, StaticStudySettings()))

    ngs.SetNumThreads(hosts)
    threads = [threading.Thread(target=study, args=(forms,)) for forms in model_forms]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert len(results) == 40 and None not in results
    with ngs.TaskManager():
        return ngs.GetNumThreads()


def test_two_threads_of_serial_studies_leave_the_hosts_thread_count(square):
    with ngs.TaskManager():
        before = ngs.GetNumThreads()
    try:
        assert serial_studies_at_once(square, 3) == 3
    finally:
        ngs.SetNumThreads(before)


@pytest.mark.parametrize(
    "num_threads",
    [2.5, "4", math.nan, [2], True, 10**30, -1],
    ids=["fraction", "text", "nan", "list", "true", "huge", "negative"],
)
def test_a_thread_count_that_is_none_is_refused_by_the_solve(square, logged, num_threads):
    with ngs.TaskManager():
        before = ngs.GetNumThreads()
    fes = ngs.H1(square, order=1, dirichlet="left")
    u, v = fes.TnT()
    forms = AssembledForms(bilinear_form=ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx),
                           linear_form=ngs.LinearForm(v * ngs.dx))
    assert SteadyRunner().solve(fes, forms, StaticStudySettings(num_threads=num_threads)) is None
    (record,) = logged(LOGGER)
    assert record.msg == SOLVE_FAILED
    assert "num_threads must be None (one thread), 0 (every core)" in record.getMessage()
    with ngs.TaskManager():
        assert ngs.GetNumThreads() == before  # the setting as it was
    assert SteadyRunner().solve(fes, forms, StaticStudySettings()) is not None


MILLION_THREADS = """
import ngsolve as ngs
from netgen.occ import OCCGeometry, unit_square
from vantle.models.study_settings import StaticStudySettings
from vantle.services.operator_sets import AssembledForms
from vantle.services.steady_runner import SteadyRunner

mesh = ngs.Mesh(OCCGeometry(unit_square.shape, dim=2).GenerateMesh(maxh=0.25))
fes = ngs.H1(mesh, order=1, dirichlet="left")
u, v = fes.TnT()
def forms():
    return AssembledForms(bilinear_form=ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx),
                          linear_form=ngs.LinearForm(v * ngs.dx))
print(SteadyRunner().solve(fes, forms(), StaticStudySettings(num_threads=10**6)))
print(SteadyRunner().solve(fes, forms(), StaticStudySettings()) is not None)
"""


def test_a_million_threads_are_refused_and_the_next_solve_works(run_child):
    # Before the check, NGSolve was set to 1,000,000 threads (std::bad_alloc), and the next
    # default solve failed: in a child, with a timeout, since a hang or a crash is possible there.
    assert run_child(MILLION_THREADS, timeout=120).split() == ["None", "True"]


NO_PIVOTING = "and no pivoting inverse (umfpack, pardiso) is offered to solve it again"


@pytest.mark.parametrize(
    "offered, drift, damped, dirichlet, said, unsaid",
    [
        # A non-symmetric system and only the unpivoted factorisation: refinement cannot bring the
        # answer to rounding, and the warning says what was tried and what is missing, not that
        # the system may be singular (it is not).
        (["sparsecholesky"], 5.0, False, "left|right",
         ["after the sparsecholesky factorisation and iterative refinement, " + NO_PIVOTING
          + ": the answer may be inaccurate"], ["singular", "supports"]),
        (["sparsecholesky"], 5.0, True, "left|right",
         [NO_PIVOTING + ": the answer may be inaccurate"], ["singular", "undamped"]),
        # With a pivoting inverse offered, the same system is solved, silently.
        (["sparsecholesky", "umfpack"], 5.0, False, "left|right", None, None),
        # A singular system keeps a small backward error: its hint is the singular one, and
        # no factorisation is blamed.
        (["sparsecholesky"], 0.0, False, "",
         ["Relative residual", ": the system may be singular: a model without enough supports"],
         ["backward error", "pivoting", "inaccurate"]),
    ],
    ids=["non-symmetric", "non-symmetric-damped", "pivoting-offered", "singular"],
)
def test_an_unsolved_answer_warns_with_what_was_tried(square, logged, monkeypatch, offered, drift,
                                                      damped, dirichlet, said, unsaid):
    monkeypatch.setattr(ngs.la, "GetAvailableSolvers", lambda: offered)
    fes = ngs.H1(square, order=2, dirichlet=dirichlet, complex=damped)
    u, v = fes.TnT()
    a = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx + drift * ngs.grad(u)[0] * v * ngs.dx)
    if damped:
        a += 1j * u * v * ngs.dx
    f = ngs.LinearForm(v * ngs.dx)
    result = SteadyRunner().solve(fes, AssembledForms(bilinear_form=a, linear_form=f),
                                  StaticStudySettings())
    assert result is not None  # returned all the same
    warnings = logged(LOGGER, logging.WARNING)
    if said is None:
        assert warnings == [] and result.residual_norm < 1e-10
        return
    (warning,) = warnings
    text = warning.getMessage()
    for part in said:
        assert part in text
    for part in unsaid:
        assert part not in text
    if drift:  # the figure: the backward error measured, far above rounding
        figure = re.search(r"with a backward error of ([0-9.e+-]+) after", text)
        assert figure and float(figure.group(1)) > 1e-6
