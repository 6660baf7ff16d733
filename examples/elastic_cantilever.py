"""A slender steel cantilever (L/h = 20) in plane stress under a shear load at its free end.

The model manager meshes the strip, derives the clamp from the DIRICHLET condition, builds the
vector H1 space and the elastic-solid forms; the static solve service solves them. The tip
deflection is printed next to Timoshenko's beam value

    w = P L^3 / (3 E I) + P L / (kappa G A),   I = h^3 / 12,  A = h,  kappa = 5/6

(per unit thickness), and the stress sigma_xx at mid-span on the top fibre next to M h / (2 I)
with M = P L / 2. Exits with status 1 when either misses by more than 2 %.

Run:  python examples/elastic_cantilever.py
"""

import sys

from netgen.occ import Rectangle, X

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, PlaneMode
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import ElasticSolidParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import StaticStudySettings
from vantle.physics.elastic_solid import ELASTIC_SOLID
from vantle.services.formulations.registry import STRESS, build_spec_for
from vantle.services.steady_runner import SteadyRunner

LENGTH, HEIGHT = 2.0, 0.1  # m
LOAD = 1.0e4  # N per metre of thickness
E, NU = 2.1e11, 0.3


def cantilever():
    params = ElasticSolidParameters(E=E, nu=NU, plane_mode=PlaneMode.PLANE_STRESS)
    return SimDeck(
        name="cantilever",
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type=ELASTIC_SOLID.id, parameters=params),
        function_space=BasisSpec(space_type=FunctionSpaceType.VECTOR_H1, order=3),
        grid_spec=GridSpec(maxh=HEIGHT / 2),
        edge_laws=[
            EdgeLaw(name="clamp", bc_type=EdgeLawType.DIRICHLET, region="left"),
            EdgeLaw(name="tip load", bc_type=EdgeLawType.NEUMANN, region="right",
                    vector_value=(0.0, -LOAD / HEIGHT)),
        ],
    )


def report(name, computed, expected):
    ok = abs(computed - expected) <= 0.02 * abs(expected)
    print(f"  {name}: {computed:.6g}, beam theory {expected:.6g} {'ok' if ok else 'MISSED'}")
    return ok


def main():
    strip = Rectangle(LENGTH, HEIGHT).Face()
    strip.edges.Min(X).name = "left"
    strip.edges.Max(X).name = "right"
    keeper = DeckKeeper()
    mm = keeper.build_model(cantilever(), geo=strip)
    if mm is None:
        return 1
    result = SteadyRunner().solve(mm.fes, mm.assembled_forms, StaticStudySettings())
    if result is None:
        return 1
    print(f"Cantilever {LENGTH} m x {HEIGHT} m, {mm.fes.ndof} DOFs:")

    inertia = HEIGHT**3 / 12
    shear_modulus = E / (2 * (1 + NU))
    deflection = LOAD * LENGTH**3 / (3 * E * inertia) + LOAD * LENGTH / (5 / 6 * shear_modulus * HEIGHT)
    tip = -result.gridfunction(mm.mesh(LENGTH, HEIGHT / 2))[1]
    stress = build_spec_for(ELASTIC_SOLID.id).build_stress(mm.sim_deck, result.gridfunction)[STRESS]
    top = stress(mm.mesh(LENGTH / 2, HEIGHT))[0]
    results = [report("tip deflection (m)", tip, deflection),
               report("mid-span top fibre sigma_xx (Pa)", top, LOAD * LENGTH / 2 * HEIGHT / (2 * inertia))]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
