"""Dirichlet region lists derived from a model's boundary conditions."""
import pytest

from vantle.enums import EdgeLawType, FemDimension, FunctionSpaceType, RegionKind
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.sim_deck import SimDeck
from vantle.physics.plate import plate_function_space
from vantle.physics.shell import shell_function_space
from vantle.services.deck_auditor import DeckAuditor

D2, D3, SHELL = FemDimension.DIM_2D, FemDimension.DIM_3D, FemDimension.SHELL
NEUMANN = EdgeLawType.NEUMANN
H1, VECTOR_H1, PRODUCT = FunctionSpaceType.H1, FunctionSpaceType.VECTOR_H1, FunctionSpaceType.PRODUCT
LISTS = ("dirichlet_boundaries", "dirichlet_bboundaries", "dirichlet_bbboundaries",
         "dirichlet_tangential")


def lists(space):
    return tuple(getattr(space, name) for name in LISTS)


def synced(dimension, *edge_laws, space=None):
    model = SimDeck(dimension=dimension, function_space=space or BasisSpec(),
                    edge_laws=list(edge_laws))
    DeckAuditor.sync_dirichlet_boundaries(model)
    return model.function_space


def product(*types):
    return BasisSpec(space_type=PRODUCT, components=[BasisSpec(space_type=t) for t in types])


def stale():
    """A space whose lists hold names that no condition names."""
    return BasisSpec(dirichlet_boundaries=["old"], dirichlet_bboundaries=["old"],
                     dirichlet_bbboundaries=["old"], dirichlet_tangential=["old"])


# ------------------------------------------------------------------------------------------------
# Scalar and vector spaces


def test_faces_of_a_3d_model_sorted_and_neumann_left_out():
    space = synced(D3, EdgeLaw(region="f3"), EdgeLaw(bc_type=NEUMANN, region="f2"),
                   EdgeLaw(region="f1"), space=stale())
    assert lists(space) == (["f1", "f3"], [], [], [])


@pytest.mark.parametrize(
    "dimension, kind, expected",
    [
        (D3, None, (["f4"], [], [])),
        (D3, RegionKind.EDGE, ([], ["e4"], [])),
        (D3, RegionKind.POINT, ([], [], ["p4"])),
        (D3, RegionKind.SOLID, ([], [], [])),
        (D2, None, (["e4"], [], [])),
        (D2, RegionKind.POINT, ([], ["p4"], [])),
        (D2, RegionKind.FACE, ([], [], [])),
        (D2, RegionKind.SOLID, ([], [], [])),
        # a shell's regions count against its 3D embedding, as the mesh's do
        (SHELL, None, ([], ["e4"], [])),
        (SHELL, RegionKind.POINT, ([], [], ["p4"])),
        (SHELL, RegionKind.FACE, (["f4"], [], [])),
        (SHELL, RegionKind.SOLID, ([], [], [])),
    ],
)
def test_codimension_of_each_kind(dimension, kind, expected):
    space = synced(dimension, EdgeLaw(region=4, region_kind=kind), space=stale())
    assert lists(space) == expected + ([],)


def test_names_once_each_sorted_as_texts():
    space = synced(D2, EdgeLaw(region=("e2", "e10")), EdgeLaw(region=["e2", "e1"]),
                   EdgeLaw(region=10))
    assert space.dirichlet_boundaries == ["e1", "e10", "e2"]


# A vector space's single-component supports land in its per-axis components (here the second);
# the tangential components play no part either way.
@pytest.mark.parametrize("components, own, per_axis",
                         [(None, ["e1"], []), ((1,), [], [[], ["e1"]])])
def test_vector_space_ignores_tangential_components(components, own, per_axis):
    space = synced(D2, EdgeLaw(region="e1", tangential_components=(0,), components=components),
                   space=BasisSpec(space_type=VECTOR_H1, dirichlet_tangential=["old"]))
    assert lists(space) == (own, [], [], [])
    assert [c.dirichlet_boundaries for c in space.components] == per_axis


def test_lists_are_new_objects_and_follow_changed_conditions():
    law = EdgeLaw(region="f1")
    model = SimDeck(edge_laws=[law, EdgeLaw(region="e1", region_kind=RegionKind.EDGE)])
    DeckAuditor.sync_dirichlet_boundaries(model)
    first = lists(model.function_space)
    DeckAuditor.sync_dirichlet_boundaries(model)
    second = lists(model.function_space)
    assert first == second and all(a is not b for a, b in zip(first, second))

    law.bc_type = NEUMANN
    model.edge_laws.append(EdgeLaw(region="f9"))
    DeckAuditor.sync_dirichlet_boundaries(model)
    assert lists(model.function_space) == (["f9"], ["e1"], [], [])
    assert second[0] == ["f1"]  # dropped, not emptied


def test_set_dirichlet_regions_reads_only_dirichlet_laws_and_keeps_tangential():
    space = BasisSpec(dirichlet_tangential=["kept"])
    DeckAuditor._set_dirichlet_regions(
        space=space, bcs=(EdgeLaw(bc_type=EdgeLawType.ROBIN, region="f1"), EdgeLaw(region="f2")),
        mesh_dim=D3)
    assert lists(space) == (["f2"], [], [], ["kept"])


# ------------------------------------------------------------------------------------------------
# Product spaces


def test_product_components_in_2d():
    space = synced(
        D2,
        EdgeLaw(region="e1"),
        EdgeLaw(region="e2", components=(0,), tangential_components=(1,)),
        EdgeLaw(bc_type=NEUMANN, region="e3", tangential_components=(1,)),
        space=product(H1, VECTOR_H1),
    )
    assert lists(space) == ([], [], [], [])
    assert lists(space.components[0]) == (["e1", "e2"], [], [], [])
    assert lists(space.components[1]) == (["e1"], [], [], ["e2"])


def test_product_tangential_lists_take_every_kind_and_whole_and_tangential_together():
    space = synced(
        D3,
        EdgeLaw(region="c", region_kind=RegionKind.EDGE, components=(1,), tangential_components=(1,)),
        EdgeLaw(region=2, region_kind=RegionKind.POINT, components=(0,), tangential_components=(1,)),
        EdgeLaw(region="b", components=(5,), tangential_components=(7,)),
        space=product(H1, VECTOR_H1),
    )
    assert lists(space.components[0]) == ([], [], ["p2"], [])
    assert lists(space.components[1]) == ([], ["c"], [], ["c", "p2"])


def test_product_without_components_and_nested_components():
    empty = synced(D2, EdgeLaw(region="e1"), space=BasisSpec(space_type=PRODUCT,
                                                             dirichlet_boundaries=["old"]))
    assert lists(empty) == ([], [], [], []) and empty.components == []

    inner = BasisSpec(dirichlet_boundaries=["old"])
    nested = synced(D2, EdgeLaw(region="e1"),
                    space=BasisSpec(space_type=PRODUCT,
                                    components=[BasisSpec(space_type=PRODUCT, components=[inner])]))
    assert nested.components[0].dirichlet_boundaries == ["e1"]
    assert inner.dirichlet_boundaries == ["old"]


def test_plate_supports():
    space = synced(
        D2,
        EdgeLaw(name="clamped", region="left"),
        EdgeLaw(name="hard simple support", region=("top", "bottom"), components=(0,),
                tangential_components=(1,)),
        EdgeLaw(name="corner", region="c1", region_kind=RegionKind.POINT, components=(0,)),
        space=plate_function_space(3),
    )
    deflection, rotation = space.components
    assert lists(deflection) == (["bottom", "left", "top"], ["c1"], [], [])
    assert lists(rotation) == (["left"], [], [], ["bottom", "top"])


def test_shell_supports():
    space = synced(
        SHELL,
        EdgeLaw(name="clamped", region="e1"),
        EdgeLaw(name="pinned", region="e2", components=(0, 1, 2)),
        EdgeLaw(name="corner", region=3, region_kind=RegionKind.POINT, components=(2,)),
        space=shell_function_space(3),
    )
    got = [lists(c) for c in space.components]
    assert got[:2] == [([], ["e1", "e2"], [], [])] * 2
    assert got[2] == ([], ["e1", "e2"], ["p3"], [])
    assert got[3:] == [([], ["e1"], [], [])] * 3
