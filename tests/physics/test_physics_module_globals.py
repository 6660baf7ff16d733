"""The physics modules (the plate record included), the registry, the enumerations and the mesh
queries bind what they import at load as module attributes, and every call reads them there:
replacing one on the module is obeyed, as it would be for a Python module. Their functions show
their parameters."""

import importlib
import inspect
import subprocess
import sys
import typing

import ngsolve as ngs
import pytest

import vantle.enums as enums
import vantle.physics.base as base
import vantle.physics.custom as custom
import vantle.physics.elastic_solid as elastic_solid
import vantle.physics.helmholtz as helmholtz
import vantle.physics.plate as plate
import vantle.physics.shell as shell
import vantle.services.grid_factory as grid_factory
from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, PlaneMode, RegionKind, StudyType
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import (
    SHELL_MIN_ORDER,
    SHELL_SPACE_LAYOUT,
    CustomParameters,
    ElasticSolidParameters,
    PLATE_MIN_ORDER,
    PLATE_SPACE_LAYOUT,
    HelmholtzParameters,
    PlateParameters,
    ShellParameters,
)
from vantle.models.sim_deck import SimDeck
from vantle.physics.supports import shell_supports


class Spy:
    """Stands in for a module global: records calls and attribute reads, delegates to the real one."""

    def __init__(self, real):
        self._real = real
        self.seen = []

    def __call__(self, *args, **kwargs):
        self.seen.append("call")
        return self._real(*args, **kwargs)

    def __getattr__(self, name):
        self.seen.append(name)
        return getattr(self._real, name)

    def __getitem__(self, key):
        self.seen.append("item")
        return self._real[key]

    def __contains__(self, item):
        self.seen.append("in")
        return item in self._real


# What loading each module binds, and where each name comes from.
BOUND_AT_LOAD = [
    (shell, {
        "TYPE_CHECKING": False, "List": typing.List, "EdgeLawType": EdgeLawType,
        "FemDimension": FemDimension, "FunctionSpaceType": FunctionSpaceType, "StudyType": StudyType,
        "SHELL_MIN_ORDER": SHELL_MIN_ORDER, "SHELL_SPACE_LAYOUT": SHELL_SPACE_LAYOUT,
        "ShellParameters": ShellParameters, "BasisSpec": BasisSpec, "Physics": base.Physics,
        "register_physics": base.register_physics, "shell_supports": shell_supports,
    }),
    (elastic_solid, {
        "TYPE_CHECKING": False, "List": typing.List, "FemDimension": FemDimension,
        "FunctionSpaceType": FunctionSpaceType, "PlaneMode": PlaneMode, "StudyType": StudyType,
        "ElasticSolidParameters": ElasticSolidParameters, "Physics": base.Physics,
        "register_physics": base.register_physics,
    }),
    (custom, {
        "TYPE_CHECKING": False, "List": typing.List, "FemDimension": FemDimension,
        "FunctionSpaceType": FunctionSpaceType, "StudyType": StudyType,
        "CustomParameters": CustomParameters, "Physics": base.Physics,
        "register_physics": base.register_physics,
    }),
    (helmholtz, {
        "EdgeLawType": EdgeLawType, "FemDimension": FemDimension,
        "FunctionSpaceType": FunctionSpaceType, "StudyType": StudyType,
        "HelmholtzParameters": HelmholtzParameters, "BasisSpec": BasisSpec, "Physics": base.Physics,
        "register_physics": base.register_physics,
    }),
    (plate, {
        "EdgeLawType": EdgeLawType, "FemDimension": FemDimension,
        "FunctionSpaceType": FunctionSpaceType, "StudyType": StudyType,
        "PLATE_MIN_ORDER": PLATE_MIN_ORDER, "PLATE_SPACE_LAYOUT": PLATE_SPACE_LAYOUT,
        "PlateParameters": PlateParameters, "BasisSpec": BasisSpec, "Physics": base.Physics,
        "register_physics": base.register_physics,
    }),
    (grid_factory, {"FemDimension": FemDimension}),
]


@pytest.mark.parametrize("module, names", BOUND_AT_LOAD, ids=[m.__name__ for m, _ in BOUND_AT_LOAD])
def test_names_imported_at_load_are_module_attributes(module, names):
    for name, value in names.items():
        assert getattr(module, name) is value, name


def test_loading_the_shell_physics_loads_neither_the_model_record_nor_its_forms():
    code = (
        "import sys\n"
        "import vantle.physics.shell\n"
        "for name in ('vantle.models.sim_deck', 'vantle.models.physics_recipe',\n"
        "             'vantle.services.formulations.shell'):\n"
        "    assert name not in sys.modules, name\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def shell_model(params=None, space=None, laws=()):
    return SimDeck(
        dimension=FemDimension.SHELL,
        formulation=PhysicsRecipe(formulation_type="shell", parameters=params or ShellParameters()),
        function_space=space or shell.shell_function_space(),
        grid_spec=GridSpec(curvature_order=4),
        edge_laws=list(laws),
    )


# ------------------------------------------------------------------------------------------------
# A replaced global changes what the operation does


def test_shell_minimum_order_is_read_at_every_call(monkeypatch):
    monkeypatch.setattr(shell, "SHELL_MIN_ORDER", 4)
    with pytest.raises(ValueError, match=r"^shell order must be >= 4, got 3$"):
        shell.shell_function_space(3)
    assert shell._check(shell_model(space=shell.shell_function_space(4).with_order(3))) == [
        "The SHELL formulation needs order >= 4"
    ]


def test_plate_minimum_order_and_parameter_class_are_read_at_every_call(monkeypatch):
    class Special(PlateParameters):
        pass

    monkeypatch.setattr(plate, "PLATE_MIN_ORDER", 4)
    with pytest.raises(ValueError, match=r"^plate order must be >= 4, got 3$"):
        plate.plate_function_space(3)
    model = SimDeck(dimension=FemDimension.DIM_2D, function_space=plate.plate_function_space(5).with_order(3),
                    formulation=PhysicsRecipe(formulation_type="plate", parameters=PlateParameters()))
    assert plate._check(model) == ["The PLATE formulation needs order >= 4"]
    monkeypatch.setattr(plate, "PlateParameters", Special)
    assert plate._check(model) == []


def test_shell_parameter_class_and_layout_are_read_at_every_call(monkeypatch):
    class Special(ShellParameters):
        pass

    monkeypatch.setattr(shell, "ShellParameters", Special)
    assert shell._check(shell_model(ShellParameters(E=0.0))) == []
    assert shell._check(shell_model(Special(E=0.0))) == ["Shell requires Young's modulus E > 0"]
    monkeypatch.setattr(shell, "SHELL_SPACE_LAYOUT", (FunctionSpaceType.H1,) * 5)
    assert shell._check(shell_model(Special())) == [
        "The SHELL formulation needs a PRODUCT function space of six H1 components (ux, uy, uz, rx, "
        "ry, rz)"
    ]


def test_elastic_solid_parameter_class_is_read_at_every_call(monkeypatch):
    class Special(ElasticSolidParameters):
        pass

    model = SimDeck(formulation=PhysicsRecipe(formulation_type="elastic_solid", parameters=ElasticSolidParameters(E=0.0)))
    monkeypatch.setattr(elastic_solid, "ElasticSolidParameters", Special)
    assert elastic_solid._check(model) == []


def test_helmholtz_parameter_class_is_read_at_every_call(monkeypatch):
    class Special(HelmholtzParameters):
        pass

    model = SimDeck(formulation=PhysicsRecipe(formulation_type="helmholtz", parameters=HelmholtzParameters(wave_speed=0.0)))
    assert helmholtz._check(model) == ["Helmholtz requires wave_speed > 0"]
    monkeypatch.setattr(helmholtz, "HelmholtzParameters", Special)
    assert helmholtz._check(model) == []


def test_replaced_registry_is_the_one_consulted(monkeypatch):
    record = base.Physics(id="probe")
    registry = {}
    monkeypatch.setattr(base, "_REGISTRY", registry)
    assert not base.is_registered("shell")
    assert base.register_physics(record) is record and registry == {"probe": record}
    assert base.physics_for("probe") is record
    with pytest.raises(base.UnknownPhysicsError, match=r"^unknown formulation type 'shell'; registered: probe$"):
        base.physics_for("shell")

    class Unknown(KeyError):
        pass

    monkeypatch.setattr(base, "UnknownPhysicsError", Unknown)
    with pytest.raises(Unknown):
        base.physics_for("shell")


def mesh_2d():
    from netgen.occ import OCCGeometry, unit_square

    return ngs.Mesh(OCCGeometry(unit_square.shape, dim=2).GenerateMesh(maxh=0.5))


def elastic_2d_model():
    return SimDeck(dimension=FemDimension.DIM_2D, formulation=PhysicsRecipe(
        formulation_type="elastic_solid", parameters=ElasticSolidParameters(body_force_z=1.0)))


# (module, global, the call that must go through it)
CASES = [
    (shell, "BasisSpec", lambda: shell.shell_function_space()),
    (shell, "FunctionSpaceType", lambda: shell.shell_function_space()),
    (shell, "FunctionSpaceType", lambda: shell._check(shell_model())),
    (shell, "EdgeLawType", lambda: shell._check(shell_model(laws=[EdgeLaw(region="e")]))),
    (plate, "BasisSpec", lambda: plate.plate_function_space()),
    (plate, "PLATE_SPACE_LAYOUT", lambda: plate.plate_function_space()),
    (plate, "EdgeLawType", lambda: plate._check(SimDeck(formulation=PhysicsRecipe(
        formulation_type="plate", parameters=PlateParameters())))),
    (elastic_solid, "FemDimension", lambda: elastic_solid._check(elastic_2d_model())),
    (elastic_solid, "PlaneMode", lambda: elastic_solid._check(SimDeck(formulation=PhysicsRecipe(
        formulation_type="elastic_solid", parameters=ElasticSolidParameters())))),
    (helmholtz, "BasisSpec", lambda: helmholtz.helmholtz_function_space()),
    (helmholtz, "FunctionSpaceType", lambda: helmholtz.helmholtz_function_space()),
    (helmholtz, "EdgeLawType", lambda: helmholtz._check(SimDeck(formulation=PhysicsRecipe(
        formulation_type="helmholtz", parameters=HelmholtzParameters()), edge_laws=[EdgeLaw(region="e")]))),
    (enums, "FemDimension", lambda: enums.boundary_region_kind(2)),
    (enums, "RegionKind", lambda: enums.material_region_kind(FemDimension.SHELL)),
    (enums, "RegionKind", lambda: enums.region_name(RegionKind.FACE, 3)),
    (enums, "REGION_KIND_TOPO_DIM", lambda: enums.region_codim(RegionKind.EDGE, 3)),
    (grid_factory, "FemDimension", lambda: grid_factory.mesh_dimension(mesh_2d())),
    (grid_factory, "mesh_dimension", lambda: grid_factory.boundary_axis(mesh_2d(), "left")),
]


@pytest.mark.parametrize("module, name, call", CASES,
                         ids=[f"{m.__name__.rsplit('.', 1)[1]}.{n}-{i}" for i, (m, n, _) in enumerate(CASES)])
def test_operations_go_through_the_module_global(monkeypatch, module, name, call):
    spy = Spy(getattr(module, name))
    monkeypatch.setattr(module, name, spy)
    call()
    assert spy.seen, f"{module.__name__}.{name} was not consulted"


def test_replaced_topological_dimensions_give_the_codimension(monkeypatch):
    monkeypatch.setattr(enums, "REGION_KIND_TOPO_DIM", {kind: 0 for kind in RegionKind})
    assert enums.region_codim(RegionKind.SOLID, FemDimension.DIM_3D) == 3


# ------------------------------------------------------------------------------------------------
# Signatures

SIGNATURES = [
    ("vantle.physics.shell", "shell_function_space", "(order=3, is_complex=False)"),
    ("vantle.physics.shell", "_check", "(model)"),
    ("vantle.physics.elastic_solid", "_check", "(model)"),
    ("vantle.physics.custom", "_check", "(model)"),
    ("vantle.physics.plate", "plate_function_space", "(order=3, is_complex=False)"),
    ("vantle.physics.plate", "_check", "(model)"),
    ("vantle.physics.helmholtz", "helmholtz_function_space", "(order=2, is_complex=True)"),
    ("vantle.physics.helmholtz", "_check", "(model)"),
    ("vantle.physics.base", "register_physics", "(physics)"),
    ("vantle.physics.base", "is_registered", "(formulation_type)"),
    ("vantle.physics.base", "Physics.validate", "(self, model)"),
    ("vantle.services.grid_factory", "mesh_dimension", "(mesh)"),
    ("vantle.services.grid_factory", "boundary_axis", "(mesh, edge_name)"),
    ("vantle.services.grid_factory", "GridFactory.wrap_prebuilt_mesh", "(prebuilt_mesh)"),
    ("vantle.services.grid_factory", "GridFactory.build_mesh_from_geo2d", "(geo, grid_spec)"),
    ("vantle.services.grid_factory", "GridFactory.build_mesh_from_geo3d", "(geo, grid_spec)"),
    ("vantle.services.grid_factory", "GridFactoryProtocol.wrap_prebuilt_mesh", "(self, prebuilt_mesh)"),
    ("vantle.services.grid_factory", "GridFactoryProtocol.build_mesh_from_geo2d", "(self, geo, grid_spec)"),
    ("vantle.services.grid_factory", "GridFactoryProtocol.build_mesh_from_geo3d", "(self, geo, grid_spec)"),
]


@pytest.mark.parametrize("dotted, path, expected", SIGNATURES, ids=[f"{d}:{p}" for d, p, _ in SIGNATURES])
def test_signature(dotted, path, expected):
    obj = importlib.import_module(dotted)
    for part in path.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == expected


@pytest.mark.parametrize("function, doc", [
    (shell, "Shell: linear Naghdi shells, a structure's mid-surface in space (SHELL models)."),
    (importlib.import_module("vantle.services.formulations.helmholtz"),
     "Weak-form builders for the HELMHOLTZ formulation."),
    (shell.shell_function_space,
     "The SHELL formulation's PRODUCT space: six H1 fields (ux, uy, uz, rx, ry, rz) of `order`."),
    (shell._check, "Material, space layout, mesh curving and boundary-condition checks."),
])
def test_documentation_texts(function, doc):
    assert function.__doc__ == doc


def test_a_grid_factory_fake_is_held_to_the_protocol_parameters():
    class Fake(grid_factory.GridFactoryProtocol):
        pass

    assert Fake().build_mesh_from_geo3d("geo", grid_spec=None) is None
    with pytest.raises(TypeError):
        Fake().wrap_prebuilt_mesh()
