"""A clamped square steel plate under uniform pressure, built with PlateDesk.

The centre deflection is printed beside Kirchhoff's series value w = 0.00126532 q a^4 / D; the
script exits with status 1 if they differ by more than 1 %.

Run:  python examples/plate_desk.py
"""

import sys

from netgen.occ import Rectangle

from vantle.facades.plate_desk import PlateDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.study_settings import StaticStudySettings
from vantle.services.steady_runner import SteadyRunner

SIDE, THICKNESS, PRESSURE, E, NU = 1.0, 0.01, 1.0e3, 210e9, 0.3  # m, m, Pa, Pa, -


def main():
    """Builds, solves and prints; 0 when the deflection is within 1 % of the closed form."""
    plate = Rectangle(SIDE, SIDE).Face()
    plate.edges.name = "rim"

    model = (
        PlateDesk("Clamped square", E=E, nu=NU, thickness=THICKNESS, grid_spec=GridSpec(maxh=0.2))
        .set_pressure(PRESSURE)
        .clamp("rim")
        .build()
    )
    managed = DeckKeeper().build_model(model, geo=plate)
    result = SteadyRunner().solve(managed.fes, managed.assembled_forms, StaticStudySettings())

    w = result.gridfunction.components[0](managed.mesh(SIDE / 2, SIDE / 2))
    rigidity = E * THICKNESS**3 / (12 * (1 - NU**2))
    exact = 0.00126532 * PRESSURE * SIDE**4 / rigidity
    print(f"centre deflection {w * 1e3:.4f} mm, closed form {exact * 1e3:.4f} mm "
          f"({100 * (w / exact - 1):+.2f} %)")
    return 0 if abs(w / exact - 1) < 0.01 else 1


if __name__ == "__main__":
    sys.exit(main())
