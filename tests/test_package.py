"""Every module is its own extension module with its own entry point, loaded by dotted name."""
import ctypes
import importlib
import importlib.machinery
import os
import shutil
import subprocess
import sys

import pytest

MODULES = [
    "vantle.enums",
    "vantle.run_ledger",
    "vantle.facades.base",
    "vantle.facades.plate_desk",
    "vantle.facades.shell_desk",
    "vantle.facades.sound_desk",
    "vantle.facades.supports",
    "vantle.managers.deck_keeper",
    "vantle.models._schema",
    "vantle.models.basis_spec",
    "vantle.models.edge_law",
    "vantle.models.grid_spec",
    "vantle.models.lookup_quantity",
    "vantle.models.physics_recipe",
    "vantle.models.recipe_settings",
    "vantle.models.sim_deck",
    "vantle.models.study",
    "vantle.models.study_settings",
    "vantle.physics.base",
    "vantle.physics.custom",
    "vantle.physics.elastic_solid",
    "vantle.physics.helmholtz",
    "vantle.physics.plate",
    "vantle.physics.supports",
    "vantle.services.basis_factory",
    "vantle.services.edge_law_desk",
    "vantle.services.formula_reader",
    "vantle.services.grid_factory",
    "vantle.services.history_stack",
    "vantle.services.lookup_sampler",
    "vantle.services.operator_sets",
    "vantle.services.formulations.common",
    "vantle.services.formulations.custom",
    "vantle.services.formulations.elastic_solid",
    "vantle.services.formulations.helmholtz",
    "vantle.services.formulations.plate",
    "vantle.services.formulations.registry",
]


@pytest.mark.parametrize("name", MODULES)
def test_extension_module_with_its_entry_point(name):
    module = importlib.import_module(name)
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert module.__name__ == name
    library = ctypes.PyDLL(module.__file__)
    assert hasattr(library, "PyInit_" + name.rsplit(".", 1)[1])


def test_physics_package_registers_every_builtin():
    import vantle.physics as physics

    for record in (physics.CUSTOM, physics.ELASTIC_SOLID, physics.PLATE, physics.HELMHOLTZ):
        assert physics.physics_for(record.id) is record


def _bare_source_tree(tmp_path):
    """A source tree's package folders as a checkout has them before any in-tree build."""
    import vantle

    installed = os.path.dirname(vantle.__file__)
    for folder, _, files in os.walk(installed):
        if "__init__.py" in files:
            target = tmp_path / os.path.relpath(folder, os.path.dirname(installed))
            target.mkdir(parents=True, exist_ok=True)
            shutil.copy(os.path.join(folder, "__init__.py"), target / "__init__.py")
    return tmp_path


@pytest.mark.parametrize(("isolated", "said"), [
    (False, "site-packages"),
    (True, "vantle's C++ modules are not built in"),
])
def test_a_source_tree_without_its_build_on_the_import_path(tmp_path, isolated, said):
    """PYTHONPATH=src before an in-tree build: the installed package is used where there is one,
    else one line says what builds the modules."""
    code = ("import vantle, vantle.enums, vantle.models.sim_deck\n"
            "print(vantle.enums.__file__, vantle.models.sim_deck.__file__, vantle.__version__)")
    env = dict(os.environ, PYTHONPATH=str(_bare_source_tree(tmp_path)))
    # -S leaves site-packages off the path: no installed vantle to fall back on.
    command = [sys.executable, *(["-S"] if isolated else []), "-c", code]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    if isolated:
        assert done.returncode == 1
        assert done.stderr.strip().splitlines()[-1].startswith(f"ImportError: {said}")
        assert "scripts/dev-build builds them" in done.stderr
    else:
        assert done.returncode == 0, done.stderr
        assert done.stdout.count(said) == 2 and str(tmp_path) not in done.stdout
