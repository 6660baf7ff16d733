"""Formulation registry: build specs by formulation type and the field keys."""
import dataclasses
import sys

import pytest

import vantle.physics.helmholtz  # noqa: F401  (registers the formulation)
import vantle.services.formulations as formulations
from vantle.physics.base import Physics, register_physics
from vantle.services.formulations import helmholtz, registry
from vantle.services.formulations.registry import FormulationBuildSpec, build_spec_for

KEY_NAMES = [
    "STRESS",
    "STRESS_TOP",
    "STRESS_BOTTOM",
    "MEMBRANE_FORCE",
    "MOMENT",
    "SHEAR_FORCE",
    "DISPLACEMENT",
    "ROTATION",
    "DEFLECTION",
]


def test_build_spec_is_keyword_only_with_none_defaults():
    assert [f.name for f in dataclasses.fields(FormulationBuildSpec)] == [
        "build", "build_sweep", "build_mass", "build_stress", "build_fields"
    ]
    assert FormulationBuildSpec() == FormulationBuildSpec(
        build=None, build_sweep=None, build_mass=None, build_stress=None, build_fields=None
    )
    spec = FormulationBuildSpec(build=len)
    assert spec.build is len and spec.build_sweep is None
    with pytest.raises(TypeError):
        FormulationBuildSpec(len)


def test_field_keys_are_distinct_texts_and_exported_by_the_package():
    keys = [getattr(registry, name) for name in KEY_NAMES]
    assert all(isinstance(key, str) for key in keys)
    assert len(set(keys)) == len(keys)
    for name in KEY_NAMES + ["FormulationBuildSpec", "build_spec_for"]:
        assert getattr(formulations, name) is getattr(registry, name)


def test_helmholtz_spec_is_its_module_constant():
    assert build_spec_for("helmholtz") is helmholtz.BUILD_SPEC


@pytest.fixture
def forms_package(tmp_path, monkeypatch):
    """Importable forms modules: one without BUILD_SPEC, one that fails to import."""
    (tmp_path / "registry_probe_plain.py").write_text("VALUE = 1\n")
    (tmp_path / "registry_probe_broken.py").write_text("import registry_probe_missing_dependency\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    for name in ("registry_probe_plain", "registry_probe_broken"):
        sys.modules.pop(name, None)


def register(formulation_type, forms):
    register_physics(Physics(id=formulation_type, forms=forms))
    return formulation_type


@pytest.mark.parametrize(
    "formulation_type, forms",
    [
        ("registry_probe_unregistered", "not registered"),
        ("registry_probe_no_forms", None),
        ("registry_probe_missing_module", "vantle.services.formulations.registry_probe_absent"),
        ("registry_probe_without_spec", "registry_probe_plain"),
    ],
)
def test_formulations_without_builders_give_none(forms_package, formulation_type, forms):
    if forms != "not registered":
        register(formulation_type, forms)
    assert build_spec_for(formulation_type) is None


def test_a_forms_module_that_fails_to_import_raises(forms_package):
    register("registry_probe_broken_import", "registry_probe_broken")
    with pytest.raises(ModuleNotFoundError) as raised:
        build_spec_for("registry_probe_broken_import")
    assert raised.value.name == "registry_probe_missing_dependency"
