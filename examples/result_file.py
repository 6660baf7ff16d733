"""A result file: a clamped circular plate solved, stored, and read back from the file alone.

The plate (steel, R = 0.5 m, t = 20 mm, q = 10 kPa, clamped rim) is solved, and the model, its
curved mesh and the solution go into one HDF5 result file. The file is then listed and the model
rebuilt from it: mesh, function space and solution come back from the file, and the centre
deflection of the rebuilt solution is compared with the closed-form Mindlin value

    w = q R^4 / (64 D) + q R^2 / (4 kappa G t)

The script exits with status 1 when the value read back misses it by more than 0.5 %, or when
the stored DOF vector does not come back bit for bit.

Run:  python examples/result_file.py [path]
      (default: vantle-output/result_file/clamped_plate.h5 under the current folder, emptied first)
"""

import sys
from pathlib import Path

import ngsolve
import numpy as np
from netgen.occ import Circle

from vantle.enums import FemDimension, StudyType
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PLATE_DEFLECTION, PlateParameters
from vantle.models.run_outcome import StaticResult
from vantle.models.sim_deck import SimDeck
from vantle.models.study import Study
from vantle.physics.plate import PLATE, plate_function_space
from vantle.physics.supports import PLATE_CLAMPED
from vantle.services.basis_factory import BasisFactory
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations.registry import build_spec_for
from vantle.services.grid_factory import GridFactory
from vantle.services.outcome_vault import OutcomeVault, StoredStudy

from _output import output_folder

RADIUS, THICKNESS, PRESSURE, ORDER = 0.5, 0.02, 1.0e4, 3


def clamped_plate():
    space = plate_function_space(ORDER)
    # The model manager derives the Dirichlet lists from the conditions; here we fill them in.
    for component in space.components:
        component.dirichlet_boundaries.append("rim")
    return SimDeck(
        name="clamped plate",
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type=PLATE.id,
                                  parameters=PlateParameters(thickness=THICKNESS, pressure=PRESSURE)),
        function_space=space,
        grid_spec=GridSpec(maxh=RADIUS / 4, curvature_order=ORDER),
        edge_laws=[PLATE_CLAMPED.condition("rim")],
    )


def solve(model, mesh):
    fes = BasisFactory.build_fespace(model.function_space, mesh, model.formulation.formulation_type)
    forms = build_spec_for(PLATE.id).build(model, fes, EdgeLawDesk())
    forms.bilinear_form.Assemble()
    forms.linear_form.Assemble()
    solution = ngsolve.GridFunction(fes)
    solution.vec.data = forms.bilinear_form.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") \
        * forms.linear_form.vec
    residual = forms.linear_form.vec.CreateVector()
    residual.data = forms.linear_form.vec - forms.bilinear_form.mat * solution.vec
    residual = residual.FV().NumPy()
    return fes, StaticResult(gridfunction=solution,
                             residual_norm=float(np.linalg.norm(residual[list(fes.FreeDofs())])))


def closed_form(params):
    D = params.E * params.thickness**3 / (12 * (1 - params.nu**2))
    shear = params.shear_correction * params.E / (2 * (1 + params.nu)) * params.thickness
    return PRESSURE * RADIUS**4 / (64 * D) + PRESSURE * RADIUS**2 / (4 * shear)


def main(path):
    model = clamped_plate()
    disc = Circle((0, 0), RADIUS).Face()
    disc.edges.name = "rim"
    mesh = GridFactory.build_mesh_from_geo2d(disc, model.grid_spec)
    fes, result = solve(model, mesh)
    study = Study("pressure", StudyType.STATIC)
    OutcomeVault().save(path, model, mesh, fes, {"pressure": StoredStudy(study, result)})

    # Everything below comes from the file.
    vault = OutcomeVault()
    print(f"{path}: models {vault.list_models(path)}, meshes {vault.list_meshes(path)}")
    for key, info in vault.list_studies(path).items():
        print(f"  study {key!r}: {info.result_type.value}, {info.n_steps} step(s)")
    loaded = vault.load(path)
    stored = loaded.studies["pressure"].result
    same = np.array_equal(stored.gridfunction.vec.FV().NumPy(), result.gridfunction.vec.FV().NumPy())
    w = stored.gridfunction.components[PLATE_DEFLECTION](loaded.mesh(0.0, 0.0))
    exact = closed_form(loaded.sim_deck.formulation.parameters)
    error = abs(w - exact) / exact
    print(f"rebuilt: {loaded.mesh.ne} elements, {loaded.fes.ndof} DOFs, vector identical: {same}")
    print(f"centre deflection {w * 1e3:.5f} mm, closed form {exact * 1e3:.5f} mm "
          f"({error * 100:.3f} %), residual norm {stored.residual_norm:.2e}")
    return same and error < 5e-3


if __name__ == "__main__":
    ok = main(Path(sys.argv[1]) if len(sys.argv) > 1 else output_folder("result_file") / "clamped_plate.h5")
    sys.exit(0 if ok else 1)
