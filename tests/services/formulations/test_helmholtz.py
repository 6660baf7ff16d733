"""Helmholtz weak forms, solved with NGSolve directly against one-dimensional duct solutions."""
import cmath
import math

import ngsolve as ngs
import numpy as np
import pytest
import scipy.linalg
import scipy.sparse
from netgen.occ import Box, OCCGeometry, Rectangle, X, Y

import vantle.physics.helmholtz  # noqa: F401  (registers the formulation)
from vantle.enums import EdgeLawType, FemDimension, RegionKind
from vantle.models.edge_law import EdgeLaw
from vantle.models.lookup_quantity import LookupQuantity
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters, PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations import build_spec_for, helmholtz
from vantle.services.operator_sets import AssembledForms, FrequencySweepForms, SweepTerm

LENGTH, HEIGHT = 1.0, 0.2
SPEED = 343.0
DENSITY = 1.2


# ---------------------------------------------------------------------------------------------
# Fixtures and helpers


@pytest.fixture(scope="module")
def duct():
    """A duct along x: 'inlet' at x = 0, 'outlet' at x = LENGTH, 'wall' top and bottom."""
    face = Rectangle(LENGTH, HEIGHT).Face()
    face.edges.Min(X).name = "inlet"
    face.edges.Max(X).name = "outlet"
    face.edges.Min(Y).name = "wall"
    face.edges.Max(Y).name = "wall"
    return ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.1))


@pytest.fixture(scope="module")
def box_duct():
    """The duct as a solid of square section, faces 'inlet' and 'outlet'."""
    box = Box((0, 0, 0), (LENGTH, HEIGHT, HEIGHT))
    box.faces.Min(X).name = "inlet"
    box.faces.Max(X).name = "outlet"
    return ngs.Mesh(OCCGeometry(box).GenerateMesh(maxh=0.2))


def make_model(edge_laws=(), source=0.0, wave_speed=SPEED, domain=None, params=None, dimension=FemDimension.DIM_2D):
    params = params if params is not None else HelmholtzParameters(source=source, wave_speed=wave_speed)
    return SimDeck(
        dimension=dimension,
        formulation=PhysicsRecipe(formulation_type="helmholtz", parameters=params, domain=domain),
        edge_laws=list(edge_laws),
    )


def space(mesh, order=3):
    return ngs.H1(mesh, order=order, complex=True)


def csr(matrix):
    values, cols, rows = matrix.CSR()
    return scipy.sparse.csr_matrix((np.array(values), np.array(cols), np.array(rows)))


def assemble_sweep(forms):
    forms.constant_bilinear_form.Assemble()
    for term in forms.terms:
        term.form.Assemble()
    forms.linear_form.Assemble()


def operator_at(forms, omega):
    """The constant matrix plus every term's matrix times its coefficient, entry by entry."""
    base = forms.constant_bilinear_form.mat
    combined = base.CreateMatrix()
    combined.AsVector().data = base.AsVector()
    for term in forms.terms:
        combined.AsVector().data += complex(term.coefficient_fn(omega)) * term.form.mat.AsVector()
    return combined


def solve(fes, matrix, rhs):
    solution = ngs.GridFunction(fes)
    solution.vec.data = matrix.Inverse(fes.FreeDofs(), inverse="umfpack") * rhs
    return solution


def solve_sweep(mesh, model, frequency, order=4):
    fes = space(mesh, order)
    forms = helmholtz.build_sweep_forms(model, fes, EdgeLawDesk())
    assemble_sweep(forms)
    return solve(fes, operator_at(forms, 2 * math.pi * frequency), forms.linear_form.vec)


def relative_l2_error(mesh, field, exact):
    error = ngs.Integrate(ngs.Norm(field - exact) ** 2, mesh)
    return math.sqrt(error / ngs.Integrate(ngs.Norm(exact) ** 2, mesh))


def neumann(region, value):
    return EdgeLaw(bc_type=EdgeLawType.NEUMANN, region=region, value=value)


def robin(region, **coefficients):
    return EdgeLaw(bc_type=EdgeLawType.ROBIN, region=region, **coefficients)


TABLE = LookupQuantity(x=[0.0, 1000.0], y_real=[1.0, 3.0], y_imag=[0.0, 2.0])


# ---------------------------------------------------------------------------------------------
# Known answers


@pytest.mark.parametrize("frequency", [100.0, 230.0])
def test_rigid_duct_matches_one_dimensional_pressure(duct, frequency):
    # -p'' - k^2 p = 0, dp/dn = g at the inlet (so -p'(0) = g), p'(L) = 0:
    # p = -g cos(k (x - L)) / (k sin(k L)), away from the resonances sin(kL) = 0.
    flux = 2.0
    k = 2 * math.pi * frequency / SPEED
    model = make_model([neumann("inlet", flux)])
    pressure = solve_sweep(duct, model, frequency)
    exact = -flux * ngs.cos(k * (ngs.x - LENGTH)) / (k * math.sin(k * LENGTH))
    assert relative_l2_error(duct, pressure, exact) < 1e-4


@pytest.mark.parametrize(
    "mesh_name, dimension, order",
    [("duct", FemDimension.DIM_2D, 4), ("box_duct", FemDimension.DIM_3D, 3)],
)
def test_matched_impedance_gives_travelling_wave(request, mesh_name, dimension, order):
    # An outlet impedance rho*c absorbs the wave: p = g/(i k) exp(-i k x), of constant magnitude.
    mesh = request.getfixturevalue(mesh_name)
    flux, frequency = 1.0, 150.0
    k = 2 * math.pi * frequency / SPEED
    impedance = DENSITY * SPEED
    model = make_model(
        [neumann("inlet", flux), robin("outlet", robin_coefficient_per_omega=1j * DENSITY / impedance)],
        dimension=dimension,
    )
    pressure = solve_sweep(mesh, model, frequency, order)
    amplitude = flux / (1j * k)
    exact = amplitude * ngs.exp(-1j * k * ngs.x)
    assert relative_l2_error(mesh, pressure, exact) < 1e-4

    def at(x):
        return pressure(mesh(x, 0.1) if dimension == FemDimension.DIM_2D else mesh(x, 0.1, 0.1))

    for x in (0.1, 0.5, 0.9):
        assert abs(at(x)) == pytest.approx(abs(amplitude), rel=1e-3)
    # the phase falls by k per unit length: the wave travels towards the outlet
    assert cmath.phase(at(0.2) / at(0.5)) == pytest.approx(0.3 * k, rel=1e-3)


@pytest.mark.parametrize(
    "outlet",
    [
        robin("outlet", robin_coefficient=2.0, value=3.0),
        robin("outlet", robin_coefficient_table=LookupQuantity(x=[0.0, 10.0], y_real=[2.0, 7.0], y_imag=[0.0, 0.0]), value=3.0),
    ],
    ids=["fixed coefficient", "tabulated coefficient at 0 Hz"],
)
def test_static_forms_solve_poisson_with_robin_outlet(duct, outlet):
    # -u'' = s, -u'(0) = g, u'(L) + 2 u(L) = 3: a quadratic, reproduced exactly at order 2.
    source, flux, alpha, h = 4.0, 1.5, 2.0, 3.0
    slope = -flux
    end_value = (h + source * LENGTH - slope) / alpha
    offset = end_value + source * LENGTH**2 / 2 - slope * LENGTH
    exact = -source * ngs.x**2 / 2 + slope * ngs.x + offset

    fes = space(duct, order=2)
    forms = helmholtz.build_forms(make_model([neumann("inlet", flux), outlet], source=source), fes, EdgeLawDesk())
    assert isinstance(forms, AssembledForms) and forms.dirichlet_lift is None
    forms.bilinear_form.Assemble()
    forms.linear_form.Assemble()
    solution = solve(fes, forms.bilinear_form.mat, forms.linear_form.vec)
    assert relative_l2_error(duct, solution, exact) < 1e-9


def test_mass_form_gives_omega_squared_eigenvalues(duct):
    # Rigid duct: the first resonance is omega = c pi / L.
    fes = ngs.H1(duct, order=3)
    model = make_model()
    stiffness = helmholtz.build_forms(model, fes, EdgeLawDesk()).bilinear_form
    mass = helmholtz.build_mass_form(model, fes)
    stiffness.Assemble()
    mass.Assemble()
    eigenvalues = scipy.linalg.eigh(csr(stiffness.mat).toarray(), csr(mass.mat).toarray(), eigvals_only=True)
    assert eigenvalues[0] == pytest.approx(0.0, abs=1e-6)
    assert eigenvalues[1] == pytest.approx((SPEED * math.pi / LENGTH) ** 2, rel=1e-6)


def test_sweep_operator_equals_direct_assembly(duct):
    omega = 2 * math.pi * 420.0
    alpha, per_omega = 0.5 + 0.25j, 1j * DENSITY / 700.0
    model = make_model(
        [
            robin("wall", robin_coefficient=alpha),
            robin("outlet", robin_coefficient_per_omega=per_omega),
            robin("inlet", robin_coefficient_table=TABLE),
        ]
    )
    fes = space(duct, order=2)
    forms = helmholtz.build_sweep_forms(model, fes, EdgeLawDesk())
    assemble_sweep(forms)

    u, v = fes.TnT()
    table_value = complex(1.0 + 2.0 * 0.42, 2.0 * 0.42)  # linear between the samples at 420 Hz
    direct = ngs.BilinearForm(fes)
    direct += ngs.grad(u) * ngs.grad(v) * ngs.dx - (omega / SPEED) ** 2 * u * v * ngs.dx
    direct += alpha * u * v * ngs.ds("wall")
    direct += per_omega * omega * u * v * ngs.ds("outlet")
    direct += table_value * u * v * ngs.ds("inlet")
    direct.Assemble()

    difference = csr(operator_at(forms, omega)) - csr(direct.mat)
    assert abs(difference).max() < 1e-9 * abs(csr(direct.mat)).max()


# ---------------------------------------------------------------------------------------------
# Sweep structure


SWEEP_CASES = {
    "whole duct": (
        "duct",
        None,
        [
            robin("wall", robin_coefficient=1.0),
            robin("outlet", robin_coefficient_per_omega=0.01j),
            robin("inlet", robin_coefficient_table=TABLE),
        ],
        2,
    ),
    # Robin edges and a Robin point outside the domain: their couplings are not in the domain's
    # volume pattern, so every form has to carry them.
    "restricted domain": (
        "two_rooms",
        "a",
        [
            robin("right", robin_coefficient_per_omega=0.02j),
            robin("left", robin_coefficient_table=TABLE, robin_coefficient=1.0),
            robin("corner", region_kind=RegionKind.POINT, robin_coefficient_per_omega=1.0),
            neumann("right", 1.0),
        ],
        3,
    ),
}


@pytest.mark.parametrize("case", SWEEP_CASES, ids=list(SWEEP_CASES))
def test_sweep_forms_share_one_sparsity_pattern(request, case):
    mesh_name, domain, laws, robin_terms = SWEEP_CASES[case]
    mesh = request.getfixturevalue(mesh_name)
    fes = space(mesh, order=2)
    forms = helmholtz.build_sweep_forms(make_model(laws, domain=domain), fes, EdgeLawDesk())
    assert len(forms.terms) == 1 + robin_terms
    assemble_sweep(forms)

    def pattern(form):
        _, cols, rows = form.mat.CSR()
        return np.array(rows).copy(), np.array(cols).copy()

    rows, cols = pattern(forms.constant_bilinear_form)
    for term in forms.terms:
        term_rows, term_cols = pattern(term.form)
        np.testing.assert_array_equal(term_rows, rows)
        np.testing.assert_array_equal(term_cols, cols)


def test_sweep_record_holds_mass_term_first(duct):
    fes = space(duct, order=1)
    model = make_model([robin("outlet", robin_coefficient_per_omega=0.5j)])
    forms = helmholtz.build_sweep_forms(model, fes, EdgeLawDesk())
    assert isinstance(forms, FrequencySweepForms) and forms.dirichlet_lift is None
    assert all(isinstance(term, SweepTerm) for term in forms.terms)
    mass, robin_term = forms.terms
    assert robin_term.coefficient_fn(4.0) == pytest.approx(2.0j)

    direct = helmholtz.build_mass_form(model, fes)
    direct.Assemble()
    mass.form.Assemble()
    # the sweep keeps 1/c^2 in the coefficient, the modal mass form inside the form
    assert csr(mass.form.mat).sum() == pytest.approx(LENGTH * HEIGHT)
    assert csr(direct.mat).sum() == pytest.approx(LENGTH * HEIGHT / SPEED**2)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((0.0,), {}, -0.0),
        ((2 * math.pi * 100,), {}, -3.3556),
        ((2 * math.pi * 1000,), {}, -335.56),
        ((2.0, 1.0), {}, -4.0),
        ((2.0,), {"scale": 1.0}, -4.0),
        ((-3,), {"scale": 2}, -18),
    ],
)
def test_mass_coefficient(duct, args, kwargs, expected):
    forms = helmholtz.build_sweep_forms(make_model(), space(duct, 1), EdgeLawDesk())
    value = forms.terms[0].coefficient_fn(*args, **kwargs)
    assert value == pytest.approx(expected, rel=1e-4)
    if args == (0.0,):
        assert math.copysign(1.0, value) == -1.0


def test_mass_coefficient_keeps_the_wave_speed_of_its_build(duct):
    model = make_model()
    fes = space(duct, 1)
    before = helmholtz.build_sweep_forms(model, fes, EdgeLawDesk())
    model.formulation.parameters.wave_speed = 1.0
    after = helmholtz.build_sweep_forms(model, fes, EdgeLawDesk())
    assert before.terms[0].coefficient_fn(2.0) == pytest.approx(-4.0 / SPEED**2)
    assert after.terms[0].coefficient_fn(2.0) == -4.0
    with pytest.raises(TypeError):
        after.terms[0].coefficient_fn(1.0, 2.0, 3.0)


class RecordingCalls:
    def __init__(self, monkeypatch):
        self.calls = []
        for name in ("mirror_robin_regions", "build_robin_sweep_terms", "add_static_tabular_robin_terms"):
            original = getattr(helmholtz, name)
            monkeypatch.setattr(helmholtz, name, self._recorder(name, original))

    def _recorder(self, name, original):
        def record(*args):
            self.calls.append((name, args))
            return original(*args)

        return record

    def named(self, name):
        return [args for called, args in self.calls if called == name]


@pytest.mark.parametrize(
    "laws, regions",
    [
        ([], []),
        ([neumann("inlet", 1.0), EdgeLaw(region="wall")], []),
        ([robin(("inlet", "outlet"), robin_coefficient=1.0)], ["inlet|outlet"]),
        (
            [robin("inlet", robin_coefficient=1.0), neumann("wall", 1.0), robin("outlet", robin_coefficient_per_omega=1j)],
            ["inlet", "outlet"],
        ),
    ],
    ids=["no laws", "no robin", "one robin on two regions", "two robins around a neumann"],
)
def test_sweep_hands_robin_regions_to_shared_functions(duct, monkeypatch, laws, regions):
    calls = RecordingCalls(monkeypatch)
    fes = space(duct, 1)
    forms = helmholtz.build_sweep_forms(make_model(laws), fes, EdgeLawDesk())
    mirrored = calls.named("mirror_robin_regions")
    assert [args[0] for args in mirrored] == [forms.constant_bilinear_form, forms.terms[0].form]
    assert all(list(args[3]) == regions for args in mirrored)
    (sweep_args,) = calls.named("build_robin_sweep_terms")
    assert list(sweep_args[3]) == regions and sweep_args[4] is None
    assert calls.named("add_static_tabular_robin_terms") == []

    helmholtz.build_forms(make_model(laws), fes, EdgeLawDesk())
    assert len(calls.named("add_static_tabular_robin_terms")) == 1


def test_build_spec_publishes_the_three_builders():
    spec = helmholtz.BUILD_SPEC
    assert spec is build_spec_for("helmholtz")
    assert (spec.build, spec.build_sweep, spec.build_mass) == (
        helmholtz.build_forms,
        helmholtz.build_sweep_forms,
        helmholtz.build_mass_form,
    )
    assert spec.build_stress is None and spec.build_fields is None


class HelmholtzSubclass(HelmholtzParameters):
    pass


def test_parameter_subclass_is_accepted(duct):
    model = make_model(params=HelmholtzSubclass())
    assert helmholtz.build_mass_form(model, space(duct, 1)) is not None


def desk_whose_robin_terms_are(result):
    class Desk(EdgeLawDesk):
        @classmethod
        def build_robin_terms(cls, bcs, mesh, u, v):
            return result

    return Desk()


@pytest.mark.parametrize(
    "builder, params, desk, error, message",
    [
        ("build_forms", PlateParameters(), EdgeLawDesk(), TypeError,
         "HELMHOLTZ formulation requires HelmholtzParameters, got PlateParameters"),
        ("build_sweep_forms", PlateParameters(), EdgeLawDesk(), TypeError,
         "HELMHOLTZ formulation requires HelmholtzParameters, got PlateParameters"),
        ("build_mass_form", PlateParameters(), None, TypeError,
         "HELMHOLTZ formulation requires HelmholtzParameters, got PlateParameters"),
        ("build_sweep_forms", HelmholtzParameters(wave_speed=0.0), EdgeLawDesk(), ZeroDivisionError,
         "float division by zero"),
        ("build_mass_form", HelmholtzParameters(wave_speed=0), None, ZeroDivisionError,
         "float division by zero"),
        ("build_forms", HelmholtzParameters(), desk_whose_robin_terms_are(([], [], [])), ValueError,
         "too many values to unpack (expected 2)"),
        ("build_sweep_forms", HelmholtzParameters(), desk_whose_robin_terms_are(([],)), ValueError,
         "not enough values to unpack (expected 2, got 1)"),
        ("build_forms", HelmholtzParameters(), desk_whose_robin_terms_are(None), TypeError,
         "cannot unpack non-iterable NoneType object"),
        ("build_sweep_forms", HelmholtzParameters(), desk_whose_robin_terms_are(iter([[], [], []])), ValueError,
         "too many values to unpack (expected 2)"),
    ],
)
def test_builder_errors(duct, builder, params, desk, error, message):
    args = (make_model(params=params), space(duct, 1)) + ((desk,) if desk is not None else ())
    with pytest.raises(error) as raised:
        getattr(helmholtz, builder)(*args)
    assert str(raised.value) == message


@pytest.mark.parametrize("builder", ["build_forms", "build_sweep_forms"])
def test_zero_source_still_gives_the_load_its_source_integrand(duct, builder):
    forms = getattr(helmholtz, builder)(make_model(source=0.0), space(duct, 1), EdgeLawDesk())
    assert len(forms.linear_form.integrators) == 1


def test_static_forms_ignore_the_wave_speed(duct):
    forms = helmholtz.build_forms(make_model(wave_speed=0.0), space(duct, 1), EdgeLawDesk())
    assert isinstance(forms, AssembledForms)


@pytest.mark.parametrize(
    "builder, keywords",
    [
        ("build_forms", ("model", "fes", "bc_service")),
        ("build_sweep_forms", ("model", "fes", "bc_service")),
        ("build_mass_form", ("model", "fes")),
    ],
)
def test_builders_take_exactly_their_arguments(duct, builder, keywords):
    values = {"model": make_model(), "fes": space(duct, 1), "bc_service": EdgeLawDesk()}
    args = [values[k] for k in keywords]
    build = getattr(helmholtz, builder)
    assert build(**{k: values[k] for k in keywords}) is not None
    with pytest.raises(TypeError):
        build(*args[:-1])
    with pytest.raises(TypeError):
        build(*args, EdgeLawDesk())


# ---------------------------------------------------------------------------------------------
# Acoustic sources: vibrating surfaces and point sources, one load weighted by i omega


def velocity(region, value, **fields):
    return EdgeLaw(bc_type=EdgeLawType.VELOCITY, region=region, value=value, **fields)


def point_source(at, value):
    return EdgeLaw(bc_type=EdgeLawType.POINT_SOURCE, vector_value=at, value=value)


@pytest.mark.parametrize(
    "laws",
    [[], [neumann("inlet", 1.0), robin("outlet", robin_coefficient_per_omega=0.5j)]],
    ids=["no laws", "neumann and robin"],
)
def test_sweep_forms_without_sources_have_no_load_terms(duct, laws):
    forms = helmholtz.build_sweep_forms(make_model(laws), space(duct, 1), EdgeLawDesk())
    assert forms.load_terms == []


def test_source_loads_are_one_term_weighted_by_i_omega(duct):
    # <load, g> for g = 1 + x y: value * g(point) for a point source, value * the integral of g
    # over the region for a vibrating surface (inlet: x = 0, g = 1; outlet: x = 1, g = 1 + y).
    laws = [point_source((0.5, 0.1), 2.0), velocity("inlet", 3.0), velocity("outlet", 0.0, expression="y"),
            neumann("wall", 7.0)]
    fes = space(duct, order=2)
    forms = helmholtz.build_sweep_forms(make_model(laws), fes, EdgeLawDesk())
    (term,) = forms.load_terms
    assert term.coefficient_fn(4.0) == 4.0j and term.coefficient_fn(0.0) == 0
    term.form.Assemble()
    g = ngs.GridFunction(fes)
    g.Set(1 + ngs.x * ngs.y)
    load = term.form.vec.InnerProduct(g.vec, conjugate=False)
    outlet = HEIGHT**2 / 2 + HEIGHT**3 / 3  # integral of y (1 + y) over the outlet
    assert load == pytest.approx(2.0 * 1.05 + 3.0 * HEIGHT + outlet, rel=1e-12)


def test_static_forms_carry_no_source_load(duct):
    # omega = 0: the velocity and point-source loads vanish, like a per-omega Robin coefficient.
    fes = space(duct, order=1)
    plain = helmholtz.build_forms(make_model(), fes, EdgeLawDesk())
    driven = helmholtz.build_forms(make_model([velocity("inlet", 1.0), point_source((0.5, 0.1), 1.0)]),
                                   fes, EdgeLawDesk())
    assert len(driven.linear_form.integrators) == len(plain.linear_form.integrators)


@pytest.mark.parametrize(
    "at, message",
    [
        ((5.0, 0.1), "Point source at (5.0, 0.1) lies outside the mesh"),
        ((0.5, 0.1, 0.0), "Point source at (0.5, 0.1, 0.0) does not have one coordinate per mesh dimension"),
        ((0.5,), "Point source at (0.5,) does not have one coordinate per mesh dimension"),
    ],
)
def test_a_point_the_mesh_cannot_hold_is_refused(duct, at, message):
    with pytest.raises(ValueError) as raised:
        helmholtz.build_sweep_forms(make_model([point_source(at, 1.0)]), space(duct, 1), EdgeLawDesk())
    assert str(raised.value) == message


def test_a_point_outside_a_solid_mesh_fails_without_crashing():
    # Assembling a point functional NGSolve cannot locate in 3D crashes the process.
    code = """
import ngsolve as ngs
from netgen.occ import Box, OCCGeometry
import vantle.physics.helmholtz
from vantle.enums import EdgeLawType, FemDimension
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.models.sim_deck import SimDeck
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations import helmholtz
mesh = ngs.Mesh(OCCGeometry(Box((0, 0, 0), (1, 1, 1))).GenerateMesh(maxh=0.5))
fes = ngs.H1(mesh, order=1, complex=True)
for at in [(float("nan"), 0.0, 0.0), (2.0, 0.5, 0.5), (float("inf"),) * 3]:
    law = EdgeLaw(bc_type=EdgeLawType.POINT_SOURCE, vector_value=at, value=1.0)
    model = SimDeck(dimension=FemDimension.DIM_3D, edge_laws=[law],
                    formulation=PhysicsRecipe(formulation_type="helmholtz", parameters=HelmholtzParameters()))
    try:
        helmholtz.build_sweep_forms(model, fes, EdgeLawDesk())
    except ValueError as error:
        print(error)
"""
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-"], input=code, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "Point source at (nan, 0.0, 0.0) lies outside the mesh",
        "Point source at (2.0, 0.5, 0.5) lies outside the mesh",
        "Point source at (inf, inf, inf) lies outside the mesh",
    ]
