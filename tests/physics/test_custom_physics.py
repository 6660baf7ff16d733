"""The custom physics record and its check on real model records (tests/physics/test_registry.py
covers the record's fields and the check on stand-in objects)."""
import subprocess
import sys

import pytest

from vantle.enums import FemDimension
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import CustomParameters, ElasticSolidParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.custom import CUSTOM, _check

BILINEAR = "CUSTOM formulation requires custom_bilinear_form"
LINEAR = "CUSTOM formulation requires custom_linear_form"


def custom_model(bilinear=None, linear=None, parameters=None, dimension=FemDimension.DIM_2D):
    return SimDeck(dimension=dimension, formulation=PhysicsRecipe(
        parameters=parameters or CustomParameters(), custom_bilinear_form=bilinear, custom_linear_form=linear))


@pytest.mark.parametrize(
    "bilinear, linear, parameters, messages",
    [
        (None, None, None, [BILINEAR, LINEAR]),
        ("", "1*v*dx", None, [BILINEAR]),
        ("grad(u)*grad(v)*dx", "", None, [LINEAR]),
        (" ", "v*dx", None, []),
        # Presence only: the check neither parses nor trims, nor looks at the parameters.
        ("not a form", "2**", ElasticSolidParameters(), []),
        (None, None, ElasticSolidParameters(E=-1.0), [BILINEAR, LINEAR]),
        (0, [], None, [BILINEAR, LINEAR]),
    ],
)
def test_check_on_model_records(bilinear, linear, parameters, messages):
    model = custom_model(bilinear, linear, parameters)
    before = model.to_dict()
    assert _check(model) == messages
    assert _check(model=model) == messages
    assert CUSTOM.validate(model) == messages
    assert model.to_dict() == before


def test_check_passes_the_hosts_attribute_error():
    with pytest.raises(AttributeError):
        _check(object())


def test_every_dimension_and_the_forms_module():
    assert CUSTOM.dimensions == frozenset(FemDimension)
    assert CUSTOM.forms == "vantle.services.formulations.custom"
    assert _check(custom_model("u*v*dx", "v*dx", dimension=FemDimension.SHELL)) == []


def test_loading_registers_without_model_records_or_forms():
    code = (
        "import sys\n"
        "import vantle.physics.custom as m\n"
        "from vantle.physics.base import physics_for\n"
        "assert physics_for('custom') is m.CUSTOM\n"
        "for name in ('vantle.models.sim_deck', 'vantle.models.physics_recipe',\n"
        "             'vantle.services.formulations.custom'):\n"
        "    assert name not in sys.modules, name\n"
        "print(m.__doc__)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "Custom: a weak form given as expression strings "
        "(PhysicsRecipe.custom_bilinear_form/custom_linear_form).\n"
    )
