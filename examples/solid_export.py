"""A steel strip solved, exported for ParaView, and summed up in engineering numbers.

A plane-stress strip (2 m x 0.1 m, clamped at x = 0, Poisson's ratio 0 so that the clamp adds no
stress of its own) is pulled at its free end by a traction of 50 MPa and solved for its first
modes. Both results are written as VTK files (a .pvd collection per study, one .vtu per step,
the modes with their frequencies in Hz as times), and the script prints:

- the natural frequencies in Hz, the first beside the Euler-Bernoulli cantilever
      f1 = 1.8751^2 / (2 pi L^2) sqrt(E I / (rho A)),   I = h^3 / 12,  A = h
  (within 2 %: shear and rotary inertia at L/h = 20), and the lowest longitudinal mode beside
      f = sqrt(E / rho) / (4 L)   (within 0.5 %);
- the maximum von Mises stress and where it is, beside the traction itself: with nu = 0 the
  stress is uniaxial and uniform, so the maximum equals the traction to round-off.

Exits with status 1 when an answer misses its tolerance.

Run:  python examples/solid_export.py [OUT_DIR]
      (default: vantle-output/solid_export/ under the current folder, emptied first)
"""

import math
import sys
from pathlib import Path

from netgen.occ import Rectangle, X

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, PlaneMode
from vantle.export import export_result
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import ElasticSolidParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import ModalStudySettings, StaticStudySettings
from vantle.physics.elastic_solid import ELASTIC_SOLID
from vantle.quantities import field_maximum, natural_frequencies_hz, von_mises
from vantle.services.mode_finder import ModeFinder
from vantle.services.output_quantities import result_fields
from vantle.services.steady_runner import SteadyRunner

from _output import output_folder

LENGTH, HEIGHT = 2.0, 0.1  # m
E, RHO = 2.1e11, 7850.0
TRACTION = 50.0e6  # Pa


def strip_model():
    params = ElasticSolidParameters(E=E, nu=0.0, density=RHO, plane_mode=PlaneMode.PLANE_STRESS)
    return SimDeck(
        name="strip",
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type=ELASTIC_SOLID.id, parameters=params),
        function_space=BasisSpec(space_type=FunctionSpaceType.VECTOR_H1, order=3),
        grid_spec=GridSpec(maxh=HEIGHT / 2),
        edge_laws=[
            EdgeLaw(name="clamp", bc_type=EdgeLawType.DIRICHLET, region="left"),
            EdgeLaw(name="pull", bc_type=EdgeLawType.NEUMANN, region="right",
                    vector_value=(TRACTION, 0.0)),
        ],
    )


def check(name, computed, expected, tolerance):
    error = abs(computed / expected - 1)
    ok = error <= tolerance
    print(f"  {name}: {computed:.6g}, closed form {expected:.6g}, error {error:.1e} "
          f"{'ok' if ok else 'MISSED'}")
    return ok


def main(argv):
    out = Path(argv[1]) if len(argv) > 1 else output_folder("solid_export")
    strip = Rectangle(LENGTH, HEIGHT).Face()
    strip.edges.Min(X).name = "left"
    strip.edges.Max(X).name = "right"
    mm = DeckKeeper().build_model(strip_model(), geo=strip)
    if mm is None:
        return 1
    static = SteadyRunner().solve(mm.fes, mm.assembled_forms, StaticStudySettings())
    modes = ModeFinder().solve(mm.sim_deck, mm.fes, mm.assembled_forms, ModalStudySettings(num_modes=8))
    if static is None or modes is None:
        return 1

    print(f"Strip {LENGTH} m x {HEIGHT} m, {mm.fes.ndof} DOFs; ParaView files:")
    for name, result in (("static", static), ("modes", modes)):
        written = export_result(mm, result, out, name=name)
        print(f"  {written.pvd} ({len(written.files)} .vtu)")

    hertz = natural_frequencies_hz(modes)
    print("Natural frequencies [Hz]: " + ", ".join(f"{f:.5g}" for f in hertz))
    bending = 1.87510407**2 / (2 * math.pi * LENGTH**2) * math.sqrt(E * HEIGHT**2 / 12 / RHO)
    longitudinal = math.sqrt(E / RHO) / (4 * LENGTH)
    nearest = min(hertz, key=lambda f: abs(f - longitudinal))

    stress = result_fields(mm.sim_deck)(static)["stress"]
    peak, where = field_maximum(von_mises(stress), mm.mesh)
    print(f"Maximum von Mises stress: {peak:.6g} Pa at ({where[0]:.3g}, {where[1]:.3g}) m")

    results = [check("first bending frequency (Hz)", hertz[0], bending, 2e-2),
               check("first longitudinal frequency (Hz)", nearest, longitudinal, 5e-3),
               check("maximum von Mises stress (Pa)", peak, TRACTION, 1e-8)]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
