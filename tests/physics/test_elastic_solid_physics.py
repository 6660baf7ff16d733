import subprocess
import sys

import pytest

from vantle.enums import FemDimension, FunctionSpaceType, PlaneMode, StudyType
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import ElasticSolidParameters, ShellParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.base import is_registered, physics_for
from vantle.physics.elastic_solid import ELASTIC_SOLID, _check

YOUNG = "Linear elasticity requires Young's modulus E > 0"
POISSON = "Linear elasticity requires Poisson's ratio nu in (-1, 0.5)"
DENSITY = "Linear elasticity requires density > 0"
PLANE_STRESS = "Plane stress applies to 2D models only"
BODY_FORCE_Z = "A 2D model has no z direction: body_force_z must be 0"


def solid_model(dimension=FemDimension.DIM_3D, **params):
    parameters = params.pop("parameters", None) or ElasticSolidParameters(**params)
    return SimDeck(dimension=dimension,
                   formulation=PhysicsRecipe(formulation_type="elastic_solid", parameters=parameters))


def test_record_is_registered_with_its_fields():
    assert is_registered("elastic_solid") and physics_for("elastic_solid") is ELASTIC_SOLID
    assert ELASTIC_SOLID.id == "elastic_solid"
    assert ELASTIC_SOLID.parameters_class is ElasticSolidParameters
    assert ELASTIC_SOLID.default_function_space == FunctionSpaceType.VECTOR_H1
    assert ELASTIC_SOLID.is_vector_valued and ELASTIC_SOLID.structural
    assert ELASTIC_SOLID.studies == {StudyType.STATIC, StudyType.MODAL, StudyType.FREQUENCY_SWEEP}
    assert ELASTIC_SOLID.check is _check
    assert ELASTIC_SOLID.forms == "vantle.services.formulations.elastic_solid"
    # What the record does not pass keeps the registry's defaults.
    assert ELASTIC_SOLID.dimensions == {FemDimension.DIM_2D, FemDimension.DIM_3D}
    assert not ELASTIC_SOLID.is_complex and not ELASTIC_SOLID.user_form
    assert not ELASTIC_SOLID.weak_tangential_supports
    assert ELASTIC_SOLID.space_builder is None and ELASTIC_SOLID.min_order is None
    assert ELASTIC_SOLID.default_order is None
    assert ELASTIC_SOLID.supports == () and ELASTIC_SOLID.component_names == ()


def test_physics_package_exposes_the_record():
    import vantle.physics as physics

    assert physics.ELASTIC_SOLID is ELASTIC_SOLID
    assert "ELASTIC_SOLID" in physics.__all__


def test_loading_registers_without_the_model_or_the_forms_module():
    code = (
        "import sys\n"
        "import vantle.physics.elastic_solid as m\n"
        "from vantle.physics.base import physics_for\n"
        "assert physics_for('elastic_solid') is m.ELASTIC_SOLID\n"
        "assert 'vantle.models.sim_deck' not in sys.modules\n"
        "assert 'vantle.services.formulations.elastic_solid' not in sys.modules\n"
        "print(m.__doc__)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Linear elasticity: small-strain solids (3D) and plane strain/stress bodies (2D).\n"


@pytest.mark.parametrize(
    "dimension, params, messages",
    [
        (FemDimension.DIM_3D, {}, []),
        (FemDimension.DIM_2D, {}, []),
        (FemDimension.DIM_3D, {"E": 0.0}, [YOUNG]),
        (FemDimension.DIM_3D, {"E": -1}, [YOUNG]),
        (FemDimension.DIM_3D, {"nu": -1.0}, [POISSON]),
        (FemDimension.DIM_3D, {"nu": 0.5}, [POISSON]),
        (FemDimension.DIM_3D, {"nu": 0.49}, []),
        (FemDimension.DIM_3D, {"nu": -0.99}, []),
        (FemDimension.DIM_3D, {"density": 0.0}, [DENSITY]),
        (FemDimension.DIM_3D, {"plane_mode": PlaneMode.PLANE_STRESS}, [PLANE_STRESS]),
        (FemDimension.DIM_2D, {"plane_mode": PlaneMode.PLANE_STRESS}, []),
        (FemDimension.DIM_2D, {"body_force_z": 9.81}, [BODY_FORCE_Z]),
        (FemDimension.DIM_3D, {"body_force_z": -9.81}, []),
        (FemDimension.DIM_2D, {"body_force_x": 1.0, "body_force_y": -2.0}, []),
        (FemDimension.SHELL, {"plane_mode": PlaneMode.PLANE_STRESS, "body_force_z": 1.0}, []),
        (FemDimension.DIM_3D, {"E": 0.0, "nu": 0.5, "density": 0.0, "plane_mode": PlaneMode.PLANE_STRESS},
         [YOUNG, POISSON, DENSITY, PLANE_STRESS]),
        (FemDimension.DIM_2D, {"E": -5.0, "nu": 0.7, "density": -1.0, "plane_mode": "plane_stress",
                               "body_force_z": 1}, [YOUNG, POISSON, DENSITY, BODY_FORCE_Z]),
    ],
)
def test_check_messages_in_order(dimension, params, messages):
    model = solid_model(dimension, **params)
    assert _check(model) == messages
    assert _check(model=model) == messages
    assert ELASTIC_SOLID.validate(model) == messages


def test_check_ignores_other_parameters_and_accepts_subclasses():
    assert _check(solid_model(parameters=ShellParameters(E=-1.0, nu=3.0))) == []

    class Steel(ElasticSolidParameters):
        pass

    assert _check(solid_model(parameters=Steel(E=0.0))) == [YOUNG]


def test_a_periodic_condition_is_refused_rather_than_dropped():
    # No elastic-solid form couples periodic regions: solving would silently ignore the pairing.
    from vantle.enums import EdgeLawType
    from vantle.models.edge_law import EdgeLaw

    model = solid_model()
    model.edge_laws = [EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="f1"),
                       EdgeLaw(bc_type=EdgeLawType.PERIODIC, region="f2", periodic_partner_region="f3"),
                       EdgeLaw(bc_type=EdgeLawType.PERIODIC, region="f4", periodic_partner_region="f5")]
    assert _check(model) == ["The ELASTIC_SOLID formulation does not support PERIODIC conditions"]


def test_check_leaves_the_model_unchanged():
    model = solid_model(FemDimension.DIM_2D, E=0.0, body_force_z=1.0)
    before = model.to_dict()
    _check(model)
    assert model.to_dict() == before


@pytest.mark.parametrize(
    "model, error",
    [
        (solid_model(E=None), TypeError),
        (solid_model(nu="0.3"), TypeError),
        (object(), AttributeError),
    ],
)
def test_check_passes_the_hosts_errors(model, error):
    with pytest.raises(error):
        _check(model)
