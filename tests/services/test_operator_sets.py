"""Form records: keyword construction, defaults and the copy with a new Dirichlet lift."""
import dataclasses

import pytest

from vantle.services.operator_sets import AssembledForms, FrequencySweepForms, SweepTerm

RECORDS = [
    (AssembledForms, ["bilinear_form", "linear_form", "dirichlet_lift"]),
    (FrequencySweepForms,
     ["constant_bilinear_form", "terms", "linear_form", "dirichlet_lift", "load_terms"]),
    (SweepTerm, ["form", "coefficient_fn"]),
]


@pytest.mark.parametrize("cls, names", RECORDS)
def test_fields_in_order_and_keyword_only(cls, names):
    assert [f.name for f in dataclasses.fields(cls)] == names
    with pytest.raises(TypeError):
        cls(*range(len(names)))


@pytest.mark.parametrize("cls, names", RECORDS)
def test_only_the_lift_and_the_load_terms_have_defaults(cls, names):
    required = [name for name in names if name not in ("dirichlet_lift", "load_terms")]
    with pytest.raises(TypeError):
        cls(**{name: object() for name in required[:-1]})
    record = cls(**{name: name for name in required})
    if "dirichlet_lift" in names:
        assert record.dirichlet_lift is None
    if "load_terms" in names:
        # a fresh list per record, so that adding a load to one sweep leaves the others alone
        assert record.load_terms == [] and record.load_terms is not cls(**record_args(required)).load_terms


def record_args(required):
    return {name: name for name in required}


@pytest.mark.parametrize("cls", [AssembledForms, FrequencySweepForms])
def test_copy_with_a_new_lift_keeps_the_other_fields(cls):
    names = [f.name for f in dataclasses.fields(cls) if f.name != "dirichlet_lift"]
    values = {name: object() for name in names}
    record = cls(**values)
    lifted = dataclasses.replace(record, dirichlet_lift="lift")
    assert lifted is not record and record.dirichlet_lift is None
    assert lifted.dirichlet_lift == "lift"
    assert all(getattr(lifted, name) is values[name] for name in names)
    assert lifted != record and dataclasses.replace(lifted, dirichlet_lift=None) == record


def test_sweep_term_holds_its_coefficient_function():
    term = SweepTerm(form="form", coefficient_fn=lambda omega: -(omega**2))
    assert term.coefficient_fn(3.0) == -9.0
    assert repr(term).startswith("SweepTerm(form='form', coefficient_fn=")
