"""Benchmarks of the pipeline stages built so far: records, meshing, spaces, forms and assembly,
then the comparisons of the whole pipeline with plain NGSolve and with scikit-fem.

Run:  PYTHONPATH=src .venv/bin/python bench/run.py [--skip-comparisons]   (or with an installed vantle)

Each case runs a few times; the best wall time is printed with the problem size. The comparisons
(bench/pipeline.py, bench/skfem_helmholtz.py, which also run alone) end in one table of every
ratio. bench/solvers.py, bench/shell.py and bench/vault.py print their own figures and run alone.
Everything runs on one thread (see bench/stages.py). These are measurements for comparing builds
and machines, not tests: nothing here passes or fails.
"""

import stages  # noqa: I001  (first: it pins the BLAS threads before NumPy loads)

import argparse
import json
import math
import time

import ngsolve as ngs
from netgen.occ import Circle, OCCGeometry, Rectangle, X

import vantle.physics  # noqa: F401  (registers the built-in formulations)
from vantle.enums import EdgeLawType, FemDimension
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters, PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.plate import plate_function_space
from vantle.physics.supports import PLATE_CLAMPED
from vantle.services.basis_factory import BasisFactory
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations import build_spec_for
from vantle.services.grid_factory import GridFactory

REPEATS = 3


def best_of(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def report(name, seconds, size=""):
    print(f"{name:<44}{seconds * 1e3:>10.1f} ms   {size}")


def bench_records():
    model = SimDeck(
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type="plate", parameters=PlateParameters()),
        function_space=plate_function_space(3),
        edge_laws=[EdgeLaw(region=f"e{i}", value=float(i)) for i in range(20)],
    )

    def round_trips():
        for _ in range(200):
            SimDeck.from_dict(json.loads(json.dumps(model.to_dict())))

    seconds, _ = best_of(round_trips)
    report("model JSON round trip x200 (20 conditions)", seconds)


def plate_model(maxh):
    space = plate_function_space(3)
    for component in space.components:
        component.dirichlet_boundaries.append("rim")
    return SimDeck(
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type="plate", parameters=PlateParameters(pressure=1e4)),
        function_space=space,
        grid_spec=GridSpec(maxh=maxh, curvature_order=3),
        edge_laws=[PLATE_CLAMPED.condition("rim")],
    )


def bench_plate(maxh):
    disc = Circle((0, 0), 0.5).Face()
    disc.edges.name = "rim"
    model = plate_model(maxh)
    mesh_s, mesh = best_of(lambda: GridFactory.build_mesh_from_geo2d(disc, model.grid_spec))
    space_s, fes = best_of(lambda: BasisFactory.build_fespace(model.function_space, mesh, "plate"))
    spec = build_spec_for("plate")
    forms_s, forms = best_of(lambda: spec.build(model, fes, EdgeLawDesk()))

    def assemble():
        forms.bilinear_form.Assemble()
        forms.linear_form.Assemble()

    asm_s, _ = best_of(assemble)

    def solve():
        gf = ngs.GridFunction(fes)
        gf.vec.data = (
            forms.bilinear_form.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") * forms.linear_form.vec
        )
        return gf

    solve_s, _ = best_of(solve)
    size = f"{mesh.ne} elements, {fes.ndof} DOFs"
    report(f"plate mesh (maxh {maxh})", mesh_s, size)
    report("plate space", space_s)
    report("plate forms (unassembled)", forms_s)
    report("plate assembly", asm_s)
    report("plate factorise + solve (sparsecholesky)", solve_s)


def bench_helmholtz_sweep(maxh):
    face = Rectangle(2.0, 0.5).Face()
    face.edges.Min(X).name = "inlet"
    face.edges.Max(X).name = "outlet"
    mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=maxh))
    model = SimDeck(
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type="helmholtz", parameters=HelmholtzParameters()),
        edge_laws=[
            EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="inlet", value=1.0),
            EdgeLaw(bc_type=EdgeLawType.ROBIN, region="outlet", robin_coefficient_per_omega=1j / 343.0),
        ],
    )
    fes = ngs.H1(mesh, order=3, complex=True)
    spec = build_spec_for("helmholtz")
    forms_s, forms = best_of(lambda: spec.build_sweep(model, fes, EdgeLawDesk()))

    def assemble():
        forms.constant_bilinear_form.Assemble()
        for term in forms.terms:
            term.form.Assemble()

    asm_s, _ = best_of(assemble)
    omegas = [2 * math.pi * f for f in range(50, 550, 50)]

    def sweep():
        base = forms.constant_bilinear_form.mat
        for omega in omegas:
            combined = base.CreateMatrix()
            combined.AsVector().data = base.AsVector()
            for term in forms.terms:
                combined.AsVector().data += complex(term.coefficient_fn(omega)) * term.form.mat.AsVector()
            combined.Inverse(fes.FreeDofs(), inverse="umfpack")

    sweep_s, _ = best_of(sweep)
    report(f"helmholtz sweep forms (maxh {maxh})", forms_s, f"{fes.ndof} DOFs, {len(forms.terms)} terms")
    report("helmholtz sweep assembly", asm_s)
    report(f"helmholtz combine + factorise x{len(omegas)}", sweep_s)


def ratio_table():
    """Every ratio of the comparisons in one table: vantle's time over the other side's."""
    import pipeline
    import skfem_helmholtz

    rows = [[case, "NGSolve script", *rest] for case, *rest in stages.cells(pipeline.compare())]
    if skfem_helmholtz.skfem is None:
        print("scikit-fem is not installed (the `bench` extra): no Helmholtz comparison")
    else:
        rows += [[case, "scikit-fem", *rest]
                 for case, *rest in stages.cells(skfem_helmholtz.compare())]
    print()
    stages.print_table(
        "Ratios, best of 5 (plate) and 3 (Helmholtz) runs (seconds; ratio = vantle / the other side)",
        ["case", "against", "vantle", "other", "ratio"], rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--skip-comparisons", action="store_true",
                        help="only the stage benchmarks (the comparisons take a few minutes)")
    args = parser.parse_args()
    print(f"{'case':<44}{'best of ' + str(REPEATS):>13}")
    bench_records()
    for maxh in (0.1, 0.04):
        bench_plate(maxh)
    for maxh in (0.05, 0.02):
        bench_helmholtz_sweep(maxh)
    if not args.skip_comparisons:
        ratio_table()


if __name__ == "__main__":
    main()
