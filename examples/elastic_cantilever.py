"""A slender steel cantilever (L/h = 20) in plane stress under a shear load at its free end,
built with SolidDesk.

The desk clamps the wall and loads the tip; the model manager meshes the strip, builds the vector
H1 space and the elastic-solid forms, and the static solve service solves them. The tip
deflection is printed next to Timoshenko's beam value

    w = P L^3 / (3 E I) + P L / (kappa G A),   I = h^3 / 12,  A = h,  kappa = 5/6

(per unit thickness), and the stress sigma_xx at mid-span on the top fibre next to M h / (2 I)
with M = P L / 2. The same beam loaded by a point force at its tip corner is compared with the
same deflection. Exits with status 1 when any answer misses by more than 2 %.

Run:  python examples/elastic_cantilever.py
"""

import sys

from netgen.occ import Rectangle, X, Y

from vantle.enums import FemDimension, PlaneMode
from vantle.facades.solid_desk import SolidDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.study_settings import StaticStudySettings
from vantle.services.output_quantities import result_fields
from vantle.services.steady_runner import SteadyRunner

LENGTH, HEIGHT = 2.0, 0.1  # m
LOAD = 1.0e4  # N per metre of thickness
E, NU = 2.1e11, 0.3


def strip():
    face = Rectangle(LENGTH, HEIGHT).Face()
    face.edges.Min(X).name = "wall"
    face.edges.Max(X).name = "tip"
    face.vertices.Max(X + Y).name = "tip_corner"
    return face


def cantilever(point_load=False):
    desk = SolidDesk("cantilever", dimension=FemDimension.DIM_2D, order=3,
                     grid_spec=GridSpec(maxh=HEIGHT / 2))
    desk.set_material(E=E, nu=NU, density=7850.0).set_plane_mode(PlaneMode.PLANE_STRESS)
    desk.clamp("wall")
    if point_load:
        desk.add_point_force("tip_corner", (0.0, -LOAD))
    else:  # the load spread over the tip as a shear traction (Pa)
        desk.add_traction("tip", (0.0, -LOAD / HEIGHT))
    return desk.build()


def report(name, computed, expected):
    ok = abs(computed - expected) <= 0.02 * abs(expected)
    print(f"  {name}: {computed:.6g}, beam theory {expected:.6g} {'ok' if ok else 'MISSED'}")
    return ok


def solve(model):
    managed = DeckKeeper().build_model(model, geo=strip())
    if managed is None:
        return None, None
    result = SteadyRunner().solve(managed.fes, managed.assembled_forms, StaticStudySettings())
    return managed, result


def main():
    managed, result = solve(cantilever())
    if result is None:
        return 1
    print(f"Cantilever {LENGTH} m x {HEIGHT} m, {managed.fes.ndof} DOFs:")
    inertia = HEIGHT**3 / 12
    shear_modulus = E / (2 * (1 + NU))
    deflection = LOAD * LENGTH**3 / (3 * E * inertia) + LOAD * LENGTH / (5 / 6 * shear_modulus * HEIGHT)
    mesh, u = managed.mesh, result.gridfunction
    tip = -u(mesh(LENGTH, HEIGHT / 2))[1]
    stress = result_fields(managed.sim_deck)(result)["stress"]
    top = stress(mesh(LENGTH / 2, HEIGHT))[0]
    results = [report("tip deflection (m)", tip, deflection),
               report("mid-span top fibre sigma_xx (Pa)", top, LOAD * LENGTH / 2 * HEIGHT / (2 * inertia))]

    managed, result = solve(cantilever(point_load=True))
    if result is None:
        return 1
    # Away from the loaded corner the beam cannot tell a point force from a spread one.
    tip = -result.gridfunction(managed.mesh(LENGTH, HEIGHT / 2))[1]
    results.append(report("tip deflection under a point force (m)", tip, deflection))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
