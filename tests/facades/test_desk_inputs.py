"""What every desk is given is checked where it is given, with one message per question in every
desk, and a refused call changes nothing; NumPy's scalars are taken as the host's numbers."""
import copy
import math

import numpy as np
import pytest
from netgen.occ import Box, Rectangle, X, Y

from vantle.enums import FemDimension, RegionKind
from vantle.facades.plate_desk import PlateDesk
from vantle.facades.shell_desk import ShellDesk
from vantle.facades.solid_desk import SolidDesk
from vantle.facades.supports import SHELL_CLAMPED
from vantle.facades.sound_desk import SoundDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner

NAN, INF = float("nan"), float("inf")
POINT = "point must be a geometry point's index or name, got "
REGION = "region must be a region's index or name, or a tuple of them, got "
SEQUENCE = "{} must be a sequence of numbers, got 1.0"
BENDING = ("thickness must keep the bending stiffness E*t**3/(12*(1-nu**2)) a finite non-zero "
           "float, got ")
WAVE_NUMBER = ("speed_of_sound must keep the factor 1/c**2 of the squared wave number (omega/c)**2 "
               "a finite non-zero float, got ")
ORDER_RANGE = "order must be at most 20 (function spaces are built for orders 0 to 20), got "
DESKS = {
    "plate": PlateDesk,
    "shell": ShellDesk,
    "solid": SolidDesk,
    "solid 2d": lambda: SolidDesk(dimension=FemDimension.DIM_2D),
    "sound": SoundDesk,
}


def state(desk):
    return copy.deepcopy({k: v for k, v in vars(desk).items() if k != "grid_spec"})


# (desk, call, exception, message fragment): the message is checked to contain the fragment.
REFUSED = [
    # Coordinates or a number where a region or a geometry point belongs.
    ("plate", lambda d: d.add_point_force((0.5, 0.5), 1e3), TypeError, POINT + "(0.5, 0.5)"),
    ("shell", lambda d: d.add_point_force([0.5, 0.5, 0.0], (0, 0, 1)), TypeError,
     POINT + "[0.5, 0.5, 0.0]"),
    ("solid", lambda d: d.add_point_force((0.5, 0.5, 0.5), (0, 0, 1)), TypeError,
     POINT + "(0.5, 0.5, 0.5)"),
    ("shell", lambda d: d.support(0.5, SHELL_CLAMPED, RegionKind.POINT), TypeError,
     "region must be a geometry point's index or name, got 0.5"),
    ("shell", lambda d: d.support("rim", "clamped"), TypeError,
     "support must be a Support, got 'clamped'"),
    ("plate", lambda d: d.clamp(0.5), TypeError, REGION + "0.5"),
    ("plate", lambda d: d.add_line_force(None, 1.0), TypeError, REGION + "None"),
    ("shell", lambda d: d.pin(b"rim"), TypeError, REGION + "b'rim'"),
    ("shell", lambda d: d.add_line_force(True, (0, 0, 1)), TypeError, REGION + "True"),
    ("solid", lambda d: d.clamp(("f1", 2.5)), TypeError, REGION + "('f1', 2.5)"),
    ("solid", lambda d: d.fix({"f1": 1}, ux=0), TypeError, REGION + "{'f1': 1}"),
    ("sound", lambda d: d.add_sound_hard_wall(np.bool_(True)), TypeError, REGION),
    ("sound", lambda d: d.add_impedance_boundary(1.5, 415.0), TypeError, REGION + "1.5"),
    ("plate", lambda d: d.clamp(0), ValueError, "region index must be >= 1, got 0"),
    ("sound", lambda d: d.add_sound_soft_wall(""), ValueError, "region has an empty name"),
    ("solid", lambda d: d.clamp(()), ValueError, "region names no region, got ()"),
    ("solid", lambda d: d.clamp("f1", region_kind="corner"), ValueError,
     "region_kind must be a RegionKind, got 'corner'"),
    ("shell", lambda d: d.fix("e", ux=True, region_kind=3), TypeError,
     "region_kind must be a RegionKind, got 3"),
    # Values of the wrong kind, and numbers out of range, in every desk alike.
    ("plate", lambda d: d.set_pressure("abc"), TypeError,
     "pressure must be a finite number, got 'abc'"),
    ("shell", lambda d: d.set_pressure(None), TypeError, "pressure must be a finite number, got None"),
    ("plate", lambda d: d.set_pressure(NAN), ValueError, "pressure must be a finite number, got nan"),
    ("shell", lambda d: d.set_pressure(2j), ValueError,
     "pressure must be a finite real number (the function space is real), got 2j"),
    ("sound", lambda d: d.set_source("abc"), TypeError, "source must be a finite number, got 'abc'"),
    ("sound", lambda d: d.set_source(complex(INF, 0)), ValueError, "source must be a finite number"),
    ("sound", lambda d: d.add_sound_soft_wall("inlet", None), TypeError,
     "pressure must be a finite number, got None"),
    ("plate", lambda d: d.add_line_force("rim", NAN), ValueError,
     "force must be a finite number, got nan"),
    ("plate", lambda d: d.add_elastic_support("rim", "stiff"), TypeError,
     "stiffness must be a finite number, got 'stiff'"),
    ("plate", lambda d: d.set_thickness(INF), ValueError, "thickness must be a finite number, got inf"),
    ("shell", lambda d: d.set_density(np.float64(NAN)), ValueError,
     "density must be a finite number, got np.float64(nan)"),
    ("sound", lambda d: d.set_speed_of_sound(np.bool_(True)), TypeError,
     "speed_of_sound must be a real number, got np.True_"),
    ("plate", lambda d: d.set_order(2.5), ValueError, "order must be a whole number, got 2.5"),
    # Orders past the function spaces' range stall or crash NGSolve: refused at the call.
    ("plate", lambda d: d.set_order(10**6), ValueError, ORDER_RANGE + "1000000"),
    ("shell", lambda d: d.set_order(2**64), ValueError, ORDER_RANGE + "18446744073709551616"),
    ("solid", lambda d: d.set_order(21.0), ValueError, ORDER_RANGE + "21.0"),
    ("sound", lambda d: d.set_order(np.float64(1e300)), ValueError,
     ORDER_RANGE + "np.float64(1e+300)"),
    ("solid 2d", lambda d: d.set_order(INF), ValueError, ORDER_RANGE + "inf"),
    ("sound", lambda d: d.set_order(0), ValueError, "order must be >= 1, got 0"),
    ("sound", lambda d: d.add_velocity_boundary("piston", INF), ValueError,
     "normal_velocity must be a finite number, got inf"),
    ("sound", lambda d: d.add_point_source((0.0, 0.0), 1e-3), ValueError,
     "point needs 3 components in a 3d model, got 2"),
    # Values each finite whose derived stiffness, mass or wave number no float holds: the build
    # would fail with an errno or arithmetic text naming nothing.
    ("plate", lambda d: d.set_thickness(1e120), ValueError, BENDING + "1e+120"),
    ("plate", lambda d: d.set_thickness(1e-120), ValueError, BENDING + "1e-120"),
    ("shell", lambda d: d.set_thickness(np.float64(1e200)), ValueError,
     BENDING + "1e+200"),
    ("solid", lambda d: d.set_material(E=1e300, nu=0.4999999999999999), ValueError,
     "E and nu must keep the Lame constant lambda = E*nu/((1+nu)*(1-2*nu)) a finite float, got "
     "E=1e+300, nu=0.4999999999999999"),
    ("solid 2d", lambda d: d.set_material(E=1e308, nu=-0.9999999999999999), ValueError,
     "E and nu must keep the shear modulus E/(2*(1+nu)) a finite non-zero float, got E=1e+308, "
     "nu=-0.9999999999999999"),
    ("sound", lambda d: d.set_speed_of_sound(1e-308), ValueError, WAVE_NUMBER + "1e-308"),
    ("sound", lambda d: d.set_speed_of_sound(1e160), ValueError, WAVE_NUMBER + "1e+160"),
    ("sound", lambda d: d.add_velocity_boundary("piston", 1.7e308), ValueError,
     "normal_velocity must keep density*normal_velocity a finite float, got 1.7e+308"),
    ("sound", lambda d: d.add_point_source((0, 0, 0), -1.7e308), ValueError,
     "volume_velocity must keep density*volume_velocity a finite float, got -1.7e+308"),
    ("shell", lambda d: d.set_self_weight((0, 0, -1e307)), ValueError,
     "gravity must keep the weight per area density*thickness*gravity a finite float, got "
     "(0, 0, -1e+307)"),
    ("solid", lambda d: d.set_self_weight((0, 0, -1e306)), ValueError,
     "gravity must keep the weight per volume density*gravity a finite float, got "
     "(0, 0, -1e+306)"),
    # An empty expression is no pressure at all; one the evaluator refuses is refused at once.
    ("solid", lambda d: d.add_pressure("load", ""), ValueError,
     "pressure must be a number or an expression in x, y, z, got ''"),
    ("solid", lambda d: d.add_pressure("load", "abc"), ValueError,
     "pressure 'abc' is not an expression the evaluator accepts: Unknown identifier: 'abc'"),
    ("solid", lambda d: d.add_pressure("load", 1 + 0j), TypeError,
     "pressure must be a real number, got (1+0j)"),
    ("solid", lambda d: d.add_pressure("load", None), TypeError,
     "pressure must be a finite number, got None"),
    ("solid", lambda d: d.add_pressure("load", True), TypeError,
     "pressure must be a finite number, got True"),
    # A truthy value that is no truth value does not fix an axis.
    ("shell", lambda d: d.fix("e", ux="no"), TypeError, "ux must be True or False, got 'no'"),
    ("shell", lambda d: d.fix("e", uy=[0]), TypeError, "uy must be True or False, got [0]"),
    # Bytes and texts are no vectors; nor are NaN items.
    ("shell", lambda d: d.set_self_weight(b"abc"), TypeError,
     "gravity must be a sequence of numbers, got b'abc'"),
    ("solid", lambda d: d.set_self_weight(b"abc"), TypeError,
     "gravity must be a sequence of numbers, got b'abc'"),
    ("solid 2d", lambda d: d.set_body_force("12"), TypeError,
     "body force must be a sequence of numbers, got '12'"),
    ("solid", lambda d: d.add_traction("f1", (0, NAN, 0)), ValueError,
     "traction must hold finite numbers, got nan"),
    ("solid", lambda d: d.fix("f1", ux=INF), ValueError, "ux must be a finite number, got inf"),
    # A number given as text is refused in a vector as it is in every scalar setter.
    ("shell", lambda d: d.set_surface_force((0, 0, "inf")), TypeError,
     "surface_force must hold real numbers, got 'inf'"),
    ("shell", lambda d: d.set_surface_force(["1.5", 2, np.int8(3)]), TypeError,
     "surface_force must hold real numbers, got '1.5'"),
    ("solid", lambda d: d.fix("f1", ux="1e3"), TypeError, "ux must be a real number, got '1e3'"),
    ("solid 2d", lambda d: d.add_traction("e", [b"1", 0]), TypeError,
     "traction must hold real numbers, got b'1'"),
    ("sound", lambda d: d.add_point_source(["0.5", 0, 0], 1e-3), TypeError,
     "point must hold real numbers, got '0.5'"),
    # A lone number, or anything else that is no collection, where a vector belongs.
    ("shell", lambda d: d.set_surface_force(1.0), TypeError, SEQUENCE.format("surface_force")),
    ("shell", lambda d: d.set_self_weight(9.81), TypeError, "gravity must be a sequence of numbers, got 9.81"),
    ("shell", lambda d: d.add_point_force("tip", 1.0), TypeError, SEQUENCE.format("force")),
    ("shell", lambda d: d.add_line_force("rim", np.float64(1.0)), TypeError,
     "force must be a sequence of numbers, got np.float64(1.0)"),
    ("shell", lambda d: d.add_line_force("rim", np.array(1.0)), TypeError,
     "force must be a sequence of numbers, got array(1.)"),
    ("solid", lambda d: d.set_body_force(1.0), TypeError, SEQUENCE.format("body force")),
    ("solid", lambda d: d.add_traction("f1", 1.0), TypeError, SEQUENCE.format("traction")),
    ("solid 2d", lambda d: d.add_point_force("p", None), TypeError,
     "force must be a sequence of numbers, got None"),
    ("sound", lambda d: d.add_point_source(1.0, 1e-3), TypeError, SEQUENCE.format("point")),
    # An iterator of the wrong length, in the argument's words.
    ("shell", lambda d: d.add_point_force("tip", iter([0, 1])), ValueError,
     "force needs 3 components in a shell model, got 2"),
    ("solid", lambda d: d.set_body_force(x for x in (1, 2, 3, 4)), ValueError,
     "body force needs 3 components in a 3d model, got more than 3"),
    ("solid 2d", lambda d: d.set_plane_mode(np.array([1, 0])), TypeError,
     "plane_mode must be a PlaneMode or its value, got array([1, 0])"),
    # A flag of several items has no truth of its own; a displacement of several is no number.
    ("shell", lambda d: d.fix("e", ux=np.array([1, 0])), TypeError,
     "ux must be True or False, got array([1, 0])"),
    ("solid", lambda d: d.fix("f1", uy=np.array([0.0, 0.0])), TypeError,
     "uy must be a real number, got array([0., 0.])"),
]


@pytest.mark.parametrize("desk_name, call, error, fragment", REFUSED)
def test_refused_where_given_and_nothing_changes(desk_name, call, error, fragment):
    desk = DESKS[desk_name]()
    before = state(desk)
    with pytest.raises(error) as info:
        call(desk)
    assert fragment in str(info.value)
    after = state(desk)
    assert repr(after) == repr(before)  # repr: NaN fields compare unequal to themselves


# Poisson's ratio 0.5 divides by zero in every material law: each desk refuses it at the call.
@pytest.mark.parametrize("make", [
    lambda: PlateDesk(nu=0.5),
    lambda: ShellDesk(nu=0.5),
    lambda: SolidDesk(nu=0.5),
    lambda: SolidDesk().set_material(nu=0.5),
], ids=["plate", "shell", "solid", "solid set_material"])
def test_every_desk_refuses_nu_of_one_half(make):
    with pytest.raises(ValueError, match=r"^nu must be in \(-1, 0\.5\), got 0\.5$"):
        make()


# The constructors check the model's dimension and meshing settings as they check its values.
@pytest.mark.parametrize("make, error, message", [
    (lambda: PlateDesk(grid_spec=0.1), TypeError, "grid_spec must be a GridSpec or None, got 0.1"),
    (lambda: ShellDesk(grid_spec={"maxh": 0.1}), TypeError,
     "grid_spec must be a GridSpec or None, got {'maxh': 0.1}"),
    (lambda: SolidDesk(grid_spec="fine"), TypeError,
     "grid_spec must be a GridSpec or None, got 'fine'"),
    (lambda: SoundDesk(dimension=None), ValueError, "None is not a valid FemDimension"),
    (lambda: SoundDesk(dimension=FemDimension.SHELL), ValueError, "SoundDesk models are 2D or 3D"),
    (lambda: SolidDesk(dimension="shell"), ValueError,
     "SolidDesk models are 2D or 3D; use ShellDesk for a shell"),
    (lambda: SoundDesk(dimension=np.array([2, 3])), TypeError,
     "dimension must be a FemDimension or its value, got array([2, 3])"),
], ids=["plate grid", "shell grid", "solid grid", "sound none", "sound shell", "solid shell",
        "sound array"])
def test_constructors_check_dimension_and_meshing_settings(make, error, message):
    with pytest.raises(error) as info:
        make()
    assert str(info.value) == message


@pytest.mark.parametrize("desk", [SoundDesk, SolidDesk])
def test_a_dimension_given_by_its_value_builds(desk):
    made = desk(dimension="2d")
    assert made.dimension is FemDimension.DIM_2D
    assert made.build().dimension is FemDimension.DIM_2D


@pytest.mark.parametrize("make, message", [
    (lambda: PlateDesk(E=-1.0), "E must be > 0, got -1.0"),
    (lambda: ShellDesk(E="2e11"), "E must be a real number, got '2e11'"),
    (lambda: ShellDesk(nu=None), "nu must be a real number, got None"),
])
def test_plate_and_shell_check_their_material(make, message):
    with pytest.raises((TypeError, ValueError)) as info:
        make()
    assert str(info.value) == message


# Accepted as before: a real complex pressure on a plate, numeric texts in a vector, 2.0 as an
# order, 0 and 1 as flags, a set of region names, NumPy's integer index.
@pytest.mark.parametrize("desk_name, call, field, stored", [
    ("plate", lambda d: d.set_pressure(1e3 + 0j), "pressure", 1e3 + 0j),
    ("plate", lambda d: d.set_order(4.0), "order", 4.0),
    ("shell", lambda d: d.set_surface_force([1.5, 2, np.int8(3)]), "surface_force",
     (1.5, 2.0, 3.0)),
    ("sound", lambda d: d.set_source(np.complex64(1 + 2j)), "source", 1 + 2j),
    ("solid", lambda d: d.set_material(E=np.float32(7e10), nu=np.float64(0.25)), "nu", 0.25),
])
def test_accepted_values_are_stored_as_host_numbers(desk_name, call, field, stored):
    desk = DESKS[desk_name]()
    assert call(desk) is desk
    value = getattr(desk, field)
    assert value == stored
    items = value if isinstance(value, tuple) else (value,)
    assert all(type(item) in (int, float, complex) for item in items)


@pytest.mark.parametrize("call, region", [
    (lambda d: d.clamp(np.int64(3)), 3),
    (lambda d: d.clamp(["a", np.int32(2)]), ("a", 2)),
    (lambda d: d.fix("e", ux=1, uy=0, rz=np.True_), "e"),
    (lambda d: d.add_line_force(iter(["a", "b"]), (0, 0, 1)), ("a", "b")),
])
def test_accepted_regions(call, region):
    desk = call(ShellDesk())
    (law,) = desk.edge_laws
    assert law.region == region
    assert all(type(r) in (int, str) for r in law.regions())


def test_a_set_of_names_stays_a_collection_of_regions():
    (law,) = PlateDesk().clamp({"left", "right"}).edge_laws
    assert sorted(law.regions()) == ["left", "right"]


# ---------------------------------------------------------------------------------------------
# NumPy scalars reach NGSolve as the host's numbers: the manager builds the model.

def test_numpy_scalars_build_and_solve_through_the_manager(solve_static):
    box = Box((0, 0, 0), (1.0, 0.2, 0.2))
    box.faces.Min(X).name = "wall"
    desk = SolidDesk(E=np.float64(2e11), nu=np.float32(0.3), density=np.int64(7800),
                     grid_spec=GridSpec(maxh=0.2))
    desk.set_order(np.int64(2)).clamp("wall").set_self_weight((0, 0, np.float64(-9.81)))
    assert type(desk.order) is int and type(desk.E) is float
    solution, mesh = solve_static(desk.build(), box)
    assert math.isfinite(solution(mesh(1.0, 0.1, 0.1))[2])

    face = Rectangle(1.0, 1.0).Face()
    face.edges.Min(X).name, face.edges.Max(X).name = "left", "right"
    face.edges.Min(Y).name = "bottom"
    plate = PlateDesk(order=np.int64(3), thickness=np.float64(0.01),
                      grid_spec=GridSpec(maxh=0.25))
    plate.set_pressure(np.float32(1e3)).clamp(["left", "right", "bottom"])
    solution, mesh = solve_static(plate.build(), face)
    assert solution.components[0](mesh(0.5, 0.5)) > 0


# ---------------------------------------------------------------------------------------------
# An order is an integer the function spaces are built for: a whole float is that integer.

def _face():
    face = Rectangle(1.0, 1.0).Face()
    face.edges.name = "rim"
    return face


ORDER_DESKS = [
    (lambda order: PlateDesk(order=order, grid_spec=GridSpec(maxh=0.5)), _face),
    (lambda order: ShellDesk(order=order, grid_spec=GridSpec(maxh=0.5, curvature_order=4)),
     _face),
    (lambda order: SolidDesk(order=order, grid_spec=GridSpec(maxh=0.5)),
     lambda: Box((0, 0, 0), (1, 1, 1))),
    (lambda order: SoundDesk(dimension="2d", order=order, grid_spec=GridSpec(maxh=0.5)),
     _face),
]


class FailingKeeper(DeckKeeper):
    def _notify_operation_failed(self, operation, message):
        raise AssertionError(f"{operation}: {message}")


@pytest.mark.parametrize("order", [2.0, np.float64(3.0)])
@pytest.mark.parametrize("make, geometry", ORDER_DESKS, ids=["plate", "shell", "solid", "sound"])
def test_a_whole_float_order_is_stored_as_an_int_and_builds(make, geometry, order):
    desk = make(order)
    assert type(desk.order) is int and desk.order == order
    assert type(desk.set_order(order).order) is int
    managed = FailingKeeper().build_model(desk.build(), geo=geometry())
    assert managed.fes.ndof > 0 and managed.sim_deck.function_space.field_order == order


@pytest.mark.parametrize("make", [lambda: PlateDesk(order=10**6), lambda: ShellDesk(order=2**64),
                                  lambda: SolidDesk(order=1e6), lambda: SoundDesk(order=99)],
                         ids=["plate", "shell", "solid", "sound"])
def test_constructors_refuse_orders_past_the_range(make):
    with pytest.raises(ValueError, match=r"^order must be at most 20 \(function spaces are built "
                                         r"for orders 0 to 20\), got "):
        make()


# ---------------------------------------------------------------------------------------------
# A point force at a point the geometry does not name: the manager says how to name one.

class RecordingKeeper(DeckKeeper):
    def __init__(self):
        super().__init__()
        self.failures = []

    def _notify_operation_failed(self, operation, message):
        self.failures.append(message)


@pytest.mark.parametrize("desk", [
    PlateDesk(grid_spec=GridSpec(maxh=0.5)).clamp("rim").add_point_force("tip", 1.0),
    ShellDesk(grid_spec=GridSpec(maxh=0.5, curvature_order=4)).clamp("rim")
    .add_point_force("tip", (0, 0, 1.0)),
], ids=["plate", "shell"])
def test_a_point_the_geometry_does_not_name_says_how_to_name_one(desk):
    keeper = RecordingKeeper()
    assert keeper.build_model(desk.build(), geo=_face()) is None
    assert keeper.failures == [
        "Boundary condition region 'tip' (kind=point) was not found in the built mesh; the "
        "geometry names no point; name a vertex in it, as shape.vertices.Nearest((x, y, z)).name"
        " = 'tip' (docs/guide/04-plates.md, \"Point forces\", shows how)"]


# The constructors check the values together: each is finite, their stiffness is not.
@pytest.mark.parametrize("make, message", [
    (lambda: PlateDesk(thickness=1e308),
     "E, thickness and nu must keep the bending stiffness E*t**3/(12*(1-nu**2)) a finite non-zero "
     "float, got E=210000000000.0, thickness=1e+308, nu=0.3"),
    (lambda: ShellDesk(E=1e308, thickness=100.0),
     "E, thickness and nu must keep the bending stiffness E*t**3/(12*(1-nu**2)) a finite non-zero "
     "float, got E=1e+308, thickness=100.0, nu=0.3"),
    (lambda: ShellDesk(density=1e300, thickness=1e5),
     "density and thickness must keep the rotary inertia density*t**3/12 a finite non-zero "
     "float, got density=1e+300, thickness=100000.0"),
    (lambda: SolidDesk(E=1e300, nu=0.4999999999999999),
     "E and nu must keep the Lame constant lambda = E*nu/((1+nu)*(1-2*nu)) a finite float, got "
     "E=1e+300, nu=0.4999999999999999"),
    (lambda: SoundDesk(speed_of_sound=1e-308), WAVE_NUMBER + "1e-308"),
], ids=["plate", "shell", "shell mass", "solid", "sound"])
def test_constructors_refuse_values_whose_derived_quantities_overflow(make, message):
    with pytest.raises(ValueError) as info:
        make()
    assert str(info.value) == message


# Under plane stress lambda is E*nu/(1-nu**2), which no E and nu in range make overflow.
def test_plane_stress_takes_a_modulus_that_plane_strain_refuses():
    desk = SolidDesk(dimension=FemDimension.DIM_2D, plane_mode="plane_stress")
    assert desk.set_material(E=1e300, nu=0.4999999999999999).E == 1e300
    assert desk.build() is not None


# A model edited after the desk built it reaches the builders with the value the desk would have
# refused: the manager and the sweep name it, where the build failed with "(34, 'Numerical result
# out of range')" and the sweep with "float division by zero".
def test_an_edited_value_no_float_can_take_is_named_by_the_manager_and_the_sweep(caplog):
    model = PlateDesk(grid_spec=GridSpec(maxh=0.5)).clamp("rim").build()
    model.formulation.parameters.thickness = 1e308
    keeper = RecordingKeeper()
    assert keeper.build_model(model, geo=_face()) is None
    assert keeper.failures == [
        "Formulation 'plate' parameters E, thickness and nu must keep the bending stiffness "
        "E*t**3/(12*(1-nu**2)) a finite non-zero float, got E=210000000000.0, thickness=1e+308, "
        "nu=0.3"]

    sound = SoundDesk(dimension="2d", grid_spec=GridSpec(maxh=0.5)).add_velocity_boundary("rim", 1.0)
    managed = FailingKeeper().build_model(sound.build(), geo=_face())
    managed.sim_deck.formulation.parameters.wave_speed = 1e-308
    settings = FrequencySweepStudySettings(frequencies=[100.0])
    assert HarmonicScanner().solve(managed.sim_deck, managed.fes, settings) is None
    errors = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"]
    assert any("wave_speed must keep the factor 1/c**2 of the squared wave number" in e
               for e in errors)
    assert not any("division by zero" in e or "Numerical result" in e for e in errors)
