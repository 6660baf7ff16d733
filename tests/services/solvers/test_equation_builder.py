"""Equation builder: the registry's builders, the Dirichlet lift rule and the failure handling."""
import dataclasses
import logging
import typing

import ngsolve as ngs
import numpy as np
import pytest

from vantle.enums import FunctionSpaceType
from vantle.models.basis_spec import BasisSpec
from vantle.services import equation_builder as eb
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.equation_builder import (
    AssembledForms,
    EquationBuilder,
    EquationBuilderProtocol,
    FrequencySweepForms,
)
from vantle.services.formulations.registry import FormulationBuildSpec
from vantle.services.operator_sets import AssembledForms as RecordAssembledForms

LOGGER = "vantle.services.equation_builder"
BUILDS = ["build_forms", "build_harmonic_sweep_forms"]
FAILED = {"build_forms": "Error building forms for %s: %s",
          "build_harmonic_sweep_forms": "Error building harmonic sweep forms for %s: %s"}


@pytest.fixture
def fake_registry(monkeypatch):
    """Installs one FormulationBuildSpec for every formulation type; returns the calls made."""
    calls = []

    def install(**builders):
        spec = FormulationBuildSpec(**builders)
        monkeypatch.setattr(eb, "build_spec_for", lambda t: calls.append(t) or spec)
        return spec

    install.calls = calls
    return install


def plain_forms(*args):
    return AssembledForms(bilinear_form="a", linear_form="f", dirichlet_lift="builder's")


def sweep_forms(*args):
    return FrequencySweepForms(constant_bilinear_form="a", terms=[], linear_form="f",
                               dirichlet_lift="builder's")


def left_values(lift):
    """The lift along x = 0 (hierarchical bases hold a constant in the vertex DOFs alone)."""
    mesh = lift.space.mesh
    return np.array([lift(mesh(0.0, y)) for y in (0.0, 0.3, 0.55, 1.0)])


def test_module_names():
    assert AssembledForms is RecordAssembledForms
    assert typing.get_args(eb._Forms) == () and eb._Forms.__constraints__ == (
        AssembledForms, FrequencySweepForms)
    assert isinstance(EquationBuilder(), EquationBuilderProtocol)

    class Partial:
        def build_forms(self, model, fes, bc_service=None): ...

    assert not isinstance(Partial(), EquationBuilderProtocol)
    assert EquationBuilderProtocol.build_forms(None, 1, 2) is None


# ---------------------------------------------------------------------------------------------
# Real forms and the lift


def test_scalar_space_gets_the_lift_of_its_dirichlet_values(square, helmholtz_model, law):
    model = helmholtz_model(law("DIRICHLET", "left", value=2.0), law("NEUMANN", "top", value=1.0))
    fes = ngs.H1(square, order=2, dirichlet="left")
    static = EquationBuilder().build_forms(model, fes)
    sweep = EquationBuilder().build_harmonic_sweep_forms(model, fes, EdgeLawDesk())
    assert isinstance(static, AssembledForms) and isinstance(sweep, FrequencySweepForms)
    for forms in (static, sweep):
        assert left_values(forms.dirichlet_lift) == pytest.approx(2.0)
        free = np.array(fes.FreeDofs(), dtype=bool)
        assert not forms.dirichlet_lift.vec.FV().NumPy()[free].any()


def test_a_new_record_replaces_only_the_lift(fake_registry, square, helmholtz_model, law):
    made = []
    fake_registry(build=lambda *a: made.append(plain_forms()) or made[-1])
    fes = ngs.H1(square, order=1, dirichlet="left")
    model = helmholtz_model(law("DIRICHLET", "left", value=0.0), law("NEUMANN", "top", value=3.0))
    forms = EquationBuilder().build_forms(model, fes)
    assert forms is not made[0]
    assert forms == dataclasses.replace(made[0], dirichlet_lift=None)  # homogeneous: no lift
    assert made[0].dirichlet_lift == "builder's"

    model = helmholtz_model(law("DIRICHLET", "left", value=2.0))
    forms = EquationBuilder().build_forms(model, fes)
    assert isinstance(forms.dirichlet_lift, ngs.GridFunction)
    assert made[1].dirichlet_lift == "builder's"


@pytest.mark.parametrize("build", BUILDS)
def test_product_space_returns_the_builders_record(fake_registry, monkeypatch, helmholtz_model, law,
                                                   build):
    made = []

    def keep(make):
        return lambda *args: made.append(make()) or made[-1]

    fake_registry(build=keep(plain_forms), build_sweep=keep(sweep_forms))
    monkeypatch.setattr(EdgeLawDesk, "dirichlet_lift",
                        classmethod(lambda *a: pytest.fail("no lift on a product space")))
    model = helmholtz_model(law("DIRICHLET", "left"),
                            law("ROBIN", "top", value=4.0, robin_coefficient=1.0))
    model.function_space = BasisSpec(space_type=FunctionSpaceType.PRODUCT)
    assert getattr(EquationBuilder(), build)(model, "fes") is made[0]


@pytest.mark.parametrize("build", BUILDS)
def test_product_space_refuses_non_zero_dirichlet_values(fake_registry, caplog, logged,
                                                         helmholtz_model, law, build):
    fake_registry(build=plain_forms, build_sweep=sweep_forms)
    model = helmholtz_model(law("DIRICHLET", "left"), law("NEUMANN", "top", value=1.0),
                            law("DIRICHLET", "right", value=0.5))
    model.function_space = BasisSpec(space_type=FunctionSpaceType.PRODUCT)
    assert getattr(EquationBuilder(), build)(model, "fes") is None
    (record,) = logged(LOGGER)
    assert record.msg == FAILED[build]
    assert record.getMessage() == FAILED[build] % (
        "helmholtz", "Non-zero Dirichlet values are not supported on a PRODUCT function space")
    assert record.exc_info is not None


def test_with_dirichlet_lift_keeps_the_record_type(square, helmholtz_model, law):
    fes = ngs.H1(square, order=1, dirichlet="left")
    model = helmholtz_model(law("DIRICHLET", "left", value=1.5))
    lifted = eb._with_dirichlet_lift(model, fes, sweep_forms())
    assert type(lifted) is FrequencySweepForms
    assert left_values(lifted.dirichlet_lift) == pytest.approx(1.5)


# ---------------------------------------------------------------------------------------------
# Failures


@pytest.mark.parametrize(
    "build, builders, message",
    [
        ("build_forms", None, "Unsupported formulation type: %s"),
        ("build_harmonic_sweep_forms", None, "Unsupported formulation type for harmonic sweep: %s"),
        ("build_harmonic_sweep_forms", {"build": plain_forms},
         "Unsupported formulation type for harmonic sweep: %s"),
    ],
)
def test_unsupported_formulations(monkeypatch, logged, helmholtz_model, build, builders, message):
    spec = None if builders is None else FormulationBuildSpec(**builders)
    monkeypatch.setattr(eb, "build_spec_for", lambda t: spec)
    monkeypatch.setattr(EdgeLawDesk, "dirichlet_lift", classmethod(lambda *a: pytest.fail("lift")))
    model = helmholtz_model(formulation_type="nope")
    assert getattr(EquationBuilder(), build)(model, "fes") is None
    (record,) = logged(LOGGER)
    assert (record.msg, record.args, record.exc_info) == (message, ("nope",), None)


def test_unregistered_type_through_the_real_registry(logged, helmholtz_model):
    assert EquationBuilder().build_forms(helmholtz_model(formulation_type="nope"), "fes") is None
    assert [r.getMessage() for r in logged(LOGGER)] == ["Unsupported formulation type: nope"]


@pytest.mark.parametrize("build", BUILDS)
@pytest.mark.parametrize("error", [LookupError("registry down"), KeyboardInterrupt()])
def test_registry_failures_reach_the_caller(monkeypatch, logged, helmholtz_model, build, error):
    def lookup(formulation_type):
        raise error

    monkeypatch.setattr(eb, "build_spec_for", lookup)
    with pytest.raises(type(error)):
        getattr(EquationBuilder(), build)(helmholtz_model(), "fes")
    assert logged(LOGGER) == []


@pytest.mark.parametrize("build", BUILDS)
def test_a_builder_returning_none(fake_registry, monkeypatch, logged, helmholtz_model, law, build):
    fake_registry(build=lambda *a: None, build_sweep=lambda *a: None)
    monkeypatch.setattr(EdgeLawDesk, "dirichlet_lift", classmethod(lambda *a: pytest.fail("lift")))
    model = helmholtz_model(law("DIRICHLET", "left", value=1.0))
    assert getattr(EquationBuilder(), build)(model, "fes") is None
    assert logged(LOGGER) == []


def raise_value_error(*args):
    raise ValueError("bad parameter")


def raise_interrupt(*args):
    raise KeyboardInterrupt


@pytest.mark.parametrize("build", BUILDS)
def test_builder_errors_are_logged_with_traceback(fake_registry, logged, helmholtz_model, build):
    fake_registry(build=raise_value_error, build_sweep=raise_value_error)
    assert getattr(EquationBuilder(), build)(helmholtz_model(), "fes") is None
    (record,) = logged(LOGGER)
    assert record.msg == FAILED[build]
    assert record.args[0] == "helmholtz" and str(record.args[1]) == "bad parameter"
    assert isinstance(record.exc_info[1], ValueError)


@pytest.mark.parametrize("build", BUILDS)
def test_interrupts_pass_through(fake_registry, logged, helmholtz_model, build):
    fake_registry(build=raise_interrupt, build_sweep=raise_interrupt)
    with pytest.raises(KeyboardInterrupt):
        getattr(EquationBuilder(), build)(helmholtz_model(), "fes")
    assert logged(LOGGER) == []


def test_a_lift_that_does_not_resolve_is_a_failed_build(square, logged, helmholtz_model, law):
    # A vector value cannot be set on a scalar space.
    model = helmholtz_model(law("DIRICHLET", "left", vector_value=(1.0, 2.0)))
    fes = ngs.H1(square, order=1, dirichlet="left")
    assert EquationBuilder().build_forms(model, fes) is None
    (record,) = logged(LOGGER)
    assert record.getMessage().startswith("Error building forms for helmholtz: ")
    assert record.exc_info is not None


def test_desks_fresh_per_call_or_injected(fake_registry, helmholtz_model):
    desks = []
    fake_registry(build=lambda m, f, desk: desks.append(desk) or plain_forms(),
                  build_sweep=lambda m, f, desk: desks.append(desk) or sweep_forms())
    builder = EquationBuilder()
    builder.build_forms(helmholtz_model(), "fes")
    builder.build_forms(helmholtz_model(), "fes")
    injected = object()
    builder.build_harmonic_sweep_forms(helmholtz_model(), "fes", bc_service=injected)
    assert all(isinstance(d, EdgeLawDesk) for d in desks[:2]) and desks[0] is not desks[1]
    assert desks[2] is injected
    assert fake_registry.calls == ["helmholtz"] * 3
