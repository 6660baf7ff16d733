"""SolidDesk: its setters' checks, the records it appends, the validation of every build, and
solids it builds solved through the model manager and the static solve service against closed
forms (uniaxial tension, Lame's thick cylinder, NAFEMS LE1, a cantilever beam)."""
import importlib.util
import pathlib

import ngsolve as ngs
import numpy as np
import pytest
from netgen.occ import Circle, Rectangle, X, Y

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, PlaneMode, RegionKind
from vantle.facades.base import PhysicsModelBuilder
from vantle.facades.solid_desk import SolidDesk
from vantle.models.edge_law import EdgeLaw
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.recipe_settings import ElasticSolidParameters
from vantle.services.deck_auditor import DeckAuditor

E, NU = 2.0e11, 0.3
D2, D3 = FemDimension.DIM_2D, FemDimension.DIM_3D


# ---------------------------------------------------------------------------------------------
# Records


def test_defaults_and_hooks():
    desk = SolidDesk()
    assert isinstance(desk, PhysicsModelBuilder)
    assert (desk.name, desk.dimension, desk.edge_laws) == ("Solid Model", D3, [])
    assert (desk.E, desk.nu, desk.density, desk.order) == (2.1e11, 0.3, 7850.0, 2)
    assert (desk.plane_mode, desk.body_force) == (PlaneMode.PLANE_STRAIN, (0.0, 0.0, 0.0))
    assert desk.grid_spec == GridSpec(curvature_order=2)
    space = desk._function_space()
    assert (space.space_type, space.order) == (FunctionSpaceType.VECTOR_H1, 2)
    formulation = desk._formulation()
    assert formulation.formulation_type == "elastic_solid"
    assert formulation.parameters == ElasticSolidParameters(E=2.1e11, nu=0.3, density=7850.0)


def test_plane_body_takes_two_components():
    desk = SolidDesk(dimension="2d", plane_mode="plane_stress", grid_spec=GridSpec(maxh=0.1))
    assert (desk.dimension, desk.plane_mode, desk.body_force) == (
        D2, PlaneMode.PLANE_STRESS, (0.0, 0.0))
    assert desk.grid_spec == GridSpec(maxh=0.1)
    desk.set_self_weight()
    params = desk._formulation().parameters
    assert (params.body_force_x, params.body_force_y, params.body_force_z) == (
        0.0, pytest.approx(-7850.0 * 9.81), 0.0)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"dimension": FemDimension.SHELL}, ValueError,
         "SolidDesk models are 2D or 3D; use ShellDesk for a shell"),
        ({"E": 0}, ValueError, "E must be > 0, got 0"),
        ({"nu": 0.5}, ValueError, "nu must be in (-1, 0.5), got 0.5"),
        ({"nu": -1}, ValueError, "nu must be in (-1, 0.5), got -1"),
        ({"density": -2.0}, ValueError, "density must be > 0, got -2.0"),
        ({"order": 0}, ValueError, "order must be >= 1, got 0"),
        ({"plane_mode": PlaneMode.PLANE_STRESS}, ValueError,
         "plane stress applies to 2D models only"),
        ({"plane_mode": "membrane"}, ValueError, None),
        # Anything but a real number is refused naming the argument.
        ({"nu": 0.3 + 0.1j}, TypeError, "nu must be a real number, got (0.3+0.1j)"),
        ({"nu": True}, TypeError, "nu must be a real number, got True"),
        ({"E": "2e11"}, TypeError, "E must be a real number, got '2e11'"),
        ({"density": True}, TypeError, "density must be a real number, got True"),
        ({"order": True}, TypeError, "order must be a real number, got True"),
        # None keeps a value in set_material; the constructor has none to keep.
        ({"E": None}, TypeError, "E must be a real number, got None"),
        ({"nu": None}, TypeError, "nu must be a real number, got None"),
        ({"density": None}, TypeError, "density must be a real number, got None"),
    ],
)
def test_constructor_refusals(kwargs, error, message):
    with pytest.raises(error) as info:
        SolidDesk(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_a_refused_material_changes_nothing():
    desk = SolidDesk()
    with pytest.raises(ValueError, match="density"):
        desk.set_material(E=1e9, nu=0.2, density=0)
    assert (desk.E, desk.nu, desk.density) == (2.1e11, 0.3, 7850.0)
    assert desk.set_material(nu=0.25) is desk
    assert (desk.E, desk.nu) == (2.1e11, 0.25)


@pytest.mark.parametrize(
    "dimension, call, record",
    [
        (D3, ("clamp", "f1"), EdgeLaw(region="f1", name="Clamped")),
        (D3, ("fix", "sym", 0.0), EdgeLaw(region="sym", components=(0,), name="Fixed")),
        (D3, ("fix", "roller", None, 0, 0), EdgeLaw(region="roller", components=(1, 2),
                                                    name="Fixed")),
        (D3, ("fix", "pull", 0.001, None, 0.0),
         EdgeLaw(region="pull", components=(0, 2), vector_value=(0.001, 0.0, 0.0), name="Fixed")),
        (D2, ("fix", "p1", None, 0.0, None, RegionKind.POINT),
         EdgeLaw(region="p1", region_kind=RegionKind.POINT, components=(1,), name="Fixed")),
        (D3, ("add_pressure", "bore", 5e6),
         EdgeLaw(bc_type=EdgeLawType.PRESSURE, region="bore", value=5e6)),
        (D2, ("add_pressure", "bore", "1e6*y"),
         EdgeLaw(bc_type=EdgeLawType.PRESSURE, region="bore", expression="1e6*y")),
        (D2, ("add_traction", "end", (0, -3)),
         EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="end", vector_value=(0.0, -3.0))),
        (D3, ("add_point_force", 4, [1, 2, 3]),
         EdgeLaw(bc_type=EdgeLawType.NEUMANN, region=4, region_kind=RegionKind.POINT,
                 vector_value=(1.0, 2.0, 3.0))),
    ],
)
def test_condition_operations_append_one_record(dimension, call, record):
    desk = SolidDesk(dimension=dimension)
    operation, *args = call
    assert getattr(desk, operation)(*args) is desk
    assert desk.edge_laws == [record]


@pytest.mark.parametrize(
    "dimension, call, error, message",
    [
        (D3, ("fix", "f1"), ValueError, "fix() needs at least one displacement"),
        (D2, ("fix", "e1", 0.0, 0.0, 0.0), ValueError, "fix(): a 2D model has no uz; fix ux and uy"),
        (D3, ("fix", "f1", True), TypeError,
         "fix() takes displacements (0 for a symmetry plane), not flags: ux=True"),
        (D3, ("fix", "f1", None, 1j), TypeError, "uy must be a real number, got 1j"),
        (D2, ("add_traction", "e1", (1.0, 2.0, 3.0)), ValueError,
         "traction needs 2 components in a 2d model, got 3"),
        (D3, ("add_point_force", 1, (1.0,)), ValueError,
         "force needs 3 components in a 3d model, got 1"),
        (D3, ("set_body_force", (0.0, -1.0)), ValueError,
         "body force needs 3 components in a 3d model, got 2"),
        (D2, ("set_self_weight", (0.0, 0.0, -9.81)), ValueError,
         "gravity needs 2 components in a 2d model, got 3"),
        (D2, ("add_traction", "e1", (True, 0)), TypeError,
         "traction must hold real numbers, got True"),
        (D3, ("set_body_force", (0.0, 0.0, 1j)), TypeError,
         "body force must hold real numbers, got 1j"),
        (D2, ("set_self_weight", (0.0, "down")), TypeError,
         "gravity must hold real numbers, got 'down'"),
        # float() would keep a NumPy complex number's real part with a mere warning.
        (D2, ("add_traction", "e1", (np.complex128(1 + 1j), 0)), TypeError,
         "traction must hold real numbers, got np.complex128(1+1j)"),
        (D3, ("fix", "f1", np.complex64(1j)), TypeError,
         "ux must be a real number, got np.complex64(1j)"),
        (D3, ("add_point_force", 1, (0, 0, 10**400)), ValueError,  # shown cut, as long values are
         f"force must hold numbers a float can hold, got {str(10**400)[:200]}..."),
    ],
)
def test_refused_operations_append_nothing(dimension, call, error, message):
    desk = SolidDesk(dimension=dimension)
    operation, *args = call
    with pytest.raises(error) as info:
        getattr(desk, operation)(*args)
    assert str(info.value) == message
    assert desk.edge_laws == []
    assert desk.body_force == (0.0,) * dimension.mesh_dim


def test_self_weight_uses_the_density_of_the_call():
    desk = SolidDesk(density=2000.0).set_self_weight()
    assert desk.body_force == (0.0, 0.0, pytest.approx(-19620.0))
    desk.set_density(1000.0)
    assert desk.body_force[2] == pytest.approx(-19620.0)
    assert desk.set_self_weight((9.81, 0, 0)).body_force == (pytest.approx(9810.0), 0.0, 0.0)


def test_every_build_is_validated_and_ready_for_the_manager():
    desk = SolidDesk().fix("sym", ux=0).clamp("base").add_pressure("top", 1e5)
    model = desk.build()
    assert DeckAuditor.validate(model) == []
    # The symmetry plane fixes x alone: it lives in the first per-axis component of the space.
    space = model.function_space
    assert space.dirichlet_boundaries == ["base"]
    assert [c.dirichlet_boundaries for c in space.components] == [["sym"], [], []]
    assert desk.build() is not model
    desk.edge_laws.append(EdgeLaw(bc_type=EdgeLawType.PRESSURE, region="top", value=float("nan")))
    desk.E = -1.0  # bypasses the setter
    with pytest.raises(ValueError) as info:
        desk.build()
    assert str(info.value) == (
        "PRESSURE boundary condition on region 'top' has value nan, which is not a finite number; "
        "Linear elasticity requires Young's modulus E > 0")


# ---------------------------------------------------------------------------------------------
# Solved through the manager and the static solve service: the runnable examples hold the models,
# the closed forms are checked here.


def example(name):
    path = pathlib.Path(__file__).parents[2] / "examples" / f"{name}.py"
    spec = importlib.util.spec_from_file_location(f"example_{name}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def solids():
    return example("solid_desk")


@pytest.mark.parametrize("load", ["traction", "pressure"])
def test_bar_on_three_symmetry_planes_has_the_exact_uniaxial_field(solve_static, solids, load):
    length, width, height, stress = 2.0, 0.5, 0.4, 1.0e6
    desk = SolidDesk(E=E, nu=NU, order=1, grid_spec=GridSpec(maxh=0.3))
    desk.fix("x0", ux=0).fix("y0", uy=0).fix("z0", uz=0)
    if load == "traction":
        desk.add_traction("x1", (stress, 0.0, 0.0))
    else:  # a negative pressure pulls
        desk.add_pressure("x1", -stress)
    u, mesh = solve_static(desk.build(), solids.named_box(length, width, height))
    strain = stress / E
    for point in [(length, width, height), (1.0, 0.3, 0.2), (0.7, 0.0, 0.4)]:
        exact = (strain * point[0], -NU * strain * point[1], -NU * strain * point[2])
        assert u(mesh(*point)) == pytest.approx(exact, rel=1e-9, abs=1e-9 * strain)


@pytest.mark.parametrize("model", ["lame_ring", "lame_quarter"])
def test_lame_cylinder_bore_displacement(solids, model):
    assert getattr(solids, model)() == pytest.approx(solids.lame_bore_exact(), rel=0.005)


def test_nafems_le1_elliptic_membrane(solids):
    assert solids.nafems_le1() == pytest.approx(92.7, rel=0.01)


@pytest.mark.parametrize("how", ["self-weight", "body force"])
def test_column_under_its_weight(solids, how):
    exact = -solids.COLUMN_DENSITY * solids.GRAVITY * solids.COLUMN_HEIGHT**2 / (2 * solids.E)
    assert solids.column(how) == pytest.approx(exact, rel=1e-6)


@pytest.mark.parametrize("point_load", [False, True])
def test_cantilever_tip_deflection_matches_beam_theory(point_load):
    beam = example("elastic_cantilever")
    managed, result = beam.solve(beam.cantilever(point_load))
    length, height, load = beam.LENGTH, beam.HEIGHT, beam.LOAD
    inertia, shear = height**3 / 12, beam.E / (2 * (1 + beam.NU))
    timoshenko = load * length**3 / (3 * beam.E * inertia) + load * length / (5 / 6 * shear * height)
    tip = -result.gridfunction(managed.mesh(length, height / 2))[1]
    assert tip == pytest.approx(timoshenko, rel=0.02)


def resultant(model, geometry):
    """The load form of a built model on the unit translations: the total applied force."""
    managed = DeckKeeper().build_model(model, geo=geometry)
    lf = managed.assembled_forms.linear_form
    lf.Assemble()
    dim = managed.mesh.dim
    totals = []
    for axis in range(dim):
        shift = ngs.GridFunction(managed.fes)
        shift.Set(ngs.CF(tuple(1.0 if i == axis else 0.0 for i in range(dim))))
        totals.append(ngs.InnerProduct(lf.vec, shift.vec))
    return np.array(totals)


def test_load_resultants_of_weight_point_force_and_bore_pressure(solids):
    square = Rectangle(1.0, 0.5).Face()
    square.edges.Min(X).name = "wall"
    square.vertices.Max(X + Y).name = "corner"
    desk = SolidDesk(dimension="2d", density=2000.0, order=2).clamp("wall")
    desk.set_self_weight().add_point_force("corner", (3.0, -4.0))
    assert resultant(desk.build(), square) == pytest.approx([3.0, -4.0 - 2000.0 * 9.81 * 0.5])
    # A pressure on the quarter bore pushes outward along both axes: p a each.
    ring = (Circle((0, 0), 2.0).Face() - Circle((0, 0), 1.0).Face()) * Rectangle(3, 3).Face()
    desk = SolidDesk(dimension="2d", order=2).fix("xsym", ux=0).fix("ysym", uy=0)
    desk.add_pressure("bore", 5.0)
    assert resultant(desk.build(), solids.name_ring(ring, "edges")) == pytest.approx(
        [5.0, 5.0], rel=1e-6)
