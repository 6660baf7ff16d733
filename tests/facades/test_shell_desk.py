"""ShellDesk: its setters' checks, the records it appends, its hooks, and the Scordelis-Lo roof
built through it and solved against the reference deflection."""
import math

import ngsolve as ngs
import numpy as np
import pytest
from netgen.occ import ArcOfCircle, Pnt, Prism, Vec, X, Y

from vantle.enums import EdgeLawType, FemDimension, RegionKind
from vantle.facades.base import PhysicsModelBuilder
from vantle.facades.shell_desk import ShellDesk
from vantle.facades.supports import SHELL_CLAMPED, Support
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import ShellParameters
from vantle.physics.shell import shell_function_space
from vantle.services.deck_auditor import DeckAuditor

NAN = float("nan")
AXIS_MESSAGE = "axis must be 'x', 'y' or 'z', got "


def test_defaults():
    desk = ShellDesk()
    assert isinstance(desk, PhysicsModelBuilder)
    assert (desk.name, desk.dimension, desk.edge_laws) == ("Shell Model", FemDimension.SHELL, [])
    assert desk.grid_spec == GridSpec(curvature_order=4)
    fields = ("E", "nu", "thickness", "density", "order", "pressure", "surface_force")
    assert [getattr(desk, f) for f in fields] == [2.1e11, 0.3, 0.01, 7850.0, 3, 0.0, (0.0, 0.0, 0.0)]


def test_mesh_curving_follows_the_order_unless_settings_are_given():
    assert ShellDesk(order=5).grid_spec.curvature_order == 6
    spec = GridSpec(curvature_order=2)
    desk = ShellDesk(order=3, grid_spec=spec)
    assert desk.grid_spec is spec and spec.curvature_order == 2
    assert desk.set_order(2).grid_spec is spec and spec.curvature_order == 2


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"order": 1}, ValueError, "order must be >= 2, got 1"),
        ({"order": 1, "thickness": 0}, ValueError, "order must be >= 2, got 1"),
        ({"thickness": 0, "density": 0}, ValueError, "thickness must be > 0, got 0"),
        ({"density": 0.0}, ValueError, "density must be > 0, got 0.0"),
        # Refused naming the argument before the default curving adds 1 to it.
        ({"order": "3"}, TypeError, "order must be a real number, got '3'"),
        ({"order": None}, TypeError, "order must be a real number, got None"),
        ({"order": "3", "grid_spec": GridSpec()}, TypeError, None),
    ],
)
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        ShellDesk(**kwargs)
    if message is not None:
        assert str(info.value) == message


# (setter, value, expected exception or None, message)
SETTER_CASES = [
    ("set_thickness", 0.02, None, None),
    ("set_thickness", 1, None, None),
    ("set_thickness", NAN, ValueError, "thickness must be a finite number, got nan"),
    ("set_thickness", 0, ValueError, "thickness must be > 0, got 0"),
    ("set_thickness", -0.5, ValueError, "thickness must be > 0, got -0.5"),
    ("set_thickness", -0.0, ValueError, "thickness must be > 0, got -0.0"),
    ("set_thickness", "0.01", TypeError, None),
    ("set_density", 2400, None, None),
    ("set_density", 0.0, ValueError, "density must be > 0, got 0.0"),
    ("set_density", 1j, TypeError, None),
    ("set_order", 2, None, None),
    ("set_order", NAN, ValueError, "order must be a whole number, got nan"),
    ("set_order", 1, ValueError, "order must be >= 2, got 1"),
    ("set_order", 0.5, ValueError, "order must be >= 2, got 0.5"),
    ("set_order", None, TypeError, None),
    ("set_pressure", -5.0, None, None),
    ("set_pressure", 0, None, None),
]


@pytest.mark.parametrize("setter, value, error, message", SETTER_CASES)
def test_setters(check_setter, setter, value, error, message):
    check_setter(ShellDesk(), setter, setter.removeprefix("set_"), value, error, message)


@pytest.mark.parametrize(
    "force, stored",
    [
        ((1, 2, 3), (1.0, 2.0, 3.0)),
        ([1.5, np.int64(2), -3.25], (1.5, 2.0, -3.25)),
        (iter([0, 0, -9]), (0.0, 0.0, -9.0)),
    ],
)
def test_surface_force_is_three_floats(force, stored):
    desk = ShellDesk()
    assert desk.set_surface_force(force) is desk
    assert desk.surface_force == stored and all(type(item) is float for item in desk.surface_force)


@pytest.mark.parametrize(
    "force, error",
    [((1.0, 2.0), ValueError), ((1, 2, 3, 4), ValueError), (("x", 1, 2), TypeError), (["1.5", 2, -3.25], TypeError), ((None, 1, 2), TypeError), (5, TypeError),
     # A flag is not a force of 1.
     ((0, 0, True), TypeError), ((0, 1j, 0), TypeError),
     # A text or bytes is no vector: "123" is not (1, 2, 3), nor b"abc" (97, 98, 99).
     ("123", TypeError), (b"abc", TypeError), ((0, 0, float("inf")), ValueError)],
)
def test_bad_surface_force_keeps_the_previous_one(force, error):
    desk = ShellDesk().set_surface_force((4, 5, 6))
    with pytest.raises(error):
        desk.set_surface_force(force)
    assert desk.surface_force == (4.0, 5.0, 6.0)


def test_self_weight():
    desk = ShellDesk()
    assert desk.set_self_weight() is desk
    assert desk.surface_force == pytest.approx((0.0, 0.0, -770.085))
    desk.set_thickness(0.02).set_self_weight()
    assert desk.surface_force == pytest.approx((0.0, 0.0, -1540.17))
    desk.set_density(1.0)  # the traction does not follow the density
    assert desk.surface_force == pytest.approx((0.0, 0.0, -1540.17))
    assert desk.set_self_weight(gravity=(1, 2, 3)).surface_force == pytest.approx((0.02, 0.04, 0.06))


@pytest.mark.parametrize("gravity, error, message", [
    ((0.0, -9.81), ValueError, None),
    ((0.0, 0.0, "g"), TypeError, "gravity must hold real numbers, got 'g'"),
    (b"abc", TypeError, "gravity must be a sequence of numbers, got b'abc'"),
    ((0.0, 0.0, None), TypeError, "gravity must hold real numbers, got None"),
    (9.81, TypeError, None),
    ((0.0, 0.0, True), TypeError, "gravity must hold real numbers, got True"),
    # An int no float holds, shown as messages show a long value.
    ((0.0, 0.0, 10**400), ValueError,
     f"gravity must hold numbers a float can hold, got {str(10**400)[:200]}..."),
])
def test_bad_gravity_keeps_the_traction(gravity, error, message):
    desk = ShellDesk().set_surface_force((1, 1, 1))
    with pytest.raises(error) as info:
        desk.set_self_weight(gravity)
    if message is not None:
        assert str(info.value) == message
    assert desk.surface_force == (1.0, 1.0, 1.0)


def neumann(region, vector, kind=None):
    return EdgeLaw(bc_type=EdgeLawType.NEUMANN, region=region, region_kind=kind, vector_value=vector)


def fixed(region, components, kind=None):
    return EdgeLaw(region=region, region_kind=kind, components=components)


@pytest.mark.parametrize(
    "operation, args, kwargs, record",
    [
        ("add_point_force", (2, (0, 0, -500)), {}, neumann(2, (0.0, 0.0, -500.0), RegionKind.POINT)),
        ("add_line_force", ("rim", [0.0, 0.0, -5.0]), {}, neumann("rim", (0.0, 0.0, -5.0))),
        ("add_line_force", (("a", np.int64(3)), [1, 2, np.float32(0.5)]), {},
         neumann(("a", 3), (1.0, 2.0, 0.5))),
        ("clamp", ("edge",), {}, fixed("edge", (0, 1, 2, 3, 4, 5))),
        ("pin", (4,), {}, fixed(4, (0, 1, 2))),
        ("symmetry_plane", ("s", "y"), {}, fixed("s", (1, 3, 5))),
        ("symmetry_plane", ("s",), {"normal_axis": 0}, fixed("s", (0, 4, 5))),
        ("rigid_diaphragm", ("d", 2), {}, fixed("d", (0, 1))),
        ("rigid_diaphragm", ("d", "x"), {}, fixed("d", (1, 2))),
        ("fix", (3,), {"uz": True, "rx": 1}, fixed(3, (2, 3))),
        ("fix", (7, True, True, True, False, False, False, RegionKind.POINT), {}, fixed(7, (0, 1, 2), RegionKind.POINT)),
        ("fix", ("e",), {"ux": 1, "uy": 1, "uz": 1, "rx": 1, "ry": 1, "rz": 1}, fixed("e", (0, 1, 2, 3, 4, 5))),
        ("support", ("p", SHELL_CLAMPED, RegionKind.POINT), {}, fixed("p", (0, 1, 2, 3, 4, 5), RegionKind.POINT)),
    ],
)
def test_operations_append_one_record(operation, args, kwargs, record):
    desk = ShellDesk()
    assert getattr(desk, operation)(*args, **kwargs) is desk
    assert desk.edge_laws == [record]
    if record.vector_value is not None:
        assert [type(item) for item in desk.edge_laws[0].vector_value] == [type(item) for item in record.vector_value]


@pytest.mark.parametrize(
    "operation, args, error, message",
    [
        ("fix", ("e",), ValueError, "fix() needs at least one fixed axis"),
        ("fix", ("e", 0, None, False, "", (), 0.0), ValueError, "fix() needs at least one fixed axis"),
        ("symmetry_plane", ("e", "X"), ValueError, AXIS_MESSAGE + "'X'"),
        ("symmetry_plane", ("e", True), ValueError, AXIS_MESSAGE + "True"),
        ("rigid_diaphragm", ("e", 3), ValueError, AXIS_MESSAGE + "3"),
        ("rigid_diaphragm", ("e", 2.0), ValueError, AXIS_MESSAGE + "2.0"),
        ("rigid_diaphragm", ("e", ["x"]), TypeError, None),
        ("add_line_force", ("e", 5.0), TypeError, None),
        ("add_line_force", ("e", (1.0, 2.0)), ValueError,
         "force needs 3 components in a shell model, got 2"),
        ("add_point_force", ("p", b"abc"), TypeError, "force must be a sequence of numbers, got b'abc'"),
        ("fix", ("e", "no"), TypeError, "ux must be True or False, got 'no'"),
        ("fix", ("e", False, False, False, False, False, 2), TypeError,
         "rz must be True or False, got 2"),
        ("add_point_force", (1, None), TypeError, None),
        ("support", ("e", "Clamped"), TypeError, "support must be a Support, got 'Clamped'"),
    ],
)
def test_failing_operations_append_nothing(operation, args, error, message):
    desk = ShellDesk().pin("base")
    with pytest.raises(error) as info:
        getattr(desk, operation)(*args)
    if message is not None:
        assert str(info.value) == message
    assert desk.edge_laws == [fixed("base", (0, 1, 2))]


def test_every_support_operation_goes_through_support():
    class Recording(ShellDesk):
        def support(self, region, support, region_kind=None):
            self.applied.append((region, support, region_kind))
            return super().support(region, support, region_kind)

    desk = Recording()
    desk.applied = []
    desk.clamp(1).pin(2).symmetry_plane(3, "z").rigid_diaphragm(4, "y").fix(5, rz=True, region_kind=RegionKind.POINT)
    assert desk.applied == [
        (1, SHELL_CLAMPED, None),
        (2, Support("Pinned", (0, 1, 2)), None),
        (3, Support("Symmetry plane \u22a5 z", (2, 3, 4)), None),
        (4, Support("Rigid diaphragm \u22a5 y", (0, 2)), None),
        (5, Support("Fixed", (5,)), RegionKind.POINT),
    ]
    assert len(desk.edge_laws) == 5


def test_hooks_follow_the_current_fields():
    desk = ShellDesk(E=7e10, nu=0.33, order=4).set_thickness(0.02).set_pressure(5.0).set_surface_force((1, 2, 3))
    assert desk._function_space() == shell_function_space(4)
    assert desk._formulation() == PhysicsRecipe(
        formulation_type="shell",
        parameters=ShellParameters(
            E=7e10, nu=0.33, thickness=0.02, density=7850.0, pressure=5.0,
            surface_force_x=1.0, surface_force_y=2.0, surface_force_z=3.0,
        ),
    )


def test_hooks_refuse_what_direct_assignment_broke():
    desk = ShellDesk()
    desk.surface_force = (1.0, 2.0)
    with pytest.raises(ValueError):
        desk._formulation()
    desk.order = 1
    with pytest.raises(ValueError):
        desk._function_space()


def test_built_model_passes_validation():
    desk = (
        ShellDesk(grid_spec=GridSpec(maxh=2.0, curvature_order=3))
        .set_self_weight()
        .set_pressure(100.0)
        .clamp("base")
        .rigid_diaphragm("end", "x")
        .add_line_force("rim", (0.0, 0.0, -5.0))
        .add_point_force("tip", (0.0, 0.0, -500.0))
    )
    model = desk.build()
    DeckAuditor.sync_dirichlet_boundaries(model)
    assert DeckAuditor.validate(model) == []


# ---------------------------------------------------------------------------------------------
# The Scordelis-Lo roof: a cylindrical barrel on rigid end diaphragms under its own weight, 90 per
# unit area. Reference: the vertical deflection at the middle of a free edge is 0.3024.

RADIUS, LENGTH, ANGLE = 25.0, 50.0, math.radians(40.0)


@pytest.fixture(scope="module")
def quarter_roof():
    """x from the diaphragm (x = 0) to midspan; the arc from the crown (y = 0) to the free edge."""
    points = [Pnt(0, RADIUS * math.sin(a), RADIUS * math.cos(a)) for a in (0, ANGLE / 2, ANGLE)]
    face = Prism(ArcOfCircle(*points), Vec(LENGTH / 2, 0, 0)).faces[0]
    face.edges.Min(X).name = "diaphragm"
    face.edges.Max(X).name = "midspan"
    face.edges.Min(Y).name = "crown"
    face.edges.Max(Y).name = "free"
    return face


def test_scordelis_lo_roof(solve_static, quarter_roof):
    desk = ShellDesk("Scordelis-Lo", E=4.32e8, nu=0.0, thickness=0.25, density=360.0)
    desk.grid_spec.maxh = 6.0
    desk.set_self_weight(gravity=(0.0, 0.0, -1.0))  # 360 * 0.25 = 90 per unit area
    desk.rigid_diaphragm("diaphragm", "x").symmetry_plane("midspan", "x").symmetry_plane("crown", "y")
    solution, mesh = solve_static(desk.build(), quarter_roof)
    point = mesh(LENGTH / 2, RADIUS * math.sin(ANGLE), RADIUS * math.cos(ANGLE), VOL_or_BND=ngs.BND)
    assert -solution.components[2](point) == pytest.approx(0.3024, rel=0.02)
