"""The Helmholtz physics record and its model check."""
import pytest

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, StudyType
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters, PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.base import physics_for
from vantle.physics.helmholtz import HELMHOLTZ, helmholtz_function_space


def test_record_is_registered_complex_and_names_its_forms():
    assert physics_for("helmholtz") is HELMHOLTZ
    assert HELMHOLTZ.is_complex is True
    assert HELMHOLTZ.parameters_class is HelmholtzParameters
    assert HELMHOLTZ.forms == "vantle.services.formulations.helmholtz"
    assert HELMHOLTZ.studies == {StudyType.STATIC, StudyType.MODAL, StudyType.FREQUENCY_SWEEP}
    assert HELMHOLTZ.dimensions == {FemDimension.DIM_2D, FemDimension.DIM_3D}


def test_space_builder_gives_a_complex_h1_pressure():
    assert helmholtz_function_space() == BasisSpec(space_type=FunctionSpaceType.H1, order=2, is_complex=True)
    assert HELMHOLTZ.space_builder(3, False) == BasisSpec(space_type=FunctionSpaceType.H1, order=3)


def model(params=None, space=None, edge_laws=()):
    return SimDeck(
        formulation=PhysicsRecipe(formulation_type="helmholtz", parameters=params or HelmholtzParameters()),
        function_space=space or helmholtz_function_space(),
        edge_laws=list(edge_laws),
    )


@pytest.mark.parametrize(
    "deck, messages",
    [
        (model(), []),
        (model(params=PlateParameters(), space=BasisSpec(order=0)), []),
        (model(params=HelmholtzParameters(wave_speed=0.0)), ["Helmholtz requires wave_speed > 0"]),
        (
            model(space=BasisSpec(space_type=FunctionSpaceType.VECTOR_H1)),
            ["The HELMHOLTZ formulation needs an H1 function space (the pressure)"],
        ),
        (model(space=BasisSpec(order=0)), ["The HELMHOLTZ formulation needs order >= 1"]),
        (
            model(edge_laws=[EdgeLaw(bc_type=EdgeLawType.PERIODIC)] * 2 + [EdgeLaw(bc_type=EdgeLawType.ROBIN)]),
            ["The HELMHOLTZ formulation does not support PERIODIC conditions"],
        ),
    ],
    ids=["valid", "other physics", "wave speed", "space type", "order", "periodic"],
)
def test_check(deck, messages):
    assert HELMHOLTZ.validate(deck) == messages
