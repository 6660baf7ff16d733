"""The desk modules: the names each binds when it loads, and the desks use those bindings, so a
name replaced on the module is the one a desk uses."""
import importlib

import pytest

from vantle.enums import EdgeLawType, FemDimension
from vantle.facades import plate_desk, shell_desk, sound_desk
from vantle.facades.base import PhysicsModelBuilder
from vantle.facades.supports import Support

IMPORTS = {
    "vantle.facades.plate_desk": {
        "vantle.enums": ["EdgeLawType", "FemDimension", "RegionKind"],
        "vantle.models.edge_law": ["EdgeLaw"],
        "vantle.models.physics_recipe": ["PhysicsRecipe"],
        "vantle.models.recipe_settings": ["PlateParameters", "PLATE_MIN_ORDER"],
        "vantle.models.basis_spec": ["BasisSpec"],
        "vantle.models.grid_spec": ["GridSpec"],
        "vantle.physics": ["PLATE"],
        "vantle.physics.plate": ["plate_function_space"],
        "vantle.facades.base": ["PhysicsModelBuilder"],
        "vantle.facades.supports": ["PLATE_CLAMPED", "PLATE_SIMPLY_SUPPORTED",
                                    "PLATE_HARD_SIMPLE_SUPPORT"],
    },
    "vantle.facades.shell_desk": {
        "vantle.enums": ["FemDimension", "EdgeLawType", "RegionKind"],
        "vantle.models.edge_law": ["EdgeLaw"],
        "vantle.models.physics_recipe": ["PhysicsRecipe"],
        "vantle.models.recipe_settings": ["ShellParameters", "SHELL_MIN_ORDER", "SHELL_UX",
                                          "SHELL_UY", "SHELL_UZ", "SHELL_RX", "SHELL_RY",
                                          "SHELL_RZ"],
        "vantle.models.basis_spec": ["BasisSpec"],
        "vantle.models.grid_spec": ["GridSpec"],
        "vantle.physics": ["SHELL"],
        "vantle.physics.shell": ["shell_function_space"],
        "vantle.facades.base": ["PhysicsModelBuilder"],
        "vantle.facades.supports": ["Support", "SHELL_CLAMPED", "SHELL_PINNED",
                                    "shell_symmetry_plane", "shell_rigid_diaphragm"],
    },
    "vantle.facades.sound_desk": {
        "vantle.enums": ["EdgeLawType", "FemDimension", "FunctionSpaceType"],
        "vantle.models.edge_law": ["EdgeLaw"],
        "vantle.models.physics_recipe": ["PhysicsRecipe"],
        "vantle.models.recipe_settings": ["HelmholtzParameters"],
        "vantle.models.basis_spec": ["BasisSpec"],
        "vantle.models.grid_spec": ["GridSpec"],
        "vantle.physics": ["HELMHOLTZ"],
        "vantle.facades.base": ["PhysicsModelBuilder"],
    },
}


@pytest.mark.parametrize("module", IMPORTS)
def test_loading_binds_the_imported_names(module):
    desk_module = importlib.import_module(module)
    for source, names in IMPORTS[module].items():
        source_module = importlib.import_module(source)
        for name in names:
            assert getattr(desk_module, name) is getattr(source_module, name), (source, name)


def test_plate_desk_uses_its_module_bindings(monkeypatch):
    calls = []
    monkeypatch.setattr(plate_desk, "PLATE_MIN_ORDER", 4)
    monkeypatch.setattr(plate_desk, "plate_function_space", lambda order: calls.append(order))
    monkeypatch.setattr(plate_desk, "PLATE_CLAMPED", Support("Mine", (0,)))
    with pytest.raises(ValueError, match=r"^order must be >= 4, got 3$"):
        plate_desk.PlateDesk()
    desk = plate_desk.PlateDesk(order=5).clamp("e1")
    desk._function_space()
    assert calls == [5] and desk.edge_laws[0].components == (0,)


def test_shell_desk_uses_its_module_bindings(monkeypatch):
    monkeypatch.setattr(shell_desk, "SHELL_UZ", 9)
    monkeypatch.setattr(shell_desk, "SHELL_PINNED", Support("Mine", (1,)))
    monkeypatch.setattr(shell_desk, "shell_rigid_diaphragm", lambda axis: Support("D", (axis,)))
    desk = shell_desk.ShellDesk().fix("e1", uz=True).pin("e2").rigid_diaphragm("e3", 7)
    assert [law.components for law in desk.edge_laws] == [(9,), (1,), (7,)]


def test_sound_desk_uses_its_module_bindings(monkeypatch):
    class Laws:
        ROBIN = EdgeLawType.NEUMANN
        NEUMANN = EdgeLawType.NEUMANN

    monkeypatch.setattr(sound_desk, "EdgeLawType", Laws)
    desk = sound_desk.SoundDesk().add_impedance_boundary("f1", 415.0)
    assert desk.edge_laws[0].bc_type is EdgeLawType.NEUMANN
    monkeypatch.setattr(sound_desk, "HELMHOLTZ", type("Record", (), {"id": "custom"}))
    assert desk._formulation().formulation_type == "custom"
    assert desk.dimension is FemDimension.DIM_3D


@pytest.mark.parametrize("cls, members", [
    (PhysicsModelBuilder, ["_function_space", "_formulation", "build"]),
    (plate_desk.PlateDesk, ["set_thickness", "set_density", "set_order", "set_pressure", "clamp",
                            "simply_support", "hard_simply_support", "add_elastic_support",
                            "add_line_force", "add_point_force", "_function_space",
                            "_formulation"]),
    (shell_desk.ShellDesk, ["set_thickness", "set_density", "set_order", "set_pressure",
                            "set_surface_force", "set_self_weight", "add_line_force",
                            "add_point_force", "support", "clamp", "pin", "symmetry_plane",
                            "rigid_diaphragm", "fix", "_function_space", "_formulation"]),
    (sound_desk.SoundDesk, ["set_speed_of_sound", "set_density", "set_order", "set_source",
                            "add_sound_hard_wall", "add_sound_soft_wall",
                            "add_impedance_boundary", "_function_space", "_formulation"]),
])
def test_members_in_declaration_order(cls, members):
    assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
        "__init__", *members]
