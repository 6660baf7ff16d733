"""SoundDesk: its setters' checks, the records it appends, its hooks, and ducts it builds solved
against one-dimensional plane-wave answers."""
import bisect
import itertools
import json
import math
from fractions import Fraction

import numpy as np
import pytest
from netgen.occ import Box, Pnt, Rectangle, Sphere, X, Y, Z

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType
from vantle.facades.base import PhysicsModelBuilder
from vantle.facades.sound_desk import SoundDesk
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.deck_auditor import DeckAuditor
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.lookup_sampler import LookupSampler

from .conftest import StrictKeeper

NAN = float("nan")
INF = float("inf")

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
    desk = SoundDesk("Room", FemDimension.DIM_2D, 1480.0, 998.0, 1, spec)
    assert desk.grid_spec is spec
    assert (desk.name, desk.dimension, desk.speed_of_sound, desk.density, desk.order) == (
        "Room", FemDimension.DIM_2D, 1480.0, 998.0, 1)
    assert desk._function_space().order == 1


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"speed_of_sound": 0, "density": 0}, "speed_of_sound must be > 0, got 0"),
        ({"speed_of_sound": -343.0}, "speed_of_sound must be > 0, got -343.0"),
        ({"density": -0.0}, "density must be > 0, got -0.0"),
        ({"speed_of_sound": 343 * (1 + 0.005j)},
         "speed_of_sound must be a real number, got (343+1.715j)"),
        ({"density": True}, "density must be a real number, got True"),
    ],
)
def test_constructor_reports_the_first_failing_check(kwargs, message):
    with pytest.raises((ValueError, TypeError)) as info:
        SoundDesk(**kwargs)
    assert str(info.value) == message


# (setter, attribute, value, expected exception or None, message)
SETTER_CASES = [
    ("set_speed_of_sound", "speed_of_sound", 1480, None, None),
    ("set_speed_of_sound", "speed_of_sound", NAN, ValueError,
     "speed_of_sound must be a finite number, got nan"),
    ("set_speed_of_sound", "speed_of_sound", 0.0, ValueError, "speed_of_sound must be > 0, got 0.0"),
    ("set_speed_of_sound", "speed_of_sound", -1e-05, ValueError, "speed_of_sound must be > 0, got -1e-05"),
    # Anything but a real number is refused naming the argument, not by a failed comparison.
    ("set_speed_of_sound", "speed_of_sound", "343", TypeError,
     "speed_of_sound must be a real number, got '343'"),
    ("set_speed_of_sound", "speed_of_sound", 343 * (1 + 0.005j), TypeError,
     "speed_of_sound must be a real number, got (343+1.715j)"),
    ("set_speed_of_sound", "speed_of_sound", True, TypeError,
     "speed_of_sound must be a real number, got True"),
    ("set_density", "density", 2.0, None, None),
    ("set_density", "density", NAN, ValueError, "density must be a finite number, got nan"),
    ("set_density", "density", -1.0, ValueError, "density must be > 0, got -1.0"),
    ("set_density", "density", -0.0, ValueError, "density must be > 0, got -0.0"),
    ("set_density", "density", None, TypeError, "density must be a real number, got None"),
    ("set_density", "density", True, TypeError, "density must be a real number, got True"),
    ("set_order", "order", 1, None, None),
    ("set_order", "order", 0, ValueError, "order must be >= 1, got 0"),
    ("set_order", "order", "any", TypeError, "order must be a real number, got 'any'"),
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
    [(2.0, 4.0, 0.5j), (1.0, 3 + 4j, 0.16 + 0.12j), (1.225, 1.225 * 343.0, 1j / 343.0), (1, -2, -0.5j),
     # An infinite impedance is the sound-hard wall.
     (1.225, INF, 0j), (1.225, complex(INF, 0), 0j), (1.225, complex(0, INF), 0j)],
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


ZERO = "impedance must be non-zero (a wall of zero impedance is sound-soft: add_sound_soft_wall), got "
FLOAT_RANGE = "impedance must keep i omega density / Z within a float's range, got "
MINUS_INF = "impedance must not be -inf (an infinite impedance, inf, is the sound-hard wall), got "


@pytest.mark.parametrize("impedance, error, message", [
    (0, ValueError, ZERO + "0"),
    (0j, ValueError, ZERO + "0j"),
    (np.float64(-0.0), ValueError, ZERO + "np.float64(-0.0)"),
    (-INF, ValueError, MINUS_INF + "-inf"),
    (complex(-INF, 1.0), ValueError, MINUS_INF + "(-inf+1j)"),
    (np.float64(-INF), ValueError, MINUS_INF + "np.float64(-inf)"),
    ("415", TypeError, "impedance must be a number, got '415'"),
    # NaN, or a coefficient i density / Z that no float holds: refused here, not at build().
    (NAN, ValueError, FLOAT_RANGE + "nan"),
    (complex(INF, INF), ValueError, FLOAT_RANGE + "(inf+infj)"),
    (5e-324, ValueError, FLOAT_RANGE + "5e-324"),
])
def test_bad_impedance_appends_nothing(impedance, error, message):
    desk = SoundDesk().add_sound_hard_wall("wall")
    with pytest.raises(error) as info:
        desk.add_impedance_boundary("outlet", impedance)
    assert str(info.value) == message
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


# ---------------------------------------------------------------------------------------------
# Vibrating surfaces, point sources and tabulated impedances: the records they append


@pytest.mark.parametrize(
    "call, record",
    [
        (lambda d: d.add_velocity_boundary("piston", 0.01),
         EdgeLaw(bc_type=EdgeLawType.VELOCITY, region="piston", value=0.02)),
        (lambda d: d.add_velocity_boundary(4, -3),
         EdgeLaw(bc_type=EdgeLawType.VELOCITY, region=4, value=-6.0)),
        (lambda d: d.add_point_source((1.0, 2.0, 3.0), 1e-3),
         EdgeLaw(bc_type=EdgeLawType.POINT_SOURCE, vector_value=(1.0, 2.0, 3.0), value=2e-3)),
        (lambda d: d.add_point_source([0, 0.5, np.float32(2)], np.float64(0.25)),
         EdgeLaw(bc_type=EdgeLawType.POINT_SOURCE, vector_value=(0.0, 0.5, 2.0), value=0.5)),
    ],
)
def test_sources_append_one_record_with_the_density_of_their_call(call, record):
    desk = SoundDesk(density=2.0)
    assert call(desk) is desk
    desk.set_density(5.0)
    assert desk.edge_laws == [record]


def impedance_line(frequencies, impedances, f):
    """Z(f): linear between the samples (real and imaginary parts), held beyond them."""
    return np.interp(f, frequencies, np.real(impedances)) + 1j * np.interp(f, frequencies, np.imag(impedances))


def exact_coefficient(frequencies, impedances, density, queries):
    """i omega density / Z(f) at each query, Z(f) worked out in exact fractions and rounded once,
    so that a line from 1e12 down to 415 keeps every digit near its small end."""
    f_exact = [Fraction(f) for f in frequencies]
    z_exact = [(Fraction(complex(z).real), Fraction(complex(z).imag)) for z in impedances]
    values = []
    for query in queries:
        q = Fraction(float(query))
        k = bisect.bisect_right(f_exact, q)
        if k == 0 or k == len(f_exact):
            re, im = z_exact[0 if k == 0 else -1]
        else:
            t = (q - f_exact[k - 1]) / (f_exact[k] - f_exact[k - 1])
            (re0, im0), (re1, im1) = z_exact[k - 1], z_exact[k]
            re, im = re0 + t * (re1 - re0), im0 + t * (im1 - im0)
        values.append(2j * math.pi * float(query) * density / complex(float(re), float(im)))
    return np.array(values)


@pytest.mark.parametrize(
    "frequencies, impedances",
    [
        ([100.0, 200.0], [2 * math.pi, 4j * math.pi]),
        ((0, 50), (1.0, 1 - 1j)),
        ([50.0, 100.0, 300.0], [415.0, 415.0, 415.0]),
        ([125, 250, 500, 1000], [3000 - 4000j, 1200 - 900j, 600 - 200j, 430 + 20j]),
        ([0.0], [415.0]),
        # Z passes near zero: a lightly damped resonator sampled coarsely (|Z| falls to 1 at 150 Hz).
        ([100.0, 200.0], [1 - 4000j, 1 + 4000j]),
        # Nine decades between two samples.
        ([1e-6, 1e9], [400, 400 + 1e6j]),
        # A real Z whose line vanishes just beyond the last sample, and a sample at 0 Hz with Z varying.
        ([100.0, 200.0], [1000.0, 10.0]),
        ([0.0, 1e4], [415.0, 415 + 4e5j]),
        # |Z| falls ten million times to the last sample.
        ([100.0, 200.0], [1e6, 0.1]),
        # Lines that stay far from zero on their own scale, however small one sample is against
        # the other: their coefficient changes by factors of up to 2.4e9 within microhertz.
        ([100, 200, 300], [415, 1e12, 1e12]),
        ([100.0, 200.0], [1e12, 415.0]),
        ([100.0, 200.0], [1e6, 1e-3]),
        ([100.0, 200.0], [1e3 + 1e-3j, -1e6 + 1j]),
        # Z comes within 1 of zero at 150 Hz, half its samples' size.
        ([100.0, 200.0], [1 + 1j, -1 + 1j]),
        # Z comes within a ten-millionth of the smaller sample's size of zero, next to it: near,
        # not through.
        ([100.0, 200.0], [1.0, -1e-6 + 1e-13j]),
    ],
)
def test_impedance_table_record(frequencies, impedances):
    # The table's coefficient is i omega density / Z(f) within 1e-5 of its value at every
    # frequency: at and between the samples, below the first and beyond the last, and 0 at 0 Hz (a
    # static study's hard wall). A linear interpolant strays furthest inside its pieces, so besides
    # a grid the queries hold the middle and quarter points of every piece of the table.
    density = 2.0
    desk = SoundDesk(density=density).add_impedance_table("wall", frequencies, impedances)
    (law,) = desk.edge_laws
    assert (law.bc_type, law.region, law.robin_coefficient, law.robin_coefficient_per_omega) == (
        EdgeLawType.ROBIN, "wall", None, None)
    table = law.robin_coefficient_table
    top = max(frequencies[-1], 1.0)
    assert table.x[0] == 0.0 and set(map(float, frequencies)) <= set(table.x)
    assert (table.x[-1], table.extrapolation) == (2 * frequencies[-1] if frequencies[-1] else 1.0, "linear")
    x = np.array(table.x)
    pieces = np.concatenate([x[:-1] + w * np.diff(x) for w in (0.25, 0.5, 0.75)])
    grid = np.concatenate([np.linspace(0.0, 4 * top, 2001), np.geomspace(1e-9, 4 * top, 2001)])
    offsets = np.geomspace(1e-14, 0.5, 300)
    near = np.concatenate([f * (1 + sign * offsets) for f in frequencies for sign in (-1, 1)])
    queries = np.unique(np.concatenate([grid, pieces, x, frequencies, near, [149.9, 1000.0]]))
    values = np.array(LookupSampler.evaluate_many(table, queries))
    exact = exact_coefficient(frequencies, impedances, density, queries)
    assert np.all(np.abs(values - exact) <= 1e-5 * np.abs(exact))
    samples = [values[np.searchsorted(queries, f)] for f in frequencies]
    assert samples == pytest.approx([2j * math.pi * f * density / z for f, z in zip(frequencies, impedances)],
                                    rel=1e-14)


ALTERNATING = {500: 1 - 4e4j, 501: 1 + 4e4j}
THROUGH_ZERO = ("impedances must not pass through zero between samples (Z is linear between them; |Z| below 1e-08 "
                "of the nearer sample's counts as zero), got ")


@pytest.mark.parametrize(
    "frequencies, impedances, message",
    [
        ([], [], "frequencies and impedances must have the same non-zero length, got 0 and 0"),
        ([100.0], [1.0, 2.0], "frequencies and impedances must have the same non-zero length, got 1 and 2"),
        ([200, 100], [1, 1], "frequencies must be finite, >= 0 and strictly increasing (Hz), got [200, 100]"),
        ([100, 100], [1, 1], "frequencies must be finite, >= 0 and strictly increasing (Hz), got [100, 100]"),
        ([-1.0, 100.0], [1, 1], "frequencies must be finite, >= 0 and strictly increasing (Hz), got [-1.0, 100.0]"),
        ([NAN], [1], "frequencies must be finite, >= 0 and strictly increasing (Hz), got [nan]"),
        # A flag is not 1 Hz, nor an impedance of 1 Pa s/m.
        ([True, 100], [1, 1], "frequencies must be finite, >= 0 and strictly increasing (Hz), got [True, 100]"),
        ([100], [True], "impedances must be finite and non-zero, got [True]"),
        ([100], [0j], "impedances must be finite and non-zero, got [0j]"),
        ([100, 200], [415, complex(INF, 0)], "impedances must be finite and non-zero, got [415, (inf+0j)]"),
        ([100], [10**400], "impedances must be finite and non-zero, got [" + str(10**400) + "]"),
        ([100, 200], [415, -415], THROUGH_ZERO + "[415, -415]"),
        ([100, 200, 300], [1, 2 + 2j, -2 - 2j], THROUGH_ZERO + "[1, (2+2j), (-2-2j)]"),
        # Within a hundred-millionth of the nearer sample's size is through zero: Z is the sum of
        # terms of that size there, whose rounding would be near the tolerance. Huge impedances are
        # compared as well as small ones.
        ([100, 200], [1 - 1e9j, 1 + 1e9j], THROUGH_ZERO + "[(1-1000000000j), (1+1000000000j)]"),
        ([100, 200], [1e3 + 1e-6j, -1e6 + 1e-3j], THROUGH_ZERO + "[(1000+1e-06j), (-1000000+0.001j)]"),
        ([100.0, 200.0], [1.7e308, -1.7e308], THROUGH_ZERO + "[1.7e+308, -1.7e+308]"),
        # Through zero a step's rounding before the smaller sample, whichever end it is at:
        # measured from that sample, as a line through zero anywhere else is.
        ([100.0, 200.0], [1.0, -1e-6], THROUGH_ZERO + "[1.0, -1e-06]"),
        ([100.0, 200.0], [1.0, -1e-12], THROUGH_ZERO + "[1.0, -1e-12]"),
        ([100.0, 200.0], [1 + 1j, -(1 + 1j) * 1e-12], THROUGH_ZERO + "[(1+1j), (-1e-12-1e-12j)]"),
        ([100.0, 200.0], [-1e-12j, 1e3j], THROUGH_ZERO + "[(-0-1e-12j), 1000j]"),
        ([100.0, 200.0], [1.0, -5e-324], THROUGH_ZERO + "[1.0, -5e-324]"),
        # A table holding inf: a point at twice the last frequency, or the coefficient itself.
        ([100.0, 1e308], [415, 415], "frequencies must be at most 8.988465674311579e+307 Hz (the table holds a "
                                     "point at twice the last), got [100.0, 1e+308]"),
        ([100.0], [1e-308], "impedances must keep i omega density / Z(f) within a float's range, got Z = "
                            "(1e-308+0j) at 100.0 Hz"),
        ([1e300], [1e-10], "impedances must keep i omega density / Z(f) within a float's range, got Z = "
                           "(1e-10+0j) at 1e+300 Hz"),
        # A thousand samples alternating between 1 and 1e4 take about 1500 points each; a
        # resonance between 500 and 501 Hz (|Z| down to 1 from 4e4) takes the most.
        (list(range(1, 1002)), [ALTERNATING.get(k, 1e4 if k % 2 else 1.0) for k in range(1, 1002)],
         "impedances change too fast between samples: keeping i omega density / Z(f) within 1e-05 of its "
         "value takes more than 1000000 table points between them, the most between 500.0 and 501.0 Hz; "
         "give more samples of the impedance there"),
        # Points a float cannot tell apart: a near-zero Z between two close samples at 1 GHz.
        ([1e9, 1e9 + 1], [1 - 1e7j, 1 + 1e7j],
         "impedances change too fast between samples: keeping i omega density / Z(f) within 1e-05 of its "
         "value takes points closer than a float tells apart, between 1000000000.0 and 1000000001.0 Hz; "
         "give more samples of the impedance there"),
    ],
)
def test_bad_impedance_table_appends_nothing(frequencies, impedances, message):
    desk = SoundDesk().add_sound_hard_wall("wall")
    with pytest.raises(ValueError) as info:
        desk.add_impedance_table("outlet", frequencies, impedances)
    assert str(info.value) == message
    assert len(desk.edge_laws) == 1


@pytest.mark.parametrize("call, message", [
    (lambda d: d.add_point_source(5.0, 1.0), None),
    (lambda d: d.add_velocity_boundary("piston", "fast"),
     "normal_velocity must be a real number, got 'fast'"),
    # A flag would be read as 1 m/s.
    (lambda d: d.add_velocity_boundary("piston", True),
     "normal_velocity must be a real number, got True"),
    (lambda d: d.add_point_source((0, 0, 0), 1j), "volume_velocity must be a real number, got 1j"),
    (lambda d: d.add_impedance_boundary("outlet", True), "impedance must be a number, got True"),
    # A table's two arguments are sequences: a number, None or a text is refused naming the argument.
    (lambda d: d.add_impedance_table("outlet", 100.0, [415.0]), "frequencies must be a sequence of numbers, got 100.0"),
    (lambda d: d.add_impedance_table("outlet", [100.0], 415.0), "impedances must be a sequence of numbers, got 415.0"),
    (lambda d: d.add_impedance_table("outlet", 100.0, 415.0), "frequencies must be a sequence of numbers, got 100.0"),
    (lambda d: d.add_impedance_table("outlet", np.float64(100.0), [415.0]),
     "frequencies must be a sequence of numbers, got np.float64(100.0)"),
    (lambda d: d.add_impedance_table("outlet", [100.0], np.array(415.0)),
     "impedances must be a sequence of numbers, got array(415.)"),
    (lambda d: d.add_impedance_table("outlet", None, [415.0]), "frequencies must be a sequence of numbers, got None"),
    (lambda d: d.add_impedance_table("outlet", "100", [415.0]), "frequencies must be a sequence of numbers, got '100'"),
    (lambda d: d.add_impedance_table("outlet", [100.0], b"4"), "impedances must be a sequence of numbers, got b'4'"),
    (lambda d: d.add_impedance_table("outlet", ["100", 200.0], [415.0, 415.0]),
     "frequencies must hold real numbers, got '100'"),
    (lambda d: d.add_impedance_table("outlet", [100.0, 200.0], [415.0, b"415"]),
     "impedances must hold numbers, got b'415'"),
])
def test_bad_source_appends_nothing(call, message):
    desk = SoundDesk().add_sound_hard_wall("wall")
    with pytest.raises(TypeError) as info:
        call(desk)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("frequencies, impedances, what", [
    (itertools.count(100), [415.0], "frequencies"),
    ([100.0, 200.0], itertools.repeat(415.0), "impedances"),
], ids=["frequencies", "impedances"])
def test_an_endless_table_is_refused_not_read_for_ever(frequencies, impedances, what):
    desk = SoundDesk().add_sound_hard_wall("wall")
    with pytest.raises(ValueError) as info:
        desk.add_impedance_table("outlet", frequencies, impedances)
    assert str(info.value) == (f"{what} must hold at most 1000000 samples (a table holds at most "
                               "1000000 points), got more")
    assert len(desk.build().edge_laws) == 1
    assert len(desk.edge_laws) == 1


HUGE = 10**400  # an int no float holds: the product with the density would overflow
SHOWN = str(HUGE)[:200] + "..."  # as messages show a long value


@pytest.mark.parametrize("density, call, message", [
    (1.2, lambda d: d.add_velocity_boundary("piston", HUGE),
     f"normal_velocity must be a finite number, got {SHOWN}"),
    (1.2, lambda d: d.add_point_source((0, 0, 0), HUGE),
     f"volume_velocity must be a finite number, got {SHOWN}"),
    (1.2, lambda d: d.add_impedance_boundary("outlet", HUGE),
     f"impedance must be a number a float can hold, got {SHOWN}"),
    (HUGE, lambda d: d.add_impedance_boundary("outlet", 415.0),
     f"density must be a number a float can hold, got {SHOWN}"),
    (HUGE, lambda d: d.add_velocity_boundary("piston", 0.1),
     f"density must be a number a float can hold, got {SHOWN}"),
    (HUGE, lambda d: d.add_impedance_table("outlet", [100.0], [415.0]),
     f"density must be a number a float can hold, got {SHOWN}"),
], ids=["velocity", "volume velocity", "impedance", "density of an impedance",
        "density of a velocity", "density of a table"])
def test_a_number_no_float_holds_appends_nothing(density, call, message):
    desk = SoundDesk().add_sound_hard_wall("wall")
    desk.density = density  # assigned directly: set_density refuses it
    with pytest.raises(ValueError) as info:
        call(desk)
    assert str(info.value) == message
    assert len(desk.edge_laws) == 1


def test_sources_and_tables_pass_validation_and_round_trip():
    desk = (SoundDesk().add_velocity_boundary("piston", 0.1).add_point_source((0.1, 0.2, 0.3), 1e-4)
            .add_impedance_table("far", [100.0, 200.0], [415.0, 400 + 30j]))
    model = desk.build()
    DeckAuditor.sync_dirichlet_boundaries(model)
    assert DeckAuditor.validate(model) == []
    assert type(model).from_dict(json.loads(json.dumps(model.to_dict()))) == model


# ---------------------------------------------------------------------------------------------
# Sources and tabulated walls against closed forms, through the manager and the sweep service

def sweep(model, geometry, frequencies):
    """The solutions of a sweep of the model meshed from geometry, and the mesh."""
    managed = StrictKeeper().build_model(model, geo=geometry)
    assert managed is not None
    result = HarmonicScanner().solve(managed.sim_deck, managed.fes,
                                     FrequencySweepStudySettings(frequencies=list(frequencies)))
    assert result is not None and result.frequencies == list(frequencies)
    return [point.gridfunction for point in result.results], managed.mesh


def duct_desk(outlet):
    desk = SoundDesk(dimension=FemDimension.DIM_2D, speed_of_sound=SPEED, density=DENSITY, order=4,
                     grid_spec=GridSpec(maxh=0.1))
    return outlet(desk.add_sound_hard_wall("wall"))


def test_piston_before_an_anechoic_end_radiates_a_plane_wave(duct):
    # p = density c v exp(-i k x) at every frequency (e^{+i omega t}, v into the fluid)
    v, frequencies = 0.01, [100.0, 400.0, 900.0]
    desk = duct_desk(lambda d: d.add_velocity_boundary("inlet", v).add_impedance_boundary("outlet", DENSITY * SPEED))
    solutions, mesh = sweep(desk.build(), duct, frequencies)
    for frequency, p in zip(frequencies, solutions):
        k = 2 * math.pi * frequency / SPEED
        computed = np.array([[p(mesh(x, y)) for x in XS] for y in (0.0, HEIGHT / 2, HEIGHT)])
        exact = DENSITY * SPEED * v * np.exp(-1j * k * XS)
        assert np.max(np.abs(np.abs(computed) / (DENSITY * SPEED * v) - 1)) < 0.005
        assert np.max(np.abs(computed - exact)) < 0.005 * DENSITY * SPEED * v


def test_tabulated_impedance_is_the_constant_one_at_its_samples(duct):
    # An outlet Z = n density c (real) gives a standing-wave ratio of n in front of it.
    frequencies, ratios = [200.0, 400.0, 600.0], [1.0, 2.0, 3.0]
    impedances = [n * DENSITY * SPEED for n in ratios]
    tabulated, mesh = sweep(duct_desk(lambda d: d.add_sound_soft_wall("inlet", 1.0)
                                      .add_impedance_table("outlet", frequencies, impedances)).build(),
                            duct, frequencies)
    for frequency, impedance, ratio, p in zip(frequencies, impedances, ratios, tabulated):
        constant, _ = sweep(duct_desk(lambda d: d.add_sound_soft_wall("inlet", 1.0)
                                      .add_impedance_boundary("outlet", impedance)).build(), duct, [frequency])
        assert np.max(np.abs(p.vec.FV().NumPy() - constant[0].vec.FV().NumPy())) < 1e-9
        magnitude = np.abs([p(mesh(x, HEIGHT / 2)) for x in XS])
        assert magnitude.max() / magnitude.min() == pytest.approx(ratio, rel=0.01)


def terminated_duct(frequency, impedance):
    """p(XS) in a duct driven by p = 1 at x = 0 and closed at x = LENGTH by the impedance:
    p = e^{-ikx} + r e^{-2ikL} e^{ikx} over its value at 0, r = (Z - density c) / (Z + density c)."""
    k = 2 * math.pi * frequency / SPEED
    reflected = (impedance - DENSITY * SPEED) / (impedance + DENSITY * SPEED) * np.exp(-2j * k * LENGTH)
    return (np.exp(-1j * k * XS) + reflected * np.exp(1j * k * XS)) / (1 + reflected)


@pytest.mark.parametrize(
    "samples, impedances, frequencies",
    [
        # density c at every sample: an anechoic end below, between and beyond the samples
        ([50.0, 100.0, 300.0], [DENSITY * SPEED] * 3, [30.0, 75.0, 200.0, 400.0, 800.0]),
        # a wall that varies: a mass-like reactance over 150 Hz, a resistance over 600 Hz
        ([150.0, 600.0], [DENSITY * SPEED * (1 + 2j), DENSITY * SPEED * (3 + 0j)],
         [100.0, 150.0, 300.0, 450.0, 600.0, 800.0]),
    ],
)
def test_tabulated_impedance_is_its_line_at_every_frequency(duct, samples, impedances, frequencies):
    # Z(f) linear between samples and held beyond them, against the terminated duct's closed form
    desk = duct_desk(lambda d: d.add_sound_soft_wall("inlet", 1.0).add_impedance_table("outlet", samples, impedances))
    solutions, mesh = sweep(desk.build(), duct, frequencies)
    for frequency, p in zip(frequencies, solutions):
        impedance = impedance_line(samples, impedances, frequency)
        exact = terminated_duct(frequency, impedance)
        computed = np.array([p(mesh(x, HEIGHT / 2)) for x in XS])
        assert np.max(np.abs(computed - exact)) < 2e-3 * np.max(np.abs(exact)), frequency
        if impedance == DENSITY * SPEED:
            magnitude = np.abs(computed)
            assert magnitude.max() / magnitude.min() == pytest.approx(1.0, abs=2e-3)


def test_point_source_in_a_sphere_gives_the_free_field_monopole():
    # 1/8 of a sphere of radius 1 m with sound-hard symmetry planes holds 1/8 of the volume
    # velocity; its far face absorbs a spherical wave exactly with Z = density c ikR / (1 + ikR),
    # a frequency-dependent impedance. |p| = density omega Q / (4 pi r).
    radius, volume_velocity = 1.0, 1e-3
    frequencies = [343.0, 686.0, 1029.0]  # wavelengths 1, 1/2, 1/3 m
    ks = [2 * math.pi * f / SPEED for f in frequencies]
    shape = Sphere(Pnt(0, 0, 0), radius) * Box(Pnt(0, 0, 0), Pnt(2, 2, 2))
    for face in shape.faces:
        face.name = "symmetry"
    shape.faces.Max(X + Y + Z).name = "far"
    desk = SoundDesk("monopole", FemDimension.DIM_3D, SPEED, DENSITY, order=3,
                     grid_spec=GridSpec(maxh=0.1, curvature_order=3))
    desk.add_point_source((0.0, 0.0, 0.0), volume_velocity / 8)
    desk.add_impedance_table("far", frequencies, [DENSITY * SPEED * 1j * k * radius / (1 + 1j * k * radius) for k in ks])
    solutions, mesh = sweep(desk.build(), shape, frequencies)
    directions = np.array([(1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 1, 1), (1, 2, 0.5)], dtype=float)
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    for frequency, k, p in zip(frequencies, ks, solutions):
        for r in (0.5, 0.75, 0.95):  # 0.5 to 2.85 wavelengths from the source
            exact = DENSITY * 2 * math.pi * frequency * volume_velocity / (4 * math.pi * r)
            for direction in directions:
                assert abs(p(mesh(*(r * direction)))) == pytest.approx(exact, rel=0.03)
