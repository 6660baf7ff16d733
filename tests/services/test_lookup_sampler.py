import json
import math
import struct

import numpy as np
import pytest

from vantle.models.lookup_quantity import LookupQuantity
from vantle.services.lookup_sampler import LookupSampler, _build_interpolant, _prepared


def ramp(mode, y_imag=(0.0, 0.0)):
    """y = 2x on [0, 1] (plus a constant-slope imaginary part when given)."""
    return LookupQuantity(x=[0.0, 1.0], y_real=[0.0, 2.0], y_imag=list(y_imag), extrapolation=mode)


@pytest.mark.parametrize(
    "mode, query, expected",
    [
        ("clamp", 0.5, 1 + 0j),
        ("linear", 0.5, 1 + 0j),
        ("error", 0.5, 1 + 0j),
        ("clamp", 2.0, 2 + 0j),
        ("linear", 2.0, 4 + 0j),
        ("clamp", -1.0, 0j),
        ("linear", -1.0, -2 + 0j),
        ("error", 0.0, 0j),
        ("error", 1.0, 2 + 0j),
    ],
)
def test_modes_inside_and_outside_the_range(mode, query, expected):
    value = LookupSampler.evaluate(ramp(mode), query)
    assert type(value) is complex
    assert value == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("query", [-0.01, 1.01])
def test_error_mode_refuses_queries_outside_the_range(query):
    with pytest.raises(ValueError):
        LookupSampler.evaluate(ramp("error"), query)


@pytest.mark.parametrize(
    "mode, query, expected",
    [("clamp", 5.0, 2 + 3j), ("clamp", -5.0, 1j), ("linear", 2.0, 4 + 5j), ("linear", -1.0, -2 - 1j)],
)
def test_real_and_imaginary_parts_follow_their_own_samples(mode, query, expected):
    value = LookupSampler.evaluate(ramp(mode, y_imag=(1.0, 3.0)), query)
    assert value == pytest.approx(expected)


def test_piecewise_linear_data_is_reproduced_exactly_between_samples():
    # A piecewise-linear function sampled at its kinks on an uneven grid.
    x = np.array([0.0, 0.3, 1.1, 2.0, 5.0])
    exact = lambda t: np.interp(t, x, [1.0, -2.0, 0.5, 0.5, 4.0]) + 1j * (3.0 * t - 1.0)
    table = LookupQuantity(
        x=list(x), y_real=list(exact(x).real), y_imag=list(exact(x).imag), extrapolation="error"
    )
    queries = np.linspace(0.0, 5.0, 41)
    assert np.allclose(LookupSampler.evaluate_many(table, queries), exact(queries), atol=1e-13)


def test_many_keeps_the_query_order_and_accepts_no_queries():
    table = ramp("clamp")
    values = LookupSampler.evaluate_many(table, [2.0, 0.5, -1.0])
    assert isinstance(values, list)
    assert values == pytest.approx([2 + 0j, 1 + 0j, 0j])
    assert LookupSampler.evaluate_many(table, []) == []
    assert LookupSampler().evaluate_many(table, (0.25,)) == pytest.approx([0.5 + 0j])


def one_sample(mode):
    return LookupQuantity(x=[3.0], y_real=[2.0], y_imag=[-1.0], extrapolation=mode)


@pytest.mark.parametrize("mode", ["clamp", "linear"])
@pytest.mark.parametrize("query", [-10.0, 3.0, 3.5, 1e6])
def test_one_sample_table_is_a_constant(mode, query):
    table = one_sample(mode)
    assert LookupSampler.evaluate(table, query) == 2 - 1j
    assert LookupSampler.evaluate_many(table, [query, 0.0]) == [2 - 1j, 2 - 1j]


# The range of a one-sample table is its one abscissa: "error" answers there and nowhere else.
@pytest.mark.parametrize(
    "queries, message",
    [
        ([3.0, 3.0], None),
        ([3.0, -10.0], r"A value \(-10.0\) in x_new is below the interpolation range's minimum"),
        ([3.5], r"A value \(3.5\) in x_new is above the interpolation range's maximum value \(3.0\)"),
        ([3.0, 1e6, 0.0], r"A value \(1000000.0\) in x_new is above"),
    ],
)
def test_one_sample_table_under_error_answers_only_at_its_sample(queries, message):
    if message is None:
        assert LookupSampler.evaluate_many(one_sample("error"), queries) == [2 - 1j] * len(queries)
        return
    with pytest.raises(ValueError, match=message):
        LookupSampler.evaluate_many(one_sample("error"), queries)


def test_one_sample_interpolant_keeps_the_query_shape():
    values = _build_interpolant(np.array([1.0]), [4], "linear")(np.zeros((2, 3)))
    assert values.shape == (2, 3) and values.dtype == np.float64
    assert np.all(values == 4.0)


EXPECTED_MODES = "('clamp', 'linear', 'error')"


@pytest.mark.parametrize(
    "mode, message",
    [
        ("cubic", f"Unknown extrapolation mode 'cubic', expected one of {EXPECTED_MODES}"),
        (None, f"Unknown extrapolation mode None, expected one of {EXPECTED_MODES}"),
        ("Clamp", f"Unknown extrapolation mode 'Clamp', expected one of {EXPECTED_MODES}"),
    ],
)
def test_unknown_mode_is_refused_before_the_table_is_read(mode, message):
    table = LookupQuantity(extrapolation=mode)  # empty lists would fail later with an index error
    with pytest.raises(ValueError) as raised:
        LookupSampler.evaluate(table, 0.0)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "table, error",
    [
        (LookupQuantity(x=[0.0, 1.0], y_real=[], y_imag=[0.0, 0.0]), IndexError),
        (LookupQuantity(x=[0.0, 1.0], y_real=[1.0, 2.0, 3.0], y_imag=[0.0, 0.0]), ValueError),
        (LookupQuantity(x=[0.0], y_real=[1.0, 2.0], y_imag=[0.0, 0.0]), ValueError),
        (LookupQuantity(x=["a", "b"], y_real=[1.0, 2.0], y_imag=[0.0, 0.0]), ValueError),
    ],
    ids=["clamp-empty-samples", "unequal-lengths", "one-abscissa-two-samples", "text-abscissae"],
)
def test_malformed_tables_fail_with_the_dependencies_errors(table, error):
    with pytest.raises(error):
        LookupSampler.evaluate(table, 0.5)


def test_nothing_is_cached_between_calls():
    table = ramp("clamp")
    assert LookupSampler.evaluate(table, 0.5) == 1 + 0j
    table.y_real[1] = 4.0
    assert LookupSampler.evaluate(table, 0.5) == 2 + 0j


@pytest.mark.parametrize(
    "x, y_real, y_imag, message",
    [
        ([1.0, 0.0], [2.0, 0.0], [0.0, 0.0], "abscissae"),  # decreasing: clamp would take wrong ends
        ([0.0, 0.0, 1.0], [0.0, 5.0, 1.0], [0.0, 0.0, 0.0], "abscissae"),  # duplicate
        ([0.0, float("nan")], [0.0, 1.0], [0.0, 0.0], "abscissae"),
        ([0.0, float("inf")], [0.0, 1.0], [0.0, 0.0], "abscissae"),
        ([0.0, 1.0], [0.0, None], [0.0, 0.0], "samples"),
        ([0.0, 1.0], [0.0, 1.0], [float("inf"), 0.0], "samples"),
        ([0.0, 1.0], [float("nan"), 1.0], [0.0, 0.0], "samples"),
        ([float("nan")], [1.0], [0.0], "abscissae"),
    ],
)
@pytest.mark.parametrize("mode", ["clamp", "linear", "error"])
def test_tables_without_a_meaningful_value_are_refused(x, y_real, y_imag, message, mode):
    table = LookupQuantity(x=x, y_real=y_real, y_imag=y_imag, extrapolation=mode)
    expected = {"abscissae": "Lookup table abscissae must be finite and strictly increasing",
                "samples": "Lookup table samples must be finite numbers"}[message]
    with pytest.raises(ValueError, match="^" + expected):
        LookupSampler.evaluate(table, 0.5)


FIRST_BUILD = """
import json, sys
from netgen.occ import Rectangle
from vantle.facades.plate_desk import PlateDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.grid_spec import GridSpec

plate = Rectangle(1.0, 1.0).Face()
plate.edges.name = "rim"
model = PlateDesk(grid_spec=GridSpec(maxh=0.5)).set_pressure(1e3).clamp("rim").build()
assert DeckKeeper().build_model(model, geo=plate) is not None
built = "scipy.interpolate" in sys.modules
from vantle.services import lookup_sampler
from vantle.services.lookup_sampler import LookupSampler, interp1d
from vantle.models.lookup_quantity import LookupQuantity
value = LookupSampler.evaluate(LookupQuantity([0.0, 1.0], [0.0, 2.0], [0.0, 0.0]), 0.25)
print(json.dumps([built, interp1d is sys.modules["scipy.interpolate"].interp1d,
                  "interp1d" in vars(lookup_sampler), value.real]))
"""


def test_a_model_without_a_table_builds_without_scipys_interpolation(run_child):
    """SciPy's interpolation is imported at a table's first use (a fresh process's first build
    paid for it in time and memory: docs/performance.md has the measurements), and is then a
    module global as any other."""
    built, same, bound, value = json.loads(run_child(FIRST_BUILD))
    assert (built, same, bound, value) == (False, True, True, 0.5)


def test_the_module_has_no_other_lazy_names():
    from vantle.services import lookup_sampler

    with pytest.raises(AttributeError, match="module 'vantle.services.lookup_sampler' has no "
                                             "attribute 'spline'"):
        lookup_sampler.spline


# ---------------------------------------------------------------------------------------------
# The prepared lookup of a sweep: read once, then the value of `evaluate` at any abscissa.

def outcome(call, query):
    """The value's bits (NaN as NaN), or the error's type and text."""
    try:
        value = call(query)
    except ValueError as error:
        return ("ValueError", str(error))
    return tuple("nan" if math.isnan(part) else struct.pack("<d", part) for part in (value.real, value.imag))


def random_table(rng, mode, column):
    """Up to 40 samples with gaps from 1e-12 to 1e3 and values of any size, as a sweep may meet."""
    n = int(rng.integers(1, 40))
    x = np.unique(np.cumsum(rng.random(n) * 10 ** rng.uniform(-12, 3, n)) + rng.uniform(-5, 5))
    y_real = rng.normal(size=len(x)) * 10 ** rng.uniform(-300, 300)
    y_imag = rng.normal(size=len(x)) * 10.0 ** rng.integers(-5, 5, len(x))
    return LookupQuantity(column(x), column(y_real), column(y_imag), mode)


# Lists of floats are read directly, other columns (here NumPy's floats) through NumPy.
@pytest.mark.parametrize("column", [np.ndarray.tolist, list], ids=["floats", "numpy-floats"])
@pytest.mark.parametrize("mode", ["clamp", "linear", "error"])
def test_prepared_lookup_gives_the_samplers_value_to_the_last_bit(mode, column):
    rng = np.random.default_rng(7)
    for _ in range(60):
        table = random_table(rng, mode, column)
        x = np.array(table.x)
        queries = np.concatenate([x, (x[:-1] + x[1:]) / 2, rng.uniform(x[0] - 10, x[-1] + 10, 20),
                                  [np.nextafter(x[0], -np.inf), np.nextafter(x[-1], np.inf),
                                   np.inf, -np.inf, np.nan]])
        lookup = _prepared(table)
        for query in map(float, queries):
            with np.errstate(invalid="ignore"):  # interp1d at an infinite query: inf - inf
                expected = outcome(lambda q: LookupSampler.evaluate(table, q), query)
            assert outcome(lookup, query) == expected, (table, query)


@pytest.mark.parametrize(
    "table",
    [
        LookupQuantity(x=[0.0, 1.0], y_real=[0.0, 2.0], y_imag=[0.0, 0.0], extrapolation="cubic"),
        LookupQuantity(x=[1.0, 0.0], y_real=[2.0, 0.0], y_imag=[0.0, 0.0]),
        LookupQuantity(x=[0.0, 1.0], y_real=[0.0, float("nan")], y_imag=[0.0, 0.0]),
        LookupQuantity(x=[0.0, 1.0], y_real=[1.0, 2.0, 3.0], y_imag=[0.0, 0.0]),
        LookupQuantity(x=["a", "b"], y_real=[1.0, 2.0], y_imag=[0.0, 0.0]),
        LookupQuantity(x=[0, 1], y_real=[1, float("inf")], y_imag=[0, 0]),
        LookupQuantity(x=[], y_real=[], y_imag=[]),
    ],
    ids=["unknown-mode", "decreasing", "nan-sample", "unequal-lengths", "text-abscissae", "inf-sample-ints",
         "empty"],
)
def test_prepared_lookup_of_a_refused_table_fails_at_each_query_as_the_sampler_does(table):
    lookup = _prepared(table)
    with pytest.raises(Exception) as expected:
        LookupSampler.evaluate(table, 0.5)
    for _ in range(2):
        with pytest.raises(expected.type) as raised:
            lookup(0.5)
        assert str(raised.value) == str(expected.value)


@pytest.mark.parametrize("table", [ramp("linear"), LookupQuantity(x=[0.0, 1.0], y_real=[0.0, 2.0],
                                                                  y_imag=[0.0, 0.0], extrapolation="cubic")],
                         ids=["read", "refused"])
def test_prepared_lookup_keeps_the_table_of_its_preparation(table):
    lookup = _prepared(table)
    before = outcome(lookup, 0.5)
    table.y_real[:] = [7.0, 7.0]
    table.extrapolation = "clamp"
    assert outcome(lookup, 0.5) == before


def test_prepared_lookup_builds_no_interpolant(monkeypatch):
    """A query costs a bisection: it never makes an interpolant of the whole table."""
    from vantle.services import lookup_sampler

    lookup = _prepared(LookupQuantity(x=list(range(1000)), y_real=[2.0 * k for k in range(1000)],
                                      y_imag=[0.0] * 1000, extrapolation="linear"))

    def refused(*args, **kwargs):
        raise AssertionError("an interpolant was built")

    monkeypatch.setattr(lookup_sampler, "_build_interpolant", refused)
    monkeypatch.setattr(lookup_sampler, "interp1d", refused)
    assert [lookup(q) for q in (0.5, 998.25, 1500.0)] == [1 + 0j, 1996.5 + 0j, 3000 + 0j]
