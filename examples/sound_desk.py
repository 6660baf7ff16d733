"""Plane waves in a 2D air duct, built with SoundDesk and solved at 500 Hz.

The inlet (x = 0) is driven at p = 1. With the outlet impedance rho c the wave leaves the duct
unreflected: p = exp(-i k x) (time factor e^{+i omega t}), of magnitude 1 everywhere. With the
impedance 2 rho c a third of it is reflected and the standing-wave ratio |p|max / |p|min is 2.
The script prints both answers beside their closed forms and exits with status 1 if the
travelling wave is off by more than 1e-3 or the ratio by more than 1 %.

Run:  python examples/sound_desk.py
"""

import cmath
import math
import sys

from netgen.occ import Rectangle, X, Y

from vantle.enums import FemDimension
from vantle.facades.sound_desk import SoundDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.study_settings import FrequencySweepStudySettings
from vantle.services.harmonic_scanner import HarmonicScanner

LENGTH, HEIGHT = 1.0, 0.2  # m
SPEED, DENSITY, FREQUENCY = 343.0, 1.225, 500.0  # m/s, kg/m^3, Hz
K = 2 * math.pi * FREQUENCY / SPEED


def pressure_along_axis(impedance):
    """p at 401 points of the duct's axis, with an outlet of the given impedance."""
    duct = Rectangle(LENGTH, HEIGHT).Face()
    duct.edges.Min(X).name = "inlet"
    duct.edges.Max(X).name = "outlet"
    duct.edges.Min(Y).name = duct.edges.Max(Y).name = "wall"
    desk = SoundDesk("Duct", FemDimension.DIM_2D, SPEED, DENSITY, order=4,
                     grid_spec=GridSpec(maxh=0.1))
    desk.add_sound_soft_wall("inlet", 1.0).add_sound_hard_wall("wall")
    desk.add_impedance_boundary("outlet", impedance)
    managed = DeckKeeper().build_model(desk.build(), geo=duct)
    settings = FrequencySweepStudySettings(frequencies=[FREQUENCY])
    p = HarmonicScanner().solve(managed.sim_deck, managed.fes, settings).results[0].gridfunction
    xs = [LENGTH * i / 400 for i in range(401)]
    return xs, [p(managed.mesh(x, HEIGHT / 2)) for x in xs]


def main():
    """Solves both ducts and prints; 0 when both answers match their closed forms."""
    xs, p = pressure_along_axis(DENSITY * SPEED)
    travelling_error = max(abs(value - cmath.exp(-1j * K * x)) for x, value in zip(xs, p))
    print(f"matched outlet: max |p - exp(-ikx)| = {travelling_error:.1e}, |p| from "
          f"{min(map(abs, p)):.5f} to {max(map(abs, p)):.5f} (closed form 1)")

    _, p = pressure_along_axis(2 * DENSITY * SPEED)
    ratio = max(map(abs, p)) / min(map(abs, p))
    print(f"outlet 2 rho c: standing-wave ratio {ratio:.4f}, closed form 2")
    return 0 if travelling_error < 1e-3 and abs(ratio / 2 - 1) < 0.01 else 1


if __name__ == "__main__":
    sys.exit(main())
