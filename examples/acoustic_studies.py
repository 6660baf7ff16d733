"""Static, modal and frequency-sweep studies of an air-filled duct, through the solve services.

The duct is 1 m long and 0.2 m high; its answers are one-dimensional and known in closed form:
- static: p = 0 at the inlet, p = 1 at the outlet, a source s: p(x) = x + s x (1 - x) / 2;
- modal: p = 0 at both ends: f_n = n c / (2 L);
- sweep: a normal velocity drive g at the inlet, a rigid outlet: p(L) = g / (k sin kL).

Run:  PYTHONPATH=src .venv/bin/python examples/acoustic_studies.py   (exits 1 if an answer is off)
"""

import math
import sys

import ngsolve as ngs
from netgen.occ import OCCGeometry, Rectangle, X

from vantle.enums import EdgeLawType, FemDimension
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import (
    FrequencySweepStudySettings,
    ModalStudySettings,
    StaticStudySettings,
)
from vantle.services.equation_builder import EquationBuilder
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.mode_finder import ModeFinder
from vantle.services.steady_runner import SteadyRunner

LENGTH, SPEED, SOURCE, DRIVE = 1.0, 343.0, 4.0, 1.0

face = Rectangle(LENGTH, 0.2).Face()
face.edges.Min(X).name = "inlet"
face.edges.Max(X).name = "outlet"
mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.05))


def duct(*edge_laws, source=0.0):
    return SimDeck(
        name="duct",
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type="helmholtz",
                                  parameters=HelmholtzParameters(source=source, wave_speed=SPEED)),
        edge_laws=list(edge_laws),
    )


def dirichlet(region, value=0.0):
    return EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region=region, value=value)


rows = []  # (study, quantity, computed, closed form)

# Static: the outlet value goes in through the Dirichlet lift.
model = duct(dirichlet("inlet"), dirichlet("outlet", 1.0), source=SOURCE)
fes = ngs.H1(mesh, order=2, dirichlet="inlet|outlet")
static = SteadyRunner().solve(fes, EquationBuilder().build_forms(model, fes), StaticStudySettings())
for x in (0.25, 0.5):
    rows.append(("static", f"p({x})", static.gridfunction(mesh(x, 0.1)),
                 x + SOURCE * x * (1 - x) / 2))

# Modal: both ends open (p = 0).
model = duct(dirichlet("inlet"), dirichlet("outlet"))
fes = ngs.H1(mesh, order=3, dirichlet="inlet|outlet")
modes = ModeFinder().solve(model, fes, EquationBuilder().build_forms(model, fes),
                           ModalStudySettings(num_modes=3))
for n, eigenvalue in enumerate(modes.eigenvalues, start=1):
    rows.append(("modal", f"f{n} [Hz]", math.sqrt(eigenvalue) / (2 * math.pi),
                 n * SPEED / (2 * LENGTH)))

# Sweep: a velocity drive at the inlet (the Neumann value is the outward derivative), rigid outlet.
model = duct(EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="inlet", value=-DRIVE))
fes = ngs.H1(mesh, order=3)
frequencies = [50.0, 100.0, 150.0, 250.0]
sweep = HarmonicScanner().solve(model, fes, FrequencySweepStudySettings(frequencies=frequencies))
for frequency, point in zip(sweep.frequencies, sweep.results):
    k = 2 * math.pi * frequency / SPEED
    rows.append(("sweep", f"p(L) at {frequency:g} Hz", point.gridfunction(mesh(LENGTH, 0.1)),
                 DRIVE / (k * math.sin(k * LENGTH))))

worst = 0.0
print(f"{'study':<8}{'quantity':<20}{'computed':>16}{'closed form':>16}{'rel. error':>12}")
for study, quantity, computed, exact in rows:
    error = abs(computed - exact) / abs(exact)
    worst = max(worst, error)
    print(f"{study:<8}{quantity:<20}{computed:>16.8g}{exact:>16.8g}{error:>12.1e}")

if worst > 1e-3:
    print(f"FAILED: largest relative error {worst:.1e} exceeds 1e-3")
    sys.exit(1)
print(f"all answers within {worst:.1e} of the closed forms")
