import copy
import dataclasses
import json
import re

import pytest

from vantle.models.lookup_quantity import EXTRAPOLATION_MODES, LookupQuantity


@pytest.fixture
def table():
    return LookupQuantity([100.0, 200.0, 400.0], [1.0, 2.0, 3.0], [0.0, -0.5, 0.25], "linear")


def test_modes_in_order():
    assert EXTRAPOLATION_MODES == ("clamp", "linear", "error")


def test_default_record_and_dictionary_form():
    q = LookupQuantity()
    assert (q.x, q.y_real, q.y_imag, q.extrapolation) == ([], [], [], "clamp")
    assert list(q.to_dict().items()) == [
        ("x", []), ("y_real", []), ("y_imag", []), ("extrapolation", "clamp")]
    other = LookupQuantity()
    q.x.append(1.0)
    assert other.x == []


def test_to_dict_holds_the_records_own_lists(table):
    table.to_dict()["x"].append(800.0)
    assert table.x == [100.0, 200.0, 400.0, 800.0]


@pytest.mark.parametrize(
    "data, expected",
    [
        ({}, LookupQuantity()),
        ({"x": (1.0, 2.0)}, LookupQuantity(x=[1.0, 2.0])),
        ({"extrapolation": "cubic", "unknown": 0}, LookupQuantity(extrapolation="cubic")),
        ({"extrapolation": None}, LookupQuantity(extrapolation=None)),
        ({"y_real": iter([1, 2])}, LookupQuantity(y_real=[1, 2])),
    ],
)
def test_from_dict(data, expected):
    q = LookupQuantity.from_dict(data=data)
    assert q == expected
    assert type(q.x) is list


def test_from_dict_copies_the_lists():
    data = {"x": [1.0], "y_real": [2.0], "y_imag": [0.0]}
    q = LookupQuantity.from_dict(data)
    data["x"].append(3.0)
    q.y_real.append(4.0)
    assert q.x == [1.0] and data["y_real"] == [2.0]


def test_equality_follows_the_samples(table):
    same = LookupQuantity(list(table.x), list(table.y_real), list(table.y_imag), "linear")
    assert same == table
    same.y_imag[1] = 0.5
    assert same != table


def test_round_trip_through_json_text(table):
    back = LookupQuantity.from_dict(json.loads(json.dumps(table.to_dict())))
    assert back == table
    assert back.x is not table.x and back.y_imag is not table.y_imag


def test_record_semantics(table):
    with pytest.raises(TypeError, match="unhashable"):
        hash(table)
    clone = copy.deepcopy(table)
    clone.x.append(800.0)
    assert table.x == [100.0, 200.0, 400.0]
    assert dataclasses.replace(table, extrapolation="error").extrapolation == "error"

    class Sub(LookupQuantity):
        pass

    assert type(Sub.from_dict({})) is Sub


@pytest.mark.parametrize(
    "data, exc, message",
    [
        ({"y_imag": None}, TypeError, "'NoneType' object is not iterable"),
        ({"x": 1.5}, TypeError, "'float' object is not iterable"),
        (None, AttributeError, "'NoneType' object has no attribute 'get'"),
    ],
)
def test_errors(data, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        LookupQuantity.from_dict(data)
