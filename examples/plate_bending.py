"""Bending of a circular steel plate under uniform pressure (Reissner-Mindlin).

The plate is solved twice, clamped and hard simply supported along its rim, and the centre
deflection and bending moment are printed next to the closed-form Mindlin values

    clamped:           w = q R^4 / (64 D) + q R^2 / (4 kappa G t),  M = (1 + nu) q R^2 / 16
    simply supported:  w = (5 + nu) q R^4 / (64 (1 + nu) D) + q R^2 / (4 kappa G t),
                       M = (3 + nu) q R^2 / 16

The rim is curved, so the hard simple support (no rotation along the rim) is imposed weakly by
the plate formulation; the mesh is curved to the field order.

Run:  python examples/plate_bending.py  (exits with status 1 when an answer is off by over 1 %)
"""

import sys

import ngsolve
from netgen.occ import Circle

from vantle.enums import FemDimension
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PLATE_DEFLECTION, PLATE_ROTATION, PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.plate import PLATE, plate_function_space
from vantle.physics.supports import PLATE_CLAMPED, PLATE_HARD_SIMPLE_SUPPORT
from vantle.services.basis_factory import BasisFactory
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations.registry import build_spec_for
from vantle.services.grid_factory import GridFactory
from vantle.services.output_quantities import result_fields

RADIUS = 0.5  # m
THICKNESS = 0.02  # m
PRESSURE = 1.0e4  # Pa
ORDER = 3


def plate_model(support):
    """A plate model with `support` along the rim and its function space's Dirichlet lists."""
    space = plate_function_space(ORDER)
    # The model manager derives these lists from the boundary conditions; driving the services
    # directly, we fill them in as the support prescribes.
    rim = support.condition("rim")
    for index in (PLATE_DEFLECTION, PLATE_ROTATION):
        if rim.fixes_component(index):
            space.components[index].dirichlet_boundaries.append("rim")
        if rim.fixes_tangential_component(index):
            space.components[index].dirichlet_tangential.append("rim")
    return SimDeck(
        name=f"circular plate, {support.name.lower()}",
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(
            formulation_type=PLATE.id,
            parameters=PlateParameters(E=2.1e11, nu=0.3, thickness=THICKNESS, pressure=PRESSURE),
        ),
        function_space=space,
        grid_spec=GridSpec(maxh=RADIUS / 4, curvature_order=ORDER),
        edge_laws=[rim],
    )


def solve(model, mesh):
    fes = BasisFactory.build_fespace(model.function_space, mesh, model.formulation.formulation_type)
    spec = build_spec_for(model.formulation.formulation_type)
    forms = spec.build(model, fes, EdgeLawDesk())
    forms.bilinear_form.Assemble()
    forms.linear_form.Assemble()
    solution = ngsolve.GridFunction(fes)
    inverse = forms.bilinear_form.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky")
    solution.vec.data = inverse * forms.linear_form.vec
    return solution, result_fields(model)(solution)


def closed_form(params, clamped):
    q, R, nu = params.pressure, RADIUS, params.nu
    D = params.E * params.thickness**3 / (12 * (1 - nu**2))
    shear = params.shear_correction * params.E / (2 * (1 + nu)) * params.thickness
    if clamped:
        return q * R**4 / (64 * D) + q * R**2 / (4 * shear), (1 + nu) * q * R**2 / 16
    return ((5 + nu) * q * R**4 / (64 * (1 + nu) * D) + q * R**2 / (4 * shear),
            (3 + nu) * q * R**2 / 16)


def main():
    disc = Circle((0, 0), RADIUS).Face()
    disc.edges.name = "rim"
    print(f"{'support':<22}{'w centre (mm)':>15}{'closed form':>13}{'M centre (N)':>15}"
          f"{'closed form':>13}")
    worst = 0.0
    for support in (PLATE_CLAMPED, PLATE_HARD_SIMPLE_SUPPORT):
        model = plate_model(support)
        mesh = GridFactory.build_mesh_from_geo2d(disc, model.grid_spec)
        solution, fields = solve(model, mesh)
        centre = mesh(0.0, 0.0)
        w = solution.components[PLATE_DEFLECTION](centre)
        m = fields["moment"](centre)[0]
        w_exact, m_exact = closed_form(model.formulation.parameters, support is PLATE_CLAMPED)
        print(f"{support.name:<22}{w * 1e3:>15.5f}{w_exact * 1e3:>13.5f}{m:>15.2f}{m_exact:>13.2f}")
        worst = max(worst, abs(w / w_exact - 1), abs(m / m_exact - 1))
    print(f"largest relative error {worst:.1e} (tolerance 1e-2)")
    return 0 if worst <= 1e-2 else 1


if __name__ == "__main__":
    sys.exit(main())
