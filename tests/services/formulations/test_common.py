"""Shared formulation functions: domains, surface gradients, Robin terms and interpolated fields."""
import math

import ngsolve as ngs
import numpy as np
import pytest
from netgen.occ import Axes, OCCGeometry, WorkPlane, X, Y

from vantle.enums import EdgeLawType, FemDimension, RegionKind
from vantle.models.edge_law import EdgeLaw
from vantle.models.lookup_quantity import LookupQuantity
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.sim_deck import SimDeck
from vantle.services.formulations import common
from vantle.services.operator_sets import SweepTerm


@pytest.fixture(scope="module")
def surface():
    """The unit square of the x-z plane as a surface mesh in space."""
    face = WorkPlane(Axes((0, 0, 0), n=Y, h=X)).Rectangle(1, 1).Face()
    return ngs.Mesh(OCCGeometry(face, dim=3).GenerateMesh(maxh=0.3))


def make_model(edge_laws=(), domain=None, dimension=FemDimension.DIM_2D):
    return SimDeck(dimension=dimension, formulation=PhysicsRecipe(domain=domain), edge_laws=list(edge_laws))


def robin(region, **fields):
    return EdgeLaw(bc_type=EdgeLawType.ROBIN, region=region, **fields)


def assembled_sum(form):
    """The sum of all entries: the integral of the form's integrand on 1 (order-1 spaces only)."""
    form.Assemble()
    values, _, _ = form.mat.CSR()
    return complex(np.sum(np.array(values)))


def pattern(form):
    form.Assemble()
    _, cols, rows = form.mat.CSR()
    return np.array(rows).copy(), np.array(cols).copy()


def integrate_one(model, fes):
    """The measure of the model's domain, as the sum of the load vector of 1."""
    f = ngs.LinearForm(fes)
    f += fes.TestFunction() * common.domain_measure(model, fes)
    f.Assemble()
    return sum(f.vec)


# ---------------------------------------------------------------------------------------------
# Domain


@pytest.mark.parametrize(
    "domain, area, materials",
    [(None, 2.0, None), ("a", 1.0, {"a"}), (("a", "b"), 2.0, {"a", "b"}), ("nothing", 0.0, set())],
)
def test_domain_region_and_measure(two_rooms, domain, area, materials):
    fes = ngs.H1(two_rooms, order=1)
    model = make_model(domain=domain)
    region = common.domain_region(model, fes)
    if materials is None:
        assert region is None
    else:
        selected = {two_rooms.GetMaterials()[i] for i, on in enumerate(region.Mask()) if on}
        assert selected == materials
    assert integrate_one(model, fes) == pytest.approx(area)


def test_surface_mesh_domain_is_its_surface(surface):
    fes = ngs.H1(surface, order=1)
    model = make_model(dimension=FemDimension.SHELL)
    assert common.domain_region(model, fes) is None
    assert integrate_one(model, fes) == pytest.approx(1.0)


@pytest.mark.parametrize("mesh_name", ["two_rooms", "surface"])
def test_surface_grad_energy_of_a_bilinear_field(request, mesh_name):
    # f = x*y (planar) or x*z (surface in the x-z plane): the integral of |grad f|^2 over a unit
    # square is 2/3; over the two two_rooms 2/3 + (integral over [1,2]x[0,1]) = 2/3 + 8/3 - 1 + 1/3.
    mesh = request.getfixturevalue(mesh_name)
    planar = mesh_name == "two_rooms"
    fes = ngs.H1(mesh, order=2)
    u, v = fes.TnT()
    model = make_model(dimension=FemDimension.DIM_2D if planar else FemDimension.SHELL)
    a = ngs.BilinearForm(fes)
    a += common.surface_grad(fes, u) * common.surface_grad(fes, v) * common.domain_measure(model, fes)
    a.Assemble()
    field = ngs.GridFunction(fes)
    if planar:
        field.Set(ngs.x * ngs.y)
        expected = 2 / 3 + (7 / 3 + 1 / 3)
    else:
        field.Set(ngs.x * ngs.z, definedon=mesh.Boundaries(".*"))
        expected = 2 / 3
    energy = ngs.InnerProduct(field.vec, (a.mat * field.vec).Evaluate())
    assert energy == pytest.approx(expected)


# ---------------------------------------------------------------------------------------------
# Static tabulated Robin terms


RAMP = dict(x=[10.0, 20.0], y_real=[2.0, 4.0], y_imag=[1.0, 1.0])


@pytest.mark.parametrize(
    "extrapolation, coefficient", [("clamp", 2.0 + 1.0j), ("linear", 0.0 + 1.0j)]
)
def test_static_tabular_robin_terms_sample_the_table_at_zero_hertz(two_rooms, extrapolation, coefficient):
    table = LookupQuantity(extrapolation=extrapolation, **RAMP)
    laws = [
        robin("left", robin_coefficient_table=table),  # length 1
        robin("right", robin_coefficient=5.0),  # fixed: the edge-law desk's business
        EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="left", value=1.0),
    ]
    fes = ngs.H1(two_rooms, order=1, complex=True)
    u, v = fes.TnT()
    a = ngs.BilinearForm(fes)
    assert common.add_static_tabular_robin_terms(make_model(laws), fes, u, v, a, u * v) is None
    assert assembled_sum(a) == pytest.approx(coefficient)


def test_static_tabular_robin_term_refused_outside_an_error_table(two_rooms):
    table = LookupQuantity(extrapolation="error", **RAMP)
    fes = ngs.H1(two_rooms, order=1, complex=True)
    u, v = fes.TnT()
    with pytest.raises(ValueError):
        common.add_static_tabular_robin_terms(
            make_model([robin("left", robin_coefficient_table=table)]), fes, u, v, ngs.BilinearForm(fes), u * v
        )


# ---------------------------------------------------------------------------------------------
# Robin sweep terms and mirrored regions


def sweep_terms(mesh, laws, domain=None, order=1):
    model = make_model(laws, domain=domain)
    fes = ngs.H1(mesh, order=order, complex=True)
    u, v = fes.TnT()
    regions = [law.region_name(2) for law in laws if law.bc_type == EdgeLawType.ROBIN]
    terms = common.build_robin_sweep_terms(model, fes, u * v, regions, common.domain_region(model, fes))
    return model, fes, regions, list(terms)


def test_robin_sweep_terms_per_law_in_order(two_rooms):
    table = LookupQuantity(x=[0.0, 100.0], y_real=[0.0, 10.0], y_imag=[0.0, -10.0])
    laws = [
        robin("right", robin_coefficient=3.0),  # frequency-independent: no term
        robin("left", robin_coefficient_per_omega=2.0j),
        EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="right"),
        robin(("left", "right"), robin_coefficient_table=table),
        robin("right", robin_coefficient_per_omega=1.0, robin_coefficient_table=table),
    ]
    _, _, _, terms = sweep_terms(two_rooms, laws)
    assert [type(term) for term in terms] == [SweepTerm] * 3
    omega = 2 * math.pi * 50.0  # 50 Hz: the table gives 5 - 5j
    coefficients = [term.coefficient_fn(omega) for term in terms]
    assert coefficients[0] == pytest.approx(2.0j * omega)
    assert coefficients[1] == pytest.approx(5.0 - 5.0j)
    assert coefficients[2] == pytest.approx(omega + 5.0 - 5.0j)
    # each form integrates u*v over its law's edges only: the sums are the edge lengths
    assert [assembled_sum(term.form) for term in terms] == pytest.approx([1.0, 2.0, 1.0])


def test_robin_sweep_terms_keep_the_table_of_their_build(two_rooms):
    table = LookupQuantity(x=[0.0, 100.0], y_real=[1.0, 1.0], y_imag=[0.0, 0.0])
    _, _, _, (term,) = sweep_terms(two_rooms, [robin("left", robin_coefficient_table=table)])
    table.y_real[:] = [9.0, 9.0]
    assert term.coefficient_fn(10.0) == pytest.approx(1.0)


def test_robin_sweep_terms_take_no_deep_copy_of_the_table(two_rooms):
    # The table is read into the term's lookup once: no copy of its records and lists, whose
    # cost grew with the table (265,000 objects for 88,475 points).
    class Uncopied(LookupQuantity):
        def __deepcopy__(self, memo):
            raise AssertionError("the table was deep-copied")

    table = Uncopied(x=[0.0, 100.0], y_real=[0.0, 10.0], y_imag=[0.0, -10.0], extrapolation="linear")
    _, _, _, (term,) = sweep_terms(two_rooms, [robin("left", robin_coefficient_table=table)])
    assert term.coefficient_fn(2 * math.pi * 150.0) == pytest.approx(15.0 - 15.0j)


def test_robin_sweep_term_on_a_point(two_rooms):
    laws = [robin("corner", region_kind=RegionKind.POINT, robin_coefficient_per_omega=1.0)]
    _, _, _, (term,) = sweep_terms(two_rooms, laws)
    assert assembled_sum(term.form) == pytest.approx(1.0)  # u*v at one vertex: 1 * 1


def test_mirrored_forms_share_the_robin_terms_pattern_and_values(two_rooms):
    # Domain 'a' only, Robin on the far edge of 'b' and on a vertex: without the mirrored zero
    # terms the domain's stiffness would lack those couplings.
    laws = [
        robin("right", robin_coefficient_per_omega=1.0),
        robin("corner", region_kind=RegionKind.POINT, robin_coefficient_table=LookupQuantity(**RAMP)),
    ]
    model, fes, regions, terms = sweep_terms(two_rooms, laws, domain="a", order=2)
    u, v = fes.TnT()
    dx = common.domain_measure(model, fes)

    plain = ngs.BilinearForm(fes)
    plain += ngs.grad(u) * ngs.grad(v) * dx
    mirrored = ngs.BilinearForm(fes)
    mirrored += ngs.grad(u) * ngs.grad(v) * dx
    assert common.mirror_robin_regions(mirrored, two_rooms, u * v, regions) is None

    assert assembled_sum(mirrored) == pytest.approx(assembled_sum(plain), abs=1e-12)
    assert len(pattern(plain)[1]) < len(pattern(mirrored)[1])
    for term in terms:
        for ours, theirs in zip(pattern(term.form), pattern(mirrored)):
            np.testing.assert_array_equal(ours, theirs)


def test_mirror_without_robin_regions_leaves_the_pattern(two_rooms):
    fes = ngs.H1(two_rooms, order=1)
    u, v = fes.TnT()
    forms = []
    for mirror in (False, True):
        a = ngs.BilinearForm(fes)
        a += u * v * ngs.dx
        if mirror:
            common.mirror_robin_regions(a, two_rooms, u * v, [])
        forms.append(pattern(a))
    for first, second in zip(*forms):
        np.testing.assert_array_equal(first, second)


# ---------------------------------------------------------------------------------------------
# Interpolated fields


@pytest.mark.parametrize("domain, complex_", [(None, False), ("a", True)])
def test_project_interpolated_reproduces_a_linear_strain(two_rooms, domain, complex_):
    # w = x^2 + y, theta = (x, 2y): grad(w) - theta = (x, 1 - 2y), inside H(curl) of order 1.
    fes = ngs.H1(two_rooms, order=2, complex=complex_) * ngs.VectorH1(two_rooms, order=2, complex=complex_)
    model = make_model(domain=domain)
    region = common.domain_region(model, fes)
    flags = {"definedon": region} if region is not None else {}
    shear = ngs.HCurl(two_rooms, order=1, complex=complex_, **flags)
    solution = ngs.GridFunction(fes)
    solution.components[0].Set(ngs.x * ngs.x + ngs.y)
    solution.components[1].Set((ngs.x, 2 * ngs.y))

    strain = common.project_interpolated(
        model, solution, lambda trial: ngs.Interpolate(ngs.grad(trial[0]) - trial[1], shear), shear
    )
    for px, py in [(0.3, 0.4), (0.8, 0.9)]:
        assert np.allclose(strain(two_rooms(px, py)), (px, 1 - 2 * py), atol=1e-9)
    scaled = 2.0 * strain  # a coefficient function of the solution
    assert np.allclose(scaled(two_rooms(0.5, 0.5)), (1.0, 0.0), atol=1e-9)
