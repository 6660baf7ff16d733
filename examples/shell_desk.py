"""The Scordelis-Lo roof built with ShellDesk: a quarter of it, by symmetry.

A cylindrical concrete roof (radius 25, length 50, an 80 degree arc, thickness 0.25,
E = 4.32e8, nu = 0) carries its own weight, 90 per unit area, and rests on rigid diaphragms at
its curved ends; its straight edges are free. The quarter from one diaphragm to midspan and from
the crown to a free edge is modelled, with symmetry planes at midspan and along the crown. The
vertical deflection at the middle of the free edge is printed beside the reference 0.3024; the
script exits with status 1 if they differ by more than 2 %.

Run:  python examples/shell_desk.py
"""

import math
import sys

import ngsolve
from netgen.occ import ArcOfCircle, Pnt, Prism, Vec, X, Y

from vantle.facades.shell_desk import ShellDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.recipe_settings import SHELL_UZ
from vantle.models.study_settings import StaticStudySettings
from vantle.services.steady_runner import SteadyRunner

RADIUS, LENGTH, HALF_ANGLE = 25.0, 50.0, math.radians(40.0)
REFERENCE = 0.3024


def quarter_roof():
    """x from a diaphragm (x = 0) to midspan; the arc from the crown (y = 0) to a free edge."""
    arc = ArcOfCircle(*(Pnt(0, RADIUS * math.sin(a), RADIUS * math.cos(a))
                        for a in (0.0, HALF_ANGLE / 2, HALF_ANGLE)))
    face = Prism(arc, Vec(LENGTH / 2, 0, 0)).faces[0]
    face.edges.Min(X).name = "diaphragm"
    face.edges.Max(X).name = "midspan"
    face.edges.Min(Y).name = "crown"
    return face


def main():
    """Builds, solves and prints; 0 when the deflection is within 2 % of the reference."""
    desk = ShellDesk("Scordelis-Lo roof", E=4.32e8, nu=0.0, thickness=0.25, density=360.0)
    desk.grid_spec.maxh = 6.0
    desk.set_self_weight(gravity=(0.0, 0.0, -1.0))  # 360 * 0.25 * 1 = 90 per unit area
    desk.rigid_diaphragm("diaphragm", "x")
    desk.symmetry_plane("midspan", "x").symmetry_plane("crown", "y")

    managed = DeckKeeper().build_model(desk.build(), geo=quarter_roof())
    result = SteadyRunner().solve(managed.fes, managed.assembled_forms, StaticStudySettings())

    edge_middle = managed.mesh(LENGTH / 2, RADIUS * math.sin(HALF_ANGLE),
                               RADIUS * math.cos(HALF_ANGLE), ngsolve.BND)
    deflection = -result.gridfunction.components[SHELL_UZ](edge_middle)
    error = deflection / REFERENCE - 1
    print(f"deflection at the middle of the free edge {deflection:.4f}, reference {REFERENCE} "
          f"({100 * error:+.2f} %)")
    return 0 if abs(error) < 0.02 else 1


if __name__ == "__main__":
    sys.exit(main())
