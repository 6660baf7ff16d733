"""A definition edited after it was validated, handed straight to a service: a value NGSolve cannot
multiply is refused through the service's failure path (None and its ERROR line) before any form
is built from it. Each case killed the host inside NGSolve's multiplication once, so each runs in
a child interpreter."""
import json

import pytest

from vantle.enums import EdgeLawType, FemDimension
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.plate import plate_function_space
from vantle.services.deck_auditor import DeckAuditor

CHILD = """
import json, logging
import ngsolve as ngs
from netgen.occ import OCCGeometry, Rectangle, X, Y
from vantle.enums import EdgeLawType, FemDimension
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters, PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import FrequencySweepStudySettings, ModalStudySettings
from vantle.physics.plate import plate_function_space
from vantle.services.basis_factory import BasisFactory
from vantle.services.deck_auditor import DeckAuditor
from vantle.services.equation_builder import EquationBuilder
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.mode_finder import ModeFinder

errors = []

class Keep(logging.Handler):
    def emit(self, record):
        errors.append([record.name, record.getMessage()])

logging.getLogger("vantle").addHandler(Keep(level=logging.ERROR))

face = Rectangle(1, 1).Face()
face.edges.Min(X).name, face.edges.Max(X).name = "left", "right"
face.edges.Min(Y).name, face.edges.Max(Y).name = "bottom", "top"
mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.5))
law = lambda kind, **fields: EdgeLaw(bc_type=EdgeLawType[kind], **fields)
if FORMULATION == "plate":
    model = SimDeck(dimension=FemDimension.DIM_2D, function_space=plate_function_space(2),
                    formulation=PhysicsRecipe(formulation_type="plate",
                                              parameters=PlateParameters(pressure=1.0)),
                    edge_laws=[law("DIRICHLET", region="left"),
                               law("NEUMANN", region="right", value=2.0)])
else:
    model = SimDeck(dimension=FemDimension.DIM_2D, function_space=BasisSpec(is_complex=True),
                    formulation=PhysicsRecipe(formulation_type="helmholtz",
                                              parameters=HelmholtzParameters(source=1.0)),
                    edge_laws=[law("DIRICHLET", region="left"),
                               law("NEUMANN", region="top", value=0.5),
                               law("VELOCITY", region="right", value=1.0),
                               law("POINT_SOURCE", vector_value=(0.5, 0.5), value=1.0)])
DeckAuditor.sync_dirichlet_boundaries(model)
assert DeckAuditor.validate(model) == []
fes = BasisFactory.build_fespace(model.function_space, mesh, FORMULATION)
forms = EquationBuilder().build_forms(model, fes)
assert forms is not None
exec("model." + EDIT)
if SERVICE == "forms":
    result = EquationBuilder().build_forms(model, fes)
elif SERVICE == "sweep forms":
    result = EquationBuilder().build_harmonic_sweep_forms(model, fes)
elif SERVICE == "modal":
    result = ModeFinder().solve(model, fes, forms, ModalStudySettings(num_modes=2))
else:
    result = HarmonicScanner().solve(model, fes, FrequencySweepStudySettings(frequencies=[50.0]))
print(json.dumps([result is None, errors]))
"""

FINITE = " must be a finite number, got "
BUILDER, MODES, SCANNER = ("vantle.services." + name
                           for name in ("equation_builder", "mode_finder", "harmonic_scanner"))


def sweep_failure(problem):
    return [[BUILDER, "Error building harmonic sweep forms for helmholtz: " + problem],
            [SCANNER, "Error building harmonic sweep forms for HelmholtzParameters"]]


@pytest.mark.parametrize(
    "formulation, service, edit, lines",
    [
        ("plate", "modal", "formulation.parameters.density = None",
         [[MODES, "Error solving eigenproblem: Formulation 'plate' parameter density" + FINITE
           + "None"]]),
        ("plate", "forms", "formulation.parameters.E = float('nan')",
         [[BUILDER, "Error building forms for plate: Formulation 'plate' parameter E" + FINITE
           + "nan"]]),
        ("plate", "sweep forms", "edge_laws[1].value = None",
         [[BUILDER, "Error building harmonic sweep forms for plate: Boundary condition on region "
           "'right': value" + FINITE + "None"]]),
        ("helmholtz", "forms", "edge_laws[1].value = None",
         [[BUILDER, "Error building forms for helmholtz: Boundary condition on region 'top': "
           "value" + FINITE + "None"]]),
        ("helmholtz", "sweep", "formulation.parameters.source = None",
         sweep_failure("Formulation 'helmholtz' parameter source" + FINITE + "None")),
        ("helmholtz", "sweep", "edge_laws[2].value = None",
         sweep_failure("Velocity boundary condition on region 'right' needs a finite real value "
                       "(density * normal velocity), got None")),
        ("helmholtz", "sweep", "edge_laws[3].value = None",
         sweep_failure("Point source at (0.5, 0.5) needs a finite real value "
                       "(density * volume velocity), got None")),
    ],
    ids=["modal density None", "forms E nan", "sweep forms Neumann None", "forms Neumann None",
         "sweep source None", "sweep velocity None", "sweep point source None"],
)
def test_a_value_no_form_can_multiply_is_a_failure_not_a_crash(run_child, formulation, service,
                                                               edit, lines):
    settings = f"FORMULATION, SERVICE, EDIT = {formulation!r}, {service!r}, {edit!r}\n"
    result_is_none, errors = json.loads(run_child(settings + CHILD).splitlines()[-1])
    assert result_is_none
    assert errors == lines


def test_value_problems_are_the_value_messages_of_validate():
    laws = [EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="rim", value=None),
            EdgeLaw(bc_type=EdgeLawType.PRESSURE, region="rim", value=None)]
    model = SimDeck(dimension=FemDimension.DIM_2D, function_space=plate_function_space(2),
                    grid_spec=GridSpec(maxh=0),
                    formulation=PhysicsRecipe(formulation_type="plate",
                                              parameters=PlateParameters(E=None)),
                    edge_laws=laws)
    values = ["Boundary condition on region 'rim': value" + FINITE + "None",
              "PRESSURE boundary condition on region 'rim' has value None, which is not a finite "
              "number",
              "Formulation 'plate' parameter E" + FINITE + "None"]
    assert DeckAuditor.value_problems(model) == values
    assert DeckAuditor.validate(model) == [
        values[0],
        "PRESSURE boundary condition on region 'rim': the 'plate' formulation takes no normal "
        "pressure (the elastic solid and the shell do)",
        *values[1:], "GridSpec requires maxh > 0"]
    laws[0].value = laws[1].value = 1.0
    model.formulation.parameters.E = 2e11
    assert DeckAuditor.value_problems(model) == []
