import pytest

import vantle.physics as physics
from vantle.enums import FemDimension, FunctionSpaceType, StudyType
from vantle.models.recipe_settings import CustomParameters, ShellParameters
from vantle.physics.base import Physics, UnknownPhysicsError


class _Formulation:
    def __init__(self, bilinear, linear, parameters=None):
        self.custom_bilinear_form = bilinear
        self.custom_linear_form = linear
        self.parameters = parameters


class _Model:
    def __init__(self, *args):
        self.formulation = _Formulation(*args)


def test_custom_record_is_registered():
    custom = physics.CUSTOM
    assert custom.id == "custom"
    assert physics.physics_for("custom") is custom and physics.is_registered("custom")
    assert custom.parameters_class is CustomParameters
    assert custom.default_function_space is FunctionSpaceType.H1
    assert custom.user_form and custom.studies == frozenset({StudyType.STATIC})
    assert custom.dimensions == frozenset(FemDimension)
    assert custom.forms == "vantle.services.formulations.custom"
    # fields it does not pass keep the registry's defaults
    assert not custom.is_complex and not custom.weak_tangential_supports and custom.supports == ()


def test_registry_defaults_and_keywords_only():
    p = Physics(id="x")
    assert p.dimensions == frozenset({FemDimension.DIM_2D, FemDimension.DIM_3D})
    assert not p.is_complex and not p.user_form and not p.is_vector_valued
    assert p.validate(_Model(None, None)) == []
    with pytest.raises(TypeError):
        Physics("x")


def test_unknown_physics():
    assert not physics.is_registered("no-such-physics")
    with pytest.raises(UnknownPhysicsError, match="no-such-physics") as info:
        physics.physics_for("no-such-physics")
    assert isinstance(info.value, LookupError)


@pytest.mark.parametrize(
    "bilinear, linear, parameters, messages",
    [
        (None, None, None, ["CUSTOM formulation requires custom_bilinear_form", "CUSTOM formulation requires custom_linear_form"]),
        ("", "v*dx", None, ["CUSTOM formulation requires custom_bilinear_form"]),
        (" ", "v*dx", None, []),
        ("u*v*dx", "v*dx", ShellParameters(), []),
        (None, "", ShellParameters(), ["CUSTOM formulation requires custom_bilinear_form", "CUSTOM formulation requires custom_linear_form"]),
    ],
)
def test_custom_check(bilinear, linear, parameters, messages):
    model = _Model(bilinear, linear, parameters)
    assert physics.CUSTOM.check(model) == messages
    assert physics.CUSTOM.validate(model) == messages
