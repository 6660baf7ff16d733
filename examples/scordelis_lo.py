"""The Scordelis-Lo roof: a classic test of curved shells for membrane and shear locking.

A cylindrical concrete roof (radius 25, length 50, an 80 degree arc, thickness 0.25,
E = 4.32e8, nu = 0) carries its self weight, 90 per unit area, and rests on rigid diaphragms at
its curved ends; its straight edges are free. The vertical deflection at the middle of a free
edge is 0.3024 (the reference of the shell literature). The shell is solved at order 3 on a
coarse mesh curved to that order; the script exits with status 1 if the deflection misses the
reference by more than 2 %.

Run:  python examples/scordelis_lo.py
"""

import math
import sys

import ngsolve
from netgen.occ import X, ArcOfCircle, Pnt, Vec

from vantle.enums import FemDimension
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import SHELL_UZ, ShellParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.shell import SHELL, shell_function_space
from vantle.physics.supports import shell_rigid_diaphragm
from vantle.services.basis_factory import BasisFactory
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations.registry import build_spec_for
from vantle.services.grid_factory import GridFactory

RADIUS, LENGTH, HALF_ANGLE = 25.0, 50.0, math.radians(40.0)
REFERENCE = 0.3024
ORDER = 3


def roof():
    """The roof's mid-surface: the arc in the plane x = 0 swept along x; its curved ends 'end'."""
    side = (RADIUS * math.sin(HALF_ANGLE), RADIUS * math.cos(HALF_ANGLE))
    arc = ArcOfCircle(Pnt(0, -side[0], side[1]), Pnt(0, 0, RADIUS), Pnt(0, side[0], side[1]))
    face = arc.Extrude(Vec(LENGTH, 0, 0))
    face.edges.Min(X).name = face.edges.Max(X).name = "end"
    # The diaphragms leave the roof free to slide along x; fixing ux at one corner takes away that
    # rigid motion and changes nothing else, since the load has no x part.
    face.vertices.Min(X).name = "anchor"
    return face


def roof_model():
    diaphragm = shell_rigid_diaphragm("x").condition("end")
    space = shell_function_space(ORDER)
    # The model manager derives these lists from the boundary conditions; driving the services
    # directly, we fill them in as the support prescribes (the ends are edges of the surface).
    for index, component in enumerate(space.components):
        if diaphragm.fixes_component(index):
            component.dirichlet_bboundaries.append("end")
    space.components[0].dirichlet_bbboundaries.append("anchor")  # a point: codimension 3
    return SimDeck(
        name="Scordelis-Lo roof",
        dimension=FemDimension.SHELL,
        formulation=PhysicsRecipe(
            formulation_type=SHELL.id,
            parameters=ShellParameters(E=4.32e8, nu=0.0, thickness=0.25, surface_force_z=-90.0),
        ),
        function_space=space,
        grid_spec=GridSpec(maxh=8.0, curvature_order=ORDER),
        edge_laws=[diaphragm],
    )


def main():
    model = roof_model()
    problems = SHELL.check(model)
    if problems:
        sys.exit("; ".join(problems))
    mesh = GridFactory.build_mesh_from_geo3d(roof(), model.grid_spec)
    fes = BasisFactory.build_fespace(model.function_space, mesh, SHELL.id)
    forms = build_spec_for(SHELL.id).build(model, fes, EdgeLawDesk())
    forms.bilinear_form.Assemble()
    forms.linear_form.Assemble()
    solution = ngsolve.GridFunction(fes)
    inverse = forms.bilinear_form.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky")
    solution.vec.data = inverse * forms.linear_form.vec

    edge_middle = mesh(LENGTH / 2, RADIUS * math.sin(HALF_ANGLE), RADIUS * math.cos(HALF_ANGLE),
                       ngsolve.BND)
    deflection = -solution.components[SHELL_UZ](edge_middle)
    error = deflection / REFERENCE - 1
    print(f"Scordelis-Lo roof, order {ORDER}, {fes.ndof} unknowns")
    print(f"vertical deflection at the middle of the free edge: {deflection:.4f} "
          f"(reference {REFERENCE}, {100 * error:+.2f} %)")
    if abs(error) > 0.02:
        sys.exit(1)


if __name__ == "__main__":
    main()
