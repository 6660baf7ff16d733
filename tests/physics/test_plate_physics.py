import pytest

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, StudyType
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PLATE_MIN_ORDER, PlateParameters, ShellParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.base import is_registered, physics_for
from vantle.physics.plate import PLATE, PLATE_DEFAULT_ORDER, _check, plate_function_space
from vantle.physics.supports import (
    PLATE_CLAMPED,
    PLATE_HARD_SIMPLE_SUPPORT,
    PLATE_SIMPLY_SUPPORTED,
    component_names,
    support_of,
    supports,
)

PRODUCT_MESSAGE = (
    "The PLATE formulation needs a PRODUCT function space of an H1 deflection and a "
    "VECTOR_H1 rotation (w, theta)"
)


def plate_model(params=None, space=None, edge_laws=()):
    return SimDeck(
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type="plate", parameters=params or PlateParameters()),
        function_space=space or plate_function_space(3),
        edge_laws=list(edge_laws),
    )


def test_plate_record_is_registered_with_its_fields():
    assert is_registered("plate")
    assert physics_for("plate") is PLATE
    assert PLATE.id == "plate"
    assert PLATE.parameters_class is PlateParameters
    assert PLATE.default_function_space == FunctionSpaceType.PRODUCT
    assert PLATE.structural and PLATE.weak_tangential_supports
    # Plate loads are transverse scalars, never traction vectors.
    assert not PLATE.is_vector_valued and not PLATE.user_form and not PLATE.is_complex
    assert PLATE.studies == {StudyType.STATIC, StudyType.MODAL, StudyType.FREQUENCY_SWEEP}
    assert PLATE.dimensions == {FemDimension.DIM_2D}
    assert (PLATE.min_order, PLATE.default_order) == (PLATE_MIN_ORDER, PLATE_DEFAULT_ORDER) == (2, 3)
    assert PLATE.forms == "vantle.services.formulations.plate"
    assert PLATE.space_builder is plate_function_space
    assert PLATE.component_names == ("w", "theta")


def test_supports_module_sees_the_plate_presets():
    assert supports("plate") == (PLATE_CLAMPED, PLATE_SIMPLY_SUPPORTED, PLATE_HARD_SIMPLE_SUPPORT)
    assert component_names("plate") == ("w", "theta")
    for preset in supports("plate"):
        assert support_of(preset.condition("f3"), "plate") is preset
    assert support_of(EdgeLaw(components=(0, 1)), "plate") is PLATE_CLAMPED


@pytest.mark.parametrize("order", [2, 3, 5])
@pytest.mark.parametrize("is_complex", [False, True])
def test_plate_function_space_is_the_product_of_deflection_and_rotation(order, is_complex):
    spec = plate_function_space(order, is_complex)
    assert spec.space_type == FunctionSpaceType.PRODUCT
    assert spec.is_complex is is_complex
    assert [c.space_type for c in spec.components] == [FunctionSpaceType.H1, FunctionSpaceType.VECTOR_H1]
    assert [c.order for c in spec.components] == [order, order]
    assert spec.field_order == order
    assert not any(c.is_complex for c in spec.components)
    assert spec.components[0] is not spec.components[1]


def test_plate_function_space_defaults_and_fresh_records():
    assert plate_function_space() == plate_function_space(order=PLATE_DEFAULT_ORDER, is_complex=False)
    assert plate_function_space() is not plate_function_space()


@pytest.mark.parametrize("order, message", [(1, "plate order must be >= 2, got 1"),
                                            (0, "plate order must be >= 2, got 0")])
def test_plate_function_space_refuses_low_orders(order, message):
    with pytest.raises(ValueError) as err:
        plate_function_space(order)
    assert str(err.value) == message


def test_check_passes_a_sound_plate_model():
    assert _check(plate_model()) == []
    assert PLATE.validate(plate_model()) == []


def test_check_ignores_models_of_other_physics():
    model = plate_model(params=ShellParameters(E=-1.0), space=BasisSpec())
    assert _check(model) == []


@pytest.mark.parametrize(
    "changes, messages",
    [
        ({"E": 0.0}, ["Plate requires Young's modulus E > 0"]),
        ({"nu": -1.0}, ["Plate requires Poisson's ratio nu in (-1, 0.5)"]),
        ({"nu": 0.5}, ["Plate requires Poisson's ratio nu in (-1, 0.5)"]),
        ({"nu": 0.49}, []),
        (
            {"thickness": 0.0, "density": -1.0, "shear_correction": 0.0},
            ["Plate requires thickness > 0", "Plate requires density > 0",
             "Plate requires shear_correction > 0"],
        ),
    ],
)
def test_check_material_messages(changes, messages):
    assert _check(plate_model(params=PlateParameters(**changes))) == messages


def test_check_space_messages():
    H1, VH1 = FunctionSpaceType.H1, FunctionSpaceType.VECTOR_H1
    swapped = BasisSpec(space_type=FunctionSpaceType.PRODUCT,
                        components=[BasisSpec(space_type=VH1, order=3), BasisSpec(space_type=H1, order=3)])
    assert _check(plate_model(space=swapped)) == [PRODUCT_MESSAGE]
    assert _check(plate_model(space=BasisSpec(space_type=H1, order=3))) == [PRODUCT_MESSAGE]
    mixed = plate_function_space(3)
    mixed.components[1].order = 2
    assert _check(plate_model(space=mixed)) == [
        "The PLATE formulation needs the deflection and the rotation at the same order"]
    low = plate_function_space(2).with_order(1)
    assert _check(plate_model(space=low)) == ["The PLATE formulation needs order >= 2"]


def test_check_refuses_periodic_conditions_once():
    periodic = EdgeLaw(bc_type=EdgeLawType.PERIODIC, region="left", periodic_partner_region="right")
    laws = [periodic, EdgeLaw(bc_type=EdgeLawType.ROBIN, robin_coefficient=1.0), periodic]
    assert _check(plate_model(edge_laws=laws)) == [
        "The PLATE formulation does not support PERIODIC conditions"]
