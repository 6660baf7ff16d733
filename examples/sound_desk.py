"""Plane and spherical waves built with SoundDesk, against their closed forms.

A 2D air duct solved at 500 Hz: the inlet (x = 0) is driven at p = 1. With the outlet impedance
rho c the wave leaves the duct unreflected: p = exp(-i k x) (time factor e^{+i omega t}), of
magnitude 1 everywhere. With the impedance 2 rho c a third of it is reflected and the
standing-wave ratio |p|max / |p|min is 2.

Sources, swept over frequency: a piston moving at v into the duct before an anechoic end gives
p = rho c v exp(-i k x); an outlet whose impedance is tabulated over frequency (n rho c at the
n-th sample) gives the standing-wave ratio n at each sample; a point source of volume velocity Q
in an eighth of a sphere (symmetry planes, an absorbing far face) gives |p| = rho omega Q /
(4 pi r).

The script prints every answer beside its closed form and exits with status 1 if the travelling
wave is off by more than 1e-3, a ratio by more than 1 %, the piston's |p| by more than 0.5 % or
the point source's by more than 3 %.

Run:  python examples/sound_desk.py
"""

import cmath
import math
import sys

from netgen.occ import Box, Pnt, Rectangle, Sphere, X, Y, Z

from vantle.enums import FemDimension
from vantle.facades.sound_desk import SoundDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner

LENGTH, HEIGHT = 1.0, 0.2  # m
SPEED, DENSITY, FREQUENCY = 343.0, 1.225, 500.0  # m/s, kg/m^3, Hz
K = 2 * math.pi * FREQUENCY / SPEED


def duct_desk():
    """The 2D duct's desk with rigid side walls, and the duct's shape."""
    duct = Rectangle(LENGTH, HEIGHT).Face()
    duct.edges.Min(X).name = "inlet"
    duct.edges.Max(X).name = "outlet"
    duct.edges.Min(Y).name = duct.edges.Max(Y).name = "wall"
    desk = SoundDesk("Duct", FemDimension.DIM_2D, SPEED, DENSITY, order=4,
                     grid_spec=GridSpec(maxh=0.1))
    return desk.add_sound_hard_wall("wall"), duct


def sweep(desk, shape, frequencies):
    """The desk's model meshed from `shape` and swept: (solutions, mesh)."""
    managed = DeckKeeper().build_model(desk.build(), geo=shape)
    settings = FrequencySweepStudySettings(frequencies=frequencies)
    result = HarmonicScanner().solve(managed.sim_deck, managed.fes, settings)
    return [point.gridfunction for point in result.results], managed.mesh


def pressure_along_axis(impedance):
    """p at 401 points of the duct's axis, driven at p = 1, with an outlet of that impedance."""
    desk, duct = duct_desk()
    desk.add_sound_soft_wall("inlet", 1.0).add_impedance_boundary("outlet", impedance)
    (p,), mesh = sweep(desk, duct, [FREQUENCY])
    xs = [LENGTH * i / 400 for i in range(401)]
    return xs, [p(mesh(x, HEIGHT / 2)) for x in xs]


def piston_error(velocity=0.01, frequencies=(100.0, 400.0, 900.0)):
    """Largest relative error of |p| against rho c v along the axis of a piston-driven duct."""
    desk, duct = duct_desk()
    desk.add_velocity_boundary("inlet", velocity).add_impedance_boundary("outlet", DENSITY * SPEED)
    solutions, mesh = sweep(desk, duct, list(frequencies))
    xs = [LENGTH * i / 100 for i in range(101)]
    return max(abs(abs(p(mesh(x, HEIGHT / 2))) / (DENSITY * SPEED * velocity) - 1)
               for p in solutions for x in xs)


def tabulated_ratios(frequencies=(300.0, 500.0, 700.0)):
    """Standing-wave ratios before an outlet of impedance n rho c at the n-th sample frequency."""
    desk, duct = duct_desk()
    impedances = [n * DENSITY * SPEED for n in range(1, len(frequencies) + 1)]
    desk.add_sound_soft_wall("inlet", 1.0).add_impedance_table("outlet", frequencies, impedances)
    solutions, mesh = sweep(desk, duct, list(frequencies))
    xs = [LENGTH * i / 200 for i in range(201)]
    ratios = []
    for p in solutions:
        magnitude = [abs(p(mesh(x, HEIGHT / 2))) for x in xs]
        ratios.append(max(magnitude) / min(magnitude))
    return ratios


def monopole_error(frequency=686.0, volume_velocity=1e-3, radius=1.0):
    """Largest relative error of |p| against rho omega Q / (4 pi r), 1 to 2 wavelengths out."""
    ball = Sphere(Pnt(0, 0, 0), radius) * Box(Pnt(0, 0, 0), Pnt(2 * radius, 2 * radius, 2 * radius))
    for face in ball.faces:
        face.name = "symmetry"
    ball.faces.Max(X + Y + Z).name = "far"
    k = 2 * math.pi * frequency / SPEED
    desk = SoundDesk("Monopole", FemDimension.DIM_3D, SPEED, DENSITY, order=3,
                     grid_spec=GridSpec(maxh=0.1, curvature_order=3))
    # The symmetry planes are rigid, so the eighth carries an eighth of the volume velocity; the
    # spherical wave's own impedance rho c ikR / (1 + ikR) absorbs it at the far face.
    desk.add_point_source((0.0, 0.0, 0.0), volume_velocity / 8)
    desk.add_impedance_boundary("far", DENSITY * SPEED * 1j * k * radius / (1 + 1j * k * radius))
    (p,), mesh = sweep(desk, ball, [frequency])
    omega = 2 * math.pi * frequency
    errors = []
    for r in (0.5, 0.75, 0.95):
        exact = DENSITY * omega * volume_velocity / (4 * math.pi * r)
        for direction in ((1, 0, 0), (0, 1, 0), (0, 0, 1)):
            errors.append(abs(abs(p(mesh(*(r * c for c in direction)))) / exact - 1))
    return max(errors)


def main():
    """Solves every case and prints; 0 when every answer matches its closed form."""
    xs, p = pressure_along_axis(DENSITY * SPEED)
    travelling_error = max(abs(value - cmath.exp(-1j * K * x)) for x, value in zip(xs, p))
    print(f"matched outlet: max |p - exp(-ikx)| = {travelling_error:.1e}, |p| from "
          f"{min(map(abs, p)):.5f} to {max(map(abs, p)):.5f} (closed form 1)")

    _, p = pressure_along_axis(2 * DENSITY * SPEED)
    ratio = max(map(abs, p)) / min(map(abs, p))
    print(f"outlet 2 rho c: standing-wave ratio {ratio:.4f}, closed form 2")

    piston = piston_error()
    print(f"piston before an anechoic end: max relative error of |p| = {piston:.1e} "
          "(closed form rho c v)")
    ratios = tabulated_ratios()
    print("tabulated outlet: standing-wave ratios " + ", ".join(f"{r:.4f}" for r in ratios)
          + " (closed forms 1, 2, 3)")
    monopole = monopole_error()
    print(f"point source: max relative error of |p| = {monopole:.1e} "
          "(closed form rho omega Q / (4 pi r))")

    passed = (travelling_error < 1e-3 and abs(ratio / 2 - 1) < 0.01 and piston < 0.005
              and all(abs(r / n - 1) < 0.01 for n, r in enumerate(ratios, start=1))
              and monopole < 0.03)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
