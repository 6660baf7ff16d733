"""Validation of the elastic solid's component supports and of PRESSURE conditions: the per-axis
Dirichlet lists a vector space derives, and every message with the value it names."""
import pytest

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, RegionKind
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import (
    ElasticSolidParameters,
    HelmholtzParameters,
    PlateParameters,
    ShellParameters,
)
from vantle.models.grid_spec import GridSpec
from vantle.models.sim_deck import SimDeck
from vantle.physics.plate import plate_function_space
from vantle.physics.shell import shell_function_space
from vantle.services.deck_auditor import DeckAuditor

D2, D3, SHELL = FemDimension.DIM_2D, FemDimension.DIM_3D, FemDimension.SHELL
H1, VECTOR_H1 = FunctionSpaceType.H1, FunctionSpaceType.VECTOR_H1
DIRICHLET, NEUMANN, PRESSURE = EdgeLawType.DIRICHLET, EdgeLawType.NEUMANN, EdgeLawType.PRESSURE


def solid(*edge_laws, dimension=D3):
    return SimDeck(dimension=dimension,
                   formulation=PhysicsRecipe(formulation_type="elastic_solid",
                                             parameters=ElasticSolidParameters()),
                   function_space=BasisSpec(space_type=VECTOR_H1, order=2),
                   edge_laws=list(edge_laws))


def shell(*edge_laws):
    return SimDeck(dimension=SHELL,
                   formulation=PhysicsRecipe(formulation_type="shell",
                                             parameters=ShellParameters()),
                   function_space=shell_function_space(3), grid_spec=GridSpec(curvature_order=4),
                   edge_laws=list(edge_laws))


def other(formulation_type, *edge_laws):
    if formulation_type == "plate":
        return SimDeck(dimension=D2, formulation=PhysicsRecipe(formulation_type="plate",
                                                               parameters=PlateParameters()),
                       function_space=plate_function_space(3), edge_laws=list(edge_laws))
    return SimDeck(formulation=PhysicsRecipe(formulation_type="helmholtz",
                                             parameters=HelmholtzParameters()),
                   function_space=BasisSpec(is_complex=True), edge_laws=list(edge_laws))


def lists(space):
    return [space.dirichlet_boundaries, space.dirichlet_bboundaries, space.dirichlet_bbboundaries]


# ---------------------------------------------------------------------------------------------
# Per-axis Dirichlet lists of a vector space


def test_single_axis_supports_become_per_axis_components():
    model = solid(
        EdgeLaw(region="base"),
        EdgeLaw(region="xsym", components=(0,)),
        EdgeLaw(region=("roller", "xsym"), components=(1, 2)),
        EdgeLaw(region="edge", region_kind=RegionKind.EDGE, components=(2,)),
        EdgeLaw(region="tip", region_kind=RegionKind.POINT, components=(0, 1)),
        EdgeLaw(bc_type=NEUMANN, region="load", vector_value=(1.0, 0.0, 0.0)),
    )
    DeckAuditor.sync_dirichlet_boundaries(model)
    space = model.function_space
    assert lists(space) == [["base"], [], []]
    assert [c.space_type for c in space.components] == [H1, H1, H1]
    assert [c.order for c in space.components] == [2, 2, 2]
    assert [lists(c) for c in space.components] == [
        [["xsym"], [], ["tip"]],
        [["roller", "xsym"], [], ["tip"]],
        [["roller", "xsym"], ["edge"], []],
    ]
    assert DeckAuditor.validate(model) == []


def test_a_vector_space_without_single_axis_supports_keeps_no_components():
    model = solid(EdgeLaw(region="xsym", components=(0,)), dimension=D2)
    DeckAuditor.sync_dirichlet_boundaries(model)
    assert len(model.function_space.components) == 2
    # The support is removed: the derived components go with it.
    model.edge_laws = [EdgeLaw(region="base")]
    DeckAuditor.sync_dirichlet_boundaries(model)
    assert model.function_space == BasisSpec(space_type=VECTOR_H1, order=2,
                                             dirichlet_boundaries=["base"])


def test_hand_written_vector_components_are_checked_as_before():
    model = solid()
    model.function_space.components = [BasisSpec(space_type=VECTOR_H1)]
    assert DeckAuditor.validate(model) == [
        "A 'vector_h1' function space cannot have components; only PRODUCT can"]
    model.function_space.components = [BasisSpec(), BasisSpec()]
    assert DeckAuditor.validate(model) == []


# ---------------------------------------------------------------------------------------------
# Messages

MESSAGES = [
    ("component beyond a 2D vector", lambda: solid(
        EdgeLaw(region="e1", components=(0, 2, -1, "1", True)), dimension=D2),
     ["Boundary condition on region 'e1' has component index 2, but the 'vector_h1' space of a "
      "2d model has 2 components",
      "Boundary condition on region 'e1' has component index -1, but the 'vector_h1' space of a "
      "2d model has 2 components",
      "Boundary condition on region 'e1' has component index '1', but the 'vector_h1' space of a "
      "2d model has 2 components",
      "Boundary condition on region 'e1' has component index True, but the 'vector_h1' space of a "
      "2d model has 2 components"]),
    ("component beyond a 3D vector", lambda: solid(EdgeLaw(region="f1", components=(3,))),
     ["Boundary condition on region 'f1' has component index 3, but the 'vector_h1' space of a "
      "3d model has 3 components"]),
    ("empty components", lambda: solid(EdgeLaw(region="f1", components=())),
     ["Boundary condition on region 'f1' has an empty components tuple; use None to fix every "
      "component"]),
    ("components on a load", lambda: solid(
        EdgeLaw(bc_type=NEUMANN, region="f1", components=(0,), vector_value=(1.0, 0.0, 0.0))),
     ["Boundary condition on region 'f1' sets components, which only a DIRICHLET condition can "
      "use"]),
    ("pressure on the acoustic formulation", lambda: other(
        "helmholtz", EdgeLaw(bc_type=PRESSURE, region="f1", value=1.0)),
     ["PRESSURE boundary condition on region 'f1': the 'helmholtz' formulation takes no normal "
      "pressure (the elastic solid and the shell do)"]),
    ("pressure on the plate", lambda: other(
        "plate", EdgeLaw(bc_type=PRESSURE, region="e1", value=1.0)),
     ["PRESSURE boundary condition on region 'e1': the 'plate' formulation takes no normal "
      "pressure (the elastic solid and the shell do)"]),
    ("pressure with a vector", lambda: solid(
        EdgeLaw(bc_type=PRESSURE, region="f1", vector_value=(1.0, 0.0))),
     ["PRESSURE boundary condition on region 'f1' has a vector_value, but a pressure is a scalar "
      "along the normal; use value or expression, or a NEUMANN traction",
      "Boundary condition on region 'f1' has a 2-component vector_value for a 3d model, which "
      "needs 3"]),
    ("pressure on a point", lambda: solid(
        EdgeLaw(bc_type=PRESSURE, region="p1", region_kind=RegionKind.POINT, value=1.0)),
     ["PRESSURE boundary condition on region 'p1' (kind=point) must target the surfaces a "
      "pressure acts on (face regions of a 3d model)"]),
    ("pressure on a solid region", lambda: solid(
        EdgeLaw(bc_type=PRESSURE, region=1, region_kind=RegionKind.SOLID, value=1.0)),
     ["PRESSURE boundary condition on region 's1' (kind=solid) must target the surfaces a "
      "pressure acts on (face regions of a 3d model)"]),
    ("pressure on a 2D face", lambda: solid(
        EdgeLaw(bc_type=PRESSURE, region=2, region_kind=RegionKind.FACE, value=1.0),
        dimension=D2),
     ["PRESSURE boundary condition on region 'f2' (kind=face) must target the surfaces a "
      "pressure acts on (edge regions of a 2d model)"]),
    ("pressure on a shell's edge", lambda: shell(
        EdgeLaw(bc_type=PRESSURE, region="rim", region_kind=RegionKind.EDGE, value=1.0)),
     ["PRESSURE boundary condition on region 'rim' (kind=edge) must target the surfaces a "
      "pressure acts on (face regions of a shell model)"]),
    ("pressure values that are no finite number", lambda: solid(
        EdgeLaw(bc_type=PRESSURE, region="f1", value=float("inf")),
        EdgeLaw(bc_type=PRESSURE, region="f2", value=None),
        EdgeLaw(bc_type=PRESSURE, region="f3", value=True)),
     ["PRESSURE boundary condition on region 'f1' has value inf, which is not a finite number",
      "PRESSURE boundary condition on region 'f2' has value None, which is not a finite number",
      "PRESSURE boundary condition on region 'f3' has value True, which is not a finite number"]),
    ("a Neumann load without traction still needs one", lambda: solid(
        EdgeLaw(bc_type=NEUMANN, region="f1", value=5.0)),
     ["Neumann boundary condition on region 'f1' needs a vector_value (traction) for the "
      "vector-valued 'elastic_solid' formulation"]),
]


@pytest.mark.parametrize("build, expected", [row[1:] for row in MESSAGES],
                         ids=[row[0] for row in MESSAGES])
def test_each_message(build, expected):
    assert DeckAuditor.validate(build()) == expected


@pytest.mark.parametrize(
    "build",
    [
        lambda: solid(EdgeLaw(region="f1", components=(0, 2), vector_value=(0.001, 0.0, 0.0))),
        lambda: solid(EdgeLaw(region=3, region_kind=RegionKind.POINT, components=(1,)),
                      dimension=D2),
        lambda: solid(EdgeLaw(bc_type=PRESSURE, region=("f1", 2), value=-3),
                      EdgeLaw(bc_type=PRESSURE, region="f4", expression="1e5*z")),
        lambda: solid(EdgeLaw(bc_type=PRESSURE, region="e1", value=1e6), dimension=D2),
        # A shell's pressure acts on its faces, which its regions name without a kind.
        lambda: shell(EdgeLaw(bc_type=PRESSURE, region=1, value=2.0),
                      EdgeLaw(bc_type=PRESSURE, region="skin", region_kind=RegionKind.FACE,
                              value=2.0)),
    ],
)
def test_valid_models_get_no_message(build):
    assert DeckAuditor.validate(build()) == []


def test_shell_pressure_regions_are_faces_in_the_mesh_check():
    law = EdgeLaw(bc_type=PRESSURE, region=1, value=2.0)
    assert law.region_names(SHELL) == ["f1"]
    assert law.region_names(D3) == ["f1"] and law.region_names(D2) == ["e1"]
    assert EdgeLaw(bc_type=NEUMANN, region=1).region_names(SHELL) == ["e1"]


@pytest.mark.parametrize("space", [BasisSpec(space_type=VECTOR_H1, order=2),
                                   BasisSpec(space_type=FunctionSpaceType.PRODUCT,
                                             components=[BasisSpec(), BasisSpec()])],
                         ids=["vector", "product"])
def test_component_check_counts_none_as_empty(space):
    law = EdgeLaw(region="e1", components=None)
    assert DeckAuditor._component_errors(law, space, D2) == [
        "Boundary condition on region 'e1' has an empty components tuple; use None to fix every "
        "component"]
