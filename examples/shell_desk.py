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

arc = ArcOfCircle(*(Pnt(0, RADIUS * math.sin(a), RADIUS * math.cos(a))
                    for a in (0.0, HALF_ANGLE / 2, HALF_ANGLE)))
quarter = Prism(arc, Vec(LENGTH / 2, 0, 0)).faces[0]
quarter.edges.Min(X).name = "diaphragm"
quarter.edges.Max(X).name = "midspan"
quarter.edges.Min(Y).name = "crown"

desk = ShellDesk("Scordelis-Lo roof", E=4.32e8, nu=0.0, thickness=0.25, density=360.0, order=3)
desk.grid_spec.maxh = 6.0
desk.set_self_weight(gravity=(0.0, 0.0, -1.0))  # 360 * 0.25 * 1 = 90 per unit area
desk.rigid_diaphragm("diaphragm", "x").symmetry_plane("midspan", "x").symmetry_plane("crown", "y")

managed = DeckKeeper().build_model(desk.build(), geo=quarter)
result = SteadyRunner().solve(managed.fes, managed.assembled_forms, StaticStudySettings())

edge_middle = managed.mesh(LENGTH / 2, RADIUS * math.sin(HALF_ANGLE),
                           RADIUS * math.cos(HALF_ANGLE), ngsolve.BND)
deflection = -result.gridfunction.components[SHELL_UZ](edge_middle)
error = deflection / REFERENCE - 1
print(f"deflection at the middle of the free edge {deflection:.4f}, reference {REFERENCE} "
      f"({100 * error:+.2f} %)")
sys.exit(0 if abs(error) < 0.02 else 1)
