import copy
import dataclasses
import json
import re

import pytest

from vantle.enums import FunctionSpaceType
from vantle.models.basis_spec import BasisSpec

LISTS = ("dirichlet_boundaries", "dirichlet_bboundaries", "dirichlet_bbboundaries",
         "dirichlet_tangential")


@pytest.fixture
def plate_like():
    """A product of an H1 deflection and a VECTOR_H1 rotation, both of order 2."""
    return BasisSpec(
        FunctionSpaceType.PRODUCT,
        2,
        components=[
            BasisSpec(FunctionSpaceType.H1, 2, dirichlet_boundaries=["left"]),
            BasisSpec(FunctionSpaceType.VECTOR_H1, 2, dirichlet_tangential=["e3"]),
        ],
    )


def test_default_dictionary_form_in_key_order():
    assert list(BasisSpec().to_dict().items()) == [
        ("space_type", FunctionSpaceType.H1.value),
        ("order", 2),
        ("is_complex", False),
        ("dirichlet_boundaries", []),
        ("dirichlet_bboundaries", []),
        ("dirichlet_bbboundaries", []),
        ("dirichlet_tangential", []),
        ("components", []),
    ]


def test_positional_construction():
    spec = BasisSpec(FunctionSpaceType.H1, 3, is_complex=True)
    assert (spec.space_type, spec.order, spec.is_complex) == (FunctionSpaceType.H1, 3, True)


def test_default_records_do_not_share_lists():
    a, b = BasisSpec(), BasisSpec()
    for name in (*LISTS, "components"):
        getattr(a, name).append("x")
        assert getattr(b, name) == []


def test_field_order():
    assert BasisSpec(order=3).field_order == 3
    # The first component's own order field decides, not its field_order.
    nested = BasisSpec(FunctionSpaceType.PRODUCT, 1, components=[BasisSpec(order=5)])
    assert nested.field_order == 5
    assert BasisSpec(FunctionSpaceType.PRODUCT, 4).field_order == 4
    assert BasisSpec.field_order.__doc__ == (
        "The polynomial order of the fields: a PRODUCT space's first component's, else order.")


def test_with_order_of_product_moves_every_component(plate_like):
    moved = plate_like.with_order(order=4)
    assert [c.order for c in moved.components] == [4, 4]
    assert moved.order == 2 and moved.field_order == 4
    assert [c.order for c in plate_like.components] == [2, 2]
    # Shallow copies: a component copy keeps its lists, the product keeps its own.
    assert moved.components[0].dirichlet_boundaries is plate_like.components[0].dirichlet_boundaries
    assert moved.dirichlet_boundaries is plate_like.dirichlet_boundaries


def test_with_order_of_atomic_spec_is_a_shallow_copy():
    spec = BasisSpec(order=2, dirichlet_boundaries=["left"])
    moved = spec.with_order(4)
    assert moved.order == 4 and spec.order == 2
    assert dataclasses.replace(moved, order=2) == spec
    for name in (*LISTS, "components"):
        assert getattr(moved, name) is getattr(spec, name)


def test_with_order_keeps_the_class_and_product_without_components():
    class MySpec(BasisSpec):
        pass

    assert type(MySpec().with_order(3)) is MySpec
    empty = BasisSpec(FunctionSpaceType.PRODUCT, 3)
    assert empty.with_order(5) == empty and empty.with_order(5) is not empty


def test_to_dict_shares_no_list_and_accepts_tuples():
    spec = BasisSpec(dirichlet_boundaries=("left", "right"))
    written = spec.to_dict()
    assert written["dirichlet_boundaries"] == ["left", "right"]
    spec_lists = BasisSpec(dirichlet_bboundaries=["p1"])
    written = spec_lists.to_dict()
    written["dirichlet_bboundaries"].append("p2")
    assert spec_lists.dirichlet_bboundaries == ["p1"]


@pytest.mark.parametrize(
    "data, expected",
    [
        ({}, BasisSpec()),
        ({"dirichlet_boundaries": None, "components": None}, BasisSpec()),
        ({"order": None}, BasisSpec(order=None)),  # taken as it stands
        ({"space_type": "vector_h1", "dirichlet_tangential": ("e1",), "other": 1},
         BasisSpec(FunctionSpaceType.VECTOR_H1, dirichlet_tangential=["e1"])),
        ({"space_type": FunctionSpaceType.PRODUCT}, BasisSpec(FunctionSpaceType.PRODUCT)),
    ],
)
def test_from_dict(data, expected):
    spec = BasisSpec.from_dict(data=data)
    assert spec == expected
    assert all(type(getattr(spec, name)) is list for name in (*LISTS, "components"))


def test_from_dict_shares_no_list_with_data():
    data = {"dirichlet_boundaries": ["left"]}
    spec = BasisSpec.from_dict(data)
    data["dirichlet_boundaries"].append("right")
    assert spec.dirichlet_boundaries == ["left"]


def test_round_trip_through_json_text(plate_like):
    plate_like.is_complex = True
    back = BasisSpec.from_dict(json.loads(json.dumps(plate_like.to_dict())))
    assert back == plate_like
    assert back.space_type is FunctionSpaceType.PRODUCT
    assert all(a is not b for a, b in zip(back.components, plate_like.components))


def test_nested_components_are_read_by_the_called_class(plate_like):
    class MySpec(BasisSpec):
        pass

    back = MySpec.from_dict(plate_like.to_dict())
    assert type(back) is MySpec and all(type(c) is MySpec for c in back.components)


def test_record_semantics(plate_like):
    with pytest.raises(TypeError, match="unhashable"):
        hash(plate_like)
    clone = copy.deepcopy(plate_like)
    assert clone == plate_like
    clone.components[0].dirichlet_boundaries.append("top")
    assert plate_like.components[0].dirichlet_boundaries == ["left"]
    assert dataclasses.replace(plate_like, is_complex=True) != plate_like


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: BasisSpec.from_dict({"space_type": None}), ValueError,
         "None is not a valid FunctionSpaceType"),
        (lambda: BasisSpec.from_dict({"space_type": "p3"}), ValueError,
         "'p3' is not a valid FunctionSpaceType"),
        (lambda: BasisSpec.from_dict({"dirichlet_boundaries": 3}), TypeError,
         "'int' object is not iterable"),
        (lambda: BasisSpec.from_dict({"components": [None]}), AttributeError,
         "'NoneType' object has no attribute 'get'"),
        (lambda: BasisSpec.from_dict("h1"), AttributeError, "'str' object has no attribute 'get'"),
        (lambda: BasisSpec(space_type="h1").to_dict(), AttributeError,
         "'str' object has no attribute 'value'"),
        (lambda: BasisSpec(dirichlet_bbboundaries=None).to_dict(), TypeError,
         "'NoneType' object is not iterable"),
        (lambda: BasisSpec(components=[1]).to_dict(), AttributeError,
         "'int' object has no attribute 'to_dict'"),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        call()


def test_documentation_texts():
    assert BasisSpec.__doc__.startswith("Configuration for the FESpace used to discretize a SimDeck.")
    assert BasisSpec.with_order.__doc__ == "A copy at `order`: every component of a PRODUCT space."
