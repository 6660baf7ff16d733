import dataclasses
import functools

import numpy as np
import ngsolve as ngs
import pytest
from netgen.occ import X, Y, Z, Box, Glue, MoveTo, WorkPlane

from vantle.enums import EdgeLawType, FemDimension, PlaneMode, RegionKind, region_codim
from vantle.enums import FunctionSpaceType as FST
from vantle.facades.plate_desk import PlateDesk
from vantle.facades.shell_desk import ShellDesk
from vantle.facades.solid_desk import SolidDesk
from vantle.facades.sound_desk import SoundDesk
from vantle.managers.deck_keeper import DeckKeeper
from vantle.models.basis_spec import BasisSpec
from vantle.models.edge_law import EdgeLaw
from vantle.models.grid_spec import GridSpec
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import CustomParameters
from vantle.models.sim_deck import SimDeck
from vantle.models.study_settings import FrequencySweepStudySettings, StaticStudySettings
from vantle.services.edge_law_desk import EdgeLawDesk
from vantle.services.basis_factory import BasisFactory, BasisFactoryProtocol
from vantle.services.grid_factory import GridFactory
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.steady_runner import SteadyRunner


def mask(bits):
    return np.array(list(bits), dtype=bool)


def fixed(fes):
    return ~mask(fes.FreeDofs())


def region_dofs(mesh, level, pattern, order=2):
    """The DOFs of a scalar H1 space of `order` that lie on a region."""
    scalar = ngs.H1(mesh, order=order)
    return mask(scalar.GetDofs(getattr(mesh, level)(pattern)))


@pytest.fixture(scope="module")
def plane():
    """Two unit squares 'left_sq' and 'right_sq'; a named bottom edge and corner point."""
    a = MoveTo(0, 0).Rectangle(1, 1).Face()
    a.name = "left_sq"
    b = MoveTo(1, 0).Rectangle(1, 1).Face()
    b.name = "right_sq"
    a.edges.Min(Y).name = "bottom"
    a.edges.Min(X).name = "west"
    a.vertices.Min(X + Y).name = "corner"
    return GridFactory.build_mesh_from_geo2d(Glue([a, b]), GridSpec(maxh=0.3))


def named_box():
    box = Box((0, 0, 0), (1, 1, 1))
    for i, face in enumerate(box.faces):
        face.name = f"f{i}"
    box.edges.Min(Y + Z).name = "ex"
    box.vertices.Min(X + Y + Z).name = "origin"
    return box


@pytest.fixture(scope="module")
def solid():
    return GridFactory.build_mesh_from_geo3d(named_box(), GridSpec(maxh=0.5))


@pytest.fixture(scope="module")
def shell():
    return GridFactory.build_mesh_from_geo3d(named_box().faces, GridSpec(maxh=0.4))


@pytest.fixture(scope="module")
def trapezoid():
    """Bottom along x, left along y, a slanted right side."""
    face = (
        WorkPlane().MoveTo(0, 0).LineTo(3, 0, "bottom").LineTo(2, 1, "slant").LineTo(0, 1, "top")
        .Close("left").Face()
    )
    return GridFactory.build_mesh_from_geo2d(face, GridSpec(maxh=0.4))


def build(spec, mesh, domain_name=None):
    return BasisFactory().build_fespace(spec, mesh, "custom", domain_name=domain_name)


def test_factory_meets_its_protocol():
    assert isinstance(BasisFactory(), BasisFactoryProtocol)


def test_scalar_space_of_order_two_has_a_dof_per_vertex_and_edge(plane):
    fes = build(BasisSpec(FST.H1, 2), plane)
    assert fes.ndof == plane.nv + plane.nedge
    assert not fes.is_complex
    assert fes.FreeDofs().NumSet() == fes.ndof


@pytest.mark.parametrize("space_type, dim", [(FST.H1, 1), (FST.VECTOR_H1, 2)])
@pytest.mark.parametrize("is_complex", [False, True])
def test_space_type_order_and_complexity(plane, space_type, dim, is_complex):
    fes = build(BasisSpec(space_type, 3, is_complex=is_complex), plane)
    assert fes.is_complex is is_complex
    assert fes.globalorder == 3
    scalar_ndof = plane.nv + 2 * plane.nedge + plane.ne  # order 3 on triangles
    assert fes.ndof == dim * scalar_ndof


# --- Dirichlet regions: exactly the DOFs of the listed regions are fixed --------------------------


# (mesh, Dirichlet list, region, the mesh's query of that codimension)
CODIMENSIONS = [
    ("plane", "dirichlet_boundaries", "bottom", "Boundaries"),
    ("plane", "dirichlet_bboundaries", "corner", "BBoundaries"),
    ("solid", "dirichlet_boundaries", "f0", "Boundaries"),
    ("solid", "dirichlet_bboundaries", "ex", "BBoundaries"),
    ("solid", "dirichlet_bbboundaries", "origin", "BBBoundaries"),
    ("shell", "dirichlet_boundaries", "f0", "Boundaries"),
    ("shell", "dirichlet_bboundaries", "ex", "BBoundaries"),
    ("shell", "dirichlet_bbboundaries", "origin", "BBBoundaries"),
]


@pytest.mark.parametrize("mesh_name, field, name, level", CODIMENSIONS)
def test_dirichlet_regions_at_each_codimension(request, mesh_name, field, name, level):
    mesh = request.getfixturevalue(mesh_name)
    fes = build(BasisSpec(FST.H1, 2, **{field: [name]}), mesh)
    expected = region_dofs(mesh, level, name)
    assert expected.any()
    assert np.array_equal(fixed(fes), expected)


LIST_OF_CODIM = {1: "dirichlet_boundaries", 2: "dirichlet_bboundaries", 3: "dirichlet_bbboundaries"}


@pytest.mark.parametrize(
    "mesh_name, dimension, name, kind",
    [
        ("plane", FemDimension.DIM_2D, "bottom", None),
        ("plane", FemDimension.DIM_2D, "corner", RegionKind.POINT),
        ("solid", FemDimension.DIM_3D, "f0", None),
        ("solid", FemDimension.DIM_3D, "ex", RegionKind.EDGE),
        ("solid", FemDimension.DIM_3D, "origin", RegionKind.POINT),
        ("shell", FemDimension.SHELL, "ex", None),
        ("shell", FemDimension.SHELL, "origin", RegionKind.POINT),
    ],
)
def test_a_condition_fixes_the_region_the_boundary_terms_act_on(request, mesh_name, dimension, name, kind):
    # A DIRICHLET condition's region goes into the list of its codimension in the model; the space
    # must fix exactly the DOFs of the region that the edge-law desk selects for that condition.
    mesh = request.getfixturevalue(mesh_name)
    law = EdgeLaw(region=name, region_kind=kind)
    field = LIST_OF_CODIM[region_codim(law.resolved_kind(dimension), dimension)]
    fes = build(BasisSpec(FST.H1, 2, **{field: [name]}), mesh)
    expected = mask(ngs.H1(mesh, order=2).GetDofs(EdgeLawDesk.region_selector(mesh, law)))
    assert expected.any()
    assert np.array_equal(fixed(fes), expected)


def test_a_shell_point_fixes_its_one_vertex_dof(shell):
    fes = build(BasisSpec(FST.H1, 3, dirichlet_bbboundaries=["origin"]), shell)
    assert fixed(fes).sum() == 1


def test_a_shell_edge_fixes_its_vertices_and_edge_dofs(shell):
    fes = build(BasisSpec(FST.H1, 3, dirichlet_bboundaries=["ex"]), shell)
    segments = sum(1 for el in shell.Elements(ngs.BBND) if el.mat == "ex")
    # order 3: two DOFs inside each segment, one at each of its segments + 1 vertices
    assert fixed(fes).sum() == (segments + 1) + 2 * segments


def test_several_regions_of_a_list_are_all_fixed(plane):
    fes = build(BasisSpec(FST.H1, 2, dirichlet_boundaries=["bottom", "west"]), plane)
    expected = region_dofs(plane, "Boundaries", "bottom") | region_dofs(plane, "Boundaries", "west")
    assert np.array_equal(fixed(fes), expected)


# --- domain restriction --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "mesh_name, domain, level",
    [("plane", "right_sq", "Materials"), ("shell", "f0|f1", "Boundaries")],
)
def test_domain_restricts_the_space(request, mesh_name, domain, level):
    mesh = request.getfixturevalue(mesh_name)
    fes = build(BasisSpec(FST.H1, 2), mesh, domain_name=domain)
    region = getattr(mesh, level)(domain)
    # Only the DOFs on the domain are in use (free); the whole-mesh space has the same number there.
    assert np.array_equal(mask(fes.FreeDofs()), mask(fes.GetDofs(region)))
    assert mask(fes.FreeDofs()).sum() == region_dofs(mesh, level, domain).sum()
    assert mask(fes.FreeDofs()).sum() < ngs.H1(mesh, order=2).ndof


# --- product spaces ------------------------------------------------------------------------------


def test_shell_like_product_is_complex_on_every_component(shell):
    spec = BasisSpec(
        FST.PRODUCT, is_complex=True, components=[BasisSpec(FST.H1, 3) for _ in range(6)]
    )
    fes = build(spec, shell)
    assert fes.is_complex
    assert len(fes.components) == 6
    assert [c.globalorder for c in fes.components] == [3] * 6
    assert all(c.is_complex for c in fes.components)


def test_product_flag_governs_its_components(plane):
    spec = BasisSpec(FST.PRODUCT, is_complex=False, components=[BasisSpec(FST.H1, 2, is_complex=True)])
    fes = build(spec, plane)
    assert not fes.is_complex
    assert not fes.components[0].is_complex


def test_plate_like_product_keeps_component_order_and_regions(trapezoid):
    deflection = BasisSpec(FST.H1, 3, dirichlet_boundaries=["left"])
    rotation = BasisSpec(FST.VECTOR_H1, 2, dirichlet_tangential=["bottom"])
    fes = build(BasisSpec(FST.PRODUCT, 7, components=[deflection, rotation]), trapezoid)
    (w, theta), (v, eta) = fes.TnT()
    assert [c.globalorder for c in fes.components] == [3, 2]
    assert [c.ndof for c in fes.components] == [
        build(BasisSpec(FST.H1, 3), trapezoid).ndof,
        build(BasisSpec(FST.VECTOR_H1, 2), trapezoid).ndof,
    ]
    n_w = fes.components[0].ndof
    n_scalar = fes.components[1].ndof // 2
    fix = fixed(fes)
    assert np.array_equal(fix[:n_w], region_dofs(trapezoid, "Boundaries", "left", order=3))
    assert np.array_equal(fix[n_w : n_w + n_scalar], region_dofs(trapezoid, "Boundaries", "bottom"))
    assert not fix[n_w + n_scalar :].any()


def test_product_without_components_is_no_space(plane):
    assert build(BasisSpec(FST.PRODUCT, 2), plane) is None


# --- tangential edges ----------------------------------------------------------------------------


def test_tangential_edges_fix_the_component_along_an_axis_parallel_edge(trapezoid):
    spec = BasisSpec(FST.VECTOR_H1, 2, dirichlet_tangential=["bottom", "left", "slant"])
    fes = build(spec, trapezoid)
    n = fes.ndof // 2
    fix = fixed(fes)
    # x component fixed exactly on the bottom (along x), y component exactly on the left (along y);
    # the slanted edge is left to the formulation.
    assert np.array_equal(fix[:n], region_dofs(trapezoid, "Boundaries", "bottom"))
    assert np.array_equal(fix[n:], region_dofs(trapezoid, "Boundaries", "left"))


def test_tangential_edges_of_a_scalar_space_are_ignored(trapezoid):
    fes = build(BasisSpec(FST.H1, 2, dirichlet_tangential=["bottom"]), trapezoid)
    assert not fixed(fes).any()


def test_tangential_edges_of_a_solid_fix_the_component_along_the_edge(solid):
    fes = build(BasisSpec(FST.VECTOR_H1, 2, dirichlet_tangential=["ex"]), solid)
    n = fes.ndof // 3
    fix = fixed(fes)
    assert np.array_equal(fix[:n], region_dofs(solid, "BBoundaries", "ex"))
    assert not fix[n:].any()


def test_tangential_component_is_held_while_the_normal_one_moves(trapezoid):
    # Pull the bottom edge down and sideways through a load on it: with only the tangential (x)
    # component fixed there, the solution's x displacement vanishes on the edge and y does not.
    fes = build(BasisSpec(FST.VECTOR_H1, 2, dirichlet_tangential=["bottom"], dirichlet_boundaries=["top"]), trapezoid)
    u, v = fes.TnT()
    a = ngs.BilinearForm(ngs.InnerProduct(ngs.grad(u), ngs.grad(v)) * ngs.dx).Assemble()
    f = ngs.LinearForm(ngs.CF((1, -1)) * v * ngs.ds("bottom")).Assemble()
    gfu = ngs.GridFunction(fes)
    gfu.vec.data = a.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") * f.vec
    along = ngs.Integrate(gfu[0] ** 2 * ngs.ds("bottom"), trapezoid)
    across = ngs.Integrate(gfu[1] ** 2 * ngs.ds("bottom"), trapezoid)
    assert along < 1e-24
    assert across > 1e-3


# --- errors --------------------------------------------------------------------------------------


def test_unknown_space_type_raises(plane):
    with pytest.raises(ValueError, match=r"^'bogus' is not a valid FunctionSpaceType$"):
        build(BasisSpec("bogus"), plane)


# --- region names are names, not patterns ------------------------------------------------------

TRICKY = ["in(1)", "in1", "wall.a", "wallXa"]


@pytest.fixture(scope="module")
def tricky():
    """A square whose edges are named like patterns of each other: 'in(1)' matches 'in1' as a
    regular expression, 'wall.a' matches 'wallXa'."""
    from netgen.occ import OCCGeometry, Rectangle

    face = Rectangle(1, 1).Face()
    face.name = "a.b"
    for edge, name in zip(face.edges, TRICKY):
        edge.name = name
    return ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=0.5))


def dofs_on_edges(fes, names):
    out = np.zeros(fes.ndof, dtype=bool)
    for element in fes.Elements(ngs.BND):
        if element.mat in names:
            out[list(element.dofs)] = True
    return out


@pytest.mark.parametrize("names", [["in(1)"], ["wall.a"], ["in(1)", "wall.a"], ["in1"], ["wallXa"]])
def test_dirichlet_names_fix_exactly_the_named_edges(tricky, names):
    assert sorted(tricky.GetBoundaries()) == sorted(TRICKY)
    fes = build(BasisSpec(order=2, dirichlet_boundaries=names), tricky)
    assert fixed(fes).any()
    assert (fixed(fes) == dofs_on_edges(fes, names)).all()


def test_domain_names_select_exactly_the_named_material(tricky):
    from vantle.models.physics_recipe import PhysicsRecipe

    formulation = PhysicsRecipe(domain="a.b")
    assert tricky.Materials(formulation.domain_name(FemDimension.DIM_2D)).Mask()[0]
    assert not tricky.Materials(PhysicsRecipe(domain="aXb").domain_name(FemDimension.DIM_2D)).Mask()[0]


def test_edge_law_lift_acts_on_the_named_edge_only(tricky):
    fes = ngs.H1(tricky, order=1, dirichlet="in\\(1\\)|in1")
    lift = EdgeLawDesk.dirichlet_lift([EdgeLaw(region="in(1)", value=1.0)], fes)
    values = np.array(lift.vec)
    assert np.allclose(values[dofs_on_edges(fes, ["in(1)"])], 1.0, rtol=1e-12)
    assert (values[dofs_on_edges(fes, ["in1"]) & ~dofs_on_edges(fes, ["in(1)"])] == 0.0).all()


@pytest.mark.parametrize(
    "names, message",
    [
        (["n" * 1001], "Region name is longer than 1000 characters"),
        ([f"f{i}" for i in range(20000)], "Too many region names for one region selection"),
    ],
)
def test_overlong_region_selections_are_refused(tricky, names, message):
    with pytest.raises(ValueError, match=message):
        build(BasisSpec(order=1, dirichlet_boundaries=names), tricky)
    with pytest.raises(ValueError, match=message):
        EdgeLaw(region=tuple(names)).region_name(FemDimension.DIM_2D)


@pytest.mark.parametrize("order", [2**31, -1, 21, 1.5, "2", None, True])
def test_an_order_out_of_range_gives_no_space_and_says_why(plane, caplog, order):
    import logging

    with caplog.at_level(logging.ERROR, logger="vantle.services.basis_factory"):
        assert build(BasisSpec(order=order), plane) is None
    assert f"order must be an integer from 0 to 20, got {order!r}" in caplog.text


@pytest.mark.parametrize("mesh_name, field, name, level",
                         [row for row in CODIMENSIONS if row[0] != "shell"])
def test_per_axis_components_of_a_vector_space_fix_their_axis_only(request, mesh_name, field,
                                                                    name, level):
    mesh = request.getfixturevalue(mesh_name)
    dim = mesh.dim
    region = region_dofs(mesh, level, name)
    for axis in range(dim):
        components = [BasisSpec(FST.H1, 2) for _ in range(dim)]
        setattr(components[axis], field, [name])
        fes = build(BasisSpec(FST.VECTOR_H1, 2, components=components), mesh)
        # VectorH1 numbers its DOFs axis by axis, each block as the scalar space.
        expected = np.zeros((dim, len(region)), dtype=bool)
        expected[axis] = region
        assert np.array_equal(fixed(fes), expected.ravel())


def test_per_axis_supports_add_to_tangential_edges(plane):
    # 'bottom' lies along x: a tangential support fixes x there; a component support fixes x on
    # 'west' too, and both regions stay fixed.
    components = [BasisSpec(FST.H1, 2, dirichlet_boundaries=["west"]), BasisSpec(FST.H1, 2)]
    spec = BasisSpec(FST.VECTOR_H1, 2, dirichlet_tangential=["bottom"], components=components)
    fes = build(spec, plane)
    along = region_dofs(plane, "Boundaries", "bottom|west")
    assert np.array_equal(fixed(fes), np.concatenate([along, np.zeros_like(along)]))


# ---------------------------------------------------------------------------------------------
# Orders given as NumPy integers


def _rectangle(width=1.0, height=1.0, left="rim", right="rim", sides="rim"):
    face = MoveTo(0, 0).Rectangle(width, height).Face()
    face.edges.Min(Y).name = face.edges.Max(Y).name = sides
    face.edges.Min(X).name, face.edges.Max(X).name = left, right
    return face


def _sheet():
    """The unit square as a surface in space."""
    face = Box((0, 0, 0), (1, 1, 1)).faces.Min(Z)
    face.edges.name = "rim"
    return face


def _poisson():
    return SimDeck(
        name="poisson", dimension=FemDimension.DIM_2D,
        formulation=PhysicsRecipe(parameters=CustomParameters(), custom_bilinear_form="grad(u)*grad(v)*dx",
                                  custom_linear_form="1*v*dx"),
        function_space=BasisSpec(order=2), grid_spec=GridSpec(maxh=0.25),
        edge_laws=[EdgeLaw(bc_type=EdgeLawType.DIRICHLET, region="rim")])


# One small model per formulation, with its geometry and the order it is solved at.
FORMULATIONS = {
    "plate": (lambda: PlateDesk("plate", thickness=0.01, grid_spec=GridSpec(maxh=0.5))
              .set_pressure(1e3).clamp("rim").build(), _rectangle, 3),
    "shell": (lambda: ShellDesk("sheet", thickness=0.01, order=2,
                                grid_spec=GridSpec(maxh=0.5, curvature_order=2))
              .set_pressure(100.0).clamp("rim").build(), _sheet, 2),
    "elastic_solid": (lambda: SolidDesk("strip", FemDimension.DIM_2D, plane_mode=PlaneMode.PLANE_STRESS,
                                        grid_spec=GridSpec(maxh=0.2))
                      .clamp("left").add_traction("right", (0.0, -1.0e4)).build(),
                      functools.partial(_rectangle, 2.0, 0.2, "left", "right", "free"), 2),
    "helmholtz": (lambda: SoundDesk("duct", FemDimension.DIM_2D, 343.0, 1.225, grid_spec=GridSpec(maxh=0.1))
                  .add_sound_soft_wall("inlet", 1.0).add_sound_hard_wall("wall")
                  .add_impedance_boundary("outlet", 1.225 * 343.0).build(),
                  functools.partial(_rectangle, 1.0, 0.2, "inlet", "outlet", "wall"), 3),
    "custom": (_poisson, _rectangle, 3),
}


def _solution(model, geometry):
    managed = DeckKeeper().build_model(model, geo=geometry)
    assert managed is not None
    if model.formulation.formulation_type == "helmholtz":
        (point,) = HarmonicScanner().solve(managed.sim_deck, managed.fes,
                                           FrequencySweepStudySettings(frequencies=[300.0])).results
        return point.gridfunction.vec.FV().NumPy().copy()
    result = SteadyRunner().solve(managed.fes, managed.assembled_forms, StaticStudySettings())
    return result.gridfunction.vec.FV().NumPy().copy()


@pytest.mark.parametrize("formulation", FORMULATIONS)
@pytest.mark.parametrize("integer", [np.int64, np.int32, np.uint8])
def test_a_numpy_order_builds_and_solves_as_a_python_int(formulation, integer):
    make, geometry, order = FORMULATIONS[formulation]
    model = make()
    plain = dataclasses.replace(model, function_space=model.function_space.with_order(order))
    numpy = dataclasses.replace(model, function_space=model.function_space.with_order(integer(order)))
    expected = _solution(plain, geometry())
    assert np.all(np.isfinite(expected)) and np.abs(expected).max() > 0
    assert np.array_equal(_solution(numpy, geometry()), expected)
