import copy
import dataclasses
import json

import pytest

from vantle.enums import FunctionSpaceType, PlaneMode
from vantle.models import recipe_settings as rs
from vantle.models.recipe_settings import (
    CustomParameters,
    ElasticSolidParameters,
    HelmholtzParameters,
    PlateParameters,
    RecipeSettings,
    ShellParameters,
)

ALL = [RecipeSettings, CustomParameters, ElasticSolidParameters, HelmholtzParameters, PlateParameters, ShellParameters]


def test_default_forms_and_key_order():
    assert PlateParameters().to_dict() == {
        "E": 2.1e11,
        "nu": 0.3,
        "thickness": 0.01,
        "density": 7850.0,
        "pressure": 0.0,
        "shear_correction": 0.8333333333333334,
    }
    assert list(PlateParameters().to_dict()) == ["E", "nu", "thickness", "density", "pressure", "shear_correction"]
    assert list(ShellParameters().to_dict()) == [
        "E", "nu", "thickness", "density", "shear_correction", "drilling",
        "pressure", "surface_force_x", "surface_force_y", "surface_force_z",
    ]
    assert CustomParameters().to_dict() == {} and RecipeSettings().to_dict() == {}
    assert HelmholtzParameters.from_dict({}) == HelmholtzParameters(source=0.0, wave_speed=343.0)


@pytest.mark.parametrize("cls", ALL)
def test_json_round_trip_copy_and_replace(cls):
    record = cls()
    back = cls.from_dict(json.loads(json.dumps(record.to_dict())))
    assert back == record and back is not record and type(back) is cls
    assert copy.deepcopy(record) == record
    assert dataclasses.replace(record) == record
    with pytest.raises(TypeError):
        hash(record)


def test_codec_keeps_values_as_they_stand():
    p = PlateParameters.from_dict({"thickness": 0.02, "unknown": 1, "E": None})
    assert p.thickness == 0.02 and p.E is None and p.nu == 0.3
    assert PlateParameters.from_dict({"E": 7}).E == 7 and type(PlateParameters.from_dict({"E": 7}).E) is int
    assert CustomParameters.from_dict({"anything": 3}) == CustomParameters()
    assert CustomParameters() != RecipeSettings()
    a, b = PlateParameters(), PlateParameters()
    assert a == b
    b.nu = 0.25
    assert a != b


def test_plane_mode_member_and_value():
    assert ElasticSolidParameters().to_dict()["plane_mode"] is PlaneMode.PLANE_STRAIN
    stored = json.loads(json.dumps(ElasticSolidParameters(plane_mode=PlaneMode.PLANE_STRESS).to_dict()))
    assert ElasticSolidParameters.from_dict(stored).plane_mode is PlaneMode.PLANE_STRESS
    with pytest.raises(ValueError):
        ElasticSolidParameters.from_dict({"plane_mode": None})


def test_subclass_from_dict_is_class_aware():
    @dataclasses.dataclass(eq=True)
    class Thick(PlateParameters):
        extra: float = 1.0

    t = Thick.from_dict({"extra": 2.0, "thickness": 0.5})
    assert type(t) is Thick and t.extra == 2.0 and t.thickness == 0.5


def test_component_layout():
    assert rs.SHELL_DISPLACEMENT + rs.SHELL_ROTATION == (0, 1, 2, 3, 4, 5)
    assert rs.SHELL_SPACE_LAYOUT == (FunctionSpaceType.H1,) * 6
    assert rs.PLATE_SPACE_LAYOUT == (FunctionSpaceType.H1, FunctionSpaceType.VECTOR_H1)
    assert (rs.PLATE_DEFLECTION, rs.PLATE_ROTATION, rs.PLATE_MIN_ORDER, rs.SHELL_MIN_ORDER) == (0, 1, 2, 2)


def test_documentation_text():
    assert RecipeSettings.__doc__ == "Base class for per-formulation physical parameters."
