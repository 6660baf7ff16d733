import copy
import dataclasses
import json
import re

import pytest

from vantle.models.grid_spec import GridSpec


def test_default_dictionary_form_in_key_order():
    assert list(GridSpec().to_dict().items()) == [
        ("maxh", 1.0),
        ("region_maxh", {}),
        ("curvature_order", 1),
        ("grading", 0.3),
        ("optimization_steps", 3),
        ("quad_dominated", False),
    ]


def test_positional_construction_follows_field_order():
    spec = GridSpec(0.5, {"f1": 0.1}, 2, 0.4, 5, True)
    assert spec == GridSpec(maxh=0.5, region_maxh={"f1": 0.1}, curvature_order=2, grading=0.4,
                            optimization_steps=5, quad_dominated=True)


def test_given_mapping_is_stored_not_copied():
    sizes = {"f1": 0.1}
    assert GridSpec(region_maxh=sizes).region_maxh is sizes


def test_default_records_do_not_share_region_sizes():
    a, b = GridSpec(), GridSpec()
    a.region_maxh["f1"] = 0.1
    assert b.region_maxh == {}


def test_dictionary_form_copies_region_sizes_both_ways():
    spec = GridSpec(region_maxh={"f1": 0.1})
    written = spec.to_dict()
    written["region_maxh"]["f2"] = 0.2
    assert spec.region_maxh == {"f1": 0.1}

    data = {"region_maxh": {"f1": 0.1}}
    read = GridSpec.from_dict(data)
    data["region_maxh"]["f2"] = 0.2
    assert read.region_maxh == {"f1": 0.1}


@pytest.mark.parametrize(
    "data, field, expected",
    [
        ({}, None, GridSpec()),
        ({"maxh": None}, "maxh", None),  # a stored null is kept, not defaulted
        ({"maxh": 2}, "maxh", 2),  # and nothing is converted
        ({"region_maxh": [["f1", 0.1], ("e2", 0.05)]}, "region_maxh", {"f1": 0.1, "e2": 0.05}),
        ({"grading": 0.5, "unknown": 1}, None, GridSpec(grading=0.5)),
    ],
)
def test_from_dict_reads_values_as_they_stand(data, field, expected):
    spec = GridSpec.from_dict(data=data)
    if field is None:
        assert spec == expected
    else:
        assert getattr(spec, field) == expected
        assert type(getattr(spec, field)) is type(expected)


def test_from_dict_builds_the_called_class():
    class FineGrid(GridSpec):
        pass

    assert type(FineGrid.from_dict({})) is FineGrid


def test_round_trip_through_json_text():
    spec = GridSpec(0.25, {"f1": 0.1, "f3": 0.05}, 3, 0.2, 7, True)
    back = GridSpec.from_dict(json.loads(json.dumps(spec.to_dict())))
    assert back == spec
    assert back.region_maxh is not spec.region_maxh


def test_record_semantics():
    spec = GridSpec(region_maxh={"f1": 0.1})
    with pytest.raises(TypeError, match="unhashable"):
        hash(spec)
    clone = copy.deepcopy(spec)
    assert clone == spec and clone.region_maxh is not spec.region_maxh
    changed = dataclasses.replace(spec, curvature_order=4)
    assert changed.curvature_order == 4 and changed.region_maxh is spec.region_maxh
    assert spec != changed
    assert spec != dataclasses.make_dataclass("GridSpec", [])()


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: GridSpec.from_dict({"region_maxh": None}), TypeError,
         "'NoneType' object is not iterable"),
        (lambda: GridSpec.from_dict({"region_maxh": [1]}), TypeError,
         "cannot convert dictionary update sequence element #0 to a sequence"),
        (lambda: GridSpec.from_dict({"region_maxh": [("f1", 0.1, 2)]}), ValueError,
         "dictionary update sequence element #0 has length 3; 2 is required"),
        (lambda: GridSpec(region_maxh=None).to_dict(), TypeError,
         "'NoneType' object is not iterable"),
        (lambda: GridSpec.from_dict([("maxh", 1.0)]), AttributeError,
         "'list' object has no attribute 'get'"),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        call()


def test_documentation_text():
    assert GridSpec.__doc__ == "Parameters controlling netgen mesh generation and curving."
