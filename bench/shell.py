"""Benchmarks of the shell forms: the Scordelis-Lo roof built, assembled and solved at two mesh
sizes and two orders, with the deflection beside its reference (0.3024).

Run:  PYTHONPATH=src .venv/bin/python bench/shell.py       (or with an installed vantle)

Measurements for comparing builds and machines, not tests: nothing here passes or fails.
"""

import math

import ngsolve as ngs
from netgen.occ import X, ArcOfCircle, Pnt, Vec
from run import REPEATS, best_of, report

import vantle.physics  # noqa: F401  (registers the built-in formulations)
from vantle.enums import FemDimension
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import SHELL_UY, SHELL_UZ, ShellParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.shell import shell_function_space
from vantle.services.basis_factory import BasisFactory
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations import build_spec_for
from vantle.services.grid_factory import GridFactory

RADIUS, LENGTH, HALF_ANGLE = 25.0, 50.0, math.radians(40.0)


def roof():
    side = (RADIUS * math.sin(HALF_ANGLE), RADIUS * math.cos(HALF_ANGLE))
    arc = ArcOfCircle(Pnt(0, -side[0], side[1]), Pnt(0, 0, RADIUS), Pnt(0, side[0], side[1]))
    face = arc.Extrude(Vec(LENGTH, 0, 0))
    face.edges.Min(X).name = face.edges.Max(X).name = "end"
    return face


def roof_model(maxh, order):
    space = shell_function_space(order)
    for index in (SHELL_UY, SHELL_UZ):  # rigid diaphragms at the curved ends
        space.components[index].dirichlet_bboundaries = ["end"]
    return SimDeck(
        dimension=FemDimension.SHELL,
        formulation=PhysicsRecipe(
            formulation_type="shell",
            parameters=ShellParameters(E=4.32e8, nu=0.0, thickness=0.25, surface_force_z=-90.0),
        ),
        function_space=space,
        grid_spec=GridSpec(maxh=maxh, curvature_order=order),
    )


def bench_roof(maxh, order):
    model = roof_model(maxh, order)
    mesh = GridFactory.build_mesh_from_geo3d(roof(), model.grid_spec)
    fes = BasisFactory.build_fespace(model.function_space, mesh, "shell")
    spec = build_spec_for("shell")
    forms_s, forms = best_of(lambda: spec.build(model, fes, EdgeLawDesk()))

    def assemble():
        forms.bilinear_form.Assemble()
        forms.linear_form.Assemble()

    asm_s, _ = best_of(assemble)
    gf = ngs.GridFunction(fes)

    def solve():
        inverse = forms.bilinear_form.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky")
        gf.vec.data = inverse * forms.linear_form.vec

    solve_s, _ = best_of(solve)
    point = mesh(LENGTH / 2, RADIUS * math.sin(HALF_ANGLE), RADIUS * math.cos(HALF_ANGLE), ngs.BND)
    deflection = -gf.components[SHELL_UZ](point)
    label = f"shell roof (maxh {maxh}, order {order})"
    report(f"{label} forms", forms_s, f"{fes.ndof} DOFs")
    report(f"{label} assembly", asm_s)
    report(f"{label} factorise + solve", solve_s, f"deflection {deflection:.4f} (ref 0.3024)")


def main():
    print(f"{'case':<44}{'best of ' + str(REPEATS):>13}")
    for order in (3, 4):
        for maxh in (8.0, 3.0):
            bench_roof(maxh, order)


if __name__ == "__main__":
    main()
