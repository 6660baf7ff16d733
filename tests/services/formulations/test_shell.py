import math

import ngsolve as ngs
import numpy as np
import pytest
import scipy.sparse as sp
from netgen.occ import (
    X,
    Y,
    Z,
    ArcOfCircle,
    Axis,
    Face,
    Glue,
    OCCGeometry,
    Pnt,
    Segment,
    Vec,
    WorkPlane,
    Wire,
)
from scipy.sparse.linalg import eigsh

import vantle.physics.shell  # noqa: F401  (registers the shell physics)
from vantle.enums import EdgeLawType, FemDimension, RegionKind
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PlateParameters, ShellParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.plate import plate_function_space
from vantle.physics.shell import shell_function_space
from vantle.services.basis_factory import BasisFactory
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations import plate, shell
from vantle.services.formulations.registry import (
    DISPLACEMENT,
    MEMBRANE_FORCE,
    MOMENT,
    ROTATION,
    SHEAR_FORCE,
    STRESS_BOTTOM,
    STRESS_TOP,
    build_spec_for,
)
from vantle.services.operator_sets import AssembledForms, FrequencySweepForms, SweepTerm

NAVIER_SS = 0.00406235  # centre deflection of a simply supported square plate, * q a^4 / D
CLAMPED = 0.00126532  # centre deflection of a clamped square plate, * q a^4 / D
NAVIER_SS_MOMENT = 0.0479  # its centre bending moment at nu = 0.3, * q a^2
SKEW_ORIGIN, SKEW_DIRECTION, SKEW_ANGLE = (0.3, -0.2, 0.1), (1.0, 2.0, 3.0), 37.0
SKEW_AXIS = Axis(Pnt(*SKEW_ORIGIN), Vec(*SKEW_DIRECTION))


def turn(point):
    """`point` turned about the skew axis by the skew angle (Rodrigues' formula)."""
    k = np.array(SKEW_DIRECTION) / np.linalg.norm(SKEW_DIRECTION)
    angle = math.radians(SKEW_ANGLE)
    p = point - np.array(SKEW_ORIGIN)
    cos, sin = math.cos(angle), math.sin(angle)
    turned = p * cos + np.cross(k, p) * sin + k * np.dot(k, p) * (1 - cos)
    return tuple(turned + np.array(SKEW_ORIGIN))

# ------------------------------------------------------------------------------------------------
# Meshes, models and solving


def square_mesh(side=1.0, maxh=0.25, axis=None, angle=0.0):
    """A square face in space: edges 'xe' at x = 0 and x = side, 'ye' at y = 0 and y = side, the
    vertex 'corner' at the origin; turned about `axis` by `angle` degrees when given."""
    face = WorkPlane().Rectangle(side, side).Face()
    face.name = "sheet"
    face.edges.Min(X).name = face.edges.Max(X).name = "xe"
    face.edges.Min(Y).name = face.edges.Max(Y).name = "ye"
    face.vertices.Min(X + Y).name = "corner"
    if axis is not None:
        face = face.Rotate(axis, angle)
    mesh = ngs.Mesh(OCCGeometry(face).GenerateMesh(maxh=maxh))
    mesh.Curve(3)
    return mesh


def roof_mesh(maxh=8.0, order=3):
    """The Scordelis-Lo roof: R 25, length 50 along x, 80 degree arc; curved ends 'end'."""
    r, length, half = 25.0, 50.0, math.radians(40)
    arc = ArcOfCircle(Pnt(0, -r * math.sin(half), r * math.cos(half)), Pnt(0, 0, r),
                      Pnt(0, r * math.sin(half), r * math.cos(half)))
    face = arc.Extrude(Vec(length, 0, 0))
    face.edges.Min(X).name = face.edges.Max(X).name = "end"
    mesh = ngs.Mesh(OCCGeometry(face).GenerateMesh(maxh=maxh))
    mesh.Curve(order)
    return mesh


def quarter_cylinder_mesh(radius=1.0, length=1.0, maxh=0.3, order=3):
    """A quarter of a cylinder about x, from (0, R, 0) to (0, 0, R), the face 'skin': edge 'zsym'
    in z = 0, 'ysym' in y = 0, the end 'start' at x = 0 and the free end 'stop' at x = length."""
    s = radius / math.sqrt(2)
    arc = ArcOfCircle(Pnt(0, radius, 0), Pnt(0, s, s), Pnt(0, 0, radius))
    face = arc.Extrude(Vec(length, 0, 0))
    face.name = "skin"
    face.edges.Min(X).name = "start"
    face.edges.Max(X).name = "stop"
    face.edges.Nearest(Pnt(length / 2, radius, 0)).name = "zsym"
    face.edges.Nearest(Pnt(length / 2, 0, radius)).name = "ysym"
    mesh = ngs.Mesh(OCCGeometry(face).GenerateMesh(maxh=maxh))
    mesh.Curve(order)
    return mesh


def shell_model(params=None, order=3, fixed=None, edge_laws=(), domain=None, is_complex=False):
    """`fixed`: component index -> edge names fixed there."""
    space = shell_function_space(order, is_complex)
    for index, regions in (fixed or {}).items():
        space.components[index].dirichlet_bboundaries = list(regions)
    return SimDeck(
        name="shell",
        dimension=FemDimension.SHELL,
        formulation=PhysicsRecipe(formulation_type="shell", parameters=params or ShellParameters(),
                                  domain=domain),
        function_space=space,
        edge_laws=list(edge_laws),
    )


def space_of(model, mesh):
    return BasisFactory.build_fespace(model.function_space, mesh, "shell")


def solve_static(model, mesh):
    fes = space_of(model, mesh)
    forms = shell.build_forms(model, fes, EdgeLawDesk())
    forms.bilinear_form.Assemble()
    forms.linear_form.Assemble()
    gf = ngs.GridFunction(fes)
    inverse = forms.bilinear_form.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky")
    gf.vec.data = inverse * forms.linear_form.vec
    return gf


def csr(matrix):
    values, cols, rows = matrix.CSR()
    return sp.csr_matrix((np.array(values), np.array(cols), np.array(rows)))


def lowest_omegas(model, mesh, count=3):
    fes = space_of(model, mesh)
    stiffness = shell.build_forms(model, fes, EdgeLawDesk()).bilinear_form
    mass = shell.build_mass_form(model, fes)
    stiffness.Assemble()
    mass.Assemble()
    free = np.array(list(fes.FreeDofs()), dtype=bool)
    k = csr(stiffness.mat)[free][:, free]
    m = csr(mass.mat)[free][:, free]
    values = eigsh(k.tocsc(), k=count, M=m.tocsc(), sigma=0.0, which="LM")[0]
    return np.sqrt(np.sort(values))


def rigidity(params):
    return params.E * params.thickness**3 / (12 * (1 - params.nu**2))


def thin_square(**overrides):
    values = dict(E=2.1e11, nu=0.3, thickness=0.01, density=7850.0, pressure=1000.0)
    values.update(overrides)
    return ShellParameters(**values)


# Hard simple support: the three displacements, and the rotation about the in-plane axis across
# the edge (rx on the edges parallel to y, ry on those parallel to x).
HARD_SIMPLE = {0: ["xe", "ye"], 1: ["xe", "ye"], 2: ["xe", "ye"], 3: ["xe"], 4: ["ye"]}
CLAMPED_ALL = {i: ["xe", "ye"] for i in range(6)}


def set_on_surface(component, value):
    component.Set(value, definedon=component.space.mesh.Boundaries(".*"))


def normal_at(mesh, point):
    return np.array(ngs.specialcf.normal(3)(mesh(*point, ngs.BND)))


# ------------------------------------------------------------------------------------------------
# The flat plate as a shell


@pytest.fixture(scope="module")
def square():
    return square_mesh()


def test_hard_simply_supported_square_matches_navier_and_the_plate(square):
    params = thin_square()
    gf = solve_static(shell_model(params, fixed=HARD_SIMPLE), square)
    assert normal_at(square, (0.5, 0.5, 0.0)) == pytest.approx([0, 0, 1], abs=1e-9)
    w = gf.components[2](square(0.5, 0.5, 0.0, ngs.BND))
    q_a4_d = params.pressure / rigidity(params)
    assert w == pytest.approx(NAVIER_SS * q_a4_d, rel=0.01)

    # The plate formulation on the same triangulation of the same face, as a plane mesh.
    face = WorkPlane().Rectangle(1.0, 1.0).Face()
    face.edges.name = "rim"
    plane = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.25))
    assert plane.nv == square.nv
    plate_params = PlateParameters(E=params.E, nu=params.nu, thickness=params.thickness,
                                   pressure=params.pressure)
    space = plate_function_space(3)
    space.components[0].dirichlet_boundaries = ["rim"]
    space.components[1].dirichlet_tangential = ["rim"]
    model = SimDeck(dimension=FemDimension.DIM_2D, function_space=space,
                    formulation=PhysicsRecipe(formulation_type="plate", parameters=plate_params))
    fes = BasisFactory.build_fespace(space, plane, "plate")
    forms = plate.build_forms(model, fes, EdgeLawDesk())
    forms.bilinear_form.Assemble()
    forms.linear_form.Assemble()
    plate_gf = ngs.GridFunction(fes)
    plate_gf.vec.data = forms.bilinear_form.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") \
        * forms.linear_form.vec
    assert w == pytest.approx(plate_gf.components[0](plane(0.5, 0.5)), rel=0.005)


def test_hard_simply_supported_square_moments_and_face_stresses(square):
    params = thin_square()
    model = shell_model(params, fixed=HARD_SIMPLE)
    fields = shell.build_stress(model, solve_static(model, square))
    centre = square(0.5, 0.5, 0.0, ngs.BND)
    moment = np.array(fields[MOMENT](centre)).reshape(3, 3)
    expected = NAVIER_SS_MOMENT * params.pressure
    # Bulging towards +n stretches the face at +t/2: positive moments, tension on top.
    assert moment[0, 0] == pytest.approx(expected, rel=0.02)
    assert moment[1, 1] == pytest.approx(expected, rel=0.02)
    assert abs(moment[0, 1]) < 1e-3 * expected and np.allclose(moment[2], 0, atol=1e-6 * expected)
    top = np.array(fields[STRESS_TOP](centre)).reshape(3, 3)
    bottom = np.array(fields[STRESS_BOTTOM](centre)).reshape(3, 3)
    assert top[0, 0] == pytest.approx(6 * moment[0, 0] / params.thickness**2, rel=1e-3)
    assert bottom[0, 0] == pytest.approx(-top[0, 0], rel=1e-3)


def test_first_frequency_of_the_simply_supported_square(square):
    params = thin_square()
    omega = lowest_omegas(shell_model(params, fixed=HARD_SIMPLE), square)
    omega_11 = 2 * math.pi**2 * math.sqrt(rigidity(params) / (params.density * params.thickness))
    assert omega[0] == pytest.approx(omega_11, rel=0.01)
    # The (1, 2) and (2, 1) modes: 5 pi^2 sqrt(D / rho t) / a^2, twice over.
    assert omega[1:] == pytest.approx([2.5 * omega_11] * 2, rel=0.02)


def test_harmonic_response_of_the_simply_supported_square(square):
    params = thin_square()
    model = shell_model(params, fixed=HARD_SIMPLE)
    fes = space_of(model, square)
    sweep = shell.build_sweep_forms(model, fes, EdgeLawDesk())
    for form in (sweep.constant_bilinear_form, sweep.terms[0].form, sweep.linear_form):
        form.Assemble()
    base = math.pi**2 * math.sqrt(rigidity(params) / (params.density * params.thickness))
    omega = 0.6 * 2 * base  # between the first and the second frequency
    operator = sweep.constant_bilinear_form.mat.CreateMatrix()
    operator.AsVector().data = sweep.constant_bilinear_form.mat.AsVector() \
        + sweep.terms[0].coefficient_fn(omega) * sweep.terms[0].form.mat.AsVector()
    gf = ngs.GridFunction(fes)
    gf.vec.data = operator.Inverse(fes.FreeDofs(), inverse="umfpack") * sweep.linear_form.vec
    # Modal series of the centre deflection: 16 q / (pi^2 m n rho t (omega_mn^2 - omega^2)).
    expected = sum(
        16 * params.pressure * (-1) ** ((m + n) // 2 - 1)
        / (math.pi**2 * m * n * params.density * params.thickness
           * ((base * (m * m + n * n)) ** 2 - omega**2))
        for m in range(1, 60, 2) for n in range(1, 60, 2))
    assert gf.components[2](square(0.5, 0.5, 0.0, ngs.BND)) == pytest.approx(expected, rel=0.01)


@pytest.fixture(scope="module")
def clamped_square(square):
    params = thin_square()
    model = shell_model(params, fixed=CLAMPED_ALL)
    w = solve_static(model, square).components[2](square(0.5, 0.5, 0.0, ngs.BND))
    return params, model, w, lowest_omegas(model, square)


def test_clamped_square(clamped_square):
    params, _, w, _ = clamped_square
    assert w == pytest.approx(CLAMPED * params.pressure / rigidity(params), rel=0.01)


def test_clamped_and_simply_supported_square_on_quads():
    face = WorkPlane().Rectangle(1.0, 1.0).Face()
    face.edges.Min(X).name = face.edges.Max(X).name = "xe"
    face.edges.Min(Y).name = face.edges.Max(Y).name = "ye"
    mesh = ngs.Mesh(OCCGeometry(face).GenerateMesh(maxh=0.25, quad_dominated=True))
    mesh.Curve(3)
    assert all(el.type == ngs.ET.QUAD for el in mesh.Elements(ngs.BND))
    params = thin_square()
    q_a4_d = params.pressure / rigidity(params)
    centre = mesh(0.5, 0.5, 0.0, ngs.BND)
    for fixed, expected in ((CLAMPED_ALL, CLAMPED), (HARD_SIMPLE, NAVIER_SS)):
        gf = solve_static(shell_model(params, fixed=fixed), mesh)
        assert gf.components[2](centre) == pytest.approx(expected * q_a4_d, rel=0.01)


def test_clamped_square_turned_about_a_skew_axis(clamped_square):
    params, model, w, omegas = clamped_square
    turned = square_mesh(axis=SKEW_AXIS, angle=SKEW_ANGLE)
    point = turn(np.array([0.5, 0.5, 0.0]))
    gf = solve_static(model, turned)
    u = np.array(shell.build_fields(gf)[DISPLACEMENT](turned(*point, ngs.BND)))
    n = normal_at(turned, point)
    assert abs(n[2]) < 0.99  # really turned
    assert np.dot(u, n) == pytest.approx(w, rel=2e-3)
    assert np.linalg.norm(u - np.dot(u, n) * n) < 1e-3 * abs(w)
    assert lowest_omegas(model, turned) == pytest.approx(omegas, rel=2e-3)


# ------------------------------------------------------------------------------------------------
# Curved shells


@pytest.fixture(scope="module")
def roof():
    return roof_mesh()


# The drilling penalty barely matters below about 1e-2.
@pytest.mark.parametrize("drilling", [1e-4, 1e-3, 1e-2])
def test_scordelis_lo_roof(roof, drilling):
    params = ShellParameters(E=4.32e8, nu=0.0, thickness=0.25, surface_force_z=-90.0,
                             drilling=drilling)
    # Rigid diaphragms at the curved ends: the displacements in their plane (y, z) vanish.
    model = shell_model(params, order=3, fixed={1: ["end"], 2: ["end"]})
    mesh = roof
    gf = solve_static(model, mesh)
    half = math.radians(40)
    uz = gf.components[2](mesh(25.0, 25.0 * math.sin(half), 25.0 * math.cos(half), ngs.BND))
    assert -uz == pytest.approx(0.3024, rel=0.02)


# The uniform pressure acts along the mesh normal n; a PRESSURE condition on the face acts against
# it (-p n, a pressure on the side n points to): the same internal pressure either way.
@pytest.mark.parametrize("applied", ["uniform", "condition"])
def test_pressurised_cylinder_expands_by_p_r2_over_e_t(applied):
    radius, t, p, e = 1.0, 0.01, 1.0e5, 2.1e11
    # A thin ring is very soft in ovalisation, so the mesh is curved one order above the fields.
    mesh = quarter_cylinder_mesh(radius, order=4)
    outward = normal_at(mesh, (0.5, 0.0, radius))[2]
    assert abs(outward) == pytest.approx(1.0, abs=1e-6)
    laws = []
    if applied == "uniform":
        params = ShellParameters(E=e, nu=0.3, thickness=t, pressure=p * outward)
    else:
        params = ShellParameters(E=e, nu=0.3, thickness=t)
        laws = [EdgeLaw(bc_type=EdgeLawType.PRESSURE, region="skin", value=-p * outward)]
    # Symmetry planes y = 0, z = 0 and x = 0; the end at x = length is free.
    fixed = {0: ["start"], 1: ["ysym"], 2: ["zsym"], 3: ["ysym", "zsym"], 4: ["start", "zsym"],
             5: ["start", "ysym"]}
    model = shell_model(params, fixed=fixed, edge_laws=laws)
    gf = solve_static(model, mesh)
    fields = shell.build_stress(model, gf)
    for x in (0.1, 0.5, 0.9):
        for angle in (0.0, 0.6, 1.2):
            radial = np.array([0.0, math.sin(angle), math.cos(angle)])
            hoop = np.array([0.0, math.cos(angle), -math.sin(angle)])
            point = mesh(*(x * np.array([1.0, 0.0, 0.0]) + radius * radial), ngs.BND)
            u = np.array(fields[DISPLACEMENT](point))
            assert np.dot(u, radial) == pytest.approx(p * radius**2 / (e * t), rel=0.01)
            force = np.array(fields[MEMBRANE_FORCE](point)).reshape(3, 3)
            assert hoop @ force @ hoop == pytest.approx(p * radius, rel=0.01)
            assert abs(force[0, 0]) < 1e-3 * p * radius  # open ends: no axial force


RING_RADIUS, RING_WIDTH, RING_FORCE = 1.0, 0.2, 1.0


def quarter_ring_cantilever(order, thickness, maxh=0.25):
    """A quarter ring in the x-z plane, clamped at (R, y, 0) and loaded at its free end (0, y, R)
    along x, the clamped end's tangent: the mesh, the model and the solution."""
    s = RING_RADIUS / math.sqrt(2)
    arc = ArcOfCircle(Pnt(RING_RADIUS, 0, 0), Pnt(s, 0, s), Pnt(0, 0, RING_RADIUS))
    face = arc.Extrude(Vec(0, RING_WIDTH, 0))
    face.edges.Min(Z).name = "root"
    face.edges.Max(Z).name = "tip"
    mesh = ngs.Mesh(OCCGeometry(face).GenerateMesh(maxh=maxh))
    mesh.Curve(order)
    tip_load = EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="tip",
                       vector_value=(RING_FORCE / RING_WIDTH, 0.0, 0.0))
    model = shell_model(ShellParameters(E=1.0e7, nu=0.0, thickness=thickness), order=order,
                        fixed={i: ["root"] for i in range(6)}, edge_laws=[tip_load])
    return mesh, model, solve_static(model, mesh)


# A thin curved cantilever is bending dominated: a shell that locks in membrane or shear comes out
# orders of magnitude too stiff there (docs/performance.md has the measurements).
@pytest.mark.parametrize("order", [2, 3])
@pytest.mark.parametrize("thickness", [1e-2, 1e-3])
def test_thin_quarter_ring_cantilever_does_not_lock(order, thickness):
    mesh, model, gf = quarter_ring_cantilever(order, thickness)
    # Castigliano for a quarter circle clamped at one end, loaded at the other along the clamped
    # end's tangent: P R^3 (3 pi / 4 - 2) / (E I).
    inertia = RING_WIDTH * thickness**3 / 12
    e = model.formulation.parameters.E
    expected = RING_FORCE * RING_RADIUS**3 * (3 * math.pi / 4 - 2) / (e * inertia)
    tip = mesh(0.0, RING_WIDTH / 2, RING_RADIUS, ngs.BND)
    assert gf.components[0](tip) == pytest.approx(expected, rel=0.01)


# Per width, the section at angle phi from the root carries the axial force -P sin(phi) and the
# moment P R (1 - sin(phi)). The shell's membrane force is the strain resultant E t eps, which in
# a thin shell is the axial force less the moment over the radius: -P everywhere. Its raw strain
# oscillates about that value in a bending-dominated shell; the strain the energy sees does not.
def test_thin_quarter_ring_membrane_force_and_moment():
    mesh, model, gf = quarter_ring_cantilever(3, 1e-2, maxh=0.1)
    fields = shell.build_stress(model, gf)
    line_force = RING_FORCE / RING_WIDTH
    for degrees in (15, 30, 45, 60, 75):
        phi = math.radians(degrees)
        tangent = np.array([-math.sin(phi), 0.0, math.cos(phi)])
        for y in (0.25 * RING_WIDTH, 0.5 * RING_WIDTH, 0.8 * RING_WIDTH):
            point = mesh(RING_RADIUS * math.cos(phi), y, RING_RADIUS * math.sin(phi), ngs.BND)
            membrane = np.array(fields[MEMBRANE_FORCE](point)).reshape(3, 3)
            moment = np.array(fields[MOMENT](point)).reshape(3, 3)
            assert tangent @ membrane @ tangent == pytest.approx(-line_force, rel=0.01)
            assert abs(tangent @ moment @ tangent) == pytest.approx(
                line_force * RING_RADIUS * (1 - math.sin(phi)), rel=0.01)


def test_right_angle_fold_carries_the_moment_like_a_frame_corner():
    """A clamped upright strip and a horizontal strip on top of it, meeting at a fold; a line load
    at the free end of the horizontal strip bends both out of their planes."""
    width, upright, arm, t, e, force = 0.1, 1.0, 1.0, 0.01, 2.1e11, 1.0

    def quad(*corners):
        return Face(Wire([Segment(Pnt(*corners[i]), Pnt(*corners[(i + 1) % 4])) for i in range(4)]))

    column = quad((0, 0, 0), (0, width, 0), (0, width, upright), (0, 0, upright))
    beam = quad((0, 0, upright), (0, width, upright), (arm, width, upright), (arm, 0, upright))
    frame = Glue([column, beam])
    frame.edges.Min(Z).name = "base"
    frame.edges.Max(X).name = "tip"
    mesh = ngs.Mesh(OCCGeometry(frame).GenerateMesh(maxh=0.25))
    tip_load = EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="tip",
                       vector_value=(0.0, 0.0, -force / width))
    model = shell_model(ShellParameters(E=e, nu=0.0, thickness=t),
                        fixed={i: ["base"] for i in range(6)}, edge_laws=[tip_load])
    gf = solve_static(model, mesh)
    # The arm as a cantilever, plus the corner's rotation under the moment P*arm over the upright.
    inertia = width * t**3 / 12
    expected = force * arm**2 * (arm / 3 + upright) / (e * inertia)
    assert -gf.components[2](mesh(arm, width / 2, upright, ngs.BND)) == pytest.approx(expected,
                                                                                     rel=0.01)


# ------------------------------------------------------------------------------------------------
# Loads


def small_square():
    return square_mesh(maxh=0.5)


def total_force(model, mesh, desk=None):
    """The load form on the three unit translations: the resultant force."""
    fes = space_of(model, mesh)
    lf = shell._load(model, fes, model.formulation.parameters, desk or EdgeLawDesk())
    lf.Assemble()
    result = []
    for axis in range(3):
        gf = ngs.GridFunction(fes)
        set_on_surface(gf.components[axis], 1.0)
        result.append(ngs.InnerProduct(lf.vec, gf.vec))
    return np.array(result)


def test_pressure_and_surface_force_resultants():
    mesh = small_square()
    params = ShellParameters(pressure=-3.0, surface_force_x=1.0, surface_force_y=2.0,
                             surface_force_z=0.5)
    assert total_force(shell_model(params), mesh) == pytest.approx([1.0, 2.0, -2.5])


def test_pressure_conditions_act_against_the_normal_on_their_faces():
    mesh = small_square()
    assert normal_at(mesh, (0.5, 0.5, 0.0))[2] == pytest.approx(1.0)
    laws = [EdgeLaw(bc_type=EdgeLawType.PRESSURE, region="sheet", value=3.0),
            EdgeLaw(bc_type=EdgeLawType.PRESSURE, region=1, region_kind=RegionKind.FACE,
                    expression="x")]
    params = ShellParameters(pressure=-3.0)
    # -3 n from the condition, -3 n from the uniform pressure, and nothing from the face 'f1',
    # which this mesh does not have.
    assert total_force(shell_model(params, edge_laws=laws), mesh) == pytest.approx([0, 0, -6.0])
    laws[1].region = "sheet"
    assert total_force(shell_model(edge_laws=laws), mesh) == pytest.approx([0, 0, -3.5])


def test_line_and_point_forces_from_neumann_conditions():
    mesh = small_square()
    laws = [
        EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="xe", vector_value=(0.0, 0.0, 4.0)),
        EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="corner", region_kind=RegionKind.POINT,
                vector_value=(7.0, 0.0, 0.0)),
    ]
    # Two edges of length 1 carry 4 per length along z; the corner carries 7 along x.
    assert total_force(shell_model(edge_laws=laws), mesh) == pytest.approx([7.0, 0.0, 8.0])


def test_line_load_bends_a_cantilever_strip_as_a_beam():
    length, width, t, e = 1.0, 0.1, 0.01, 2.1e11
    face = WorkPlane().Rectangle(length, width).Face()
    face.edges.Min(X).name = "root"
    face.edges.Max(X).name = "tip"
    mesh = ngs.Mesh(OCCGeometry(face).GenerateMesh(maxh=0.05))
    load = 2.0  # per length of the tip edge
    model = shell_model(ShellParameters(E=e, nu=0.0, thickness=t),
                        fixed={i: ["root"] for i in range(6)},
                        edge_laws=[EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="tip",
                                           vector_value=(0.0, 0.0, load))])
    gf = solve_static(model, mesh)
    inertia = width * t**3 / 12
    beam = load * width * length**3 / (3 * e * inertia)
    assert gf.components[2](mesh(length, width / 2, 0.0, ngs.BND)) == pytest.approx(beam, rel=0.01)


# ------------------------------------------------------------------------------------------------
# Builders, patterns and fields


def test_build_spec_and_records(square):
    spec = build_spec_for("shell")
    assert spec is shell.BUILD_SPEC
    builders = (spec.build, spec.build_sweep, spec.build_mass, spec.build_stress, spec.build_fields)
    assert builders == (shell.build_forms, shell.build_sweep_forms, shell.build_mass_form,
                        shell.build_stress, shell.build_fields)
    model = shell_model(thin_square(), fixed=HARD_SIMPLE)
    fes = space_of(model, square)
    forms = shell.build_forms(model, fes, EdgeLawDesk())
    assert isinstance(forms, AssembledForms) and forms.dirichlet_lift is None
    sweep = shell.build_sweep_forms(model, fes, EdgeLawDesk())
    assert isinstance(sweep, FrequencySweepForms)
    assert len(sweep.terms) == 1 and isinstance(sweep.terms[0], SweepTerm)
    assert sweep.terms[0].coefficient_fn(3.0) == -9.0


@pytest.mark.parametrize("is_complex", [False, True])
def test_stiffness_mass_and_sweep_forms_share_one_pattern(square, is_complex):
    model = shell_model(thin_square(), fixed=HARD_SIMPLE, is_complex=is_complex)
    fes = space_of(model, square)
    sweep = shell.build_sweep_forms(model, fes, EdgeLawDesk())
    forms = [shell.build_forms(model, fes, EdgeLawDesk()).bilinear_form,
             shell.build_mass_form(model, fes), sweep.constant_bilinear_form, sweep.terms[0].form]
    patterns = []
    for form in forms:
        form.Assemble()
        assert form.mat.height == fes.ndof  # the whole matrix, no condensation
        assert form.mat.is_complex == is_complex
        _, cols, rows = form.mat.CSR()
        patterns.append((np.array(rows).copy(), np.array(cols).copy()))
    for rows, cols in patterns[1:]:
        assert np.array_equal(rows, patterns[0][0]) and np.array_equal(cols, patterns[0][1])


def test_stiffness_and_mass_are_symmetric(square):
    model = shell_model(thin_square())
    fes = space_of(model, square)
    for form in (shell.build_forms(model, fes, EdgeLawDesk()).bilinear_form,
                 shell.build_mass_form(model, fes)):
        form.Assemble()
        matrix = csr(form.mat)
        assert abs(matrix - matrix.T).max() <= 1e-9 * abs(matrix).max()


def test_rigid_motions_cost_no_energy():
    mesh = roof_mesh(maxh=15.0)
    model = shell_model(ShellParameters(E=4.32e8, nu=0.0, thickness=0.25))
    fes = space_of(model, mesh)
    a = shell.build_forms(model, fes, EdgeLawDesk()).bilinear_form
    a.Assemble()
    scale = abs(csr(a.mat)).max()
    rotation = (0.3, -0.5, 0.8)
    x = (ngs.x, ngs.y, ngs.z)
    # u = c + w x X, theta = w: a rigid motion of the whole shell.
    motion = [0.2 + rotation[1] * x[2] - rotation[2] * x[1],
              -0.1 + rotation[2] * x[0] - rotation[0] * x[2],
              0.4 + rotation[0] * x[1] - rotation[1] * x[0], *rotation]
    gf = ngs.GridFunction(fes)
    for component, value in zip(gf.components, motion):
        set_on_surface(component, value)
    size = ngs.InnerProduct(gf.vec, gf.vec)
    assert size > 1.0
    energy = ngs.InnerProduct(gf.vec, (a.mat * gf.vec).Evaluate())
    assert abs(energy) <= 1e-8 * scale * size


def test_field_dictionaries(square):
    params = thin_square()
    model = shell_model(params, fixed=HARD_SIMPLE)
    gf = solve_static(model, square)
    stress = shell.build_stress(model, gf)
    assert list(stress) == [STRESS_TOP, STRESS_BOTTOM, MEMBRANE_FORCE, MOMENT, SHEAR_FORCE,
                            DISPLACEMENT, ROTATION]
    assert [stress[key].dim for key in stress] == [9, 9, 9, 9, 3, 3, 3]
    fields = shell.build_fields(gf)
    assert list(fields) == [DISPLACEMENT, ROTATION]
    point = square(0.3, 0.6, 0.0, ngs.BND)
    expected_u = [gf.components[i](point) for i in range(3)]
    expected_theta = [gf.components[i](point) for i in range(3, 6)]
    assert fields[DISPLACEMENT](point) == pytest.approx(expected_u)
    assert fields[ROTATION](point) == pytest.approx(expected_theta)
    assert stress[DISPLACEMENT](point) == pytest.approx(expected_u)
    # Shear force near the edge x = 0 of the simply supported square: about 0.42 q a at its middle,
    # along x, and tangential everywhere.
    q = np.array(stress[SHEAR_FORCE](square(0.5, 0.5, 0.0, ngs.BND)))
    assert np.linalg.norm(q) < 1e-2 * params.pressure
    edge_shear = np.array(stress[SHEAR_FORCE](square(0.02, 0.5, 0.0, ngs.BND)))
    assert edge_shear[2] == pytest.approx(0.0, abs=1e-9)
    assert abs(edge_shear[0]) > 0.3 * params.pressure


@pytest.mark.parametrize("builder", ["build_forms", "build_sweep_forms", "build_mass_form",
                                     "build_stress"])
def test_parameters_of_another_physics_are_refused(square, builder):
    model = shell_model()
    fes = space_of(model, square)
    model.formulation.parameters = PlateParameters()
    args = {"build_forms": (model, fes, EdgeLawDesk()),
            "build_sweep_forms": (model, fes, EdgeLawDesk()),
            "build_mass_form": (model, fes),
            "build_stress": (model, ngs.GridFunction(fes))}[builder]
    with pytest.raises(TypeError, match="^SHELL formulation requires ShellParameters, got "
                                        "PlateParameters$"):
        getattr(shell, builder)(*args)
    assert list(shell.build_fields(ngs.GridFunction(fes))) == [DISPLACEMENT, ROTATION]


def test_domain_restricts_the_forms():
    left = WorkPlane().Rectangle(1.0, 1.0).Face()
    left.name = "left"
    right = WorkPlane().Rectangle(1.0, 1.0).Face().Move((1.0, 0.0, 0.0))
    right.name = "right"
    mesh = ngs.Mesh(OCCGeometry(Glue([left, right])).GenerateMesh(maxh=0.5))
    params = ShellParameters(surface_force_z=1.0)
    assert total_force(shell_model(params, domain="left"), mesh) == pytest.approx([0.0, 0.0, 1.0])
    assert total_force(shell_model(params), mesh) == pytest.approx([0.0, 0.0, 2.0])
