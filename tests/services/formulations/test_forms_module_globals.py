"""The Helmholtz, shell, elastic-solid and custom weak-form modules bind what they import at load
as module attributes and call through them (and through their own operations), so replacing one
on the module is obeyed; their builders and sweep coefficients show their parameters."""

import inspect

import ngsolve as ngs
import pytest
from netgen.occ import OCCGeometry, Rectangle, X

import vantle.services.formulations.common as common
from vantle.enums import EdgeLawType, FemDimension
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import (ElasticSolidParameters, HelmholtzParameters, PlateParameters,
                                           ShellParameters)
from vantle.models.sim_deck import SimDeck
from vantle.physics.plate import plate_function_space
from vantle.physics.shell import shell_function_space
from vantle.services.basis_factory import BasisFactory
from vantle.services.edge_law_desk import EdgeLawDesk, EdgeLawDeskProtocol
from vantle.services.formulations import custom, elastic_solid, helmholtz, plate, registry, shell
from vantle.services.grid_factory import mesh_dimension
from vantle.services.operator_sets import AssembledForms, FrequencySweepForms, SweepTerm
from vantle.models import recipe_settings


@pytest.fixture(scope="module")
def plane_mesh():
    face = Rectangle(1.0, 1.0).Face()
    face.edges.Min(X).name = "left"
    face.edges.Max(X).name = "right"
    return ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.5))


@pytest.fixture(scope="module")
def surface_mesh():
    face = Rectangle(1.0, 1.0).Face()
    mesh = ngs.Mesh(OCCGeometry(face, dim=3).GenerateMesh(maxh=0.5))
    mesh.Curve(3)
    return mesh


def test_helmholtz_binds_every_name_it_imports():
    expected = {
        "ngsolve": ngs, "EdgeLawType": EdgeLawType, "SimDeck": SimDeck,
        "HelmholtzParameters": HelmholtzParameters, "EdgeLawDeskProtocol": EdgeLawDeskProtocol,
        "AssembledForms": AssembledForms, "FrequencySweepForms": FrequencySweepForms,
        "SweepTerm": SweepTerm, "mesh_dimension": mesh_dimension,
        "FormulationBuildSpec": registry.FormulationBuildSpec,
    }
    for name in ("add_static_tabular_robin_terms", "build_robin_sweep_terms", "domain_measure",
                 "domain_region", "mirror_robin_regions", "surface_grad"):
        expected[name] = getattr(common, name)
    for name, value in expected.items():
        assert getattr(helmholtz, name) is value, name


# ------------------------------------------------------------------------------------------------
# The Helmholtz builders call every collaborator through the module, in the order of their steps

RECORDED = ["domain_region", "domain_measure", "surface_grad", "mesh_dimension", "mirror_robin_regions",
            "add_static_tabular_robin_terms", "build_robin_sweep_terms", "SweepTerm", "AssembledForms",
            "FrequencySweepForms"]


def recording(monkeypatch, module, names):
    """Replaces each named global of `module` by a wrapper that logs its name; returns the log."""
    log = []
    for name in names:
        original = getattr(module, name)

        def record(*args, _name=name, _original=original, **kwargs):
            log.append(_name)
            return _original(*args, **kwargs)

        monkeypatch.setattr(module, name, record)
    return log


@pytest.fixture
def helmholtz_calls(monkeypatch):
    return recording(monkeypatch, helmholtz, RECORDED)


def helmholtz_model(laws=()):
    return SimDeck(dimension=FemDimension.DIM_2D, edge_laws=list(laws), formulation=PhysicsRecipe(
        formulation_type="helmholtz", parameters=HelmholtzParameters(source=1.0)))


def robin(region):
    return EdgeLaw(bc_type=EdgeLawType.ROBIN, region=region, robin_coefficient=1.0)


@pytest.mark.parametrize("builder, expected", [
    ("build_mass_form", ["domain_measure"]),
    ("build_forms", ["domain_measure", "surface_grad", "surface_grad", "add_static_tabular_robin_terms",
                     "AssembledForms"]),
    ("build_sweep_forms", ["domain_region", "domain_measure", "surface_grad", "surface_grad", "mesh_dimension",
                           "mesh_dimension", "mirror_robin_regions", "mirror_robin_regions", "SweepTerm",
                           "build_robin_sweep_terms", "FrequencySweepForms"]),
])
def test_helmholtz_builders_call_through_the_module(plane_mesh, helmholtz_calls, builder, expected):
    laws = [robin("left"), EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="right", value=1.0), robin("right")]
    fes = ngs.H1(plane_mesh, order=1)
    args = (helmholtz_model(laws), fes) + (() if builder == "build_mass_form" else (EdgeLawDesk(),))
    getattr(helmholtz, builder)(*args)
    assert helmholtz_calls == expected


@pytest.mark.parametrize("builder, before_the_division", [
    ("build_mass_form", []),
    ("build_sweep_forms", ["domain_region", "domain_measure", "surface_grad", "surface_grad",
                           "mirror_robin_regions", "mirror_robin_regions"]),
])
def test_a_zero_wave_speed_fails_after_the_steps_before_its_division(plane_mesh, helmholtz_calls, builder,
                                                                     before_the_division):
    model = helmholtz_model()
    model.formulation.parameters.wave_speed = 0
    args = (model, ngs.H1(plane_mesh, order=1)) + (() if builder == "build_mass_form" else (EdgeLawDesk(),))
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        getattr(helmholtz, builder)(*args)
    assert helmholtz_calls == before_the_division


def test_helmholtz_reads_the_parameter_class_and_condition_types_from_the_module(plane_mesh, monkeypatch):
    class Special(HelmholtzParameters):
        pass

    fes = ngs.H1(plane_mesh, order=1)
    monkeypatch.setattr(helmholtz, "HelmholtzParameters", Special)
    with pytest.raises(TypeError, match="got HelmholtzParameters$"):
        helmholtz.build_mass_form(helmholtz_model(), fes)
    monkeypatch.undo()

    class Types:
        ROBIN = EdgeLawType.NEUMANN  # the NEUMANN law now counts as the Robin one

    monkeypatch.setattr(helmholtz, "EdgeLawType", Types)
    seen = []
    monkeypatch.setattr(helmholtz, "mirror_robin_regions", lambda form, mesh, shape, regions: seen.append(regions))
    helmholtz.build_sweep_forms(helmholtz_model([robin("left"), EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="right")]),
                                fes, EdgeLawDesk())
    assert seen == [["right"], ["right"]]


def test_helmholtz_forms_come_from_the_modules_ngsolve(plane_mesh, monkeypatch):
    made = []

    class NGSolve:
        def __getattr__(self, name):
            made.append(name)
            return getattr(ngs, name)

    monkeypatch.setattr(helmholtz, "ngsolve", NGSolve())
    fes = ngs.H1(plane_mesh, order=1)
    helmholtz.build_sweep_forms(helmholtz_model(), fes, EdgeLawDesk())
    helmholtz.build_mass_form(helmholtz_model(), fes)
    assert made == ["BilinearForm", "BilinearForm", "LinearForm", "BilinearForm"]


# ------------------------------------------------------------------------------------------------
# The shell builders reach their own operations through the module

SHELL_OWN = ["_shell_params", "_stiffness", "_membrane_space", "_shear_space", "membrane_stiffness",
             "bending_stiffness", "_load"]


@pytest.fixture
def shell_calls(monkeypatch):
    return recording(monkeypatch, shell, SHELL_OWN)


def shell_case(mesh):
    spec = shell_function_space(2)
    model = SimDeck(dimension=FemDimension.SHELL, function_space=spec, formulation=PhysicsRecipe(
        formulation_type="shell", parameters=ShellParameters(pressure=1.0)))
    return model, BasisFactory().build_fespace(spec, mesh, "shell")


STIFFNESS = ["_stiffness", "_membrane_space", "_shear_space", "membrane_stiffness", "bending_stiffness"]


@pytest.mark.parametrize("builder, expected", [
    ("build_mass_form", ["_shell_params"]),
    ("build_forms", ["_shell_params", *STIFFNESS, "_load"]),
    ("build_sweep_forms", ["_shell_params", *STIFFNESS, "_load"]),
])
def test_shell_builders_call_their_operations_through_the_module(surface_mesh, shell_calls, builder, expected):
    model, fes = shell_case(surface_mesh)
    args = (model, fes) + (() if builder == "build_mass_form" else (EdgeLawDesk(),))
    getattr(shell, builder)(*args)
    assert shell_calls == expected


def test_shell_stress_calls_its_operations_through_the_module(surface_mesh, shell_calls):
    model, fes = shell_case(surface_mesh)
    shell.build_stress(model, ngs.GridFunction(fes))
    assert shell_calls == ["_shell_params", "_membrane_space", "membrane_stiffness", "bending_stiffness",
                           "_shear_space"]


def test_replaced_rigidity_changes_the_shell_stiffness(surface_mesh, monkeypatch):
    model, fes = shell_case(surface_mesh)

    field = ngs.GridFunction(fes)
    field.vec.SetRandom()

    def energy(forms):
        forms.bilinear_form.Assemble()
        return ngs.InnerProduct(field.vec, forms.bilinear_form.mat * field.vec)

    before = energy(shell.build_forms(model, fes, EdgeLawDesk()))
    monkeypatch.setattr(shell, "bending_stiffness", lambda params: 0.0)
    monkeypatch.setattr(shell, "membrane_stiffness", lambda params: 0.0)
    after = energy(shell.build_forms(model, fes, EdgeLawDesk()))
    assert 0.0 < after < before


# ------------------------------------------------------------------------------------------------
# Elastic-solid and custom forms


def test_elastic_solid_reads_its_imports_from_the_module(plane_mesh, monkeypatch):
    fes = ngs.VectorH1(plane_mesh, order=1)
    model = SimDeck(dimension=FemDimension.DIM_2D, formulation=PhysicsRecipe(
        formulation_type="elastic_solid", parameters=ElasticSolidParameters()))
    seen = []
    monkeypatch.setattr(elastic_solid, "domain_measure", lambda m, f: seen.append("domain_measure") or ngs.dx)
    monkeypatch.setattr(elastic_solid, "STRESS", "sigma")
    elastic_solid.build_mass_form(model, fes)
    assert seen == ["domain_measure"]
    assert list(elastic_solid.build_stress(model, ngs.GridFunction(fes))) == ["sigma", registry.DISPLACEMENT]

    class Special(ElasticSolidParameters):
        pass

    monkeypatch.setattr(elastic_solid, "ElasticSolidParameters", Special)
    with pytest.raises(TypeError, match="got ElasticSolidParameters$"):
        elastic_solid.build_mass_form(model, fes)


def test_custom_forms_evaluate_through_the_modules_evaluator(plane_mesh, monkeypatch):
    fes = ngs.H1(plane_mesh, order=1, dirichlet="left")
    model = SimDeck(dimension=FemDimension.DIM_2D, formulation=PhysicsRecipe(
        custom_bilinear_form="grad(u)*grad(v)*dx", custom_linear_form="v*ds('right')"))
    texts = []
    original = custom.safe_eval

    def evaluate(text, namespace):
        texts.append(text)
        return original(text, namespace)

    monkeypatch.setattr(custom, "safe_eval", evaluate)
    custom.build_forms(model, fes, EdgeLawDesk())
    assert texts[0] == "grad(u)*grad(v)*dx"
    assert texts[1].startswith("v * _region_measure_0()")


# ------------------------------------------------------------------------------------------------
# Signatures


@pytest.mark.parametrize("module, name, expected", [
    (helmholtz, "build_forms", "(model, fes, bc_service)"),
    (helmholtz, "build_sweep_forms", "(model, fes, bc_service)"),
    (helmholtz, "build_mass_form", "(model, fes)"),
    (shell, "build_stress", "(model, gridfunction)"),
    (shell, "build_fields", "(gridfunction)"),
    (shell, "_stiffness", "(model, fes, params)"),
    (shell, "_load", "(model, fes, params, bc_service)"),
    (elastic_solid, "build_sweep_forms", "(model, fes, bc_service)"),
    (elastic_solid, "build_stress", "(model, gridfunction)"),
    (custom, "build_forms", "(model, fes, bc_service)"),
])
def test_builder_signatures(module, name, expected):
    assert str(inspect.signature(getattr(module, name))) == expected


def test_sweep_mass_coefficients_show_their_parameters(plane_mesh, surface_mesh):
    fes = ngs.H1(plane_mesh, order=1)
    forms = helmholtz.build_sweep_forms(helmholtz_model(), fes, EdgeLawDesk())
    scale = 1.0 / recipe_settings.HelmholtzParameters().wave_speed ** 2
    assert str(inspect.signature(forms.terms[0].coefficient_fn)) == f"(omega, scale={scale!r})"
    assert forms.terms[0].coefficient_fn.__doc__.startswith("-(omega**2) * scale")

    model = SimDeck(dimension=FemDimension.DIM_2D, formulation=PhysicsRecipe(
        formulation_type="elastic_solid", parameters=ElasticSolidParameters()))
    solid = elastic_solid.build_sweep_forms(model, ngs.VectorH1(plane_mesh, order=1), EdgeLawDesk())
    model, fes = shell_case(surface_mesh)
    folded = shell.build_sweep_forms(model, fes, EdgeLawDesk())
    model = SimDeck(dimension=FemDimension.DIM_2D, function_space=plate_function_space(2),
                    formulation=PhysicsRecipe(formulation_type="plate", parameters=PlateParameters()))
    flat = plate.build_sweep_forms(model, BasisFactory().build_fespace(model.function_space, plane_mesh, "plate"),
                                   EdgeLawDesk())
    for fn in (solid.terms[0].coefficient_fn, folded.terms[0].coefficient_fn,
               flat.terms[0].coefficient_fn):
        assert str(inspect.signature(fn)) == "(omega)"
        assert fn.__doc__ == "-(omega**2): the mass weight at angular frequency omega (rad/s)."
        assert fn(3.0) == -9.0 and fn(omega=2) == -4


def test_robin_sweep_coefficients_show_their_parameter(plane_mesh):
    law = EdgeLaw(bc_type=EdgeLawType.ROBIN, region="left", robin_coefficient_per_omega=2.0)
    forms = helmholtz.build_sweep_forms(helmholtz_model([law]), ngs.H1(plane_mesh, order=1),
                                        EdgeLawDesk())
    fn = forms.terms[1].coefficient_fn
    assert str(inspect.signature(fn)) == "(omega)"
    assert fn.__doc__ == "The Robin coefficient at angular frequency omega (rad/s)."
    assert fn(3.0) == 6.0 and fn(omega=0.5) == 1.0
