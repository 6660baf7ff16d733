"""Checks of a model's regions against the mesh built for it."""
import ngsolve as ngs
import numpy as np
import pytest
from netgen.occ import X, Y, Z, Box, WorkPlane

import vantle.services.deck_auditor as deck_auditor
from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, RegionKind
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import SHELL_SPACE_LAYOUT
from vantle.models.sim_deck import SimDeck
from vantle.services.basis_factory import BasisFactory
from vantle.services.deck_auditor import DeckAuditor
from vantle.services.grid_factory import GridFactory

D2, D3, SHELL = FemDimension.DIM_2D, FemDimension.DIM_3D, FemDimension.SHELL
POINT, EDGE, FACE, SOLID = RegionKind.POINT, RegionKind.EDGE, RegionKind.FACE, RegionKind.SOLID
SLANT_MESSAGE = ("Boundary condition region 'slant' fixes a tangential component, but the edge is "
                 "not straight and parallel to the x or y axis, which the {} formulation needs")


def named_box():
    box = Box((0, 0, 0), (1, 1, 1))
    box.solids[0].name = "s1"
    for i, face in enumerate(box.faces):
        face.name = f"f{i}"
    box.edges.Min(Y + Z).name = "ex"
    box.vertices.Min(X + Y + Z).name = "origin"
    return box


def trapezoid():
    """Bottom along x, left along y, a slanted right side; material 'plate', corner point 'o'."""
    face = (WorkPlane().MoveTo(0, 0).LineTo(3, 0, "bottom").LineTo(2, 1, "slant")
            .LineTo(0, 1, "top").Close("left").Face())
    face.name = "plate"
    face.vertices.Min(X + Y).name = "o"
    return face


@pytest.fixture(scope="module")
def solid():
    return GridFactory.build_mesh_from_geo3d(named_box(), GridSpec(maxh=0.6))


@pytest.fixture(scope="module")
def shell():
    return GridFactory.build_mesh_from_geo3d(named_box().faces, GridSpec(maxh=0.6))


@pytest.fixture(scope="module")
def bare():
    """A unit square whose geometry names its edges and no point."""
    face = WorkPlane().Rectangle(1, 1).Face()
    face.edges.name = "rim"
    return GridFactory.build_mesh_from_geo2d(face, GridSpec(maxh=0.5))


@pytest.fixture(scope="module")
def plane():
    return GridFactory.build_mesh_from_geo2d(trapezoid(), GridSpec(maxh=0.5))


def model(dimension, *edge_laws, formulation_type="custom", **formulation):
    return SimDeck(dimension=dimension, edge_laws=list(edge_laws),
                   formulation=PhysicsRecipe(formulation_type=formulation_type, **formulation))


def tangential(region, **fields):
    return EdgeLaw(region=region, components=(0,), tangential_components=(1,), **fields)


def check(mesh_fixture, request, *args, **kwargs):
    return DeckAuditor.validate_regions_against_mesh(model(*args, **kwargs),
                                                     request.getfixturevalue(mesh_fixture))


# ------------------------------------------------------------------------------------------------
# Dimension


@pytest.mark.parametrize(
    "mesh, dimension, expected",
    [
        ("solid", SHELL, "The model is 'shell' but the built mesh is a '3d' mesh (mesh the shape's "
                         "faces, not a solid)"),
        ("solid", D2, "The model is '2d' but the built mesh is a '3d' mesh"),
        ("shell", D3, "The model is '3d' but the built mesh is a 'shell' mesh"),
        ("plane", SHELL, "The model is 'shell' but the built mesh is a '2d' mesh (mesh the shape's "
                         "faces, not a solid)"),
    ],
)
def test_dimension_mismatch_is_the_only_message(request, mesh, dimension, expected):
    missing = EdgeLaw(region="nowhere")
    assert check(mesh, request, dimension, missing, domain="void") == [expected]


# ------------------------------------------------------------------------------------------------
# Present regions


@pytest.mark.parametrize(
    "mesh, dimension, laws, formulation",
    [
        ("solid", D3, [EdgeLaw(region="f0"), EdgeLaw(region=("f1", "f5")),
                       EdgeLaw(region="ex", region_kind=EDGE),
                       EdgeLaw(region="origin", region_kind=POINT),
                       EdgeLaw(region="s1", region_kind=SOLID),
                       EdgeLaw(bc_type=EdgeLawType.PERIODIC, region="f2", periodic_partner_region="f4"),
                       EdgeLaw(region="", components=(0,))],
         {"domain": "s1"}),
        ("solid", D3, [EdgeLaw(region=1, region_kind=SOLID)], {"domain": (1,)}),
        ("shell", SHELL, [EdgeLaw(region="ex"), EdgeLaw(region="origin", region_kind=POINT),
                          EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="f3", region_kind=FACE)],
         {"domain": ("f0", "f1", "f2")}),
        ("shell", SHELL, [], {}),
        ("plane", D2, [EdgeLaw(region=("bottom", "left")), EdgeLaw(region="o", region_kind=POINT),
                       tangential(("bottom", "left", "top"))],
         {"domain": "plate"}),
    ],
)
def test_valid_models_pass(request, mesh, dimension, laws, formulation):
    assert check(mesh, request, dimension, *laws, **formulation) == []


# ------------------------------------------------------------------------------------------------
# Missing regions


def test_missing_domain_lists_the_material_regions(request):
    assert check("solid", request, D3, domain=("s1", "s2", 3)) == [
        "Formulation domain 's2' was not found in the built mesh; available material regions: "
        "['s1']",
        "Formulation domain 's3' was not found in the built mesh; available material regions: "
        "['s1']",
    ]
    # a shell's material regions are its faces; a face index names one, resolved with the kind given
    assert check("shell", request, SHELL, domain=(1, "f9"), domain_kind=FACE) == [
        "Formulation domain 'f9' was not found in the built mesh; available material regions: "
        "['f0', 'f1', 'f2', 'f3', 'f4', 'f5']",
    ]


def test_missing_shell_edge_is_named(request):
    assert check("shell", request, SHELL, EdgeLaw(region=("ex", "e9"))) == [
        "Boundary condition region 'e9' (kind=edge) was not found in the built mesh; available "
        "edge regions: ['default', 'ex']",
    ]


@pytest.mark.parametrize(
    "mesh, dimension, law, expected",
    [
        ("solid", D3, EdgeLaw(region="origin"),
         "Boundary condition region 'origin' (kind=face) was not found in the built mesh; "
         "available face regions: ['f0', 'f1', 'f2', 'f3', 'f4', 'f5']"),
        ("solid", D3, EdgeLaw(region="f0", region_kind=POINT),
         "Boundary condition region 'f0' (kind=point) was not found in the built mesh; "
         "the geometry's named points: ['origin']"),
        # The mesh calls the unnamed vertices 'default': no point to choose.
        ("bare", D2, EdgeLaw(region="tip", region_kind=POINT),
         "Boundary condition region 'tip' (kind=point) was not found in the built mesh; the "
         "geometry names no point; name a vertex in it, as shape.vertices.Nearest((x, y, z)).name"
         " = 'tip' (docs/guide/04-plates.md, \"Point forces\", shows how)"),
        ("solid", D3, EdgeLaw(region=2, region_kind=SOLID),
         "Boundary condition region 's2' (kind=solid) was not found in the built mesh; "
         "available solid regions: ['s1']"),
        ("shell", SHELL, EdgeLaw(region="f6", region_kind=FACE),
         "Boundary condition region 'f6' (kind=face) was not found in the built mesh; "
         "available face regions: ['f0', 'f1', 'f2', 'f3', 'f4', 'f5']"),
        ("plane", D2, EdgeLaw(region="o"),
         "Boundary condition region 'o' (kind=edge) was not found in the built mesh; "
         "available edge regions: ['bottom', 'left', 'slant', 'top']"),
        ("plane", D2, EdgeLaw(region="plate", region_kind=SOLID),
         "Boundary condition region 'plate' (kind=solid) was not found in the built mesh; "
         "available solid regions: []"),
        ("plane", D2, EdgeLaw(bc_type=EdgeLawType.PERIODIC, region="left", periodic_partner_region=4),
         "Boundary condition region 'e4' (kind=edge) was not found in the built mesh; "
         "available edge regions: ['bottom', 'left', 'slant', 'top']"),
    ],
)
def test_missing_region_at_its_codimension(request, mesh, dimension, law, expected):
    assert check(mesh, request, dimension, law) == [expected]


def test_each_name_is_looked_up_once_per_codimension(request):
    messages = check("solid", request, D3,
                     EdgeLaw(region=("f9", "f9")), EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="f9"),
                     EdgeLaw(region="f9", region_kind=EDGE),
                     EdgeLaw(bc_type=EdgeLawType.PERIODIC, region="f0", periodic_partner_region="f9"))
    assert [m.split(" was")[0] for m in messages] == [
        "Boundary condition region 'f9' (kind=face)",
        "Boundary condition region 'f9' (kind=edge)",
    ]


# ------------------------------------------------------------------------------------------------
# Tangential edges


@pytest.mark.parametrize(
    "formulation_type, expected",
    [("plate", []), ("custom", [SLANT_MESSAGE.format("'custom'")]),
     ("nope", [SLANT_MESSAGE.format("'nope'")])],
)
def test_inclined_tangential_edge(request, formulation_type, expected):
    law = tangential(("slant", "bottom", "left"))
    assert check("plane", request, D2, law, formulation_type=formulation_type) == expected


def test_axis_check_reads_only_2d_dirichlet_laws_on_meshed_edges(request, monkeypatch):
    asked = []
    real = deck_auditor.boundary_axis
    monkeypatch.setattr(deck_auditor, "boundary_axis", lambda mesh, name: asked.append(name) or real(mesh, name))
    laws = [
        tangential(("slunt", "slant")),
        EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="slant", tangential_components=(1,)),
        EdgeLaw(region="slant", tangential_components=()),
        EdgeLaw(region="slant"),
    ]
    messages = check("plane", request, D2, *laws)
    assert asked == ["slant"]
    assert messages == [
        SLANT_MESSAGE.format("'custom'"),
        "Boundary condition region 'slunt' (kind=edge) was not found in the built mesh; available "
        "edge regions: ['bottom', 'left', 'slant', 'top']",
    ]
    asked.clear()
    assert check("plane", request, D2, *laws, formulation_type="plate") == messages[1:]
    assert check("shell", request, SHELL, tangential("ex")) == []
    assert check("solid", request, D3, tangential("f0")) == []
    assert asked == []


def test_message_groups_in_order(request):
    messages = check("plane", request, D2, EdgeLaw(region="gone"), tangential("slant"),
                     domain=("plate", "hole"))
    assert [m.split(" ")[0:2] for m in messages] == [
        ["Formulation", "domain"], ["Boundary", "condition"], ["Boundary", "condition"]]
    assert "fixes a tangential component" in messages[1]
    assert "'gone'" in messages[2]


def test_model_and_mesh_are_unchanged(request, solid):
    m = model(D3, EdgeLaw(region="f1"), domain="s1")
    before = (m.to_dict(), solid.GetMaterials(), solid.GetBoundaries(), solid.ne)
    assert DeckAuditor.validate_regions_against_mesh(model=m, mesh=solid) == []
    assert (m.to_dict(), solid.GetMaterials(), solid.GetBoundaries(), solid.ne) == before


def test_a_laws_own_name_list_is_left_alone(solid):
    """A law that hands out the list it keeps does not get its partner appended to it."""
    names = ["f1"]

    class Kept(type(EdgeLaw())):
        def region_names(self, mesh_dim):
            return names

    law = Kept(bc_type=EdgeLawType.PERIODIC, region="f1", periodic_partner_region="f2")
    assert DeckAuditor.validate_regions_against_mesh(model(D3, law), solid) == []
    assert names == ["f1"]


# ------------------------------------------------------------------------------------------------
# The derived Dirichlet lists on these meshes fix exactly the named regions' DOFs


def fixed(fes):
    return ~np.array(list(fes.FreeDofs()), dtype=bool)


@pytest.mark.parametrize(
    "mesh, dimension, law, selector",
    [
        ("plane", D2, EdgeLaw(region="bottom"), "Boundaries"),
        ("plane", D2, EdgeLaw(region="o", region_kind=POINT), "BBoundaries"),
        ("solid", D3, EdgeLaw(region="f2"), "Boundaries"),
        ("solid", D3, EdgeLaw(region="ex", region_kind=EDGE), "BBoundaries"),
        ("solid", D3, EdgeLaw(region="origin", region_kind=POINT), "BBBoundaries"),
        ("shell", SHELL, EdgeLaw(region="ex"), "BBoundaries"),
        ("shell", SHELL, EdgeLaw(region="origin", region_kind=POINT), "BBBoundaries"),
    ],
)
def test_derived_lists_fix_the_regions_dofs(request, mesh, dimension, law, selector):
    mesh = request.getfixturevalue(mesh)
    m = SimDeck(dimension=dimension, function_space=BasisSpec(order=2), edge_laws=[law])
    DeckAuditor.sync_dirichlet_boundaries(m)
    fes = BasisFactory.build_fespace(m.function_space, mesh, "custom")
    expected = np.array(list(fes.GetDofs(getattr(mesh, selector)(law.region))), dtype=bool)
    assert expected.any()
    assert (fixed(fes) == expected).all()


def test_clamped_shell_edge_fixes_every_component(shell):
    space = BasisSpec(space_type=FunctionSpaceType.PRODUCT,
                      components=[BasisSpec(space_type=t, order=2) for t in SHELL_SPACE_LAYOUT])
    m = SimDeck(dimension=SHELL, function_space=space,
                edge_laws=[EdgeLaw(region="ex"), EdgeLaw(bc_type=EdgeLawType.NEUMANN, region="f0")])
    DeckAuditor.sync_dirichlet_boundaries(m)
    fes = BasisFactory.build_fespace(m.function_space, shell, "shell")
    edge_dofs = np.array(list(ngs.H1(shell, order=2).GetDofs(shell.BBoundaries("ex"))), dtype=bool)
    assert fixed(fes).sum() == 6 * edge_dofs.sum() > 0


# ------------------------------------------------------------------------------------------------
# Point sources must lie in the mesh


def point_source(at):
    return EdgeLaw(bc_type=EdgeLawType.POINT_SOURCE, vector_value=at, value=1.0)


@pytest.mark.parametrize(
    "mesh_fixture, dimension, points, expected",
    [
        ("solid", D3, [(0.5, 0.5, 0.5), (0, 0, 0), (1.0, 1.0, 1.0)], []),
        ("solid", D3, [(1.5, 0.5, 0.5), (0.5, 0.5, 0.5), (-1e-3, 0.0, 0.0)],
         ["Point source at (1.5, 0.5, 0.5) lies outside the built mesh",
          "Point source at (-0.001, 0.0, 0.0) lies outside the built mesh"]),
        ("plane", D2, [(2.8, 0.5), (2.4, 0.5)],
         ["Point source at (2.8, 0.5) lies outside the built mesh"]),
        # refused by validate(); never handed to Netgen here
        ("solid", D3, [(float("nan"), 0.0, 0.0), (0.5, 0.5)], []),
    ],
)
def test_point_sources_outside_the_mesh(request, mesh_fixture, dimension, points, expected):
    laws = [point_source(at) for at in points]
    assert check(mesh_fixture, request, dimension, *laws, formulation_type="helmholtz") == expected
