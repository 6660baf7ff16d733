"""The names a module binds when it loads are its globals: replacing one on the module is obeyed
by the module's own operations, as it would be for a Python module (a host or a test that patches
a collaborator sees every call go through the replacement)."""

import logging

import ngsolve as ngs
import pytest

from vantle.enums import EdgeLawType, FemDimension
from vantle.models.edge_law import EdgeLaw
from vantle.models.lookup_quantity import LookupQuantity
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import PlateParameters
from vantle.models.sim_deck import SimDeck
from vantle.physics.plate import plate_function_space
from vantle.services.basis_factory import BasisFactory
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.formulations import plate
from vantle.services.lookup_sampler import LookupSampler


class Spy:
    """Stands in for a module global: records calls and attribute reads, delegates to the real
    object (or answers with `result`)."""

    def __init__(self, real, result=None):
        self._real = real
        self._result = result
        self.seen = []

    def __call__(self, *args, **kwargs):
        self.seen.append(("call", args))
        return self._real(*args, **kwargs) if self._result is None else self._result

    def __getattr__(self, name):
        self.seen.append(("attr", name))
        return getattr(self._real, name)

    def __contains__(self, item):
        self.seen.append(("in", item))
        return item in self._real

    def __getitem__(self, key):
        self.seen.append(("item", key))
        return self._real[key]

    def __iter__(self):
        self.seen.append(("iter", None))
        return iter(self._real)

    def __repr__(self):
        return repr(self._real)


def module(dotted):
    import importlib

    return importlib.import_module(dotted)


def mesh_2d():
    from netgen.occ import OCCGeometry, unit_square

    return ngs.Mesh(OCCGeometry(unit_square.shape, dim=2).GenerateMesh(maxh=0.5))


# (module, global, the call that must go through it)
CASES = [
    ("vantle.models.basis_spec", "FunctionSpaceType",
     lambda: module("vantle.models.basis_spec").BasisSpec.from_dict({})),
    ("vantle.models.basis_spec", "FunctionSpaceType",
     lambda: module("vantle.models.basis_spec").BasisSpec().field_order),
    ("vantle.models.recipe_settings", "PlaneMode",
     lambda: module("vantle.models.recipe_settings").ElasticSolidParameters()),
    ("vantle.models.physics_recipe", "material_region_kind", lambda: PhysicsRecipe(domain=1).domain_name(3)),
    ("vantle.models.physics_recipe", "region_name", lambda: PhysicsRecipe(domain=1).domain_names(3)),
    ("vantle.models.physics_recipe", "RegionKind", lambda: PhysicsRecipe.from_dict({"domain_kind": "face"})),
    ("vantle.models.physics_recipe", "CUSTOM", lambda: PhysicsRecipe.from_dict({})),
    ("vantle.models.physics_recipe", "physics_for", lambda: PhysicsRecipe().physics),
    ("vantle.models.edge_law", "boundary_region_kind", lambda: EdgeLaw(region=1).resolved_kind(3)),
    ("vantle.models.edge_law", "region_name", lambda: EdgeLaw(region=1).region_names(3)),
    ("vantle.models.edge_law", "EdgeLawType", lambda: EdgeLaw.from_dict({})),
    ("vantle.models.edge_law", "RegionKind", lambda: EdgeLaw.from_dict({"region_kind": "face"})),
    ("vantle.models.edge_law", "LookupQuantity", lambda: EdgeLaw.from_dict({"robin_coefficient_table": {}})),
    ("vantle.models.sim_deck", "FemDimension", lambda: SimDeck.from_dict({"schema": 1})),
    ("vantle.models.sim_deck", "EdgeLaw", lambda: SimDeck.from_dict({"schema": 1, "edge_laws": [{}]})),
    ("vantle.models.study", "parameters_class_for",
     lambda: module("vantle.models.study").Study.from_dict({"schema": 1})),
    ("vantle.models.study", "StudyType", lambda: module("vantle.models.study").Study.from_dict({"schema": 1})),
    ("vantle.run_ledger", "_format_value", lambda: module("vantle.run_ledger")._line("s", None, {"a": 1}, False)),
    ("vantle.run_ledger", "_format_memory", lambda: module("vantle.run_ledger")._line("s", None, {}, True)),
    ("vantle.run_ledger", "stats_enabled", lambda: module("vantle.run_ledger").mesh_info(object())),
    ("vantle.services.formula_reader", "_eval_node",
     lambda: module("vantle.services.formula_reader").safe_eval("1 + 2", {})),
    ("vantle.services.formula_reader", "_BINARY_OPERATORS",
     lambda: module("vantle.services.formula_reader").safe_eval("1 + 2", {})),
    ("vantle.services.formula_reader", "_UNARY_OPERATORS",
     lambda: module("vantle.services.formula_reader").safe_eval("-2", {})),
    ("vantle.services.edge_law_desk", "safe_eval", lambda: EdgeLawDesk.resolve_expression("2")),
    ("vantle.services.edge_law_desk", "_EXPRESSION_NAMESPACE", lambda: EdgeLawDesk.resolve_expression("x")),
    ("vantle.services.edge_law_desk", "mesh_dimension", lambda: EdgeLawDesk.region_selector(mesh_2d(), EdgeLaw(region="left"))),
    ("vantle.services.edge_law_desk", "region_codim", lambda: EdgeLawDesk.region_selector(mesh_2d(), EdgeLaw(region="left"))),
    ("vantle.services.edge_law_desk", "EdgeLawType", lambda: EdgeLawDesk.dirichlet_lift([EdgeLaw()], None)),
    ("vantle.services.lookup_sampler", "EXTRAPOLATION_MODES",
     lambda: LookupSampler.evaluate(LookupQuantity([0.0, 1.0], [0.0, 1.0], [0.0, 0.0]), 0.5)),
    ("vantle.services.lookup_sampler", "_build_interpolant",
     lambda: LookupSampler.evaluate(LookupQuantity([0.0, 1.0], [0.0, 1.0], [0.0, 0.0]), 0.5)),
    ("vantle.services.lookup_sampler", "interp1d",
     lambda: LookupSampler.evaluate(LookupQuantity([0.0, 1.0], [0.0, 1.0], [0.0, 0.0]), 0.5)),
    ("vantle.services.lookup_sampler", "LookupSampler",
     lambda: LookupSampler.evaluate(LookupQuantity([0.0, 1.0], [0.0, 1.0], [0.0, 0.0]), 0.5)),
    ("vantle.physics.supports", "EdgeLaw", lambda: module("vantle.physics.supports").PLATE_CLAMPED.condition("f1")),
    ("vantle.physics.supports", "EdgeLawType", lambda: module("vantle.physics.supports").support_of(EdgeLaw(), "shell")),
    ("vantle.physics.supports", "is_registered", lambda: module("vantle.physics.supports").supports("shell")),
    ("vantle.physics.supports", "physics_for", lambda: module("vantle.physics.supports").component_names("shell")),
    ("vantle.physics.supports", "_AXES", lambda: module("vantle.physics.supports").axis_index("y")),
    ("vantle.physics.supports", "axis_index", lambda: module("vantle.physics.supports").shell_symmetry_plane("x")),
    ("vantle.physics.supports", "SHELL_DISPLACEMENT", lambda: module("vantle.physics.supports").shell_rigid_diaphragm("z")),
    ("vantle.physics.supports", "SHELL_ROTATION", lambda: module("vantle.physics.supports").shell_symmetry_plane("z")),
    ("vantle.physics.supports", "Support", lambda: module("vantle.physics.supports").shell_rigid_diaphragm("y")),
    ("vantle.physics.supports", "shell_symmetry_plane", lambda: module("vantle.physics.supports").shell_supports()),
    ("vantle.physics.supports", "shell_rigid_diaphragm", lambda: module("vantle.physics.supports").shell_supports()),
    ("vantle.physics.supports", "normalized_components",
     lambda: module("vantle.physics.supports").support_of(EdgeLaw(), "shell")),
    ("vantle.physics.supports", "component_names",
     lambda: module("vantle.physics.supports").support_of(EdgeLaw(), "shell")),
    ("vantle.physics.supports", "supports", lambda: module("vantle.physics.supports").support_of(EdgeLaw(), "shell")),
]


@pytest.mark.parametrize(
    "dotted, name, call", CASES, ids=[f"{dotted.rsplit('.', 1)[1]}.{name}-{i}" for i, (dotted, name, _) in enumerate(CASES)]
)
def test_operations_go_through_the_module_global(monkeypatch, dotted, name, call):
    target = module(dotted)
    spy = Spy(getattr(target, name))
    monkeypatch.setattr(target, name, spy)
    call()
    assert spy.seen, f"{dotted}.{name} was not consulted"


def test_replaced_operator_table_changes_the_result(monkeypatch):
    import ast
    import operator

    reader = module("vantle.services.formula_reader")
    monkeypatch.setattr(reader, "_BINARY_OPERATORS", {ast.Add: operator.mul})
    assert reader.safe_eval("2 + 3", {}) == 6
    with pytest.raises(ValueError, match="^Unsupported operator: Sub$"):
        reader.safe_eval("2 - 3", {})


def test_replaced_eval_node_sees_every_node(monkeypatch):
    reader = module("vantle.services.formula_reader")
    original = reader._eval_node
    kinds = []

    def eval_node(node, namespace):
        kinds.append(type(node).__name__)
        return original(node, namespace)

    monkeypatch.setattr(reader, "_eval_node", eval_node)
    assert reader.safe_eval("-a * f(2)", {"a": 3, "f": lambda v: v + 1}) == -9
    assert kinds == ["BinOp", "UnaryOp", "Name", "Call", "Name", "Constant"]


def test_replaced_namespace_and_logger_of_the_desk(monkeypatch, caplog):
    desk_module = module("vantle.services.edge_law_desk")
    monkeypatch.setattr(desk_module, "_EXPRESSION_NAMESPACE", {"q": 5})
    assert EdgeLawDesk.resolve_expression("2*q") == 10
    logger = logging.getLogger("test.replaced.desk.logger")
    monkeypatch.setattr(desk_module, "logger", logger)
    with caplog.at_level(logging.ERROR):
        assert EdgeLawDesk.resolve_expression("x") is None
    assert [r.name for r in caplog.records] == ["test.replaced.desk.logger"]


def test_replaced_extrapolation_modes_decide_the_mode_check(monkeypatch):
    sampler = module("vantle.services.lookup_sampler")
    monkeypatch.setattr(sampler, "EXTRAPOLATION_MODES", ("clamp",))
    table = LookupQuantity([0.0, 1.0], [0.0, 2.0], [0.0, 0.0], "linear")
    with pytest.raises(ValueError, match=r"^Unknown extrapolation mode 'linear', expected one of \('clamp',\)$"):
        LookupSampler.evaluate(table, 0.5)


def test_replaced_component_constants_shape_the_shell_factories(monkeypatch):
    supports = module("vantle.physics.supports")
    monkeypatch.setattr(supports, "SHELL_DISPLACEMENT", (10, 11, 12))
    monkeypatch.setattr(supports, "SHELL_ROTATION", (20, 21, 22))
    assert supports.shell_symmetry_plane("y").components == (11, 20, 22)
    assert supports.shell_rigid_diaphragm("x").components == (11, 12)


def test_replaced_presets_are_the_ones_shell_supports_lists(monkeypatch):
    supports = module("vantle.physics.supports")
    clamped = supports.Support("Fixed", (0, 1, 2, 3, 4, 5))
    monkeypatch.setattr(supports, "SHELL_CLAMPED", clamped)
    assert supports.shell_supports()[0] is clamped


# ------------------------------------------------------------------------------------------------
# The plate's builders reach their own operations through the module as well


@pytest.fixture
def plate_case():
    from netgen.occ import OCCGeometry, Rectangle

    face = Rectangle(1.0, 1.0).Face()
    face.edges.name = "rim"
    mesh = ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.5))
    spec = plate_function_space(order=2)
    model = SimDeck(
        dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(formulation_type="plate", parameters=PlateParameters(pressure=1.0)),
        function_space=spec,
    )
    fes = BasisFactory().build_fespace(spec, mesh, "plate")
    return model, fes


OWN_OPERATIONS = [
    "_plate_params",
    "_stiffness",
    "_shear_space",
    "bending_stiffness",
    "weak_tangential_regions",
    "_add_weak_tangential_supports",
    "_mass_integrand",
    "_load",
]


@pytest.fixture
def own_calls(monkeypatch):
    log = []
    for name in OWN_OPERATIONS:
        original = getattr(plate, name)

        def record(*args, _name=name, _original=original):
            log.append(_name)
            return _original(*args)

        monkeypatch.setattr(plate, name, record)
    return log


@pytest.mark.parametrize(
    "builder, expected",
    [
        ("build_mass_form", ["_plate_params", "_mass_integrand"]),
        (
            "build_forms",
            ["_plate_params", "_stiffness", "_shear_space", "bending_stiffness",
             "_add_weak_tangential_supports", "weak_tangential_regions", "_load"],
        ),
        (
            "build_sweep_forms",
            ["_plate_params", "_stiffness", "_shear_space", "bending_stiffness",
             "_add_weak_tangential_supports", "weak_tangential_regions", "_mass_integrand", "_load"],
        ),
    ],
)
def test_plate_builders_call_their_operations_through_the_module(plate_case, own_calls, builder, expected):
    model, fes = plate_case
    args = (model, fes) if builder == "build_mass_form" else (model, fes, EdgeLawDesk())
    getattr(plate, builder)(*args)
    assert own_calls == expected


def test_plate_stress_calls_its_operations_through_the_module(plate_case, own_calls):
    model, fes = plate_case
    plate.build_stress(model, ngs.GridFunction(fes))
    assert own_calls == ["_plate_params", "bending_stiffness", "_shear_space"]
