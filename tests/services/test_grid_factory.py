import itertools
import logging
import math

import ngsolve as ngs
import numpy as np
import pytest
from netgen import geom2d
from netgen.occ import X, Y, Z, Axes, Box, Circle, Glue, MoveTo, OCCGeometry, Pnt, Rectangle, Segment, Sphere, WorkPlane

from vantle.enums import FemDimension
from vantle.models.grid_spec import GridSpec
from vantle.services.grid_factory import (
    GridFactory,
    GridFactoryProtocol,
    boundary_axis,
    mesh_dimension,
)


LOGGER = "vantle.services.grid_factory"


@pytest.fixture
def factory():
    return GridFactory()


def named_rectangle(width=2.0, height=1.0):
    face = Rectangle(width, height).Face()
    face.name = "plate"
    face.edges.Min(Y).name = "bottom"
    face.edges.Max(Y).name = "top"
    face.edges.Min(X).name = "left"
    face.edges.Max(X).name = "right"
    return face


def two_squares():
    coarse = MoveTo(0, 0).Rectangle(1, 1).Face()
    coarse.name = "coarse"
    fine = MoveTo(1, 0).Rectangle(1, 1).Face()
    fine.name = "fine"
    return Glue([coarse, fine])


def spline_squares():
    geo = geom2d.SplineGeometry()
    p = [geo.AppendPoint(x, y) for x, y in [(0, 0), (1, 0), (2, 0), (2, 1), (1, 1), (0, 1)]]
    for a, b, left, right, bc in [
        (0, 1, 1, 0, "b1"), (1, 2, 2, 0, "b2"), (2, 3, 2, 0, "r"), (3, 4, 2, 0, "t2"),
        (4, 5, 1, 0, "t1"), (5, 0, 1, 0, "l"), (1, 4, 1, 2, "mid"),
    ]:
        geo.Append(["line", p[a], p[b]], leftdomain=left, rightdomain=right, bc=bc)
    geo.SetMaterial(1, "coarse")
    geo.SetMaterial(2, "fine")
    return geo


def named_box():
    box = Box((0, 0, 0), (1, 2, 3))
    box.name = "block"
    for i, face in enumerate(box.faces):
        face.name = f"f{i}"
    box.edges.Min(Y + X).name = "along_z"
    return box


def element_sizes(mesh, vb, name):
    """The longest side of every element of region `name`."""
    sizes = []
    for el in mesh.Elements(vb):
        if el.mat != name:
            continue
        points = [np.array(mesh[v].point) for v in el.vertices]
        sizes.append(max(np.linalg.norm(a - b) for a, b in itertools.combinations(points, 2)))
    return sizes


def min_angle(mesh):
    worst = 180.0
    for el in mesh.Elements(ngs.VOL):
        p = [np.array(mesh[v].point) for v in el.vertices]
        for i in range(3):
            u, w = p[(i + 1) % 3] - p[i], p[(i + 2) % 3] - p[i]
            worst = min(worst, math.degrees(math.acos(u @ w / np.linalg.norm(u) / np.linalg.norm(w))))
    return worst


def test_factory_meets_its_protocol(factory):
    assert isinstance(factory, GridFactoryProtocol)


# --- dimension of the built mesh ----------------------------------------------------------------


@pytest.mark.parametrize(
    "build, geo, expected",
    [
        ("build_mesh_from_geo2d", lambda: named_rectangle(), FemDimension.DIM_2D),
        ("build_mesh_from_geo2d", lambda: OCCGeometry(named_rectangle(), dim=2), FemDimension.DIM_2D),
        ("build_mesh_from_geo2d", spline_squares, FemDimension.DIM_2D),
        ("build_mesh_from_geo3d", named_box, FemDimension.DIM_3D),
        ("build_mesh_from_geo3d", lambda: named_box().faces, FemDimension.SHELL),
        ("build_mesh_from_geo3d", lambda: named_box().faces[0], FemDimension.SHELL),
        ("build_mesh_from_geo3d", lambda: list(named_box().faces), FemDimension.SHELL),
    ],
    ids=["occ-face", "occ-geometry", "spline", "solid", "faces", "one-face", "face-list"],
)
def test_mesh_dimension_of_built_meshes(factory, build, geo, expected):
    mesh = getattr(factory, build)(geo(), GridSpec(maxh=0.8))
    assert isinstance(mesh, ngs.Mesh)
    assert mesh_dimension(mesh) is expected


def test_surface_mesh_has_no_volume_elements_and_a_closed_area(factory):
    mesh = factory.build_mesh_from_geo3d(named_box().faces, GridSpec(maxh=0.8))
    assert mesh.ne == 0
    assert ngs.Integrate(1, mesh, ngs.BND) == pytest.approx(2 * (2 + 3 + 6))


def test_mesh_dimension_rejects_a_line_mesh():
    from ngsolve.meshes import Make1DMesh

    with pytest.raises(ValueError, match=r"^not a 2D or 3D mesh: dim=1$"):
        mesh_dimension(Make1DMesh(4))


@pytest.mark.parametrize("build", ["build_mesh_from_geo2d", "build_mesh_from_geo3d"])
def test_a_wire_meshes_to_nothing(factory, build):
    # A lone edge gives no element of the model's own dimension: no mesh, the callers' failure signal.
    wire = Segment(Pnt(0, 0, 0), Pnt(1, 0, 0))
    assert getattr(factory, build)(wire, GridSpec(maxh=0.5)) is None


def tilted_square(normal):
    return WorkPlane(Axes((0, 0, 0), n=normal, h=(1, 0, 0))).Rectangle(1, 1).Face()


@pytest.mark.parametrize(
    "geo, low, high",
    [
        (lambda: Box(Pnt(0, 0, 0), Pnt(1, 1, 1)), "0", "1"),
        (lambda: WorkPlane(Axes((2, 0, 0), n=(1, 0, 0), h=(0, 1, 0))).Rectangle(1, 1).Face(), "0", "1"),
        (lambda: tilted_square((0, 1, 1)), "-0.707107", "0"),
        (lambda: tilted_square((0, 1e-4, 1)), "-0.0001", "0"),
        (lambda: [Rectangle(1, 1).Face(), WorkPlane(Axes((0, 0, 1), n=Z, h=X)).Rectangle(1, 1).Face()],
         "0", "1"),
    ],
    ids=["solid", "face-in-yz", "tilted-45", "tilted-slightly", "faces-at-two-heights"],
)
def test_a_shape_off_its_xy_plane_is_refused_by_the_plane_mesher(factory, geo, low, high):
    # The plane mesher would mesh the shape's shadow on the xy plane: overlapping or shrunk
    # elements, or elements of no area.
    with pytest.raises(ValueError) as info:
        factory.build_mesh_from_geo2d(geo(), GridSpec(maxh=0.3))
    assert str(info.value) == (
        f"cannot mesh a shape that spans z from {low} to {high} as a 2D geometry: a 2D model lies in "
        "a plane z = const; mesh a body or a surface in space as a 3D or shell model")


@pytest.mark.parametrize(
    "geo, area",
    [
        (lambda: WorkPlane(Axes((0, 0, 5), n=Z, h=X)).Rectangle(1, 2).Face(), 2.0),
        (lambda: Rectangle(1e-5, 2e-5).Face(), 2e-10),
    ],
    ids=["at-z-5", "small"],
)
def test_a_face_in_a_plane_z_const_is_meshed_as_it_is(factory, geo, area):
    mesh = factory.build_mesh_from_geo2d(geo(), GridSpec(maxh=1.0))
    assert ngs.Integrate(1, mesh) == pytest.approx(area, rel=1e-12)


# --- ready meshes --------------------------------------------------------------------------------


def test_wrap_keeps_an_ngsolve_mesh(factory, unit_square_mesh):
    assert factory.wrap_prebuilt_mesh(unit_square_mesh) is unit_square_mesh


def test_wrap_turns_a_netgen_mesh_into_an_ngsolve_mesh(factory):
    ngmesh = OCCGeometry(Box((0, 0, 0), (1, 1, 1))).GenerateMesh(maxh=0.6)
    mesh = factory.wrap_prebuilt_mesh(ngmesh)
    assert isinstance(mesh, ngs.Mesh)
    assert mesh.ne == ngmesh.ne
    assert mesh_dimension(mesh) is FemDimension.DIM_3D


@pytest.mark.parametrize(
    "call, arg, exc, message",
    [
        ("wrap", "mesh.vol", TypeError, "prebuilt_mesh must be an NGSolve or a Netgen mesh, got <class 'str'>"),
        ("wrap", None, TypeError, "prebuilt_mesh must be an NGSolve or a Netgen mesh, got <class 'NoneType'>"),
        ("2d", "part.step", TypeError,
         "cannot mesh <class 'str'> as a 2D geometry (an OCC shape in the plane or a 2D spline geometry)"),
        ("3d", geom2d.SplineGeometry(), TypeError,
         "cannot mesh <class 'netgen.libngpy._geom2d.SplineGeometry'> as a 3D geometry (an OCC shape or its faces)"),
        ("3d", [], ValueError, "no shapes to mesh: the collection is empty"),
        ("2d", [Rectangle(1, 1).Face(), 3], TypeError, "cannot mesh a collection holding <class 'int'>"),
    ],
)
def test_bad_inputs(factory, call, arg, exc, message):
    with pytest.raises(exc) as info:
        if call == "wrap":
            factory.wrap_prebuilt_mesh(arg)
        elif call == "2d":
            factory.build_mesh_from_geo2d(arg, GridSpec())
        else:
            factory.build_mesh_from_geo3d(arg, GridSpec())
    assert str(info.value) == message


# --- region names --------------------------------------------------------------------------------


def test_region_names_reach_the_mesh_at_their_levels(factory):
    plane = factory.build_mesh_from_geo2d(named_rectangle(), GridSpec(maxh=0.5))
    assert set(plane.GetMaterials()) == {"plate"}
    assert set(plane.GetBoundaries()) == {"bottom", "top", "left", "right"}

    box = named_box()
    solid = factory.build_mesh_from_geo3d(box, GridSpec(maxh=1.0))
    assert set(solid.GetMaterials()) == {"block"}
    assert set(solid.GetBoundaries()) == {f"f{i}" for i in range(6)}
    assert "along_z" in solid.GetBBoundaries()

    shell = factory.build_mesh_from_geo3d(box.faces, GridSpec(maxh=1.0))
    assert set(shell.GetBoundaries()) == {f"f{i}" for i in range(6)}
    assert "along_z" in shell.GetBBoundaries()


def test_separate_faces_are_glued_into_one_conforming_mesh(factory):
    # Two touching squares handed as separate faces: the shared side must carry shared nodes,
    # so a continuous field across it exists (one vertex set, no duplicated points on x=1).
    left = MoveTo(0, 0).Rectangle(1, 1).Face()
    right = MoveTo(1, 0).Rectangle(1, 1).Face()
    mesh = factory.build_mesh_from_geo2d([left, right], GridSpec(maxh=0.5))
    on_seam = [v for v in mesh.vertices if abs(v.point[0] - 1.0) < 1e-12]
    assert len({round(v.point[1], 9) for v in on_seam}) == len(on_seam)
    assert ngs.Integrate(1, mesh) == pytest.approx(2.0)


# --- meshing settings ----------------------------------------------------------------------------


def test_region_size_of_an_occ_face_takes_effect_and_leaves_the_shape_alone(factory):
    shape = two_squares()
    plain = factory.build_mesh_from_geo2d(shape, GridSpec(maxh=0.5))
    refined = factory.build_mesh_from_geo2d(shape, GridSpec(maxh=0.5, region_maxh={"fine": 0.1}))
    assert max(element_sizes(plain, ngs.VOL, "fine")) > 0.5
    assert max(element_sizes(refined, ngs.VOL, "fine")) < 0.2
    # The far side of the coarse square keeps the global size.
    assert max(element_sizes(refined, ngs.VOL, "coarse")) > 0.3
    assert [f.maxh for f in shape.faces] == [1e99, 1e99]
    again = factory.build_mesh_from_geo2d(shape, GridSpec(maxh=0.5))
    assert again.ne == plain.ne


def test_region_size_of_a_spline_domain_takes_effect_and_leaves_the_geometry_alone(factory):
    geo = spline_squares()
    plain = factory.build_mesh_from_geo2d(geo, GridSpec(maxh=0.5))
    refined = factory.build_mesh_from_geo2d(geo, GridSpec(maxh=0.5, region_maxh={"fine": 0.1}))
    assert set(refined.GetMaterials()) == {"coarse", "fine"}
    assert max(element_sizes(refined, ngs.VOL, "fine")) < 0.2
    assert max(element_sizes(plain, ngs.VOL, "fine")) > 0.3
    assert factory.build_mesh_from_geo2d(geo, GridSpec(maxh=0.5)).ne == plain.ne


def test_region_size_of_a_csg2d_domain_takes_effect(factory):
    geo = geom2d.CSG2d()
    geo.Add(geom2d.Rectangle((0, 0), (1, 1), mat="fine", bc="wall"))
    mesh = factory.build_mesh_from_geo2d(geo, GridSpec(maxh=0.5, region_maxh={"fine": 0.1}))
    assert max(element_sizes(mesh, ngs.VOL, "fine")) < 0.2


def test_region_size_of_an_occ_edge_takes_effect(factory):
    mesh = factory.build_mesh_from_geo2d(named_rectangle(), GridSpec(maxh=0.5, region_maxh={"bottom": 0.05}))
    assert max(element_sizes(mesh, ngs.BND, "bottom")) < 1.1 * 0.05
    assert max(element_sizes(mesh, ngs.BND, "top")) > 0.2


@pytest.mark.parametrize("surface", [False, True], ids=["solid", "shell"])
def test_region_size_of_a_face_in_space_takes_effect(factory, surface):
    box = named_box()
    geo = box.faces if surface else box
    mesh = factory.build_mesh_from_geo3d(geo, GridSpec(maxh=1.0, region_maxh={"f0": 0.2}))
    assert max(element_sizes(mesh, ngs.BND, "f0")) < 0.4
    assert max(element_sizes(mesh, ngs.BND, "f1")) > 0.5


def corner_named(shape):
    """The shape with its vertices at the origin named "corner"."""
    for vertex in shape.vertices:
        if (vertex.p.x, vertex.p.y, vertex.p.z) == (0, 0, 0):
            vertex.name = "corner"
    return shape


def nearest_neighbour(mesh, corner):
    """The distance from the mesh vertex at `corner` to its nearest other vertex."""
    point = np.array(corner[: mesh.dim], dtype=float)
    distances = sorted(float(np.linalg.norm(np.array(v.point) - point)) for v in mesh.vertices)
    assert distances[0] == 0.0
    return distances[1]


@pytest.mark.parametrize(
    "build, geo",
    [
        ("build_mesh_from_geo2d", lambda: corner_named(Rectangle(1, 1).Face())),
        ("build_mesh_from_geo3d", lambda: corner_named(Box((0, 0, 0), (1, 1, 1)))),
        ("build_mesh_from_geo3d", lambda: corner_named(Box((0, 0, 0), (1, 1, 1))).faces),
    ],
    ids=["plane", "solid", "shell"],
)
def test_region_size_of_a_named_point_refines_around_it(factory, build, geo, caplog):
    shape = geo()
    plain = getattr(factory, build)(shape, GridSpec(maxh=0.5))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        refined = getattr(factory, build)(shape, GridSpec(maxh=0.5, region_maxh={"corner": 0.02}))
    # The mesh around the point has the point's size; the opposite corner keeps the global one.
    assert nearest_neighbour(plain, (0, 0, 0)) == pytest.approx(0.5)
    assert nearest_neighbour(refined, (0, 0, 0)) < 1.5 * 0.02
    assert nearest_neighbour(refined, (1, 1, 1)) > 0.3
    assert caplog.records == []
    assert {v.maxh for v in shape.vertices} == {1e99}


@pytest.mark.parametrize(
    "build, geo, kinds, unknown",
    [
        ("build_mesh_from_geo2d", two_squares, "solid, face, edge or point", ["nowhere", "f1", "x'y"]),
        ("build_mesh_from_geo3d", named_box, "solid, face, edge or point", ["nowhere", "fine", "x'y"]),
        ("build_mesh_from_geo2d", spline_squares, "domain", ["nowhere", "f1", "x'y"]),
    ],
    ids=["occ plane", "occ solid", "spline"],
)
def test_unknown_region_names_change_nothing_and_are_named_in_a_warning(
    factory, caplog, build, geo, kinds, unknown
):
    plain = getattr(factory, build)(geo(), GridSpec(maxh=0.5))
    sizes = {"nowhere": 0.01, "f1": 2.0, "fine": 2.0, "x'y": 2.0}  # the known name changes nothing
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        other = getattr(factory, build)(geo(), GridSpec(maxh=0.5, region_maxh=sizes))
    assert other.ne == plain.ne
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING,
         f"GridSpec.region_maxh names {name!r}, which matches no {kinds} of the geometry; its size is "
         "not applied")
        for name in unknown
    ]


def test_maxh_bounds_the_boundary_segments(factory):
    mesh = factory.build_mesh_from_geo2d(named_rectangle(), GridSpec(maxh=0.25))
    assert max(element_sizes(mesh, ngs.BND, "bottom")) < 1.1 * 0.25


@pytest.mark.parametrize(
    "build, geo, measure, exact",
    [
        ("build_mesh_from_geo2d", lambda: Circle((0, 0), 1).Face(), ngs.VOL, math.pi),
        ("build_mesh_from_geo3d", lambda: Sphere((0, 0, 0), 1).faces, ngs.BND, 4 * math.pi),
        ("build_mesh_from_geo3d", lambda: Sphere((0, 0, 0), 1), ngs.VOL, 4 / 3 * math.pi),
    ],
    ids=["disk", "sphere-surface", "ball"],
)
def test_curvature_order_curves_the_mesh(factory, build, geo, measure, exact):
    def error(order):
        mesh = getattr(factory, build)(geo(), GridSpec(maxh=0.5, curvature_order=order))
        return abs(ngs.Integrate(1, mesh, measure) - exact) / exact

    straight, curved = error(1), error(3)
    assert straight > 1e-2
    assert curved < 1e-3


def test_lower_grading_spreads_a_local_refinement_further(factory):
    def coarse_elements(grading):
        mesh = factory.build_mesh_from_geo2d(
            two_squares(), GridSpec(maxh=0.5, region_maxh={"fine": 0.1}, grading=grading)
        )
        return len(element_sizes(mesh, ngs.VOL, "coarse"))

    assert coarse_elements(0.1) > coarse_elements(0.3) > coarse_elements(0.9)


def test_optimisation_steps_improve_element_shapes(factory):
    disk = Circle((0, 0), 1).Face()
    raw = factory.build_mesh_from_geo2d(disk, GridSpec(maxh=0.2, optimization_steps=0))
    optimised = factory.build_mesh_from_geo2d(disk, GridSpec(maxh=0.2, optimization_steps=3))
    assert min_angle(optimised) > min_angle(raw) + 2.0


@pytest.mark.parametrize(
    "build, geo, vb",
    [
        ("build_mesh_from_geo2d", lambda: named_rectangle(), ngs.VOL),
        ("build_mesh_from_geo3d", lambda: named_box().faces, ngs.BND),
    ],
    ids=["plane", "surface"],
)
def test_quad_dominated_meshes(factory, build, geo, vb):
    def types(quad):
        mesh = getattr(factory, build)(geo(), GridSpec(maxh=0.4, quad_dominated=quad))
        return {str(el.type) for el in mesh.Elements(vb)}

    assert types(False) == {"ET.TRIG"}
    assert types(True) == {"ET.QUAD"}


def test_a_solid_asked_for_quads_still_gets_its_volume_mesh(factory):
    mesh = factory.build_mesh_from_geo3d(Box((0, 0, 0), (1, 1, 1)), GridSpec(maxh=0.4, quad_dominated=True))
    assert {str(el.type) for el in mesh.Elements(ngs.VOL)} == {"ET.TET"}
    assert ngs.Integrate(1, mesh) == pytest.approx(1.0)


# --- edge axes -----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def trapezoid_mesh():
    """Bottom along x, left along y, a slanted right side and a top far from the origin on x."""
    wp = WorkPlane()
    face = wp.MoveTo(0, 0).LineTo(3, 0, "bottom").LineTo(2, 1, "slant").LineTo(0, 1, "top").Close("left").Face()
    return GridFactory.build_mesh_from_geo2d(face, GridSpec(maxh=0.4, curvature_order=2))


@pytest.mark.parametrize(
    "name, axis",
    [("bottom", "x"), ("top", "x"), ("left", "y"), ("slant", None), ("missing", None), ("b.ttom", None)],
)
def test_boundary_axis_of_plane_edges(trapezoid_mesh, name, axis):
    assert boundary_axis(trapezoid_mesh, name) == axis


def test_boundary_axis_is_none_for_a_curved_edge(factory):
    disk = Circle((0, 0), 1).Face()
    disk.edges[0].name = "rim"
    mesh = factory.build_mesh_from_geo2d(disk, GridSpec(maxh=0.5, curvature_order=3))
    assert boundary_axis(mesh, "rim") is None


def test_boundary_axis_matches_names_literally(factory):
    # 'a.b' as a pattern would also select the slanted 'axb' and spoil the straight edge.
    wp = WorkPlane()
    face = wp.MoveTo(0, 0).LineTo(2, 0, "a.b").LineTo(1, 1, "axb").Close("c").Face()
    mesh = factory.build_mesh_from_geo2d(face, GridSpec(maxh=0.5))
    assert boundary_axis(mesh, "a.b") == "x"
    assert boundary_axis(mesh, "axb") is None


def test_boundary_axis_far_from_the_origin(factory):
    face = MoveTo(1e4, 1e4).Rectangle(1, 0.5).Face()
    face.edges.Min(Y).name = "low"
    face.edges.Max(X).name = "side"
    mesh = factory.build_mesh_from_geo2d(face, GridSpec(maxh=0.25))
    assert boundary_axis(mesh, "low") == "x"
    assert boundary_axis(mesh, "side") == "y"


@pytest.mark.parametrize("surface", [False, True], ids=["solid", "shell"])
def test_boundary_axis_of_edges_in_space(factory, surface):
    box = Box((0, 0, 0), (1, 2, 3))
    box.edges.Min(Y + Z).name = "ex"
    box.edges.Min(X + Z).name = "ey"
    box.edges.Min(X + Y).name = "ez"
    mesh = factory.build_mesh_from_geo3d(box.faces if surface else box, GridSpec(maxh=1.0))
    assert [boundary_axis(mesh, n) for n in ("ex", "ey", "ez")] == ["x", "y", None]



# --- settings Netgen must never see ------------------------------------------------------------

BAD_SETTINGS = [
    ("maxh", float("nan")),
    ("maxh", float("inf")),
    ("maxh", 0.0),
    ("maxh", -1.0),
    ("maxh", 1e-300),
    ("maxh", "0.5"),
    ("maxh", None),
    ("region_maxh", {"plate": float("nan")}),
    ("region_maxh", {"plate": -0.1}),
    ("grading", float("nan")),
    ("grading", -1.0),
    ("grading", 0.0),
    ("grading", 10.0),
    ("optimization_steps", -1),
    ("optimization_steps", 10**9),
    ("optimization_steps", 2.5),
    ("curvature_order", 0),
    ("curvature_order", 2**31),
    ("curvature_order", 1.5),
]
GEOMETRIES = ["occ_face", "occ_solid", "spline", "csg2d"]

# Runs every bad setting on every kind of geometry in one child process, so that a crash or a
# hang fails the test instead of ending the run.
CHILD = r"""
import json, math, sys
from netgen import geom2d
from netgen.occ import Box, Rectangle
from vantle.models.grid_spec import GridSpec
from vantle.services.grid_factory import GridFactory

def geometry(kind):
    if kind == "occ_face":
        face = Rectangle(1, 1).Face(); face.name = "plate"; return face, "2d"
    if kind == "occ_solid":
        box = Box((0, 0, 0), (1, 1, 1)); box.name = "plate"; return box, "3d"
    if kind == "spline":
        geo = geom2d.SplineGeometry(); geo.AddRectangle((0, 0), (1, 1)); geo.SetMaterial(1, "plate")
        return geo, "2d"
    csg = geom2d.CSG2d(); csg.Add(geom2d.Rectangle((0, 0), (1, 1), mat="plate")); return csg, "2d"

out = []
for setting, value, kind in json.loads(sys.stdin.readline()):
    geo, dim = geometry(kind)
    spec = GridSpec(**{setting: value})
    build = GridFactory.build_mesh_from_geo2d if dim == "2d" else GridFactory.build_mesh_from_geo3d
    try:
        result = build(geo, spec)
        out.append(["returned", repr(result)])
    except ValueError as error:
        out.append(["ValueError", str(error)])
    except Exception as error:
        out.append([type(error).__name__, str(error)])
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def bad_setting_outcomes():
    import json
    import subprocess
    import sys

    cases = [[s, v, g] for s, v in BAD_SETTINGS for g in GEOMETRIES]
    done = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(cases) + "\n",
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return dict(zip(map(repr, cases), json.loads(done.stdout.strip().splitlines()[-1])))


@pytest.mark.parametrize("geometry", GEOMETRIES)
@pytest.mark.parametrize("setting, value", BAD_SETTINGS)
def test_bad_settings_are_refused_before_netgen(bad_setting_outcomes, setting, value, geometry):
    kind, message = bad_setting_outcomes[repr([setting, value, geometry])]
    assert kind == "ValueError", message
    assert message.startswith(f"GridSpec.{setting}"), message
    shown = repr(next(iter(value.values())) if isinstance(value, dict) else value)
    assert shown in message


@pytest.mark.parametrize(
    "spec",
    [
        GridSpec(maxh=1, grading=1.0, optimization_steps=0, curvature_order=1),
        GridSpec(maxh=0.5, grading=1e-3, optimization_steps=20, curvature_order=3),
        GridSpec(maxh=0.5, region_maxh={"plate": 0.25}),
    ],
)
def test_settings_at_the_edges_of_their_ranges_mesh(factory, spec):
    assert factory.build_mesh_from_geo2d(named_rectangle(), spec).ne > 0
