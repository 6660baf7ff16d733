"""The solve services' modules as a host sees them: the names bound at load are module globals
that every call goes through (replacing one on the module is obeyed), and every operation, protocol
member and constructor shows its parameters to inspect.signature."""
import contextlib
import importlib
import inspect
import logging

import ngsolve as ngs
import pytest

from vantle.models.study_settings import (
    FrequencySweepStudySettings,
    ModalStudySettings,
    StaticStudySettings,
)
from vantle.services.equation_builder import EquationBuilder

HELMHOLTZ = "helmholtz"


@pytest.fixture
def case(square, helmholtz_model, law):
    """A small Poisson problem with a lift, its space and static forms."""
    model = helmholtz_model(law("DIRICHLET", "left", value=1.0), law("DIRICHLET", "right"),
                            law("NEUMANN", "top", value=0.5))
    fes = ngs.H1(square, order=1, dirichlet="left|right")
    return model, fes


def build(case):
    model, fes = case
    return EquationBuilder().build_forms(model, fes)


def product_lift(case):
    import copy

    from vantle.enums import FunctionSpaceType
    from vantle.models.basis_spec import BasisSpec
    from vantle.services.equation_builder import _with_dirichlet_lift

    model = copy.deepcopy(case[0])
    model.function_space = BasisSpec(space_type=FunctionSpaceType.PRODUCT)
    model.edge_laws = model.edge_laws[1:]
    assert _with_dirichlet_lift(model, case[1], "forms") == "forms"


def static(case):
    from vantle.services.steady_runner import SteadyRunner

    assert SteadyRunner().solve(case[1], build(case), StaticStudySettings()) is not None


def combined(case):
    from vantle.services.steady_runner import SteadyRunner

    forms = build(case)
    forms.bilinear_form.Assemble()
    forms.linear_form.Assemble()
    result = SteadyRunner().solve_combined(case[1], forms.bilinear_form.mat, [],
                                           forms.linear_form.vec, StaticStudySettings())
    assert result is not None


def modal(eigensolver):
    def run(case):
        from vantle.services.mode_finder import ModeFinder

        settings = ModalStudySettings(num_modes=2, eigensolver=eigensolver)
        assert ModeFinder().solve(case[0], case[1], build(case), settings) is not None

    return run


def sweep(case):
    from vantle.services.harmonic_scanner import HarmonicScanner

    settings = FrequencySweepStudySettings(frequencies=[50.0])
    assert HarmonicScanner().solve(case[0], case[1], settings) is not None


def fields(case):
    from vantle.models.physics_recipe import PhysicsRecipe
    from vantle.models.sim_deck import SimDeck
    from vantle.services.output_quantities import result_fields

    result_fields(SimDeck(formulation=PhysicsRecipe(formulation_type="plate")))


GLOBALS = [
    ("vantle.services.equation_builder", "build_spec_for", build),
    ("vantle.services.equation_builder", "EdgeLawDesk", build),
    ("vantle.services.equation_builder", "_with_dirichlet_lift", build),
    ("vantle.services.equation_builder", "EdgeLawType", product_lift),
    ("vantle.services.equation_builder", "FunctionSpaceType", build),
    ("vantle.services.equation_builder", "DeckAuditor", build),
    ("vantle.services.steady_runner", "parallel_section", static),
    ("vantle.services.steady_runner", "resolve_threads", static),
    ("vantle.services.steady_runner", "timed", static),
    ("vantle.services.steady_runner", "space_info", static),
    ("vantle.services.steady_runner", "matrix_info", static),
    ("vantle.services.steady_runner", "StaticResult", static),
    ("vantle.services.steady_runner", "timed", combined),
    ("vantle.services.mode_finder", "build_spec_for", modal("ngsolve")),
    ("vantle.services.mode_finder", "parallel_section", modal("ngsolve")),
    ("vantle.services.mode_finder", "eigsh", modal("ngsolve")),
    ("vantle.services.mode_finder", "_FreeDofOperator", modal("ngsolve")),
    ("vantle.services.mode_finder", "ModalResult", modal("ngsolve")),
    ("vantle.services.mode_finder", "DeckAuditor", modal("ngsolve")),
    ("vantle.services.mode_finder", "eigsh", modal("scipy")),
    ("vantle.services.mode_finder", "csr_matrix", modal("scipy")),
    ("vantle.services.mode_finder", "_free_dof_csr", modal("scipy")),
    ("vantle.services.mode_finder", "timed", modal("scipy")),
    ("vantle.services.harmonic_scanner", "EquationBuilder", sweep),
    ("vantle.services.harmonic_scanner", "SteadyRunner", sweep),
    ("vantle.services.harmonic_scanner", "StaticStudySettings", sweep),
    ("vantle.services.harmonic_scanner", "parallel_section", sweep),
    ("vantle.services.harmonic_scanner", "timed", sweep),
    ("vantle.services.harmonic_scanner", "space_info", sweep),
    ("vantle.services.harmonic_scanner", "FrequencySweepResult", sweep),
    ("vantle.services.output_quantities", "build_spec_for", fields),
    ("vantle.services.output_quantities", "solution_fields", fields),
    ("vantle.services.output_quantities", "stress_fields", fields),
]


@pytest.mark.parametrize("dotted, name, call", GLOBALS, ids=[f"{d.rsplit('.', 1)[1]}.{n}-{c.__name__}"
                                                             for d, n, c in GLOBALS])
def test_calls_go_through_the_module_globals(monkeypatch, use_counter, case, dotted, name, call):
    module = importlib.import_module(dotted)
    spy = use_counter(getattr(module, name))
    monkeypatch.setattr(module, name, spy)
    call(case)
    assert spy.used > 0


def configured_threads():
    with ngs.TaskManager():
        return ngs.GetNumThreads()


@pytest.mark.parametrize(
    "dotted, call",
    [
        ("vantle.services.steady_runner", static),
        ("vantle.services.steady_runner", combined),
        ("vantle.services.mode_finder", modal("ngsolve")),
        ("vantle.services.mode_finder", modal("scipy")),
        ("vantle.services.harmonic_scanner", sweep),
    ],
    ids=["static", "combined", "modal", "modal-scipy", "sweep"],
)
def test_a_serial_study_leaves_the_hosts_thread_setting(monkeypatch, case, dotted, call):
    module = importlib.import_module(dotted)
    real, inside = module.parallel_section, []

    @contextlib.contextmanager
    def section(num_threads):
        with real(num_threads) as threads:
            inside.append(configured_threads())
            yield threads

    monkeypatch.setattr(module, "parallel_section", section)
    before = configured_threads()
    ngs.SetNumThreads(3)  # the host's choice for its own task managers
    try:
        call(case)
        assert inside and set(inside) == {1}  # the study's work ran on one thread
        with ngs.TaskManager():
            assert ngs.GetNumThreads() == 3
    finally:
        ngs.SetNumThreads(before)


@pytest.mark.parametrize(
    "dotted, call",
    [
        ("vantle.services.equation_builder",
         lambda c: EquationBuilder().build_forms(c[0], "not a space")),
        ("vantle.services.steady_runner",
         lambda c: importlib.import_module("vantle.services.steady_runner").SteadyRunner().solve(
             c[1], None, StaticStudySettings())),
        ("vantle.services.mode_finder",
         lambda c: importlib.import_module("vantle.services.mode_finder").ModeFinder().solve(
             c[0], c[1], None, ModalStudySettings())),
        ("vantle.services.harmonic_scanner",
         lambda c: importlib.import_module("vantle.services.harmonic_scanner").HarmonicScanner()
         .solve(c[0], c[1], FrequencySweepStudySettings(), steady_runner=object(),
                equation_builder=type("NoForms", (), {"build_harmonic_sweep_forms":
                                                      lambda self, m, f: None})())),
    ],
)
def test_failures_are_logged_on_the_module_logger_global(monkeypatch, caplog, case, dotted, call):
    module = importlib.import_module(dotted)
    replacement = logging.getLogger("replaced." + dotted)
    monkeypatch.setattr(module, "logger", replacement)
    caplog.set_level(logging.ERROR)
    assert call(case) is None
    assert {r.name for r in caplog.records} == {replacement.name}


# --- signatures ----------------------------------------------------------------------------------


SIGNATURES = [
    ("vantle.parallel", "parallel_section", "(num_threads)"),
    ("vantle.parallel", "resolve_threads", "(num_threads)"),
    ("vantle.services.formulations.registry", "build_spec_for", "(formulation_type)"),
    ("vantle.services.equation_builder", "_with_dirichlet_lift", "(model, fes, forms)"),
    ("vantle.services.equation_builder", "EquationBuilder.build_forms",
     "(self, model, fes, bc_service=None)"),
    ("vantle.services.equation_builder", "EquationBuilder.build_harmonic_sweep_forms",
     "(self, model, fes, bc_service=None)"),
    ("vantle.services.steady_runner", "SteadyRunner.solve", "(self, fes, forms, params)"),
    ("vantle.services.steady_runner", "SteadyRunner.solve_combined",
     "(self, fes, constant_mat, terms, load_vec, params, dirichlet_lift=None)"),
    ("vantle.services.steady_runner", "SteadyRunner._solve_from_matrix",
     f"(self, fes, mat, vec, params, level={logging.INFO}, dirichlet_lift=None)"),
    ("vantle.services.steady_runner", "SteadyRunnerProtocol.solve", "(self, fes, forms, params)"),
    ("vantle.services.mode_finder", "ModeFinder.solve", "(self, model, fes, forms, params)"),
    ("vantle.services.mode_finder", "ModeFinder._mass_form", "(model, fes)"),
    ("vantle.services.mode_finder", "ModeFinder._solve_scipy",
     "(stiffness_mat, mass_mat, fes, params)"),
    ("vantle.services.mode_finder", "ModeFinder._solve_ngsolve",
     "(stiffness_mat, mass_mat, fes, params)"),
    ("vantle.services.mode_finder", "ModeFinderProtocol.solve", "(self, model, fes, forms, params)"),
    ("vantle.services.mode_finder", "_free_dof_csr", "(mat, free_mask)"),
    ("vantle.services.mode_finder", "_FreeDofOperator", "(mat, free_indices, dtype)"),
    ("vantle.services.mode_finder", "_FreeDofOperator._matvec", "(self, x)"),
    ("vantle.services.harmonic_scanner", "HarmonicScanner.solve",
     "(self, model, fes, params, equation_builder=None, steady_runner=None, *, progress=None)"),
    ("vantle.services.harmonic_scanner", "HarmonicScanner._solve_points",
     "(fes, forms, params, steady_runner, static_params, point_times, *, progress=None)"),
    ("vantle.services.output_quantities", "stress_fields", "(model)"),
    ("vantle.services.output_quantities", "solution_fields", "(model)"),
    ("vantle.services.output_quantities", "result_fields", "(model)"),
]


def resolve(dotted, path):
    value = importlib.import_module(dotted)
    for part in path.split("."):
        value = getattr(value, part)
    return value


@pytest.mark.parametrize("dotted, path, expected", SIGNATURES, ids=[p for _, p, _ in SIGNATURES])
def test_signatures(dotted, path, expected):
    assert str(inspect.signature(resolve(dotted, path))) == expected


def test_extractors_show_their_parameter():
    from vantle.models.physics_recipe import PhysicsRecipe
    from vantle.models.sim_deck import SimDeck
    from vantle.services.output_quantities import result_fields, solution_fields, stress_fields

    plate = SimDeck(formulation=PhysicsRecipe(formulation_type="plate"))
    for factory in (stress_fields, solution_fields, result_fields):
        extract = factory(plate)
        assert extract.__name__ == "extract"
        assert str(inspect.signature(extract)) == "(solution)"
        assert extract.__doc__.startswith("The named fields of a solution")


def test_the_free_dof_operator_is_built_with_its_parameters(square):
    import numpy as np

    from vantle.services.mode_finder import _FreeDofOperator

    fes = ngs.H1(square, order=1, dirichlet="left")
    a = ngs.BilinearForm(ngs.grad(fes.TrialFunction()) * ngs.grad(fes.TestFunction()) * ngs.dx)
    a.Assemble()
    free = np.flatnonzero(np.array(fes.FreeDofs()))
    op = _FreeDofOperator(mat=a.mat, free_indices=free, dtype=float)
    assert op.shape == (len(free), len(free)) and op._mat is a.mat
    with pytest.raises(TypeError):
        _FreeDofOperator(a.mat, free)


MODULES = [
    "vantle.parallel",
    "vantle.models.run_outcome",
    "vantle.services.operator_sets",
    "vantle.services.formulations.registry",
    "vantle.services.equation_builder",
    "vantle.services.steady_runner",
    "vantle.services.mode_finder",
    "vantle.services.harmonic_scanner",
    "vantle.services.output_quantities",
]


@pytest.mark.parametrize("dotted", MODULES)
def test_every_operation_shows_a_signature(dotted):
    module = importlib.import_module(dotted)
    missing = []
    for name, value in vars(module).items():
        if getattr(value, "__module__", None) != dotted:
            continue
        members = vars(value).items() if isinstance(value, type) else [("", value)]
        for member_name, member in members:
            if not callable(member) and not isinstance(member, (staticmethod, classmethod)):
                continue
            if member_name.startswith("__") and member_name not in ("__init__", "__enter__",
                                                                     "__exit__"):
                continue
            try:
                inspect.signature(getattr(value, member_name) if member_name else value)
            except (ValueError, TypeError):
                missing.append(f"{name}.{member_name}")
    assert missing == []
