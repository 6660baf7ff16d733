"""A host's session with the model manager: register a circular plate, build it, solve it,
change it, undo and redo the change, and check every answer against the closed-form Mindlin
centre deflection of a clamped plate under uniform pressure

    w = q R^4 / (64 D) + q R^2 / (4 kappa G t),   D = E t^3 / (12 (1 - nu^2)).

The manager derives the Dirichlet lists from the support, meshes the disc, builds the space and
the forms, and logs a line per stage on "vantle.stats"; a front end would override the
_notify_* hooks as this script's ConsoleKeeper does. Exits with status 1 when an answer misses
the closed form by more than 2 %.

Run:  python examples/model_manager.py
"""

import copy
import sys

from netgen.occ import Circle

from vantle.enums import FemDimension
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PLATE_DEFLECTION, PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import StaticStudySettings
from vantle.physics.plate import PLATE, plate_function_space
from vantle.physics.supports import PLATE_CLAMPED
from vantle.run_ledger import enable_run_ledger
from vantle.services.steady_runner import SteadyRunner

RADIUS = 0.5  # m
PRESSURE = 1.0e4  # Pa
ORDER = 3


class ConsoleKeeper(DeckKeeper):
    """Prints what a user interface would turn into events."""

    def _notify_model_created(self, model_id, mm):
        print(f"  created  {mm.name!r}")

    def _notify_model_updated(self, model_id, mm):
        print(f"  updated  {mm.name!r}: thickness {mm.sim_deck.formulation.parameters.thickness} m")

    def _notify_forms_built(self, model_id, mm):
        print(f"  built    {mm.name!r}: {mm.fes.ndof} DOFs")

    def _notify_operation_failed(self, operation, message):
        print(f"  FAILED   {operation}: {message}")

    def _notify_undo_redo_changed(self, can_undo, can_redo):
        print(f"  history  undo {'on' if can_undo else 'off'}, redo {'on' if can_redo else 'off'}")


def clamped_plate(thickness):
    return SimDeck(
        name="clamped disc",
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(
            formulation_type=PLATE.id,
            parameters=PlateParameters(E=2.1e11, nu=0.3, thickness=thickness, pressure=PRESSURE),
        ),
        function_space=plate_function_space(ORDER),
        grid_spec=GridSpec(maxh=RADIUS / 4, curvature_order=ORDER),
        edge_laws=[PLATE_CLAMPED.condition("rim")],
    )


def closed_form(params):
    q, R, nu, t = params.pressure, RADIUS, params.nu, params.thickness
    D = params.E * t**3 / (12 * (1 - nu**2))
    shear = params.shear_correction * params.E / (2 * (1 + nu)) * t
    return q * R**4 / (64 * D) + q * R**2 / (4 * shear)


def check(keeper, model_id, disc):
    """Builds the model if it has no forms, solves it and compares its centre deflection."""
    mm = keeper.get_model(model_id)
    if mm.assembled_forms is None and not keeper.build_all(model_id, geo=disc):
        return False
    result = SteadyRunner().solve(mm.fes, mm.assembled_forms, StaticStudySettings())
    w = result.gridfunction.components[PLATE_DEFLECTION](mm.mesh(0.0, 0.0))
    exact = closed_form(mm.sim_deck.formulation.parameters)
    ok = abs(w - exact) <= 0.02 * abs(exact)
    print(f"  centre deflection {w * 1e3:.5f} mm, closed form {exact * 1e3:.5f} mm"
          f" {'ok' if ok else 'MISSED'}")
    return ok


def main():
    enable_run_ledger()
    disc = Circle((0, 0), RADIUS).Face()
    disc.edges.name = "rim"
    keeper = ConsoleKeeper()
    results = []

    print("Register and build a 20 mm plate:")
    mm = keeper.build_model(clamped_plate(0.02), geo=disc)
    if mm is None:
        return 1
    results.append(check(keeper, mm.model_id, disc))

    print("Make it 30 mm thick:")
    thicker = copy.deepcopy(mm.sim_deck)
    thicker.formulation.parameters.thickness = 0.03
    keeper.update_model(mm.model_id, thicker)
    results.append(check(keeper, mm.model_id, disc))

    print("Undo, then redo:")
    keeper.undo()
    results.append(check(keeper, mm.model_id, disc))
    keeper.redo()
    results.append(check(keeper, mm.model_id, disc))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
