"""Model definition checks of the validation service: every message, their order, early returns."""
import copy
import inspect

import pytest

import vantle.services.deck_auditor as deck_auditor
from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, RegionKind
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.lookup_quantity import LookupQuantity
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import (
    CustomParameters,
    ElasticSolidParameters,
    HelmholtzParameters,
    PlateParameters,
)
from vantle.models.sim_deck import SimDeck
from vantle.physics.base import Physics
from vantle.physics.plate import plate_function_space
from vantle.services.deck_auditor import DeckAuditor

D2, D3, SHELL = FemDimension.DIM_2D, FemDimension.DIM_3D, FemDimension.SHELL
DIRICHLET, NEUMANN, ROBIN, PERIODIC = (
    EdgeLawType.DIRICHLET, EdgeLawType.NEUMANN, EdgeLawType.ROBIN, EdgeLawType.PERIODIC)
H1, VECTOR_H1, PRODUCT = FunctionSpaceType.H1, FunctionSpaceType.VECTOR_H1, FunctionSpaceType.PRODUCT


def product(*types, is_complex=False):
    return BasisSpec(space_type=PRODUCT, is_complex=is_complex,
                     components=[BasisSpec(space_type=t) for t in types])


def custom(*edge_laws, dimension=D3, space=None, grid=None, **formulation):
    """A valid custom model (its two form texts given) with the given laws."""
    formulation.setdefault("custom_bilinear_form", "u*v*dx")
    formulation.setdefault("custom_linear_form", "v*dx")
    return SimDeck(dimension=dimension, formulation=PhysicsRecipe(**formulation),
                   function_space=space or BasisSpec(), grid_spec=grid or GridSpec(),
                   edge_laws=list(edge_laws))


def helmholtz(*edge_laws, dimension=D3, is_complex=True):
    return SimDeck(dimension=dimension,
                   formulation=PhysicsRecipe(formulation_type="helmholtz",
                                             parameters=HelmholtzParameters()),
                   function_space=BasisSpec(is_complex=is_complex), edge_laws=list(edge_laws))


def plate(*edge_laws, dimension=D2):
    return SimDeck(dimension=dimension,
                   formulation=PhysicsRecipe(formulation_type="plate", parameters=PlateParameters()),
                   function_space=plate_function_space(3), edge_laws=list(edge_laws))


def robin(**fields):
    return EdgeLaw(bc_type=ROBIN, region="f1", **fields)


def table(x=(1.0, 2.0), y_real=(0.5, 0.5), y_imag=(0.0, 0.0), extrapolation="clamp"):
    return LookupQuantity(x=list(x), y_real=list(y_real), y_imag=list(y_imag),
                          extrapolation=extrapolation)


@pytest.fixture
def vector_physics(monkeypatch):
    """A registered structural physics without a user form, vector-valued, under the id 'solid'."""
    record = Physics(id="solid", parameters_class=CustomParameters, is_vector_valued=True)
    real_registered, real_lookup = deck_auditor.is_registered, deck_auditor.physics_for
    monkeypatch.setattr(deck_auditor, "is_registered", lambda t: t == "solid" or real_registered(t))
    monkeypatch.setattr(deck_auditor, "physics_for",
                        lambda t: record if t == "solid" else real_lookup(t))
    return record


# ------------------------------------------------------------------------------------------------
# The module and the class


def test_module_imports_its_collaborators_and_defines_the_service():
    from vantle import enums
    from vantle.models import lookup_quantity
    from vantle.services import grid_factory
    import vantle.physics as physics

    assert deck_auditor.region_codim is enums.region_codim
    assert deck_auditor.SCALAR_SPACE_TYPES is enums.SCALAR_SPACE_TYPES
    assert deck_auditor.EXTRAPOLATION_MODES is lookup_quantity.EXTRAPOLATION_MODES
    assert deck_auditor.physics_for is physics.physics_for
    assert deck_auditor.boundary_axis is grid_factory.boundary_axis
    assert DeckAuditor.__module__ == "vantle.services.deck_auditor"
    assert isinstance(DeckAuditor.__dict__["validate"], staticmethod)
    assert DeckAuditor().validate(custom()) == DeckAuditor.validate(model=custom()) == []
    assert DeckAuditor.__bases__ == (object,) and vars(DeckAuditor()) == {}
    with pytest.raises(TypeError):
        DeckAuditor(None)


def test_siblings_are_called_through_the_class(monkeypatch):
    class Loud(DeckAuditor):
        @staticmethod
        def _mesh_dim(model):
            raise AssertionError("a subclass override is never called by a sibling")

    assert Loud.validate(custom()) == []
    monkeypatch.setattr(DeckAuditor, "_product_space_errors", staticmethod(lambda space: ["seen"]))
    assert Loud.validate(custom()) == ["seen"]


@pytest.mark.parametrize("name, expected", [
    ("_mesh_dim", "(model)"),
    ("sync_dirichlet_boundaries", "(model)"),
    ("_set_dirichlet_regions", "(space, bcs, mesh_dim)"),
    ("_dirichlet_value_errors", "(bc, function_space, mesh_dim)"),
    ("_region_errors", "(region, region_kind, label, subject='Boundary condition', "
                       "named_kind=True)"),
    ("validate", "(model)"),
    ("_component_errors", "(bc, space, mesh_dim)"),
    ("_tangential_component_errors", "(bc, space, mesh_dim)"),
    ("_product_space_errors", "(space)"),
    ("validate_regions_against_mesh", "(model, mesh)"),
    ("_validate_lookup_quantity", "(table, label)"),
    ("_set_vector_component_regions", "(space, bcs, mesh_dim)"),
    ("value_problems", "(model)"),
    ("_expression_problem", "(expression, complex_ok)"),
])
def test_operations_in_declaration_order_with_their_signatures(name, expected):
    assert str(inspect.signature(getattr(DeckAuditor, name))) == expected
    assert str(inspect.signature(getattr(DeckAuditor(), name))) == expected
    operations = [n for n in vars(DeckAuditor) if not n.startswith("__")]
    assert operations.index(name) == [
        "_mesh_dim", "sync_dirichlet_boundaries", "_set_dirichlet_regions",
        "_dirichlet_value_errors", "_region_errors", "validate", "_component_errors",
        "_tangential_component_errors", "_product_space_errors", "validate_regions_against_mesh",
        "_validate_lookup_quantity", "_set_vector_component_regions", "value_problems",
        "_expression_problem"].index(name)


class Listing:
    """A collection that only iterates: the host's `in` still works on it."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


def test_memberships_are_the_hosts(monkeypatch):
    monkeypatch.setattr(deck_auditor, "SCALAR_SPACE_TYPES", Listing(H1))
    monkeypatch.setattr(deck_auditor, "EXTRAPOLATION_MODES", Listing("clamp"))
    law = EdgeLaw(region="f1", value=1.0, vector_value=(0.0, 0.0, 1.0))
    assert DeckAuditor._dirichlet_value_errors(law, BasisSpec(), D3) == [
        "Dirichlet boundary condition on region 'f1' has a vector_value, but the 'h1' space is "
        "scalar; use value or expression"]
    assert DeckAuditor._validate_lookup_quantity(table(extrapolation="clamp"), "T") == []
    assert DeckAuditor._validate_lookup_quantity(table(extrapolation="linear"), "T") == [
        "T has unknown extrapolation mode 'linear', expected one of "
        + str(deck_auditor.EXTRAPOLATION_MODES)]
    record = Physics(id="listed", parameters_class=CustomParameters, dimensions=Listing(D2))
    monkeypatch.setattr(deck_auditor, "is_registered", lambda t: True)
    monkeypatch.setattr(deck_auditor, "physics_for", lambda t: record)
    assert DeckAuditor.validate(custom(formulation_type="listed", dimension=D2)) == []


# ------------------------------------------------------------------------------------------------
# Every message of `validate`: one model per row, the whole expected list


def grid(**fields):
    return GridSpec(**fields)


MESSAGES = [
    # formulation, domain and dimension
    ("unknown formulation, whatever else is wrong",
     lambda: custom(EdgeLaw(region=()), formulation_type="nope", grid=grid(maxh=0)),
     ["Unknown formulation 'nope'; no physics is registered under that id"]),
    ("complex physics on a real space", lambda: helmholtz(is_complex=False),
     ["HELMHOLTZ formulation requires a complex-valued function space (is_complex=True)"]),
    ("empty domain", lambda: custom(domain=()),
     ["Formulation domain is an empty list of regions; use None for the whole mesh"]),
    ("domain of a face kind in 3D", lambda: custom(domain=1, domain_kind=RegionKind.FACE),
     ["formulation.domain resolves to a face region, but a formulation domain must be a material "
      "region (solid for a 3d model)"]),
    ("empty domain name", lambda: custom(domain=""), ["Formulation has an empty domain name"]),
    ("domain index 0", lambda: custom(domain=0), ["Formulation domain index must be >= 1, got 0"]),
    ("kind with a named domain", lambda: custom(domain="s1", domain_kind=RegionKind.SOLID),
     ["Formulation domain_kind='solid' is meaningless for a string domain 's1'; it only "
      "qualifies an int domain index"]),
    ("named domain with a foreign kind", lambda: custom(domain="s1", domain_kind=RegionKind.FACE),
     ["Formulation domain_kind='face' is meaningless for a string domain 's1'; it only qualifies "
      "an int domain index",
      "formulation.domain resolves to a face region, but a formulation domain must be a material "
      "region (solid for a 3d model)"]),
    ("unsupported dimension, supported sorted", lambda: helmholtz(dimension=SHELL),
     ["The 'helmholtz' formulation does not support 'shell' models (supported: 2d, 3d)"]),
    ("plate in 3D", lambda: plate(dimension=D3),
     ["The 'plate' formulation does not support '3d' models (supported: 2d)"]),
    # boundary conditions: regions and kinds
    ("law without regions, unnamed", lambda: custom(EdgeLaw(region=(), value=5.0, components=())),
     ["Boundary condition 'dirichlet' has no regions"]),
    ("law without regions, named",
     lambda: custom(EdgeLaw(name="clamp", bc_type=ROBIN, region=[])),
     ["Boundary condition 'clamp' has no regions"]),
    ("empty region name", lambda: custom(EdgeLaw(region="")),
     ["Boundary condition has an empty region name"]),
    ("region index below 1", lambda: custom(EdgeLaw(region=-2)),
     ["Boundary condition region index must be >= 1, got -2"]),
    ("SOLID kind", lambda: custom(EdgeLaw(region=1, region_kind=RegionKind.SOLID)),
     ["Boundary condition region 's1' resolves to a SOLID region, which is a material/volume "
      "region, not a boundary; SOLID cannot carry a EdgeLaw"]),
    ("face kind in 2D", lambda: custom(EdgeLaw(region=1, region_kind=RegionKind.FACE), dimension=D2),
     ["Boundary condition region 'f1' (kind=face) is a material region of a 2d model, not a "
      "boundary; it cannot carry a EdgeLaw"]),
    ("face kind in a shell", lambda: custom(EdgeLaw(region="roof", region_kind=RegionKind.FACE),
                                            dimension=SHELL),
     ["Boundary condition region 'roof' (kind=face) is a material region of a shell model, not a "
      "boundary; it cannot carry a EdgeLaw"]),
    ("ROBIN on edges of a 3D model",
     lambda: custom(robin(region_kind=RegionKind.EDGE, robin_coefficient=2.0)),
     ["ROBIN boundary condition on region 'f1' (kind=edge) is a surface-only operation and must "
      "target the model's boundary kind (face); use DIRICHLET or NEUMANN for a edge region "
      "instead"]),
    # Neumann traction, Dirichlet values, vector length
    ("Neumann without traction, vector physics",
     lambda: SimDeck(formulation=PhysicsRecipe(formulation_type="solid"),
                     edge_laws=[EdgeLaw(bc_type=NEUMANN, region="f1", value=3.0)]),
     ["Neumann boundary condition on region 'f1' needs a vector_value (traction) for the "
      "vector-valued 'solid' formulation"]),
    ("Neumann without traction, elastic solid",
     lambda: SimDeck(formulation=PhysicsRecipe(formulation_type="elastic_solid",
                                               parameters=ElasticSolidParameters()),
                     function_space=BasisSpec(space_type=VECTOR_H1),
                     edge_laws=[EdgeLaw(bc_type=NEUMANN, region="f1", expression="x")]),
     ["Neumann boundary condition on region 'f1' needs a vector_value (traction) for the "
      "vector-valued 'elastic_solid' formulation"]),
    ("Neumann traction, scalar physics",
     lambda: helmholtz(EdgeLaw(bc_type=NEUMANN, region=("f1", "f2"), vector_value=(0.0, 0.0, 1.0))),
     ["Neumann boundary condition on region 'f1|f2' has a vector_value, but the 'helmholtz' "
      "formulation is scalar; use value or expression"]),
    ("Dirichlet non-zero on a product", lambda: custom(EdgeLaw(region="f1", value=5.0),
                                                      space=product(H1)),
     ["Dirichlet boundary condition on region 'f1' prescribes a non-zero value, but a PRODUCT "
      "function space only supports zero"]),
    ("Dirichlet vector on a scalar space",
     lambda: custom(EdgeLaw(region="f1", value=5.0, vector_value=(0.0, 0.0, 1.0))),
     ["Dirichlet boundary condition on region 'f1' has a vector_value, but the 'h1' space is "
      "scalar; use value or expression"]),
    ("Dirichlet expression on a vector space",
     lambda: custom(EdgeLaw(region="f1", expression="x"), space=BasisSpec(space_type=VECTOR_H1)),
     ["Dirichlet boundary condition on region 'f1' has a scalar value or expression, but the "
      "'vector_h1' space is vector-valued; use vector_value"]),
    ("vector length", lambda: custom(EdgeLaw(bc_type=NEUMANN, region="f1", vector_value=(1.0, 0.0))),
     ["Boundary condition on region 'f1' has a 2-component vector_value for a 3d model, which "
      "needs 3"]),
    # Robin coefficients and their table
    ("Robin without coefficient", lambda: custom(robin()),
     ["Robin boundary condition on region 'f1' is missing robin_coefficient (or "
      "robin_coefficient_table, or robin_coefficient_per_omega)"]),
    ("Robin with table and per-omega coefficient, table not checked",
     lambda: custom(robin(robin_coefficient_per_omega=2.0, robin_coefficient_table=table(x=()))),
     ["Robin boundary condition on region 'f1' must not combine robin_coefficient_table with "
      "robin_coefficient / robin_coefficient_per_omega"]),
    ("table without samples", lambda: custom(robin(robin_coefficient_table=table(x=(), y_real=[1.0],
                                                                                  extrapolation="?"))),
     ["Robin robin_coefficient_table on region 'f1' has no samples (x is empty)"]),
    ("table lengths", lambda: custom(robin(robin_coefficient_table=table(y_real=[0.5]))),
     ["Robin robin_coefficient_table on region 'f1' has mismatched lengths: x=2, y_real=1, "
      "y_imag=2"]),
    ("table abscissae equal", lambda: custom(robin(robin_coefficient_table=table(
        x=(1.0, 1.0, 2.0), y_real=(1, 1, 1), y_imag=(0, 0, 0)))),
     ["Robin robin_coefficient_table on region 'f1' requires x to be strictly increasing"]),
    ("table mode", lambda: custom(robin(robin_coefficient_table=table(extrapolation="Linear"))),
     ["Robin robin_coefficient_table on region 'f1' has unknown extrapolation mode 'Linear', "
      "expected one of ('clamp', 'linear', 'error')"]),
    ("complex coefficient on a real space", lambda: custom(robin(robin_coefficient=1 + 2j)),
     ["Robin boundary condition on region 'f1' has a complex coefficient, but the function space "
      "is real; set is_complex=True on the function space"]),
    # periodic pairing
    ("periodic with two regions", lambda: custom(EdgeLaw(bc_type=PERIODIC, region=("f1", "f2"),
                                                         periodic_partner_region="f2")),
     ["Periodic boundary condition on regions 'f1|f2' must have a single region, paired with its "
      "periodic_partner_region"]),
    ("periodic without partner", lambda: custom(EdgeLaw(bc_type=PERIODIC, region="f1")),
     ["Periodic boundary condition on region 'f1' is missing periodic_partner_region"]),
    ("periodic partner named by no law, even if meshed",
     lambda: custom(EdgeLaw(bc_type=PERIODIC, region="f1", periodic_partner_region="f9")),
     ["Periodic boundary condition on region 'f1' references unknown partner region 'f9'"]),
    ("periodic partner index 0",
     lambda: custom(EdgeLaw(bc_type=PERIODIC, region="f1", periodic_partner_region=0)),
     ["Boundary condition periodic_partner_region index must be >= 1, got 0",
      "Periodic boundary condition on region 'f1' references unknown partner region 'f0'"]),
    # components and tangential components
    ("components on a Neumann law", lambda: custom(
        EdgeLaw(bc_type=NEUMANN, region="f1", components=(0,)), space=product(H1)),
     ["Boundary condition on region 'f1' sets components, which only a DIRICHLET condition can "
      "use"]),
    ("components on a scalar space", lambda: custom(EdgeLaw(region="f1", components=(7,))),
     ["Boundary condition on region 'f1' sets components, but the function space is not a "
      "PRODUCT space"]),
    ("empty components", lambda: custom(EdgeLaw(region="f1", components=()), space=product(H1)),
     ["Boundary condition on region 'f1' has an empty components tuple; use None to fix every "
      "component"]),
    ("component indices", lambda: custom(EdgeLaw(region=("e1",), components=(0, 5, -1, "1", True)),
                                         space=product(H1, H1), dimension=D2),
     ["Boundary condition on region 'e1' has component index 5, but the PRODUCT space has 2 "
      "components",
      "Boundary condition on region 'e1' has component index -1, but the PRODUCT space has 2 "
      "components",
      "Boundary condition on region 'e1' has component index '1', but the PRODUCT space has 2 "
      "components",
      # A truth value is a slip, not component 1.
      "Boundary condition on region 'e1' has component index True, but the PRODUCT space has 2 "
      "components"]),
    ("tangential on a Neumann law", lambda: custom(
        EdgeLaw(bc_type=NEUMANN, region="e1", tangential_components=(1,)),
        space=product(H1, VECTOR_H1), dimension=D2),
     ["Boundary condition on region 'e1' sets tangential_components, which only a DIRICHLET "
      "condition can use"]),
    ("tangential on a scalar space", lambda: custom(
        EdgeLaw(region="e1", tangential_components=(1,)), dimension=D2),
     ["Boundary condition on region 'e1' sets tangential_components, but the function space is "
      "not a PRODUCT space"]),
    ("tangential in a shell", lambda: custom(
        EdgeLaw(region="e1", tangential_components=(9,), components=(0,)),
        space=product(H1, VECTOR_H1), dimension=SHELL),
     ["Boundary condition on region 'e1' sets tangential_components, which only a 2D model "
      "supports"]),
    ("tangential on a point", lambda: custom(
        EdgeLaw(region=3, region_kind=RegionKind.POINT, tangential_components=(1,),
                components=(0,)),
        space=product(H1, VECTOR_H1), dimension=D2),
     ["Boundary condition on region 'p3' sets tangential_components, which need edge regions (a "
      "point has no tangent)"]),
    ("empty tangential", lambda: custom(
        EdgeLaw(region="e1", tangential_components=()), space=product(H1, VECTOR_H1), dimension=D2),
     ["Boundary condition on region 'e1' has an empty tangential_components tuple; use None for "
      "none"]),
    ("tangential index", lambda: custom(
        EdgeLaw(region="e1", tangential_components=(2,), components=(0,)),
        space=product(H1, VECTOR_H1), dimension=D2),
     ["Boundary condition on region 'e1' has tangential component index 2, but the PRODUCT space "
      "has 2 components"]),
    ("tangential scalar component", lambda: custom(
        EdgeLaw(region="e1", tangential_components=(0,), components=(1,)),
        space=product(H1, VECTOR_H1), dimension=D2),
     ["Boundary condition on region 'e1' names tangential component 0, which is not a VECTOR_H1 "
      "component"]),
    ("tangential and entirely", lambda: custom(
        EdgeLaw(region="e1", tangential_components=(1,)), space=product(H1, VECTOR_H1),
        dimension=D2),
     ["Boundary condition on region 'e1' fixes component 1 entirely and tangentially; list it in "
      "only one"]),
    # parameters, physics checks, space structure
    ("parameters of another physics", lambda: custom(parameters=PlateParameters()),
     ["Formulation 'custom' requires CustomParameters parameters, got PlateParameters"]),
    ("parameters of a subclass", lambda: custom(parameters=type("Mine", (CustomParameters,), {})()),
     ["Formulation 'custom' requires CustomParameters parameters, got Mine"]),
    ("the physics' own check", lambda: custom(custom_linear_form=""),
     ["CUSTOM formulation requires custom_linear_form"]),
    ("a scalar space with components", lambda: custom(space=BasisSpec(components=[BasisSpec()])),
     ["A 'h1' function space cannot have components; only PRODUCT can"]),
    ("product without components", lambda: custom(space=BasisSpec(space_type=PRODUCT)),
     ["A PRODUCT function space needs at least one component"]),
    ("product of products", lambda: custom(space=product(H1, PRODUCT, PRODUCT)),
     ["PRODUCT function space components cannot themselves be PRODUCT spaces"]),
    # meshing settings
    ("maxh", lambda: custom(grid=grid(maxh=0)), ["GridSpec requires maxh > 0"]),
    ("region size", lambda: custom(grid=grid(region_maxh={"f1": 0.5, "f2": -1.0})),
     ["GridSpec region_maxh for region 'f2' must be > 0"]),
    ("curvature order", lambda: custom(grid=grid(curvature_order=0)),
     ["GridSpec requires curvature_order >= 1"]),
    ("grading", lambda: custom(grid=grid(grading=0.0)), ["GridSpec requires grading > 0"]),
    ("optimisation steps", lambda: custom(grid=grid(optimization_steps=-1)),
     ["GridSpec requires optimization_steps >= 0"]),
    ("settings that are not numbers, as a model file may hold them",
     lambda: custom(grid=grid(maxh=None, region_maxh={"f1": "0.1", "f2": 1j}, curvature_order="2",
                              grading=None, optimization_steps=[3])),
     ["GridSpec maxh must be a real number, got None",
      "GridSpec region_maxh for region 'f1' must be a real number, got '0.1'",
      "GridSpec region_maxh for region 'f2' must be a real number, got 1j",
      "GridSpec curvature_order must be a real number, got '2'",
      "GridSpec grading must be a real number, got None",
      "GridSpec optimization_steps must be a real number, got [3]"]),
]


@pytest.mark.parametrize("build, expected", [row[1:] for row in MESSAGES],
                         ids=[row[0] for row in MESSAGES])
def test_each_message(build, expected, vector_physics):
    model = build()
    before = copy.deepcopy(model)
    assert DeckAuditor.validate(model) == expected
    assert model == before


@pytest.mark.parametrize(
    "build",
    [
        lambda: custom(),
        lambda: custom(EdgeLaw(region=("f1", "f2")), EdgeLaw(bc_type=NEUMANN, region="f3", value=1.0),
                       domain=("s1", 2)),
        lambda: custom(EdgeLaw(region=True), EdgeLaw(region=1, region_kind=RegionKind.POINT)),
        lambda: custom(robin(robin_coefficient=2.0), robin(robin_coefficient_per_omega=0.5),
                       robin(robin_coefficient_table=table(x=[1.0], y_real=[1], y_imag=[0]))),
        lambda: custom(robin(robin_coefficient=1j), robin(robin_coefficient_table=table(y_imag=[0, 1])),
                       space=BasisSpec(is_complex=True)),
        lambda: custom(EdgeLaw(bc_type=PERIODIC, region="f1", periodic_partner_region="f2"),
                       EdgeLaw(bc_type=NEUMANN, region="f2")),
        lambda: custom(EdgeLaw(region="e1", vector_value=(1.0, 0.0)), space=BasisSpec(space_type=VECTOR_H1),
                       dimension=D2),
        lambda: custom(EdgeLaw(region="e1", components=(0,), tangential_components=(1,)),
                       EdgeLaw(region="e2", value=0.0, vector_value=(0.0, 0.0), components=(1,)),
                       space=product(H1, VECTOR_H1), dimension=D2),
        lambda: custom(grid=grid(maxh=float("nan"), region_maxh={"f1": float("nan")})),
        lambda: helmholtz(EdgeLaw(bc_type=NEUMANN, region="f1", expression="x"),
                          robin(robin_coefficient=1j)),
        lambda: plate(EdgeLaw(region="e1", components=(0,), tangential_components=(1,))),
        lambda: SimDeck(formulation=PhysicsRecipe(formulation_type="solid"),
                        edge_laws=[EdgeLaw(bc_type=NEUMANN, region="f1", vector_value=(0, 0, 1.0))]),
    ],
)
def test_valid_models_get_no_message(build, vector_physics):
    assert DeckAuditor.validate(build()) == []


@pytest.mark.parametrize(
    "robin_law",
    [robin(robin_coefficient_per_omega=0.5j),
     robin(robin_coefficient_table=table(y_imag=[0.0, -0.1])),
     robin(robin_coefficient=2 + 0j, robin_coefficient_per_omega=float("nan") * 1j)],
    ids=["per omega", "table", "combined with NaN imaginary part"],
)
def test_every_complex_robin_coefficient_needs_a_complex_space(robin_law):
    messages = DeckAuditor.validate(custom(robin_law))
    assert messages[-1] == (
        "Robin boundary condition on region 'f1' has a complex coefficient, but the function "
        "space is real; set is_complex=True on the function space")


# ------------------------------------------------------------------------------------------------
# Order and early returns


def test_order_across_the_whole_check():
    model = SimDeck(
        formulation=PhysicsRecipe(formulation_type="helmholtz", parameters=PlateParameters(),
                                  domain=()),
        dimension=SHELL,
        function_space=BasisSpec(space_type=H1, components=[BasisSpec()]),
        grid_spec=grid(maxh=0, optimization_steps=-1),
        edge_laws=[
            EdgeLaw(bc_type=NEUMANN, region="f1", vector_value=(0.0, 0.0)),
            EdgeLaw(bc_type=PERIODIC, region=("a", "b")),
        ],
    )
    assert DeckAuditor.validate(model) == [
        "HELMHOLTZ formulation requires a complex-valued function space (is_complex=True)",
        "Formulation domain is an empty list of regions; use None for the whole mesh",
        "The 'helmholtz' formulation does not support 'shell' models (supported: 2d, 3d)",
        "Neumann boundary condition on region 'f1' has a vector_value, but the 'helmholtz' "
        "formulation is scalar; use value or expression",
        "Boundary condition on region 'f1' has a 2-component vector_value for a shell model, "
        "which needs 3",
        "Periodic boundary condition on regions 'a|b' must have a single region, paired with its "
        "periodic_partner_region",
        "Periodic boundary condition on region 'a|b' is missing periodic_partner_region",
        "Formulation 'helmholtz' requires HelmholtzParameters parameters, got PlateParameters",
        "A 'h1' function space cannot have components; only PRODUCT can",
        "GridSpec requires maxh > 0",
        "GridSpec requires optimization_steps >= 0",
    ]


def test_order_within_one_law():
    law = EdgeLaw(region=("", "f2"), value=4.0, vector_value=(1.0, 0.0), components=(3,),
                  tangential_components=(0,))
    assert DeckAuditor.validate(custom(law)) == [
        "Boundary condition has an empty region name",
        "Boundary condition on region '|f2' sets components, but the function space is not a "
        "PRODUCT space",
        "Boundary condition on region '|f2' sets tangential_components, but the function space is "
        "not a PRODUCT space",
        "Dirichlet boundary condition on region '|f2' has a vector_value, but the 'h1' space is "
        "scalar; use value or expression",
        "Boundary condition on region '|f2' has a 2-component vector_value for a 3d model, which "
        "needs 3",
    ]


def test_grid_messages_keep_the_mapping_order():
    spec = grid(maxh=0, region_maxh={"f2": 0.0, "f1": 0.5, "f3": -1.0}, curvature_order=0,
                grading=0, optimization_steps=-1)
    assert DeckAuditor.validate(custom(grid=spec)) == [
        "GridSpec requires maxh > 0",
        "GridSpec region_maxh for region 'f2' must be > 0",
        "GridSpec region_maxh for region 'f3' must be > 0",
        "GridSpec requires curvature_order >= 1",
        "GridSpec requires grading > 0",
        "GridSpec requires optimization_steps >= 0",
    ]


def test_first_law_messages_precede_the_second_and_partners_may_come_later():
    model = custom(
        EdgeLaw(bc_type=PERIODIC, region="f1", periodic_partner_region="f7"),
        EdgeLaw(region=-1),
        EdgeLaw(bc_type=NEUMANN, region="f7"),
    )
    assert DeckAuditor.validate(model) == ["Boundary condition region index must be >= 1, got -1"]
    model.edge_laws.insert(0, EdgeLaw(region=()))
    model.edge_laws.append(robin())
    messages = DeckAuditor.validate(model)
    assert messages[0] == "Boundary condition 'dirichlet' has no regions"
    assert messages[-1].startswith("Robin boundary condition on region 'f1' is missing")


def test_a_law_without_regions_is_reported_once_and_skipped():
    law = EdgeLaw(bc_type=PERIODIC, region=(), region_kind=RegionKind.SOLID, components=(),
                  vector_value=(1.0,))
    assert DeckAuditor.validate(custom(law)) == ["Boundary condition 'periodic' has no regions"]


def test_record_errors_are_messages_of_validate_and_pass_from_a_sibling():
    model = custom(grid=grid(region_maxh=None))
    assert DeckAuditor.validate(model) == [
        "grid_spec.region_maxh must be a mapping of region name to size, got None"]
    broken = table(x=[1.0], y_real=[1.0], y_imag=[0.0])
    broken.y_imag = None
    with pytest.raises(TypeError):
        DeckAuditor._validate_lookup_quantity(broken, "T")


# ------------------------------------------------------------------------------------------------
# The sibling operations on their own


@pytest.mark.parametrize(
    "args, expected",
    [
        (("", RegionKind.FACE, "domain", "Formulation", False),
         ["Formulation has an empty domain name",
          "Formulation domain_kind='face' is meaningless for a string domain ''; it only qualifies "
          "an int domain index"]),
        (("", RegionKind.FACE, "region"), ["Boundary condition has an empty region name"]),
        (("p1", RegionKind.POINT, "region"), []),
        ((True, None, "region"), []),
        ((False, None, "region"), ["Boundary condition region index must be >= 1, got False"]),
        ((0, None, "periodic_partner_region"),
         ["Boundary condition periodic_partner_region index must be >= 1, got 0"]),
        ((1.5, None, "region"), []),
        ((None, None, "region"), []),
        (((1, 2), None, "region"), []),
    ],
)
def test_region_errors(args, expected):
    assert DeckAuditor._region_errors(*args) == expected


@pytest.mark.parametrize(
    "law, space_type, expected",
    [
        (EdgeLaw(region="f1", vector_value=(0.0, 0.0)), t, None) for t in FunctionSpaceType
    ] + [
        (EdgeLaw(region="f1", expression=""), PRODUCT, None),
        (EdgeLaw(region=("f1", "f2"), value=5), PRODUCT, "prescribes a non-zero value"),
        (EdgeLaw(region="f1", value=5), H1, None),
        (EdgeLaw(region="f1", value=5, vector_value=(0.0, 0.0)), H1, "has a vector_value"),
        (EdgeLaw(region="f1", vector_value=(1.0, 0.0)), VECTOR_H1, None),
        (EdgeLaw(region="f1", expression="y"), VECTOR_H1, "has a scalar value or expression"),
        (EdgeLaw(region="f1", value=-1, vector_value=(1.0, 0.0)), VECTOR_H1,
         "has a scalar value or expression"),
    ],
)
def test_dirichlet_value_errors(law, space_type, expected):
    messages = DeckAuditor._dirichlet_value_errors(law, BasisSpec(space_type=space_type), D2)
    if expected is None:
        assert messages == []
    else:
        assert len(messages) == 1 and expected in messages[0]
        assert messages[0].startswith(f"Dirichlet boundary condition on region {law.region_name(D2)!r}")


def test_lookup_table_order_and_mode_messages_together():
    label = "Robin robin_coefficient_table on region 'f1'"
    assert DeckAuditor._validate_lookup_quantity(
        table(x=[1.0, 3.0, 2.0, 1.5], y_real=[0] * 4, y_imag=[0] * 4), label) == [
        f"{label} requires x to be strictly increasing"]
    assert DeckAuditor._validate_lookup_quantity(table(x=[2.0, 1.0], extrapolation="none"), "T") == [
        "T requires x to be strictly increasing",
        "T has unknown extrapolation mode 'none', expected one of ('clamp', 'linear', 'error')",
    ]
    nan = float("nan")
    assert DeckAuditor._validate_lookup_quantity(table(x=[1.0, nan, 0.5]), "T") == [
        "T has mismatched lengths: x=3, y_real=2, y_imag=2"]
    assert DeckAuditor._validate_lookup_quantity(
        table(x=[1.0, nan, 0.5], y_real=[0] * 3, y_imag=[0] * 3), "T") == []


@pytest.mark.parametrize("name", ["f\ud800\u00e9", "f.1", "a(b)|c", "x" * 1500],
                         ids=["lone surrogate", "dot", "pattern characters", "very long"])
def test_messages_quote_region_names_as_written(name):
    law = EdgeLaw(bc_type=ROBIN, region=(name, "f2"))
    assert DeckAuditor.validate(custom(law)) == [
        f"Robin boundary condition on region {name + '|f2'!r} is missing robin_coefficient (or "
        "robin_coefficient_table, or robin_coefficient_per_omega)"]


# ------------------------------------------------------------------------------------------------
# Acoustic sources: vibrating surfaces and point sources

VELOCITY, POINT_SOURCE = EdgeLawType.VELOCITY, EdgeLawType.POINT_SOURCE
NAN, INF = float("nan"), float("inf")


def velocity(**fields):
    fields.setdefault("value", 0.5)
    return EdgeLaw(bc_type=VELOCITY, region=fields.pop("region", "f1"), **fields)


def point_source(at=(0.0, 0.0, 0.0), **fields):
    fields.setdefault("value", 1e-3)
    return EdgeLaw(bc_type=POINT_SOURCE, vector_value=at, **fields)


FORMULATION = "is an acoustic source, which the {!r} formulation does not build; use the 'helmholtz' formulation"
AT_ORIGIN = "Point source at (0.0, 0.0, 0.0)"
ON_F1 = "Velocity boundary condition on region 'f1'"


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: plate(velocity(region="e1")),
         [f"Velocity boundary condition on region 'e1' {FORMULATION.format('plate')}"]),
        (lambda: helmholtz(velocity(value=NAN)),
         [f"{ON_F1} needs a finite real value (density * normal velocity), got nan"]),
        (lambda: helmholtz(velocity(value=1j)),
         [f"{ON_F1} needs a finite real value (density * normal velocity), got 1j"]),
        (lambda: helmholtz(velocity(value="0.5")),
         [f"{ON_F1} needs a finite real value (density * normal velocity), got '0.5'"]),
        (lambda: helmholtz(velocity(value=10**400)),
         [f"{ON_F1} needs a finite real value (density * normal velocity), got {10**400}"]),
        (lambda: helmholtz(velocity(vector_value=(0.0, 0.0, 1.0))),
         [f"{ON_F1} has a vector_value, but a normal velocity is scalar; use value or expression"]),
        (lambda: helmholtz(velocity(region=())), ["Boundary condition 'velocity' has no regions"]),
        (lambda: custom(point_source()), [f"{AT_ORIGIN} {FORMULATION.format('custom')}"]),
        (lambda: helmholtz(point_source(at=None)),
         ["Point source needs vector_value = its 3 finite coordinates in a 3d model, got None"]),
        (lambda: helmholtz(point_source(at=(0.0, 0.0))),
         ["Point source needs vector_value = its 3 finite coordinates in a 3d model, got (0.0, 0.0)"]),
        (lambda: helmholtz(point_source(at=(0.0, NAN, 0.0))),
         ["Point source needs vector_value = its 3 finite coordinates in a 3d model, got (0.0, nan, 0.0)"]),
        (lambda: helmholtz(point_source(at="xyz")),
         ["Point source needs vector_value = its 3 finite coordinates in a 3d model, got 'xyz'"]),
        (lambda: helmholtz(point_source(value=INF)),
         [f"{AT_ORIGIN} needs a finite real value (density * volume velocity), got inf"]),
        (lambda: helmholtz(point_source(region=("f1", ""))),
         [f"{AT_ORIGIN} names regions ['f1']; a point source is placed by its coordinates "
          "(vector_value) alone"]),
        (lambda: helmholtz(point_source(components=(0,))),
         [f"{AT_ORIGIN} sets components, which only a DIRICHLET condition can use"]),
    ],
)
def test_acoustic_source_messages(build, expected):
    assert DeckAuditor.validate(build()) == expected


@pytest.mark.parametrize(
    "build",
    [
        lambda: helmholtz(velocity(), velocity(region=("f2", "f3"), value=-2)),
        lambda: helmholtz(velocity(value=NAN, expression="sin(x)")),
        lambda: helmholtz(point_source(), point_source(at=[1, 2.5, -3], region=())),
        lambda: helmholtz(point_source(at=(0.5, 0.5), value=2), dimension=D2),
    ],
)
def test_valid_acoustic_sources(build):
    assert DeckAuditor.validate(build()) == []
