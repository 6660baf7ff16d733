"""Every module is its own extension module with its own entry point, loaded by dotted name."""
import ctypes
import importlib
import importlib.machinery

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
