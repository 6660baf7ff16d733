import copy
import inspect
import dataclasses
import json

import pytest

from vantle.enums import RegionKind
from vantle.models.region_roster import IndexedRegion, RegionRoster

SOLID, FACE, EDGE, POINT = RegionKind.SOLID, RegionKind.FACE, RegionKind.EDGE, RegionKind.POINT


def region(kind, index, solid_index=1, source_name=None):
    prefix = kind.value[0]
    return IndexedRegion(kind=kind, index=index, name=f"{prefix}{index}",
                         centroid=(0.5, 0.25 * index, 0.0), measure=float(index),
                         solid_index=solid_index, source_name=source_name)


@pytest.fixture
def roster():
    return RegionRoster(regions=[
        region(SOLID, 1),
        region(FACE, 1), region(FACE, 2, solid_index=None, source_name="lid"),
        region(EDGE, 1), region(EDGE, 2), region(EDGE, 3),
        region(POINT, 1),
    ])


def test_region_keeps_its_seven_values_in_keyword_order():
    r = IndexedRegion(kind=FACE, index=3, name="f3", centroid=(1.0, 2.0, 3.0), measure=4.0,
                      solid_index=None, source_name="inlet")
    assert [f.name for f in dataclasses.fields(r)] == [
        "kind", "index", "name", "centroid", "measure", "solid_index", "source_name"]
    assert dataclasses.astuple(r) == (FACE, 3, "f3", (1.0, 2.0, 3.0), 4.0, None, "inlet")


def test_records_compare_copy_and_replace_as_dataclasses(roster):
    twin = copy.deepcopy(roster)
    assert twin == roster and twin.regions is not roster.regions
    changed = dataclasses.replace(roster.regions[1], index=9)
    assert changed != roster.regions[1] and changed.index == 9
    assert RegionRoster().regions == [] and RegionRoster().regions is not RegionRoster().regions


@pytest.mark.parametrize("kind", [FACE, "face"])
def test_regions_of_one_kind_in_roster_order(roster, kind):
    assert [r.name for r in roster.regions_of(kind)] == ["f1", "f2"]


def test_regions_of_an_absent_kind_is_empty():
    assert RegionRoster(regions=[region(FACE, 1)]).regions_of(SOLID) == []


def test_lookup_by_kind_and_index_and_by_name(roster):
    assert roster.lookup(EDGE, 2) is roster.regions[4]
    assert roster.lookup("point", 1).name == "p1"
    assert roster.by_name("f2").source_name == "lid"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.lookup(FACE, 3), "no face region with index 3"),
        (lambda r: r.lookup(SOLID, "1"), "no solid region with index '1'"),
        (lambda r: r.by_name("f9"), "no region named 'f9'"),
    ],
)
def test_missing_regions_raise_key_error(roster, call, message):
    with pytest.raises(KeyError, match=message):
        call(roster)


def test_unknown_kind_is_a_value_error(roster):
    with pytest.raises(ValueError):
        roster.regions_of("volume")


def test_dictionary_form_is_json_and_round_trips(roster):
    data = json.loads(json.dumps(roster.to_dict()))
    assert data["regions"][2] == {
        "kind": "face", "index": 2, "name": "f2", "centroid": [0.5, 0.5, 0.0], "measure": 2.0,
        "solid_index": None, "source_name": "lid"}
    back = RegionRoster.from_dict(data)
    assert back == roster
    assert isinstance(back.regions[0].kind, RegionKind)
    assert isinstance(back.regions[0].centroid, tuple)


def test_from_dict_builds_the_class_it_is_called_on(roster):
    class Mine(RegionRoster):
        pass

    assert type(Mine.from_dict(roster.to_dict())) is Mine
    assert RegionRoster.from_dict({}) == RegionRoster()


def test_region_dictionary_needs_its_described_values():
    data = region(FACE, 1).to_dict()
    del data["solid_index"], data["source_name"]
    assert IndexedRegion.from_dict(data).solid_index is None
    del data["centroid"]
    with pytest.raises(KeyError):
        IndexedRegion.from_dict(data)


@pytest.mark.parametrize("operation, expected", [
    (RegionRoster.regions_of, "(self, kind)"),
    (RegionRoster.lookup, "(self, kind, index)"),
    (RegionRoster.by_name, "(self, name)"),
    (RegionRoster.to_dict, "(self)"),
    (RegionRoster.from_dict, "(data)"),
    (IndexedRegion.to_dict, "(self)"),
    (IndexedRegion.from_dict, "(data)"),
])
def test_signatures(operation, expected):
    assert str(inspect.signature(operation)) == expected
