"""Elastic solids built with SolidDesk and checked against closed forms.

1. Lame's thick cylinder (bore a = 1 m, outer radius b = 2 m, internal pressure 1 MPa) as a
   plane-strain quarter ring and as a 3D quarter between symmetry planes: the bore's radial
   displacement u(a) = (1 + nu) p a^2 / (E (b^2 - a^2)) ((1 - 2 nu) a + b^2 / a).
2. NAFEMS LE1, the elliptic membrane in plane stress under 10 MPa outward on its rim:
   sigma_yy at D (2, 0) = 92.7 MPa.
3. A bar pulled by 1 MPa and held only by three symmetry planes: u = sigma x / E along the bar,
   -nu sigma y / E across it.
4. A column under its own weight, standing on a frictionless base: with nu = 0 (no lateral
   strain to make compatible) the top sinks by rho g L^2 / (2 E) exactly, the same whether the
   weight is given as self-weight or as a body force.

Exits with status 1 when any answer misses its closed form (0.5 % for the cylinder, 1 % for LE1,
1e-6 for the exact polynomial fields of 3 and 4).

Run:  python examples/solid_desk.py
"""

import math
import sys

import ngsolve as ngs
from netgen.occ import Axes, Box, Circle, Cylinder, Rectangle, WorkPlane, X, Y, Z

from vantle.enums import FemDimension, PlaneMode
from vantle.facades.solid_desk import SolidDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.study_settings import StaticStudySettings
from vantle.services.output_quantities import result_fields
from vantle.services.steady_runner import SteadyRunner

E, NU = 2.0e11, 0.3  # Pa, -
BORE, OUTER, PRESSURE = 1.0, 2.0, 1.0e6  # m, m, Pa


def solve(model, geometry):
    managed = DeckKeeper().build_model(model, geo=geometry)
    result = SteadyRunner().solve(managed.fes, managed.assembled_forms, StaticStudySettings())
    return result.gridfunction, managed.mesh


def report(name, computed, expected, tolerance):
    ok = abs(computed - expected) <= tolerance * abs(expected)
    print(f"  {name}: {computed:.6g}, closed form {expected:.6g} "
          f"({100 * (computed / expected - 1):+.3f} %) {'ok' if ok else 'MISSED'}")
    return ok


def name_ring(shape, items):
    """'bore', 'outer', the symmetry planes 'xsym' (x = 0) and 'ysym' (y = 0), ends 'z0', 'z1'."""
    for item in getattr(shape, items):
        c = item.center
        if abs(c.y) < 1e-9:
            item.name = "ysym"
        elif abs(c.x) < 1e-9:
            item.name = "xsym"
        elif items == "faces" and abs(c.z) < 1e-9:
            item.name = "z0"
        elif items == "faces" and c.z > 0.49:
            item.name = "z1"
        else:
            item.name = "bore" if math.hypot(c.x, c.y) < 1.5 else "outer"
    return shape


def bore_displacement(u, mesh):
    """The mean radial displacement over the bore."""
    bore = mesh.Boundaries("bore")
    radius = ngs.sqrt(ngs.x**2 + ngs.y**2)
    radial = ngs.CF((ngs.x / radius, ngs.y / radius) + ((0,) if mesh.dim == 3 else ()))
    return (ngs.Integrate(ngs.InnerProduct(u, radial), mesh, ngs.BND, definedon=bore)
            / ngs.Integrate(1, mesh, ngs.BND, definedon=bore))


def lame_bore_exact():
    return (1 + NU) * PRESSURE * BORE**2 / (E * (OUTER**2 - BORE**2)) * (
        (1 - 2 * NU) * BORE + OUTER**2 / BORE)


def lame_ring():
    """The bore's radial displacement of the plane-strain quarter ring (m)."""
    ring = (Circle((0, 0), OUTER).Face() - Circle((0, 0), BORE).Face()) * Rectangle(3, 3).Face()
    desk = (SolidDesk("Lame ring", dimension=FemDimension.DIM_2D, E=E, nu=NU,
                      grid_spec=GridSpec(maxh=0.4, curvature_order=3))
            .set_order(3).set_plane_mode(PlaneMode.PLANE_STRAIN)
            .fix("xsym", ux=0).fix("ysym", uy=0).add_pressure("bore", PRESSURE))
    return bore_displacement(*solve(desk.build(), name_ring(ring, "edges")))


def lame_quarter():
    """The bore's radial displacement of the 3D quarter, both ends held in z (m)."""
    length = 0.5
    tube = Cylinder(Axes((0, 0, 0), Z), OUTER, length) - Cylinder(Axes((0, 0, 0), Z), BORE, length)
    quarter = name_ring(tube * Box((0, 0, 0), (3, 3, length)), "faces")
    desk = (SolidDesk("Lame quarter", E=E, nu=NU, order=2,
                      grid_spec=GridSpec(maxh=0.4, curvature_order=2))
            .fix("xsym", ux=0).fix("ysym", uy=0).fix("z0", uz=0).fix("z1", uz=0)
            .add_pressure("bore", PRESSURE))
    return bore_displacement(*solve(desk.build(), quarter))


def nafems_le1():
    """sigma_yy at D (2, 0) in MPa."""
    membrane = (WorkPlane().Ellipse(3.25, 2.75).Face() - WorkPlane().Ellipse(2.0, 1.0).Face()) \
        * Rectangle(4, 4).Face()
    for edge in membrane.edges:
        c = edge.center
        if abs(c.y) < 1e-9:
            edge.name = "ysym"
        elif abs(c.x) < 1e-9:
            edge.name = "xsym"
        else:
            edge.name = "hole" if (c.x / 2) ** 2 + c.y**2 < 1.5 else "rim"
    desk = (SolidDesk("NAFEMS LE1", dimension=FemDimension.DIM_2D, E=210e9, nu=0.3, order=4,
                      plane_mode=PlaneMode.PLANE_STRESS,
                      grid_spec=GridSpec(maxh=0.2, curvature_order=4))
            .fix("xsym", ux=0).fix("ysym", uy=0)
            .add_pressure("rim", -10e6))  # 10 MPa outward: a negative pressure
    model = desk.build()
    u, mesh = solve(model, membrane)
    sigma = result_fields(model)(u)["stress"]
    return sigma(mesh(2.0, 0.0))[4] / 1e6


def named_box(length, width, height):
    box = Box((0, 0, 0), (length, width, height))
    for axis, low, high in ((X, "x0", "x1"), (Y, "y0", "y1"), (Z, "z0", "z1")):
        box.faces.Min(axis).name = low
        box.faces.Max(axis).name = high
    return box


BAR_LENGTH, BAR_WIDTH, BAR_STRESS = 2.0, 0.4, 1.0e6  # m, m, Pa


def bar_in_tension():
    """Axial and lateral displacement of the bar's far corner (m)."""
    desk = (SolidDesk("bar", E=E, nu=NU, order=1, grid_spec=GridSpec(maxh=0.3))
            .fix("x0", ux=0).fix("y0", uy=0).fix("z0", uz=0)
            .add_traction("x1", (BAR_STRESS, 0.0, 0.0)))
    u, mesh = solve(desk.build(), named_box(BAR_LENGTH, BAR_WIDTH, BAR_WIDTH))
    end = u(mesh(BAR_LENGTH, BAR_WIDTH, BAR_WIDTH))
    return end[0], end[1]


COLUMN_HEIGHT, COLUMN_DENSITY, GRAVITY = 3.0, 2500.0, 9.81  # m, kg/m^3, m/s^2


def column(how):
    """The top's vertical displacement (m) of a column under its weight given `how`."""
    side = 0.5
    desk = (SolidDesk("column", E=E, nu=0.0, grid_spec=GridSpec(maxh=0.5))
            .set_density(COLUMN_DENSITY))
    desk.fix("x0", ux=0).fix("y0", uy=0).fix("z0", uz=0)
    if how == "self-weight":
        desk.set_self_weight()  # 9.81 m/s^2 along -z
    else:
        desk.set_body_force((0.0, 0.0, -COLUMN_DENSITY * GRAVITY))  # N/m^3
    u, mesh = solve(desk.build(), named_box(side, side, COLUMN_HEIGHT))
    return u(mesh(side, side, COLUMN_HEIGHT))[2]


def main():
    axial, lateral = bar_in_tension()
    sink = -COLUMN_DENSITY * GRAVITY * COLUMN_HEIGHT**2 / (2 * E)
    results = [
        report("plane-strain quarter ring, bore displacement (m)", lame_ring(), lame_bore_exact(),
               0.005),
        report("3D quarter, bore displacement (m)", lame_quarter(), lame_bore_exact(), 0.005),
        report("LE1 sigma_yy at D (MPa)", nafems_le1(), 92.7, 0.01),
        report("bar end, axial displacement (m)", axial, BAR_STRESS * BAR_LENGTH / E, 1e-6),
        report("bar end, lateral displacement (m)", lateral, -NU * BAR_STRESS * BAR_WIDTH / E,
               1e-6),
        report("column top under its self-weight, uz (m)", column("self-weight"), sink, 1e-6),
        report("column top under its body force, uz (m)", column("body force"), sink, 1e-6),
    ]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
