import pytest

from vantle.models._schema import check_schema

KEYS = frozenset({"schema", "name"})


@pytest.mark.parametrize(
    "data, error, match",
    [
        ({"schema": 2}, ValueError, "Thing dictionary has schema version 2; this library reads version 1"),
        ({"schema": "1"}, ValueError, "schema version '1'"),
        ({"schema": True}, ValueError, "schema version True"),
        ({}, ValueError, "Thing dictionary has no 'schema' marker"),
        (None, AttributeError, "get"),
    ],
)
def test_refusals(data, error, match):
    with pytest.raises(error, match=match):
        check_schema("Thing", data, 1, KEYS)


def test_accepts_version_and_ignores_unknown_keys():
    assert check_schema("Thing", {"schema": 1, "future_field": 3}, 1, KEYS) is None
