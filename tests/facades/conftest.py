"""Solving a desk's model with the library's services, as the model manager and a study would."""
import math

import ngsolve as ngs
import pytest

from vantle.services.basis_factory import BasisFactory
from vantle.services.deck_auditor import DeckAuditor
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations.registry import build_spec_for
from vantle.services.grid_factory import mesh_dimension


def _space(model, mesh):
    DeckAuditor.sync_dirichlet_boundaries(model)
    domain = model.formulation.domain_name(mesh_dimension(mesh))
    return BasisFactory.build_fespace(
        model.function_space, mesh, model.formulation.formulation_type, domain_name=domain
    )


def _solve_with_lift(fes, matrix, rhs, lift):
    solution = ngs.GridFunction(fes)
    if lift is not None:
        solution.vec.data = lift.vec
        residual = rhs.CreateVector()
        residual.data = rhs - matrix * solution.vec
        rhs = residual
    inverse = matrix.Inverse(fes.FreeDofs(), inverse="umfpack")
    solution.vec.data += inverse * rhs
    return solution


def _static(model, mesh):
    fes = _space(model, mesh)
    forms = build_spec_for(model.formulation.formulation_type).build(model, fes, EdgeLawDesk())
    lift = EdgeLawDesk.dirichlet_lift(model.edge_laws, fes)
    forms.bilinear_form.Assemble()
    forms.linear_form.Assemble()
    return _solve_with_lift(fes, forms.bilinear_form.mat, forms.linear_form.vec, lift)


def _harmonic(model, mesh, frequency):
    fes = _space(model, mesh)
    spec = build_spec_for(model.formulation.formulation_type)
    forms = spec.build_sweep(model, fes, EdgeLawDesk())
    lift = EdgeLawDesk.dirichlet_lift(model.edge_laws, fes)
    forms.constant_bilinear_form.Assemble()
    forms.linear_form.Assemble()
    omega = 2 * math.pi * frequency
    matrix = forms.constant_bilinear_form.mat.CreateMatrix()
    matrix.AsVector().data = forms.constant_bilinear_form.mat.AsVector()
    for term in forms.terms:
        term.form.Assemble()
        matrix.AsVector().data += complex(term.coefficient_fn(omega)) * term.form.mat.AsVector()
    return _solve_with_lift(fes, matrix, forms.linear_form.vec, lift)


@pytest.fixture(scope="session")
def solve_static():
    """solve_static(model, mesh): the model's static solution, a GridFunction."""
    return _static


@pytest.fixture(scope="session")
def solve_harmonic():
    """solve_harmonic(model, mesh, frequency): the model's harmonic solution at `frequency` Hz."""
    return _harmonic


def _check_setter(desk, setter, field, value, error, message):
    before = getattr(desk, field)
    if error is None:
        assert getattr(desk, setter)(value) is desk
        assert getattr(desk, field) is value
        return
    with pytest.raises(error) as info:
        getattr(desk, setter)(value)
    if message is not None:
        assert str(info.value) == message
    assert getattr(desk, field) is before


@pytest.fixture(scope="session")
def check_setter():
    """check_setter(desk, setter, field, value, error, message): an accepted value is stored as it
    is and the desk returned; a refused one raises `error` (with exactly `message`, unless None)
    and leaves the field as it was."""
    return _check_setter
