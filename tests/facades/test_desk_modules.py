"""The desk modules: the names each binds when it loads, and the desks use those bindings, so a
name replaced on the module is the one a desk uses; their members' order and signatures. A
missing import fails the load of a desk module, and of the validation and geometry services."""
import importlib
import inspect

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
                            "_formulation", "build"]),
    (shell_desk.ShellDesk, ["set_thickness", "set_density", "set_order", "set_pressure",
                            "set_surface_force", "set_self_weight", "add_line_force",
                            "add_point_force", "support", "clamp", "pin", "symmetry_plane",
                            "rigid_diaphragm", "fix", "_function_space", "_formulation", "build"]),
    (sound_desk.SoundDesk, ["set_speed_of_sound", "set_density", "set_order", "set_source",
                            "add_sound_hard_wall", "add_sound_soft_wall",
                            "add_impedance_boundary", "add_velocity_boundary",
                            "add_point_source", "add_impedance_table", "_function_space",
                            "_formulation", "build"]),
])
def test_members_in_declaration_order(cls, members):
    assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
        "__init__", *members]


SIGNATURES = [
    (PhysicsModelBuilder, "(*, name='FEM Model', dimension=<FemDimension.DIM_3D: '3d'>, "
                          "grid_spec=None)"),
    (PhysicsModelBuilder.build, "(self)"),
    (plate_desk.PlateDesk, "(name='Plate Model', E=210000000000.0, nu=0.3, thickness=0.01, "
                           "density=7850.0, order=3, grid_spec=None)"),
    (plate_desk.PlateDesk.add_elastic_support, "(self, region, stiffness)"),
    (shell_desk.ShellDesk, "(name='Shell Model', E=210000000000.0, nu=0.3, thickness=0.01, "
                           "density=7850.0, order=3, grid_spec=None)"),
    (shell_desk.ShellDesk.set_self_weight, "(self, gravity=(0.0, 0.0, -9.81))"),
    (shell_desk.ShellDesk.support, "(self, region, support, region_kind=None)"),
    (shell_desk.ShellDesk.fix, "(self, region, ux=False, uy=False, uz=False, rx=False, ry=False, "
                               "rz=False, region_kind=None)"),
    (sound_desk.SoundDesk, "(name='Acoustic Model', dimension=<FemDimension.DIM_3D: '3d'>, "
                           "speed_of_sound=343.0, density=1.225, order=2, grid_spec=None)"),
    (sound_desk.SoundDesk.add_sound_soft_wall, "(self, region, pressure=0.0)"),
    (sound_desk.SoundDesk().add_impedance_boundary, "(region, impedance)"),
]


@pytest.mark.parametrize("obj, expected", SIGNATURES)
def test_signatures(obj, expected):
    assert str(inspect.signature(obj)) == expected


@pytest.mark.parametrize("cls", [plate_desk.PlateDesk, shell_desk.ShellDesk, sound_desk.SoundDesk])
def test_every_operation_has_a_signature(cls):
    for name in vars(cls):
        if not name.startswith("__") or name == "__init__":
            inspect.signature(getattr(cls, name))


def test_the_shown_defaults_are_the_constructors():
    """The signature given by hand for defaults without a literal form is the one that binds."""
    desk = sound_desk.SoundDesk()
    shown = inspect.signature(sound_desk.SoundDesk).parameters
    assert [desk.name, desk.dimension, desk.speed_of_sound, desk.density, desk.order,
            desk.grid_spec] == [p.default for p in shown.values()]
    base = PhysicsModelBuilder()
    shown = inspect.signature(PhysicsModelBuilder).parameters
    assert [base.name, base.dimension, base.grid_spec] == [p.default for p in shown.values()]


@pytest.mark.parametrize("module, blocked", [
    ("vantle.facades.plate_desk", "vantle.physics.plate"),
    ("vantle.facades.shell_desk", "vantle.facades.supports"),
    ("vantle.facades.sound_desk", "vantle.models.grid_spec"),
    ("vantle.services.deck_auditor", "vantle.services.grid_factory"),
    ("vantle.services.shape_loader", "vantle.models.region_roster"),
])
def test_a_missing_import_fails_the_load(assert_load_fails, module, blocked):
    assert_load_fails(module, blocked)
