import math
import types

import ngsolve as ngs
import numpy as np
import pytest
from netgen.occ import X, Y, Z, ArcOfCircle, Axis, Circle, Face, Glue, OCCGeometry, Rectangle, Segment, Wire

from vantle.enums import EdgeLawType, FemDimension
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PlateParameters, ShellParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.plate import plate_function_space
from vantle.services.basis_factory import BasisFactory
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations import plate
from vantle.services.formulations.registry import (
    DEFLECTION,
    DISPLACEMENT,
    MOMENT,
    ROTATION,
    SHEAR_FORCE,
    STRESS_BOTTOM,
    STRESS_TOP,
    build_spec_for,
)
from vantle.services.operator_sets import AssembledForms, FrequencySweepForms

KAPPA = 5.0 / 6.0
STRESS_KEYS = [STRESS_TOP, STRESS_BOTTOM, MOMENT, SHEAR_FORCE, DISPLACEMENT, ROTATION]


# ------------------------------------------------------------------------------------------------
# Meshes, models and solving


def circle_mesh(radius=1.0, maxh=0.3, curve=3):
    disc = Circle((0, 0), radius).Face()
    disc.edges.name = "rim"
    mesh = ngs.Mesh(OCCGeometry(disc, dim=2).GenerateMesh(maxh=maxh))
    mesh.Curve(curve)
    return mesh


def rectangle_mesh(width=2.0, height=1.0, maxh=0.5, split=False):
    """Edges 'bottom', 'right', 'top', 'left'; with `split`, faces 'west' and 'east'."""
    if split:
        west = Rectangle(width / 2, height).Face()
        east = Rectangle(width / 2, height).Face().Move((width / 2, 0, 0))
        west.name, east.name = "west", "east"
        shape = Glue([west, east])
    else:
        shape = Rectangle(width, height).Face()
    shape.edges.Min(Y).name = "bottom"
    shape.edges.Max(Y).name = "top"
    shape.edges.Min(X).name = "left"
    shape.edges.Max(X).name = "right"
    return ngs.Mesh(OCCGeometry(shape, dim=2).GenerateMesh(maxh=maxh))


def mixed_edge_mesh():
    """A face bounded by a straight edge along x (b1), an inclined one (c1) and an arc (c2)."""
    wire = Wire([Segment((0, 0, 0), (2, 0, 0)), Segment((2, 0, 0), (1, 1.5, 0)),
                 ArcOfCircle((1, 1.5, 0), (0.2, 1.0, 0), (0, 0, 0))])
    face = Face(wire)
    face.edges.Nearest((1, 0, 0)).name = "b1"
    face.edges.Nearest((1.5, 0.75, 0)).name = "c1"
    face.edges.Nearest((0.2, 1.0, 0)).name = "c2"
    mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.4))
    mesh.Curve(3)
    return mesh


def plate_model(params=None, order=3, tangential=(), domain=None, edge_laws=(), is_complex=False):
    space = plate_function_space(order, is_complex)
    space.components[1].dirichlet_tangential = list(tangential)
    return SimDeck(
        name="plate",
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type="plate", parameters=params or PlateParameters(),
                                  domain=domain),
        function_space=space,
        edge_laws=list(edge_laws),
    )


def plate_space(mesh, order=3, deflection="", rotation="", is_complex=False, definedon=None):
    extra = {} if definedon is None else {"definedon": mesh.Materials(definedon)}
    deflection_space = ngs.H1(mesh, order=order, dirichlet=deflection, complex=is_complex, **extra)
    rotation_space = ngs.VectorH1(mesh, order=order, dirichlet=rotation, complex=is_complex, **extra)
    return deflection_space * rotation_space


def solve_static(model, fes):
    forms = plate.build_forms(model, fes, EdgeLawDesk())
    forms.bilinear_form.Assemble()
    forms.linear_form.Assemble()
    gf = ngs.GridFunction(fes)
    inverse = forms.bilinear_form.mat.Inverse(fes.FreeDofs(), inverse="umfpack")
    gf.vec.data = inverse * forms.linear_form.vec
    return gf


def rigidity(params):
    return params.E * params.thickness**3 / (12 * (1 - params.nu**2))


def shear_stiffness(params):
    return params.shear_correction * params.E / (2 * (1 + params.nu)) * params.thickness


def at(mesh, cf, x, y):
    return cf(mesh(x, y))


def integrate_pair(form, fes, first, second):
    """The assembled form evaluated on two fields of the product space."""
    form.Assemble()
    u, v = ngs.GridFunction(fes), ngs.GridFunction(fes)
    u.components[0].Set(first[0])
    u.components[1].Set(first[1])
    v.components[0].Set(second[0])
    v.components[1].Set(second[1])
    return ngs.InnerProduct(form.mat * u.vec, v.vec)


def assembled_value(linear_form, fes, deflection):
    linear_form.Assemble()
    v = ngs.GridFunction(fes)
    v.components[0].Set(deflection)
    return ngs.InnerProduct(linear_form.vec, v.vec)


# ------------------------------------------------------------------------------------------------
# Closed-form answers


def test_clamped_circular_plate_matches_the_closed_form():
    R, q = 1.0, 1.0e4
    params = PlateParameters(E=2.1e11, nu=0.3, thickness=0.05, pressure=q)
    mesh = circle_mesh(R)
    model = plate_model(params, edge_laws=[EdgeLaw(region="rim")])
    gf = solve_static(model, plate_space(mesh, deflection="rim", rotation="rim"))

    D, kGt = rigidity(params), shear_stiffness(params)
    centre = at(mesh, gf.components[0], 0, 0)
    assert centre == pytest.approx(q * R**4 / (64 * D) + q * R**2 / (4 * kGt), rel=0.01)
    moment = at(mesh, plate.build_stress(model, gf)[MOMENT], 0, 0)
    expected = (1 + params.nu) * q * R**2 / 16
    assert moment[0] == pytest.approx(expected, rel=0.01)
    assert moment[3] == pytest.approx(expected, rel=0.01)
    assert abs(moment[1]) < 0.01 * expected


def test_hard_simply_supported_circular_plate_through_nitsche():
    R, q = 1.0, 1.0e4
    params = PlateParameters(E=2.1e11, nu=0.3, thickness=0.05, pressure=q)
    mesh = circle_mesh(R)
    model = plate_model(params, tangential=["rim"])
    assert plate.weak_tangential_regions(model, mesh) == ["rim"]
    gf = solve_static(model, plate_space(mesh, deflection="rim"))

    D, kGt, nu = rigidity(params), shear_stiffness(params), params.nu
    centre = at(mesh, gf.components[0], 0, 0)
    assert centre == pytest.approx((5 + nu) * q * R**4 / (64 * (1 + nu) * D) + q * R**2 / (4 * kGt), rel=0.01)
    moment = at(mesh, plate.build_stress(model, gf)[MOMENT], 0, 0)
    assert moment[0] == pytest.approx((3 + nu) * q * R**2 / 16, rel=0.01)


def navier_square_centre(q, a, D, kGt, terms=41):
    """Hard simply supported square: Kirchhoff deflection plus the Marcus moment over kGt."""
    bending, marcus = 0.0, 0.0
    for m in range(1, terms, 2):
        for n in range(1, terms, 2):
            sign = math.sin(m * math.pi / 2) * math.sin(n * math.pi / 2)
            bending += sign / (m * n * (m * m + n * n) ** 2)
            marcus += sign / (m * n * (m * m + n * n))
    bending *= 16 * q * a**4 / (math.pi**6 * D)
    marcus *= 16 * q * a**2 / math.pi**4
    return bending + marcus / kGt


@pytest.mark.parametrize("angle", [0, 30])
def test_hard_simply_supported_square_matches_navier(angle):
    # Turned by 0 degrees the function space fixes the tangential rotation of every edge exactly;
    # turned by 30 degrees no edge is parallel to an axis and the Nitsche terms do it. (A circular
    # plate twists nowhere by symmetry, so only a polygon tells the hard support from the soft.)
    a, q = 1.0, 1.0e3
    params = PlateParameters(E=2.1e11, nu=0.3, thickness=0.1, pressure=q)
    square = Rectangle(a, a).Face().Move((-a / 2, -a / 2, 0)).Rotate(Axis((0, 0, 0), Z), angle)
    edges = [f"e{i}" for i in range(4)]
    for edge, name in zip(square.edges, edges):
        edge.name = name
    mesh = ngs.Mesh(OCCGeometry(square, dim=2).GenerateMesh(maxh=0.2))
    model = plate_model(params, tangential=edges)
    model.function_space.components[0].dirichlet_boundaries = edges
    assert len(plate.weak_tangential_regions(model, mesh)) == (0 if angle == 0 else 4)
    fes = BasisFactory.build_fespace(model.function_space, mesh, "plate")
    gf = solve_static(model, fes)
    expected = navier_square_centre(q, a, rigidity(params), shear_stiffness(params))
    assert at(mesh, gf.components[0], 0, 0) == pytest.approx(expected, rel=2e-3)

    soft = solve_static(plate_model(params), plate_space(mesh, deflection="|".join(edges)))
    assert at(mesh, soft.components[0], 0, 0) > 1.05 * expected


@pytest.mark.parametrize("ratio", [1e-1, 1e-2, 1e-3, 1e-4])
def test_thin_plates_do_not_lock(ratio):
    R, E, nu = 1.0, 2.1e11, 0.3
    t = ratio * 2 * R
    params = PlateParameters(E=E, nu=nu, thickness=t, pressure=1.0)
    mesh = circle_mesh(R, maxh=0.4)
    gf = solve_static(plate_model(params, edge_laws=[EdgeLaw(region="rim")]),
                      plate_space(mesh, deflection="rim", rotation="rim"))
    # Deflection scaled by the thin-plate value q R^4 / (64 D).
    scaled = at(mesh, gf.components[0], 0, 0) * 64 * rigidity(params) / R**4
    mindlin = 1 + 16 * rigidity(params) / (shear_stiffness(params) * R**2)
    assert scaled == pytest.approx(mindlin, rel=0.005)
    if ratio <= 1e-2:  # thicker plates are softer by their shear term, which is physical
        assert scaled == pytest.approx(1.0, rel=0.01)


# ------------------------------------------------------------------------------------------------
# Material law, parameter check and shear space


@pytest.mark.parametrize(
    "name, doc",
    [
        ("bending_stiffness", "Flexural rigidity D = E*t**3 / (12*(1 - nu**2))."),
        ("_stiffness", "Bending plus (locking-free) transverse shear stiffness."),
        ("_shear_space", "H(curl) of order k - 1, the transverse shear strain is interpolated into."),
        ("weak_tangential_regions", "The rotation's tangential Dirichlet edges that the function space\n"
                                    "cannot fix exactly (not straight and parallel to x or y)."),
        ("_add_weak_tangential_supports",
         "Nitsche terms imposing theta.t = 0 on the weak tangential edges:\n"
         "-(M(theta)n.t)(eta.t) - (M(eta)n.t)(theta.t) + penalty (theta.t)(eta.t)."),
        ("build_stress",
         "Face stresses, moments and shear forces of a plate solution (z along +w): "
         "M = -D((1 - nu) kappa + nu tr(kappa) I) with kappa = sym(grad theta), so "
         "sigma(z) = 12 M z / t**3 and the face at z = +t/2 carries 6M/t**2; "
         "Q = kappa_s G t gamma with the same H(curl)-interpolated shear strain "
         "gamma = grad(w) - theta as the weak form."),
        ("build_fields", "A plate solution's deflection w, the displacement (0, 0, w) it describes, "
                         "and its rotation theta."),
        ("_plate_params", None),
    ],
)
def test_documentation_texts(name, doc):
    assert getattr(plate, name).__doc__ == doc


def test_default_material_constants():
    params = PlateParameters()
    assert plate.bending_stiffness(params) == pytest.approx(1.9230769e4, rel=1e-7)
    assert plate.bending_stiffness(params=PlateParameters(E=12, nu=0.0, thickness=1)) == 1.0
    assert plate.NITSCHE_PENALTY == 10.0


@pytest.mark.parametrize(
    "params, error, match",
    [
        (PlateParameters(nu=1.0), ZeroDivisionError, "division by zero"),
        (PlateParameters(E=None), TypeError, "NoneType"),
        # E is read first, then the thickness, then nu.
        (types.SimpleNamespace(thickness=1.0), AttributeError, "'E'"),
    ],
)
def test_bending_stiffness_errors_are_the_hosts(params, error, match):
    with pytest.raises(error, match=match):
        plate.bending_stiffness(params)


def test_plate_params_accepts_plate_records_and_subclasses():
    class Heavy(PlateParameters):
        pass

    params = Heavy()
    model = plate_model(params)
    assert plate._plate_params(model) is params
    shell = plate_model()
    shell.formulation.parameters = ShellParameters()
    with pytest.raises(TypeError) as err:
        plate._plate_params(shell)
    assert str(err.value) == "PLATE formulation requires PlateParameters, got ShellParameters"


@pytest.mark.parametrize("order, is_complex", [(3, False), (2, True), (4, False)])
def test_shear_space_is_hcurl_one_order_lower(order, is_complex):
    mesh = rectangle_mesh()
    fes = plate_space(mesh, order=order, is_complex=is_complex)
    space = plate._shear_space(plate_model(order=order), fes)
    assert isinstance(space, ngs.HCurl)
    assert space.globalorder == order - 1
    assert space.is_complex == is_complex
    assert space.ndof == ngs.HCurl(mesh, order=order - 1).ndof


def test_domain_restricts_shear_space_and_integrators():
    mesh = rectangle_mesh(split=True)
    model = plate_model(PlateParameters(pressure=3.0), domain="west")
    fes = plate_space(mesh, definedon="west")
    space = plate._shear_space(model, fes)
    east = ngs.GridFunction(space)
    east.vec[:] = 1
    assert np.linalg.norm(east(mesh(1.5, 0.5))) == 0.0
    assert np.linalg.norm(east(mesh(0.5, 0.5))) > 0.0
    # The pressure loads the west half only: area 1.
    assert assembled_value(plate._load(model, fes, model.formulation.parameters, EdgeLawDesk()),
                           fes, 1.0) == pytest.approx(3.0)


def test_stiffness_holds_bending_then_shear():
    mesh = rectangle_mesh()
    model = plate_model()
    fes = plate_space(mesh)
    a = plate._stiffness(model, fes, model.formulation.parameters)
    assert len(a.integrators) == 2
    # A rigid rotation-free translation costs nothing; a pure twist only bends.
    assert integrate_pair(a, fes, (1.0, (0, 0)), (1.0, (0, 0))) == pytest.approx(0.0, abs=1e-6)
    params = model.formulation.parameters
    twist = (0.5 * ngs.x * ngs.y, (0.5 * ngs.y, 0.5 * ngs.x))
    energy = integrate_pair(a, fes, twist, twist)
    # kappa_xy = 1/2, so (1 - nu) kappa:kappa = (1 - nu)/2 over the area 2.
    bending = rigidity(params) * (1 - params.nu) / 2 * 2
    assert energy == pytest.approx(bending, rel=1e-8)
    # The first integrator alone bends, the second alone shears.
    strained = (0.01 * ngs.x, (0, 0))
    shearing = shear_stiffness(params) * 1e-4 * 2
    for integrator, twist_energy, shear_energy in zip(a.integrators, (bending, 0.0), (0.0, shearing)):
        alone = ngs.BilinearForm(fes)
        alone += integrator
        assert integrate_pair(alone, fes, twist, twist) == pytest.approx(twist_energy, rel=1e-8, abs=1e-6)
        assert integrate_pair(alone, fes, strained, strained) == pytest.approx(shear_energy, rel=1e-8, abs=1e-6)


def test_shear_energy_of_a_constant_shear_strain():
    mesh = rectangle_mesh()
    params = PlateParameters()
    model = plate_model(params)
    fes = plate_space(mesh)
    a = plate._stiffness(model, fes, params)
    field = (0.01 * ngs.x, (0, 0))  # grad(w) - theta = (0.01, 0)
    expected = params.shear_correction * params.E / (2 * 1.3) * params.thickness * 1e-4 * 2
    assert integrate_pair(a, fes, field, field) == pytest.approx(expected, rel=1e-8)


# ------------------------------------------------------------------------------------------------
# Weak tangential supports


def test_weak_regions_skip_axis_parallel_edges_in_order():
    mesh = mixed_edge_mesh()
    model = plate_model(tangential=["c1", "b1", "c2"])
    assert plate.weak_tangential_regions(model, mesh) == ["c1", "c2"]
    fes = plate_space(mesh, deflection="b1|c1|c2")
    a = plate._stiffness(model, fes, model.formulation.parameters)
    assert len(a.integrators) == 3


@pytest.mark.parametrize("tangential", [[], ["b1"]])
def test_no_weak_terms_without_weak_edges(tangential):
    mesh = mixed_edge_mesh()
    model = plate_model(tangential=tangential)
    assert plate.weak_tangential_regions(model, mesh) == []
    fes = plate_space(mesh)
    a = ngs.BilinearForm(fes)
    assert plate._add_weak_tangential_supports(model, fes, model.formulation.parameters, a) is None
    assert len(a.integrators) == 0
    # Nothing but the mesh is looked at: a space without trial functions passes.
    meshed_only = types.SimpleNamespace(mesh=mesh)
    assert plate._add_weak_tangential_supports(model, meshed_only, model.formulation.parameters, a) is None


def test_weak_support_returns_none_when_it_adds_a_term():
    mesh = mixed_edge_mesh()
    model = plate_model(tangential=["c2"])
    fes = plate_space(mesh)
    a = ngs.BilinearForm(fes)
    assert plate._add_weak_tangential_supports(model, fes, model.formulation.parameters, a) is None
    assert len(a.integrators) == 1


def test_nitsche_terms_leave_untwisted_rotations_alone():
    # A rotation normal to the arc (a radial field) has no tangential part: the terms vanish.
    mesh = circle_mesh(maxh=0.3)
    model = plate_model(tangential=["rim"])
    fes = plate_space(mesh)
    a = ngs.BilinearForm(fes)
    plate._add_weak_tangential_supports(model, fes, model.formulation.parameters, a)
    radial = (0, (ngs.x, ngs.y))
    twisting = (0, (-ngs.y, ngs.x))
    assert abs(integrate_pair(a, fes, radial, radial)) < 1e-5 * integrate_pair(a, fes, twisting, twisting)


def skeleton_integral(mesh, cf, region):
    """The integral of cf over boundary edges taken as facets of their elements, as Nitsche's are."""
    scalar = ngs.H1(mesh, order=1)
    u, v = scalar.TnT()
    form = ngs.BilinearForm(scalar)
    form += cf * u * v * ngs.ds(skeleton=True, definedon=mesh.Boundaries(region))
    form.Assemble()
    one = ngs.GridFunction(scalar)
    one.Set(1)
    return ngs.InnerProduct(form.mat * one.vec, one.vec)


# Edge c1 of the mixed mesh runs from (2, 0) to (1, 1.5): outer normal n = (1.5, 1) / L and
# tangent t = (-n_y, n_x), L its length.
C1_LENGTH = math.sqrt(3.25)
C1_NX, C1_NY = 1.5 / C1_LENGTH, 1.0 / C1_LENGTH
C1_TX = -C1_NY


def nitsche_form(order):
    mesh = mixed_edge_mesh()
    params = PlateParameters()
    model = plate_model(params, order=order, tangential=["c1"])
    fes = plate_space(mesh, order=order)
    a = ngs.BilinearForm(fes)
    plate._add_weak_tangential_supports(model, fes, params, a)
    return mesh, fes, a, params


@pytest.mark.parametrize("order", [2, 3])
def test_nitsche_penalty_is_ten_k_squared_d_over_h(order):
    # A constant rotation carries no moment: only the penalty acts on (theta.t)^2.
    mesh, fes, a, params = nitsche_form(order)
    constant = (0.0, (1.0, 0.0))
    inverse_h = skeleton_integral(mesh, 1 / ngs.specialcf.mesh_size, "c1")
    expected = 10.0 * order**2 * rigidity(params) * C1_TX**2 * inverse_h
    assert integrate_pair(a, fes, constant, constant) == pytest.approx(expected, rel=1e-10)


def test_nitsche_twisting_moment_terms_on_an_inclined_edge():
    # theta = x n has no tangential part, and M_nt(theta) = -D (1 - nu) n_y / 2 along the edge,
    # so against a constant rotation only the consistency term -M_nt(theta) eta.t remains.
    mesh, fes, a, params = nitsche_form(3)
    D, nu = rigidity(params), params.nu
    constant = (0.0, (1.0, 0.0))
    normal = (0.0, (C1_NX * ngs.x, C1_NY * ngs.x))
    assert integrate_pair(a, fes, normal, normal) == pytest.approx(0.0, abs=1e-6)
    expected = D * (1 - nu) * C1_NY / 2 * C1_TX * C1_LENGTH
    assert integrate_pair(a, fes, normal, constant) == pytest.approx(expected, rel=1e-8)
    assert integrate_pair(a, fes, constant, normal) == pytest.approx(expected, rel=1e-8)


# ------------------------------------------------------------------------------------------------
# Mass and load


@pytest.mark.parametrize(
    "thickness, density, translational, rotary",
    [(1, 1, 1.0, 1.0 / 12), (0.01, 7850.0, 78.5, 7850.0 * 1e-6 / 12)],
)
def test_mass_form_coefficients(thickness, density, translational, rotary):
    mesh = rectangle_mesh()  # area 2
    model = plate_model(PlateParameters(thickness=thickness, density=density))
    fes = plate_space(mesh)
    m = plate.build_mass_form(model, fes)
    assert integrate_pair(m, fes, (1.0, (0, 0)), (1.0, (0, 0))) == pytest.approx(2 * translational)
    assert integrate_pair(m, fes, (0.0, (1, 0)), (0.0, (1, 0))) == pytest.approx(2 * rotary)
    assert integrate_pair(m, fes, (1.0, (0, 0)), (0.0, (1, 1))) == pytest.approx(0.0, abs=1e-14)


def test_load_holds_pressure_then_neumann_terms():
    mesh = rectangle_mesh()
    laws = [EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="top", value=5.0),
            EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="left"),
            EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="right", value=-2.0)]
    model = plate_model(PlateParameters(pressure=3.0), edge_laws=laws)
    fes = plate_space(mesh)
    f = plate._load(model, fes, model.formulation.parameters, EdgeLawDesk)
    assert len(f.integrators) == 3
    # pressure 3 over area 2, 5 along the top (length 2), -2 along the right (length 1)
    assert assembled_value(f, fes, 1.0) == pytest.approx(6.0 + 10.0 - 2.0)


def test_zero_pressure_still_adds_its_integrator():
    fes = plate_space(rectangle_mesh())
    model = plate_model(PlateParameters(pressure=0.0))
    assert len(plate._load(model, fes, model.formulation.parameters, EdgeLawDesk()).integrators) == 1


# ------------------------------------------------------------------------------------------------
# Builders and build spec


@pytest.fixture
def calls(monkeypatch):
    """Records the calls of the shared formulation functions the builders make."""
    log = []

    def spy(name, result=None):
        original = getattr(plate, name)

        def record(*args):
            log.append((name, args))
            return original(*args) if result is None else result

        monkeypatch.setattr(plate, name, record)

    spy("domain_region")
    spy("add_static_tabular_robin_terms", result=0)
    spy("mirror_robin_regions", result=0)
    spy("build_robin_sweep_terms", result=[])
    return log


def names(log, name):
    return [args for called, args in log if called == name]


def test_static_forms_without_edge_laws(calls):
    fes = plate_space(rectangle_mesh())
    forms = plate.build_forms(plate_model(), fes, EdgeLawDesk())
    assert isinstance(forms, AssembledForms)
    assert forms.dirichlet_lift is None
    assert len(forms.bilinear_form.integrators) == 2
    assert len(forms.linear_form.integrators) == 1
    (args,) = names(calls, "add_static_tabular_robin_terms")
    assert args[4] is forms.bilinear_form
    assert names(calls, "mirror_robin_regions") == names(calls, "build_robin_sweep_terms") == []


def test_static_forms_add_fixed_robin_terms():
    # Springs of stiffness k along the whole boundary: a rigid translation w = 1 costs
    # k times the perimeter (6), and the Robin value 2 loads it along the top (length 2).
    mesh = rectangle_mesh()
    spring = EdgeLaw(bc_type=EdgeLawType.ROBIN, region=("bottom", "right", "top", "left"),
                     robin_coefficient=7.0)
    load = EdgeLaw(bc_type=EdgeLawType.ROBIN, region="top", value=2.0, robin_coefficient=0.0)
    model = plate_model(PlateParameters(pressure=0.0), edge_laws=[spring, load])
    fes = plate_space(mesh)
    forms = plate.build_forms(model, fes, EdgeLawDesk())
    assert len(forms.bilinear_form.integrators) == 4
    assert integrate_pair(forms.bilinear_form, fes, (1.0, (0, 0)), (1.0, (0, 0))) == pytest.approx(42.0)
    assert assembled_value(forms.linear_form, fes, 1.0) == pytest.approx(4.0)


def test_sweep_forms(calls):
    mesh = rectangle_mesh()
    laws = [EdgeLaw(bc_type=EdgeLawType.ROBIN, region=("top", "left"), robin_coefficient=1.0),
            EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="right", value=1.0),
            EdgeLaw(bc_type=EdgeLawType.ROBIN, region="bottom", robin_coefficient_per_omega=2.0)]
    model = plate_model(edge_laws=laws)
    fes = plate_space(mesh)
    sweep = plate.build_sweep_forms(model, fes, EdgeLawDesk())
    assert isinstance(sweep, FrequencySweepForms)
    assert sweep.dirichlet_lift is None
    mass_term = sweep.terms[0]
    assert [mass_term.coefficient_fn(w) for w in (10, -10, 2)] == [-100, -100, -4]
    assert len(sweep.terms) == 1

    mirrored = names(calls, "mirror_robin_regions")
    assert [args[0] for args in mirrored] == [sweep.constant_bilinear_form, mass_term.form]
    assert all(args[1] is mesh and args[3] == ["top|left", "bottom"] for args in mirrored)
    (robin,) = names(calls, "build_robin_sweep_terms")
    assert robin[0] is model and robin[1] is fes and robin[3] == ["top|left", "bottom"]
    assert names(calls, "add_static_tabular_robin_terms") == []
    # The fixed Robin coefficient belongs to the constant form; the linear form is the static one.
    assert len(sweep.constant_bilinear_form.integrators) == 3
    assert len(sweep.linear_form.integrators) == 1 + 1 + 2


def test_sweep_without_robin_laws_still_mirrors(calls):
    fes = plate_space(rectangle_mesh())
    plate.build_sweep_forms(plate_model(), fes, EdgeLawDesk())
    assert [args[3] for args in names(calls, "mirror_robin_regions")] == [[], []]


def test_sweep_mass_term_equals_the_mass_form():
    fes = plate_space(rectangle_mesh(), order=2)
    model = plate_model(order=2)
    mass = plate.BUILD_SPEC.build_mass(model, fes)
    term = plate.build_sweep_forms(model, fes, EdgeLawDesk()).terms[0].form
    mass.Assemble()
    term.Assemble()
    difference = mass.mat.CreateMatrix()
    difference.AsVector().data = mass.mat.AsVector() - term.mat.AsVector()
    assert ngs.Norm(difference.AsVector()) == pytest.approx(0.0, abs=1e-12 * ngs.Norm(mass.mat.AsVector()))


@pytest.mark.parametrize(
    "builder, extra",
    [("build_forms", (EdgeLawDesk(),)), ("build_sweep_forms", (EdgeLawDesk(),)),
     ("build_mass_form", ()), ("build_stress", None)],
)
def test_every_builder_refuses_other_parameters(calls, builder, extra):
    mesh = rectangle_mesh()
    fes = plate_space(mesh)
    model = plate_model()
    model.formulation.parameters = ShellParameters()
    args = (model, ngs.GridFunction(fes)) if extra is None else (model, fes, *extra)
    with pytest.raises(TypeError) as err:
        getattr(plate, builder)(*args)
    assert str(err.value) == "PLATE formulation requires PlateParameters, got ShellParameters"
    assert calls == []


def test_build_spec_publishes_the_builders():
    spec = plate.BUILD_SPEC
    assert spec.build is plate.build_forms
    assert spec.build_sweep is plate.build_sweep_forms
    assert spec.build_mass is plate.build_mass_form
    assert spec.build_stress is plate.build_stress
    assert spec.build_fields is plate.build_fields
    assert build_spec_for("plate") is spec


@pytest.mark.parametrize("builder", ["build_forms", "build_sweep_forms", "_load"])
def test_builders_take_exactly_their_arguments(builder):
    with pytest.raises(TypeError):
        getattr(plate, builder)(plate_model(), None)


# ------------------------------------------------------------------------------------------------
# Stress and result fields


def known_solution(mesh, params, a=0.3, c=0.02, w0=0.002, is_complex=False):
    """w = w0 + c x, theta = (a x, 0) on a plate space of order 3."""
    fes = plate_space(mesh, is_complex=is_complex)
    gf = ngs.GridFunction(fes)
    gf.components[0].Set(w0 + c * ngs.x)
    gf.components[1].Set(ngs.CoefficientFunction((a * ngs.x, 0)))
    return plate_model(params), gf


def test_stress_fields_on_a_known_solution():
    mesh = rectangle_mesh()
    params = PlateParameters()
    a, c, w0 = 0.3, 0.02, 0.002
    model, gf = known_solution(mesh, params, a, c, w0)
    fields = plate.build_stress(model, gf)
    assert list(fields) == STRESS_KEYS
    D, t, nu = rigidity(params), params.thickness, params.nu
    x, y = 0.7, 0.4
    assert at(mesh, fields[MOMENT], x, y) == pytest.approx((-D * a, 0, 0, -nu * D * a), rel=1e-8, abs=1e-6)
    top = np.array(at(mesh, fields[STRESS_TOP], x, y))
    bottom = np.array(at(mesh, fields[STRESS_BOTTOM], x, y))
    assert top[0] == pytest.approx(-6 * D * a / t**2, rel=1e-8)
    assert bottom == pytest.approx(-top, abs=1e-6)
    # grad(w) - theta = (c - a x, 0) is linear, so its H(curl) interpolant is exact.
    kGt = params.shear_correction * params.E / (2 * (1 + nu)) * t
    assert at(mesh, fields[SHEAR_FORCE], x, y) == pytest.approx((kGt * (c - a * x), 0), rel=1e-8, abs=1e-3)
    assert at(mesh, fields[DISPLACEMENT], x, y) == pytest.approx((0, 0, w0 + c * x))
    assert fields[ROTATION] is not None
    assert at(mesh, fields[ROTATION], x, y) == pytest.approx((a * x, 0))


def test_solution_fields():
    mesh = rectangle_mesh()
    model, gf = known_solution(mesh, PlateParameters(), c=0.0)
    fields = plate.build_fields(gf)
    assert list(fields) == [DEFLECTION, DISPLACEMENT, ROTATION]
    assert at(mesh, fields[DEFLECTION], 1.0, 0.5) == pytest.approx(0.002)
    assert at(mesh, fields[DISPLACEMENT], 1.0, 0.5) == pytest.approx((0, 0, 0.002))
    assert at(mesh, fields[ROTATION], 1.0, 0.5) == pytest.approx((0.3, 0))
    stress = plate.build_stress(model, gf)
    for key in (DISPLACEMENT, ROTATION):
        assert at(mesh, stress[key], 1.0, 0.5) == pytest.approx(at(mesh, fields[key], 1.0, 0.5))
    assert plate.build_fields(gf) is not fields


def test_zero_solution_gives_zero_fields():
    mesh = rectangle_mesh()
    gf = ngs.GridFunction(plate_space(mesh))
    fields = plate.build_stress(plate_model(), gf)
    for key in STRESS_KEYS:
        assert np.allclose(at(mesh, fields[key], 0.5, 0.5), 0.0)


def test_complex_solution_gives_complex_fields():
    mesh = rectangle_mesh()
    model, gf = known_solution(mesh, PlateParameters(), is_complex=True)
    fields = plate.build_stress(model, gf)
    assert all(fields[key].is_complex for key in STRESS_KEYS)
    assert all(field.is_complex for field in plate.build_fields(gf).values())


def test_fields_of_a_plate_with_shell_parameters():
    mesh = rectangle_mesh()
    model, gf = known_solution(mesh, PlateParameters())
    model.formulation.parameters = ShellParameters()
    with pytest.raises(TypeError, match="got ShellParameters$"):
        plate.build_stress(model, gf)
    assert list(plate.build_fields(gf)) == [DEFLECTION, DISPLACEMENT, ROTATION]


@pytest.mark.parametrize("params", [PlateParameters(thickness=0.0), PlateParameters(nu=1.0),
                                    PlateParameters(nu=-1.0)])
def test_degenerate_parameters_raise_division_by_zero(params):
    mesh = rectangle_mesh()
    model, gf = known_solution(mesh, params)
    with pytest.raises(ZeroDivisionError):
        plate.build_stress(model, gf)
