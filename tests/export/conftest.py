"""Small solved models of every formulation, and a result file holding some of them."""
import pytest
from netgen.occ import Box, Rectangle, X, Y, Z

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, PlaneMode, StudyType
from vantle.facades.plate_desk import PlateDesk
from vantle.facades.shell_desk import ShellDesk
from vantle.facades.sound_desk import SoundDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import CustomParameters, ElasticSolidParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study import Study
from vantle.models.study_settings import (
    FrequencySweepStudySettings,
    ModalStudySettings,
    StaticStudySettings,
)
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.mode_finder import ModeFinder
from vantle.services.outcome_vault import OutcomeVault, StoredModel, StoredStudy
from vantle.services.steady_runner import SteadyRunner

PLATE_MODES = 3
DUCT_FREQUENCIES = [150.0, 300.0]


def square():
    face = Rectangle(1, 1).Face()
    face.edges.name = "rim"
    return face


def sheet():
    """The unit square as a surface in space (the bottom face of the unit cube)."""
    face = Box((0, 0, 0), (1, 1, 1)).faces.Min(Z)
    face.edges.name = "rim"
    return face


def duct():
    face = Rectangle(1.0, 0.2).Face()
    face.edges.Min(X).name, face.edges.Max(X).name = "inlet", "outlet"
    face.edges.Min(Y).name = face.edges.Max(Y).name = "wall"
    return face


def strip():
    face = Rectangle(2.0, 0.2).Face()
    face.edges.Min(X).name, face.edges.Max(X).name = "left", "right"
    return face


def models():
    plate = (PlateDesk("plate", thickness=0.01, order=3, grid_spec=GridSpec(maxh=0.25))
             .set_pressure(1e3).hard_simply_support("rim").build())
    sound = (SoundDesk("duct", FemDimension.DIM_2D, 343.0, 1.225, order=3, grid_spec=GridSpec(maxh=0.1))
             .add_sound_soft_wall("inlet", 1.0).add_sound_hard_wall("wall")
             .add_impedance_boundary("outlet", 1.225 * 343.0).build())
    solid = SimDeck(
        name="strip", dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type="elastic_solid",
                                  parameters=ElasticSolidParameters(plane_mode=PlaneMode.PLANE_STRESS)),
        function_space=BasisSpec(space_type=FunctionSpaceType.VECTOR_H1, order=2),
        grid_spec=GridSpec(maxh=0.1),
        edge_laws=[EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="left"),
                   EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="right", vector_value=(0.0, -1.0e4))])
    custom = SimDeck(
        name="poisson", dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(parameters=CustomParameters(), custom_bilinear_form="grad(u)*grad(v)*dx",
                                  custom_linear_form="1*v*dx"),
        function_space=BasisSpec(order=2), grid_spec=GridSpec(maxh=0.25),
        edge_laws=[EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="rim")])
    shell = (ShellDesk("sheet", thickness=0.01, order=2, grid_spec=GridSpec(maxh=0.5, curvature_order=2))
             .set_pressure(100.0).clamp("rim").build())
    return {"plate": (plate, square()), "duct": (sound, duct()), "strip": (solid, strip()),
            "poisson": (custom, square()), "sheet": (shell, sheet())}


@pytest.fixture(scope="session")
def solved():
    """name -> (managed model, {study key: result}) for a plate (static and modes), a duct
    (sweep), a plane-stress strip, a custom Poisson problem and a clamped flat shell (static)."""
    keeper = DeckKeeper()
    out = {}
    for name, (model, geometry) in models().items():
        managed = keeper.build_model(model, geo=geometry)
        assert managed is not None, name
        results = {}
        if name == "duct":
            results["sweep"] = HarmonicScanner().solve(
                managed.sim_deck, managed.fes, FrequencySweepStudySettings(frequencies=DUCT_FREQUENCIES))
        else:
            results["static"] = SteadyRunner().solve(managed.fes, managed.assembled_forms, StaticStudySettings())
        if name == "plate":
            results["modes"] = ModeFinder().solve(managed.sim_deck, managed.fes, managed.assembled_forms,
                                                  ModalStudySettings(num_modes=PLATE_MODES))
        assert all(result is not None for result in results.values()), name
        out[name] = (managed, results)
    return out


STUDY_TYPES = {"static": StudyType.STATIC, "modes": StudyType.MODAL, "sweep": StudyType.FREQUENCY_SWEEP}


def _study_record(key, result):
    settings = {"static": StaticStudySettings(), "modes": ModalStudySettings(num_modes=PLATE_MODES),
                "sweep": FrequencySweepStudySettings(frequencies=DUCT_FREQUENCIES)}[key]
    return StoredStudy(study=Study(name=key, study_type=STUDY_TYPES[key], parameters=settings), result=result)


@pytest.fixture(scope="session")
def result_file(solved, tmp_path_factory):
    """A result file with the plate (static, modes) and the duct (sweep), each on its own mesh."""
    path = tmp_path_factory.mktemp("results") / "project.h5"
    meshes, stored = {}, {}
    for name in ("plate", "duct"):
        managed, results = solved[name]
        meshes[name] = managed.mesh
        stored[name] = StoredModel(sim_deck=managed.sim_deck, fes=managed.fes, mesh_key=name,
                                   studies={key: _study_record(key, r) for key, r in results.items()})
    OutcomeVault().save_models(path, meshes, stored)
    return path


@pytest.fixture(scope="session")
def study_record():
    """study_record(key, result): the StoredStudy of a result under "static", "modes" or "sweep"."""
    return _study_record


@pytest.fixture(scope="session")
def duct_frequencies():
    return list(DUCT_FREQUENCIES)


@pytest.fixture(scope="session")
def plate_modes():
    return PLATE_MODES
