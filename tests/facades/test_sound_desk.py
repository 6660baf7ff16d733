"""SoundDesk: its setters' checks, the records it appends, its hooks, and ducts it builds solved
against one-dimensional plane-wave answers."""
import math

import numpy as np
import pytest
from netgen.occ import Rectangle, X, Y

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType
from vantle.facades.base import PhysicsModelBuilder
from vantle.facades.sound_desk import SoundDesk
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.services.deck_auditor import DeckAuditor

NAN = float("nan")


def test_defaults():
    desk = SoundDesk()
    assert isinstance(desk, PhysicsModelBuilder)
    assert (desk.name, desk.dimension, desk.grid_spec, desk.edge_laws) == (
        "Acoustic Model",
        FemDimension.DIM_3D,
        None,
        [],
    )
    assert (desk.order, desk.source, desk.speed_of_sound, desk.density) == (2, 0.0, 343.0, 1.225)


def test_constructor_passes_its_arguments_on():
    spec = GridSpec(maxh=0.05)
    desk = SoundDesk("Room", FemDimension.DIM_2D, 1480.0, 998.0, 0, spec)
    assert desk.grid_spec is spec
    assert (desk.name, desk.dimension, desk.speed_of_sound, desk.density, desk.order) == (
        "Room", FemDimension.DIM_2D, 1480.0, 998.0, 0)
    assert desk._function_space().order == 0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"speed_of_sound": 0, "density": 0}, "speed_of_sound must be > 0, got 0"),
        ({"speed_of_sound": -343.0}, "speed_of_sound must be > 0, got -343.0"),
        ({"density": -0.0}, "density must be > 0, got -0.0"),
    ],
)
def test_constructor_reports_the_first_failing_check(kwargs, message):
    with pytest.raises(ValueError) as info:
        SoundDesk(**kwargs)
    assert str(info.value) == message


# (setter, attribute, value, expected exception or None, message)
SETTER_CASES = [
    ("set_speed_of_sound", "speed_of_sound", 1480, None, None),
    ("set_speed_of_sound", "speed_of_sound", NAN, None, None),
    ("set_speed_of_sound", "speed_of_sound", 0.0, ValueError, "speed_of_sound must be > 0, got 0.0"),
    ("set_speed_of_sound", "speed_of_sound", -1e-05, ValueError, "speed_of_sound must be > 0, got -1e-05"),
    ("set_speed_of_sound", "speed_of_sound", "343", TypeError, None),
    ("set_speed_of_sound", "speed_of_sound", 1j, TypeError, None),
    ("set_density", "density", 2.0, None, None),
    ("set_density", "density", NAN, None, None),
    ("set_density", "density", -1.0, ValueError, "density must be > 0, got -1.0"),
    ("set_density", "density", -0.0, ValueError, "density must be > 0, got -0.0"),
    ("set_density", "density", None, TypeError, None),
    ("set_order", "order", 1, None, None),
    ("set_order", "order", 0, None, None),
    ("set_order", "order", "any", None, None),
    ("set_source", "source", -2.5, None, None),
    ("set_source", "source", 1 + 2j, None, None),
]


@pytest.mark.parametrize("setter, field, value, error, message", SETTER_CASES)
def test_setters(check_setter, setter, field, value, error, message):
    check_setter(SoundDesk(), setter, field, value, error, message)


@pytest.mark.parametrize(
    "operation, args, record",
    [
        ("add_sound_hard_wall", ("wall",), EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="wall", value=0.0)),
        ("add_sound_soft_wall", (3,), EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region=3, value=0.0)),
        ("add_sound_soft_wall", ("inlet", 1.0), EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="inlet", value=1.0)),
    ],
)
def test_walls_append_one_record(operation, args, record):
    desk = SoundDesk(dimension=FemDimension.DIM_2D)
    assert getattr(desk, operation)(*args) is desk
    assert desk.edge_laws == [record]


@pytest.mark.parametrize(
    "density, impedance, coefficient",
    [(2.0, 4.0, 0.5j), (1.0, 3 + 4j, 0.16 + 0.12j), (1.225, 1.225 * 343.0, 1j / 343.0), (1, -2, -0.5j)],
)
def test_impedance_boundary_coefficient(density, impedance, coefficient):
    desk = SoundDesk(density=density).add_impedance_boundary("outlet", impedance)
    (law,) = desk.edge_laws
    assert law.bc_type == EdgeLawType.ROBIN and law.region == "outlet"
    assert law.robin_coefficient_per_omega == pytest.approx(coefficient, rel=1e-15)
    assert (law.robin_coefficient, law.robin_coefficient_table, law.value) == (None, None, 0.0)


def test_impedance_keeps_the_density_of_its_call():
    desk = SoundDesk(density=2.0).add_impedance_boundary("a", 4.0).set_density(8.0)
    desk.add_impedance_boundary("b", 4.0)
    assert [law.robin_coefficient_per_omega for law in desk.edge_laws] == [0.5j, 2j]


@pytest.mark.parametrize("impedance, error", [(0, ZeroDivisionError), (0j, ZeroDivisionError), ("415", TypeError)])
def test_bad_impedance_appends_nothing(impedance, error):
    desk = SoundDesk().add_sound_hard_wall("wall")
    with pytest.raises(error):
        desk.add_impedance_boundary("outlet", impedance)
    assert len(desk.edge_laws) == 1


def test_hooks_follow_the_current_fields():
    desk = SoundDesk(speed_of_sound=340.0, density=5.0).set_order(3).set_source(2.0)
    assert desk._function_space() == BasisSpec(space_type=FunctionSpaceType.H1, order=3, is_complex=True)
    assert desk._formulation() == PhysicsRecipe(
        formulation_type="helmholtz", parameters=HelmholtzParameters(source=2.0, wave_speed=340.0)
    )


def test_built_model_passes_validation():
    desk = (
        SoundDesk(dimension=FemDimension.DIM_2D)
        .add_sound_soft_wall("inlet", 1.0)
        .add_sound_hard_wall("wall")
        .add_impedance_boundary("outlet", 415.0)
    )
    model = desk.build()
    DeckAuditor.sync_dirichlet_boundaries(model)
    assert DeckAuditor.validate(model) == []


# ---------------------------------------------------------------------------------------------
# A 2D duct driven by p = 1 at its inlet, against plane waves along x

LENGTH, HEIGHT = 1.0, 0.2
SPEED, DENSITY, FREQUENCY = 343.0, 1.225, 500.0
K = 2 * math.pi * FREQUENCY / SPEED  # about 1.5 wavelengths along the duct
XS = np.linspace(0.0, LENGTH, 201)


@pytest.fixture(scope="module")
def duct():
    face = Rectangle(LENGTH, HEIGHT).Face()
    face.edges.Min(X).name = "inlet"
    face.edges.Max(X).name = "outlet"
    face.edges.Min(Y).name = "wall"
    face.edges.Max(Y).name = "wall"
    return face


def duct_pressure(solve_harmonic, duct, outlet):
    """p at XS on the bottom wall, the axis and the top wall, with `outlet` applied to the desk."""
    desk = SoundDesk(dimension=FemDimension.DIM_2D, speed_of_sound=SPEED, density=DENSITY, order=4)
    desk.grid_spec = GridSpec(maxh=0.1)
    outlet(desk.add_sound_soft_wall("inlet", 1.0).add_sound_hard_wall("wall"))
    p, mesh = solve_harmonic(desk.build(), duct, FREQUENCY)
    return np.array([[p(mesh(x, y)) for x in XS] for y in (0.0, HEIGHT / 2, HEIGHT)])


def test_matched_impedance_gives_a_travelling_wave(solve_harmonic, duct):
    p = duct_pressure(solve_harmonic, duct, lambda d: d.add_impedance_boundary("outlet", DENSITY * SPEED))
    assert np.max(np.abs(np.abs(p) - 1.0)) < 1e-3
    # e^{+i omega t}: p = exp(-i k x), its phase falling at the rate k
    phase = np.unwrap(np.angle(p[1]))
    assert np.polyfit(XS, phase, 1)[0] == pytest.approx(-K, rel=1e-3)
    assert np.max(np.abs(p - np.exp(-1j * K * XS))) < 1e-3


def test_double_impedance_gives_a_standing_wave_ratio_of_two(solve_harmonic, duct):
    p = duct_pressure(solve_harmonic, duct, lambda d: d.add_impedance_boundary("outlet", 2 * DENSITY * SPEED))
    magnitude = np.abs(p)
    assert magnitude.max(axis=1) / magnitude.min(axis=1) == pytest.approx([2.0] * 3, rel=0.01)


def test_rigid_outlet_gives_the_standing_wave(solve_harmonic, duct):
    p = duct_pressure(solve_harmonic, duct, lambda d: d.add_sound_hard_wall("outlet"))
    exact = np.cos(K * (LENGTH - XS)) / np.cos(K * LENGTH)
    assert np.max(np.abs(p - exact)) < 1e-3 * np.max(np.abs(exact))
