import json
import math

import numpy as np
import pytest

from vantle.enums import EdgeLawType, FemDimension, RegionKind
from vantle.models.edge_law import EdgeLaw, RegionRef
from vantle.models.lookup_quantity import LookupQuantity

TO_DICT_KEYS = [
    "bc_type",
    "name",
    "region",
    "region_kind",
    "value",
    "expression",
    "robin_coefficient",
    "robin_coefficient_table",
    "robin_coefficient_per_omega",
    "vector_value",
    "periodic_partner_region",
    "components",
    "tangential_components",
]


def test_default_is_homogeneous_dirichlet_on_the_empty_name():
    law = EdgeLaw()
    assert law.bc_type is EdgeLawType.DIRICHLET and law.value == 0.0 and law.name == ""
    assert law.is_homogeneous()
    assert law.regions() == ("",)
    assert law.region_name(3) == ""
    assert law.fixes_component(5) and not law.fixes_tangential_component(0)
    assert law.periodic_partner_region_name(3) is None
    assert RegionRef.__args__ == (int, str)


@pytest.mark.parametrize(
    "kwargs, field, stored",
    [
        ({"region": [1, 3]}, "region", (1, 3)),
        ({"region": (r for r in (2, "top"))}, "region", (2, "top")),
        ({"region": "f2"}, "region", "f2"),
        ({"region": 4}, "region", 4),
        ({"region": True}, "region", True),  # a truth value counts as an integer
        ({"region": np.int64(4)}, "region", 4),  # NumPy's integer index, as the host's int
        ({"components": [0, 1]}, "components", (0, 1)),
        ({"tangential_components": range(1, 2)}, "tangential_components", (1,)),
        ({"vector_value": [1.0, 0.0]}, "vector_value", [1.0, 0.0]),  # left as given
    ],
)
def test_construction_coerces_regions_and_components_only(kwargs, field, stored):
    law = EdgeLaw(**kwargs)
    value = getattr(law, field)
    assert value == stored and type(value) is type(stored)


@pytest.mark.parametrize("region", [np.int64(2), (np.int32(2), "top"), [np.uint8(2), 3]])
def test_numpy_indices_are_stored_as_ints_and_write_plain_json(region):
    law = EdgeLaw(region=region)
    assert all(type(r) in (int, str) for r in law.regions())
    assert json.loads(json.dumps(law.to_dict()))["region"] == law.to_dict()["region"]


def test_assignment_after_construction_converts_nothing():
    law = EdgeLaw()
    law.region = [1, 2]
    assert law.region == [1, 2]
    assert law.regions() == (1, 2)
    assert law.to_dict()["region"] == [1, 2]


@pytest.mark.parametrize(
    "region, mesh_dim, kind, names",
    [
        ((1, 3, 7), 3, RegionKind.FACE, ["f1", "f3", "f7"]),
        ((1, 3, 7), FemDimension.DIM_3D, RegionKind.FACE, ["f1", "f3", "f7"]),
        ((1, 3), FemDimension.DIM_2D, RegionKind.EDGE, ["e1", "e3"]),
        ((1, 3), FemDimension.SHELL, RegionKind.EDGE, ["e1", "e3"]),
        (("inlet", 2, 2), 3, RegionKind.FACE, ["inlet", "f2", "f2"]),  # duplicates kept
        ("wall.*", 3, RegionKind.FACE, ["wall.*"]),  # a name, escaped in the pattern below
        ((), 2, RegionKind.EDGE, []),
    ],
)
def test_region_names_use_the_boundary_kind(region, mesh_dim, kind, names):
    law = EdgeLaw(region=region)
    assert law.resolved_kind(mesh_dim) is kind
    assert law.region_names(mesh_dim) == names
    assert law.region_name(mesh_dim) == "|".join(n.replace(".", "\\.").replace("*", "\\*") for n in names)


@pytest.mark.parametrize("mesh_dim", [2, 3, FemDimension.SHELL])
def test_region_kind_overrides_the_boundary_kind(mesh_dim):
    law = EdgeLaw(region=(4, "apex"), region_kind=RegionKind.POINT, periodic_partner_region=5)
    assert law.resolved_kind(mesh_dim) is RegionKind.POINT
    assert law.region_names(mesh_dim) == ["p4", "apex"]
    # the partner counts in the condition's own kind
    assert law.periodic_partner_region_name(mesh_dim) == "p5"


def test_periodic_partner_region_name():
    assert EdgeLaw(region=1, periodic_partner_region=5).periodic_partner_region_name(3) == "f5"
    assert EdgeLaw(region=1, periodic_partner_region="back").periodic_partner_region_name(2) == "back"
    assert EdgeLaw(region=1).periodic_partner_region_name(3) is None


def test_region_lookups_go_through_overridable_methods():
    class Renamed(EdgeLaw):
        def _resolve(self, region, mesh_dim):
            return f"<{region}>"

    law = Renamed(region=(1, 2), periodic_partner_region=3)
    assert law.region_name(3) == "<1>|<2>"
    assert law.periodic_partner_region_name(3) == "<3>"


@pytest.mark.parametrize(
    "kwargs, homogeneous",
    [
        ({}, True),
        ({"expression": "0"}, False),  # any non-empty text
        ({"expression": " "}, False),
        ({"expression": ""}, True),
        ({"value": 1e-300}, False),
        ({"value": -0.0}, True),
        ({"value": 0j}, True),
        ({"value": None}, False),
        ({"value": math.nan}, False),
        ({"value": 0, "vector_value": (0.0, 0.0, 0.0)}, True),
        ({"vector_value": (0.0, 1.0)}, False),
        ({"vector_value": (0.0, math.nan)}, False),
        ({"vector_value": ()}, True),
        ({"bc_type": EdgeLawType.ROBIN, "robin_coefficient": 3 + 1j, "robin_coefficient_per_omega": 2j}, True),
    ],
)
def test_is_homogeneous(kwargs, homogeneous):
    assert EdgeLaw(**kwargs).is_homogeneous() is homogeneous


def test_component_selection():
    law = EdgeLaw(components=(0,), tangential_components=(1,))
    assert law.fixes_component(0) and not law.fixes_component(1)
    assert law.fixes_tangential_component(1) and not law.fixes_tangential_component(0)
    assert not EdgeLaw(components=()).fixes_component(0)


def test_to_dict_key_order_and_values():
    table = LookupQuantity(x=[1.0, 2.0], y_real=[3.0, 4.0], y_imag=[0.0, 0.5])
    law = EdgeLaw(
        bc_type=EdgeLawType.ROBIN,
        region=(1, "top"),
        region_kind=RegionKind.EDGE,
        value=2,
        expression="x*y",
        robin_coefficient=2 + 3j,
        robin_coefficient_table=table,
        robin_coefficient_per_omega=5.0,
        vector_value=(1.0, 0.0),
        periodic_partner_region=7,
        components=[0],
        tangential_components=(1,),
        name="Impedance",
    )
    d = law.to_dict()
    assert list(d) == TO_DICT_KEYS
    assert d == {
        "bc_type": EdgeLawType.ROBIN.value,
        "name": "Impedance",
        "region": [1, "top"],
        "region_kind": RegionKind.EDGE.value,
        "value": 2,
        "expression": "x*y",
        "robin_coefficient": [2.0, 3.0],
        "robin_coefficient_table": table.to_dict(),
        "robin_coefficient_per_omega": [5.0, 0.0],
        "vector_value": [1.0, 0.0],
        "periodic_partner_region": 7,
        "components": [0],
        "tangential_components": [1],
    }
    assert type(d["bc_type"]) is str and type(d["region_kind"]) is str
    default = EdgeLaw().to_dict()
    assert list(default) == TO_DICT_KEYS and default["region"] == ""
    assert all(default[k] is None for k in TO_DICT_KEYS[3:] if k != "value")


def test_json_round_trip_gives_an_equal_record_with_new_objects():
    law = EdgeLaw(
        bc_type=EdgeLawType.ROBIN,
        region=(3, "outlet"),
        robin_coefficient=1 - 2j,
        robin_coefficient_table=LookupQuantity(x=[10.0, 20.0], y_real=[1.0, 2.0], y_imag=[0.0, 0.0], extrapolation="linear"),
        vector_value=(1.0, 2.0),
        components=(0, 2),
        name="R",
    )
    back = EdgeLaw.from_dict(json.loads(json.dumps(law.to_dict())))
    assert back == law
    assert back.robin_coefficient_table is not law.robin_coefficient_table
    assert back.robin_coefficient_table.x is not law.robin_coefficient_table.x


def test_real_coefficient_reads_back_complex_and_vector_list_as_tuple():
    law = EdgeLaw(bc_type=EdgeLawType.ROBIN, robin_coefficient=5.0, vector_value=[1.0, 2.0])
    back = EdgeLaw.from_dict(law.to_dict())
    assert type(back.robin_coefficient) is complex and back.robin_coefficient == 5 + 0j
    assert back.vector_value == (1.0, 2.0)
    assert back != law  # the constructor kept the list


@pytest.mark.parametrize(
    "data, expected",
    [
        ({}, EdgeLaw()),
        ({"name": None}, EdgeLaw()),
        ({"name": ""}, EdgeLaw()),
        ({"region_kind": ""}, EdgeLaw()),
        ({"region_kind": None, "unknown": 1}, EdgeLaw()),
        ({"region_kind": "point"}, EdgeLaw(region_kind=RegionKind.POINT)),
        ({"bc_type": EdgeLawType.NEUMANN}, EdgeLaw(bc_type=EdgeLawType.NEUMANN)),
        ({"components": [0, 2]}, EdgeLaw(components=(0, 2))),
        ({"vector_value": [1, 2]}, EdgeLaw(vector_value=(1, 2))),
        ({"region": [1, 3]}, EdgeLaw(region=(1, 3))),
        ({"expression": None, "value": None}, EdgeLaw(value=None)),  # taken as it stands
        ({"robin_coefficient_per_omega": [0.0, 1.5, 99]}, EdgeLaw(robin_coefficient_per_omega=1.5j)),
    ],
)
def test_from_dict(data, expected):
    assert EdgeLaw.from_dict(data) == expected


def test_from_dict_keeps_numbers_unconverted():
    law = EdgeLaw.from_dict({"value": 3, "vector_value": [1, 2]})
    assert type(law.value) is int and law.vector_value == (1, 2)
    assert type(law.vector_value[0]) is int


@pytest.mark.parametrize(
    "kwargs, message",
    [
        # The host said "'float' object is not iterable", naming neither the field nor what it takes;
        # the desks' words now (EdgeLawDesk with such a condition was asked about).
        ({"region": None}, "region must be a region's index or name, or a tuple of them, got None"),
        ({"region": 1.5}, "region must be a region's index or name, or a tuple of them, got 1.5"),
        ({"region": np.float64(1.0)},
         "region must be a region's index or name, or a tuple of them, got np.float64(1.0)"),
        ({"components": 3}, "'int' object is not iterable"),
        ({"tangential_components": 3}, "'int' object is not iterable"),
    ],
)
def test_constructor_errors(kwargs, message):
    with pytest.raises(TypeError) as info:
        EdgeLaw(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"bc_type": "dirichlet"}, "'str' object has no attribute 'value'"),
        ({"region_kind": "face"}, "'str' object has no attribute 'value'"),
        ({"robin_coefficient": "2"}, "'str' object has no attribute 'real'"),
    ],
)
def test_to_dict_errors(kwargs, message):
    with pytest.raises(AttributeError) as info:
        EdgeLaw(**kwargs).to_dict()
    assert str(info.value) == message


def test_skip_fields_is_a_class_constant_not_a_field():
    import dataclasses

    assert EdgeLaw._SKIP_FIELDS == frozenset(
        {"vector_value", "robin_coefficient", "robin_coefficient_table", "robin_coefficient_per_omega"}
    )
    assert [f.name for f in dataclasses.fields(EdgeLaw)] == [k for k in TO_DICT_KEYS if k != "name"] + ["name"]


class RecordingMapping(dict):
    """A mapping that notes the keys its readers look up, in order."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.looked_up = []

    def get(self, key, *default):
        self.looked_up.append(key)
        return super().get(key, *default)


def test_from_dict_reads_the_entries_in_order():
    data = RecordingMapping()
    EdgeLaw.from_dict(data)
    assert data.looked_up == [
        "vector_value", "robin_coefficient", "robin_coefficient_table", "robin_coefficient_per_omega",
        "region_kind", "components", "tangential_components",
        "bc_type", "name", "region", "value", "expression", "periodic_partner_region",
    ]
    # a failing conversion stops the reader there
    data = RecordingMapping(bc_type="clamped")
    with pytest.raises(ValueError):
        EdgeLaw.from_dict(data)
    assert data.looked_up[-1] == "bc_type"


def test_pressure_round_trips_and_an_unknown_type_is_refused_by_name():
    law = EdgeLaw(bc_type=EdgeLawType.PRESSURE, region=(1, "bore"), expression="1e5*y")
    data = law.to_dict()
    assert data["bc_type"] == "pressure"
    assert EdgeLaw.from_dict(data) == law
    # What a reader does with a type it does not know (as one without PRESSURE does with it).
    with pytest.raises(ValueError, match="'suction' is not a valid EdgeLawType"):
        EdgeLaw.from_dict({**data, "bc_type": "suction"})


@pytest.mark.parametrize(
    "bc_type, dimension, kind",
    [
        (EdgeLawType.PRESSURE, FemDimension.SHELL, RegionKind.FACE),
        (EdgeLawType.PRESSURE, FemDimension.DIM_3D, RegionKind.FACE),
        (EdgeLawType.PRESSURE, 2, RegionKind.EDGE),
        (EdgeLawType.NEUMANN, FemDimension.SHELL, RegionKind.EDGE),
        (EdgeLawType.DIRICHLET, FemDimension.SHELL, RegionKind.EDGE),
    ],
)
def test_a_pressure_names_the_surfaces_it_acts_on(bc_type, dimension, kind):
    assert EdgeLaw(bc_type=bc_type, region=2).resolved_kind(dimension) == kind
    given = EdgeLaw(bc_type=bc_type, region=2, region_kind=RegionKind.POINT)
    assert given.resolved_kind(dimension) == RegionKind.POINT
