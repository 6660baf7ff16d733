"""Result-field extractors: which builder serves which factory, how a solution is handed over, the
order of the merged entries, and the fields of plate, shell and elastic-solid solutions solved
through the services."""
import math
import types

import ngsolve as ngs
import numpy as np
import pytest
from netgen.occ import Circle, OCCGeometry, Rectangle, WorkPlane, X, Y

from vantle.enums import EdgeLawType, FemDimension, PlaneMode
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import ElasticSolidParameters, PlateParameters, ShellParameters
from vantle.models.run_outcome import StaticResult
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import StaticStudySettings
from vantle.services import output_quantities as oq
from vantle.services.basis_factory import BasisFactory
from vantle.services.equation_builder import EquationBuilder
from vantle.services.formulations.registry import (
    DEFLECTION,
    DISPLACEMENT,
    MEMBRANE_FORCE,
    MOMENT,
    ROTATION,
    SHEAR_FORCE,
    STRESS,
    STRESS_BOTTOM,
    STRESS_TOP,
    FormulationBuildSpec,
)
from vantle.services.output_quantities import result_fields, solution_fields, stress_fields
from vantle.services.steady_runner import SteadyRunner

NO_STRESS = " has no stress; stress_fields() supports structural formulations"


def model_of(formulation_type, parameters=None, **fields):
    recipe = PhysicsRecipe(formulation_type=formulation_type)
    if parameters is not None:
        recipe.parameters = parameters
    return SimDeck(formulation=recipe, **fields)


@pytest.fixture
def registry(monkeypatch):
    """Installs one FormulationBuildSpec for every type; `registry.calls` counts the builders."""
    calls = []

    def install(fields=None, stress=None):
        def build_fields(gridfunction):
            calls.append(("fields", gridfunction))
            return dict(fields)

        def build_stress(model, gridfunction):
            calls.append(("stress", gridfunction))
            return dict(stress)

        spec = FormulationBuildSpec(build_fields=None if fields is None else build_fields,
                                    build_stress=None if stress is None else build_stress)
        monkeypatch.setattr(oq, "build_spec_for", lambda t: spec)

    install.calls = calls
    return install


# ---------------------------------------------------------------------------------------------
# Factories


@pytest.mark.parametrize("formulation_type", ["custom", "helmholtz", "nope"])
def test_formulations_without_fields(formulation_type):
    model = model_of(formulation_type)
    with pytest.raises(ValueError) as error:
        stress_fields(model)
    assert str(error.value) == formulation_type + NO_STRESS
    assert solution_fields(model) is None
    assert result_fields(model) is None


def test_the_type_is_shown_in_its_text_form(registry):
    registry()
    model = model_of("custom")
    model.formulation.formulation_type = 42
    with pytest.raises(ValueError, match="^42 has no stress"):
        stress_fields(model)


def test_stress_keys_replace_field_values_in_place(registry):
    registry(fields={"a": 1, "b": 2}, stress={"c": 30, "b": 20})
    extract = result_fields(model_of("any"))
    assert extract.__name__ == "extract"
    entries = extract("solution")
    assert list(entries.items()) == [("a", 1), ("b", 20), ("c", 30)]
    assert [kind for kind, _ in registry.calls] == ["fields", "stress"]  # fields first
    assert extract("solution") is not entries


def test_fields_without_stress_come_back_as_made(registry):
    registry(fields={"a": 1})
    extract = result_fields(model_of("any"))
    first, second = extract("s"), extract("s")
    assert first == {"a": 1} and first is not second


def test_stress_without_fields(registry):
    registry(stress={"s": 1})
    assert result_fields(model_of("any")) is None
    assert solution_fields(model_of("any")) is None
    assert stress_fields(model_of("any"))("solution") == {"s": 1}


def test_the_stress_extractor_sees_the_model_as_it_is_then(monkeypatch):
    seen = []
    spec = FormulationBuildSpec(build_stress=lambda model, gf: seen.append(model.name) or {})
    monkeypatch.setattr(oq, "build_spec_for", lambda t: spec)
    model = model_of("any", name="before")
    extract = stress_fields(model)
    model.name = "after"
    extract("gf")
    assert seen == ["after"]


class Broken:
    @property
    def gridfunction(self):
        raise RuntimeError("unreadable")


@pytest.mark.parametrize(
    "solution, handed",
    [
        (StaticResult(gridfunction="gf", residual_norm=0.0), "gf"),
        (types.SimpleNamespace(gridfunction="inner"), "inner"),
        ("plain", "plain"),
    ],
)
def test_how_a_solution_is_handed_to_the_builders(registry, solution, handed):
    registry(fields={"a": 1}, stress={"b": 2})
    result_fields(model_of("any"))(solution)
    assert [gf for _, gf in registry.calls] == [handed, handed]


def test_other_failures_of_the_read_pass_through(registry):
    registry(fields={"a": 1})
    with pytest.raises(RuntimeError, match="unreadable"):
        solution_fields(model_of("any"))(Broken())


def test_builder_failures_pass_through(monkeypatch):
    def fail(gridfunction):
        raise ArithmeticError("no field")

    monkeypatch.setattr(oq, "build_spec_for", lambda t: FormulationBuildSpec(build_fields=fail))
    with pytest.raises(ArithmeticError):
        solution_fields(model_of("any"))("gf")


def test_lookups_happen_once_per_factory(monkeypatch):
    lookups = []
    spec = FormulationBuildSpec(build_fields=lambda gf: {"a": 1}, build_stress=lambda m, gf: {})
    monkeypatch.setattr(oq, "build_spec_for", lambda t: lookups.append(t) or spec)
    extract = result_fields(model_of("any"))
    count = len(lookups)
    extract("gf")
    extract("gf")
    assert len(lookups) == count


# ---------------------------------------------------------------------------------------------
# Structural solutions through the services


def solve(model, fes):
    forms = EquationBuilder().build_forms(model, fes)
    return SteadyRunner().solve(fes, forms, StaticStudySettings())


def test_plate_fields_of_a_clamped_circular_plate():
    radius, q = 1.0, 1.0e4
    params = PlateParameters(E=2.1e11, nu=0.3, thickness=0.05, pressure=q)
    disc = Circle((0, 0), radius).Face()
    disc.edges.name = "rim"
    mesh = ngs.Mesh(OCCGeometry(disc, dim=2).GenerateMesh(maxh=0.3))
    mesh.Curve(3)
    from vantle.physics.plate import plate_function_space

    space = plate_function_space(3, False)
    space.components[0].dirichlet_boundaries = ["rim"]
    space.components[1].dirichlet_boundaries = ["rim"]
    model = model_of("plate", params, dimension=FemDimension.DIM_2D, function_space=space,
                     edge_laws=[EdgeLaw(region="rim")])
    result = solve(model, BasisFactory.build_fespace(space, mesh, "plate"))
    fields = result_fields(model)(result)
    assert list(fields) == [DEFLECTION, DISPLACEMENT, ROTATION, STRESS_TOP, STRESS_BOTTOM, MOMENT,
                            SHEAR_FORCE]
    rigidity = params.E * params.thickness**3 / (12 * (1 - params.nu**2))
    shear = params.shear_correction * params.E / (2 * (1 + params.nu)) * params.thickness
    centre = q * radius**4 / (64 * rigidity) + q * radius**2 / (4 * shear)
    assert fields[DEFLECTION](mesh(0, 0)) == pytest.approx(centre, rel=0.01)
    assert fields[DISPLACEMENT](mesh(0, 0))[2] == pytest.approx(centre, rel=0.01)
    moment = (1 + params.nu) * q * radius**2 / 16
    assert fields[MOMENT](mesh(0, 0))[0] == pytest.approx(moment, rel=0.01)


def test_elastic_solid_fields_of_uniaxial_tension():
    sigma, params = 1.0e6, ElasticSolidParameters(E=2.0e11, nu=0.25,
                                                  plane_mode=PlaneMode.PLANE_STRESS)
    face = Rectangle(2.0, 1.0).Face()
    face.edges.Min(X).name = "left"
    face.edges.Max(X).name = "right"
    face.edges.Min(Y).name = "bottom"
    mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.5))
    model = model_of("elastic_solid", params, dimension=FemDimension.DIM_2D,
                     edge_laws=[EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="right",
                                        vector_value=(sigma, 0.0))])
    fes = ngs.VectorH1(mesh, order=2, dirichletx="left", dirichlety="bottom")
    fields = result_fields(model)(solve(model, fes))
    assert list(fields)[0] == DISPLACEMENT and STRESS in fields
    stress = np.array(fields[STRESS](mesh(1.3, 0.6)))
    assert stress == pytest.approx([sigma, 0, 0, 0, 0, 0, 0, 0, 0], abs=1e-6 * sigma)
    ux, uy = fields[DISPLACEMENT](mesh(2.0, 1.0))[:2]
    assert (ux, uy) == pytest.approx((2.0 * sigma / params.E, -params.nu * sigma / params.E),
                                     rel=1e-8)


def test_shell_fields_of_a_clamped_sheet():
    from vantle.physics.shell import shell_function_space

    face = WorkPlane().Rectangle(1.0, 1.0).Face()
    face.edges.Min(X).name = "root"
    mesh = ngs.Mesh(OCCGeometry(face).GenerateMesh(maxh=0.3))
    space = shell_function_space(3, False)
    for component in space.components:
        component.dirichlet_bboundaries = ["root"]
    model = model_of("shell", ShellParameters(pressure=10.0), dimension=FemDimension.SHELL,
                     function_space=space)
    fields = result_fields(model)(solve(model, BasisFactory.build_fespace(space, mesh, "shell")))
    assert list(fields)[0] == DISPLACEMENT
    for key in (STRESS_TOP, STRESS_BOTTOM, MEMBRANE_FORCE, MOMENT, SHEAR_FORCE, ROTATION):
        assert key in fields
    tip = fields[DISPLACEMENT](mesh(1.0, 0.5, 0.0))
    assert abs(tip[2]) > 0 and all(math.isfinite(value) for value in tip)
