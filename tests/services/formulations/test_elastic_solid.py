"""Elastic-solid weak forms, solved with NGSolve directly against closed-form answers."""
import math

import ngsolve as ngs
import numpy as np
import pytest
import scipy.linalg
import scipy.sparse
from netgen.occ import Box, OCCGeometry, Rectangle, X, Y, Z

import vantle.physics.elastic_solid  # noqa: F401  (registers the formulation)
from vantle.enums import EdgeLawType, FemDimension, PlaneMode
from vantle.models.edge_law import EdgeLaw
from vantle.models.lookup_quantity import LookupQuantity
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import ElasticSolidParameters, PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations import elastic_solid
from vantle.services.formulations.registry import DISPLACEMENT, STRESS, build_spec_for
from vantle.services.operator_sets import AssembledForms, FrequencySweepForms

E, NU = 200.0e3, 0.3


# ---------------------------------------------------------------------------------------------
# Meshes, models and solving


def strip_mesh(length, height, maxh, split=False):
    """Edges 'left', 'right', 'bottom', 'top'; with `split`, faces 'a' (x < L/2) and 'b'."""
    if split:
        from netgen.occ import Glue

        a = Rectangle(length / 2, height).Face()
        b = Rectangle(length / 2, height).Face().Move((length / 2, 0, 0))
        a.faces.name, b.faces.name = "a", "b"
        face = Glue([a, b])
    else:
        face = Rectangle(length, height).Face()
    face.edges.Min(X).name = "left"
    face.edges.Max(X).name = "right"
    face.edges.Min(Y).name = "bottom"
    face.edges.Max(Y).name = "top"
    return ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=maxh))


@pytest.fixture(scope="module")
def bar():
    return strip_mesh(4.0, 1.0, 0.5)


@pytest.fixture(scope="module")
def block():
    box = Box((0, 0, 0), (2.0, 0.5, 0.5))
    for axis, low, high in ((X, "xmin", "xmax"), (Y, "ymin", "ymax"), (Z, "zmin", "zmax")):
        box.faces.Min(axis).name = low
        box.faces.Max(axis).name = high
    return ngs.Mesh(OCCGeometry(box).GenerateMesh(maxh=0.5))


def solid_model(params=None, edge_laws=(), dimension=FemDimension.DIM_2D, domain=None):
    return SimDeck(
        dimension=dimension,
        formulation=PhysicsRecipe(formulation_type="elastic_solid", parameters=params or ElasticSolidParameters(),
                                  domain=domain),
        edge_laws=list(edge_laws),
    )


def traction(region, vector):
    return EdgeLaw(bc_type=EdgeLawType.NEUMANN, region=region, vector_value=tuple(vector))


def solve_static(model, fes):
    forms = elastic_solid.build_forms(model, fes, EdgeLawDesk())
    forms.bilinear_form.Assemble()
    forms.linear_form.Assemble()
    gf = ngs.GridFunction(fes)
    gf.vec.data = forms.bilinear_form.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") * forms.linear_form.vec
    return gf


def csr(matrix):
    values, cols, rows = matrix.CSR()
    return scipy.sparse.csr_matrix((np.array(values), np.array(cols), np.array(rows)))


def max_error(mesh, field, exact, points):
    return max(np.max(np.abs(np.array(field(mesh(*p))) - np.array(exact(*p)))) for p in points)


POINTS_2D = [(0.3, 0.2), (1.7, 0.9), (2.5, 0.5), (3.9, 0.05)]
POINTS_3D = [(0.3, 0.2, 0.1), (1.1, 0.4, 0.25), (1.9, 0.05, 0.45)]


# ---------------------------------------------------------------------------------------------
# Closed-form answers


@pytest.mark.parametrize(
    "mode, stretch, lateral, sigma_zz",
    [
        # Plane stress: the 1D bar. Plane strain: eps_zz = 0 stiffens the bar by 1/(1 - nu^2).
        (PlaneMode.PLANE_STRESS, 1.0, -NU, 0.0),
        (PlaneMode.PLANE_STRAIN, 1 - NU**2, -NU * (1 + NU), NU),
    ],
)
def test_plane_bar_under_end_traction_is_exact(bar, mode, stretch, lateral, sigma_zz):
    sigma = 50.0
    params = ElasticSolidParameters(E=E, nu=NU, plane_mode=mode)
    model = solid_model(params, [traction("right", (sigma, 0.0))])
    gf = solve_static(model, ngs.VectorH1(bar, order=2, dirichletx="left", dirichlety="bottom"))

    def exact(x, y):
        return (stretch * sigma * x / E, lateral * sigma * y / E)

    assert max_error(bar, gf, exact, POINTS_2D) < 1e-10 * sigma / E * 4
    stress = elastic_solid.build_stress(model, gf)[STRESS]
    assert tuple(stress.dims) == (3, 3)
    expected = np.diag([sigma, 0.0, sigma_zz * sigma]).ravel()
    for point in POINTS_2D:
        assert np.array(stress(bar(*point))) == pytest.approx(expected, abs=1e-8 * sigma)


def test_solid_bar_under_end_traction_is_exact(block):
    sigma = -30.0
    params = ElasticSolidParameters(E=E, nu=NU)
    model = solid_model(params, [traction("xmax", (sigma, 0.0, 0.0))], dimension=FemDimension.DIM_3D)
    fes = ngs.VectorH1(block, order=1, dirichletx="xmin", dirichlety="ymin", dirichletz="zmin")
    gf = solve_static(model, fes)

    def exact(x, y, z):
        return (sigma * x / E, -NU * sigma * y / E, -NU * sigma * z / E)

    assert max_error(block, gf, exact, POINTS_3D) < 1e-10 * abs(sigma) / E * 2
    stress = elastic_solid.build_stress(model, gf)[STRESS]
    for point in POINTS_3D:
        assert np.array(stress(block(*point))) == pytest.approx(np.diag([sigma, 0, 0]).ravel(), abs=1e-8)


def test_body_force_hangs_a_bar_quadratically():
    # nu = 0: E u'' + b = 0, u(0) = 0, u'(L) = 0 gives u = b (L x - x^2 / 2) / E, exact at order 2.
    length, b = 2.0, 3.0e3
    mesh = strip_mesh(length, 0.5, 0.25)
    params = ElasticSolidParameters(E=E, nu=0.0, body_force_x=b, body_force_y=0.0, plane_mode="plane_stress")
    gf = solve_static(solid_model(params), ngs.VectorH1(mesh, order=2, dirichletx="left", dirichlety="bottom"))

    def exact(x, y):
        return (b * (length * x - x * x / 2) / E, 0.0)

    assert max_error(mesh, gf, exact, [(0.5, 0.1), (1.2, 0.3), (1.9, 0.45)]) < 1e-10 * b / E


def test_robin_spring_at_the_end_of_a_bar():
    # E u'(L) = sigma - k u(L) with u = c x: c = sigma / (E + k L). The spring prescribes no force
    # of its own, which on a vector space adds no right-hand side.
    length, sigma, k = 2.0, 40.0, 5.0e4
    mesh = strip_mesh(length, 0.5, 0.25)
    params = ElasticSolidParameters(E=E, nu=0.0, plane_mode=PlaneMode.PLANE_STRESS)
    spring = EdgeLaw(bc_type=EdgeLawType.ROBIN, region="right", robin_coefficient=k)
    model = solid_model(params, [traction("right", (sigma, 0.0)), spring])
    gf = solve_static(model, ngs.VectorH1(mesh, order=1, dirichletx="left", dirichlety="bottom"))
    slope = sigma / (E + k * length)
    assert max_error(mesh, gf, lambda x, y: (slope * x, 0.0), [(0.4, 0.1), (1.99, 0.4)]) < 1e-10 * slope


def test_slender_cantilever_matches_timoshenko():
    length, height, load = 20.0, 1.0, 1.0
    mesh = strip_mesh(length, height, 0.5)
    params = ElasticSolidParameters(E=E, nu=NU, plane_mode=PlaneMode.PLANE_STRESS)
    model = solid_model(params, [traction("right", (0.0, -load / height))])
    gf = solve_static(model, ngs.VectorH1(mesh, order=3, dirichlet="left"))

    inertia, area = height**3 / 12, height
    shear_modulus = E / (2 * (1 + NU))
    expected = load * length**3 / (3 * E * inertia) + load * length / (5 / 6 * shear_modulus * area)
    tip = -gf(mesh(length, height / 2))[1]
    assert tip == pytest.approx(expected, rel=0.02)


def test_fixed_free_bar_longitudinal_modes():
    # nu = 0 decouples the axial motion exactly: u_x = sin((2n - 1) pi x / 2L), u_y = 0.
    length, height, density = 1.0, 0.05, 7800.0
    mesh = strip_mesh(length, height, 0.05)
    params = ElasticSolidParameters(E=E, nu=0.0, density=density, plane_mode=PlaneMode.PLANE_STRESS)
    model = solid_model(params)
    fes = ngs.VectorH1(mesh, order=3, dirichlet="left")
    stiffness = elastic_solid.build_forms(model, fes, EdgeLawDesk()).bilinear_form
    mass = elastic_solid.build_mass_form(model, fes)
    stiffness.Assemble()
    mass.Assemble()
    free = np.array(list(fes.FreeDofs()), dtype=bool)
    K = csr(stiffness.mat)[free][:, free].toarray()
    M = csr(mass.mat)[free][:, free].toarray()
    speed = math.sqrt(E / density)
    expected = [(2 * n - 1) * speed / (4 * length) for n in (1, 2, 3)]
    limit = (2 * math.pi * 1.1 * expected[-1]) ** 2
    eigenvalues, vectors = scipy.linalg.eigh(K, M, subset_by_value=(0, limit))

    # Bending modes lie between them; the axial ones barely move sideways. The y components of
    # the vector space's DOFs are its second half.
    is_y = np.arange(fes.ndof) >= fes.ndof // 2
    transverse = np.linalg.norm(vectors[is_y[free]], axis=0) / np.linalg.norm(vectors, axis=0)
    axial = np.sqrt(eigenvalues[transverse < 1e-2]) / (2 * math.pi)
    assert axial == pytest.approx(expected, rel=0.005)


# ---------------------------------------------------------------------------------------------
# Form structure


def assemble_sweep(forms):
    forms.constant_bilinear_form.Assemble()
    for term in forms.terms:
        term.form.Assemble()
    forms.linear_form.Assemble()


def test_stiffness_mass_and_sweep_terms_share_one_pattern():
    mesh = strip_mesh(2.0, 1.0, 0.4, split=True)
    laws = [EdgeLaw(bc_type=EdgeLawType.ROBIN, region="right", robin_coefficient_per_omega=2.0),
            EdgeLaw(bc_type=EdgeLawType.ROBIN, region="top", robin_coefficient_table=LookupQuantity(
                x=[0.0, 100.0], y_real=[1.0, 2.0], y_imag=[0.0, 0.0]))]
    model = solid_model(edge_laws=laws, domain="a")
    fes = ngs.VectorH1(mesh, order=2, complex=True)
    sweep = elastic_solid.build_sweep_forms(model, fes, EdgeLawDesk())
    assert isinstance(sweep, FrequencySweepForms) and sweep.dirichlet_lift is None
    assert len(sweep.terms) == 3
    assemble_sweep(sweep)

    def pattern(form):
        _, cols, rows = form.mat.CSR()
        return np.array(rows).copy(), np.array(cols).copy()

    rows, cols = pattern(sweep.constant_bilinear_form)
    for form in [term.form for term in sweep.terms]:
        np.testing.assert_array_equal(pattern(form)[0], rows)
        np.testing.assert_array_equal(pattern(form)[1], cols)
    # Without Robin regions outside the domain, the static and mass forms have it too.
    plain = solid_model()
    fes = ngs.VectorH1(mesh, order=2)
    static = elastic_solid.build_forms(plain, fes, EdgeLawDesk()).bilinear_form
    mass = elastic_solid.build_mass_form(plain, fes)
    static.Assemble()
    mass.Assemble()
    assert all(np.array_equal(a, b) for a, b in zip(pattern(static), pattern(mass)))


def test_sweep_operator_is_stiffness_minus_omega_squared_mass(bar):
    params = ElasticSolidParameters(E=E, nu=NU, density=3.0, plane_mode=PlaneMode.PLANE_STRESS)
    model = solid_model(params, [traction("right", (1.0, 2.0))])
    fes = ngs.VectorH1(bar, order=2, complex=True, dirichlet="left")
    sweep = elastic_solid.build_sweep_forms(model, fes, EdgeLawDesk())
    assemble_sweep(sweep)
    (mass_term,) = sweep.terms
    assert [mass_term.coefficient_fn(w) for w in (10, -10, 2.5)] == [-100, -100, -6.25]

    static = elastic_solid.build_forms(model, fes, EdgeLawDesk())
    static.bilinear_form.Assemble()
    static.linear_form.Assemble()
    mass = elastic_solid.build_mass_form(model, fes)
    mass.Assemble()
    assert abs(csr(sweep.constant_bilinear_form.mat) - csr(static.bilinear_form.mat)).max() == 0
    assert abs(csr(mass_term.form.mat) - csr(mass.mat)).max() == 0
    assert np.array_equal(sweep.linear_form.vec.FV().NumPy(), static.linear_form.vec.FV().NumPy())
    # rho u.v: a rigid translation along x has the mass rho times the area.
    ones = ngs.GridFunction(fes)
    ones.Set(ngs.CoefficientFunction((1, 0)))
    assert np.vdot(ones.vec.FV().NumPy(), (mass.mat * ones.vec).Evaluate().FV().NumPy()) == pytest.approx(3.0 * 4.0)


def test_domain_restricts_stiffness_mass_and_body_force():
    mesh = strip_mesh(2.0, 1.0, 0.4, split=True)
    params = ElasticSolidParameters(density=2.0, body_force_x=5.0)
    model = solid_model(params, domain="a")
    fes = ngs.VectorH1(mesh, order=1)
    ones = ngs.GridFunction(fes)
    ones.Set(ngs.CoefficientFunction((1, 0)))
    mass = elastic_solid.build_mass_form(model, fes)
    mass.Assemble()
    load = elastic_solid.build_forms(model, fes, EdgeLawDesk()).linear_form
    load.Assemble()
    # Face 'a' has the area 1.
    assert ngs.InnerProduct(mass.mat * ones.vec, ones.vec) == pytest.approx(2.0)
    assert ngs.InnerProduct(load.vec, ones.vec) == pytest.approx(5.0)


def test_result_fields_and_build_spec(bar):
    fes = ngs.VectorH1(bar, order=1, complex=True)
    gf = ngs.GridFunction(fes)
    gf.Set(ngs.CoefficientFunction((1e-3j * ngs.x, 0)))
    model = solid_model(ElasticSolidParameters(E=E, nu=NU, plane_mode=PlaneMode.PLANE_STRAIN))
    stress = elastic_solid.build_stress(model, gf)
    assert list(stress) == [STRESS, DISPLACEMENT]
    assert stress[STRESS].is_complex
    # eps_xx = 1e-3 i in plane strain: sigma_xx = (lambda + 2 mu) eps, sigma_zz = lambda eps.
    lam = E * NU / ((1 + NU) * (1 - 2 * NU))
    mu = E / (2 * (1 + NU))
    value = np.array(stress[STRESS](bar(1.0, 0.5)))
    assert value[[0, 4, 8]] == pytest.approx(1e-3j * np.array([lam + 2 * mu, lam, lam]))
    fields = elastic_solid.build_fields(gf)
    assert list(fields) == [DISPLACEMENT]
    assert fields[DISPLACEMENT](bar(2.0, 0.5)) == pytest.approx((2e-3j, 0))
    assert elastic_solid.build_fields(gf) is not fields

    spec = elastic_solid.BUILD_SPEC
    assert build_spec_for("elastic_solid") is spec
    assert (spec.build, spec.build_sweep, spec.build_mass, spec.build_stress, spec.build_fields) == (
        elastic_solid.build_forms, elastic_solid.build_sweep_forms, elastic_solid.build_mass_form,
        elastic_solid.build_stress, elastic_solid.build_fields)


@pytest.mark.parametrize("builder", ["build_forms", "build_sweep_forms", "build_mass_form", "build_stress"])
def test_builders_refuse_parameters_of_another_physics(bar, builder):
    class Heavy(ElasticSolidParameters):
        pass

    fes = ngs.VectorH1(bar, order=1)
    args = {"build_forms": (fes, EdgeLawDesk()), "build_sweep_forms": (fes, EdgeLawDesk()),
            "build_mass_form": (fes,), "build_stress": (ngs.GridFunction(fes),)}[builder]
    with pytest.raises(TypeError) as err:
        getattr(elastic_solid, builder)(solid_model(PlateParameters()), *args)
    assert str(err.value) == "ELASTIC_SOLID formulation requires ElasticSolidParameters, got PlateParameters"
    assert getattr(elastic_solid, builder)(solid_model(Heavy()), *args) is not None


@pytest.mark.parametrize("params", [ElasticSolidParameters(nu=0.5), ElasticSolidParameters(nu=-1.0),
                                    ElasticSolidParameters(E=None)])
def test_degenerate_parameters_raise_the_hosts_errors(bar, params):
    with pytest.raises((ZeroDivisionError, TypeError)):
        elastic_solid.build_forms(solid_model(params), ngs.VectorH1(bar, order=1), EdgeLawDesk())


def test_a_scalar_robin_load_on_the_solid_is_not_dropped(bar):
    # The desk's Robin right-hand side is a scalar value times v, a vector here: the build fails
    # rather than leaving the load out.
    law = EdgeLaw(bc_type=EdgeLawType.ROBIN, region="right", robin_coefficient=1.0, value=2.0)
    with pytest.raises(Exception, match="scalar"):
        elastic_solid.build_forms(solid_model(edge_laws=[law]), ngs.VectorH1(bar, order=1), EdgeLawDesk())
