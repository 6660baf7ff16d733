"""PlateDesk: its setters' checks, the records it appends, its hooks, and plates it builds solved
against closed-form Kirchhoff deflections."""
import math

import pytest
from netgen.occ import Rectangle, X, Y

from vantle.enums import EdgeLawType, FemDimension, RegionKind
from vantle.facades.base import PhysicsModelBuilder
from vantle.facades.plate_desk import PlateDesk
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PlateParameters
from vantle.physics.plate import plate_function_space
from vantle.services.deck_auditor import DeckAuditor
from vantle.services.formulations.plate import bending_stiffness

NAN = float("nan")


def test_defaults():
    desk = PlateDesk()
    assert isinstance(desk, PhysicsModelBuilder)
    assert (desk.name, desk.dimension, desk.grid_spec, desk.edge_laws) == (
        "Plate Model",
        FemDimension.DIM_2D,
        None,
        [],
    )
    fields = ("E", "nu", "order", "pressure", "thickness", "density")
    assert [getattr(desk, f) for f in fields] == [210e9, 0.3, 3, 0.0, 0.01, 7850.0]


def test_constructor_keeps_the_given_objects():
    spec = GridSpec(maxh=0.1)
    desk = PlateDesk("Deck", 7e10, 0.33, 0.02, 2700.0, 4, spec)
    assert desk.grid_spec is spec
    assert (desk.name, desk.E, desk.nu, desk.thickness, desk.density, desk.order) == (
        "Deck", 7e10, 0.33, 0.02, 2700.0, 4)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"order": 1}, "order must be >= 2, got 1"),
        ({"order": 1, "thickness": 0, "density": 0}, "order must be >= 2, got 1"),
        ({"thickness": 0, "density": 0}, "thickness must be > 0, got 0"),
        ({"density": -1.5}, "density must be > 0, got -1.5"),
    ],
)
def test_constructor_reports_the_first_failing_check(kwargs, message):
    with pytest.raises(ValueError) as info:
        PlateDesk(**kwargs)
    assert str(info.value) == message


# (setter, value, expected exception or None, message)
SETTER_CASES = [
    ("set_thickness", 0.02, None, None),
    ("set_thickness", 3, None, None),
    ("set_thickness", 1e-05, None, None),
    ("set_thickness", NAN, ValueError, "thickness must be a finite number, got nan"),
    ("set_thickness", 0, ValueError, "thickness must be > 0, got 0"),
    ("set_thickness", -0.0, ValueError, "thickness must be > 0, got -0.0"),
    ("set_thickness", -0.5, ValueError, "thickness must be > 0, got -0.5"),
    ("set_thickness", -1e-05, ValueError, "thickness must be > 0, got -1e-05"),
    ("set_thickness", "0.02", TypeError, "thickness must be a real number, got '0.02'"),
    ("set_thickness", 0.02 + 0j, TypeError, "thickness must be a real number, got (0.02+0j)"),
    ("set_thickness", True, TypeError, "thickness must be a real number, got True"),
    ("set_thickness", None, TypeError, None),
    ("set_density", 2700.0, None, None),
    ("set_density", NAN, ValueError, "density must be a finite number, got nan"),
    ("set_density", -1.5, ValueError, "density must be > 0, got -1.5"),
    ("set_density", 0.0, ValueError, "density must be > 0, got 0.0"),
    ("set_density", "7850", TypeError, None),
    ("set_order", 2, None, None),
    ("set_order", 5, None, None),
    ("set_order", NAN, ValueError, "order must be a whole number, got nan"),
    ("set_order", 2.5, ValueError, "order must be a whole number, got 2.5"),
    ("set_order", 1, ValueError, "order must be >= 2, got 1"),
    ("set_order", 1.5, ValueError, "order must be >= 2, got 1.5"),
    ("set_order", -3, ValueError, "order must be >= 2, got -3"),
    ("set_order", "3", TypeError, "order must be a real number, got '3'"),
    ("set_order", True, TypeError, "order must be a real number, got True"),
    ("set_order", [3], TypeError, None),
    ("set_pressure", -2.5e3, None, None),
    ("set_pressure", 0, None, None),
    ("set_pressure", "any", TypeError, "pressure must be a finite number, got 'any'"),
]


@pytest.mark.parametrize("setter, value, error, message", SETTER_CASES)
def test_setters(check_setter, setter, value, error, message):
    check_setter(PlateDesk(), setter, setter.removeprefix("set_"), value, error, message)


def dirichlet(region, components=None, tangential=None):
    return EdgeLaw(region=region, components=components, tangential_components=tangential)


@pytest.mark.parametrize(
    "operation, args, record",
    [
        ("clamp", ("left",), dirichlet("left")),
        ("simply_support", (2,), dirichlet(2, (0,))),
        ("hard_simply_support", ("rim",), dirichlet("rim", (0,), (1,))),
        ("add_elastic_support", ("top", 0), EdgeLaw(bc_type=EdgeLawType.ROBIN, region="top", robin_coefficient=0)),
        ("add_line_force", (1, -150.0), EdgeLaw(bc_type=EdgeLawType.NEUMANN, region=1, value=-150.0)),
        (
            "add_point_force",
            ("tip", 500),
            EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="tip", region_kind=RegionKind.POINT, value=500),
        ),
    ],
)
def test_condition_operations_append_one_record(operation, args, record):
    desk = PlateDesk()
    assert getattr(desk, operation)(*args) is desk
    assert desk.edge_laws == [record]
    assert desk.edge_laws[0].value == record.value and type(desk.edge_laws[0].value) is type(record.value)


def test_conditions_accumulate_in_call_order():
    desk = PlateDesk()
    result = desk.clamp("a").clamp("a").add_line_force("b", 1.0).add_line_force("b", 2.0)
    assert result is desk
    assert desk.edge_laws == [
        dirichlet("a"),
        dirichlet("a"),
        EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="b", value=1.0),
        EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="b", value=2.0),
    ]
    assert desk.edge_laws[0] is not desk.edge_laws[1]


def test_keyword_arguments():
    desk = PlateDesk().add_point_force(point=4, force=-1.0).add_elastic_support(region="e", stiffness=2.0)
    assert desk.edge_laws[0].region == 4 and desk.edge_laws[1].robin_coefficient == 2.0


def test_hooks_follow_the_current_fields():
    desk = PlateDesk(E=7e10, nu=0.25).set_order(4).set_thickness(0.02).set_pressure(-3.0)
    assert desk._function_space() == plate_function_space(4)
    assert desk._formulation() == PhysicsRecipe(
        formulation_type="plate",
        parameters=PlateParameters(E=7e10, nu=0.25, thickness=0.02, density=7850.0, pressure=-3.0),
    )
    desk.order = 6  # a direct assignment bypasses the check and is read as it is
    assert desk._function_space() == plate_function_space(6)


def test_subclass_override_and_attributes():
    class Deck(PlateDesk):
        def set_order(self, order):
            self.seen = order
            return super().set_order(order)

    desk = Deck(order=5)
    assert desk.seen == 5 and desk.order == 5


def test_built_model_passes_validation():
    desk = (
        PlateDesk(grid_spec=GridSpec(maxh=0.2))
        .set_pressure(1e3)
        .clamp("left")
        .simply_support("right")
        .hard_simply_support("top")
        .add_elastic_support("bottom", 1e6)
        .add_line_force("bottom", -10.0)
        .add_point_force("corner", 5.0)
    )
    model = desk.build()
    DeckAuditor.sync_dirichlet_boundaries(model)
    assert DeckAuditor.validate(model) == []


# ---------------------------------------------------------------------------------------------
# A square steel plate under uniform pressure, against Kirchhoff's series solutions

SIDE, THICKNESS, PRESSURE = 1.0, 0.01, 1.0e3
EDGES = ("left", "right", "bottom", "top")


@pytest.fixture(scope="module")
def square():
    face = Rectangle(SIDE, SIDE).Face()
    face.edges.Min(X).name = "left"
    face.edges.Max(X).name = "right"
    face.edges.Min(Y).name = "bottom"
    face.edges.Max(Y).name = "top"
    return face


def centre_deflection(solve_static, square, support, *args):
    desk = PlateDesk(thickness=THICKNESS, grid_spec=GridSpec(maxh=0.2)).set_pressure(PRESSURE)
    for edge in EDGES:
        getattr(desk, support)(edge, *args)
    model = desk.build()
    solution, mesh = solve_static(model, square)
    w = solution.components[0](mesh(SIDE / 2, SIDE / 2))
    return w * bending_stiffness(model.formulation.parameters) / (PRESSURE * SIDE**4)


@pytest.mark.parametrize(
    "support, coefficient",
    [("clamp", 0.00126532), ("hard_simply_support", 0.00406235)],
)
def test_square_plate_centre_deflection(solve_static, square, support, coefficient):
    assert centre_deflection(solve_static, square, support) == pytest.approx(coefficient, rel=0.01)


def test_stiff_elastic_support_acts_as_a_soft_simple_support(solve_static, square):
    rigidity = 210e9 * THICKNESS**3 / (12 * (1 - 0.3**2))
    elastic = centre_deflection(solve_static, square, "add_elastic_support", 1e6 * rigidity / SIDE**3)
    soft = centre_deflection(solve_static, square, "simply_support")
    assert elastic == pytest.approx(soft, rel=0.02)
    assert soft == pytest.approx(0.00406235, rel=0.01)
    assert not math.isclose(elastic, soft, rel_tol=1e-12)  # the springs really act
