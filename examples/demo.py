"""vantle demo: define a plate model and a modal study, store and restore them as JSON text,
then analyse a circular plate in bending against its closed-form answer.

Run with `bash scripts/demo`.
"""
import json

import plate_bending  # examples/plate_bending.py, beside this file

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, RegionKind, StudyType
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study import Study
from vantle.models.study_settings import ModalStudySettings
from vantle.physics import PLATE


def build_model() -> SimDeck:
    """A 2 m x 1 m steel plate, 10 mm thick, clamped on one edge and loaded along another."""
    space = BasisSpec(
        space_type=FunctionSpaceType.PRODUCT,
        components=[
            BasisSpec(FunctionSpaceType.H1, 3),  # deflection w
            BasisSpec(FunctionSpaceType.VECTOR_H1, 3),  # rotation theta
        ],
    )
    return SimDeck(
        name="Cantilever plate",
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(
            formulation_type=PLATE.id,
            parameters=PlateParameters(thickness=0.01, pressure=2.0e3),
            domain=(1,),
            domain_kind=RegionKind.FACE,
        ),
        function_space=space,
        grid_spec=GridSpec(maxh=0.1, region_maxh={"clamped": 0.05}, curvature_order=2),
        edge_laws=[
            EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="clamped", name="Clamped edge"),
            EdgeLaw(bc_type=EdgeLawType.NEUMANN, region=(2, 3), value=-150.0, name="Edge load"),
        ],
    )


def main() -> None:
    model = build_model()
    study = Study(
        name="First modes",
        study_type=StudyType.MODAL,
        parameters=ModalStudySettings(num_modes=6),
    )

    model_text = json.dumps(model.to_dict(), indent=2)
    study_text = json.dumps(study.to_dict(), indent=2)
    restored_model = SimDeck.from_dict(json.loads(model_text))
    restored_study = Study.from_dict(json.loads(study_text))

    print("Model definition as stored:")
    print(model_text)
    print("\nStudy as stored:")
    print(study_text)
    print("\nRestored model equals the original:", restored_model == model)
    print("Restored study equals the original:", restored_study == study)
    print("Boundary conditions:", [law.region_name(model.dimension) for law in restored_model.edge_laws])

    print("\nCircular plate under uniform pressure:")
    plate_bending.main()


if __name__ == "__main__":
    main()
